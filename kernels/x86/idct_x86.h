// What the SSE2 and AVX2 inverse DCTs share: the accurate transform's
// factors regrouped for 16-bit multiply-add pairs, the other methods'
// factors, and the values of blocks without AC coefficients.
//
// The fast integer and float methods run on 32-bit lanes, operation for
// operation as their scalar kernels (wrapping integer products, the same
// single-precision order), so they agree for every input with no range to
// check.
//
// The accurate transform on 16-bit lanes. Each 8-point pass of the scalar
// kernel is a fixed integer polynomial in its eight inputs, evaluated modulo
// 2^32; its factors regrouped per pair of inputs all fit 16 bits, so a
// multiply-add of two 16-bit inputs with two 16-bit factors gives every
// product exactly, and the 32-bit sums that follow wrap exactly as the
// scalar ones do. The results before each shift are therefore the scalar
// ones bit for bit, provided the inputs of the pass are the scalar inputs:
//   - first pass: coefficient x multiplier must fit 16 bits;
//   - second pass: every first-pass result must fit 16 bits.
// A block breaking either goes whole to the scalar kernel. Within the range,
// the scalar kernel's all-zero-AC column shortcut gives what the full column
// transform gives (x << 13 does not wrap for |x| < 2^15), and its all-zero
// row shortcut keeps the same low ten bits of the result, which is all the
// range-limit step reads. The final clamp is computed rather than looked up:
// the range-limit table maps 128 + (x & 1023) to x sign-extended from ten
// bits, plus 128, clamped to 0..255.
//
// Everything here is in an unnamed namespace: each kernel file is built with
// its own instruction-set flags and keeps a private copy.
#ifndef TESSERA_KERNELS_X86_IDCT_X86_H
#define TESSERA_KERNELS_X86_IDCT_X86_H

#include <cstdint>
#include <cstring>

#include "kernels/idct.h"

namespace tessera {
namespace x86 {
namespace {

// Pass inputs are paired (d0, d4), (d2, d6), (d1, d5), (d3, d7); each pair
// is multiplied by two factors and summed. Names: pair, then the term.
//   t0 = (d0 + d4) << 13, t1 = (d0 - d4) << 13
constexpr int16_t K04_T0[2] = {8192, 8192};
constexpr int16_t K04_T1[2] = {8192, -8192};
//   the even part's rotation: t3 = d2 (c1 + c3) + d6 c1, t2 = d2 c1 + d6 (c1 - c2)
constexpr int16_t K26_T3[2] = {10703, 4433};
constexpr int16_t K26_T2[2] = {4433, -10704};
// The odd part: the scalar kernel's a0..a3 (outputs 3/4, 2/5, 1/6, 0/7)
// expanded into one factor per input.
constexpr int16_t K15_A0[2] = {2260, 9633};
constexpr int16_t K37_A0[2] = {-6436, -11363};
constexpr int16_t K15_A1[2] = {6437, 2261};
constexpr int16_t K37_A1[2] = {-11362, 9633};
constexpr int16_t K15_A2[2] = {9633, -11362};
constexpr int16_t K37_A2[2] = {-2259, -6436};
constexpr int16_t K15_A3[2] = {11363, 6437};
constexpr int16_t K37_A3[2] = {9633, 2260};

// The reduced sizes on the same pairs (row or column 4 has factor 0: the
// scalar kernels skip it).
//   4x4: t0 = d0 << 14, t2 = d2 c2 - d6 c6; the odd part's o0 (outputs 1/2)
//   and o2 (outputs 0/3).
constexpr int16_t K04_R4_T0[2] = {16384, 0};
constexpr int16_t K26_R4_T2[2] = {15137, -6270};
constexpr int16_t K15_R4_O0[2] = {8697, 11893};
constexpr int16_t K37_R4_O0[2] = {-17799, -1730};
constexpr int16_t K15_R4_O2[2] = {20995, -4926};
constexpr int16_t K37_R4_O2[2] = {7373, -4176};
//   2x2: t10 = d0 << 15 (half of it here, doubled after), and the odd sum.
constexpr int16_t K04_R2_HALF_T10[2] = {16384, 0};
constexpr int16_t K15_R2_O0[2] = {29692, 6967};
constexpr int16_t K37_R2_O0[2] = {-10426, -5906};

// A 32-bit lane holding two 16-bit factors, low one first.
constexpr int32_t pair_factor(const int16_t k[2]) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(k[0])) |
                              (static_cast<uint32_t>(static_cast<uint16_t>(k[1])) << 16));
}

