// Rate-distortion optimized quantization: the block search finds the
// cheapest choice, and whole files come out smaller at nearly the same
// quality, readable by an independent decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>

#include "compress/compress_helpers.h"
#include "compress/rd_quantizer.h"
#include "kernels/entropy.h"
#include "support/image_files.h"

using compress_helpers::options;
using compress_helpers::session;
using testing_support::image;

namespace {

// ---- The block search against every choice ----

// Squared error plus lambda times bits of a block's AC values, coded the
// way the sequential Huffman coder codes them.
double block_cost(const tessera::rd_component &rd, const float *quotients, const coef *block) {
  double error = 0, bits = 0;
  int run = 0;
  for (int k = 1; k < BLOCK_COEFS; k++) {
    const int n = tessera::ZIGZAG_NATURAL[k];
    const double e = std::fabs(quotients[n]) - std::abs(block[n]);
    error += rd.weight[n] * e * e;
    if (block[n] == 0) {
      run++;
      continue;
    }
    for (; run >= 16; run -= 16) bits += rd.ac_bits[0xF0];
    int size = 0;
    for (int m = std::abs(block[n]); m != 0; m >>= 1) size++;
    bits += rd.ac_bits[(run << 4) | size];
    run = 0;
  }
  if (run > 0) bits += rd.ac_bits[0x00];
  return error + rd.lambda * bits;
}

// Every choice of each kept coefficient among zero and its magnitude
// rounded down and up; the least cost.
double cheapest(const tessera::rd_component &rd, const float *quotients, const coef *plain) {
  std::vector<int> kept;
  for (int n = 1; n < BLOCK_COEFS; n++)
    if (plain[n] != 0) kept.push_back(n);
  double best = 1e300;
  coef block[BLOCK_COEFS] = {};
  std::function<void(size_t)> walk = [&](size_t i) {
    if (i == kept.size()) {
      best = std::min(best, block_cost(rd, quotients, block));
      return;
    }
    const int n = kept[i];
    const int v1 = std::abs(plain[n]);
    const int sign = plain[n] < 0 ? -1 : 1;
    const int down = static_cast<int>(std::floor(std::fabs(quotients[n])));
    for (int v : {0, down, down + 1}) {
      if (v > v1) continue;
      block[n] = static_cast<coef>(sign * v);
      walk(i + 1);
    }
    block[n] = 0;
  };
  walk(0);
  return best;
}

TEST(RdQuantizer, BlockSearchFindsTheCheapestChoice) {
  std::mt19937 rng(23);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  int searched = 0;
  for (int trial = 0; trial < 300; trial++) {
    tessera::rd_component rd;
    for (float &w : rd.weight) w = 1.0f + 50.0f * unit(rng);
    // Code lengths 2..16; a few symbols without a code.
    int lengths[256];
    for (int &l : lengths) l = (rng() % 40 == 0) ? 0 : 2 + static_cast<int>(rng() % 15);
    const float lambdas[] = {0.0f, 0.5f, 4.0f, 30.0f};
    tessera::set_rd_costs(&rd, lengths, lambdas[trial % 4]);

    // Up to 8 coefficients plain rounding keeps, anywhere in the block
    // (long runs, position 63); the rest below one half.
    float quotients[BLOCK_COEFS];
    coef plain[BLOCK_COEFS];
    for (int n = 0; n < BLOCK_COEFS; n++) {
      quotients[n] = (unit(rng) - 0.5f) * 0.98f;
      plain[n] = 0;
    }
    const int count = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < count; i++) {
      const int n = (trial % 5 == 0 && i == 0) ? 63 : 1 + static_cast<int>(rng() % 63);
      const float magnitude = 0.5f + unit(rng) * (trial % 3 == 0 ? 40.0f : 3.0f);
      const float sign = (rng() & 1) ? -1.0f : 1.0f;
      quotients[n] = sign * magnitude;
      plain[n] = static_cast<coef>(sign * std::floor(magnitude + 0.5f));
    }
    quotients[0] = 12.3f;
    plain[0] = 12;

    coef out[BLOCK_COEFS];
    uint64_t live = 0;
    for (int k = 1; k < BLOCK_COEFS; k++)
      if (plain[tessera::ZIGZAG_NATURAL[k]] != 0) live |= uint64_t{1} << k;
    std::copy(plain, plain + BLOCK_COEFS, out);
    tessera::rd_quantize_block(&rd, live, quotients, out);
    EXPECT_EQ(out[0], 12) << "trial " << trial;
    for (int n = 1; n < BLOCK_COEFS; n++) {
      // Each value is zero or one of the two nearest, with its sign.
      const int v = std::abs(out[n]), p = std::abs(plain[n]);
      EXPECT_TRUE(v == 0 || v == p || v == p - 1) << "trial " << trial << " at " << n;
      if (out[n] != 0) {
        EXPECT_EQ(out[n] < 0, plain[n] < 0);
      }
    }
    const double found = block_cost(rd, quotients, out);
    const double best = cheapest(rd, quotients, plain);
    EXPECT_LE(found, best * (1 + 1e-5) + 1e-3) << "trial " << trial;
    if (rd.lambda == 0.0f) {
      // Free bits: plain rounding is the least error.
      for (int n = 1; n < BLOCK_COEFS; n++) EXPECT_EQ(out[n], plain[n]) << "trial " << trial;
    }
    searched++;
  }
  EXPECT_EQ(searched, 300);
}

// ---- Whole files ----

