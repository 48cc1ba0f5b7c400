// The output family in SSE2: 16 pixels (or input samples) per step on 16-bit
// lanes, the row tails through the scalar arithmetic of output_pixels.h.
#include <emmintrin.h>

#include "kernels/scalar/output_pixels.h"
#include "kernels/x86/x86_kernels.h"

namespace tessera {
namespace x86 {

namespace {

inline __m128i load16(const sample *p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}
inline __m128i load8(const sample *p) {
  return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
}
inline void store16(sample *p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }

struct terms16 {
  __m128i red, green, blue;
};

// The colour terms of eight chroma pairs (16-bit lanes, 0..255), equal to
// the scalar tables' entries for every input (the kernel tests try all):
//   red:   (91881 x + 2^15) >> 16 = x + ((26345 x + 2^15) >> 16), as
//          91881 = 2^16 + 26345;
//   blue:  (116130 x + 2^15) >> 16 = 2x + ((-14942 x + 2^15) >> 16), as
//          116130 = 2^17 - 14942;
//   (C x + 2^15) >> 16 = (mulhi(x << 6, C) + 32) >> 6: mulhi gives
//          floor(C x / 2^10), and flooring twice is flooring once. With
//          x in -128..127, x << 6 fits 16 bits and |mulhi| < 3300;
//   green: (-22554 xb - 46802 xr + 2^15) >> 16 halves exactly to
//          (-11277 xb - 23401 xr + 2^14) >> 15, one madd per pair;
//          |sum| < 2^23, and the result (-136..135) packs without saturating.
inline terms16 ycc_terms(__m128i cb, __m128i cr) {
  const __m128i center = _mm_set1_epi16(SAMPLE_CENTER);
  const __m128i round6 = _mm_set1_epi16(32);
  __m128i xb = _mm_sub_epi16(cb, center);
  __m128i xr = _mm_sub_epi16(cr, center);
  __m128i red = _mm_mulhi_epi16(_mm_slli_epi16(xr, 6), _mm_set1_epi16(26345));
  red = _mm_add_epi16(xr, _mm_srai_epi16(_mm_add_epi16(red, round6), 6));
  __m128i blue = _mm_mulhi_epi16(_mm_slli_epi16(xb, 6), _mm_set1_epi16(-14942));
  blue = _mm_add_epi16(_mm_add_epi16(xb, xb), _mm_srai_epi16(_mm_add_epi16(blue, round6), 6));
  const __m128i green_factors =
      _mm_set_epi16(-23401, -11277, -23401, -11277, -23401, -11277, -23401, -11277);
  const __m128i round15 = _mm_set1_epi32(1 << 14);
  __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi16(xb, xr), green_factors);
  __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi16(xb, xr), green_factors);
  lo = _mm_srai_epi32(_mm_add_epi32(lo, round15), 15);
  hi = _mm_srai_epi32(_mm_add_epi32(hi, round15), 15);
  return {red, _mm_packs_epi32(lo, hi), blue};
}

// Four pixels as 32-bit lanes (bytes a, b, c, 0) to 12 bytes at the bottom.
inline __m128i squeeze_pixels(__m128i p) {
  const __m128i low_dword = _mm_set_epi32(0, -1, 0, -1);
  // In each 64-bit half: pixel 0 stays, pixel 1 moves down one byte.
  __m128i q = _mm_or_si128(_mm_and_si128(p, low_dword), _mm_slli_epi64(_mm_srli_epi64(p, 32), 24));
  // The upper half's six bytes join the lower half's.
  return _mm_or_si128(_mm_move_epi64(q), _mm_slli_si128(_mm_srli_si128(q, 8), 6));
}

// Sixteen 3-byte pixels from their three bytes (in pixel order): 48 bytes.
inline void store_3x16(sample *out, __m128i a, __m128i b, __m128i c) {
  const __m128i zero = _mm_setzero_si128();
  __m128i ab_lo = _mm_unpacklo_epi8(a, b), ab_hi = _mm_unpackhi_epi8(a, b);
  __m128i c_lo = _mm_unpacklo_epi8(c, zero), c_hi = _mm_unpackhi_epi8(c, zero);
  __m128i u0 = squeeze_pixels(_mm_unpacklo_epi16(ab_lo, c_lo));
  __m128i u1 = squeeze_pixels(_mm_unpackhi_epi16(ab_lo, c_lo));
  __m128i u2 = squeeze_pixels(_mm_unpacklo_epi16(ab_hi, c_hi));
  __m128i u3 = squeeze_pixels(_mm_unpackhi_epi16(ab_hi, c_hi));
  store16(out, _mm_or_si128(u0, _mm_slli_si128(u1, 12)));
  store16(out + 16, _mm_or_si128(_mm_srli_si128(u1, 4), _mm_slli_si128(u2, 8)));
  store16(out + 32, _mm_or_si128(_mm_srli_si128(u2, 8), _mm_slli_si128(u3, 4)));
}

// Sixteen 4-byte pixels: 64 bytes.
inline void store_4x16(sample *out, __m128i a, __m128i b, __m128i c, __m128i d) {
  __m128i ab_lo = _mm_unpacklo_epi8(a, b), ab_hi = _mm_unpackhi_epi8(a, b);
  __m128i cd_lo = _mm_unpacklo_epi8(c, d), cd_hi = _mm_unpackhi_epi8(c, d);
  store16(out, _mm_unpacklo_epi16(ab_lo, cd_lo));
  store16(out + 16, _mm_unpackhi_epi16(ab_lo, cd_lo));
  store16(out + 32, _mm_unpacklo_epi16(ab_hi, cd_hi));
  store16(out + 48, _mm_unpackhi_epi16(ab_hi, cd_hi));
}

// Sixteen pixels of a layout from their red, green and blue bytes.
template <typename L>
inline void store_rgb(sample *out, __m128i red, __m128i green, __m128i blue) {
  if constexpr (L::size == 3) {
    __m128i slot[3];
    slot[L::red] = red;
    slot[L::green] = green;
    slot[L::blue] = blue;
    store_3x16(out, slot[0], slot[1], slot[2]);
  } else {
    __m128i slot[4];
    slot[L::red] = red;
    slot[L::green] = green;
    slot[L::blue] = blue;
    slot[L::filler] = _mm_set1_epi8(-1);
    store_4x16(out, slot[0], slot[1], slot[2], slot[3]);
  }
}

// y + terms for eight pixels of each half, packed with saturation, which is
// exactly the scalar clamp (the sums stay within -227..482).
struct rgb8x16 {
  __m128i red, green, blue;
};

inline rgb8x16 add_luma(__m128i y_lo, __m128i y_hi, const terms16 &lo, const terms16 &hi) {
  return {_mm_packus_epi16(_mm_add_epi16(y_lo, lo.red), _mm_add_epi16(y_hi, hi.red)),
          _mm_packus_epi16(_mm_add_epi16(y_lo, lo.green), _mm_add_epi16(y_hi, hi.green)),
          _mm_packus_epi16(_mm_add_epi16(y_lo, lo.blue), _mm_add_epi16(y_hi, hi.blue))};
}

// Sixteen pixels' colour from their YCbCr bytes.
inline rgb8x16 ycc_to_rgb16(__m128i y, __m128i cb, __m128i cr) {
  const __m128i zero = _mm_setzero_si128();
  terms16 lo = ycc_terms(_mm_unpacklo_epi8(cb, zero), _mm_unpacklo_epi8(cr, zero));
  terms16 hi = ycc_terms(_mm_unpackhi_epi8(cb, zero), _mm_unpackhi_epi8(cr, zero));
  return add_luma(_mm_unpacklo_epi8(y, zero), _mm_unpackhi_epi8(y, zero), lo, hi);
}

template <typename L>
void ycc_rgb_row(const sample *const *in, sample *out, uint32_t width) {
  uint32_t x = for_each_block<16>(0, width, [&](uint32_t i) {
    rgb8x16 c = ycc_to_rgb16(load16(in[0] + i), load16(in[1] + i), load16(in[2] + i));
    store_rgb<L>(out + size_t{i} * L::size, c.red, c.green, c.blue);
  });
  ycc_rgb_span<L>(in, out, x, width);
}

template <typename L>
void gray_rgb_row(const sample *const *in, sample *out, uint32_t width) {
  uint32_t x = for_each_block<16>(0, width, [&](uint32_t i) {
    __m128i g = load16(in[0] + i);
    store_rgb<L>(out + size_t{i} * L::size, g, g, g);
  });
  gray_rgb_span<L>(in, out, x, width);
}

// Sixteen chroma pairs' terms, each repeated for the two pixels it covers,
// added to 32 luma samples.
template <typename L>
inline void merged_store(sample *out, const sample *y, const terms16 &t) {
  const __m128i zero = _mm_setzero_si128();
  terms16 lo = {_mm_unpacklo_epi16(t.red, t.red), _mm_unpacklo_epi16(t.green, t.green),
                _mm_unpacklo_epi16(t.blue, t.blue)};
  terms16 hi = {_mm_unpackhi_epi16(t.red, t.red), _mm_unpackhi_epi16(t.green, t.green),
                _mm_unpackhi_epi16(t.blue, t.blue)};
  __m128i luma = load16(y);
  rgb8x16 c = add_luma(_mm_unpacklo_epi8(luma, zero), _mm_unpackhi_epi8(luma, zero), lo, hi);
  store_rgb<L>(out, c.red, c.green, c.blue);
}

inline terms16 chroma8_terms(const sample *cb, const sample *cr) {
  const __m128i zero = _mm_setzero_si128();
  return ycc_terms(_mm_unpacklo_epi8(load8(cb), zero), _mm_unpacklo_epi8(load8(cr), zero));
}

}  // namespace

