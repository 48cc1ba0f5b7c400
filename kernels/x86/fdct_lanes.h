// The forward DCTs and quantization on 16-bit lanes, written once over a
// level's vector operations `V` (fdct_sse2.cpp, fdct_avx2.cpp). A 128-bit
// lane holds eight 16-bit values: a row or a column of one block; AVX2
// carries a second block in its upper lane, and every operation used here
// stays within its lane.
//
// Sums and differences wrap modulo 2^16, so a chain of them is exact
// whenever its final value fits 16 bits, whatever the partial sums do; the
// comments bound only what feeds a multiply or a shift, and the results.
// Everything here is internal to the including file (its own flags).
#ifndef TESSERA_KERNELS_X86_FDCT_LANES_H
#define TESSERA_KERNELS_X86_FDCT_LANES_H

#include "kernels/fdct.h"
#include "kernels/x86/x86_kernels.h"

namespace tessera {
namespace x86 {
namespace {

// r[j] lane i becomes r[i] lane j (within each 128-bit lane).
template <class V>
TESSERA_LANES_INLINE void transpose8(typename V::reg r[8]) {
  using reg = typename V::reg;
  reg a0 = V::unpacklo16(r[0], r[1]), a1 = V::unpackhi16(r[0], r[1]);
  reg a2 = V::unpacklo16(r[2], r[3]), a3 = V::unpackhi16(r[2], r[3]);
  reg a4 = V::unpacklo16(r[4], r[5]), a5 = V::unpackhi16(r[4], r[5]);
  reg a6 = V::unpacklo16(r[6], r[7]), a7 = V::unpackhi16(r[6], r[7]);
  reg b0 = V::unpacklo32(a0, a2), b1 = V::unpackhi32(a0, a2);
  reg b2 = V::unpacklo32(a1, a3), b3 = V::unpackhi32(a1, a3);
  reg b4 = V::unpacklo32(a4, a6), b5 = V::unpackhi32(a4, a6);
  reg b6 = V::unpacklo32(a5, a7), b7 = V::unpackhi32(a5, a7);
  r[0] = V::unpacklo64(b0, b4);
  r[1] = V::unpackhi64(b0, b4);
  r[2] = V::unpacklo64(b1, b5);
  r[3] = V::unpackhi64(b1, b5);
  r[4] = V::unpacklo64(b2, b6);
  r[5] = V::unpackhi64(b2, b6);
  r[6] = V::unpacklo64(b3, b7);
  r[7] = V::unpackhi64(b3, b7);
}

// x * k1 + y * k2 for each lane, rounded and shifted right by n, back to
// 16 bits: one pair-multiply-add per half. The products are the scalar
// kernel's exact 32-bit sums, so the rounding is the same.
template <class V>
TESSERA_LANES_INLINE typename V::reg rotate(typename V::reg lo_pairs, typename V::reg hi_pairs,
                                            int16_t k1, int16_t k2, int n) {
  using reg = typename V::reg;
  const reg k = V::set_pair(k1, k2);
  const reg round = V::set32(int32_t{1} << (n - 1));
  reg lo = V::srai32(V::add32(V::madd(lo_pairs, k), round), n);
  reg hi = V::srai32(V::add32(V::madd(hi_pairs, k), round), n);
  return V::packs32(lo, hi);
}

// a * (k1, k2) + b * (k3, k4), where a and b hold interleaved pairs.
template <class V>
TESSERA_LANES_INLINE typename V::reg rotate4(const typename V::reg a[2], const typename V::reg b[2],
                                             int16_t k1, int16_t k2, int16_t k3, int16_t k4,
                                             int n) {
  using reg = typename V::reg;
  const reg ka = V::set_pair(k1, k2), kb = V::set_pair(k3, k4);
  const reg round = V::set32(int32_t{1} << (n - 1));
  reg lo = V::add32(V::madd(a[0], ka), V::madd(b[0], kb));
  reg hi = V::add32(V::madd(a[1], ka), V::madd(b[1], kb));
  lo = V::srai32(V::add32(lo, round), n);
  hi = V::srai32(V::add32(hi, round), n);
  return V::packs32(lo, hi);
}

// One pass of the accurate DCT over the eight registers (each lane its own
// line). The scalar kernel's constants (x 2^13), with the rotations
// multiplied out so that each output is a sum of products of two pairs:
//   2: 4433 tmp12 + 10703 tmp13      6: -10704 tmp12 + 4433 tmp13
//   1: 2260 t4 + 6437 t5 + 9633 t6 + 11363 t7
//   3: -6436 t4 - 11362 t5 - 2259 t6 + 9633 t7
//   5: 9633 t4 + 2261 t5 - 11362 t6 + 6437 t7
//   7: -11363 t4 + 9633 t5 - 6436 t6 + 2260 t7
// (equal, as integers, to the scalar sums of products). The first pass
// (`last` false) takes unshifted samples 0..255: the level shift only
// moves the sum of a row, by 8 x 128, which output 0 takes off. Its outputs
// stay within +-4096. The second pass's multiplicands are sums of at most
// four of them (|tmp12|, |tmp13| <= 16384, |t4..t7| <= 8192), and its
// outputs 0 and 4 are (S + 2) >> 2 with S, four times an output, between
// -32768 and 32512 (the sum of a block of -128 is the extreme).
template <class V, bool last>
TESSERA_LANES_INLINE void islow_pass(typename V::reg d[8]) {
  using reg = typename V::reg;
  reg tmp0 = V::add16(d[0], d[7]), tmp7 = V::sub16(d[0], d[7]);
  reg tmp1 = V::add16(d[1], d[6]), tmp6 = V::sub16(d[1], d[6]);
  reg tmp2 = V::add16(d[2], d[5]), tmp5 = V::sub16(d[2], d[5]);
  reg tmp3 = V::add16(d[3], d[4]), tmp4 = V::sub16(d[3], d[4]);
  reg tmp10 = V::add16(tmp0, tmp3), tmp13 = V::sub16(tmp0, tmp3);
  reg tmp11 = V::add16(tmp1, tmp2), tmp12 = V::sub16(tmp1, tmp2);
  const int n = last ? 15 : 11;

  if (last) {
    const reg two = V::set16(2);
    d[0] = V::srai16(V::add16(V::add16(tmp10, tmp11), two), 2);
    d[4] = V::srai16(V::add16(V::sub16(tmp10, tmp11), two), 2);
  } else {
    d[0] = V::slli16(V::sub16(V::add16(tmp10, tmp11), V::set16(8 * SAMPLE_CENTER)), 2);
    d[4] = V::slli16(V::sub16(tmp10, tmp11), 2);
  }
  reg even_lo = V::unpacklo16(tmp12, tmp13), even_hi = V::unpackhi16(tmp12, tmp13);
  d[2] = rotate<V>(even_lo, even_hi, 4433, 10703, n);
  d[6] = rotate<V>(even_lo, even_hi, -10704, 4433, n);

  const reg t45[2] = {V::unpacklo16(tmp4, tmp5), V::unpackhi16(tmp4, tmp5)};
  const reg t67[2] = {V::unpacklo16(tmp6, tmp7), V::unpackhi16(tmp6, tmp7)};
  d[1] = rotate4<V>(t45, t67, 2260, 6437, 9633, 11363, n);
  d[3] = rotate4<V>(t45, t67, -6436, -11362, -2259, 9633, n);
  d[5] = rotate4<V>(t45, t67, 9633, 2261, -11362, 6437, n);
  d[7] = rotate4<V>(t45, t67, -11363, 9633, -6436, 2260, n);
}

// Row u of the coefficients (|t| <= FDCT_COEF_LIMIT) quantized with the
// divisors' reciprocal form; see set_fdct_divisor for the exactness.
// The accurate DCT's divisors are 8 q >= 8, whose pre-multipliers are all
// 1: its kernels leave that multiply out (`with_pre` false).
template <class V, bool with_pre>
TESSERA_LANES_INLINE typename V::reg quantize_row(typename V::reg t, const fdct_divisors *div,
                                                  int u) {
  using reg = typename V::reg;
  const int at = u * BLOCK_SIZE;
  reg a = V::add16(V::abs16(t), V::load_divisors(div->half + at));
  reg x = with_pre ? V::mullo16(a, V::load_divisors(div->pre + at)) : a;
  reg y = V::mulhi_u16(x, V::load_divisors(div->recip + at));
  reg q = V::mulhi_u16(y, V::load_divisors(div->post + at));
  return V::copy_sign16(q, t);
}

// Samples (0..255 on 16-bit lanes, register r = row r) to quantized
// coefficients (register u = row u of the block, natural order).
// The same coefficients unquantized, for the raw kernels (no divisors).
template <class V>
TESSERA_LANES_INLINE void islow_raw(typename V::reg r[8], const fdct_divisors *) {
  transpose8<V>(r);
  islow_pass<V, false>(r);
  transpose8<V>(r);
  islow_pass<V, true>(r);
}

template <class V>
TESSERA_LANES_INLINE void islow_quantized(typename V::reg r[8], const fdct_divisors *div) {
  islow_raw<V>(r, div);
  TESSERA_UNROLL_8
  for (int u = 0; u < BLOCK_SIZE; u++) r[u] = quantize_row<V, false>(r[u], div, u);
}

// One pass of the fast DCTs over the eight registers, in the scalar
// kernel's order of operations (which the float kernel's results depend on).
template <class A>
TESSERA_LANES_INLINE void aan_pass(typename A::reg d[8]) {
  using reg = typename A::reg;
  reg tmp0 = A::add(d[0], d[7]), tmp7 = A::sub(d[0], d[7]);
  reg tmp1 = A::add(d[1], d[6]), tmp6 = A::sub(d[1], d[6]);
  reg tmp2 = A::add(d[2], d[5]), tmp5 = A::sub(d[2], d[5]);
  reg tmp3 = A::add(d[3], d[4]), tmp4 = A::sub(d[3], d[4]);

  reg tmp10 = A::add(tmp0, tmp3), tmp13 = A::sub(tmp0, tmp3);
  reg tmp11 = A::add(tmp1, tmp2), tmp12 = A::sub(tmp1, tmp2);
  d[0] = A::add(tmp10, tmp11);
  d[4] = A::sub(tmp10, tmp11);
  reg z1 = A::mul(A::add(tmp12, tmp13), A::k0707());
  d[2] = A::add(tmp13, z1);
  d[6] = A::sub(tmp13, z1);

  reg o10 = A::add(tmp4, tmp5), o11 = A::add(tmp5, tmp6), o12 = A::add(tmp6, tmp7);
  reg z5 = A::mul(A::sub(o10, o12), A::k0382());
  reg z2 = A::add(A::mul(o10, A::k0541()), z5);
  reg z4 = A::add(A::mul(o12, A::k1306()), z5);
  reg z3 = A::mul(o11, A::k0707());
  reg z11 = A::add(tmp7, z3), z13 = A::sub(tmp7, z3);
  d[5] = A::add(z13, z2);
  d[3] = A::sub(z13, z2);
  d[1] = A::add(z11, z4);
  d[7] = A::sub(z11, z4);
}

// The fast integer DCT on 16-bit lanes. Its multiplies, (x * k) >> 8 with
// 8-bit constants, take the full 32-bit product from its high and low
// halves, joined at bit 8: exact whenever the result fits 16 bits. The
// first pass's outputs stay within +-1284, so every multiplicand of the
// second (a sum of at most eight of them) within +-10272 and every product
// within +-13400; the outputs within +-12893.
template <class V>
struct ifast_arith {
  using reg = typename V::reg;
  static reg add(reg a, reg b) { return V::add16(a, b); }
  static reg sub(reg a, reg b) { return V::sub16(a, b); }
  static reg mul(reg x, int16_t k) {
    const reg kk = V::set16(k);
    return V::or16(V::slli16(V::mulhi16(x, kk), 8), V::srli16(V::mullo16(x, kk), 8));
  }
  static int16_t k0382() { return 98; }
  static int16_t k0541() { return 139; }
  static int16_t k0707() { return 181; }
  static int16_t k1306() { return 334; }
};

// As islow_quantized; the first pass takes unshifted samples, its output 0
// (the sum of a row) corrected by 8 x 128.
template <class V>
TESSERA_LANES_INLINE void ifast_raw(typename V::reg r[8], const fdct_divisors *) {
  transpose8<V>(r);
  aan_pass<ifast_arith<V>>(r);
  r[0] = V::sub16(r[0], V::set16(8 * SAMPLE_CENTER));
  transpose8<V>(r);
  aan_pass<ifast_arith<V>>(r);
}

template <class V>
TESSERA_LANES_INLINE void ifast_quantized(typename V::reg r[8], const fdct_divisors *div) {
  ifast_raw<V>(r, div);
  TESSERA_UNROLL_8
  for (int u = 0; u < BLOCK_SIZE; u++) r[u] = quantize_row<V, true>(r[u], div, u);
}

// The float DCT: single precision, one rounding per operation in the
// scalar kernel's order, so every lane's result is the scalar one.
template <class V>
struct float_arith {
  using reg = typename V::freg;
  static reg add(reg a, reg b) { return V::fadd(a, b); }
  static reg sub(reg a, reg b) { return V::fsub(a, b); }
  static reg mul(reg x, reg k) { return V::fmul(x, k); }
  static reg k0382() { return V::fset(0.382683433f); }
  static reg k0541() { return V::fset(0.541196100f); }
  static reg k0707() { return V::fset(0.707106781f); }
  static reg k1306() { return V::fset(1.306562965f); }
};

}  // namespace
}  // namespace x86
}  // namespace tessera

#endif  // TESSERA_KERNELS_X86_FDCT_LANES_H
