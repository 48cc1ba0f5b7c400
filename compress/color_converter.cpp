// Colour conversion of the caller's interleaved pixels into separate
// component rows in the coded colour space.
#include "frame/internal.h"

using namespace tessera;

namespace {

// Sections of the conversion table, 256 entries each.
enum table_section : int {
  R_Y = 0,
  G_Y = 1,
  B_Y = 2,
  R_CB = 3,
  G_CB = 4,
  B_CB = 5,  // also R to Cr: both weights are one half
  G_CR = 6,
  B_CR = 7,
  TABLE_SECTIONS = 8
};

// ITU-R BT.601 weights scaled by 2^16 and rounded.
constexpr int32_t FIX_0_29900 = 19595;
constexpr int32_t FIX_0_58700 = 38470;
constexpr int32_t FIX_0_11400 = 7471;
constexpr int32_t FIX_0_16874 = 11059;
constexpr int32_t FIX_0_33126 = 21709;
constexpr int32_t FIX_0_50000 = 32768;
constexpr int32_t FIX_0_41869 = 27439;
constexpr int32_t FIX_0_08131 = 5329;
constexpr int SCALE_BITS = 16;
constexpr int32_t ONE_HALF = int32_t{1} << (SCALE_BITS - 1);
// 128 << 16 centres the chroma; ONE_HALF - 1 rounds so that 255 is the
// largest result and the sum never reaches 256.
constexpr int32_t CHROMA_OFFSET = (int32_t{SAMPLE_CENTER} << SCALE_BITS) + ONE_HALF - 1;

using convert_fn = void (*)(jpeg_compressor *, const int32_t *, sample_array, sample_image,
                            uint32_t, int);

struct converter_impl {
  color_converter pub;
  int32_t *conversion_table;  // TABLE_SECTIONS * 256 entries, or null
  convert_fn convert;
  bool needs_table;
};

converter_impl *impl_of(jpeg_compressor *c) {
  return reinterpret_cast<converter_impl *>(c->color_converter);
}

void build_table(jpeg_compressor *c, converter_impl *cc) {
  int32_t *t = alloc_small<int32_t>(c, POOL_IMAGE, TABLE_SECTIONS * 256);
  for (int32_t v = 0; v < 256; v++) {
    t[R_Y * 256 + v] = FIX_0_29900 * v;
    t[G_Y * 256 + v] = FIX_0_58700 * v;
    t[B_Y * 256 + v] = FIX_0_11400 * v + ONE_HALF;
    t[R_CB * 256 + v] = -FIX_0_16874 * v;
    t[G_CB * 256 + v] = -FIX_0_33126 * v;
    t[B_CB * 256 + v] = FIX_0_50000 * v + CHROMA_OFFSET;
    t[G_CR * 256 + v] = -FIX_0_41869 * v;
    t[B_CR * 256 + v] = -FIX_0_08131 * v;
  }
  cc->conversion_table = t;
}

inline sample luma(const int32_t *t, int r, int g, int b) {
  return static_cast<sample>((t[R_Y * 256 + r] + t[G_Y * 256 + g] + t[B_Y * 256 + b]) >>
                             SCALE_BITS);
}
inline sample blue_chroma(const int32_t *t, int r, int g, int b) {
  return static_cast<sample>((t[R_CB * 256 + r] + t[G_CB * 256 + g] + t[B_CB * 256 + b]) >>
                             SCALE_BITS);
}
inline sample red_chroma(const int32_t *t, int r, int g, int b) {
  return static_cast<sample>((t[B_CB * 256 + r] + t[G_CR * 256 + g] + t[B_CR * 256 + b]) >>
                             SCALE_BITS);
}

void convert_rgb_to_ycc(jpeg_compressor *c, const int32_t *t, sample_array input,
                        sample_image output, uint32_t output_row, int row_count) {
  const uint32_t width = c->image_width;
  for (int i = 0; i < row_count; i++) {
    const sample *in = input[i];
    sample *y = output[0][output_row + i];
    sample *cb = output[1][output_row + i];
    sample *cr = output[2][output_row + i];
    for (uint32_t x = 0; x < width; x++, in += 3) {
      int r = in[0], g = in[1], b = in[2];
      y[x] = luma(t, r, g, b);
      cb[x] = blue_chroma(t, r, g, b);
      cr[x] = red_chroma(t, r, g, b);
    }
  }
}

void convert_rgb_to_gray(jpeg_compressor *c, const int32_t *t, sample_array input,
                         sample_image output, uint32_t output_row, int row_count) {
  const uint32_t width = c->image_width;
  for (int i = 0; i < row_count; i++) {
    const sample *in = input[i];
    sample *y = output[0][output_row + i];
    for (uint32_t x = 0; x < width; x++, in += 3) y[x] = luma(t, in[0], in[1], in[2]);
  }
}

// Adobe-style YCCK: the inverted CMY are converted as RGB; K passes through.
void convert_cmyk_to_ycck(jpeg_compressor *c, const int32_t *t, sample_array input,
                          sample_image output, uint32_t output_row, int row_count) {
  const uint32_t width = c->image_width;
  for (int i = 0; i < row_count; i++) {
    const sample *in = input[i];
    sample *y = output[0][output_row + i];
    sample *cb = output[1][output_row + i];
    sample *cr = output[2][output_row + i];
    sample *k = output[3][output_row + i];
    for (uint32_t x = 0; x < width; x++, in += 4) {
      int r = SAMPLE_MAX - in[0], g = SAMPLE_MAX - in[1], b = SAMPLE_MAX - in[2];
      y[x] = luma(t, r, g, b);
      cb[x] = blue_chroma(t, r, g, b);
      cr[x] = red_chroma(t, r, g, b);
      k[x] = in[3];
    }
  }
}

void convert_gray_extract(jpeg_compressor *c, const int32_t *, sample_array input,
                          sample_image output, uint32_t output_row, int row_count) {
  const uint32_t width = c->image_width;
  const size_t step = static_cast<size_t>(c->input_component_count);
  for (int i = 0; i < row_count; i++) {
    const sample *in = input[i];
    sample *out = output[0][output_row + i];
    for (uint32_t x = 0; x < width; x++, in += step) out[x] = in[0];
  }
}

void convert_components_copy(jpeg_compressor *c, const int32_t *, sample_array input,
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

void start_pass(jpeg_compressor *c) {
  converter_impl *cc = impl_of(c);
  if (cc->needs_table) build_table(c, cc);
}

void convert_rows(jpeg_compressor *c, sample_array input, sample_image output,
                  uint32_t output_row, int row_count) {
  converter_impl *cc = impl_of(c);
  cc->convert(c, cc->conversion_table, input, output, output_row, row_count);
}

// Samples per pixel a colour space implies; 0 when it implies none.
int components_of(int space) {
  switch (space) {
    case CS_GRAYSCALE:
      return 1;
    case CS_RGB:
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
  cc->conversion_table = nullptr;
  cc->needs_table = false;
  cc->convert = nullptr;
  c->color_converter = &cc->pub;

  const int wanted_in = components_of(enum_value(c->input_color_space));
  if (wanted_in != 0 ? c->input_component_count != wanted_in : c->input_component_count < 1)
    fail(c, MSG_BAD_IN_COLORSPACE);
  const int coded = enum_value(c->coded_color_space);
  const int wanted_coded = components_of(coded);
  if (wanted_coded != 0 && c->component_count != wanted_coded) fail(c, MSG_BAD_J_COLORSPACE);

  const int in = enum_value(c->input_color_space);
  switch (coded) {
    case CS_GRAYSCALE:
      if (in == CS_GRAYSCALE || in == CS_YCBCR) {
        cc->convert = convert_gray_extract;
      } else if (in == CS_RGB) {
        cc->convert = convert_rgb_to_gray;
        cc->needs_table = true;
      }
      break;
    case CS_RGB:
      if (in == CS_RGB) cc->convert = convert_components_copy;
      break;
    case CS_YCBCR:
      if (in == CS_RGB) {
        cc->convert = convert_rgb_to_ycc;
        cc->needs_table = true;
      } else if (in == CS_YCBCR) {
        cc->convert = convert_components_copy;
      }
      break;
    case CS_CMYK:
      if (in == CS_CMYK) cc->convert = convert_components_copy;
      break;
    case CS_YCCK:
      if (in == CS_CMYK) {
        cc->convert = convert_cmyk_to_ycck;
        cc->needs_table = true;
      } else if (in == CS_YCCK) {
        cc->convert = convert_components_copy;
      }
      break;
    default:
      if (in == coded && c->input_component_count == c->component_count)
        cc->convert = convert_components_copy;
      break;
  }
  if (cc->convert == nullptr) fail(c, MSG_CONVERSION_NOTIMPL);
}