void ycc_rgb_sse2(const sample *const *in, sample *out, uint32_t width) {
  ycc_rgb_row<rgb_layout>(in, out, width);
}

void ycck_cmyk_sse2(const sample *const *in, sample *out, uint32_t width) {
  const __m128i all = _mm_set1_epi8(-1);
  uint32_t x = for_each_block<16>(0, width, [&](uint32_t i) {
    rgb8x16 c = ycc_to_rgb16(load16(in[0] + i), load16(in[1] + i), load16(in[2] + i));
    // 255 - clamp(v) = clamp(255 - v): the inversion commutes with the clamp.
    store_4x16(out + size_t{i} * 4, _mm_xor_si128(c.red, all), _mm_xor_si128(c.green, all),
               _mm_xor_si128(c.blue, all), load16(in[3] + i));
  });
  ycck_cmyk_span(in, out, x, width);
}

void gray_rgb_sse2(const sample *const *in, sample *out, uint32_t width) {
  gray_rgb_row<rgb_layout>(in, out, width);
}

void interleave3_sse2(const sample *const *in, sample *out, uint32_t width) {
  uint32_t x = for_each_block<16>(0, width, [&](uint32_t i) {
    store_3x16(out + size_t{i} * 3, load16(in[0] + i), load16(in[1] + i), load16(in[2] + i));
  });
  interleave_span<3>(in, out, x, width);
}

