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
using tessera_test::level_name;
using tessera_test::vector_levels;
using testing_support::image;

namespace {

using tweak_fn = std::function<void(jpeg_compressor *)>;

// Pins the level straight after create, before parameters are set, so every later stage of this
// record draws on that level's kernels. The tweak runs after set_parameters, so it can replace the
// tables or switches those options chose. Errors go to a recorder instead of the standard handler.
// The result is the whole compressed file.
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
  // The seed comes from the size only, so the same size gives the same pixels in every encode
  // being compared. For example, 45x23 seeds 45*7+23 = 338.
  std::mt19937 rng(width * 7 + height);
  for (uint8_t &p : img.pixels)
    p = extremes ? ((rng() & 1) ? 255 : 0) : static_cast<uint8_t>(rng());
  return img;
}

// Every table entry from a small or a 16-bit range, as a caller may give.
tweak_fn tables_from(uint32_t low, uint32_t high) {
  // The seed is low+high, so every encode of one case, reference and vector levels alike, gets
  // identical tables. For example, with the range 1..2 each entry is 1 + rng()%2.
  return [low, high](jpeg_compressor *c) {
    std::mt19937 rng(low + high);
    for (int slot = 0; slot < 2; slot++) {
      uint32_t values[BLOCK_COEFS];
      for (uint32_t &v : values) v = low + rng() % (high - low + 1);
      // Writes the same kind of random table into slots 0 and 1, drawing fresh values for the
      // second slot.
      jpeg_add_quant_table(c, slot, values, 100, 0);
    }
  };
}

// Used as a tweak, so trellis quantization is switched on after set_parameters has run.
void trellis_on(jpeg_compressor *c) { jpeg_set_trellis_quantization(c, 1); }

// DC of all three with a refinement bit to come, then AC bands of each.
const jpeg_scan_entry script[] = {
    {3, {0, 1, 2, 0}, 0, 0, 0, 1}, {1, {0}, 1, 5, 0, 0},  {1, {0}, 6, 63, 0, 1},
    {1, {1}, 1, 63, 0, 0},         {1, {2}, 1, 63, 0, 0}, {1, {0}, 6, 63, 1, 0},
    {3, {0, 1, 2, 0}, 0, 0, 1, 0},
};

// Each case encodes four images: two photos of odd sizes and two noise images, one of them at the
// extremes. Every image is encoded once at SIMD_NONE as the reference, then at each vector level,
// and the bytes must match exactly.
TEST(EncodeLevels, WholeFilesAreIdenticalAtEveryLevel) {
  struct file_case {
    const char *name;
    int components;
    encode_options o;
    tweak_fn tweak;
  };
  // Starts from default options and applies one lambda, so each case states only what differs from
  // the defaults.
  auto with = [](std::function<void(encode_options &)> set) {
    encode_options o;
    set(o);
    return o;
  };
  // The plain 4:2:0 cases set only quality. Lowering luma_v gives 4:2:2, lowering luma_h gives
  // 4:4:0, lowering both gives 4:4:4, and luma_h = 4 gives 4x2. This mirrors the 2,2 / 2,1 / 1,1
  // factors listed in the next test.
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
      {"trellis", 3, encode_options{}, trellis_on},
      {"trellis q95 4:4:4", 3, with([](encode_options &o) {
         o.quality = 95;
         o.luma_h = o.luma_v = 1;
       }),
       trellis_on},
      {"trellis fast DCT", 3, with([](encode_options &o) { o.method = DCT_IFAST; }), trellis_on},
      {"trellis float DCT", 3, with([](encode_options &o) { o.method = DCT_FLOAT; }), trellis_on},
      {"trellis progressive", 3, with([](encode_options &o) { o.progressive = true; }),
       trellis_on},
      {"trellis 16-bit tables", 3, encode_options{},
       [](jpeg_compressor *c) {
         // Custom tables go in first, then trellis is switched on, so trellis quantization works
         // against those tables.
         tables_from(1, 65535)(c);
         jpeg_set_trellis_quantization(c, 1);
       }},
      {"trellis tables of 1 and 2, fast DCT", 3,
       with([](encode_options &o) { o.method = DCT_IFAST; }),
       [](jpeg_compressor *c) {
         tables_from(1, 2)(c);
         jpeg_set_trellis_quantization(c, 1);
       }},
      {"own scan script", 3, with([](encode_options &o) {
         // The scan count is taken from the array size, so adding a scan to the script needs no
         // second edit.
         o.script = script;
         o.scan_count = sizeof script / sizeof script[0];
       }),
       nullptr},
  };
  // The images are built inside the case loop because each case can use a different component
  // count.
  for (const file_case &c : cases) {
    const image images[] = {testing_support::make_photo(77, 45, c.components, 3),
                            testing_support::make_photo(301, 67, c.components, 4),
                            make_noise(45, 23, c.components, false),
                            make_noise(64, 16, c.components, true)};
    for (const image &img : images) {
      // Each case and image is encoded once on the scalar path to give the reference.
      std::vector<uint8_t> expected = encode_at(img, c.o, c.tweak, SIMD_NONE);
      for (int level : vector_levels()) {
        // ASSERT stops at the first difference, and the message names the case, level and image
        // size.
        ASSERT_EQ(encode_at(img, c.o, c.tweak, level), expected)
            << c.name << " at " << level_name(level) << ", " << img.width << "x" << img.height;
      }
    }
  }
}

