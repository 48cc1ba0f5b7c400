// The input family in SSE2: 16 pixels or 16 downsampled samples per step,
// with the arithmetic of input_lanes.h. Without byte shuffles, pixels are
// spread to one 32-bit lane each by shifts and split into channels by
// masks. A row ends with one more step moved back over its last columns
// (rewriting some outputs with the same values); rows shorter than a step
// go through the scalar arithmetic of input_pixels.h.
#include "kernels/scalar/input_pixels.h"
#include "kernels/x86/input_lanes.h"
#include "kernels/x86/sse2_ops.h"
#include "kernels/x86/x86_kernels.h"

namespace tessera {
namespace x86 {

namespace {

TESSERA_LANES_INLINE __m128i load16(const sample *p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}
TESSERA_LANES_INLINE void store16(sample *p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
}

// The four 3-byte pixels in bytes 0..11 of v, one per 32-bit lane (the
// lane's top byte is left over from the next pixel).
TESSERA_LANES_INLINE __m128i spread4(__m128i v) {
  // Pixels 0, 1 in the low 64 bits, 2, 3 in the high.
  __m128i q = _mm_unpacklo_epi64(v, _mm_srli_si128(v, 6));
  // In each half: pixel 0 stays in bits 0..23, pixel 1 moves from bit 24 to 32.
  const __m128i low24 = _mm_set_epi32(0, 0xFFFFFF, 0, 0xFFFFFF);
  return _mm_or_si128(_mm_and_si128(q, low24), _mm_slli_epi64(_mm_srli_epi64(q, 24), 32));
}

// Byte `n` of each 32-bit lane.
TESSERA_LANES_INLINE __m128i byte_of(__m128i lanes, int n) {
  const __m128i mask = _mm_set1_epi32(0xFF);
  switch (n) {
    case 0: return _mm_and_si128(lanes, mask);
    case 1: return _mm_and_si128(_mm_srli_epi32(lanes, 8), mask);
    case 2: return _mm_and_si128(_mm_srli_epi32(lanes, 16), mask);
    default: return _mm_srli_epi32(lanes, 24);
  }
}

// Channel `n` of eight pixels held one per 32-bit lane in two registers,
// on 16-bit lanes.
TESSERA_LANES_INLINE __m128i channel(const __m128i px[2], int n) {
  return _mm_packs_epi32(byte_of(px[0], n), byte_of(px[1], n));
}

struct rgb8 {
  __m128i r, g, b;
};

// Pixels 0..7 (first) or 8..15 of the 48 bytes of 3-byte pixels in src,
// by channel.
template <typename L>
TESSERA_LANES_INLINE rgb8 rgb_channels(const __m128i src[3], bool first) {
  __m128i px[2];
  if (first) {
    px[0] = spread4(src[0]);
    px[1] = spread4(_mm_or_si128(_mm_srli_si128(src[0], 12), _mm_slli_si128(src[1], 4)));
  } else {
    px[0] = spread4(_mm_or_si128(_mm_srli_si128(src[1], 8), _mm_slli_si128(src[2], 8)));
    px[1] = spread4(_mm_srli_si128(src[2], 4));
  }
  return {channel(px, L::red), channel(px, L::green), channel(px, L::blue)};
}

// Eight 4-byte pixels from p, by channel: one per 32-bit lane already.
template <typename L>
TESSERA_LANES_INLINE rgb8 rgb4_channels(const sample *p) {
  const __m128i px[2] = {load16(p), load16(p + 16)};
  return {channel(px, L::red), channel(px, L::green), channel(px, L::blue)};
}

// Pixels x .. x + 15 of layout L.
template <typename L, bool Gray>
TESSERA_LANES_INLINE void rgb_step(const sample *in, sample *const *out, uint32_t x) {
  const sample *p = in + size_t{x} * L::size;
  rgb8 a, b;
  if constexpr (L::size == 3) {
    const __m128i src[3] = {load16(p), load16(p + 16), load16(p + 32)};
    a = rgb_channels<L>(src, true);
    b = rgb_channels<L>(src, false);
  } else {
    a = rgb4_channels<L>(p);
    b = rgb4_channels<L>(p + 32);
  }
  if (Gray) {
    store16(out[0] + x, _mm_packus_epi16(rgb_to_luma16<sse2>(a.r, a.g, a.b),
                                         rgb_to_luma16<sse2>(b.r, b.g, b.b)));
    return;
  }
  ycc16<sse2> ya = rgb_to_ycc16<sse2>(a.r, a.g, a.b), yb = rgb_to_ycc16<sse2>(b.r, b.g, b.b);
  store16(out[0] + x, _mm_packus_epi16(ya.y, yb.y));
  store16(out[1] + x, _mm_packus_epi16(ya.cb, yb.cb));
  store16(out[2] + x, _mm_packus_epi16(ya.cr, yb.cr));
}

// Sixteen 4-byte pixels: four per register, one per 32-bit lane already.
TESSERA_LANES_INLINE void cmyk_step(const sample *in, sample *const *out, uint32_t x) {
  const sample *p = in + size_t{x} * 4;
  const __m128i ones = _mm_set1_epi8(-1);
  __m128i half[2][3];
  __m128i k[2];
  for (int h = 0; h < 2; h++) {
    // 255 - v is v with every bit flipped; K is kept as it is.
    __m128i px[2] = {load16(p + 32 * h), load16(p + 32 * h + 16)};
    k[h] = channel(px, 3);
    px[0] = _mm_xor_si128(px[0], ones);
    px[1] = _mm_xor_si128(px[1], ones);
    for (int n = 0; n < 3; n++) half[h][n] = channel(px, n);
  }
  ycc16<sse2> ya = rgb_to_ycc16<sse2>(half[0][0], half[0][1], half[0][2]);
  ycc16<sse2> yb = rgb_to_ycc16<sse2>(half[1][0], half[1][1], half[1][2]);
  store16(out[0] + x, _mm_packus_epi16(ya.y, yb.y));
  store16(out[1] + x, _mm_packus_epi16(ya.cb, yb.cb));
  store16(out[2] + x, _mm_packus_epi16(ya.cr, yb.cr));
  store16(out[3] + x, _mm_packus_epi16(k[0], k[1]));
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

// The biases of 8 outputs starting at an even or an odd one.
TESSERA_LANES_INLINE __m128i bias_pattern(int first, int second) {
  return _mm_set1_epi32(static_cast<int32_t>(uint32_t(second) << 16 | uint32_t(first)));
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

void rgb_ycc_sse2(const sample *in, sample *const *out, uint32_t width) {
  ycc_row<rgb_layout>(in, out, width);
}

void rgb_gray_sse2(const sample *in, sample *const *out, uint32_t width) {
  gray_row<rgb_layout>(in, out, width);
}

void fill_rgb_input_layouts_sse2(rgb_input_kernels *layouts) {
  for_each_rgb_layout(layout_filler{layouts});
}

void cmyk_ycck_sse2(const sample *in, sample *const *out, uint32_t width) {
  if (!steps(width, 16, [&](uint32_t x) TESSERA_LANES_LAMBDA { cmyk_step(in, out, x); }))
    cmyk_ycck_span(in, out, 0, width);
}

void h2v1_down_sse2(const sample *in, sample *out, uint32_t width) {
  const __m128i even = bias_pattern(0, 1), odd = bias_pattern(1, 0);
  bool done = steps(width, 16, [&](uint32_t x) TESSERA_LANES_LAMBDA {
    const __m128i bias = (x & 1) ? odd : even;
    const sample *p = in + size_t{x} * 2;
    store16(out + x, _mm_packus_epi16(h2v1_words<sse2>(load16(p), bias),
                                      h2v1_words<sse2>(load16(p + 16), bias)));
  });
  if (!done) h2v1_span(in, out, 0, width);
}

void h2v2_down_sse2(const sample *upper, const sample *lower, sample *out, uint32_t width) {
  const __m128i even = bias_pattern(1, 2), odd = bias_pattern(2, 1);
  bool done = steps(width, 16, [&](uint32_t x) TESSERA_LANES_LAMBDA {
    const __m128i bias = (x & 1) ? odd : even;
    const sample *a = upper + size_t{x} * 2, *b = lower + size_t{x} * 2;
    store16(out + x, _mm_packus_epi16(h2v2_words<sse2>(load16(a), load16(b), bias),
                                      h2v2_words<sse2>(load16(a + 16), load16(b + 16), bias)));
  });
  if (!done) h2v2_span(upper, lower, out, 0, width);
}

void smooth_sse2(const sample *above, const sample *row, const sample *below, sample *out,
                 uint32_t width, int32_t factor) {
  const sse2::reg weights =
      sse2::set_pair(static_cast<int16_t>(64 * factor), static_cast<int16_t>(-256 * factor));
  interior_steps<sse2>(
      width,
      [&](uint32_t x) TESSERA_LANES_LAMBDA {
        sse2::store_words(out + x, smooth_words<sse2>(above, row, below, x, weights));
      },
      [&](uint32_t from, uint32_t to) TESSERA_LANES_LAMBDA {
        smooth_span(above, row, below, out, width, factor, from, to);
      });
}

void h2v2_smooth_sse2(const sample *above, const sample *upper, const sample *lower,
                      const sample *below, sample *out, uint32_t width, int32_t factor) {
  const sse2::reg weights =
      sse2::set_pair(static_cast<int16_t>(16384 - 80 * factor), static_cast<int16_t>(16 * factor));
  interior_steps<sse2>(
      width,
      [&](uint32_t x) TESSERA_LANES_LAMBDA {
        sse2::store_words(out + x, h2v2_smooth_words<sse2>(above, upper, lower, below, x, weights));
      },
      [&](uint32_t from, uint32_t to) TESSERA_LANES_LAMBDA {
        h2v2_smooth_span(above, upper, lower, below, out, width, factor, from, to);
      });
}

}  // namespace x86
}  // namespace tessera