void interleave4_sse2(const sample *const *in, sample *out, uint32_t width) {
  uint32_t x = for_each_block<16>(0, width, [&](uint32_t i) {
    store_4x16(out + size_t{i} * 4, load16(in[0] + i), load16(in[1] + i), load16(in[2] + i),
               load16(in[3] + i));
  });
  interleave_span<4>(in, out, x, width);
}

void h2v1_sse2(const sample *in, sample *out, uint32_t count) {
  uint32_t j = for_each_block<16>(0, count, [&](uint32_t i) {
    __m128i v = load16(in + i);
    store16(out + 2 * i, _mm_unpacklo_epi8(v, v));
    store16(out + 2 * i + 16, _mm_unpackhi_epi8(v, v));
  });
  h2v1_span(in, out, j, count);
}

// Interior input columns j .. j + 15 per step, reading j - 1 .. j + 16.
// Largest sum 4 * 255 + 2 fits 16 bits.
void fancy_h2v1_sse2(const sample *in, sample *out, uint32_t width) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi16(1), two = _mm_set1_epi16(2);
  fancy_h2v1_left(in, out);
  uint32_t j = for_each_block<16>(1, width - 1, [&](uint32_t i) {
    __m128i left = load16(in + i - 1), mid = load16(in + i), right = load16(in + i + 1);
    for (int half = 0; half < 2; half++) {
      __m128i l = half ? _mm_unpackhi_epi8(left, zero) : _mm_unpacklo_epi8(left, zero);
      __m128i m = half ? _mm_unpackhi_epi8(mid, zero) : _mm_unpacklo_epi8(mid, zero);
      __m128i r = half ? _mm_unpackhi_epi8(right, zero) : _mm_unpacklo_epi8(right, zero);
      __m128i m3 = _mm_add_epi16(_mm_add_epi16(m, m), m);
      __m128i even = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(m3, l), one), 2);
      __m128i odd = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(m3, r), two), 2);
      store16(out + 2 * i + 16 * half, _mm_or_si128(even, _mm_slli_epi16(odd, 8)));
    }
  });
  fancy_h2v1_span(in, out, j, width - 1);
  fancy_h2v1_right(in, out, width);
}

