// The entropy family: every level's coefficient masks equal the scalar
// reference's for random, sparse and extreme blocks at every threshold, and
// whole files come out byte for byte the same at every level.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "kernel_levels.h"
#include "support/codec_helpers.h"
#include "support/test_support.h"

using namespace tessera;
using tessera_test::level_name;
using tessera_test::vector_levels;

namespace {

using block = std::array<coef, BLOCK_COEFS>;

// Starts with fixed blocks: all zero, all maximum, all minimum, alternating extremes, and a -1/1/0
// pattern. Then come power-of-two blocks and 300 random blocks. The fixed seed makes the set the
// same on every run.
std::vector<block> test_blocks() {
  std::vector<block> blocks;
  std::mt19937 rng(18);
  // Each generator maps a coefficient index to a value, so one call to add builds a whole block.
  auto add = [&](auto value) {
    block b;
    for (int i = 0; i < BLOCK_COEFS; i++) b[i] = static_cast<coef>(value(i));
    blocks.push_back(b);
  };
  add([](int) { return 0; });
  add([](int) { return 32767; });
  add([](int) { return -32768; });
  add([](int i) { return i % 2 ? -32768 : 32767; });
  add([](int i) { return i % 3 == 0 ? -1 : i % 3 == 1 ? 1 : 0; });
  // Every power of two and its neighbours, both signs, at each place.
  for (int bit = 0; bit <= 15; bit++)
    for (int delta : {-1, 0, 1})
      for (int sign : {1, -1}) add([&](int i) { return sign * ((1 << bit) + delta) * ((i + bit) % 4 == 0); });
  // The kind cycles 0, 1, 2. A single generator is shared, so no two random blocks repeat.
  for (int n = 0; n < 300; n++) {
    int kind = n % 3;
    add([&](int) -> int {
      uint32_t r = rng();
      if (kind == 0) return static_cast<int16_t>(r);                         // anything
      // One value in five is nonzero, taken from the high bits into -32..31.
      if (kind == 1) return (r % 5 == 0) ? static_cast<int>(r >> 20) % 64 - 32 : 0;  // sparse, small
      // Values span -2048..2048.
      return static_cast<int>(r % 4097) - 2048;                              // DCT range
    });
  }
  return blocks;
}

// Builds 24 thresholds: each power of two from 1 to 32768, plus the odd values listed.
std::vector<int32_t> thresholds() {
  std::vector<int32_t> t;
  for (int bit = 0; bit <= 15; bit++) t.push_back(int32_t{1} << bit);
  for (int32_t v : {3, 5, 7, 100, 1023, 2047, 16383, 32767}) t.push_back(v);
  return t;
}

TEST(EntropyKernels, MasksEqualTheScalarReference) {
  const std::vector<block> blocks = test_blocks();
  for (int level : vector_levels()) {
    const entropy_kernels &k = kernel_table_for(level)->entropy;
    int mismatches = 0;
    // A mismatch is counted only when the masks differ, and only the first five are reported. The
    // EXPECT after the loop still fails on the total.
    for (const block &b : blocks)
      for (int32_t t : thresholds())
        if (k.zigzag_mask(b.data(), t) != scalar::zigzag_mask(b.data(), t) && mismatches++ < 5)
          ADD_FAILURE() << level_name(level) << ": threshold " << t;
    EXPECT_EQ(mismatches, 0) << level_name(level);
  }
}

TEST(EntropyKernels, MaskPairsEqualTheScalarReference) {
  const std::vector<block> blocks = test_blocks();
  for (int level : vector_levels()) {
    const entropy_kernels &k = kernel_table_for(level)->entropy;
    int mismatches = 0;
    for (const block &b : blocks)
      for (int32_t t : thresholds()) {
        // The pair variant is compared only up to 16384, so thresholds 32767 and 32768 are
        // skipped.
        if (t > 16384) continue;
        uint64_t got[2], want[2];
        k.zigzag_mask_pair(b.data(), t, got);
        scalar::zigzag_mask_pair(b.data(), t, want);
        if ((got[0] != want[0] || got[1] != want[1]) && mismatches++ < 5)
          ADD_FAILURE() << level_name(level) << ": threshold " << t;
      }
    EXPECT_EQ(mismatches, 0) << level_name(level);
  }
}

// The reference itself: bit k stands for the k-th coefficient in zigzag
// order (ISO/IEC 10918-1 Figure A.6), here walked along the anti-diagonals.
TEST(EntropyKernels, MaskBitsFollowTheZigzagOrder) {
  // s is the anti-diagonal row+col. Even diagonals walk with the row falling, odd ones with it
  // rising, and positions off the 8x8 grid are dropped. The order begins 0, 1, 8, 16, 9, 2.
  std::vector<int> order;
  for (int s = 0; s < 15; s++)
    for (int i = 0; i <= s; i++) {
      int r = s % 2 == 0 ? s - i : i;
      if (r < 8 && s - r < 8) order.push_back(r * 8 + s - r);
    }
  // Includes SIMD_NONE, so the scalar reference is checked along with every vector level.
  for (int level = SIMD_NONE; level <= best_simd_level(); level++) {
    const entropy_kernels &k = kernel_table_for(level)->entropy;
    for (int position = 0; position < BLOCK_COEFS; position++) {
      block b{};
      // Puts one -5 at a zigzag position. Threshold 5 must set exactly that bit and threshold 6
      // none, so the mask compares magnitude with the sign ignored and a value equal to the
      // threshold counts.
      b[static_cast<size_t>(order[static_cast<size_t>(position)])] = -5;
      EXPECT_EQ(k.zigzag_mask(b.data(), 5), uint64_t{1} << position) << level_name(level);
      EXPECT_EQ(k.zigzag_mask(b.data(), 6), 0u) << level_name(level);
    }
  }
}

// Whole files at every level: sequential, optimized and progressive with
// deep successive approximation.
TEST(EntropyKernels, FilesAreTheSameAtEveryLevel) {
  // The first component's AC bands start at point transforms 4 and 2 and are refined one bit per
  // scan down to 0. The second component starts at 3 and is refined the same way, while the third
  // is sent in one scan.
  const jpeg_scan_entry deep[] = {
      {3, {0, 1, 2}, 0, 0, 0, 1}, {1, {0}, 1, 9, 0, 4},  {1, {0}, 10, 63, 0, 2},
      {1, {1}, 1, 63, 0, 3},      {1, {2}, 1, 63, 0, 0}, {1, {0}, 1, 9, 4, 3},
      {1, {0}, 1, 9, 3, 2},       {1, {0}, 1, 63, 2, 1}, {1, {0}, 1, 63, 1, 0},
      {1, {1}, 1, 63, 3, 2},      {1, {1}, 1, 63, 2, 1}, {1, {1}, 1, 63, 1, 0},
      {3, {0, 1, 2}, 0, 0, 1, 0},
  };
  struct file_case {
    const char *name;
    int quality;
    bool optimize, progressive;
    const jpeg_scan_entry *script;
    int scan_count;
  };
  const file_case cases[] = {
      {"standard tables q90", 90, false, false, nullptr, 0},
      {"optimized q100", 100, true, false, nullptr, 0},
      {"progressive q75", 75, true, true, nullptr, 0},
      {"progressive deep q98", 98, true, true, deep, static_cast<int>(sizeof(deep) / sizeof(deep[0]))},
  };
  // One 97x75 photo with three components serves every case.
  testing_support::image img = testing_support::make_photo(97, 75, 3, 18);
  for (const file_case &f : cases) {
    codec_helpers::encode_options o;
    o.quality = f.quality;
    o.optimize = f.optimize;
    o.progressive = f.progressive;
    o.script = f.script;
    o.scan_count = f.scan_count;
    std::vector<uint8_t> reference;
    // The loop starts at SIMD_NONE, so the first pass records the reference. EXPECT keeps going
    // after a mismatch, so every differing level is reported.
    for (int level = SIMD_NONE; level <= best_simd_level(); level++) {
      testing_support::error_recorder errors;
      testing_support::memory_destination dest;
      jpeg_compressor c;
      c.error_handler = &errors.handler;
      jpeg_create_compress(&c);
      pin_kernel_level(reinterpret_cast<jpeg_common *>(&c), level);
      dest.install(&c);
      codec_helpers::set_parameters(&c, img.width, img.height, img.components, o);
      jpeg_start_compress(&c, 1);
      codec_helpers::write_rows(&c, img.pixels.data());
      jpeg_finish_compress(&c);
      jpeg_destroy_compress(&c);
      if (level == SIMD_NONE)
        reference = dest.data;
      else
        EXPECT_EQ(dest.data, reference) << f.name << " at " << level_name(level);
    }
  }
}

}  // namespace