image astronaut() {
  image full;
  std::string reason;
  const std::vector<uint8_t> bytes =
      testing_support::read_file(std::string(TESSERA_SOURCE_DIR) + "/samples/astronaut.ppm");
  EXPECT_TRUE(testing_support::stb_decode_image(bytes, &full, 3, &reason)) << reason;
  return full;
}

image to_gray(const image &rgb) {
  image g;
  g.width = rgb.width;
  g.height = rgb.height;
  g.components = 1;
  g.pixels.resize(size_t{rgb.width} * rgb.height);
  for (size_t i = 0; i < g.pixels.size(); i++)
    g.pixels[i] = static_cast<uint8_t>(
        (77 * rgb.pixels[3 * i] + 150 * rgb.pixels[3 * i + 1] + 29 * rgb.pixels[3 * i + 2]) >> 8);
  return g;
}

std::vector<uint8_t> compress_with(image &img, const options &o, bool trellis) {
  session s;
  s.configure(img.width, img.height, o);
  jpeg_set_trellis_quantization(&s.c, trellis ? 1 : 0);
  jpeg_start_compress(&s.c, 1);
  s.write_all(img, o.rows_per_call);
  jpeg_finish_compress(&s.c);
  return s.dest.data;
}

// On the bundled photograph: measured savings and PSNR changes (stb's
// decode against the source) with a margin, not targets.
TEST(RdQuantizer, PhotoFilesAreSmallerAtNearlyTheSameQuality) {
  struct file_case {
    const char *name;
    bool gray;
    int quality;
    bool optimize, progressive;
    dct_method dct;
    double min_saving;  // fraction of the plain file's bytes
    double max_drop;    // dB below the plain file's PSNR
  };
  const file_case cases[] = {
      {"q50", false, 50, false, false, DCT_ISLOW, 0.12, 0.40},
      {"q75", false, 75, false, false, DCT_ISLOW, 0.085, 0.21},
      {"q90", false, 90, false, false, DCT_ISLOW, 0.065, 0.15},
      {"q75 optimized", false, 75, true, false, DCT_ISLOW, 0.085, 0.21},
      {"q75 progressive", false, 75, true, true, DCT_ISLOW, 0.07, 0.21},
      {"q90 progressive", false, 90, true, true, DCT_ISLOW, 0.05, 0.15},
      {"q75 fast DCT", false, 75, false, false, DCT_IFAST, 0.085, 0.21},
      {"q75 float DCT", false, 75, false, false, DCT_FLOAT, 0.085, 0.21},
      {"grey q75", true, 75, false, false, DCT_ISLOW, 0.085, 0.25},
  };
  image rgb = astronaut();
  ASSERT_EQ(rgb.width, 512u);
  image gray = to_gray(rgb);
  for (const file_case &k : cases) {
    SCOPED_TRACE(k.name);
    image &img = k.gray ? gray : rgb;
    options o;
    if (k.gray) {
      o.in_space = CS_GRAYSCALE;
      o.in_components = 1;
    }
    o.quality = k.quality;
    o.optimize = k.optimize;
    o.progressive = k.progressive;
    o.dct = k.dct;
    const std::vector<uint8_t> plain = compress_with(img, o, false);
    const std::vector<uint8_t> rd = compress_with(img, o, true);
    image plain_out, rd_out;
    ASSERT_TRUE(testing_support::stb_decode(plain, &plain_out));
    ASSERT_TRUE(testing_support::stb_decode(rd, &rd_out));
    const double plain_psnr = testing_support::psnr(img, plain_out);
    const double rd_psnr = testing_support::psnr(img, rd_out);
    const double saving = 1.0 - double(rd.size()) / double(plain.size());
    EXPECT_GE(saving, k.min_saving) << plain.size() << " -> " << rd.size();
    EXPECT_GE(rd_psnr, plain_psnr - k.max_drop) << plain_psnr << " -> " << rd_psnr;
  }
}

// Through a destination that suspends every other flush, and with rows
// given a few at a time, the file is the same.
TEST(RdQuantizer, SuspendingDestinationGivesTheSameFile) {
  image img = testing_support::make_photo(161, 93, 3, 7);
  options o;
  o.rows_per_call = 16;
  const std::vector<uint8_t> whole = compress_with(img, o, true);
  for (size_t window : {700u, 1500u}) {
    session s(window);
    s.dest.suspend = true;
    o.rows_per_call = 5;
    s.configure(img.width, img.height, o);
    jpeg_set_trellis_quantization(&s.c, 1);
    jpeg_start_compress(&s.c, 1);
    s.write_all(img, o.rows_per_call);
    jpeg_finish_compress(&s.c);
    EXPECT_GE(s.dest.flushes, 1);
    EXPECT_EQ(s.dest.data, whole) << "window " << window;
  }
}

// Switched on and off again, a record writes plain rounding's bytes.
TEST(RdQuantizer, OffAgainGivesPlainBytes) {
  image img = testing_support::make_photo(97, 61, 3, 5);
  for (bool optimize : {false, true}) {
    options o;
    o.optimize = optimize;
    const std::vector<uint8_t> plain = compress_helpers::compress(img, o);
    session s;
    s.configure(img.width, img.height, o);
    jpeg_set_trellis_quantization(&s.c, 1);
    jpeg_start_compress(&s.c, 1);
    s.write_all(img, o.rows_per_call);
    jpeg_finish_compress(&s.c);
    const std::vector<uint8_t> with_rd = s.dest.data;
    EXPECT_NE(with_rd, plain);
    s.dest.data.clear();
    jpeg_set_trellis_quantization(&s.c, 0);
    EXPECT_EQ(s.compress(img, o), plain) << "optimize " << optimize;
  }
}

}  // namespace
