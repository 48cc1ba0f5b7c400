// The output family in AVX2: 32 pixels (or 16 input samples) per step on
// 16-bit lanes, the row tails through the scalar arithmetic of
// output_pixels.h. The arithmetic is the SSE2 kernels' (output_sse2.cpp has
// the bounds); AVX2 adds the byte shuffles that interleave pixels.
#include <immintrin.h>

#include "kernels/scalar/output_pixels.h"
#include "kernels/x86/x86_kernels.h"

namespace tessera {
namespace x86 {

namespace {

inline __m256i load32(const sample *p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}
inline __m128i load16(const sample *p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}
inline void store32(sample *p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v);
}
// Sixteen samples widened to 16-bit lanes, in order.
inline __m256i widen16(const sample *p) { return _mm256_cvtepu8_epi16(load16(p)); }

struct terms16 {
  __m256i red, green, blue;
};

// The colour terms of sixteen chroma pairs on 16-bit lanes; see
// ycc_terms in output_sse2.cpp for why each equals the scalar tables.
inline terms16 ycc_terms(__m256i cb, __m256i cr) {
  const __m256i center = _mm256_set1_epi16(SAMPLE_CENTER);
  const __m256i round6 = _mm256_set1_epi16(32);
  __m256i xb = _mm256_sub_epi16(cb, center);
  __m256i xr = _mm256_sub_epi16(cr, center);
  __m256i red = _mm256_mulhi_epi16(_mm256_slli_epi16(xr, 6), _mm256_set1_epi16(26345));
  red = _mm256_add_epi16(xr, _mm256_srai_epi16(_mm256_add_epi16(red, round6), 6));
  __m256i blue = _mm256_mulhi_epi16(_mm256_slli_epi16(xb, 6), _mm256_set1_epi16(-14942));
  blue = _mm256_add_epi16(_mm256_add_epi16(xb, xb),
                          _mm256_srai_epi16(_mm256_add_epi16(blue, round6), 6));
  // Pairs (xb, xr) against (-11277, -23401): Cb's factor in the low half.
  const __m256i green_factors = _mm256_set1_epi32(static_cast<int32_t>(
      uint32_t{static_cast<uint16_t>(-23401)} << 16 | static_cast<uint16_t>(-11277)));
  const __m256i round15 = _mm256_set1_epi32(1 << 14);
  __m256i lo = _mm256_madd_epi16(_mm256_unpacklo_epi16(xb, xr), green_factors);
  __m256i hi = _mm256_madd_epi16(_mm256_unpackhi_epi16(xb, xr), green_factors);
  lo = _mm256_srai_epi32(_mm256_add_epi32(lo, round15), 15);
  hi = _mm256_srai_epi32(_mm256_add_epi32(hi, round15), 15);
  return {red, _mm256_packs_epi32(lo, hi), blue};
}

// Byte shuffles that interleave the 16 pixels of one 128-bit lane: for
// output vector v of a pixel of `Size` bytes, the selector of the source
// holding byte `slot` of each pixel (0x80, which gives zero, elsewhere).
template <int Size>
struct interleave_selectors {
  alignas(32) uint8_t bytes[Size][Size][32];
};

template <int Size>
constexpr interleave_selectors<Size> make_selectors() {
  interleave_selectors<Size> s{};
  for (int v = 0; v < Size; v++)
    for (int slot = 0; slot < Size; slot++)
      for (int i = 0; i < 32; i++) {
        int k = 16 * v + i % 16;  // byte within the lane's 16 * Size output bytes
        s.bytes[v][slot][i] = static_cast<uint8_t>(k % Size == slot ? k / Size : 0x80);
      }
  return s;
}

constexpr interleave_selectors<3> selectors3 = make_selectors<3>();

inline __m256i selector(const uint8_t *bytes) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(bytes));
}

// Thirty-two 3-byte pixels from their three bytes (in pixel order): each
// lane interleaves its 16 pixels into three vectors' lanes, which are then
// put in order.
inline void store_3x32(sample *out, __m256i a, __m256i b, __m256i c) {
  const auto &s = selectors3.bytes;
  __m256i v[3];
  for (int k = 0; k < 3; k++)
    v[k] = _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(a, selector(s[k][0])),
                                           _mm256_shuffle_epi8(b, selector(s[k][1]))),
                           _mm256_shuffle_epi8(c, selector(s[k][2])));
  // v[k] holds output block k of pixels 0..15 low, of pixels 16..31 high.
  store32(out, _mm256_permute2x128_si256(v[0], v[1], 0x20));
  store32(out + 32, _mm256_permute2x128_si256(v[2], v[0], 0x30));
  store32(out + 64, _mm256_permute2x128_si256(v[1], v[2], 0x31));
}

