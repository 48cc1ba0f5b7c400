// The input family: every vector kernel gives the scalar reference's bytes,
// on random rows and extremes at every tail width and over every RGB
// triple.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "kernel_levels.h"

using namespace tessera;
using tessera_test::level_name;
using tessera_test::vector_levels;

namespace {

using row = std::vector<uint8_t>;

enum class fill { random, zeros, full, alternating, ramp };
constexpr fill all_fills[] = {fill::random, fill::zeros, fill::full, fill::alternating, fill::ramp};

// Input rows are exactly as long as the kernel reads, so a read past them
// shows under the address sanitizer.
row make_row(size_t length, fill f, uint32_t seed) {
  row r(length);
  std::mt19937 rng(seed);
  for (size_t i = 0; i < length; i++) {
    switch (f) {
      case fill::random: r[i] = static_cast<uint8_t>(rng()); break;
      case fill::zeros: r[i] = 0; break;
      case fill::full: r[i] = 255; break;
      case fill::alternating: r[i] = ((i + seed) & 1) ? 255 : 0; break;
      case fill::ramp: r[i] = static_cast<uint8_t>(i * 7 + seed * 31); break;
    }
  }
  return r;
}

// Every tail length of the steps (16 pixels, 16 or 32 samples), and a few
// long rows.
std::vector<uint32_t> widths() {
  std::vector<uint32_t> w;
  for (uint32_t n = 1; n <= 97; n++) w.push_back(n);
  for (uint32_t n : {127u, 128u, 129u, 255u, 1001u, 2304u + 7u}) w.push_back(n);
  return w;
}

// Output rows: the bytes written plus a guard, all compared.
constexpr size_t guard = 64;
row fresh_output(size_t written) { return row(written + guard, 0xA5); }

const input_kernels &at(int level) { return kernel_table_for(level)->input; }

struct color_case {
  const char *name;
  color_in_kernel input_kernels::*kernel;
  int pixel_size;
  int components;
};
const color_case color_cases[] = {
    {"rgb_ycc", &input_kernels::rgb_ycc, 3, 3},
    {"rgb_gray", &input_kernels::rgb_gray, 3, 1},
    {"cmyk_ycck", &input_kernels::cmyk_ycck, 4, 4},
};

std::vector<row> run_color(const color_case &c, int level, const row &in, uint32_t width) {
  std::vector<row> out(c.components, fresh_output(width));
  sample *rows[4];
  for (int ci = 0; ci < c.components; ci++) rows[ci] = out[ci].data();
  (at(level).*c.kernel)(in.data(), rows, width);
  return out;
}

TEST(InputKernels, ColourRowsMatchTheReference) {
  for (const color_case &c : color_cases) {
    for (int level : vector_levels()) {
      for (uint32_t width : widths()) {
        for (fill f : all_fills) {
          row in = make_row(size_t{width} * c.pixel_size, f, width);
          ASSERT_EQ(run_color(c, level, in, width), run_color(c, SIMD_NONE, in, width))
              << c.name << " at " << level_name(level) << ", width " << width << ", fill "
              << static_cast<int>(f);
        }
      }
    }
  }
}

// All 2^24 triples, as RGB and as inverted CMY with a K ramp.
TEST(InputKernels, ColourArithmeticMatchesForEveryTriple) {
  constexpr uint32_t width = 1 << 16;
  for (const color_case &c : color_cases) {
    row in(size_t{width} * c.pixel_size);
    for (uint32_t high = 0; high < 256; high++) {
      for (uint32_t i = 0; i < width; i++) {
        uint8_t *p = &in[size_t{i} * c.pixel_size];
        p[0] = static_cast<uint8_t>(i);
        p[1] = static_cast<uint8_t>(i >> 8);
        p[2] = static_cast<uint8_t>(high);
        if (c.pixel_size == 4) p[3] = static_cast<uint8_t>(i * 3 + high);
      }
      std::vector<row> expected = run_color(c, SIMD_NONE, in, width);
      for (int level : vector_levels())
        ASSERT_EQ(run_color(c, level, in, width), expected)
            << c.name << " at " << level_name(level) << ", third channel " << high;
    }
  }
}

// ---- RGB byte orders ----

struct layout_case {
  const char *name;
  int size, red, green, blue;
};

const layout_case layout_cases[RGB_LAYOUT_COUNT] = {
    {"RGB", 3, 0, 1, 2},  {"BGR", 3, 2, 1, 0},  {"RGBX", 4, 0, 1, 2},
    {"BGRX", 4, 2, 1, 0}, {"XRGB", 4, 1, 2, 3}, {"XBGR", 4, 3, 2, 1},
};

// Four bytes a pixel (red, green, blue, filler) moved to their places in a
// layout, so the filler byte varies as the fill does.
row to_layout(const row &pixels, uint32_t width, const layout_case &l) {
  row out(size_t{width} * l.size);
  for (uint32_t x = 0; x < width; x++) {
    const uint8_t *p = &pixels[size_t{x} * 4];
    uint8_t *o = &out[size_t{x} * l.size];
    for (int i = 0; i < l.size; i++) o[i] = p[3];
    o[l.red] = p[0];
    o[l.green] = p[1];
    o[l.blue] = p[2];
  }
  return out;
}

// Each layout's kernels give exactly the RGB kernels' samples for the same
// pixels, at every level, whatever the filler byte holds.
TEST(InputKernels, RgbLayoutsGiveTheRgbKernelsSamples) {
  struct color_entry {
    const char *name;
    color_in_kernel rgb_input_kernels::*kernel;
    int components;
  };
  const color_entry entries[] = {{"to_ycc", &rgb_input_kernels::to_ycc, 3},
                                 {"to_gray", &rgb_input_kernels::to_gray, 1}};
  std::vector<int> levels = vector_levels();
  levels.insert(levels.begin(), SIMD_NONE);
  const rgb_input_kernels &rgb = at(SIMD_NONE).layouts[LAYOUT_RGB];
  for (int li = 0; li < RGB_LAYOUT_COUNT; li++) {
    const layout_case &l = layout_cases[li];
    for (int level : levels) {
      const rgb_input_kernels &k = at(level).layouts[li];
      for (uint32_t width : widths()) {
        for (fill f : all_fills) {
          // Four bytes a pixel: red, green, blue and a filler.
          const row pixels = make_row(size_t{width} * 4, f, width);
          const row rgb_row = to_layout(pixels, width, layout_cases[LAYOUT_RGB]);
          const row in = to_layout(pixels, width, l);
          for (const color_entry &e : entries) {
            std::vector<row> expected(e.components, fresh_output(width)), got = expected;
            sample *want[3], *have[3];
            for (int ci = 0; ci < e.components; ci++) {
              want[ci] = expected[ci].data();
              have[ci] = got[ci].data();
            }
            (rgb.*e.kernel)(rgb_row.data(), want, width);
            (k.*e.kernel)(in.data(), have, width);
            ASSERT_EQ(got, expected) << l.name << " " << e.name << " at " << level_name(level)
                                     << ", width " << width << ", fill " << static_cast<int>(f);
          }
        }
      }
    }
  }
}

TEST(InputKernels, DownsamplingMatchesTheReference) {
  for (int level : vector_levels()) {
    for (uint32_t width : widths()) {
      for (fill f : all_fills) {
        row upper = make_row(2 * size_t{width}, f, width);
        row lower = make_row(2 * size_t{width}, fill::random, width + 1);
        row expected = fresh_output(width), got = expected;
        at(SIMD_NONE).h2v1(upper.data(), expected.data(), width);
        at(level).h2v1(upper.data(), got.data(), width);
        ASSERT_EQ(got, expected) << "h2v1 at " << level_name(level) << ", width " << width;
        at(SIMD_NONE).h2v2(upper.data(), lower.data(), expected.data(), width);
        at(level).h2v2(upper.data(), lower.data(), got.data(), width);
        ASSERT_EQ(got, expected) << "h2v2 at " << level_name(level) << ", width " << width;
      }
    }
  }
}

// Smoothing reads the rows above and below; the row's ends have their own
// neighbours. Every factor's weights, at the extremes of the range.
TEST(InputKernels, SmoothingMatchesTheReference) {
  for (int level : vector_levels()) {
    for (uint32_t width : widths()) {
      for (fill f : all_fills) {
        for (int32_t factor : {1, 7, 50, 99, 100}) {
          const uint32_t seed = width * 5 + static_cast<uint32_t>(factor);
          row above = make_row(width, fill::random, seed), middle = make_row(width, f, seed + 1);
          row below = make_row(width, f == fill::random ? fill::full : f, seed + 2);
          row expected = fresh_output(width), got = expected;
          at(SIMD_NONE).smooth(above.data(), middle.data(), below.data(), expected.data(), width,
                               factor);
          at(level).smooth(above.data(), middle.data(), below.data(), got.data(), width, factor);
          ASSERT_EQ(got, expected) << "full size at " << level_name(level) << ", width " << width
                                   << ", factor " << factor;
          row u = make_row(2 * size_t{width}, f, seed + 3);
          row a = make_row(2 * size_t{width}, fill::random, seed + 4);
          row b = make_row(2 * size_t{width}, f, seed + 5);
          row d = make_row(2 * size_t{width}, fill::zeros, seed + 6);
          at(SIMD_NONE).h2v2_smooth(u.data(), a.data(), b.data(), d.data(), expected.data(), width,
                                    factor);
          at(level).h2v2_smooth(u.data(), a.data(), b.data(), d.data(), got.data(), width, factor);
          ASSERT_EQ(got, expected)
              << "h2v2 at " << level_name(level) << ", width " << width << ", factor " << factor;
        }
      }
    }
  }
}

// The reference itself, on a few hand-worked values: the rounding biases
// alternate from output 0, and the colour weights give the familiar
// extremes.
TEST(InputKernels, ReferenceValues) {
  const row in = {1, 2, 1, 2, 1, 2, 255, 254};
  row out(4);
  at(SIMD_NONE).h2v1(in.data(), out.data(), 4);
  EXPECT_EQ(out, (row{1, 2, 1, 255}));  // (3 + 0) / 2, (3 + 1) / 2, ...
  const row lower = {1, 1, 1, 1, 0, 0, 255, 255};
  at(SIMD_NONE).h2v2(in.data(), lower.data(), out.data(), 4);
  EXPECT_EQ(out, (row{1, 1, 1, 255}));  // (5 + 1) / 4, (5 + 2) / 4, (3 + 1) / 4, ...
  struct {
    uint8_t r, g, b, y, cb, cr;
  } colours[] = {{0, 0, 0, 0, 128, 128},
                 {255, 255, 255, 255, 128, 128},
                 {255, 0, 0, 76, 85, 255},
                 {0, 255, 0, 150, 44, 21},
                 {0, 0, 255, 29, 255, 107}};
  for (const auto &k : colours) {
    row px = {k.r, k.g, k.b};
    std::vector<row> planes = run_color(color_cases[0], SIMD_NONE, px, 1);
    EXPECT_EQ(planes[0][0], k.y);
    EXPECT_EQ(planes[1][0], k.cb);
    EXPECT_EQ(planes[2][0], k.cr);
  }
}

}  // namespace
