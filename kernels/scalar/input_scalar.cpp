// The input family's scalar reference: the arithmetic every vector kernel
// reproduces exactly.
#include "kernels/scalar/input_scalar.h"

#include "kernels/scalar/input_pixels.h"

namespace tessera {
namespace scalar {

namespace {

// Runs the shared span helper over the whole row, 0 to width, so that one function per layout fits
// an rgb_input_kernels entry.
template <typename L>
void ycc_row(const sample *in, sample *const *out, uint32_t width) {
  rgb_ycc_span<L>(in, out, 0, width);
}

template <typename L>
void gray_row(const sample *in, sample *const *out, uint32_t width) {
  rgb_gray_span<L>(in, out, 0, width);
}

// apply<L> stores layout L's colour and gray row kernels at layouts[index], so the array needs an
// entry for every index it is given.
struct layout_filler {
  rgb_input_kernels *layouts;
  template <typename L>
  void apply(int index) {
    layouts[index] = {ycc_row<L>, gray_row<L>};
  }
};

}  // namespace

// White (255, 255, 255) gives Y 255, since the luma weights sum to 65536, and Cb = Cr = 128, since
// each chroma row's weights sum to zero.
void rgb_ycc(const sample *in, sample *const *out, uint32_t width) {
  rgb_ycc_span(in, out, 0, width);
}

void rgb_gray(const sample *in, sample *const *out, uint32_t width) {
  rgb_gray_span(in, out, 0, width);
}

// Four input samples per pixel: C, M and Y are inverted to R, G and B, and K passes to plane 3
// unchanged.
void cmyk_ycck(const sample *in, sample *const *out, uint32_t width) {
  cmyk_ycck_span(in, out, 0, width);
}

void h2v1_down(const sample *in, sample *out, uint32_t width) { h2v1_span(in, out, 0, width); }

void h2v2_down(const sample *upper, const sample *lower, sample *out, uint32_t width) {
  h2v2_span(upper, lower, out, 0, width);
}

void smooth(const sample *above, const sample *row, const sample *below, sample *out,
            uint32_t width, int32_t factor) {
  smooth_span(above, row, below, out, width, factor, 0, width);
}

void h2v2_smooth(const sample *above, const sample *upper, const sample *lower, const sample *below,
                 sample *out, uint32_t width, int32_t factor) {
  h2v2_smooth_span(above, upper, lower, below, out, width, factor, 0, width);
}

void fill_rgb_input_layouts(rgb_input_kernels *layouts) {
  for_each_rgb_layout(layout_filler{layouts});
}

}  // namespace scalar
}  // namespace tessera
