// The input family in AVX2: 16 pixels or 32 downsampled samples per step,
// with the arithmetic of input_lanes.h. A row ends with one more step moved
// back over its last columns (rewriting some outputs with the same values);
// rows shorter than a step go through the scalar arithmetic of
// input_pixels.h.
#include "kernels/scalar/input_pixels.h"
#include "kernels/x86/avx2_ops.h"
#include "kernels/x86/input_lanes.h"
#include "kernels/x86/x86_kernels.h"

namespace tessera {
namespace x86 {

namespace {

TESSERA_LANES_INLINE __m128i load16(const sample *p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}
TESSERA_LANES_INLINE __m256i load32(const sample *p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}
TESSERA_LANES_INLINE void store16(sample *p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
}
// Sixteen 16-bit lanes (0..255) to sixteen bytes, in order.
TESSERA_LANES_INLINE void store_words(sample *p, __m256i w) {
  store16(p, _mm_packus_epi16(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1)));
}

// Byte selectors that gather channel `ch` of sixteen 3-byte pixels held in
// three registers: [ch][source register][output byte], 0x80 (giving zero)
// where the source holds another pixel's byte.
struct rgb_selectors {
  alignas(16) uint8_t bytes[3][3][16];
};
constexpr rgb_selectors make_rgb_selectors() {
  rgb_selectors s{};
  for (int ch = 0; ch < 3; ch++)
    for (int src = 0; src < 3; src++)
      for (int i = 0; i < 16; i++) {
        int at = 3 * i + ch - 16 * src;
        s.bytes[ch][src][i] = static_cast<uint8_t>(at >= 0 && at < 16 ? at : 0x80);
      }
  return s;
}
constexpr rgb_selectors RGB_SELECT = make_rgb_selectors();

TESSERA_LANES_INLINE __m256i channel(const __m128i src[3], int ch) {
  const auto *sel = RGB_SELECT.bytes[ch];
  __m128i v = _mm_shuffle_epi8(src[0], load16(sel[0]));
  v = _mm_or_si128(v, _mm_shuffle_epi8(src[1], load16(sel[1])));
  v = _mm_or_si128(v, _mm_shuffle_epi8(src[2], load16(sel[2])));
  return _mm256_cvtepu8_epi16(v);
}

// The channels of sixteen 4-byte pixels from p, as 16 bytes each: each
// register's four pixels grouped by channel, then a 4 x 4 transpose of
// 32-bit lanes.
struct channels4 {
  __m128i c[4];
};
TESSERA_LANES_INLINE channels4 split4(const sample *p) {
  const __m128i group = _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  __m128i a = _mm_shuffle_epi8(load16(p), group), b = _mm_shuffle_epi8(load16(p + 16), group);
  __m128i c = _mm_shuffle_epi8(load16(p + 32), group), d = _mm_shuffle_epi8(load16(p + 48), group);
  __m128i ab_lo = _mm_unpacklo_epi32(a, b), ab_hi = _mm_unpackhi_epi32(a, b);
  __m128i cd_lo = _mm_unpacklo_epi32(c, d), cd_hi = _mm_unpackhi_epi32(c, d);
  return {{_mm_unpacklo_epi64(ab_lo, cd_lo), _mm_unpackhi_epi64(ab_lo, cd_lo),
           _mm_unpacklo_epi64(ab_hi, cd_hi), _mm_unpackhi_epi64(ab_hi, cd_hi)}};
}

// Pixels x .. x + 15 of layout L.
template <typename L, bool Gray>
TESSERA_LANES_INLINE void rgb_step(const sample *in, sample *const *out, uint32_t x) {
  const sample *p = in + size_t{x} * L::size;
  __m256i r, g, b;
  if constexpr (L::size == 3) {
    const __m128i src[3] = {load16(p), load16(p + 16), load16(p + 32)};
    r = channel(src, L::red);
    g = channel(src, L::green);
    b = channel(src, L::blue);
  } else {
    const channels4 ch = split4(p);
    r = _mm256_cvtepu8_epi16(ch.c[L::red]);
    g = _mm256_cvtepu8_epi16(ch.c[L::green]);
    b = _mm256_cvtepu8_epi16(ch.c[L::blue]);
  }
  if (Gray) {
    store_words(out[0] + x, rgb_to_luma16<avx2>(r, g, b));
    return;
  }
  ycc16<avx2> ycc = rgb_to_ycc16<avx2>(r, g, b);
  store_words(out[0] + x, ycc.y);
  store_words(out[1] + x, ycc.cb);
  store_words(out[2] + x, ycc.cr);
}

// Sixteen CMYK pixels.
TESSERA_LANES_INLINE void cmyk_step(const sample *in, sample *const *out, uint32_t x) {
  const channels4 ch = split4(in + size_t{x} * 4);
  const __m128i ones = _mm_set1_epi8(-1);
  // 255 - v is v with every bit flipped.
  __m256i r = _mm256_cvtepu8_epi16(_mm_xor_si128(ch.c[0], ones));
  __m256i g = _mm256_cvtepu8_epi16(_mm_xor_si128(ch.c[1], ones));
  __m256i bl = _mm256_cvtepu8_epi16(_mm_xor_si128(ch.c[2], ones));
  store16(out[3] + x, ch.c[3]);
  ycc16<avx2> ycc = rgb_to_ycc16<avx2>(r, g, bl);
  store_words(out[0] + x, ycc.y);
  store_words(out[1] + x, ycc.cb);
  store_words(out[2] + x, ycc.cr);
}

// Runs `step` over a row of `width` outputs, `n` per step, the last step
// moved back to end at the row's end; false when the row is too short.
template <typename Step>
TESSERA_LANES_INLINE bool steps(uint32_t width, uint32_t n, Step step) {
  if (width < n) return false;
  uint32_t x = 0;
  for (; x + n <= width; x += n) step(x);
  if (x < width) step(width - n);
  return true;
}

// The biases of 16 outputs starting at an even or an odd one.
TESSERA_LANES_INLINE __m256i bias_pattern(int first, int second) {
  return _mm256_set1_epi32(static_cast<int32_t>(uint32_t(second) << 16 | uint32_t(first)));
}

// Two registers of 16 words (outputs x .. x + 15 and x + 16 .. x + 31) to
// 32 bytes in order: the in-lane pack interleaves the halves.
TESSERA_LANES_INLINE void store_32(sample *p, __m256i lo, __m256i hi) {
  __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(lo, hi), 0xD8);
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), packed);
}

