/*
 * Tests the colour converter by describing a compressor with given input and coded colour spaces,
 * converting one row of pixels and comparing each output component. convert_row sets up the
 * converter, runs convert_rows and reads back the written row; the tests compare its result with
 * fixed colours, with the BT.601 equations in double precision, with the RGB path for CMYK input,
 * and with plain sample copies. The last test checks the error code jinit_color_converter raises
 * for each mismatched description.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <vector>

#include "compress/pipeline_fixture.h"

using pipeline_fixture::compressor;
using testing_support::codec_error;

namespace {

using planes = std::vector<std::vector<uint8_t>>;

// Converts one row of interleaved pixels and returns each output component.
// The output goes to row 1 of a three-row buffer, to check the row offset.
planes convert_row(color_space in_space, int in_count, color_space coded_space,
                   int coded_count, const std::vector<uint8_t> &pixels) {
  compressor f;
  // Width is the pixel count; integer division drops any trailing partial pixel.
  const uint32_t width = static_cast<uint32_t>(pixels.size() / in_count);
  f.describe(width, 1, in_space, in_count, coded_space, {});
  // describe gets no sampling list here, so the coded component count is set directly.
  f.c.component_count = coded_count;
  jinit_color_converter(&f.c);
  f.c.color_converter->start_pass(&f.c);

  std::vector<uint8_t> input(pixels);
  // The single input row is passed by address as a one-row array.
  sample_row in_row = input.data();
  std::vector<sample_array> out(coded_count);
  // Three rows per component, so a wrong row offset would leave row 1 unwritten.
  for (int ci = 0; ci < coded_count; ci++) out[ci] = f.alloc_rows(width, 3);
  f.c.color_converter->convert_rows(&f.c, &in_row, out.data(), 1, 1);

  planes result(coded_count);
  // Only row 1 is read back, where the call was asked to write.
  for (int ci = 0; ci < coded_count; ci++) result[ci].assign(out[ci][1], out[ci][1] + width);
  return result;
}

TEST(ColorConverter, RgbToYccKnownColours) {
  struct Case {
    uint8_t r, g, b, y, cb, cr;
  } cases[] = {
      {255, 255, 255, 255, 128, 128},  // white
      {0, 0, 0, 0, 128, 128},          // black
      {255, 0, 0, 76, 85, 255},        // red: Cr reaches 255, never 256
      {0, 255, 0, 150, 44, 21},        // green
      {0, 0, 255, 29, 255, 107},       // blue: Cb reaches 255
      {128, 128, 128, 128, 128, 128},  // mid grey stays neutral
  };
  std::vector<uint8_t> pixels;
  // Every case becomes one pixel of the same row.
  for (const Case &k : cases) pixels.insert(pixels.end(), {k.r, k.g, k.b});
  planes out = convert_row(CS_RGB, 3, CS_YCBCR, 3, pixels);
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out[0][i], cases[i].y);
    EXPECT_EQ(out[1][i], cases[i].cb);
    EXPECT_EQ(out[2][i], cases[i].cr);
  }
}

// Against the BT.601 equations in double precision, over a grid of colours
// that includes both ends of every channel.
TEST(ColorConverter, RgbToYccMatchesRealArithmetic) {
  std::vector<uint8_t> pixels;
  // Steps of 15 reach 255 exactly, giving 18 values per channel and 18 * 18 * 18 = 5832 pixels.
  for (int r = 0; r <= 255; r += 15)
    for (int g = 0; g <= 255; g += 15)
      for (int b = 0; b <= 255; b += 15)
        pixels.insert(pixels.end(), {uint8_t(r), uint8_t(g), uint8_t(b)});
  planes ycc = convert_row(CS_RGB, 3, CS_YCBCR, 3, pixels);
  planes gray = convert_row(CS_RGB, 3, CS_GRAYSCALE, 1, pixels);
  int worst = 0;
  for (size_t i = 0; i < pixels.size() / 3; i++) {
    double r = pixels[3 * i], g = pixels[3 * i + 1], b = pixels[3 * i + 2];
    double y = 0.299 * r + 0.587 * g + 0.114 * b;
    double cb = -0.168736 * r - 0.331264 * g + 0.5 * b + 128;
    double cr = 0.5 * r - 0.418688 * g - 0.081312 * b + 128;
    // Luma must be the correctly rounded value, within half a unit plus slack; chroma may be off
    // by one.
    EXPECT_NEAR(ycc[0][i], y, 0.5 + 1e-3) << i;
    EXPECT_NEAR(ycc[1][i], cb, 1.0) << i;
    EXPECT_NEAR(ycc[2][i], cr, 1.0) << i;
    // Grayscale output is exactly the luma of the colour conversion.
    EXPECT_EQ(gray[0][i], ycc[0][i]) << i;
    // Tracks the largest Cb distance from the rounded real value.
    worst = std::max(worst, std::abs(int(ycc[1][i]) - int(std::lround(cb))));
  }
  EXPECT_LE(worst, 1);
}

TEST(ColorConverter, CmykToYcckInvertsInkAndKeepsBlack) {
  // Four CMYK pixels; the first has no ink in C, M or Y and a black of 200.
  std::vector<uint8_t> cmyk = {0, 0, 0, 200, 255, 255, 255, 0, 0, 255, 255, 17, 30, 60, 90, 120};
  planes ycck = convert_row(CS_CMYK, 4, CS_YCCK, 4, cmyk);
  // No ink inverts to white, so Y 255 and neutral chroma, with K kept unchanged.
  EXPECT_EQ(ycck[0][0], 255);
  EXPECT_EQ(ycck[1][0], 128);
  EXPECT_EQ(ycck[2][0], 128);
  EXPECT_EQ(ycck[3][0], 200);
  // Each pixel is the YCbCr of the inverted CMY plus the untouched K.
  std::vector<uint8_t> rgb;
  // Inverting C, M and Y gives the RGB that YCCK conversion must match in its first three
  // components.
  for (size_t i = 0; i < cmyk.size(); i += 4)
    rgb.insert(rgb.end(), {uint8_t(255 - cmyk[i]), uint8_t(255 - cmyk[i + 1]),
                           uint8_t(255 - cmyk[i + 2])});
  planes ycc = convert_row(CS_RGB, 3, CS_YCBCR, 3, rgb);
  for (size_t p = 0; p < cmyk.size() / 4; p++) {
    for (int ci = 0; ci < 3; ci++) EXPECT_EQ(ycck[ci][p], ycc[ci][p]) << p << " " << ci;
    EXPECT_EQ(ycck[3][p], cmyk[4 * p + 3]);
  }
}

TEST(ColorConverter, CopiesAndExtractsWithoutChange) {
  struct Case {
    color_space in;
    int in_count;
    color_space coded;
    int coded_count;
  } cases[] = {
      {CS_RGB, 3, CS_RGB, 3},           {CS_YCBCR, 3, CS_YCBCR, 3},
      {CS_CMYK, 4, CS_CMYK, 4},         {CS_YCCK, 4, CS_YCCK, 4},
      {CS_UNKNOWN, 5, CS_UNKNOWN, 5},   {CS_UNKNOWN, 10, CS_UNKNOWN, 10},
      {CS_GRAYSCALE, 1, CS_GRAYSCALE, 1}, {CS_YCBCR, 3, CS_GRAYSCALE, 1},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(testing::Message() << k.in << "->" << k.coded << " x" << k.in_count);
    const int width = 7;
    std::vector<uint8_t> pixels(size_t(width) * k.in_count);
    // A pattern that wraps modulo 256 so neighbouring samples differ.
    for (size_t i = 0; i < pixels.size(); i++) pixels[i] = uint8_t(i * 37 + 11);
    planes out = convert_row(k.in, k.in_count, k.coded, k.coded_count, pixels);
    // ASSERT stops the case before the loop below could index a missing component.
    ASSERT_EQ(out.size(), size_t(k.coded_count));
    // Component c takes sample c of each pixel (grey extraction: sample 0).
    for (int ci = 0; ci < k.coded_count; ci++)
      for (int x = 0; x < width; x++)
        EXPECT_EQ(out[ci][x], pixels[size_t(x) * k.in_count + ci]) << ci << "," << x;
  }
}

TEST(ColorConverter, RefusesMismatchedDescriptions) {
  struct Case {
    color_space in;
    int in_count;
    color_space coded;
    int coded_count;
    int code;
  } cases[] = {
      {CS_RGB, 4, CS_YCBCR, 3, 9},        // RGB needs 3 samples per pixel
      {CS_GRAYSCALE, 3, CS_GRAYSCALE, 1, 9},
      {CS_CMYK, 3, CS_YCCK, 4, 9},
      {CS_UNKNOWN, 0, CS_UNKNOWN, 0, 9},
      {CS_RGB, 3, CS_YCBCR, 4, 10},       // YCbCr has 3 components
      {CS_GRAYSCALE, 1, CS_GRAYSCALE, 2, 10},
      {CS_CMYK, 4, CS_CMYK, 3, 10},
      {CS_GRAYSCALE, 1, CS_RGB, 3, 27},   // no way from grey to colour
      {CS_YCBCR, 3, CS_RGB, 3, 27},
      {CS_RGB, 3, CS_CMYK, 4, 27},
      {CS_CMYK, 4, CS_YCBCR, 3, 27},
      {CS_YCCK, 4, CS_CMYK, 4, 27},
      {CS_UNKNOWN, 4, CS_UNKNOWN, 3, 27}, // unknown spaces must match in count
      {CS_RGB, 3, CS_UNKNOWN, 3, 27},
      {CS_RGBA, 3, CS_YCBCR, 3, 9},       // 4-byte orders need 4 samples per pixel
      {CS_BGR, 4, CS_YCBCR, 3, 9},
      {CS_BGRX, 4, CS_CMYK, 4, 27},
      {CS_XBGR, 4, CS_UNKNOWN, 4, 27},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(testing::Message() << k.in << "/" << k.in_count << "->" << k.coded << "/"
                                    << k.coded_count);
    compressor f;
    f.describe(8, 8, k.in, k.in_count, k.coded, {});
    f.c.component_count = k.coded_count;
    // The error is expected from jinit_color_converter itself, before any start_pass.
    try {
      jinit_color_converter(&f.c);
      ADD_FAILURE() << "accepted";
    } catch (const codec_error &e) {
      EXPECT_EQ(e.code, k.code);
    }
  }
}

}  // namespace
