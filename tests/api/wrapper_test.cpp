#include <gtest/gtest.h>

#include "support/test_support.h"
#include "tessera/jpeg.hpp"

namespace {

tessera::image photo(uint32_t w, uint32_t h, int components) {
  testing_support::image src = testing_support::make_photo(w, h, components, 3);
  tessera::image img;
  img.width = w;
  img.height = h;
  img.components = components;
  img.pixels = src.pixels;
  return img;
}

double psnr(const tessera::image &a, const tessera::image &b) {
  testing_support::image x, y;
  x.width = a.width, x.height = a.height, x.components = a.components, x.pixels = a.pixels;
  y.width = b.width, y.height = b.height, y.components = b.components, y.pixels = b.pixels;
  return testing_support::psnr(x, y);
}

TEST(Wrapper, EncodeDecodeRoundTrips) {
  struct Case {
    int components;
    tessera::encode_options options;
    double floor;
  } cases[] = {
      {3, {}, 33.0},
      {3, {95, tessera::chroma::full, true, true, 0, DCT_ISLOW, true, "made by a test"}, 38.0},
      {3, {85, tessera::chroma::half_horizontal, false, false, 4, DCT_FLOAT, true, std::string()}, 34.0},
      {1, tessera::encode_options{}, 36.0},
  };
  for (const Case &k : cases) {
    tessera::image img = photo(97, 61, k.components);
    std::vector<uint8_t> file = tessera::encode(img, k.options);
    tessera::image back = tessera::decode(file);
    EXPECT_EQ(back.width, img.width);
    EXPECT_EQ(back.height, img.height);
    EXPECT_EQ(back.components, k.components);
    EXPECT_EQ(back.space, k.components == 1 ? CS_GRAYSCALE : CS_RGB);
    EXPECT_GT(psnr(back, img), k.floor);
    EXPECT_TRUE(back.warnings.empty());
  }
}

TEST(Wrapper, ScaledAndGrayDecode) {
  std::vector<uint8_t> file = tessera::encode(photo(80, 48, 3));
  tessera::decode_options half;
  half.scale_denominator = 2;
  tessera::image small = tessera::decode(file, half);
  EXPECT_EQ(small.width, 40u);
  EXPECT_EQ(small.height, 24u);
  tessera::decode_options gray;
  gray.output = CS_GRAYSCALE;
  EXPECT_EQ(tessera::decode(file, gray).components, 1);
}

TEST(Wrapper, ErrorsThrowWithCodeAndText) {
  std::vector<uint8_t> junk = {0x89, 0x50, 0x4E, 0x47, 0, 0, 0, 0};
  try {
    tessera::decode(junk);
    FAIL();
  } catch (const tessera::error &e) {
    EXPECT_EQ(e.code(), 53);
    EXPECT_STREQ(e.what(), "Not a JPEG file: starts with 0x89 0x50");
  }
  tessera::image bad = photo(10, 10, 3);
  bad.pixels.pop_back();
  EXPECT_THROW(tessera::encode(bad), std::invalid_argument);
  tessera::image empty;
  empty.components = 3;
  try {
    tessera::encode(empty);
    FAIL();
  } catch (const tessera::error &e) {
    EXPECT_EQ(e.code(), 32);  // an image of zero size
  }
}

TEST(Wrapper, TruncatedFileDecodesWithWarning) {
  std::vector<uint8_t> file = tessera::encode(photo(256, 128, 3));
  file.resize(file.size() * 3 / 4);
  tessera::image back = tessera::decode(file);
  EXPECT_EQ(back.height, 128u);
  bool premature_end = false;
  for (const std::string &w : back.warnings) premature_end |= w == "Premature end of JPEG file";
  EXPECT_TRUE(premature_end);
}

}  // namespace
