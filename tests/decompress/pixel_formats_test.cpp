// RGB output in other byte orders: every format gives, pixel for pixel, the
// RGB output's samples moved to its positions, with 0xFF in X and A bytes,
// through every upsampling path, scale and kind of file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "frame/internal.h"
#include "support/codec_helpers.h"

using codec_helpers::decode_options;
using codec_helpers::encode_options;
using codec_helpers::library_encode;
using testing_support::codec_error;
using testing_support::error_recorder;
using testing_support::image;
using testing_support::make_photo;
using testing_support::memory_source;

namespace {

// Describes one output format: its bytes per pixel, the byte index of red, green and blue, and the
// index of the 0xFF byte.
struct format_case {
  color_space space;
  const char *name;
  int size, red, green, blue, filler;  // filler -1: none
};

// Each X format uses the same offsets as the matching A format, so both kinds are expected to give
// identical bytes.
const format_case formats[] = {
    {CS_BGR, "BGR", 3, 2, 1, 0, -1},   {CS_RGBX, "RGBX", 4, 0, 1, 2, 3},
    {CS_BGRX, "BGRX", 4, 2, 1, 0, 3},  {CS_XRGB, "XRGB", 4, 1, 2, 3, 0},
    {CS_XBGR, "XBGR", 4, 3, 2, 1, 0},  {CS_RGBA, "RGBA", 4, 0, 1, 2, 3},
    {CS_BGRA, "BGRA", 4, 2, 1, 0, 3},  {CS_ARGB, "ARGB", 4, 1, 2, 3, 0},
    {CS_ABGR, "ABGR", 4, 3, 2, 1, 0},
};

// Builds the expected image. The offsets of each format cover every byte of a pixel, so none of
// the zero fill survives, and the filler byte is set to 0xFF.
image reorder(const image &rgb, const format_case &f) {
  image out;
  out.width = rgb.width;
  out.height = rgb.height;
  out.components = f.size;
  out.pixels.assign(size_t{rgb.width} * rgb.height * f.size, 0);
  for (size_t p = 0; p < size_t{rgb.width} * rgb.height; p++) {
    uint8_t *o = out.pixels.data() + p * f.size;
    o[f.red] = rgb.pixels[3 * p];
    o[f.green] = rgb.pixels[3 * p + 1];
    o[f.blue] = rgb.pixels[3 * p + 2];
    if (f.filler >= 0) o[f.filler] = 0xFF;
  }
  return out;
}

// Encoder options for one luma sampling pair. progressive and coded are passed through unchanged.
encode_options sampled(int h, int v, bool progressive = false, color_space coded = CS_UNKNOWN) {
  encode_options o;
  o.luma_h = h;
  o.luma_v = v;
  o.progressive = progressive;
  o.coded = coded;
  return o;
}

TEST(PixelFormats, EveryByteOrderIsTheRgbOutputReordered) {
  const struct {
    const char *name;
    encode_options options;
    int components;
  } files[] = {
      {"baseline 4:2:0", sampled(2, 2), 3},     {"baseline 4:2:2", sampled(2, 1), 3},
      {"baseline 4:4:4", sampled(1, 1), 3},     {"progressive 4:2:0", sampled(2, 2, true), 3},
      {"grey", sampled(1, 1), 1},               {"RGB coded", sampled(1, 1, false, CS_RGB), 3},
  };
  // Covers fancy and plain upsampling, three DCT methods, scales 1, 1/2 and 1/8, and reading one
  // row per call. rows_per_call 0 is handed to decode as given.
  const struct {
    const char *name;
    uint32_t denominator;
    bool fancy;
    dct_method method;
    uint32_t rows_per_call;
  } outputs[] = {
      {"fancy", 1, true, DCT_ISLOW, 0},
      {"plain (merged where it applies)", 1, false, DCT_ISLOW, 0},
      {"plain, one row per call", 1, false, DCT_IFAST, 1},
      {"1/2 fancy", 2, true, DCT_FLOAT, 0},
      {"1/8", 8, false, DCT_ISLOW, 0},
  };
  for (const auto &fc : files) {
    // 93 x 37 is odd in both directions, so the chroma planes end in a half-used last sample and
    // partial blocks.
    std::vector<uint8_t> jpeg = library_encode(make_photo(93, 37, fc.components, 5), fc.options);
    for (const auto &oc : outputs) {
      decode_options o;
      o.out = CS_RGB;
      o.scale_denominator = oc.denominator;
      o.fancy = oc.fancy;
      o.method = oc.method;
      o.rows_per_call = oc.rows_per_call;
      // Each format decode changes only o.out from this RGB decode, so any difference can come
      // only from the byte order.
      image rgb = codec_helpers::decode(jpeg, o).img;
      for (const format_case &f : formats) {
        o.out = f.space;
        image got = codec_helpers::decode(jpeg, o).img;
        ASSERT_EQ(got.components, f.size) << f.name;
        ASSERT_TRUE(got.pixels == reorder(rgb, f).pixels)
            << fc.name << ", " << oc.name << ", " << f.name;
      }
    }
  }
}

// Quantized output indexes an RGB colour map; the other orders refuse it
// when decompression starts.
TEST(PixelFormats, QuantizedOutputIsRefusedForOtherByteOrders) {
  std::vector<uint8_t> jpeg = library_encode(make_photo(40, 24, 3, 2), sampled(2, 2));
  // Tests one format of each kind: three-byte, alpha and padded. code stays -1 if nothing is
  // thrown, which fails the expectation.
  for (color_space space : {CS_BGR, CS_RGBA, CS_XBGR}) {
    error_recorder errors;
    memory_source src(jpeg);
    jpeg_decompressor d;
    d.error_handler = &errors.handler;
    jpeg_create_decompress(&d);
    codec_helpers::install_source(src, &d);
    int code = -1;
    try {
      jpeg_read_header(&d, 1);
      d.output_color_space = space;
      d.quantize_colors = 1;
      jpeg_start_decompress(&d);
    } catch (const codec_error &e) {
      code = e.code;
    }
    EXPECT_EQ(code, tessera::MSG_NOTIMPL) << space;
    // Runs after the try block, so the decompressor is released whether or not the start threw.
    jpeg_destroy_decompress(&d);
  }
}

// Four-byte pixels through a column range and skipped rows: the samples of a
// full decode at the same places.
TEST(PixelFormats, CroppedAndSkippedRowsKeepTheByteOrder) {
  // 203 x 61 with 2x2 sampling gives odd chroma dimensions under both upsampling modes.
  std::vector<uint8_t> jpeg = library_encode(make_photo(203, 61, 3, 9), sampled(2, 2));
  decode_options full_options;
  full_options.out = CS_BGRA;
  for (bool fancy : {true, false}) {
    full_options.fancy = fancy;
    image full = codec_helpers::decode(jpeg, full_options).img;
    error_recorder errors;
    memory_source src(jpeg);
    jpeg_decompressor d;
    d.error_handler = &errors.handler;
    jpeg_create_decompress(&d);
    codec_helpers::install_source(src, &d);
    jpeg_read_header(&d, 1);
    d.output_color_space = CS_BGRA;
    d.fancy_upsampling = fancy;
    jpeg_start_decompress(&d);
    // x and width are passed by pointer and read back after the call. The comparison below uses
    // the values written back, and output_width gives the length of the read row.
    uint32_t x = 37, width = 90;
    jpeg_crop_scanline(&d, &x, &width);
    ASSERT_EQ(d.output_components, 4);
    // y is taken from output_scanline after the skip, so each row read is matched against the same
    // row of the full decode.
    EXPECT_EQ(jpeg_skip_scanlines(&d, 19), 19u);
    std::vector<uint8_t> row(size_t{d.output_width} * 4);
    while (d.output_scanline < d.output_height) {
      uint32_t y = d.output_scanline;
      sample_row p = row.data();
      ASSERT_EQ(jpeg_read_scanlines(&d, &p, 1), 1u);
      // Compares width*4 bytes starting x pixels into the full BGRA row.
      ASSERT_EQ(std::memcmp(row.data(), full.row(y) + size_t{x} * 4, size_t{width} * 4), 0)
          << (fancy ? "fancy" : "plain") << ", row " << y;
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
  }
}

}  // namespace
