// Inverse DCT kernels: one block of quantized coefficients and the
// component's multiplier table in, N x N clamped samples out.
#ifndef TESSERA_KERNELS_IDCT_H
#define TESSERA_KERNELS_IDCT_H

#include "tessera/modules.h"

namespace tessera {

struct idct_kernels {
  inverse_dct_method islow;  // 8x8, accurate integer
  inverse_dct_method ifast;  // 8x8, fast integer
  inverse_dct_method flt;    // 8x8, floating point
  inverse_dct_method reduced4;
  inverse_dct_method reduced2;
  inverse_dct_method reduced1;
};

}  // namespace tessera

#endif  // TESSERA_KERNELS_IDCT_H
