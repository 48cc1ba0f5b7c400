// Colour deconversion: full-size component rows in, interleaved pixels of
// the output colour space out.
#include "decompress/output_internal.h"
#include "kernels/kernels.h"

using namespace tessera;

namespace {

// Each conversion reads `count` rows from row `input_row` of every component.
using convert_fn = void (*)(jpeg_decompressor *, sample_image, uint32_t, sample_array, int);

// pub must stay the first member, because impl_of casts the color_deconverter pointer, which
// points at pub, back to the whole struct.
struct deconverter_impl {
  color_deconverter pub;
  color_row_kernel row_kernel;
};

deconverter_impl *impl_of(jpeg_decompressor *d) {
  return reinterpret_cast<deconverter_impl *>(d->color_deconverter);
}

// There is no state to reset between passes.
void start_pass(jpeg_decompressor *) {}

// The row kernel over each row: RGB and YCbCr/YCCK conversions, grey to RGB
// and the three- and four-component interleaves.
void convert_by_kernel(jpeg_decompressor *d, sample_image input, uint32_t input_row,
                       sample_array output, int count) {
  // For each of the count rows, one row pointer per component (row input_row + k) is gathered, and
  // the kernel writes output_width interleaved pixels into output[k].
  color_row_kernel kernel = impl_of(d)->row_kernel;
  int n = d->component_count;
  const sample *rows[COMPONENT_LIMIT];
  for (int k = 0; k < count; k++) {
    for (int c = 0; c < n; c++) rows[c] = input[c][input_row + k];
    kernel(rows, output[k], d->output_width);
  }
}

void convert_gray_copy(jpeg_decompressor *d, sample_image input, uint32_t input_row,
                       sample_array output, int count) {
  // Only component 0 is read. For YCbCr input that is the Y plane, which is why the other
  // components are marked as not needed below.
  jcopy_sample_rows(input[0], static_cast<int>(input_row), output, 0, count, d->output_width);
}

// Any other component count, as it is.
void convert_null(jpeg_decompressor *d, sample_image input, uint32_t input_row,
                  sample_array output, int count) {
  int n = d->component_count;
  uint32_t width = d->output_width;
  // Component c goes to offsets c, c+n, c+2n, and so on. With n = 2 and width 3, an output row
  // reads c0 c1 c0 c1 c0 c1.
  for (int k = 0; k < count; k++) {
    for (int c = 0; c < n; c++) {
      const sample *in = input[c][input_row + k];
      sample *out = output[k] + c;
      for (uint32_t x = 0; x < width; x++) {
        *out = in[x];
        out += n;
      }
    }
  }
}

}  // namespace

extern "C" TESSERA_API void jinit_color_deconverter(jpeg_decompressor *d) {
  auto *cc = alloc_small<deconverter_impl>(d, POOL_IMAGE);
  cc->pub.start_pass = start_pass;
  cc->row_kernel = nullptr;
  d->color_deconverter = &cc->pub;
  const output_kernels &kernels = kernels_of(d)->output;

  int n = d->component_count;
  bool count_fits;
  // The component count must match the coded color space. Spaces without a fixed count accept any
  // count of at least 1.
  switch (enum_value(d->coded_color_space)) {
    case CS_GRAYSCALE: count_fits = n == 1; break;
    case CS_RGB:
    case CS_YCBCR: count_fits = n == 3; break;
    case CS_CMYK:
    case CS_YCCK: count_fits = n == 4; break;
    default: count_fits = n >= 1; break;
  }
  if (!count_fits) fail(d, MSG_BAD_J_COLORSPACE);

  convert_fn convert = nullptr;
  int in = enum_value(d->coded_color_space);
  int out = enum_value(d->output_color_space);
  switch (out) {
    case CS_GRAYSCALE:
      d->output_color_components = 1;
      if (in == CS_GRAYSCALE || in == CS_YCBCR) {
        convert = convert_gray_copy;
        // Components after the first are flagged as not needed, since the grey copy reads
        // component 0 alone.
        for (int ci = 1; ci < n; ci++) d->components[ci].component_needed = 0;
      }
      break;
    case CS_RGB:
    case CS_BGR:
    case CS_RGBX:
    case CS_BGRX:
    case CS_XRGB:
    case CS_XBGR:
    case CS_RGBA:
    case CS_BGRA:
    case CS_ARGB:
    case CS_ABGR: {
      // The output space picks a layout, the layout picks the kernel set and pixel size, and the
      // input space picks the kernel within that set. Other input spaces leave row_kernel null and
      // fail below.
      int layout = rgb_layout_of(out);
      const rgb_layout_kernels &k = kernels.layouts[layout];
      d->output_color_components = rgb_layout_size(layout);
      if (in == CS_YCBCR) {
        cc->row_kernel = k.from_ycc;
      } else if (in == CS_GRAYSCALE) {
        cc->row_kernel = k.from_gray;
      } else if (in == CS_RGB) {
        cc->row_kernel = k.from_rgb;
      }
      break;
    }
    case CS_CMYK:
      d->output_color_components = 4;
      if (in == CS_YCCK) {
        cc->row_kernel = kernels.ycck_cmyk;
      } else if (in == CS_CMYK) {
        cc->row_kernel = kernels.interleave4;
      }
      break;
    default:
      d->output_color_components = n;
      // For any other output space, only identity is supported: 3 or 4 components use the
      // interleave kernels, and other counts use convert_null.
      if (in == out) {
        if (n == 3) {
          cc->row_kernel = kernels.interleave3;
        } else if (n == 4) {
          cc->row_kernel = kernels.interleave4;
        } else {
          convert = convert_null;
        }
      }
      break;
  }
  // A chosen kernel takes precedence over convert. If neither was chosen, the conversion is
  // unsupported and the call fails.
  if (cc->row_kernel != nullptr) convert = convert_by_kernel;
  if (convert == nullptr) fail(d, MSG_CONVERSION_NOTIMPL);
  cc->pub.convert_rows = convert;
  // With color quantization, each output pixel is a single colormap index, so output_components is
  // 1.
  d->output_components = d->quantize_colors ? 1 : d->output_color_components;
}
