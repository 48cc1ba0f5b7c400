// Colour deconversion: full-size component rows in, interleaved pixels of
// the output colour space out.
#include "decompress/output_internal.h"

using namespace tessera;

namespace {

// Each conversion reads `count` rows from row `input_row` of every component.
using convert_fn = void (*)(jpeg_decompressor *, sample_image, uint32_t, sample_array, int);

struct deconverter_impl {
  color_deconverter pub;
  ycc_tables tables;
};

deconverter_impl *impl_of(jpeg_decompressor *d) {
  return reinterpret_cast<deconverter_impl *>(d->color_deconverter);
}

void start_pass(jpeg_decompressor *) {}

void convert_ycc_to_rgb(jpeg_decompressor *d, sample_image input, uint32_t input_row,
                        sample_array output, int count) {
  const ycc_tables &t = impl_of(d)->tables;
  const sample *limit = d->range_limit;
  uint32_t width = d->output_width;
  for (int k = 0; k < count; k++) {
    const sample *y_row = input[0][input_row + k];
    const sample *cb_row = input[1][input_row + k];
    const sample *cr_row = input[2][input_row + k];
    sample *out = output[k];
    for (uint32_t x = 0; x < width; x++) {
      int y = y_row[x], cb = cb_row[x], cr = cr_row[x];
      out[0] = limit[y + t.cr_to_r[cr]];
      out[1] = limit[y + ((t.cb_to_g[cb] + t.cr_to_g[cr]) >> 16)];
      out[2] = limit[y + t.cb_to_b[cb]];
      out += 3;
    }
  }
}

void convert_ycck_to_cmyk(jpeg_decompressor *d, sample_image input, uint32_t input_row,
                          sample_array output, int count) {
  const ycc_tables &t = impl_of(d)->tables;
  const sample *limit = d->range_limit;
  uint32_t width = d->output_width;
  for (int k = 0; k < count; k++) {
    const sample *y_row = input[0][input_row + k];
    const sample *cb_row = input[1][input_row + k];
    const sample *cr_row = input[2][input_row + k];
    const sample *k_row = input[3][input_row + k];
    sample *out = output[k];
    for (uint32_t x = 0; x < width; x++) {
      int y = y_row[x], cb = cb_row[x], cr = cr_row[x];
      out[0] = limit[SAMPLE_MAX - (y + t.cr_to_r[cr])];
      out[1] = limit[SAMPLE_MAX - (y + ((t.cb_to_g[cb] + t.cr_to_g[cr]) >> 16))];
      out[2] = limit[SAMPLE_MAX - (y + t.cb_to_b[cb])];
      out[3] = k_row[x];
      out += 4;
    }
  }
}

void convert_gray_copy(jpeg_decompressor *d, sample_image input, uint32_t input_row,
                       sample_array output, int count) {
  jcopy_sample_rows(input[0], static_cast<int>(input_row), output, 0, count, d->output_width);
}

void convert_gray_to_rgb(jpeg_decompressor *d, sample_image input, uint32_t input_row,
                         sample_array output, int count) {
  uint32_t width = d->output_width;
  for (int k = 0; k < count; k++) {
    const sample *in = input[0][input_row + k];
    sample *out = output[k];
    for (uint32_t x = 0; x < width; x++) {
      out[0] = out[1] = out[2] = in[x];
      out += 3;
    }
  }
}

void convert_null(jpeg_decompressor *d, sample_image input, uint32_t input_row,
                  sample_array output, int count) {
  int n = d->component_count;
  uint32_t width = d->output_width;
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

namespace tessera {

ycc_tables build_ycc_tables(jpeg_decompressor *d) {
  // Factors of the JFIF YCbCr-to-RGB equations, times 2^16 and rounded.
  constexpr int32_t CR_R = 91881;   // 1.40200
  constexpr int32_t CB_B = 116130;  // 1.77200
  constexpr int32_t CR_G = 46802;   // 0.71414
  constexpr int32_t CB_G = 22554;   // 0.34414
  constexpr int32_t HALF = 1 << 15;
  ycc_tables t;
  t.cr_to_r = alloc_small<int32_t>(d, POOL_IMAGE, 256);
  t.cb_to_b = alloc_small<int32_t>(d, POOL_IMAGE, 256);
  t.cr_to_g = alloc_small<int32_t>(d, POOL_IMAGE, 256);
  t.cb_to_g = alloc_small<int32_t>(d, POOL_IMAGE, 256);
  for (int i = 0; i < 256; i++) {
    int32_t x = i - SAMPLE_CENTER;
    t.cr_to_r[i] = (CR_R * x + HALF) >> 16;
    t.cb_to_b[i] = (CB_B * x + HALF) >> 16;
    t.cr_to_g[i] = -CR_G * x;
    t.cb_to_g[i] = -CB_G * x + HALF;
  }
  return t;
}

}  // namespace tessera

extern "C" TESSERA_API void jinit_color_deconverter(jpeg_decompressor *d) {
  auto *cc = alloc_small<deconverter_impl>(d, POOL_IMAGE);
  cc->pub.start_pass = start_pass;
  cc->tables = ycc_tables{nullptr, nullptr, nullptr, nullptr};
  d->color_deconverter = &cc->pub;

  int n = d->component_count;
  bool count_fits;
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
        for (int ci = 1; ci < n; ci++) d->components[ci].component_needed = 0;
      }
      break;
    case CS_RGB:
      d->output_color_components = 3;
      if (in == CS_YCBCR) {
        convert = convert_ycc_to_rgb;
        cc->tables = build_ycc_tables(d);
      } else if (in == CS_GRAYSCALE) {
        convert = convert_gray_to_rgb;
      } else if (in == CS_RGB) {
        convert = convert_null;
      }
      break;
    case CS_CMYK:
      d->output_color_components = 4;
      if (in == CS_YCCK) {
        convert = convert_ycck_to_cmyk;
        cc->tables = build_ycc_tables(d);
      } else if (in == CS_CMYK) {
        convert = convert_null;
      }
      break;
    default:
      d->output_color_components = n;
      if (in == out) convert = convert_null;
      break;
  }
  if (convert == nullptr) fail(d, MSG_CONVERSION_NOTIMPL);
  cc->pub.convert_rows = convert;
  d->output_components = d->quantize_colors ? 1 : d->output_color_components;
}
