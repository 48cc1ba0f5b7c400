// The scalar reference kernels of the output family.
#ifndef TESSERA_KERNELS_SCALAR_OUTPUT_SCALAR_H
#define TESSERA_KERNELS_SCALAR_OUTPUT_SCALAR_H

#include "kernels/output.h"

namespace tessera {
namespace scalar {

// in points to three planes of width samples; out gets width interleaved RGB pixels.
void ycc_rgb(const sample *const *in, sample *out, uint32_t width);
void ycck_cmyk(const sample *const *in, sample *out, uint32_t width);
void gray_rgb(const sample *const *in, sample *out, uint32_t width);
void interleave3(const sample *const *in, sample *out, uint32_t width);
void interleave4(const sample *const *in, sample *out, uint32_t width);
// h2v1 takes an input count and writes twice as many; the fancy kernels take the input width and
// write 2 * width samples per row.
void h2v1(const sample *in, sample *out, uint32_t count);
void fancy_h2v1(const sample *in, sample *out, uint32_t width);
void fancy_h2v2(const sample *above, const sample *row, const sample *below, sample *upper,
                sample *lower, uint32_t width);
// The merged kernels take the pixel width; cb and cr hold (width + 1) / 2 samples.
void merged_h2v1(const sample *y, const sample *cb, const sample *cr, sample *out,
                 uint32_t width);
void merged_h2v2(const sample *y0, const sample *y1, const sample *cb, const sample *cr,
                 sample *out0, sample *out1, uint32_t width);
// Every RGB layout's kernels (RGB's are the ones above).
void fill_rgb_layouts(rgb_layout_kernels *layouts);

}  // namespace scalar
}  // namespace tessera

#endif  // TESSERA_KERNELS_SCALAR_OUTPUT_SCALAR_H