template <typename L>
void ycc_row(const sample *in, sample *const *out, uint32_t width) {
  if (!steps(width, 16, [&](uint32_t x) TESSERA_LANES_LAMBDA { rgb_step<L, false>(in, out, x); }))
    rgb_ycc_span<L>(in, out, 0, width);
}

template <typename L>
void gray_row(const sample *in, sample *const *out, uint32_t width) {
  if (!steps(width, 16, [&](uint32_t x) TESSERA_LANES_LAMBDA { rgb_step<L, true>(in, out, x); }))
    rgb_gray_span<L>(in, out, 0, width);
}

struct layout_filler {
  rgb_input_kernels *layouts;
  template <typename L>
  void apply(int index) {
    layouts[index] = {ycc_row<L>, gray_row<L>};
  }
};

}  // namespace

void rgb_ycc_avx2(const sample *in, sample *const *out, uint32_t width) {
  ycc_row<rgb_layout>(in, out, width);
}

void rgb_gray_avx2(const sample *in, sample *const *out, uint32_t width) {
  gray_row<rgb_layout>(in, out, width);
}

void fill_rgb_input_layouts_avx2(rgb_input_kernels *layouts) {
  for_each_rgb_layout(layout_filler{layouts});
}

void cmyk_ycck_avx2(const sample *in, sample *const *out, uint32_t width) {
  if (!steps(width, 16, [&](uint32_t x) TESSERA_LANES_LAMBDA { cmyk_step(in, out, x); }))
    cmyk_ycck_span(in, out, 0, width);
}

void h2v1_down_avx2(const sample *in, sample *out, uint32_t width) {
  const __m256i even = bias_pattern(0, 1), odd = bias_pattern(1, 0);
  bool done = steps(width, 32, [&](uint32_t x) TESSERA_LANES_LAMBDA {
    const __m256i bias = (x & 1) ? odd : even;
    const sample *p = in + size_t{x} * 2;
    store_32(out + x, h2v1_words<avx2>(load32(p), bias), h2v1_words<avx2>(load32(p + 32), bias));
  });
  if (!done) h2v1_span(in, out, 0, width);
}

void h2v2_down_avx2(const sample *upper, const sample *lower, sample *out, uint32_t width) {
  const __m256i even = bias_pattern(1, 2), odd = bias_pattern(2, 1);
  bool done = steps(width, 32, [&](uint32_t x) TESSERA_LANES_LAMBDA {
    const __m256i bias = (x & 1) ? odd : even;
    const sample *a = upper + size_t{x} * 2, *b = lower + size_t{x} * 2;
    store_32(out + x, h2v2_words<avx2>(load32(a), load32(b), bias),
             h2v2_words<avx2>(load32(a + 32), load32(b + 32), bias));
  });
  if (!done) h2v2_span(upper, lower, out, 0, width);
}

void smooth_avx2(const sample *above, const sample *row, const sample *below, sample *out,
                 uint32_t width, int32_t factor) {
  const avx2::reg weights =
      avx2::set_pair(static_cast<int16_t>(64 * factor), static_cast<int16_t>(-256 * factor));
  interior_steps<avx2>(
      width,
      [&](uint32_t x) TESSERA_LANES_LAMBDA {
        avx2::store_words(out + x, smooth_words<avx2>(above, row, below, x, weights));
      },
      [&](uint32_t from, uint32_t to) TESSERA_LANES_LAMBDA {
        smooth_span(above, row, below, out, width, factor, from, to);
      });
}

void h2v2_smooth_avx2(const sample *above, const sample *upper, const sample *lower,
                      const sample *below, sample *out, uint32_t width, int32_t factor) {
  const avx2::reg weights =
      avx2::set_pair(static_cast<int16_t>(16384 - 80 * factor), static_cast<int16_t>(16 * factor));
  interior_steps<avx2>(
      width,
      [&](uint32_t x) TESSERA_LANES_LAMBDA {
        avx2::store_words(out + x, h2v2_smooth_words<avx2>(above, upper, lower, below, x, weights));
      },
      [&](uint32_t from, uint32_t to) TESSERA_LANES_LAMBDA {
        h2v2_smooth_span(above, upper, lower, below, out, width, factor, from, to);
      });
}

}  // namespace x86
}  // namespace tessera