// Every RGB byte order compresses to the bytes of the same pixels given as
// RGB, at every level: to YCbCr (the default) at each sampling, to grey and
// to RGB, whatever the filler byte holds.
TEST(EncodeLevels, PixelFormatsEncodeLikeRgbAtEveryLevel) {
  // size is bytes per pixel, and red, green and blue are byte offsets within a pixel. For example,
  // CS_XRGB has 4 bytes with red at 1, green at 2, blue at 3 and the filler at 0.
  struct format {
    color_space space;
    int size, red, green, blue;
  };
  const format formats[] = {
      {CS_BGR, 3, 2, 1, 0},  {CS_RGBX, 4, 0, 1, 2}, {CS_BGRX, 4, 2, 1, 0},
      {CS_XRGB, 4, 1, 2, 3}, {CS_XBGR, 4, 3, 2, 1}, {CS_RGBA, 4, 0, 1, 2},
      {CS_BGRA, 4, 2, 1, 0}, {CS_ARGB, 4, 1, 2, 3}, {CS_ABGR, 4, 3, 2, 1},
  };
  struct coding {
    const char *name;
    color_space coded;  // CS_UNKNOWN: the default
    int luma_h, luma_v;
  };
  // CS_UNKNOWN leaves the coded colour space to jpeg_set_defaults. Only the first component's
  // sampling factors are changed.
  const coding codings[] = {{"4:2:0", CS_UNKNOWN, 2, 2},
                            {"4:2:2", CS_UNKNOWN, 2, 1},
                            {"4:4:4", CS_UNKNOWN, 1, 1},
                            {"grey", CS_GRAYSCALE, 1, 1},
                            {"RGB", CS_RGB, 1, 1}};
  // Fields are set directly rather than through set_parameters, because input_color_space must be
  // the byte order under test. Sampling is written last, after the colour-space call has set up
  // the components.
  auto encode = [](const image &img, color_space space, const coding &k, int level) {
    testing_support::error_recorder errors;
    testing_support::memory_destination dest;
    jpeg_compressor c;
    c.error_handler = &errors.handler;
    jpeg_create_compress(&c);
    pin_kernel_level(reinterpret_cast<jpeg_common *>(&c), level);
    dest.install(&c);
    c.image_width = img.width;
    c.image_height = img.height;
    c.input_component_count = img.components;
    c.input_color_space = space;
    jpeg_set_defaults(&c);
    if (k.coded != CS_UNKNOWN) jpeg_set_colorspace(&c, k.coded);
    c.components[0].h_sampling = k.luma_h;
    c.components[0].v_sampling = k.luma_v;
    jpeg_start_compress(&c, 1);
    codec_helpers::write_rows(&c, img.pixels.data());
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    return dest.bytes();
  };
  // Odd sizes, so that rows end inside a vector step and an MCU.
  const image sources[] = {testing_support::make_photo(77, 45, 3, 3),
                           testing_support::make_photo(301, 19, 3, 4),
                           make_noise(45, 23, 3, false)};
  // SIMD_NONE is added to the list so that the scalar conversion of each byte order is checked
  // against RGB too.
  std::vector<int> levels = vector_levels();
  levels.insert(levels.begin(), SIMD_NONE);
  for (const image &rgb : sources) {
    // One generator per source fills the filler and alpha bytes, so those bytes vary from pixel to
    // pixel.
    std::mt19937 rng(rgb.width);
    for (const format &f : formats) {
      image in = rgb;
      in.components = f.size;
      in.pixels.resize(size_t{rgb.width} * rgb.height * f.size);
      for (size_t i = 0; i < size_t{rgb.width} * rgb.height; i++) {
        uint8_t *p = &in.pixels[i * f.size];
        // Every byte is filled at random first, then the three colour bytes are overwritten. For
        // example, for CS_BGR pixel i gets blue at p[0], green at p[1] and red at p[2].
        for (int b = 0; b < f.size; b++) p[b] = static_cast<uint8_t>(rng());
        p[f.red] = rgb.pixels[i * 3];
        p[f.green] = rgb.pixels[i * 3 + 1];
        p[f.blue] = rgb.pixels[i * 3 + 2];
      }
      for (const coding &k : codings) {
        // The expected bytes come from the plain RGB image on the scalar path. Every format at
        // every level, scalar included, must reproduce them.
        const std::vector<uint8_t> expected = encode(rgb, CS_RGB, k, SIMD_NONE);
        for (int level : levels)
          ASSERT_EQ(encode(in, f.space, k, level), expected)
              << "space " << f.space << " " << k.name << " at " << level_name(level) << ", "
              << rgb.width << "x" << rgb.height;
      }
    }
  }
}

