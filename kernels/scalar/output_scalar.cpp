// The output family's scalar reference: table lookups per pixel, the
// arithmetic every vector kernel reproduces exactly.
#include "kernels/scalar/output_scalar.h"

#include "kernels/scalar/output_pixels.h"

namespace tessera {
namespace scalar {

void ycc_rgb(const sample *const *in, sample *out, uint32_t width) {
  ycc_rgb_span<rgb_layout>(in, out, 0, width);
}

void ycck_cmyk(const sample *const *in, sample *out, uint32_t width) {
  ycck_cmyk_span(in, out, 0, width);
}

void gray_rgb(const sample *const *in, sample *out, uint32_t width) {
  gray_rgb_span<rgb_layout>(in, out, 0, width);
}

void interleave3(const sample *const *in, sample *out, uint32_t width) {
  interleave_span<3>(in, out, 0, width);
}

void interleave4(const sample *const *in, sample *out, uint32_t width) {
  interleave_span<4>(in, out, 0, width);
}

// count is the input length; out must hold 2 * count samples.
void h2v1(const sample *in, sample *out, uint32_t count) { h2v1_span(in, out, 0, count); }

// Needs a width of at least 2. Inputs 0, 100 give 0, 25, 75, 100: the edge samples are copied and
// the inner ones weigh 3:1.
void fancy_h2v1(const sample *in, sample *out, uint32_t width) {
  fancy_h2v1_left(in, out);
  fancy_h2v1_span(in, out, 1, width - 1);
  fancy_h2v1_right(in, out, width);
}

// row is the nearer row for both outputs: upper blends it with above and lower with below, each 2
// * width samples.
void fancy_h2v2(const sample *above, const sample *row, const sample *below, sample *upper,
                sample *lower, uint32_t width) {
  fancy_h2v2_row(row, above, upper, width);
  fancy_h2v2_row(row, below, lower, width);
}

namespace {

template <typename L>
void ycc_row(const sample *const *in, sample *out, uint32_t width) {
  ycc_rgb_span<L>(in, out, 0, width);
}

template <typename L>
void gray_row(const sample *const *in, sample *out, uint32_t width) {
  gray_rgb_span<L>(in, out, 0, width);
}

template <typename L>
void rgb_row(const sample *const *in, sample *out, uint32_t width) {
  rgb_span<L>(in, out, 0, width);
}

// width counts pixels: width 5 runs pairs 0 and 1 over pixels 0 to 3, then pixel 4 uses chroma
// sample 2 alone.
template <typename L>
void merged_h2v1_row(const sample *y, const sample *cb, const sample *cr, sample *out,
                     uint32_t width) {
  merged_h2v1_span<L>(y, cb, cr, out, 0, width / 2);
  merged_h2v1_odd<L>(y, cb, cr, out, width);
}

// Both luma rows share each chroma sample; the odd last pixel is written once per row.
template <typename L>
void merged_h2v2_rows(const sample *y0, const sample *y1, const sample *cb, const sample *cr,
                      sample *out0, sample *out1, uint32_t width) {
  merged_h2v2_span<L>(y0, y1, cb, cr, out0, out1, 0, width / 2);
  merged_h2v1_odd<L>(y0, cb, cr, out0, width);
  merged_h2v1_odd<L>(y1, cb, cr, out1, width);
}

// The entries go in the order ycc, gray, rgb, merged h2v1, merged h2v2, which aggregate
// initialisation matches to rgb_layout_kernels' member order.
struct layout_filler {
  rgb_layout_kernels *layouts;
  template <typename L>
  void apply(int index) {
    layouts[index] = {ycc_row<L>, gray_row<L>, rgb_row<L>, merged_h2v1_row<L>, merged_h2v2_rows<L>};
  }
};

}  // namespace

void merged_h2v1(const sample *y, const sample *cb, const sample *cr, sample *out, uint32_t width) {
  merged_h2v1_row<rgb_layout>(y, cb, cr, out, width);
}

void merged_h2v2(const sample *y0, const sample *y1, const sample *cb, const sample *cr,
                 sample *out0, sample *out1, uint32_t width) {
  merged_h2v2_rows<rgb_layout>(y0, y1, cb, cr, out0, out1, width);
}

void fill_rgb_layouts(rgb_layout_kernels *layouts) { for_each_rgb_layout(layout_filler{layouts}); }

}  // namespace scalar
}  // namespace tessera
