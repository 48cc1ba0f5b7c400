// The inverse DCT family: every vector kernel gives the scalar reference's
// samples, on random and sparse blocks, at the extremes of coefficients and
// multipliers, on flat blocks, and in whole decodes at every level.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kernel_levels.h"
#include "support/codec_helpers.h"
#include "support/test_support.h"

using namespace tessera;
using tessera_test::level_name;
using tessera_test::vector_levels;

namespace {

struct method_case {
  const char *name;
  inverse_dct_method idct_kernels::*kernel;
  int size;  // output block is size x size
  bool floating;  // multipliers are floats
};

const method_case all_methods[] = {
    {"islow", &idct_kernels::islow, 8, false},
    {"ifast", &idct_kernels::ifast, 8, false},
    {"float", &idct_kernels::flt, 8, true},
    {"4x4", &idct_kernels::reduced4, 4, false},
    {"2x2", &idct_kernels::reduced2, 2, false},
    {"1x1", &idct_kernels::reduced1, 1, false},
};

using block = std::array<coef, BLOCK_COEFS>;
using multipliers = std::array<int32_t, BLOCK_COEFS>;

// A bare record and one component: what a kernel reads is the component's
// multiplier table and the record's range-limit table. Output goes to rows
// with guard bytes on both sides, all compared.
struct idct_env {
  static constexpr int stride = 32;
  jpeg_decompressor d;
  jpeg_component comp;
  idct_multipliers table;
  sample limit_storage[5 * 256 + 128];
  sample storage[8 * stride];
  sample_row rows[8];