// Covers 3 methods × 100 qualities on one 40x24 noise image. The quality call runs as a tweak
// after set_parameters, so it supplies the tables actually used.
TEST(EncodeLevels, EveryQualityAndMethodIsIdenticalAtEveryLevel) {
  const image img = make_noise(40, 24, 3, false);
  for (dct_method method : {DCT_ISLOW, DCT_IFAST, DCT_FLOAT}) {
    for (int quality = 1; quality <= 100; quality++) {
      encode_options o;
      o.quality = quality;
      o.method = method;
      // Beyond baseline: tables of 16-bit values at the lowest qualities.
      auto unlimited = [quality](jpeg_compressor *c) { jpeg_set_quality(c, quality, 0); };
      std::vector<uint8_t> expected = encode_at(img, o, unlimited, SIMD_NONE);
      for (int level : vector_levels())
        ASSERT_EQ(encode_at(img, o, unlimited, level), expected)
            << "method " << method << ", quality " << quality << " at " << level_name(level);
    }
  }
}

// Raw input skips conversion and downsampling: the DCTs alone.
std::vector<uint8_t> encode_raw_at(uint32_t width, uint32_t height, dct_method method, int level) {
  testing_support::error_recorder errors;
  testing_support::memory_destination dest;
  jpeg_compressor c;
  c.error_handler = &errors.handler;
  jpeg_create_compress(&c);
  pin_kernel_level(reinterpret_cast<jpeg_common *>(&c), level);
  dest.install(&c);
  encode_options o;
  o.method = method;
  o.luma_v = 1;
  codec_helpers::set_parameters(&c, width, height, 3, o);
  jpeg_set_colorspace(&c, CS_YCBCR);
  c.input_color_space = CS_YCBCR;
  c.raw_input = 1;
  jpeg_start_compress(&c, 1);
  std::mt19937 rng(width + height);
  // All row buffers live in one list, grouped by component in order. The index at inside the loop
  // walks them in that same order.
  std::vector<std::vector<uint8_t>> rows;
  std::vector<std::vector<sample_row>> pointers(3);
  // Each raw write takes max_v_sampling block heights of rows, which is one MCU row. Each
  // component supplies its own v_sampling block heights of rows.
  const uint32_t group = static_cast<uint32_t>(c.max_v_sampling) * BLOCK_SIZE;
  for (int ci = 0; ci < 3; ci++) {
    const jpeg_component &comp = c.components[ci];
    const uint32_t n = static_cast<uint32_t>(comp.v_sampling) * BLOCK_SIZE;
    for (uint32_t r = 0; r < n; r++) {
      // Rows are as wide as the component's whole blocks, so the padding past the image edge is
      // filled as well.
      rows.emplace_back(comp.width_in_blocks * BLOCK_SIZE);
      pointers[ci].push_back(nullptr);
    }
  }
  // Every pass refills all rows with fresh random samples and writes one MCU row, until
  // next_scanline reaches the image height.
  while (c.next_scanline < c.image_height) {
    size_t at = 0;
    sample_array planes[3];
    for (int ci = 0; ci < 3; ci++) {
      for (sample_row &p : pointers[ci]) {
        for (uint8_t &v : rows[at]) v = static_cast<uint8_t>(rng());
        p = rows[at++].data();
      }
      planes[ci] = pointers[ci].data();
    }
    jpeg_write_raw_data(&c, planes, group);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return dest.bytes();
}

TEST(EncodeLevels, RawInputIsIdenticalAtEveryLevel) {
  for (dct_method method : {DCT_ISLOW, DCT_IFAST, DCT_FLOAT}) {
    std::vector<uint8_t> expected = encode_raw_at(83, 29, method, SIMD_NONE);
    // Without a size floor, two nearly empty outputs could compare equal and prove nothing about
    // the DCTs.
    ASSERT_GT(expected.size(), 2000u);  // random samples: many bits per block
    for (int level : vector_levels())
      ASSERT_EQ(encode_raw_at(83, 29, method, level), expected)
          << "method " << method << " at " << level_name(level);
  }
}

}  // namespace
