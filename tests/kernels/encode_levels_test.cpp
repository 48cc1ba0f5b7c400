// Whole encodes give the same bytes at every kernel level, over a grid of
// settings: sampling factors, qualities and tables, the three DCTs,
// smoothing, progression, optimized tables, restarts and colour spaces.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <vector>

#include "kernel_levels.h"
#include "support/encode_settings.h"
#include "support/test_support.h"

using namespace tessera;
using codec_helpers::encode_options;
using testing_support::image;
using tessera_test::level_name;
using tessera_test::vector_levels;

namespace {

using tweak_fn = std::function<void(jpeg_compressor *)>;

std::vector<uint8_t> encode_at(const image &img, const encode_options &o, const tweak_fn &tweak,
                               int level) {
  testing_support::error_recorder errors;
  testing_support::memory_destination dest;
  jpeg_compressor c;
  c.error_handler = &errors.handler;
  jpeg_create_compress(&c);
  pin_kernel_level(reinterpret_cast<jpeg_common *>(&c), level);
  dest.install(&c);
  codec_helpers::set_parameters(&c, img.width, img.height, img.components, o);
  if (tweak) tweak(&c);
  jpeg_start_compress(&c, 1);
  codec_helpers::write_rows(&c, img.pixels.data());
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return dest.bytes();
}

// Pixels at random or at the extremes: coefficients at their largest.
image make_noise(uint32_t width, uint32_t height, int components, bool extremes) {
  image img;
  img.width = width;
  img.height = height;
  img.components = components;
  img.pixels.resize(size_t{width} * height * components);
  std::mt19937 rng(width * 7 + height);
  for (uint8_t &p : img.pixels) p = extremes ? ((rng() & 1) ? 255 : 0) : static_cast<uint8_t>(rng());
  return img;
}

// Every table entry from a small or a 16-bit range, as a caller may give.
tweak_fn tables_from(uint32_t low, uint32_t high) {
  return [low, high](jpeg_compressor *c) {
    std::mt19937 rng(low + high);
    for (int slot = 0; slot < 2; slot++) {
      uint32_t values[BLOCK_COEFS];
      for (uint32_t &v : values) v = low + rng() % (high - low + 1);
      jpeg_add_quant_table(c, slot, values, 100, 0);
    }
  };
}

TEST(EncodeLevels, WholeFilesAreIdenticalAtEveryLevel) {
  struct file_case {
    const char *name;
    int components;
    encode_options o;
    tweak_fn tweak;
  };
  auto with = [](std::function<void(encode_options &)> set) {
    encode_options o;
    set(o);
    return o;
  };
  const std::vector<file_case> cases = {
      {"4:2:0 q75", 3, with([](encode_options &o) { o.quality = 75; }), nullptr},
      {"4:2:0 q90", 3, with([](encode_options &o) { o.quality = 90; }), nullptr},
      {"4:2:0 q100", 3, with([](encode_options &o) { o.quality = 100; }), nullptr},
      {"4:2:0 q1", 3, with([](encode_options &o) { o.quality = 1; }), nullptr},
      {"4:2:2", 3, with([](encode_options &o) { o.luma_v = 1; }), nullptr},
      {"4:4:4", 3, with([](encode_options &o) { o.luma_h = o.luma_v = 1; }), nullptr},
      {"4:4:0", 3, with([](encode_options &o) { o.luma_h = 1; }), nullptr},
      {"4x2", 3, with([](encode_options &o) { o.luma_h = 4; }), nullptr},
      {"grey", 1, encode_options{}, nullptr},
      {"RGB to grey", 3, with([](encode_options &o) { o.coded = CS_GRAYSCALE; }), nullptr},
      {"RGB as RGB", 3, with([](encode_options &o) { o.coded = CS_RGB; }), nullptr},
      {"CMYK to YCCK", 4, encode_options{}, nullptr},
      {"CMYK as CMYK", 4, with([](encode_options &o) { o.coded = CS_CMYK; }), nullptr},
      {"fast DCT", 3, with([](encode_options &o) { o.method = DCT_IFAST; }), nullptr},
      {"fast DCT q100 4:4:4", 3, with([](encode_options &o) {
         o.method = DCT_IFAST;
         o.quality = 100;
         o.luma_h = o.luma_v = 1;
       }),
       nullptr},
      {"float DCT", 3, with([](encode_options &o) { o.method = DCT_FLOAT; }), nullptr},
      {"float DCT q100", 3, with([](encode_options &o) {
         o.method = DCT_FLOAT;
         o.quality = 100;
       }),
       nullptr},
      {"smoothing 4:2:0", 3, with([](encode_options &o) { o.smoothing = 30; }), nullptr},
      {"smoothing 100 4:4:4", 3, with([](encode_options &o) {
         o.smoothing = 100;
         o.luma_h = o.luma_v = 1;
       }),
       nullptr},
      {"smoothing 4:2:2", 3, with([](encode_options &o) {
         o.smoothing = 50;
         o.luma_v = 1;
       }),
       nullptr},
      {"smoothing grey", 1, with([](encode_options &o) { o.smoothing = 10; }), nullptr},
      {"progressive", 3, with([](encode_options &o) { o.progressive = true; }), nullptr},
      {"optimized", 3, with([](encode_options &o) { o.optimize = true; }), nullptr},
      {"restarts", 3, with([](encode_options &o) { o.restart_interval = 3; }), nullptr},
      {"tables of 1 and 2", 3, encode_options{}, tables_from(1, 2)},
      {"tables up to 40", 3, encode_options{}, tables_from(1, 40)},
      {"16-bit tables", 3, encode_options{}, tables_from(1, 65535)},
      {"16-bit tables, fast DCT", 3, with([](encode_options &o) { o.method = DCT_IFAST; }),
       tables_from(1, 65535)},
      {"tables of 1 and 2, fast DCT", 3, with([](encode_options &o) { o.method = DCT_IFAST; }),
       tables_from(1, 2)},
      {"16-bit tables, float DCT", 3, with([](encode_options &o) { o.method = DCT_FLOAT; }),
       tables_from(1, 65535)},
  };
  for (const file_case &c : cases) {
    const image images[] = {testing_support::make_photo(77, 45, c.components, 3),
                            testing_support::make_photo(301, 67, c.components, 4),
                            make_noise(45, 23, c.components, false),
                            make_noise(64, 16, c.components, true)};
    for (const image &img : images) {
      std::vector<uint8_t> expected = encode_at(img, c.o, c.tweak, SIMD_NONE);
      for (int level : vector_levels()) {
        ASSERT_EQ(encode_at(img, c.o, c.tweak, level), expected)
            << c.name << " at " << level_name(level) << ", " << img.width << "x" << img.height;
      }
    }
  }
}

}  // namespace
