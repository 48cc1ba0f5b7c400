// The fdct family's entries at each level, and the integer divisors'
// reciprocal form.
#include "kernels/kernels.h"
#include "kernels/scalar/fdct_scalar.h"
#include "kernels/x86/x86_kernels.h"

namespace tessera {

// With k = ceil(log2 d), the quotient floor(a / d) is taken as
// floor(a * recip / 2^(15 + k)), recip = ceil(2^(15 + k) / d): write
// recip = 2^(15 + k) / d + e with 0 <= e < 1 and a = q d + m, 0 <= m < d;
// then a * recip / 2^(15 + k) = q + m / d + a e / 2^(15 + k), and the last
// term is below a / 2^(15 + k) <= 1 / d whenever a <= 2^15 (as d <= 2^k),
// so the sum stays below q + 1. The 2^(15 + k) splits into the 2^16 of the
// first high half and the 2^s of the second (post = 2^(16 - s), s >= 1),
// with a pre-multiplier 2^p for the divisors 1 and 2 where k + 15 < 17;
// flooring in two steps is flooring once.
//
// Ranges, for |t| <= FDCT_COEF_LIMIT = 16383: a divisor above 32766 gives
// quotient 0 for every t (|t| + d/2 < d), so its lanes multiply by 0; below
// it a = |t| + d/2 <= 32766; x = a * pre < 2^16 (pre = 4 for d = 1, where
// a = |t|, and 2 for d = 2); recip < 2^16 since d > 2^(k-1) (2^15 for a
// power of two); post <= 2^15.
void set_fdct_divisor(fdct_divisors *div, int i, uint32_t d) {
  if (d > 2 * static_cast<uint32_t>(FDCT_COEF_LIMIT)) {
    div->half[i] = 0;
    div->pre[i] = 1;
    div->recip[i] = 0;
    div->post[i] = 1;
    return;
  }
  int k = 0;
  while ((uint32_t{1} << k) < d) k++;
  const int p = k < 2 ? 2 - k : 0;
  const int s = k - 1 + p;
  div->half[i] = static_cast<uint16_t>(d / 2);
  div->pre[i] = static_cast<uint16_t>(1 << p);
  div->recip[i] = static_cast<uint16_t>(((uint32_t{1} << (15 + k)) + d - 1) / d);
  div->post[i] = static_cast<uint16_t>(1 << (16 - s));
}

void fill_fdct_kernels(fdct_kernels *k, int level) {
  k->islow = scalar::fdct_islow;
  k->ifast = scalar::fdct_ifast;
  k->flt = scalar::fdct_float;
  k->islow_raw = scalar::fdct_islow_raw;
  k->ifast_raw = scalar::fdct_ifast_raw;
  k->float_raw = scalar::fdct_float_raw;
#ifdef TESSERA_SSE2_KERNELS
  if (level >= SIMD_SSE2) {
    k->islow = x86::fdct_islow_sse2;
    k->ifast = x86::fdct_ifast_sse2;
    k->islow_raw = x86::fdct_islow_raw_sse2;
    k->ifast_raw = x86::fdct_ifast_raw_sse2;
    // The scalar float kernel rounds each step to single precision, as the
    // vector ones do, only where its arithmetic is SSE's (not the x87's).
#ifdef __SSE2_MATH__
    k->flt = x86::fdct_float_sse2;
#endif
  }
#endif
#ifdef TESSERA_AVX2_KERNELS
  if (level >= SIMD_AVX2) {
    k->islow = x86::fdct_islow_avx2;
    k->ifast = x86::fdct_ifast_avx2;
    k->islow_raw = x86::fdct_islow_raw_avx2;
    k->ifast_raw = x86::fdct_ifast_raw_avx2;
#ifdef __SSE2_MATH__
    k->flt = x86::fdct_float_avx2;
#endif
  }
#endif
  (void)level;
}

}  // namespace tessera
