// The inverse DCTs' flow graphs, written once over a level's vector
// operations `V` (idct_sse2.cpp, idct_avx2.cpp): each pass works lane by
// lane, so the same steps serve four lanes in SSE2 and eight in AVX2. The
// levels differ only in how they load, pair, transpose and store a block
// around these. idct_x86.h explains why the results are the scalar
// kernels' bit for bit. Internal to the including file (its own flags).
#ifndef TESSERA_KERNELS_X86_IDCT_LANES_H
#define TESSERA_KERNELS_X86_IDCT_LANES_H

#include "kernels/x86/idct_x86.h"
#include "kernels/x86/x86_kernels.h"

namespace tessera {
namespace x86 {
namespace {

template <class V>
TESSERA_LANES_INLINE typename V::reg idct_pair(const int16_t k[2]) {
  return V::set_pair(k[0], k[1]);
}

// One 8-point pass of the accurate method: pairs (d0,d4), (d2,d6),
// (d1,d5), (d3,d7) interleaved as 16-bit halves of 32-bit lanes; out[]
// before the shift, with the rounding term added.
template <class V>
TESSERA_LANES_INLINE void islow_pass(typename V::reg p04, typename V::reg p26,
                                     typename V::reg p15, typename V::reg p37,
                                     typename V::reg round, typename V::reg out[8]) {
  using reg = typename V::reg;
  reg t0 = V::add32(V::madd(p04, idct_pair<V>(K04_T0)), round);
  reg t1 = V::add32(V::madd(p04, idct_pair<V>(K04_T1)), round);
  reg t3 = V::madd(p26, idct_pair<V>(K26_T3));
  reg t2 = V::madd(p26, idct_pair<V>(K26_T2));
  reg e0 = V::add32(t0, t3), e3 = V::sub32(t0, t3);
  reg e1 = V::add32(t1, t2), e2 = V::sub32(t1, t2);
  reg a0 = V::add32(V::madd(p15, idct_pair<V>(K15_A0)), V::madd(p37, idct_pair<V>(K37_A0)));
  reg a1 = V::add32(V::madd(p15, idct_pair<V>(K15_A1)), V::madd(p37, idct_pair<V>(K37_A1)));
  reg a2 = V::add32(V::madd(p15, idct_pair<V>(K15_A2)), V::madd(p37, idct_pair<V>(K37_A2)));
  reg a3 = V::add32(V::madd(p15, idct_pair<V>(K15_A3)), V::madd(p37, idct_pair<V>(K37_A3)));
  out[0] = V::add32(e0, a3);
  out[7] = V::sub32(e0, a3);
  out[1] = V::add32(e1, a2);
  out[6] = V::sub32(e1, a2);
  out[2] = V::add32(e2, a1);
  out[5] = V::sub32(e2, a1);
  out[3] = V::add32(e3, a0);
  out[4] = V::sub32(e3, a0);
}

// The low ten bits of x >> 18, sign-extended: all the range-limit step
// reads of the accurate method's second pass.
template <class V>
TESSERA_LANES_INLINE typename V::reg ten_bits(typename V::reg x) {
  return V::srai32(V::slli32(x, 4), 22);
}

// The scalar kernel's (x * k) >> 8 on wrapping 32-bit lanes.
template <class V>
TESSERA_LANES_INLINE typename V::reg mul8(typename V::reg x, int32_t k) {
  return V::srai32(V::mul32(x, k), 8);
}

// The fast integer flow graph, operation for operation as the scalar one.
template <class V>
TESSERA_LANES_INLINE void ifast_pass(const typename V::reg d[8], typename V::reg out[8]) {
  using reg = typename V::reg;
  reg t10 = V::add32(d[0], d[4]);
  reg t11 = V::sub32(d[0], d[4]);
  reg t13 = V::add32(d[2], d[6]);
  reg t12 = V::sub32(mul8<V>(V::sub32(d[2], d[6]), IFAST_1_414213562), t13);
  reg e0 = V::add32(t10, t13), e3 = V::sub32(t10, t13);
  reg e1 = V::add32(t11, t12), e2 = V::sub32(t11, t12);

  reg z13 = V::add32(d[5], d[3]);
  reg z10 = V::sub32(d[5], d[3]);
  reg z11 = V::add32(d[1], d[7]);
  reg z12 = V::sub32(d[1], d[7]);
  reg o7 = V::add32(z11, z13);
  reg o11 = mul8<V>(V::sub32(z11, z13), IFAST_1_414213562);
  reg z5 = mul8<V>(V::add32(z10, z12), IFAST_1_847759065);
  reg o10 = V::sub32(mul8<V>(z12, IFAST_1_082392200), z5);
  reg o12 = V::add32(mul8<V>(z10, -IFAST_2_613125930), z5);
  reg o6 = V::sub32(o12, o7);
  reg o5 = V::sub32(o11, o6);
  reg o4 = V::add32(o10, o5);

  out[0] = V::add32(e0, o7);
  out[1] = V::add32(e1, o6);
  out[2] = V::add32(e2, o5);
  out[3] = V::sub32(e3, o4);
  out[4] = V::add32(e3, o4);
  out[5] = V::sub32(e2, o5);
  out[6] = V::sub32(e1, o6);
  out[7] = V::sub32(e0, o7);
}

// The float flow graph, operation for operation as the scalar one (the
// products in its order of operands).
template <class V>
TESSERA_LANES_INLINE void float_pass(const typename V::freg d[8], typename V::freg out[8]) {
  using freg = typename V::freg;
  freg t10 = V::fadd(d[0], d[4]);
  freg t11 = V::fsub(d[0], d[4]);
  freg t13 = V::fadd(d[2], d[6]);
  freg t12 = V::fsub(V::fmul(V::fsub(d[2], d[6]), V::fset(FLOAT_1_414213562)), t13);
  freg e0 = V::fadd(t10, t13), e3 = V::fsub(t10, t13);
  freg e1 = V::fadd(t11, t12), e2 = V::fsub(t11, t12);

  freg z13 = V::fadd(d[5], d[3]);
  freg z10 = V::fsub(d[5], d[3]);
  freg z11 = V::fadd(d[1], d[7]);
  freg z12 = V::fsub(d[1], d[7]);
  freg o7 = V::fadd(z11, z13);
  freg o11 = V::fmul(V::fsub(z11, z13), V::fset(FLOAT_1_414213562));
  freg z5 = V::fmul(V::fadd(z10, z12), V::fset(FLOAT_1_847759065));
  freg o10 = V::fsub(V::fmul(V::fset(FLOAT_1_082392200), z12), z5);
  freg o12 = V::fadd(V::fmul(V::fset(-FLOAT_2_613125930), z10), z5);
  freg o6 = V::fsub(o12, o7);
  freg o5 = V::fsub(o11, o6);
  freg o4 = V::fadd(o10, o5);

  out[0] = V::fadd(e0, o7);
  out[1] = V::fadd(e1, o6);
  out[2] = V::fadd(e2, o5);
  out[3] = V::fsub(e3, o4);
  out[4] = V::fadd(e3, o4);
  out[5] = V::fsub(e2, o5);
  out[6] = V::fsub(e1, o6);
  out[7] = V::fsub(e0, o7);
}

}  // namespace
}  // namespace x86
}  // namespace tessera

#endif  // TESSERA_KERNELS_X86_IDCT_LANES_H
