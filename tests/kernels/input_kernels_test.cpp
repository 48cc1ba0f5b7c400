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
constexpr fill all_fills[] = {fill::random, fill::zeros, fill::full, fill::alternating,
                              fill::ramp};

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
  } colours[] = {{0, 0, 0, 0, 128, 128},     {255, 255, 255, 255, 128, 128},
                 {255, 0, 0, 76, 85, 255},   {0, 255, 0, 150, 44, 21},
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
