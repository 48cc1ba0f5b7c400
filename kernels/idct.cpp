// The inverse DCT family's entries at each level. The integer vector kernels
// read the 16-bit multipliers; the manager gives components whose
// multipliers do not fit them the scalar level's entries.
#include "kernels/kernels.h"
#include "kernels/x86/x86_kernels.h"

// The vector float kernels repeat the scalar one's single-precision
// operations; that is only the same arithmetic where scalar floats are
// computed in SSE registers too (not with the x87's wider precision).
#if defined(__SSE2_MATH__) || defined(_M_X64)
#define TESSERA_VECTOR_FLOAT_IDCT 1
#endif

namespace tessera {

void fill_idct_kernels(idct_kernels *k, int level) {
  k->islow = jpeg_idct_islow;
  k->ifast = jpeg_idct_ifast;
  k->flt = jpeg_idct_float;
  k->reduced4 = jpeg_idct_4x4;
  k->reduced2 = jpeg_idct_2x2;
  k->reduced1 = jpeg_idct_1x1;
#ifdef TESSERA_SSE2_KERNELS
  if (level >= SIMD_SSE2) {
    k->islow = x86::idct_islow_sse2;
    k->ifast = x86::idct_ifast_sse2;
#ifdef TESSERA_VECTOR_FLOAT_IDCT
    k->flt = x86::idct_float_sse2;
#endif
    k->reduced4 = x86::idct_4x4_sse2;
    k->reduced2 = x86::idct_2x2_sse2;
  }
#endif
#ifdef TESSERA_AVX2_KERNELS
  if (level >= SIMD_AVX2) {
    k->islow = x86::idct_islow_avx2;
    k->ifast = x86::idct_ifast_avx2;
    k->reduced4 = x86::idct_4x4_avx2;
#ifdef TESSERA_VECTOR_FLOAT_IDCT
    k->flt = x86::idct_float_avx2;
#endif
  }
#endif
  (void)level;
}

}  // namespace tessera