// Thirty-two 4-byte pixels: 128 bytes.
inline void store_4x32(sample *out, __m256i a, __m256i b, __m256i c, __m256i d) {
  __m256i ab_lo = _mm256_unpacklo_epi8(a, b), ab_hi = _mm256_unpackhi_epi8(a, b);
  __m256i cd_lo = _mm256_unpacklo_epi8(c, d), cd_hi = _mm256_unpackhi_epi8(c, d);
  // Pixels 0-3 | 16-19, 4-7 | 20-23, 8-11 | 24-27, 12-15 | 28-31.
  __m256i p0 = _mm256_unpacklo_epi16(ab_lo, cd_lo), p1 = _mm256_unpackhi_epi16(ab_lo, cd_lo);
  __m256i p2 = _mm256_unpacklo_epi16(ab_hi, cd_hi), p3 = _mm256_unpackhi_epi16(ab_hi, cd_hi);
  store32(out, _mm256_permute2x128_si256(p0, p1, 0x20));
  store32(out + 32, _mm256_permute2x128_si256(p2, p3, 0x20));
  store32(out + 64, _mm256_permute2x128_si256(p0, p1, 0x31));
  store32(out + 96, _mm256_permute2x128_si256(p2, p3, 0x31));
}

template <typename L>
inline void store_rgb(sample *out, __m256i red, __m256i green, __m256i blue) {
  if constexpr (L::size == 3) {
    __m256i slot[3];
    slot[L::red] = red;
    slot[L::green] = green;
    slot[L::blue] = blue;
    store_3x32(out, slot[0], slot[1], slot[2]);
  } else {
    __m256i slot[4];
    slot[L::red] = red;
    slot[L::green] = green;
    slot[L::blue] = blue;
    slot[L::filler] = _mm256_set1_epi8(-1);
    store_4x32(out, slot[0], slot[1], slot[2], slot[3]);
  }
}

struct rgb8x32 {
  __m256i red, green, blue;
};

// y + terms, packed with saturation (the scalar clamp). Packing joins the
// lanes' halves, so `lo` holds pixels 0-7 | 16-23 and `hi` 8-15 | 24-31.
inline rgb8x32 add_luma(__m256i y_lo, __m256i y_hi, const terms16 &lo, const terms16 &hi) {
  return {_mm256_packus_epi16(_mm256_add_epi16(y_lo, lo.red), _mm256_add_epi16(y_hi, hi.red)),
          _mm256_packus_epi16(_mm256_add_epi16(y_lo, lo.green), _mm256_add_epi16(y_hi, hi.green)),
          _mm256_packus_epi16(_mm256_add_epi16(y_lo, lo.blue), _mm256_add_epi16(y_hi, hi.blue))};
}

inline rgb8x32 ycc_to_rgb32(__m256i y, __m256i cb, __m256i cr) {
  const __m256i zero = _mm256_setzero_si256();
  terms16 lo = ycc_terms(_mm256_unpacklo_epi8(cb, zero), _mm256_unpacklo_epi8(cr, zero));
  terms16 hi = ycc_terms(_mm256_unpackhi_epi8(cb, zero), _mm256_unpackhi_epi8(cr, zero));
  return add_luma(_mm256_unpacklo_epi8(y, zero), _mm256_unpackhi_epi8(y, zero), lo, hi);
}

template <typename L>
void ycc_rgb_row(const sample *const *in, sample *out, uint32_t width) {
  uint32_t x = for_each_block<32>(0, width, [&](uint32_t i) {
    rgb8x32 c = ycc_to_rgb32(load32(in[0] + i), load32(in[1] + i), load32(in[2] + i));
    store_rgb<L>(out + size_t{i} * L::size, c.red, c.green, c.blue);
  });
  ycc_rgb_span<L>(in, out, x, width);
}

template <typename L>
void gray_rgb_row(const sample *const *in, sample *out, uint32_t width) {
  uint32_t x = for_each_block<32>(0, width, [&](uint32_t i) {
    __m256i g = load32(in[0] + i);
    store_rgb<L>(out + size_t{i} * L::size, g, g, g);
  });
  gray_rgb_span<L>(in, out, x, width);
}

