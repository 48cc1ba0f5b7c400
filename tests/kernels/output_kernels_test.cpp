// The output family: every vector kernel gives the scalar reference's bytes,
// on random rows and extremes at every tail width, over every YCbCr input,
// and in whole decodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "kernel_levels.h"
#include "kernels/scalar/output_scalar.h"
#include "support/codec_helpers.h"
#include "support/test_support.h"

using namespace tessera;
using tessera_test::level_name;
using tessera_test::vector_levels;

namespace {

using row = std::vector<uint8_t>;

// Five row patterns: random bytes from a seeded generator, the constant extremes 0 and 255, bytes
// flipping between 0 and 255, and a ramp that wraps.
enum class fill { random, zeros, full, alternating, ramp };
constexpr fill all_fills[] = {fill::random, fill::zeros, fill::full, fill::alternating,
                              fill::ramp};

// Input rows are exactly as long as the kernel reads, so a read past them
// shows under the address sanitizer.
row make_row(size_t length, fill f, uint32_t seed) {
  row r(length);
  // A fresh generator per row, seeded by the caller, makes each row depend only on (length, f,
  // seed), so a failing case reproduces on its own.
  std::mt19937 rng(seed);
  for (size_t i = 0; i < length; i++) {
    switch (f) {
      case fill::random: r[i] = static_cast<uint8_t>(rng()); break;
      case fill::zeros: r[i] = 0; break;
      case fill::full: r[i] = 255; break;
      // The phase follows the parity of seed: with seed 3, i = 0 gives (0 + 3) & 1 = 1, so the row
      // runs 255, 0, 255, ...
      case fill::alternating: r[i] = ((i + seed) & 1) ? 255 : 0; break;
      // Wraps modulo 256: with seed 1, i = 0 gives 31, i = 32 gives 255, and i = 33 gives 262,
      // stored as 6.
      case fill::ramp: r[i] = static_cast<uint8_t>(i * 7 + seed * 31); break;
    }
  }
  return r;
}

// Every tail length of both vector widths, and a few long rows.
std::vector<uint32_t> widths(uint32_t from = 1) {
  std::vector<uint32_t> w;
  // The default from = 1 gives the 65 widths 1 through 65; from = 2 drops width 1 for tests that
  // need at least two columns.
  for (uint32_t n = from; n <= 65; n++) w.push_back(n);
  // 2304 + 7 = 2311; these seven long widths follow the short ones, so the default list holds 72
  // widths.
  for (uint32_t n : {95u, 127u, 128u, 129u, 255u, 1001u, 2304u + 7u}) w.push_back(n);
  return w;
}

// Output buffers: the bytes written plus a guard, all compared.
constexpr size_t guard = 64;
// Both buffers of a comparison start as the same 0xA5-filled copy, so a guard byte that one kernel
// changes and the other does not shows up as a mismatch.
row fresh_output(size_t written) { return row(written + guard, 0xA5); }

// SIMD_NONE selects the scalar reference table that every vector level is compared against.
const output_kernels &at(int level) { return kernel_table_for(level)->output; }

// One row of the colour test's table: kernel is a member pointer, so one loop calls every entry;
// components counts input planes and pixel_size counts output bytes per pixel.
struct color_case {
  const char *name;
  color_row_kernel output_kernels::*kernel;
  int components;
  int pixel_size;
};

// gray_rgb reads one plane but writes three bytes per pixel, so the output length comes from
// pixel_size and not from components.
const color_case color_cases[] = {
    {"ycc_rgb", &output_kernels::ycc_rgb, 3, 3},
    {"ycck_cmyk", &output_kernels::ycck_cmyk, 4, 4},
    {"gray_rgb", &output_kernels::gray_rgb, 1, 3},
    {"interleave3", &output_kernels::interleave3, 3, 3},
    {"interleave4", &output_kernels::interleave4, 4, 4},
};

TEST(OutputKernels, ColourRowsMatchTheReference) {
  for (const color_case &c : color_cases) {
    for (int level : vector_levels()) {
      for (uint32_t width : widths()) {
        for (fill f : all_fills) {
          // planes owns the input rows, and in holds pointers only to the first `components` of
          // them.
          std::vector<row> planes;
          const sample *in[4];
          // Seeds are width * 4 + ci: at width 10 the three planes of ycc_rgb use seeds 40, 41 and
          // 42.
          for (int ci = 0; ci < c.components; ci++) {
            // Different seeds per plane, so the channels differ.
            planes.push_back(make_row(width, f, width * 4 + static_cast<uint32_t>(ci)));
          }
          // The pointers are taken only once every plane has been pushed.
          for (int ci = 0; ci < c.components; ci++) in[ci] = planes[ci].data();
          // The output is width * pixel_size bytes plus the guard: ycck_cmyk at width 10 gives 40
          // + 64 = 104 bytes.
          row expected = fresh_output(size_t{width} * c.pixel_size);
          // got starts as a copy of expected, so the guard bytes are identical before either
          // kernel runs.
          row got = expected;
          (at(SIMD_NONE).*c.kernel)(in, expected.data(), width);
          (at(level).*c.kernel)(in, got.data(), width);
          // The fill prints as its position in the enum, from 0 for random up to 4 for ramp.
          ASSERT_EQ(got, expected) << c.name << " at " << level_name(level) << ", width "
                                   << width << ", fill " << static_cast<int>(f);
        }
      }
    }
  }
}

// All 2^24 (Y, Cb, Cr) triples: the vector arithmetic equals the scalar
// tables and clamp for every input.
TEST(OutputKernels, ColourArithmeticMatchesTheTablesForEveryInput) {
  // 65536 = 256 * 256 columns, so each (Cb, Cr) pair occurs exactly once in a row.
  constexpr uint32_t width = 65536;
  row cb(width), cr(width), y(width), k = make_row(width, fill::random, 7);
  for (uint32_t i = 0; i < width; i++) {
    // Cb is the low byte of the column and Cr the high byte: column 0x1234 holds Cb 0x34 and Cr
    // 0x12.
    cb[i] = static_cast<uint8_t>(i);
    cr[i] = static_cast<uint8_t>(i >> 8);
  }
  // Four bytes per pixel fits both kernels. ycc_rgb fills only the first three quarters, and the
  // rest keeps what the last ycck_cmyk call wrote. That is zero at first and is already asserted
  // equal in both buffers afterwards.
  row expected(width * 4), got(width * 4);
  for (int level : vector_levels()) {
    // Each shift moves luma by one, so over 256 shifts every column sees every Y value, and all
    // 2^24 triples are covered.
    for (int shift = 0; shift < 256; shift++) {
      // With shift 5, column 0x1234 gets Y = 0x39.
      for (uint32_t i = 0; i < width; i++) y[i] = static_cast<uint8_t>(i + shift);
      // The fourth pointer, k, is read only by ycck_cmyk.
      const sample *in[4] = {y.data(), cb.data(), cr.data(), k.data()};
      for (auto kernel : {&output_kernels::ycc_rgb, &output_kernels::ycck_cmyk}) {
        (at(SIMD_NONE).*kernel)(in, expected.data(), width);
        (at(level).*kernel)(in, got.data(), width);
        ASSERT_EQ(got, expected) << level_name(level) << ", luma shift " << shift;
      }
    }
  }
}

TEST(OutputKernels, ReplicationMatchesTheReference) {
  for (int level : vector_levels()) {
    for (uint32_t count : widths()) {
      for (fill f : all_fills) {
        // count serves both as the row length and as the seed.
        row in = make_row(count, f, count);
        // Replication writes two samples per input sample, so 2 * count bytes come before the
        // guard.
        row expected = fresh_output(2 * size_t{count});
        row got = expected;
        at(SIMD_NONE).h2v1(in.data(), expected.data(), count);
        at(level).h2v1(in.data(), got.data(), count);
        ASSERT_EQ(got, expected) << level_name(level) << ", count " << count;
      }
    }
  }
}

// The triangle filters read columns 0 .. width - 1 of each row and write
// 2 * width samples; the edges use their own weights.
TEST(OutputKernels, FancyUpsamplingMatchesTheReference) {
  for (int level : vector_levels()) {
    // The widths start at 2, so each row has a first column and a last column that are distinct.
    for (uint32_t width : widths(2)) {
      for (fill f : all_fills) {
        // Only the row above varies over these three patterns; the row below is always random.
        for (fill g : {fill::random, fill::full, fill::zeros}) {
          row above = make_row(width, g, width), middle = make_row(width, f, width + 1);
          row below = make_row(width, fill::random, width + 2);
          // All four output buffers start as copies of one guarded buffer.
          row expected_upper = fresh_output(2 * size_t{width}), expected_lower = expected_upper;
          row upper = expected_upper, lower = expected_upper;
          at(SIMD_NONE).fancy_h2v2(above.data(), middle.data(), below.data(),
                                   expected_upper.data(), expected_lower.data(), width);
          at(level).fancy_h2v2(above.data(), middle.data(), below.data(), upper.data(),
                               lower.data(), width);
          ASSERT_EQ(upper, expected_upper) << "h2v2 at " << level_name(level) << ", width " << width;
          ASSERT_EQ(lower, expected_lower) << "h2v2 at " << level_name(level) << ", width " << width;
        }
        // After the h2v2 checks, the one-row filter runs on a fresh row with the same fill and
        // seed.
        row in = make_row(width, f, width);
        row expected = fresh_output(2 * size_t{width});
        row got = expected;
        at(SIMD_NONE).fancy_h2v1(in.data(), expected.data(), width);
        at(level).fancy_h2v1(in.data(), got.data(), width);
        ASSERT_EQ(got, expected) << "h2v1 at " << level_name(level) << ", width " << width;
      }
    }
  }
}

// The merged upsamplers read `width` luma and (width + 1) / 2 chroma samples.
TEST(OutputKernels, MergedUpsamplingMatchesTheReference) {
  for (int level : vector_levels()) {
    for (uint32_t width : widths()) {
      for (fill f : all_fills) {
        // Each chroma sample covers two luma columns, rounded up: width 5 gives 3 and width 4
        // gives 2.
        uint32_t chroma = (width + 1) / 2;
        row y0 = make_row(width, f, width), y1 = make_row(width, fill::random, width + 1);
        row cb = make_row(chroma, f, width + 2), cr = make_row(chroma, f, width + 3);
        // Three output bytes per pixel plus the guard, with all four buffers starting identical.
        row expected0 = fresh_output(size_t{width} * 3), expected1 = expected0;
        row got0 = expected0, got1 = expected0;
        at(SIMD_NONE).merged_h2v1(y0.data(), cb.data(), cr.data(), expected0.data(), width);
        at(level).merged_h2v1(y0.data(), cb.data(), cr.data(), got0.data(), width);
        ASSERT_EQ(got0, expected0) << "h2v1 at " << level_name(level) << ", width " << width;
        // expected0 and got0 still hold the h2v1 results, which were asserted equal just above, so
        // the h2v2 pass starts from equal buffers.
        at(SIMD_NONE).merged_h2v2(y0.data(), y1.data(), cb.data(), cr.data(), expected0.data(),
                                  expected1.data(), width);
        at(level).merged_h2v2(y0.data(), y1.data(), cb.data(), cr.data(), got0.data(),
                              got1.data(), width);
        ASSERT_EQ(got0, expected0) << "h2v2 at " << level_name(level) << ", width " << width;
        ASSERT_EQ(got1, expected1) << "h2v2 at " << level_name(level) << ", width " << width;
      }
    }
  }
}

// ---- RGB byte orders ----

struct layout_case {
  const char *name;
  // red, green and blue give each channel's byte offset inside a pixel that is `size` bytes long.
  int size, red, green, blue, filler;  // filler -1: none
};

// The test pairs entry li with layouts[li] of the kernel table, so this array must follow that
// array's order.
const layout_case layout_cases[RGB_LAYOUT_COUNT] = {
    {"RGB", 3, 0, 1, 2, -1},     {"BGR", 3, 2, 1, 0, -1},     {"RGBX", 4, 0, 1, 2, 3},
    {"BGRX", 4, 2, 1, 0, 3},     {"XRGB", 4, 1, 2, 3, 0},     {"XBGR", 4, 3, 2, 1, 0},
};

// RGB pixels moved to a layout, with 0xFF in the filler byte; the guard
// after `pixels` pixels keeps the fresh_output value.
row reorder(const row &rgb, uint32_t pixels, const layout_case &l) {
  // For XRGB, pixel x starts at 4x, with 0xFF at 4x, R at 4x + 1, G at 4x + 2 and B at 4x + 3.
  row out = fresh_output(size_t{pixels} * l.size);
  for (uint32_t x = 0; x < pixels; x++) {
    uint8_t *o = out.data() + size_t{x} * l.size;
    o[l.red] = rgb[3 * x];
    o[l.green] = rgb[3 * x + 1];
    o[l.blue] = rgb[3 * x + 2];
    if (l.filler >= 0) o[l.filler] = 0xFF;
  }
  return out;
}

// Each layout's kernels give RGB's pixels reordered, at every level.
TEST(OutputKernels, RgbLayoutsReorderTheRgbKernelsOutput) {
  struct color_entry {
    const char *name;
    color_row_kernel rgb_layout_kernels::*kernel;
    int components;
  };
  const color_entry entries[] = {{"from_ycc", &rgb_layout_kernels::from_ycc, 3},
                                 {"from_gray", &rgb_layout_kernels::from_gray, 1},
                                 {"from_rgb", &rgb_layout_kernels::from_rgb, 3}};
  std::vector<int> levels = vector_levels();
  // The scalar level goes first, so the reference table's own layouts are also checked against its
  // RGB layout.
  levels.insert(levels.begin(), SIMD_NONE);
  for (int li = 0; li < RGB_LAYOUT_COUNT; li++) {
    const layout_case &l = layout_cases[li];
    for (int level : levels) {
      const rgb_layout_kernels &k = at(level).layouts[li];
      // The reference is always the scalar RGB layout, whatever level is under test.
      const rgb_layout_kernels &rgb = at(SIMD_NONE).layouts[LAYOUT_RGB];
      for (uint32_t width : widths()) {
        for (fill f : {fill::random, fill::full, fill::ramp}) {
          row p0 = make_row(width, f, width), p1 = make_row(width, fill::random, width + 1);
          row p2 = make_row(width, f, width + 2);
          const sample *in[3] = {p0.data(), p1.data(), p2.data()};
          for (const color_entry &e : entries) {
            // reorder reads only the first 3 * width bytes, so the guard of this buffer plays no
            // part in the comparison.
            row reference = fresh_output(size_t{width} * 3);
            (rgb.*e.kernel)(in, reference.data(), width);
            row got = fresh_output(size_t{width} * l.size);
            (k.*e.kernel)(in, got.data(), width);
            ASSERT_EQ(got, reorder(reference, width, l))
                << l.name << " " << e.name << " at " << level_name(level) << ", width " << width;
          }
          // The same rounding as the merged test: width 7 gives 4 chroma samples.
          uint32_t chroma = (width + 1) / 2;
          row cb = make_row(chroma, f, width + 3), cr = make_row(chroma, fill::random, width + 4);
          row ref0 = fresh_output(size_t{width} * 3), ref1 = ref0;
          rgb.merged_h2v2(p0.data(), p1.data(), cb.data(), cr.data(), ref0.data(), ref1.data(),
                          width);
          row got0 = fresh_output(size_t{width} * l.size), got1 = got0;
          k.merged_h2v2(p0.data(), p1.data(), cb.data(), cr.data(), got0.data(), got1.data(),
                        width);
          ASSERT_EQ(got0, reorder(ref0, width, l)) << l.name << " merged h2v2 at "
                                                   << level_name(level) << ", width " << width;
          ASSERT_EQ(got1, reorder(ref1, width, l)) << l.name << " merged h2v2 at "
                                                   << level_name(level) << ", width " << width;
          // got0 gets a fresh guard. ref0 needs no reset, because reorder reads only the first 3 *
          // width bytes, which merged_h2v1 overwrites.
          got0 = fresh_output(size_t{width} * l.size);
          k.merged_h2v1(p0.data(), cb.data(), cr.data(), got0.data(), width);
          rgb.merged_h2v1(p0.data(), cb.data(), cr.data(), ref0.data(), width);
          ASSERT_EQ(got0, reorder(ref0, width, l)) << l.name << " merged h2v1 at "
                                                   << level_name(level) << ", width " << width;
        }
      }
    }
  }
}

// ---- Whole decodes: every upsampling path and colour conversion ----

using testing_support::image;

image decode_at(const std::vector<uint8_t> &jpeg, int level, bool fancy, color_space out) {
  testing_support::error_recorder errors;
  testing_support::memory_source src(jpeg);
  jpeg_decompressor d;
  d.error_handler = &errors.handler;
  jpeg_create_decompress(&d);
  // The level is pinned after create and before the header, so every kernel of this decode comes
  // from that level's table.
  pin_kernel_level(reinterpret_cast<jpeg_common *>(&d), level);
  codec_helpers::install_source(src, &d);
  jpeg_read_header(&d, 1);
  // CS_UNKNOWN leaves the output space that reading the header chose.
  if (out != CS_UNKNOWN) d.output_color_space = out;
  d.fancy_upsampling = fancy;
  jpeg_start_decompress(&d);
  image img;
  img.width = d.output_width;
  img.height = d.output_height;
  img.components = d.output_components;
  img.pixels.assign(size_t{img.width} * img.height * img.components, 0);
  // Two rows per call where the merged upsampler keeps a spare row.
  while (d.output_scanline < d.output_height) {
    // The second pointer is clamped to the last row, so a one-row read still passes a valid
    // pointer: with height 45, scanline 44 gets both pointers on row 44.
    sample_row rows[2] = {img.row(d.output_scanline),
                          img.row(std::min(d.output_scanline + 1, d.output_height - 1))};
    // Two rows are requested unless only one remains. The loop is driven by output_scanline, so a
    // call that returns fewer rows only adds iterations.
    jpeg_read_scanlines(&d, rows, d.output_scanline + 1 < d.output_height ? 2 : 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return img;
}

TEST(OutputKernels, WholeDecodesGiveTheSameBytesAtEveryLevel) {
  struct file_case {
    const char *name;
    int components;
    int h, v;
    color_space coded;
    color_space out;
  };
  // h and v are the luma sampling factors; coded overrides the JPEG colour space, and out
  // overrides the output space; CS_UNKNOWN keeps the default for either.
  const file_case cases[] = {
      {"4:2:0", 3, 2, 2, CS_UNKNOWN, CS_UNKNOWN},
      {"4:2:2", 3, 2, 1, CS_UNKNOWN, CS_UNKNOWN},
      {"4:4:4", 3, 1, 1, CS_UNKNOWN, CS_UNKNOWN},
      {"4:4:0", 3, 1, 2, CS_UNKNOWN, CS_UNKNOWN},
      {"4:2:0 to grey", 3, 2, 2, CS_UNKNOWN, CS_GRAYSCALE},
      {"grey", 1, 1, 1, CS_UNKNOWN, CS_UNKNOWN},
      {"grey to RGB", 1, 1, 1, CS_UNKNOWN, CS_RGB},
      {"RGB", 3, 1, 1, CS_RGB, CS_UNKNOWN},
      {"YCCK", 4, 2, 2, CS_YCCK, CS_UNKNOWN},
      {"CMYK", 4, 1, 1, CS_CMYK, CS_UNKNOWN},
  };
  for (const file_case &c : cases) {
    // 77 = 4 * 16 + 13 and 301 = 18 * 16 + 13, so neither width is a multiple of 8 or 16; height
    // 45 is not either.
    for (uint32_t width : {77u, 301u}) {
      image photo = testing_support::make_photo(width, 45, c.components, width);
      codec_helpers::encode_options o;
      o.luma_h = c.h;
      o.luma_v = c.v;
      o.coded = c.coded;
      std::vector<uint8_t> jpeg = codec_helpers::library_encode(photo, o);
      for (bool fancy : {true, false}) {
        // The scalar decode of the same file, with the same fancy setting and output space, is the
        // expected image.
        image expected = decode_at(jpeg, SIMD_NONE, fancy, c.out);
        for (int level : vector_levels()) {
          image got = decode_at(jpeg, level, fancy, c.out);
          ASSERT_EQ(got.pixels, expected.pixels)
              << c.name << (fancy ? " fancy" : " plain") << " at " << level_name(level)
              << ", width " << width;
        }
      }
    }
  }
}

}  // namespace
