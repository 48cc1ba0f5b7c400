// Colour conversion of the caller's interleaved pixels into separate
// component rows in the coded colour space.
#include <cstring>

#include "frame/internal.h"
#include "kernels/kernels.h"
#include "kernels/pixel_formats.h"

using namespace tessera;

namespace {

using convert_fn = void (*)(jpeg_compressor *, color_in_kernel, sample_array, sample_image,
                            uint32_t, int);

// The public color_converter must stay the first member: c->color_converter points at it, and
// impl_of casts that pointer back to the whole struct. jinit_color_converter chooses convert, plus
// kernel or pixel_size and place, once per image; convert_rows then sends every call through
// convert.
struct converter_impl {
  color_converter pub;
  color_in_kernel kernel;  // the pixel arithmetic, or null
  convert_fn convert;
  int pixel_size;  // RGB to RGB: the input layout's bytes per pixel
  int place[3];    // and where red, green and blue sit
};

converter_impl *impl_of(jpeg_compressor *c) {
  return reinterpret_cast<converter_impl *>(c->color_converter);
}

// Each row through the kernel, into every component's row.
void convert_with_kernel(jpeg_compressor *c, color_in_kernel kernel, sample_array input,
                         sample_image output, uint32_t output_row, int row_count) {
  // The kernel gets one destination row per component, all at output_row + i, and writes every
  // component of an input row in a single call.
  sample_row rows[COMPONENT_LIMIT];
  for (int i = 0; i < row_count; i++) {
    for (int ci = 0; ci < c->component_count; ci++) rows[ci] = output[ci][output_row + i];
    kernel(input[i], rows, c->image_width);
  }
}

// Takes the first sample of each input pixel as the grey value, so YCbCr input keeps Y and drops
// Cb and Cr. With one sample per pixel the row is copied whole instead of sample by sample.
void convert_gray_extract(jpeg_compressor *c, color_in_kernel, sample_array input,
                          sample_image output, uint32_t output_row, int row_count) {
  const uint32_t width = c->image_width;
  const size_t step = static_cast<size_t>(c->input_component_count);
  for (int i = 0; i < row_count; i++) {
    const sample *in = input[i];
    sample *out = output[0][output_row + i];
    if (step == 1) {
      std::memcpy(out, in, width);
      continue;
    }
    for (uint32_t x = 0; x < width; x++, in += step) out[x] = in[0];
  }
}

// De-interleaves with a stride of component_count, which relies on the input having that many
// samples per pixel; every path that selects this function has checked that count. For three
// components, sample ci of pixel x comes from input[i][3x + ci].
void convert_components_copy(jpeg_compressor *c, color_in_kernel, sample_array input,
                             sample_image output, uint32_t output_row, int row_count) {
  const uint32_t width = c->image_width;
  const int count = c->component_count;
  for (int i = 0; i < row_count; i++) {
    for (int ci = 0; ci < count; ci++) {
      const sample *in = input[i] + ci;
      sample *out = output[ci][output_row + i];
      for (uint32_t x = 0; x < width; x++, in += count) out[x] = *in;
    }
  }
}

// RGB pixels of another byte order into R, G and B rows.
void convert_rgb_reorder(jpeg_compressor *c, color_in_kernel, sample_array input,
                         sample_image output, uint32_t output_row, int row_count) {
  // pixel_size and place were filled by place_finder for the caller's byte order, so each of R, G
  // and B is read at its own offset within a pixel.
  const converter_impl *cc = impl_of(c);
  const uint32_t width = c->image_width;
  const size_t step = static_cast<size_t>(cc->pixel_size);
  for (int i = 0; i < row_count; i++) {
    for (int ci = 0; ci < 3; ci++) {
      const sample *in = input[i] + cc->place[ci];
      sample *out = output[ci][output_row + i];
      for (uint32_t x = 0; x < width; x++, in += step) out[x] = *in;
    }
  }
}

// apply writes only when index equals wanted, so running it over the layouts fills size and red,
// green and blue positions from the matching layout alone.
struct place_finder {
  converter_impl *cc;
  int wanted;
  template <typename L>
  void apply(int index) {
    if (index != wanted) return;
    cc->pixel_size = L::size;
    cc->place[0] = L::red;
    cc->place[1] = L::green;
    cc->place[2] = L::blue;
  }
};

void start_pass(jpeg_compressor *) {}

void convert_rows(jpeg_compressor *c, sample_array input, sample_image output,
                  uint32_t output_row, int row_count) {
  converter_impl *cc = impl_of(c);
  cc->convert(c, cc->kernel, input, output, output_row, row_count);
}

// Samples per pixel a colour space implies; 0 when it implies none.
int components_of(int space) {
  // Every RGB byte order reports its own pixel size. Spaces not listed here return 0, and their
  // counts are checked more loosely by the caller.
  const int layout = rgb_layout_of(space);
  if (layout >= 0) return rgb_layout_size(layout);
  switch (space) {
    case CS_GRAYSCALE:
      return 1;
    case CS_YCBCR:
      return 3;
    case CS_CMYK:
    case CS_YCCK:
      return 4;
    default:
      return 0;
  }
}

}  // namespace

