// The coded color space guessed from the header, and the output defaults
// chosen once the first SOS has been read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "support/jpeg_builder.h"

using namespace testing_support;

namespace {

// Codes as the error recorder collects them. The first is looked for among traces, the second
// among warnings.
constexpr int TRACE_UNKNOWN_IDS = 111;
constexpr int WARN_ADOBE_TRANSFORM = 114;

// Single marker segments taken from a fresh writer, passed to header_only as extra markers.
std::vector<uint8_t> jfif_segment() { return byte_writer().jfif().bytes; }
std::vector<uint8_t> adobe_segment(int transform) { return byte_writer().adobe(transform).bytes; }

// Every component is 1x1 with zeros in the remaining fields, so the ids are the only thing that
// varies.
std::vector<component_spec> components_with_ids(std::vector<int> ids) {
  std::vector<component_spec> c;
  for (int id : ids) c.push_back({id, 1, 1, 0, 0, 0});
  return c;
}

// One header to build, together with the color spaces, warning and trace that jpeg_read_header
// must produce for it.
struct guess_case {
  const char *name;
  std::vector<int> ids;
  std::vector<std::vector<uint8_t>> markers;
  color_space coded, output;
  int warning;  // expected warning, or 0 for none
  // Whether TRACE_UNKNOWN_IDS must appear among the traces; of all the rows, only ids 0 1 2 expect
  // it.
  bool unknown_ids_trace;
};

TEST(HeaderDefaults, ColorSpaceGuessTable) {
  // Read down the rows: with three components, JFIF decides even when Adobe is present. Without
  // markers, 'R','G','B' means RGB, while 1 2 3 and 0 1 2 mean YCbCr. Adobe transform 0 means RGB
  // or CMYK. Any other transform means YCbCr or YCCK, warned for 7, and for 5 and 1 with four
  // components. Two or five components stay unknown.
  const guess_case cases[] = {
      {"gray", {1}, {}, CS_GRAYSCALE, CS_GRAYSCALE, 0, false},
      {"gray with JFIF", {7}, {jfif_segment()}, CS_GRAYSCALE, CS_GRAYSCALE, 0, false},
      {"3 with JFIF beats Adobe and RGB ids", {'R', 'G', 'B'}, {jfif_segment(), adobe_segment(0)},
       CS_YCBCR, CS_RGB, 0, false},
      {"3 Adobe transform 0", {1, 2, 3}, {adobe_segment(0)}, CS_RGB, CS_RGB, 0, false},
      {"3 Adobe transform 1", {'R', 'G', 'B'}, {adobe_segment(1)}, CS_YCBCR, CS_RGB, 0, false},
      {"3 Adobe transform 7", {1, 2, 3}, {adobe_segment(7)}, CS_YCBCR, CS_RGB,
       WARN_ADOBE_TRANSFORM, false},
      {"3 ids 1 2 3", {1, 2, 3}, {}, CS_YCBCR, CS_RGB, 0, false},
      {"3 ids R G B", {'R', 'G', 'B'}, {}, CS_RGB, CS_RGB, 0, false},
      {"3 ids 0 1 2", {0, 1, 2}, {}, CS_YCBCR, CS_RGB, 0, true},
      {"4 Adobe transform 0", {1, 2, 3, 4}, {adobe_segment(0)}, CS_CMYK, CS_CMYK, 0, false},
      {"4 Adobe transform 2", {1, 2, 3, 4}, {adobe_segment(2)}, CS_YCCK, CS_CMYK, 0, false},
      {"4 Adobe transform 5", {1, 2, 3, 4}, {adobe_segment(5)}, CS_YCCK, CS_CMYK,
       WARN_ADOBE_TRANSFORM, false},
      {"4 Adobe transform 1", {1, 2, 3, 4}, {adobe_segment(1)}, CS_YCCK, CS_CMYK,
       WARN_ADOBE_TRANSFORM, false},
      {"4 without Adobe", {1, 2, 3, 4}, {jfif_segment()}, CS_CMYK, CS_CMYK, 0, false},
      {"2 components", {1, 2}, {jfif_segment()}, CS_UNKNOWN, CS_UNKNOWN, 0, false},
      {"5 components", {1, 2, 3, 4, 5}, {adobe_segment(0)}, CS_UNKNOWN, CS_UNKNOWN, 0, false},
  };
  for (const guess_case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> jpeg = header_only(components_with_ids(c.ids), c.markers);
    error_recorder errors;
    jpeg_decompressor d;
    // The struct is zeroed and given the recorder's handler before jpeg_create_decompress, so any
    // diagnostics land in errors.
    std::memset(&d, 0, sizeof d);
    d.error_handler = &errors.handler;
    jpeg_create_decompress(&d);
    memory_source src(jpeg);
    src.install(&d);
    ASSERT_EQ(jpeg_read_header(&d, 1), READ_HEADER_OK);
    EXPECT_EQ(d.coded_color_space, c.coded);
    EXPECT_EQ(d.output_color_space, c.output);
    if (c.warning != 0) {
      // The list must hold exactly this one warning, not just contain it.
      EXPECT_EQ(errors.warnings, std::vector<int>{c.warning});
    } else {
      EXPECT_TRUE(errors.warnings.empty());
    }
    // Other traces may be logged too, so only the presence of this code is checked.
    bool traced = std::count(errors.traces.begin(), errors.traces.end(), TRACE_UNKNOWN_IDS) > 0;
    EXPECT_EQ(traced, c.unknown_ids_trace);
    jpeg_destroy_decompress(&d);
  }
}

TEST(HeaderDefaults, OutputParametersAreReset) {
  std::vector<uint8_t> jpeg = header_only(components_with_ids({1, 2, 3}), {jfif_segment()});
  error_recorder errors;
  jpeg_decompressor d;
  std::memset(&d, 0, sizeof d);
  d.error_handler = &errors.handler;
  jpeg_create_decompress(&d);
  // Leftovers an application might have set on an earlier image.
  d.scale_numerator = 3;
  d.scale_denominator = 7;
  d.output_gamma = 2.2;
  d.buffered_image = 1;
  d.raw_output = 1;
  d.dct_method = DCT_FLOAT;
  d.fancy_upsampling = 0;
  d.block_smoothing = 0;
  d.quantize_colors = 1;
  d.dither_mode = DITHER_NONE;
  d.two_pass_quantize = 0;
  d.desired_colors = 12;
  d.enable_one_pass_quant = d.enable_external_quant = d.enable_two_pass_quant = 1;
  memory_source src(jpeg);
  src.install(&d);
  // The defaults are set while the header is read, so each leftover above must be overwritten by
  // this call.
  ASSERT_EQ(jpeg_read_header(&d, 1), READ_HEADER_OK);
  EXPECT_EQ(d.global_state, D_HEADER_READY);
  EXPECT_EQ(d.scale_numerator, 1u);
  EXPECT_EQ(d.scale_denominator, 1u);
  EXPECT_EQ(d.output_gamma, 1.0);
  EXPECT_FALSE(d.buffered_image);
  EXPECT_FALSE(d.raw_output);
  EXPECT_EQ(d.dct_method, DCT_ISLOW);
  EXPECT_TRUE(d.fancy_upsampling);
  EXPECT_TRUE(d.block_smoothing);
  EXPECT_FALSE(d.quantize_colors);
  EXPECT_EQ(d.dither_mode, DITHER_FS);
  EXPECT_TRUE(d.two_pass_quantize);
  EXPECT_EQ(d.desired_colors, 256);
  EXPECT_EQ(d.colormap, nullptr);
  EXPECT_FALSE(d.enable_one_pass_quant || d.enable_external_quant || d.enable_two_pass_quant);
  // Header fields.
  EXPECT_EQ(d.image_width, 16u);
  EXPECT_EQ(d.image_height, 16u);
  EXPECT_EQ(d.component_count, 3);
  EXPECT_TRUE(d.seen_jfif_marker);
  EXPECT_EQ(d.jfif_major_version, 1);
  EXPECT_EQ(d.jfif_minor_version, 1);
  // The reader stops at the first SOS, so the scan number is 1 and input is not yet complete.
  EXPECT_EQ(d.input_scan_number, 1);
  EXPECT_FALSE(jpeg_has_multiple_scans(&d));
  EXPECT_FALSE(jpeg_input_complete(&d));
  jpeg_destroy_decompress(&d);
}

}  // namespace
