// The scalar reference kernels of the fdct family.
#ifndef TESSERA_KERNELS_SCALAR_FDCT_SCALAR_H
#define TESSERA_KERNELS_SCALAR_FDCT_SCALAR_H

#include "kernels/fdct.h"

namespace tessera {
namespace scalar {

// Each quantizing kernel transforms `count` consecutive 8x8 blocks, starting at `start_col` in the
// eight `rows`, and quantizes each one with `divisors` into out[0..count-1].
void fdct_islow(const sample *const *rows, uint32_t start_col, const fdct_divisors *divisors,
                coef_block *out, uint32_t count);
void fdct_ifast(const sample *const *rows, uint32_t start_col, const fdct_divisors *divisors,
                coef_block *out, uint32_t count);
void fdct_float(const sample *const *rows, uint32_t start_col, const fdct_divisors *divisors,
                coef_block *out, uint32_t count);
// The raw variants skip quantization: islow and ifast store the scaled DCT outputs as coefs, and
// the float one keeps them as floats.
void fdct_islow_raw(const sample *const *rows, uint32_t start_col, coef_block *out,
                    uint32_t count);
void fdct_ifast_raw(const sample *const *rows, uint32_t start_col, coef_block *out,
                    uint32_t count);
void fdct_float_raw(const sample *const *rows, uint32_t start_col, float (*out)[BLOCK_COEFS],
                    uint32_t count);

}  // namespace scalar
}  // namespace tessera

#endif  // TESSERA_KERNELS_SCALAR_FDCT_SCALAR_H
