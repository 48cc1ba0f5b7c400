// Compression row kernels: colour conversion and downsampling.
//
// Every kernel reads exactly the samples its scalar reference reads and
// writes exactly the bytes it writes: rows need no padding or alignment.
// Output rows never overlap input rows.
#ifndef TESSERA_KERNELS_INPUT_H
#define TESSERA_KERNELS_INPUT_H

#include "kernels/pixel_formats.h"
#include "tessera/modules.h"

namespace tessera {

// `width` interleaved pixels in; one row per coded component out (`width`
// samples each).
using color_in_kernel = void (*)(const sample *in, sample *const *out, uint32_t width);

// 2:1 across: 2 * width samples in, width out.
using h2v1_down_kernel = void (*)(const sample *in, sample *out, uint32_t width);

// 2:1 both ways: 2 * width samples of two rows in, width out.
using h2v2_down_kernel = void (*)(const sample *upper, const sample *lower, sample *out,
                                  uint32_t width);

// Smoothing (factor 1..100) of one full-size row from it and the rows above
// and below (`width` samples each): each of the eight neighbours weighs
// factor / 1024, the sample itself the rest.
using smooth_kernel = void (*)(const sample *above, const sample *row, const sample *below,
                               sample *out, uint32_t width, int32_t factor);

// Smoothing and 2:1 both ways: 2 * width samples of the two rows and of
// the rows above and below in, width out.
using h2v2_smooth_kernel = void (*)(const sample *above, const sample *upper, const sample *lower,
                                    const sample *below, sample *out, uint32_t width,
                                    int32_t factor);

// The kernels that read pixels of one RGB layout (a 4-byte pixel's filler
// byte is not read into any sample).
struct rgb_input_kernels {
  color_in_kernel to_ycc;   // to YCbCr
  color_in_kernel to_gray;  // to Y
};

struct input_kernels {
  color_in_kernel rgb_ycc;    // RGB to YCbCr
  color_in_kernel rgb_gray;   // RGB to Y
  color_in_kernel cmyk_ycck;  // CMYK to YCCK: inverted CMY as RGB, K copied
  h2v1_down_kernel h2v1;      // box average of pairs
  h2v2_down_kernel h2v2;      // box average of 2x2 squares
  smooth_kernel smooth;       // full size, smoothed
  h2v2_smooth_kernel h2v2_smooth;
  rgb_input_kernels layouts[RGB_LAYOUT_COUNT];  // RGB's entries equal the ones above
};

}  // namespace tessera

#endif  // TESSERA_KERNELS_INPUT_H
