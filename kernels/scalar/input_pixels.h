// The per-pixel arithmetic of the input family, shared by the scalar
// reference kernels and by the vector kernels for their row tails.
//
// The functions sit in an unnamed namespace on purpose: each kernel file is
// built with its own instruction-set flags, so each keeps a private copy
// rather than letting the linker pick one that needs a newer CPU.
#ifndef TESSERA_KERNELS_SCALAR_INPUT_PIXELS_H
#define TESSERA_KERNELS_SCALAR_INPUT_PIXELS_H

#include <cstdint>

#include "tessera/jpeg.h"

namespace tessera {
namespace {

// ITU-R BT.601 weights (T.871 clause 7) scaled by 2^16 and rounded.
constexpr int32_t Y_R = 19595;   // 0.29900
constexpr int32_t Y_G = 38470;   // 0.58700
constexpr int32_t Y_B = 7471;    // 0.11400
constexpr int32_t CB_R = 11059;  // 0.16874
constexpr int32_t CB_G = 21709;  // 0.33126
constexpr int32_t C_HALF = 32768;  // 0.5: Cb's blue and Cr's red
constexpr int32_t CR_G = 27439;  // 0.41869
constexpr int32_t CR_B = 5329;   // 0.08131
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

// Pixels from .. to - 1 of a row.
inline void rgb_ycc_span(const sample *in, sample *const *out, uint32_t from, uint32_t to) {
  for (uint32_t x = from; x < to; x++) {
    const sample *p = in + size_t{x} * 3;
    int32_t r = p[0], g = p[1], b = p[2];
    out[0][x] = luma_of(r, g, b);
    out[1][x] = cb_of(r, g, b);
    out[2][x] = cr_of(r, g, b);
  }
}

inline void rgb_gray_span(const sample *in, sample *const *out, uint32_t from, uint32_t to) {
  for (uint32_t x = from; x < to; x++) {
    const sample *p = in + size_t{x} * 3;
    out[0][x] = luma_of(p[0], p[1], p[2]);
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
    out[x] = static_cast<sample>(
        (a[2 * x] + a[2 * x + 1] + b[2 * x] + b[2 * x + 1] + 1 + (x & 1)) >> 2);
}

}  // namespace
}  // namespace tessera

#endif  // TESSERA_KERNELS_SCALAR_INPUT_PIXELS_H