extern "C" TESSERA_API void jinit_color_converter(jpeg_compressor *c) {
  auto *cc = alloc_small<converter_impl>(c, POOL_IMAGE);
  cc->pub.start_pass = start_pass;
  cc->pub.convert_rows = convert_rows;
  cc->kernel = nullptr;
  cc->convert = nullptr;
  c->color_converter = &cc->pub;

  // A space that implies a count needs exactly that many input components; any other space needs
  // at least one.
  const int wanted_in = components_of(enum_value(c->input_color_space));
  if (wanted_in != 0 ? c->input_component_count != wanted_in : c->input_component_count < 1)
    fail(c, MSG_BAD_IN_COLORSPACE);
  const int coded = enum_value(c->coded_color_space);
  const int wanted_coded = components_of(coded);
  if (wanted_coded != 0 && c->component_count != wanted_coded) fail(c, MSG_BAD_J_COLORSPACE);

  const int in = enum_value(c->input_color_space);
  // Every RGB byte order (RGB itself included) has its own kernels.
  const int layout = rgb_layout_of(in);
  const input_kernels &kernels = kernels_of(c)->input;
  // Each coded space accepts only the input spaces named below. Any other pairing leaves convert
  // null and fails at the end.
  switch (coded) {
    case CS_GRAYSCALE:
      if (in == CS_GRAYSCALE || in == CS_YCBCR) {
        cc->convert = convert_gray_extract;
      } else if (layout >= 0) {
        cc->convert = convert_with_kernel;
        cc->kernel = kernels.layouts[layout].to_gray;
      }
      break;
    case CS_RGB:
      if (in == CS_RGB) {
        cc->convert = convert_components_copy;
      } else if (layout >= 0) {
        cc->convert = convert_rgb_reorder;
        // Records where red, green and blue sit in the caller's layout, for convert_rgb_reorder.
        for_each_rgb_layout(place_finder{cc, layout});
      }
      break;
    case CS_YCBCR:
      if (layout >= 0) {
        cc->convert = convert_with_kernel;
        cc->kernel = kernels.layouts[layout].to_ycc;
      } else if (in == CS_YCBCR) {
        cc->convert = convert_components_copy;
      }
      break;
    case CS_CMYK:
      if (in == CS_CMYK) cc->convert = convert_components_copy;
      break;
    case CS_YCCK:
      if (in == CS_CMYK) {
        cc->convert = convert_with_kernel;
        cc->kernel = kernels.cmyk_ycck;
      } else if (in == CS_YCCK) {
        cc->convert = convert_components_copy;
      }
      break;
    default:
      // Unknown coded spaces are passed through only when input and coded space match and the
      // component counts agree.
      if (in == coded && c->input_component_count == c->component_count)
        cc->convert = convert_components_copy;
      break;
  }
  if (cc->convert == nullptr) fail(c, MSG_CONVERSION_NOTIMPL);
}