// Sixteen chroma pairs' terms (in order), each repeated for its two pixels
// and added to 32 luma samples. Repeating within lanes gives pixels
// 0-7 | 16-23 and 8-15 | 24-31, the halves add_luma expects.
template <typename L>
inline void merged_store(sample *out, const sample *y, const terms16 &t) {
  const __m256i zero = _mm256_setzero_si256();
  terms16 lo = {_mm256_unpacklo_epi16(t.red, t.red), _mm256_unpacklo_epi16(t.green, t.green),
                _mm256_unpacklo_epi16(t.blue, t.blue)};
  terms16 hi = {_mm256_unpackhi_epi16(t.red, t.red), _mm256_unpackhi_epi16(t.green, t.green),
                _mm256_unpackhi_epi16(t.blue, t.blue)};
  __m256i luma = load32(y);
  rgb8x32 c = add_luma(_mm256_unpacklo_epi8(luma, zero), _mm256_unpackhi_epi8(luma, zero), lo, hi);
  store_rgb<L>(out, c.red, c.green, c.blue);
}

}  // namespace

void ycc_rgb_avx2(const sample *const *in, sample *out, uint32_t width) {
  ycc_rgb_row<rgb_layout>(in, out, width);
}

void ycck_cmyk_avx2(const sample *const *in, sample *out, uint32_t width) {
  const __m256i all = _mm256_set1_epi8(-1);
  uint32_t x = for_each_block<32>(0, width, [&](uint32_t i) {
    rgb8x32 c = ycc_to_rgb32(load32(in[0] + i), load32(in[1] + i), load32(in[2] + i));
    // 255 - clamp(v) = clamp(255 - v): the inversion commutes with the clamp.
    store_4x32(out + size_t{i} * 4, _mm256_xor_si256(c.red, all), _mm256_xor_si256(c.green, all),
               _mm256_xor_si256(c.blue, all), load32(in[3] + i));
  });
  ycck_cmyk_span(in, out, x, width);
}

void gray_rgb_avx2(const sample *const *in, sample *out, uint32_t width) {
  gray_rgb_row<rgb_layout>(in, out, width);
}

void interleave3_avx2(const sample *const *in, sample *out, uint32_t width) {
  uint32_t x = for_each_block<32>(0, width, [&](uint32_t i) {
    store_3x32(out + size_t{i} * 3, load32(in[0] + i), load32(in[1] + i), load32(in[2] + i));
  });
  interleave_span<3>(in, out, x, width);
}

void interleave4_avx2(const sample *const *in, sample *out, uint32_t width) {
  uint32_t x = for_each_block<32>(0, width, [&](uint32_t i) {
    store_4x32(out + size_t{i} * 4, load32(in[0] + i), load32(in[1] + i), load32(in[2] + i),
               load32(in[3] + i));
  });
  interleave_span<4>(in, out, x, width);
}

void h2v1_avx2(const sample *in, sample *out, uint32_t count) {
  uint32_t j = for_each_block<32>(0, count, [&](uint32_t i) {
    __m256i v = load32(in + i);
    __m256i lo = _mm256_unpacklo_epi8(v, v), hi = _mm256_unpackhi_epi8(v, v);
    store32(out + 2 * i, _mm256_permute2x128_si256(lo, hi, 0x20));
    store32(out + 2 * i + 32, _mm256_permute2x128_si256(lo, hi, 0x31));
  });
  h2v1_span(in, out, j, count);
}

// Interior input columns j .. j + 15 per step, reading j - 1 .. j + 16.
void fancy_h2v1_avx2(const sample *in, sample *out, uint32_t width) {
  const __m256i one = _mm256_set1_epi16(1), two = _mm256_set1_epi16(2);
  fancy_h2v1_left(in, out);
  uint32_t j = for_each_block<16>(1, width - 1, [&](uint32_t i) {
    __m256i l = widen16(in + i - 1), m = widen16(in + i), r = widen16(in + i + 1);
    __m256i m3 = _mm256_add_epi16(_mm256_add_epi16(m, m), m);
    __m256i even = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(m3, l), one), 2);
    __m256i odd = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(m3, r), two), 2);
    store32(out + 2 * i, _mm256_or_si256(even, _mm256_slli_epi16(odd, 8)));
  });
  fancy_h2v1_span(in, out, j, width - 1);
  fancy_h2v1_right(in, out, width);
}

