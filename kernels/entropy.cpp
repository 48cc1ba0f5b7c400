// The entropy family's entries at each level.
#include "kernels/kernels.h"
#include "kernels/x86/x86_kernels.h"

namespace tessera {

// The scalar kernels go in first and each compiled-in vector level overwrites them, so the highest
// available level not above level wins; the void cast keeps level used when no vector kernels are
// compiled.
void fill_entropy_kernels(entropy_kernels *k, int level) {
  k->zigzag_mask = scalar::zigzag_mask;
  k->zigzag_mask_pair = scalar::zigzag_mask_pair;
#ifdef TESSERA_SSE2_KERNELS
  if (level >= SIMD_SSE2) {
    k->zigzag_mask = x86::zigzag_mask_sse2;
    k->zigzag_mask_pair = x86::zigzag_mask_pair_sse2;
  }
#endif
#ifdef TESSERA_AVX2_KERNELS
  if (level >= SIMD_AVX2) {
    k->zigzag_mask = x86::zigzag_mask_avx2;
    k->zigzag_mask_pair = x86::zigzag_mask_pair_avx2;
  }
#endif
  (void)level;
}

}  // namespace tessera