// Column sums 3 * row + above (or below) reach 1020; 4 * 1020 + 8 still
// fits 16 bits. Both output rows in one pass share the middle row's loads.
void fancy_h2v2_sse2(const sample *above, const sample *row, const sample *below, sample *upper,
                     sample *lower, uint32_t width) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i seven = _mm_set1_epi16(7), eight = _mm_set1_epi16(8);
  fancy_h2v2_left(row, above, upper);
  fancy_h2v2_left(row, below, lower);
  uint32_t j = for_each_block<16>(1, width - 1, [&](uint32_t i) {
    __m128i m[3], a[3], b[3];
    for (int k = 0; k < 3; k++) {
      m[k] = load16(row + i - 1 + k);
      a[k] = load16(above + i - 1 + k);
      b[k] = load16(below + i - 1 + k);
    }
    for (int half = 0; half < 2; half++) {
      __m128i up[3], down[3];
      for (int k = 0; k < 3; k++) {
        __m128i mk = half ? _mm_unpackhi_epi8(m[k], zero) : _mm_unpacklo_epi8(m[k], zero);
        __m128i ak = half ? _mm_unpackhi_epi8(a[k], zero) : _mm_unpacklo_epi8(a[k], zero);
        __m128i bk = half ? _mm_unpackhi_epi8(b[k], zero) : _mm_unpacklo_epi8(b[k], zero);
        __m128i m3 = _mm_add_epi16(_mm_add_epi16(mk, mk), mk);
        up[k] = _mm_add_epi16(m3, ak);
        down[k] = _mm_add_epi16(m3, bk);
      }
      for (int v = 0; v < 2; v++) {
        const __m128i *c = v ? down : up;
        __m128i c3 = _mm_add_epi16(_mm_add_epi16(c[1], c[1]), c[1]);
        __m128i even = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(c3, c[0]), eight), 4);
        __m128i odd = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(c3, c[2]), seven), 4);
        store16((v ? lower : upper) + 2 * i + 16 * half,
                _mm_or_si128(even, _mm_slli_epi16(odd, 8)));
      }
    }
  });
  fancy_h2v2_span(row, above, upper, j, width - 1);
  fancy_h2v2_span(row, below, lower, j, width - 1);
  fancy_h2v2_right(row, above, upper, width);
  fancy_h2v2_right(row, below, lower, width);
}

namespace {

// Eight chroma pairs (16 pixels) per step.
template <typename L>
void merged_h2v1_row(const sample *y, const sample *cb, const sample *cr, sample *out,
                     uint32_t width) {
  uint32_t pairs = width / 2;
  uint32_t p = for_each_block<8>(0, pairs, [&](uint32_t i) {
    merged_store<L>(out + size_t{2 * i} * L::size, y + 2 * i, chroma8_terms(cb + i, cr + i));
  });
  merged_h2v1_span<L>(y, cb, cr, out, p, pairs);
  merged_h2v1_odd<L>(y, cb, cr, out, width);
}

template <typename L>
void merged_h2v2_rows(const sample *y0, const sample *y1, const sample *cb, const sample *cr,
                      sample *out0, sample *out1, uint32_t width) {
  uint32_t pairs = width / 2;
  uint32_t p = for_each_block<8>(0, pairs, [&](uint32_t i) {
    terms16 t = chroma8_terms(cb + i, cr + i);
    merged_store<L>(out0 + size_t{2 * i} * L::size, y0 + 2 * i, t);
    merged_store<L>(out1 + size_t{2 * i} * L::size, y1 + 2 * i, t);
  });
  merged_h2v2_span<L>(y0, y1, cb, cr, out0, out1, p, pairs);
  merged_h2v1_odd<L>(y0, cb, cr, out0, width);
  merged_h2v1_odd<L>(y1, cb, cr, out1, width);
}

template <typename L>
void rgb_row(const sample *const *in, sample *out, uint32_t width) {
  uint32_t x = for_each_block<16>(0, width, [&](uint32_t i) {
    store_rgb<L>(out + size_t{i} * L::size, load16(in[0] + i), load16(in[1] + i),
                 load16(in[2] + i));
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

void merged_h2v1_sse2(const sample *y, const sample *cb, const sample *cr, sample *out,
                      uint32_t width) {
  merged_h2v1_row<rgb_layout>(y, cb, cr, out, width);
}

void merged_h2v2_sse2(const sample *y0, const sample *y1, const sample *cb, const sample *cr,
                      sample *out0, sample *out1, uint32_t width) {
  merged_h2v2_rows<rgb_layout>(y0, y1, cb, cr, out0, out1, width);
}

void fill_rgb_layouts_sse2(rgb_layout_kernels *layouts) {
  for_each_rgb_layout(layout_filler{layouts});
}

}  // namespace x86
}  // namespace tessera
