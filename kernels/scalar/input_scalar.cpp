// The input family's scalar reference: the arithmetic every vector kernel
// reproduces exactly.
#include "kernels/scalar/input_scalar.h"

#include "kernels/scalar/input_pixels.h"

namespace tessera {
namespace scalar {

void rgb_ycc(const sample *in, sample *const *out, uint32_t width) {
  rgb_ycc_span(in, out, 0, width);
}

void rgb_gray(const sample *in, sample *const *out, uint32_t width) {
  rgb_gray_span(in, out, 0, width);
}

void cmyk_ycck(const sample *in, sample *const *out, uint32_t width) {
  cmyk_ycck_span(in, out, 0, width);
}

void h2v1_down(const sample *in, sample *out, uint32_t width) { h2v1_span(in, out, 0, width); }

void h2v2_down(const sample *upper, const sample *lower, sample *out, uint32_t width) {
  h2v2_span(upper, lower, out, 0, width);
}

}  // namespace scalar
}  // namespace tessera
