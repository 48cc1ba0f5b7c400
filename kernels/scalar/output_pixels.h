// The per-pixel arithmetic of the output family, shared by the scalar
// reference kernels and by the vector kernels for their row tails.
//
// The functions sit in an unnamed namespace on purpose: each kernel file is
// built with its own instruction-set flags, so each keeps a private copy
// rather than letting the linker pick one that needs a newer CPU.
#ifndef TESSERA_KERNELS_SCALAR_OUTPUT_PIXELS_H
#define TESSERA_KERNELS_SCALAR_OUTPUT_PIXELS_H

#include <cstdint>

#include "kernels/pixel_formats.h"
#include "tessera/jpeg.h"

namespace tessera {

// The JFIF YCbCr-to-RGB terms (T.871 clause 7) for each 8-bit chroma value:
// factors times 2^16, rounded. Green's two terms are summed before the shift.
struct ycc_table_set {
  int32_t cr_to_r[256];
  int32_t cb_to_b[256];
  int32_t cr_to_g[256];
  int32_t cb_to_g[256];
};

constexpr ycc_table_set make_ycc_tables() {
  constexpr int32_t CR_R = 91881;   // 1.40200
  constexpr int32_t CB_B = 116130;  // 1.77200
  constexpr int32_t CR_G = 46802;   // 0.71414
  constexpr int32_t CB_G = 22554;   // 0.34414
  constexpr int32_t HALF = 1 << 15;
  ycc_table_set t{};
  for (int i = 0; i < 256; i++) {
    int32_t x = i - SAMPLE_CENTER;
    t.cr_to_r[i] = (CR_R * x + HALF) >> 16;
    t.cb_to_b[i] = (CB_B * x + HALF) >> 16;
    t.cr_to_g[i] = -CR_G * x;
    t.cb_to_g[i] = -CB_G * x + HALF;
  }
  return t;
}

inline constexpr ycc_table_set ycc_tables = make_ycc_tables();

// Clamps an index in -256..639 to a sample: the colour sums stay within
// -227..482, so this covers them with room.
struct sample_clamp_table {
  sample entries[256 + 256 + 384];
};

constexpr sample_clamp_table make_sample_clamp() {
  sample_clamp_table t{};
  for (int i = 0; i < 256; i++) t.entries[256 + i] = static_cast<sample>(i);
  for (int i = 512; i < 896; i++) t.entries[i] = SAMPLE_MAX;
  return t;
}

inline constexpr sample_clamp_table sample_clamp = make_sample_clamp();

namespace {

// Runs `block(i)` over [begin, end) in steps of Step, the last step moved
// back to finish at `end` (it recomputes a few outputs, with the same
// values). Returns where a scalar tail starts: `end`, or `begin` when the
// span is shorter than one step.
template <uint32_t Step, typename Block>
inline uint32_t for_each_block(uint32_t begin, uint32_t end, Block block) {
  if (end < begin + Step) return begin;
  for (uint32_t i = begin; i + Step < end; i += Step) block(i);
  block(end - Step);
  return end;
}

inline const sample *clamp_limit() { return sample_clamp.entries + 256; }

struct rgb_terms {
  int red, green, blue;
};

inline rgb_terms ycc_terms(int cb, int cr) {
  const ycc_table_set &t = ycc_tables;
  return {t.cr_to_r[cr], (t.cb_to_g[cb] + t.cr_to_g[cr]) >> 16, t.cb_to_b[cb]};
}

template <typename L>
inline void put_filler(sample *out) {
  if constexpr (L::filler >= 0) out[L::filler] = SAMPLE_MAX;
}

template <typename L>
inline void put_rgb(sample *out, int y, const rgb_terms &c) {
  const sample *limit = clamp_limit();
  out[L::red] = limit[y + c.red];
  out[L::green] = limit[y + c.green];
  out[L::blue] = limit[y + c.blue];
  put_filler<L>(out);
}

// Pixels [begin, end) of a YCbCr row.
template <typename L>
inline void ycc_rgb_span(const sample *const *in, sample *out, uint32_t begin, uint32_t end) {
  const sample *y = in[0], *cb = in[1], *cr = in[2];
  for (uint32_t x = begin; x < end; x++)
    put_rgb<L>(out + size_t{x} * L::size, y[x], ycc_terms(cb[x], cr[x]));
}

// YCCK: the colour channels come out inverted (Adobe's CMYK), K as it is.
inline void ycck_cmyk_span(const sample *const *in, sample *out, uint32_t begin, uint32_t end) {
  const sample *limit = clamp_limit();
  const sample *y = in[0], *cb = in[1], *cr = in[2], *k = in[3];
  for (uint32_t x = begin; x < end; x++) {
    rgb_terms c = ycc_terms(cb[x], cr[x]);
    sample *o = out + size_t{x} * 4;
    o[0] = limit[SAMPLE_MAX - (y[x] + c.red)];
    o[1] = limit[SAMPLE_MAX - (y[x] + c.green)];
    o[2] = limit[SAMPLE_MAX - (y[x] + c.blue)];
    o[3] = k[x];
  }
}

template <typename L>
inline void gray_rgb_span(const sample *const *in, sample *out, uint32_t begin, uint32_t end) {
  const sample *g = in[0];
  for (uint32_t x = begin; x < end; x++) {
    sample *o = out + size_t{x} * L::size;
    o[L::red] = o[L::green] = o[L::blue] = g[x];
    put_filler<L>(o);
  }
}

// RGB components into a layout.
template <typename L>
inline void rgb_span(const sample *const *in, sample *out, uint32_t begin, uint32_t end) {
  for (uint32_t x = begin; x < end; x++) {
    sample *o = out + size_t{x} * L::size;
    o[L::red] = in[0][x];
    o[L::green] = in[1][x];
    o[L::blue] = in[2][x];
    put_filler<L>(o);
  }
}

template <int N>
inline void interleave_span(const sample *const *in, sample *out, uint32_t begin, uint32_t end) {
  for (uint32_t x = begin; x < end; x++)
    for (int c = 0; c < N; c++) out[size_t{x} * N + c] = in[c][x];
}

// Input samples [begin, end), each written twice.
inline void h2v1_span(const sample *in, sample *out, uint32_t begin, uint32_t end) {
  for (uint32_t j = begin; j < end; j++) out[2 * j] = out[2 * j + 1] = in[j];
}

// Triangle filter: each output sample is 3/4 of the nearer input sample and
// 1/4 of the farther one; the rounding bias alternates (1, 2) so errors
// cancel. The outermost samples copy the edge.
inline void fancy_h2v1_left(const sample *s, sample *o) {
  o[0] = s[0];
  o[1] = static_cast<sample>((3 * s[0] + s[1] + 2) >> 2);
}

// Interior input columns [begin, end), 1 <= begin, end <= width - 1.
inline void fancy_h2v1_span(const sample *s, sample *o, uint32_t begin, uint32_t end) {
  for (uint32_t j = begin; j < end; j++) {
    int near3 = 3 * s[j];
    o[2 * j] = static_cast<sample>((near3 + s[j - 1] + 1) >> 2);
    o[2 * j + 1] = static_cast<sample>((near3 + s[j + 1] + 2) >> 2);
  }
}

inline void fancy_h2v1_right(const sample *s, sample *o, uint32_t width) {
  o[2 * width - 2] = static_cast<sample>((3 * s[width - 1] + s[width - 2] + 1) >> 2);
  o[2 * width - 1] = s[width - 1];
}

// The same filter in both directions: weights 9/16, 3/16, 3/16, 1/16, built
// from column sums 3 * nearer row + farther row; biases 8 and 7 alternate.
inline int column_sum(const sample *near_row, const sample *far_row, uint32_t j) {
  return 3 * near_row[j] + far_row[j];
}

inline void fancy_h2v2_left(const sample *near_row, const sample *far_row, sample *o) {
  int c0 = column_sum(near_row, far_row, 0);
  int c1 = column_sum(near_row, far_row, 1);
  o[0] = static_cast<sample>((4 * c0 + 8) >> 4);
  o[1] = static_cast<sample>((3 * c0 + c1 + 7) >> 4);
}

// Interior input columns [begin, end), 1 <= begin, end <= width - 1.
inline void fancy_h2v2_span(const sample *near_row, const sample *far_row, sample *o,
                            uint32_t begin, uint32_t end) {
  if (begin >= end) return;
  int prev = column_sum(near_row, far_row, begin - 1);
  int cur = column_sum(near_row, far_row, begin);
  for (uint32_t j = begin; j < end; j++) {
    int next = column_sum(near_row, far_row, j + 1);
    o[2 * j] = static_cast<sample>((3 * cur + prev + 8) >> 4);
    o[2 * j + 1] = static_cast<sample>((3 * cur + next + 7) >> 4);
    prev = cur;
    cur = next;
  }
}

inline void fancy_h2v2_right(const sample *near_row, const sample *far_row, sample *o,
                             uint32_t width) {
  int cur = column_sum(near_row, far_row, width - 1);
  int prev = column_sum(near_row, far_row, width - 2);
  o[2 * width - 2] = static_cast<sample>((3 * cur + prev + 8) >> 4);
  o[2 * width - 1] = static_cast<sample>((4 * cur + 7) >> 4);
}

inline void fancy_h2v2_row(const sample *near_row, const sample *far_row, sample *o,
                           uint32_t width) {
  fancy_h2v2_left(near_row, far_row, o);
  fancy_h2v2_span(near_row, far_row, o, 1, width - 1);
  fancy_h2v2_right(near_row, far_row, o, width);
}

// Merged upsampling: chroma pairs [begin, end) cover pixels 2p and 2p + 1;
// the last pixel of an odd width has a chroma sample to itself.
template <typename L>
inline void merged_h2v1_span(const sample *y, const sample *cb, const sample *cr, sample *out,
                             uint32_t begin, uint32_t end) {
  for (uint32_t p = begin; p < end; p++) {
    rgb_terms c = ycc_terms(cb[p], cr[p]);
    put_rgb<L>(out + size_t{2 * p} * L::size, y[2 * p], c);
    put_rgb<L>(out + size_t{2 * p + 1} * L::size, y[2 * p + 1], c);
  }
}

template <typename L>
inline void merged_h2v1_odd(const sample *y, const sample *cb, const sample *cr, sample *out,
                            uint32_t width) {
  if (width & 1) {
    uint32_t p = width / 2;
    put_rgb<L>(out + size_t{2 * p} * L::size, y[2 * p], ycc_terms(cb[p], cr[p]));
  }
}

template <typename L>
inline void merged_h2v2_span(const sample *y0, const sample *y1, const sample *cb,
                             const sample *cr, sample *out0, sample *out1, uint32_t begin,
                             uint32_t end) {
  for (uint32_t p = begin; p < end; p++) {
    rgb_terms c = ycc_terms(cb[p], cr[p]);
    put_rgb<L>(out0 + size_t{2 * p} * L::size, y0[2 * p], c);
    put_rgb<L>(out0 + size_t{2 * p + 1} * L::size, y0[2 * p + 1], c);
    put_rgb<L>(out1 + size_t{2 * p} * L::size, y1[2 * p], c);
    put_rgb<L>(out1 + size_t{2 * p + 1} * L::size, y1[2 * p + 1], c);
  }
}

}  // namespace
}  // namespace tessera

#endif  // TESSERA_KERNELS_SCALAR_OUTPUT_PIXELS_H
