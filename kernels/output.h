// Decompression row kernels: upsampling and colour deconversion.
//
// Every kernel reads exactly the samples its scalar reference reads and
// writes exactly the bytes it writes: rows need no padding or alignment.
// Output rows never overlap input rows (a vector kernel may write an output
// twice, with the same value, to finish a row without a scalar tail).
#ifndef TESSERA_KERNELS_OUTPUT_H
#define TESSERA_KERNELS_OUTPUT_H

#include "kernels/pixel_formats.h"
#include "tessera/modules.h"

namespace tessera {

// One row of full-size component rows in (`in[c]`, `width` samples each),
// `width` interleaved pixels out.
using color_row_kernel = void (*)(const sample *const *in, sample *out, uint32_t width);

// Each of `count` input samples written twice.
using replicate_row_kernel = void (*)(const sample *in, sample *out, uint32_t count);

// Triangle filter across: `width` (at least 2) input samples, 2 * width out.
using fancy_h2v1_kernel = void (*)(const sample *in, sample *out, uint32_t width);

// Triangle filter both ways: the two output rows one input row covers, from
// it and the rows above and below (`width`, at least 2, samples each);
// 2 * width samples out in each row.
using fancy_h2v2_kernel = void (*)(const sample *above, const sample *row, const sample *below,
                                   sample *upper, sample *lower, uint32_t width);

// Chroma replicated 2:1 across and YCbCr to RGB in one step: `width` pixels
// from `width` luma and (width + 1) / 2 chroma samples.
using merged_row_kernel = void (*)(const sample *y, const sample *cb, const sample *cr,
                                   sample *out, uint32_t width);
// The same for two luma rows sharing one chroma row (2:1 down as well).
using merged_2row_kernel = void (*)(const sample *y0, const sample *y1, const sample *cb,
                                    const sample *cr, sample *out0, sample *out1,
                                    uint32_t width);

// The kernels that write pixels of one RGB layout.
struct rgb_layout_kernels {
  color_row_kernel from_ycc;   // YCbCr
  color_row_kernel from_gray;  // grey, repeated
  color_row_kernel from_rgb;   // RGB components, reordered
  merged_row_kernel merged_h2v1;
  merged_2row_kernel merged_h2v2;
};

struct output_kernels {
  color_row_kernel ycc_rgb;      // YCbCr to RGB
  color_row_kernel ycck_cmyk;    // YCCK to inverted CMYK, K copied
  color_row_kernel gray_rgb;     // grey to RGB
  color_row_kernel interleave3;  // three components as they are (RGB)
  color_row_kernel interleave4;  // four components as they are (CMYK)
  replicate_row_kernel h2v1;     // plain 2:1 replication
  fancy_h2v1_kernel fancy_h2v1;
  fancy_h2v2_kernel fancy_h2v2;
  merged_row_kernel merged_h2v1;
  merged_2row_kernel merged_h2v2;
  rgb_layout_kernels layouts[RGB_LAYOUT_COUNT];  // RGB's entries equal the ones above
};

}  // namespace tessera

#endif  // TESSERA_KERNELS_OUTPUT_H
