// The inverse DCT family's entries at each level.
#include "kernels/kernels.h"
#include "kernels/x86/x86_kernels.h"

namespace tessera {

void fill_idct_kernels(idct_kernels *k, int level) {
  k->islow = jpeg_idct_islow;
  k->ifast = jpeg_idct_ifast;
  k->flt = jpeg_idct_float;
  k->reduced4 = jpeg_idct_4x4;
  k->reduced2 = jpeg_idct_2x2;
  k->reduced1 = jpeg_idct_1x1;
  (void)level;
}

}  // namespace tessera
