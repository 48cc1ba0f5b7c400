// The scalar reference kernels of the input family.
#ifndef TESSERA_KERNELS_SCALAR_INPUT_SCALAR_H
#define TESSERA_KERNELS_SCALAR_INPUT_SCALAR_H

#include "kernels/input.h"

namespace tessera {
namespace scalar {

// in holds width pixels in RGB order, three samples each; out points to three planes of at least
// width samples.
void rgb_ycc(const sample *in, sample *const *out, uint32_t width);
void rgb_gray(const sample *in, sample *const *out, uint32_t width);
void cmyk_ycck(const sample *in, sample *const *out, uint32_t width);
// Both down-samplers read 2 * width samples per input row and write width.
void h2v1_down(const sample *in, sample *out, uint32_t width);
void h2v2_down(const sample *upper, const sample *lower, sample *out, uint32_t width);
void smooth(const sample *above, const sample *row, const sample *below, sample *out,
            uint32_t width, int32_t factor);
void h2v2_smooth(const sample *above, const sample *upper, const sample *lower, const sample *below,
                 sample *out, uint32_t width, int32_t factor);
// Fills one colour kernel and one gray kernel per RGB layout.
void fill_rgb_input_layouts(rgb_input_kernels *layouts);

}  // namespace scalar
}  // namespace tessera

#endif  // TESSERA_KERNELS_SCALAR_INPUT_SCALAR_H