  idct_env() {
    std::memset(&d, 0, sizeof d);
    std::memset(&comp, 0, sizeof comp);
    std::memset(&table, 0, sizeof table);
    comp.dct_table = &table;
    // The table the master builds: clamp to 0..255 around the 10-bit wrap.
    sample *t = limit_storage + 256;
    for (int i = -256; i < 1152; i++)
      t[i] = i < 0 ? 0 : i < 256 ? static_cast<sample>(i) : i < 640 ? 255 : i < 1024 ? 0
                                                                    : static_cast<sample>(i - 1024);
    d.range_limit = t;
    for (int y = 0; y < 8; y++) rows[y] = storage + y * stride;
  }
  // Multipliers as the manager stores them: integers (all fitting 16 bits)
  // or, for the float method, the integers times the float scale factors.
  void set(const multipliers &m, bool floating) {
    static constexpr double scale[8] = {1.0,         1.387039845, 1.306562965, 1.175875602,
                                        1.0,         0.785694958, 0.541196100, 0.275899379};
    for (int i = 0; i < BLOCK_COEFS; i++) {
      table.wide[i] = m[i];
      table.narrow[i] = static_cast<int16_t>(m[i]);
      if (floating) {
        float f = static_cast<float>(m[i] * scale[i / 8] * scale[i % 8]);
        std::memcpy(&table.wide[i], &f, sizeof f);
      }
    }
  }
  std::vector<sample> run(inverse_dct_method method, const block &b, uint32_t col) {
    std::memset(storage, 0xA5, sizeof storage);
    method(&d, &comp, b.data(), rows, col);
    return std::vector<sample>(storage, storage + sizeof storage);
  }
};

// Compares one block at every vector level against the scalar kernel, at
// two output columns.
::testing::AssertionResult same_at_every_level(idct_env &env, const method_case &m,
                                               const block &b, const std::string &what) {
  for (uint32_t col : {0u, 13u}) {
    std::vector<sample> expected = env.run(kernel_table_for(SIMD_NONE)->idct.*m.kernel, b, col);
    for (int level : vector_levels()) {
      std::vector<sample> got = env.run(kernel_table_for(level)->idct.*m.kernel, b, col);
      if (got != expected) {
        std::string coefs;
        for (coef c : b) coefs += " " + std::to_string(c);
        return ::testing::AssertionFailure()
               << m.name << " at " << level_name(level) << ", " << what << ", column " << col
               << ", coefficients" << coefs;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// Multiplier tables: unit, typical 8-bit, the largest 8-bit, random up to
// the 16-bit limit, and the limit itself.
std::vector<std::pair<std::string, multipliers>> multiplier_tables() {
  std::vector<std::pair<std::string, multipliers>> tables;
  std::mt19937 rng(17);
  multipliers m;
  m.fill(1);
  tables.push_back({"unit", m});
  for (int i = 0; i < BLOCK_COEFS; i++) m[i] = 2 + (i % 8 + i / 8) * 7;
  tables.push_back({"ramp", m});
  for (int i = 0; i < BLOCK_COEFS; i++) m[i] = 1 + static_cast<int32_t>(rng() % 255);
  tables.push_back({"random 8-bit", m});
  m.fill(255);
  tables.push_back({"255", m});
  for (int i = 0; i < BLOCK_COEFS; i++) m[i] = 1 + static_cast<int32_t>(rng() % 32767);
  tables.push_back({"random 16-bit", m});
  m.fill(32767);
  tables.push_back({"32767", m});
  return tables;
}

enum class shape { dense, sparse, first_row, first_column, dc_only };

block random_block(std::mt19937 &rng, shape s, int32_t magnitude) {
  std::uniform_int_distribution<int32_t> value(-magnitude, magnitude);
  std::uniform_int_distribution<int> position(0, BLOCK_COEFS - 1);
  block b{};
  switch (s) {
    case shape::dense:
      for (coef &c : b) c = static_cast<coef>(value(rng));
      break;
    case shape::sparse:
      for (int n = rng() % 4; n >= 0; n--) b[position(rng)] = static_cast<coef>(value(rng));
      break;
    case shape::first_row:
      for (int i = 0; i < 8; i++) b[i] = static_cast<coef>(value(rng));
      break;
    case shape::first_column:
      for (int i = 0; i < 8; i++) b[8 * i] = static_cast<coef>(value(rng));
      break;
    case shape::dc_only:
      b[0] = static_cast<coef>(value(rng));
      break;
  }
  return b;
}

TEST(IdctKernels, RandomBlocksMatchTheReference) {
  if (vector_levels().empty()) GTEST_SKIP() << "no vector level on this machine";
  idct_env env;
  std::mt19937 rng(4242);
  const shape shapes[] = {shape::dense, shape::sparse, shape::first_row, shape::first_column,
                          shape::dc_only};
  for (const method_case &m : all_methods) {
    for (const auto &[table_name, table] : multiplier_tables()) {
      env.set(table, m.floating);
      for (int32_t magnitude : {3, 60, 1023, 2047, 32767}) {
        for (shape s : shapes) {
          for (int i = 0; i < 150; i++) {
            block b = random_block(rng, s, magnitude);
            ASSERT_TRUE(same_at_every_level(env, m, b,
                                            table_name + " multipliers, magnitude " +
                                                std::to_string(magnitude)));
          }
        }
      }
    }
  }
}

// Coefficients at the ends of their range, and products and first-pass
// results on both sides of the 16-bit limit the vector arithmetic keeps.
TEST(IdctKernels, ExtremesMatchTheReference) {
  if (vector_levels().empty()) GTEST_SKIP() << "no vector level on this machine";
  idct_env env;
  std::mt19937 rng(99);
  for (const method_case &m : all_methods) {
    for (const auto &[table_name, table] : multiplier_tables()) {
      env.set(table, m.floating);
      for (int32_t v : {32767, -32768, 1023, -1023, 2047, -2048}) {
        block all;
        all.fill(static_cast<coef>(v));
        ASSERT_TRUE(same_at_every_level(env, m, all, table_name + ", all " + std::to_string(v)));
        block alternating;
        for (int i = 0; i < BLOCK_COEFS; i++)
          alternating[i] = static_cast<coef>(((i + i / 8) & 1) ? v : -v - (v < 0));
        ASSERT_TRUE(same_at_every_level(env, m, alternating, table_name + ", +-" + std::to_string(v)));
        for (int pos = 0; pos < BLOCK_COEFS; pos++) {
          block one{};
          one[pos] = static_cast<coef>(v);
          ASSERT_TRUE(same_at_every_level(env, m, one, table_name + ", one " + std::to_string(v)));
          block random = random_block(rng, shape::dense, 5);
          random[pos] = static_cast<coef>(v);
          ASSERT_TRUE(same_at_every_level(env, m, random, table_name + ", one in noise"));
        }
      }
    }
    // Products around +-2^15 at every position.
    multipliers unit;
    unit.fill(1);
    env.set(unit, m.floating);
    for (int pos = 0; pos < BLOCK_COEFS; pos++) {
      for (int32_t v : {32767, -32768, 32766, -32767}) {
        block b = random_block(rng, shape::sparse, 100);
        b[pos] = static_cast<coef>(v);
        ASSERT_TRUE(same_at_every_level(env, m, b, "unit multipliers, product " + std::to_string(v)));
      }
    }
    for (int32_t q : {2, 3, 181, 255, 4096}) {
      multipliers fixed;
      fixed.fill(q);
      env.set(fixed, m.floating);
      for (int32_t target : {32767, 32768, -32768, -32769}) {
        block b = random_block(rng, shape::sparse, 3);
        b[rng() % BLOCK_COEFS] = static_cast<coef>(target / q + (target % q != 0 ? (target > 0 ? 1 : -1) : 0));
        ASSERT_TRUE(same_at_every_level(env, m, b, "product near " + std::to_string(target)));
      }
    }
    // DC values whose first-pass results (4 x DC plus a little) reach 2^15.
    for (int32_t dc = 8150; dc <= 8200; dc++) {
      for (int32_t sign : {1, -1}) {
        block b{};
        b[0] = static_cast<coef>(sign * dc);
        b[8] = static_cast<coef>(rng() % 7 - 3);
        b[1] = static_cast<coef>(rng() % 7 - 3);
        ASSERT_TRUE(same_at_every_level(env, m, b, "first-pass results near the limit"));
      }
    }
  }
}

// Blocks with only a DC coefficient: every DC value with a unit multiplier,
// and wrapping products with large ones.
TEST(IdctKernels, FlatBlocksMatchTheReference) {
  if (vector_levels().empty()) GTEST_SKIP() << "no vector level on this machine";
  idct_env env;
  for (const method_case &m : all_methods) {
    for (int32_t q : {1, 7, 255, 32767}) {
      multipliers fixed;
      fixed.fill(q);
      env.set(fixed, m.floating);
      for (int32_t dc = -32768; dc <= 32767; dc += (q == 1 ? 1 : 97)) {
        block b{};
        b[0] = static_cast<coef>(dc);
        ASSERT_TRUE(same_at_every_level(env, m, b, "flat, multiplier " + std::to_string(q)));
      }
    }
  }
}

// DC 4 with a unit multiplier is half a step above the centre: the
// accurate method and the reduced sizes round it to 129, not 128, at every
// level.
TEST(IdctKernels, FlatBlockRoundsToTheNearestSample) {
  idct_env env;
  multipliers unit;
  unit.fill(1);
  env.set(unit, false);
  block b{};
  b[0] = 4;
  for (const method_case &m : all_methods) {
    if (m.kernel == &idct_kernels::ifast || m.floating) continue;
    for (int level = SIMD_NONE; level <= best_simd_level(); level++) {
      env.run(kernel_table_for(level)->idct.*m.kernel, b, 0);
      for (int y = 0; y < m.size; y++)
        for (int x = 0; x < m.size; x++)
          ASSERT_EQ(env.rows[y][x], 129) << m.name << " at " << level_name(level);
    }
  }
}

// ---- Whole decodes: every level gives the scalar level's bytes ----

using testing_support::image;

enum class mode { rows, buffered, raw };

// Every sample the decode gives: the output rows, or with buffered-image
// mode one output pass per scan (block smoothing on), or the raw component
// planes.
std::vector<sample> decode_at(const std::vector<uint8_t> &jpeg, int level, dct_method method,
                              uint32_t denominator, mode m) {
  testing_support::error_recorder errors;
  testing_support::memory_source src(jpeg);
  jpeg_decompressor d;
  d.error_handler = &errors.handler;
  jpeg_create_decompress(&d);
  pin_kernel_level(reinterpret_cast<jpeg_common *>(&d), level);
  codec_helpers::install_source(src, &d);
  jpeg_read_header(&d, 1);
  d.dct_method = method;
  d.scale_numerator = 1;
  d.scale_denominator = denominator;
  d.buffered_image = m == mode::buffered;
  d.block_smoothing = 1;
  d.raw_output = m == mode::raw;
  jpeg_start_decompress(&d);
  std::vector<sample> all;
  if (m == mode::buffered) {
    while (!jpeg_input_complete(&d)) {
      while (jpeg_consume_input(&d) == REACHED_SOS) {
      }
      jpeg_start_output(&d, d.input_scan_number);
      image img = testing_support::read_all_rows(&d);
      all.insert(all.end(), img.pixels.begin(), img.pixels.end());
      jpeg_finish_output(&d);
    }
  } else if (m == mode::raw) {
    // One iMCU row per call: v_sampling x scaled block size rows per component.
    int rows = d.max_v_sampling * d.min_dct_scaled_size;
    std::vector<std::vector<sample>> planes(d.component_count);
    std::vector<std::vector<sample_row>> pointers(d.component_count);
    sample_array arrays[COMPONENT_LIMIT];
    for (int ci = 0; ci < d.component_count; ci++) {
      const jpeg_component &c = d.components[ci];
      size_t width = size_t{c.width_in_blocks} * c.dct_scaled_size;
      int component_rows = c.v_sampling * c.dct_scaled_size;
      planes[ci].assign(width * component_rows, 0);
      for (int r = 0; r < component_rows; r++) pointers[ci].push_back(planes[ci].data() + r * width);
      arrays[ci] = pointers[ci].data();
    }
    while (d.output_scanline < d.output_height) {
      jpeg_read_raw_data(&d, arrays, static_cast<uint32_t>(rows));
      for (const auto &plane : planes) all.insert(all.end(), plane.begin(), plane.end());
    }
  } else {
    all = testing_support::read_all_rows(&d).pixels;
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return all;
}

// A file's blocks replaced by extreme coefficients and its quantizers by
// large ones: the kernels' edge cases inside a real decode.
std::vector<uint8_t> with_extreme_blocks(const std::vector<uint8_t> &jpeg, int quantizer) {
  testing_support::error_recorder errors;
  testing_support::memory_source src(jpeg);
  jpeg_decompressor d;
  d.error_handler = &errors.handler;
  jpeg_create_decompress(&d);
  codec_helpers::install_source(src, &d);
  jpeg_read_header(&d, 1);
  virt_block_array *arrays = jpeg_read_coefficients(&d);
  std::mt19937 rng(7);
  for (int ci = 0; ci < d.component_count; ci++) {
    const jpeg_component &c = d.components[ci];
    for (uint32_t row = 0; row < c.height_in_blocks; row++) {
      block_array blocks =
          d.memory->access_virtual_block_array(reinterpret_cast<jpeg_common *>(&d), arrays[ci], row, 1, 1);
      for (uint32_t col = 0; col < c.width_in_blocks; col++) {
        coef *b = blocks[0][col];
        switch (rng() % 4) {
          case 0:  // dense, at the largest magnitudes baseline coding carries
            for (int i = 0; i < BLOCK_COEFS; i++)
              b[i] = static_cast<coef>(static_cast<int>(rng() % 2047) - 1023);
            break;
          case 1:  // one large AC value
            b[1 + rng() % 63] = static_cast<coef>(rng() & 1 ? 1023 : -1023);
            break;
          default: break;  // as coded
        }
      }
    }
  }
  testing_support::error_recorder write_errors;
  testing_support::memory_destination dest;
  jpeg_compressor c;
  c.error_handler = &write_errors.handler;
  jpeg_create_compress(&c);
  dest.install(&c);
  jpeg_copy_critical_parameters(&d, &c);
  for (int t = 0; t < QUANT_TABLE_SLOTS; t++)
    if (c.quant_tables[t] != nullptr)
      for (int i = 0; i < BLOCK_COEFS; i++)
        c.quant_tables[t]->values[i] = static_cast<uint16_t>(quantizer);
  c.optimize_huffman = 1;
  jpeg_write_coefficients(&c, arrays);
  jpeg_finish_compress(&c);
  std::vector<uint8_t> out = dest.bytes();
  jpeg_destroy_compress(&c);
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return out;
}

TEST(IdctKernels, WholeDecodesGiveTheSameBytesAtEveryLevel) {
  if (vector_levels().empty()) GTEST_SKIP() << "no vector level on this machine";
  struct file_case {
    const char *name;
    int components;
    int h, v;
    int quality;
    bool progressive;
  };
  const file_case cases[] = {
      {"4:2:0", 3, 2, 2, 90, false},       {"4:4:4 q100", 3, 1, 1, 100, false},
      {"grey q5", 1, 1, 1, 5, false},       {"4:2:2 progressive", 3, 2, 1, 75, true},
      {"4:2:0 progressive q30", 3, 2, 2, 30, true},
  };
  std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
  for (const file_case &c : cases) {
    image photo = testing_support::make_photo(75, 61, c.components, 3);
    codec_helpers::encode_options o;
    o.luma_h = c.h;
    o.luma_v = c.v;
    o.quality = c.quality;
    o.progressive = c.progressive;
    files.push_back({c.name, codec_helpers::library_encode(photo, o)});
  }
  // Extreme coefficients with 8-bit and 16-bit quantizers; the latter take
  // the scalar kernels whatever the level.
  for (int q : {1, 255, 4000, 65535})
    files.push_back({"extreme blocks, quantizers " + std::to_string(q),
                     with_extreme_blocks(files[0].second, q)});
  const char *mode_names[] = {"rows", "buffered", "raw"};
  for (const auto &[name, jpeg] : files) {
    for (mode m : {mode::rows, mode::buffered, mode::raw}) {
      for (dct_method method : {DCT_ISLOW, DCT_IFAST, DCT_FLOAT}) {
        for (uint32_t denominator : {1u, 2u, 4u, 8u}) {
          if (denominator != 1 && method != DCT_ISLOW) continue;
          std::vector<sample> expected = decode_at(jpeg, SIMD_NONE, method, denominator, m);
          ASSERT_FALSE(expected.empty());
          for (int level : vector_levels()) {
            ASSERT_EQ(decode_at(jpeg, level, method, denominator, m), expected)
                << name << ", " << mode_names[static_cast<int>(m)] << ", method " << method
                << ", 1/" << denominator << " at " << level_name(level);
          }
        }
      }
    }
  }
}

}  // namespace
