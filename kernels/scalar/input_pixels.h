// The per-pixel arithmetic of the input family, shared by the scalar
// reference kernels and by the vector kernels for their row tails.
//
// The functions sit in an unnamed namespace on purpose: each kernel file is
// built with its own instruction-set flags, so each keeps a private copy
// rather than letting the linker pick one that needs a newer CPU.
#ifndef TESSERA_KERNELS_SCALAR_INPUT_PIXELS_H
#define TESSERA_KERNELS_SCALAR_INPUT_PIXELS_H

#include <cstdint>

#include "kernels/pixel_formats.h"
#include "tessera/jpeg.h"

namespace tessera {
namespace {

// ITU-R BT.601 weights (T.871 clause 7) scaled by 2^16 and rounded.
constexpr int32_t Y_R = 19595;     // 0.29900
constexpr int32_t Y_G = 38470;     // 0.58700
constexpr int32_t Y_B = 7471;      // 0.11400
constexpr int32_t CB_R = 11059;    // 0.16874
constexpr int32_t CB_G = 21709;    // 0.33126
constexpr int32_t C_HALF = 32768;  // 0.5: Cb's blue and Cr's red
constexpr int32_t CR_G = 27439;    // 0.41869
constexpr int32_t CR_B = 5329;     // 0.08131
constexpr int COLOR_BITS = 16;
constexpr int32_t COLOR_ROUND = int32_t{1} << (COLOR_BITS - 1);
// 128 << 16 centres the chroma; COLOR_ROUND - 1 rounds so that 255 is the
// largest result and the sum never reaches 256.
constexpr int32_t CHROMA_OFFSET = (int32_t{SAMPLE_CENTER} << COLOR_BITS) + COLOR_ROUND - 1;

inline sample luma_of(int32_t r, int32_t g, int32_t b) {
  return static_cast<sample>((Y_R * r + Y_G * g + Y_B * b + COLOR_ROUND) >> COLOR_BITS);
}
inline sample cb_of(int32_t r, int32_t g, int32_t b) {
  return static_cast<sample>((-CB_R * r - CB_G * g + C_HALF * b + CHROMA_OFFSET) >> COLOR_BITS);
}
inline sample cr_of(int32_t r, int32_t g, int32_t b) {
  return static_cast<sample>((C_HALF * r - CR_G * g - CR_B * b + CHROMA_OFFSET) >> COLOR_BITS);
}

// Pixels from .. to - 1 of a row of layout L.
template <typename L = rgb_layout>
inline void rgb_ycc_span(const sample *in, sample *const *out, uint32_t from, uint32_t to) {
  for (uint32_t x = from; x < to; x++) {
    const sample *p = in + size_t{x} * L::size;
    int32_t r = p[L::red], g = p[L::green], b = p[L::blue];
    out[0][x] = luma_of(r, g, b);
    out[1][x] = cb_of(r, g, b);
    out[2][x] = cr_of(r, g, b);
  }
}

template <typename L = rgb_layout>
inline void rgb_gray_span(const sample *in, sample *const *out, uint32_t from, uint32_t to) {
  for (uint32_t x = from; x < to; x++) {
    const sample *p = in + size_t{x} * L::size;
    out[0][x] = luma_of(p[L::red], p[L::green], p[L::blue]);
  }
}

inline void cmyk_ycck_span(const sample *in, sample *const *out, uint32_t from, uint32_t to) {
  for (uint32_t x = from; x < to; x++) {
    const sample *p = in + size_t{x} * 4;
    int32_t r = SAMPLE_MAX - p[0], g = SAMPLE_MAX - p[1], b = SAMPLE_MAX - p[2];
    out[0][x] = luma_of(r, g, b);
    out[1][x] = cb_of(r, g, b);
    out[2][x] = cr_of(r, g, b);
    out[3][x] = p[3];
  }
}

// The rounding bias alternates along the row (0, 1 across; 1, 2 both
// ways), starting at output 0, so the rounding does not drift one way.
inline void h2v1_span(const sample *in, sample *out, uint32_t from, uint32_t to) {
  for (uint32_t x = from; x < to; x++)
    out[x] = static_cast<sample>((in[2 * x] + in[2 * x + 1] + (x & 1)) >> 1);
}

inline void h2v2_span(const sample *a, const sample *b, sample *out, uint32_t from, uint32_t to) {
  for (uint32_t x = from; x < to; x++)
    out[x] =
        static_cast<sample>((a[2 * x] + a[2 * x + 1] + b[2 * x] + b[2 * x + 1] + 1 + (x & 1)) >> 2);
}

// Full-size smoothing in 16-bit fixed point: each of the eight neighbours
// weighs 64 f and the sample 65536 - 512 f. The row's first and last
// samples stand in for their missing neighbours.
inline void smooth_span(const sample *above, const sample *row, const sample *below, sample *out,
                        uint32_t width, int32_t factor, uint32_t from, uint32_t to) {
  const int32_t member_weight = 65536 - factor * 512;
  const int32_t neighbour_weight = factor * 64;
  for (uint32_t x = from; x < to; x++) {
    const uint32_t left = x == 0 ? 0 : x - 1;
    const uint32_t right = x + 1 == width ? x : x + 1;
    int32_t neighbours = above[left] + above[x] + above[right] + row[left] + row[right] +
                         below[left] + below[x] + below[right];
    int32_t value = row[x] * member_weight + neighbours * neighbour_weight + 32768;
    out[x] = static_cast<sample>(value >> 16);
  }
}

// Smoothing with 2:1 both ways, in 16-bit fixed point: each of the four
// members weighs 16384 - 80 f, each of the eight edge neighbours 32 f and
// each of the four corners 16 f (65536 in all).
inline void h2v2_smooth_span(const sample *u, const sample *a, const sample *b, const sample *d,
                             sample *out, uint32_t width, int32_t factor, uint32_t from,
                             uint32_t to) {
  const int32_t member_weight = 16384 - factor * 80;
  const int32_t neighbour_weight = factor * 16;
  for (uint32_t x = from; x < to; x++) {
    const uint32_t c0 = 2 * x, c1 = 2 * x + 1;
    const uint32_t left = x == 0 ? c0 : c0 - 1;
    const uint32_t right = x + 1 == width ? c1 : c1 + 1;
    int32_t members = a[c0] + a[c1] + b[c0] + b[c1];
    int32_t edges = u[c0] + u[c1] + d[c0] + d[c1] + a[left] + a[right] + b[left] + b[right];
    int32_t corners = u[left] + u[right] + d[left] + d[right];
    int32_t value = members * member_weight + (2 * edges + corners) * neighbour_weight + 32768;
    out[x] = static_cast<sample>(value >> 16);
  }
}

}  // namespace
}  // namespace tessera

#endif  // TESSERA_KERNELS_SCALAR_INPUT_PIXELS_H
