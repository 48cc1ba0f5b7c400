// Inverse DCT kernels: one block of quantized coefficients and the
// component's multiplier table in, N x N clamped samples out.
#ifndef TESSERA_KERNELS_IDCT_H
#define TESSERA_KERNELS_IDCT_H

#include "tessera/modules.h"

namespace tessera {

// The component's multiplier table as the inverse-DCT manager builds it.
// The scalar kernels read the 32-bit (or, for the float method, single
// precision) entries; the integer vector kernels read the same multipliers
// as 16-bit lanes. The manager hands a component the vector kernels only
// while every multiplier fits 16 bits (a table of 8-bit quantizers always
// does), and the scalar ones otherwise.
struct idct_multipliers {
  int32_t wide[BLOCK_COEFS];
  int16_t narrow[BLOCK_COEFS];
};

inline const idct_multipliers *multipliers_of(const jpeg_component *component) {
  return static_cast<const idct_multipliers *>(component->dct_table);
}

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
