// The hand-built files the decompression tests use are checked against the
// independent stb decoder: its pixels must match a plain floating-point
// inverse DCT of the coefficients we coded. This keeps the test writer and
// our decoder from sharing a misreading of the format.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "support/jpeg_builder.h"

using namespace testing_support;

namespace {

// Reference inverse DCT of the dequantized coefficients (ISO/IEC 10918-1
// A.3.3), rounded and clamped, for a one-component image.
image reference_pixels(const coef_image &img) {
  const coef_plane &p = img.planes[0];
  const auto &q = img.quant_tables[img.components[0].quant_slot];
  image out;
  out.width = img.width;
  out.height = img.height;
  out.components = 1;
  out.pixels.assign(size_t{img.width} * img.height, 0);
  const double pi = std::acos(-1.0);
  for (uint32_t br = 0; br < p.height_in_blocks; br++) {
    for (uint32_t bc = 0; bc < p.width_in_blocks; bc++) {
      const coef_block8 &b = p.at(br, bc);
      for (int y = 0; y < 8; y++) {
        for (int x = 0; x < 8; x++) {
          double sum = 0;
          for (int v = 0; v < 8; v++) {
            for (int u = 0; u < 8; u++) {
              double cu = u == 0 ? std::sqrt(0.5) : 1.0;
              double cv = v == 0 ? std::sqrt(0.5) : 1.0;
              sum += cu * cv * b[v * 8 + u] * q[v * 8 + u] *
                     std::cos((2 * x + 1) * u * pi / 16) * std::cos((2 * y + 1) * v * pi / 16);
            }
          }
          uint32_t px = bc * 8 + x, py = br * 8 + y;
          if (px >= img.width || py >= img.height) continue;
          double value = std::round(sum / 4 + 128);
          out.pixels[size_t{py} * img.width + px] =
              static_cast<uint8_t>(std::clamp(value, 0.0, 255.0));
        }
      }
    }
  }
  return out;
}

TEST(BuilderOracle, StbDecodesTheBuiltFilesToTheCodedImage) {
  coef_image img = make_gray(45, 29, 5, false);
  image expected = reference_pixels(img);
  struct variant {
    const char *name;
    bool progressive;
    build_options options;
  };
  build_options restarts;
  restarts.restart_interval = 2;
  build_options optimized;
  optimized.optimize = true;
  build_options both = optimized;
  both.restart_interval = 3;
  const variant variants[] = {
      {"baseline", false, {}},
      {"baseline restarts", false, restarts},
      {"baseline optimized", false, optimized},
      {"progressive standard tables", true, {}},
      {"progressive optimized restarts", true, both},
  };
  for (const variant &v : variants) {
    SCOPED_TRACE(v.name);
    std::vector<uint8_t> jpeg = v.progressive
                                    ? build_progressive(img, standard_progression(1), v.options)
                                    : build_sequential(img, v.options);
    image decoded;
    ASSERT_TRUE(stb_decode(jpeg, &decoded, 1));
    ASSERT_EQ(decoded.width, img.width);
    ASSERT_EQ(decoded.height, img.height);
    int worst = 0;
    for (size_t i = 0; i < decoded.pixels.size(); i++)
      worst = std::max(worst, std::abs(decoded.pixels[i] - expected.pixels[i]));
    EXPECT_LE(worst, 3);
    EXPECT_LT(mean_abs_diff(decoded, expected), 0.5);
  }
}

}  // namespace