// The fast integer and float flow graphs' factors, as the scalar kernels
// have them.
constexpr int32_t IFAST_1_082392200 = 277;
constexpr int32_t IFAST_1_414213562 = 362;
constexpr int32_t IFAST_1_847759065 = 473;
constexpr int32_t IFAST_2_613125930 = 669;
constexpr float FLOAT_1_082392200 = 1.082392200f;
constexpr float FLOAT_1_414213562 = 1.414213562f;
constexpr float FLOAT_1_847759065 = 1.847759065f;
constexpr float FLOAT_2_613125930 = 2.613125930f;

// Rounding of each pass, folded into t0 and t1.
constexpr int32_t PASS1_ROUND = 1 << 10;  // then >> 11
constexpr int32_t PASS2_ROUND = 1 << 17;  // then >> 18, of which ten bits are kept
// The reduced sizes shift by 12 and 19 (4x4), 13 and 20 (2x2).

// Blocks whose AC coefficients are all zero: every sample is the value the
// scalar kernels' shortcuts (or, for the float method, its full second
// pass) give the DC coefficient, computed as they compute it.
inline sample flat_sample(const jpeg_decompressor *decompressor, int32_t x) {
  return decompressor->range_limit[SAMPLE_CENTER + (static_cast<uint32_t>(x) & 1023u)];
}
inline uint32_t dequantized_dc(const jpeg_component *component, const coef *coefs) {
  return static_cast<uint32_t>(coefs[0]) * static_cast<uint32_t>(multipliers_of(component)->wide[0]);
}
// Accurate and reduced: (dc << 2) descaled by 5 bits.
inline sample islow_flat(const jpeg_decompressor *decompressor, const jpeg_component *component,
                         const coef *coefs) {
  uint32_t dc = dequantized_dc(component, coefs);
  return flat_sample(decompressor, static_cast<int32_t>((dc << 2) + 16u) >> 5);
}
// Fast integer: dc >> 5.
inline sample ifast_flat(const jpeg_decompressor *decompressor, const jpeg_component *component,
                         const coef *coefs) {
  return flat_sample(decompressor, static_cast<int32_t>(dequantized_dc(component, coefs)) >> 5);
}
// Float: a row of DC and zeros transforms to DC in every output exactly;
// then the truncation the scalar kernel makes, and (x + 4) >> 3. The vector
// conversion gives INT32_MIN for any value beyond 32 bits, where the scalar
// kernel clamps those above to INT32_MAX; (x + 4) >> 3 has the same low ten
// bits for both (zero), so the samples agree.
inline sample float_flat(const jpeg_decompressor *decompressor, const jpeg_component *component,
                         const coef *coefs) {
  float dc = static_cast<float>(coefs[0]) *
             reinterpret_cast<const float *>(multipliers_of(component)->wide)[0];
  int32_t x = !(dc > -2147483648.0f) ? INT32_MIN : !(dc < 2147483648.0f) ? INT32_MAX
                                                                            : static_cast<int32_t>(dc);
  return flat_sample(decompressor, static_cast<int32_t>(static_cast<uint32_t>(x) + 4u) >> 3);
}
inline void fill_flat(sample_array output_rows, uint32_t output_col, int size, sample s) {
  for (int y = 0; y < size; y++) std::memset(output_rows[y] + output_col, s, size);
}

}  // namespace
}  // namespace x86
}  // namespace tessera

#endif  // TESSERA_KERNELS_X86_IDCT_X86_H
