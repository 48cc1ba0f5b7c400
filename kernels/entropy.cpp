// The entropy family's entries at each level.
#include "kernels/kernels.h"
#include "kernels/x86/x86_kernels.h"

namespace tessera {

void fill_entropy_kernels(entropy_kernels *k, int level) {
  k->zigzag_mask = scalar::zigzag_mask;
#ifdef TESSERA_SSE2_KERNELS
  if (level >= SIMD_SSE2) k->zigzag_mask = x86::zigzag_mask_sse2;
#endif
  (void)level;
}

}  // namespace tessera
