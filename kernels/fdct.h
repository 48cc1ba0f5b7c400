// Forward DCT kernels: sample rows in, quantized coefficients out.
//
// A kernel takes the eight sample rows of a row of blocks and the column of
// its first block, and for each of `count` blocks loads and level-shifts the
// 8x8 samples, transforms them and quantizes the result into one
// coefficient block. The integer methods divide by multiplying with
// reciprocals (below); the float method multiplies by the reciprocal
// divisors the module computes.
#ifndef TESSERA_KERNELS_FDCT_H
#define TESSERA_KERNELS_FDCT_H

#include "tessera/modules.h"

namespace tessera {

// No integer DCT output exceeds this in magnitude: a sound bound over every
// input block (by an affine bound on each output, rounding included) gives
// 8192 for the accurate kernel and 12893 for the fast one.
constexpr int32_t FDCT_COEF_LIMIT = 16383;

// One quantization table in the form the kernels use, in natural order.
//
// Integer methods: each coefficient t becomes sign(t) * floor((|t| + d/2) / d)
// for its divisor d (halves rounded away from zero), computed with 16-bit
// unsigned multiplies whose high halves alone are kept:
//   a = |t| + half,  x = a * pre,  y = (x * recip) >> 16,  q = (y * post) >> 16.
// See set_fdct_divisor for the constants and why q is the exact quotient.
// Float method: each coefficient t becomes t * scale, rounded to nearest
// with halves upward.
struct fdct_divisors {
  uint16_t half[BLOCK_COEFS];
  uint16_t pre[BLOCK_COEFS];
  uint16_t recip[BLOCK_COEFS];
  uint16_t post[BLOCK_COEFS];
  float scale[BLOCK_COEFS];
};

// Sets coefficient i's integer divisor (any d >= 1).
void set_fdct_divisor(fdct_divisors *divisors, int i, uint32_t d);

// The integer methods' rounding, as every kernel computes it.
inline coef quantize_coef(int32_t t, const fdct_divisors *div, int i) {
  uint32_t a = static_cast<uint32_t>(t < 0 ? -t : t) + div->half[i];
  uint32_t x = a * div->pre[i];
  uint32_t y = (x * div->recip[i]) >> 16;
  uint32_t q = (y * div->post[i]) >> 16;
  return static_cast<coef>(t < 0 ? -static_cast<int32_t>(q) : static_cast<int32_t>(q));
}

// Reads rows[0..7] from column start_col, 8 * count samples each. The
// accurate kernels take the divisors 8 q (q = 1..65535) their method gives.
using fdct_kernel = void (*)(const sample *const *rows, uint32_t start_col,
                             const fdct_divisors *divisors, coef_block *out, uint32_t count);

// The same without quantization, for the rate-distortion quantizer, which
// chooses each value itself: the integer methods' coefficients as they are
// (|t| <= FDCT_COEF_LIMIT fits a coef), the float method's as floats.
using fdct_raw_kernel = void (*)(const sample *const *rows, uint32_t start_col, coef_block *out,
                                 uint32_t count);
using fdct_float_raw_kernel = void (*)(const sample *const *rows, uint32_t start_col,
                                       float (*out)[BLOCK_COEFS], uint32_t count);

struct fdct_kernels {
  fdct_kernel islow;  // accurate integer
  fdct_kernel ifast;  // fast integer
  fdct_kernel flt;    // floating point
  fdct_raw_kernel islow_raw;
  fdct_raw_kernel ifast_raw;
  fdct_float_raw_kernel float_raw;
};

}  // namespace tessera

#endif  // TESSERA_KERNELS_FDCT_H
