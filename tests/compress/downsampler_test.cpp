#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "compress/pipeline_fixture.h"

using pipeline_fixture::compressor;
using testing_support::codec_error;

namespace {

constexpr uint8_t GARBAGE = 0xEE;  // beyond the image width: must be overwritten

// Test content of full-resolution row r (from -1) and column x of component ci.
uint8_t value_at(int ci, int r, uint32_t x) {
  return static_cast<uint8_t>((x * 29 + uint32_t(r + 5) * 53 + uint32_t(ci) * 101 + x * x * 7) &
                              0xFF);
}

struct run_result {
  // Per component: v_sampling rows of width_in_blocks * 8 samples.
  std::vector<std::vector<std::vector<uint8_t>>> out;
};

// Feeds one row group (with one context row above and below) through the
// downsampler, the way the preprocessing controller lays out its buffers.
run_result run(compressor &f, int smoothing,
               uint8_t (*content)(int, int, uint32_t) = value_at) {
  jpeg_compressor &c = f.c;
  c.smoothing_factor = smoothing;
  jinit_downsampler(&c);
  c.downsampler->start_pass(&c);
  const int V = c.max_v_sampling;
  std::vector<sample_array> input(c.component_count), output(c.component_count);
  for (int ci = 0; ci < c.component_count; ci++) {
    const jpeg_component &comp = c.components[ci];
    const uint32_t buffer_width = comp.width_in_blocks * 8 * c.max_h_sampling / comp.h_sampling;
    sample_array rows = f.alloc_rows(buffer_width, uint32_t(V + 2));
    for (int r = -1; r <= V; r++)
      for (uint32_t x = 0; x < buffer_width; x++)
        rows[r + 1][x] = x < c.image_width ? content(ci, r, x) : GARBAGE;
    input[ci] = rows + 1;
    output[ci] = f.alloc_rows(comp.width_in_blocks * 8, uint32_t(comp.v_sampling));
  }
  c.downsampler->downsample(&c, input.data(), 0, output.data(), 0);
  run_result result;
  for (int ci = 0; ci < c.component_count; ci++) {
    const jpeg_component &comp = c.components[ci];
    result.out.emplace_back();
    for (int r = 0; r < comp.v_sampling; r++)
      result.out.back().emplace_back(output[ci][r], output[ci][r] + comp.width_in_blocks * 8);
  }
  return result;
}

int expected(const jpeg_compressor &c, int ci, int r, uint32_t x,
             uint8_t (*content)(int, int, uint32_t) = value_at) {
  const long last = long(c.image_width) - 1;
  return pipeline_fixture::reference_downsample(c, ci, r, x, [&](int row, long col) {
    return content(ci, row, uint32_t(std::clamp<long>(col, 0, last)));
  });
}

void expect_matches(const compressor &f, const run_result &got,
                    uint8_t (*content)(int, int, uint32_t) = value_at) {
  for (int ci = 0; ci < f.c.component_count; ci++)
    for (size_t r = 0; r < got.out[ci].size(); r++)
      for (uint32_t x = 0; x < got.out[ci][r].size(); x++)
        ASSERT_EQ(int(got.out[ci][r][x]), expected(f.c, ci, int(r), x, content))
            << "component " << ci << " row " << r << " column " << x;
}

// Every pair of factors 1..4 against every maximum 1..4, at widths that end
// inside a block, on a block edge and at a single pixel.
TEST(Downsampler, EveryFactorCombination) {
  int legal = 0, fractional = 0;
  for (int H = 1; H <= 4; H++)
    for (int V = 1; V <= 4; V++)
      for (int h = 1; h <= H; h++)
        for (int v = 1; v <= V; v++)
          for (uint32_t width : {1u, 13u, 64u}) {
            SCOPED_TRACE(testing::Message() << "max " << H << "x" << V << " component " << h
                                            << "x" << v << " width " << width);
            compressor f;
            f.describe(width, 40, CS_UNKNOWN, 2, CS_UNKNOWN, {{H, V}, {h, v}});
            if (H % h != 0 || V % v != 0) {
              try {
                run(f, 0);
                ADD_FAILURE() << "fractional ratio accepted";
              } catch (const codec_error &e) {
                EXPECT_EQ(e.code, 38);
              }
              fractional++;
              continue;
            }
            run_result got = run(f, 0);
            EXPECT_FALSE(f.c.downsampler->wants_context_rows);
            expect_matches(f, got);
            legal++;
          }
  EXPECT_GT(legal, 0);
  EXPECT_GT(fractional, 0);
}

TEST(Downsampler, H2V1AlternatesItsRoundingBias) {
  compressor f;
  f.describe(16, 8, CS_UNKNOWN, 2, CS_UNKNOWN, {{2, 1}, {1, 1}});
  run_result got = run(f, 0, [](int, int, uint32_t x) -> uint8_t { return x % 2 ? 2 : 1; });
  ASSERT_EQ(got.out[1][0].size(), 8u);
  for (uint32_t x = 0; x < 8; x++) EXPECT_EQ(got.out[1][0][x], x % 2 ? 2 : 1) << x;
}

TEST(Downsampler, SmoothingMatchesTheWeightedSums) {
  for (int S : {1, 25, 60, 100})
    for (uint32_t width : {5u, 16u, 23u}) {
      SCOPED_TRACE(testing::Message() << "smoothing " << S << " width " << width);
      compressor f;
      // Luma full size, chroma 2x2: both smoothing methods.
      f.describe(width, 40, CS_YCBCR, 3, CS_YCBCR, {{2, 2}, {1, 1}, {1, 1}});
      run_result got = run(f, S);
      EXPECT_TRUE(f.c.downsampler->wants_context_rows);
      expect_matches(f, got);
    }
}

TEST(Downsampler, SmoothingKeepsFlatAreasAndSpreadsAPoint) {
  compressor flat;
  flat.describe(16, 16, CS_GRAYSCALE, 1, CS_GRAYSCALE, {{1, 1}});
  run_result got = run(flat, 100, [](int, int, uint32_t) -> uint8_t { return 173; });
  for (const auto &row : got.out[0])
    for (uint8_t value : row) EXPECT_EQ(value, 173);

  // One white sample at row 2, column 4 of a black image, S = 100: the
  // sample keeps 14336/65536 of itself, each neighbour gets 6400/65536. A
  // lone 1x4 component is full size and yields four rows per group.
  compressor point;
  point.describe(16, 16, CS_GRAYSCALE, 1, CS_GRAYSCALE, {{1, 4}});
  got = run(point, 100, [](int, int r, uint32_t x) -> uint8_t {
    return r == 2 && x == 4 ? 255 : 0;
  });
  ASSERT_EQ(got.out[0].size(), 4u);
  for (int r = 0; r < 4; r++)
    for (uint32_t x = 0; x < 16; x++) {
      int want = 0;
      if (r == 2 && x == 4)
        want = 56;  // (255 * 14336 + 32768) >> 16
      else if (std::abs(r - 2) <= 1 && std::abs(int(x) - 4) <= 1)
        want = 25;  // (255 * 6400 + 32768) >> 16
      EXPECT_EQ(got.out[0][r][x], want) << r << "," << x;
    }
}

TEST(Downsampler, SmoothingOnlyWhereTheRatioAllowsIt) {
  // h2v1 chroma cannot be smoothed: trace 99, luma still smoothed.
  compressor f;
  f.describe(24, 8, CS_YCBCR, 3, CS_YCBCR, {{2, 1}, {1, 1}, {1, 1}});
  f.errors.handler.trace_level = 0;
  run_result got = run(f, 50);
  EXPECT_TRUE(f.c.downsampler->wants_context_rows);
  EXPECT_EQ(std::count(f.errors.traces.begin(), f.errors.traces.end(), 99), 1);
  EXPECT_TRUE(f.errors.warnings.empty());
  expect_matches(f, got);

  // Only unsmoothable ratios (4x1 and 1x2 under a 4x2 maximum): no context
  // rows wanted at all.
  compressor g;
  g.describe(24, 8, CS_UNKNOWN, 2, CS_UNKNOWN, {{4, 1}, {1, 2}});
  got = run(g, 30);
  EXPECT_FALSE(g.c.downsampler->wants_context_rows);
  EXPECT_EQ(std::count(g.errors.traces.begin(), g.errors.traces.end(), 99), 1);
  expect_matches(g, got);

  // No smoothing asked: no trace either.
  compressor quiet;
  quiet.describe(24, 8, CS_YCBCR, 3, CS_YCBCR, {{2, 1}, {1, 1}, {1, 1}});
  run(quiet, 0);
  EXPECT_FALSE(quiet.c.downsampler->wants_context_rows);
  EXPECT_TRUE(quiet.errors.traces.empty());
}

TEST(Downsampler, RefusesBadSettings) {
  struct Case {
    int smoothing;
    bool ccir601;
    int code;  // 0: accepted
  } cases[] = {
      {0, false, 0},   {100, false, 0}, {101, false, 47}, {-1, false, 47},
      {1000, false, 47}, {0, true, 25},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(testing::Message() << "smoothing " << k.smoothing << " ccir " << k.ccir601);
    compressor f;
    f.describe(16, 16, CS_YCBCR, 3, CS_YCBCR, {{2, 2}, {1, 1}, {1, 1}});
    f.c.smoothing_factor = k.smoothing;
    f.c.ccir601_sampling = k.ccir601;
    try {
      jinit_downsampler(&f.c);
      EXPECT_EQ(k.code, 0);
    } catch (const codec_error &e) {
      EXPECT_EQ(e.code, k.code);
    }
  }
}

}  // namespace