// Both output rows in one pass share the middle row's loads.
void fancy_h2v2_avx2(const sample *above, const sample *row, const sample *below, sample *upper,
                     sample *lower, uint32_t width) {
  const __m256i seven = _mm256_set1_epi16(7), eight = _mm256_set1_epi16(8);
  fancy_h2v2_left(row, above, upper);
  fancy_h2v2_left(row, below, lower);
  uint32_t j = for_each_block<16>(1, width - 1, [&](uint32_t i) {
    __m256i up[3], down[3];
    for (int k = 0; k < 3; k++) {
      __m256i m = widen16(row + i - 1 + k);
      __m256i m3 = _mm256_add_epi16(_mm256_add_epi16(m, m), m);
      up[k] = _mm256_add_epi16(m3, widen16(above + i - 1 + k));
      down[k] = _mm256_add_epi16(m3, widen16(below + i - 1 + k));
    }
    for (int v = 0; v < 2; v++) {
      const __m256i *c = v ? down : up;
      __m256i c3 = _mm256_add_epi16(_mm256_add_epi16(c[1], c[1]), c[1]);
      __m256i even = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(c3, c[0]), eight), 4);
      __m256i odd = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(c3, c[2]), seven), 4);
      store32((v ? lower : upper) + 2 * i, _mm256_or_si256(even, _mm256_slli_epi16(odd, 8)));
    }
  });
  fancy_h2v2_span(row, above, upper, j, width - 1);
  fancy_h2v2_span(row, below, lower, j, width - 1);
  fancy_h2v2_right(row, above, upper, width);
  fancy_h2v2_right(row, below, lower, width);
}

namespace {

// Sixteen chroma pairs (32 pixels) per step.
template <typename L>
void merged_h2v1_row(const sample *y, const sample *cb, const sample *cr, sample *out,
                     uint32_t width) {
  uint32_t pairs = width / 2;
  uint32_t p = for_each_block<16>(0, pairs, [&](uint32_t i) {
    merged_store<L>(out + size_t{2 * i} * L::size, y + 2 * i,
                    ycc_terms(widen16(cb + i), widen16(cr + i)));
  });
  merged_h2v1_span<L>(y, cb, cr, out, p, pairs);
  merged_h2v1_odd<L>(y, cb, cr, out, width);
}

template <typename L>
void merged_h2v2_rows(const sample *y0, const sample *y1, const sample *cb, const sample *cr,
                      sample *out0, sample *out1, uint32_t width) {
  uint32_t pairs = width / 2;
  uint32_t p = for_each_block<16>(0, pairs, [&](uint32_t i) {
    terms16 t = ycc_terms(widen16(cb + i), widen16(cr + i));
    merged_store<L>(out0 + size_t{2 * i} * L::size, y0 + 2 * i, t);
    merged_store<L>(out1 + size_t{2 * i} * L::size, y1 + 2 * i, t);
  });
  merged_h2v2_span<L>(y0, y1, cb, cr, out0, out1, p, pairs);
  merged_h2v1_odd<L>(y0, cb, cr, out0, width);
  merged_h2v1_odd<L>(y1, cb, cr, out1, width);
}

template <typename L>
void rgb_row(const sample *const *in, sample *out, uint32_t width) {
  uint32_t x = for_each_block<32>(0, width, [&](uint32_t i) {
    store_rgb<L>(out + size_t{i} * L::size, load32(in[0] + i), load32(in[1] + i),
                 load32(in[2] + i));
  });
  rgb_span<L>(in, out, x, width);
}

struct layout_filler {
  rgb_layout_kernels *layouts;
  template <typename L>
  void apply(int index) {
    layouts[index] = {ycc_rgb_row<L>, gray_rgb_row<L>, rgb_row<L>, merged_h2v1_row<L>,
                      merged_h2v2_rows<L>};
  }
};

}  // namespace

void merged_h2v1_avx2(const sample *y, const sample *cb, const sample *cr, sample *out,
                      uint32_t width) {
  merged_h2v1_row<rgb_layout>(y, cb, cr, out, width);
}

void merged_h2v2_avx2(const sample *y0, const sample *y1, const sample *cb, const sample *cr,
                      sample *out0, sample *out1, uint32_t width) {
  merged_h2v2_rows<rgb_layout>(y0, y1, cb, cr, out0, out1, width);
}

void fill_rgb_layouts_avx2(rgb_layout_kernels *layouts) {
  for_each_rgb_layout(layout_filler{layouts});
}

}  // namespace x86
}  // namespace tessera
