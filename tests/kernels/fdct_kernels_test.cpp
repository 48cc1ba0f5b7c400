// The fdct family: quantization by reciprocals gives the quotients of a
// division for every divisor and every coefficient the DCTs produce, and
// every vector kernel gives the scalar reference's coefficients.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "kernel_levels.h"

using namespace tessera;
using tessera_test::level_name;
using tessera_test::vector_levels;

namespace {

const double pi = 3.14159265358979323846;

// The sign of basis function i (natural order) at sample j.
bool basis_positive(int i, int j) {
  return std::cos((2 * (j / 8) + 1) * (i / 8) * pi / 16) *
             std::cos((2 * (j % 8) + 1) * (i % 8) * pi / 16) >=
         0;
}

// Rounding to nearest, halves away from zero, by division: how the module
// quantized before the reciprocals.
int32_t divide(int32_t t, int32_t d) {
  if (t < 0) {
    int32_t u = (d >> 1) - t;
    return u >= d ? -(u / d) : 0;
  }
  int32_t u = t + (d >> 1);
  return u >= d ? u / d : 0;
}

// For each divisor the quotient steps where |t| + d/2 reaches a multiple of
// d. Both computations are nondecreasing in |t| and symmetric in sign, so
// agreeing on the first and last |t| of every step (cut to the coefficient
// range) is agreeing on every coefficient.
TEST(FdctKernels, ReciprocalsGiveTheQuotientOfEveryDivision) {
  fdct_divisors div;
  constexpr int32_t limit = FDCT_COEF_LIMIT;
  std::vector<int32_t> magnitudes;
  // The largest integer divisor: the fast DCT's scale 31521 at q = 65535.
  constexpr uint32_t largest = (65535u * 31521u + 1024u) >> 11;
  for (uint32_t d = 1; d <= largest; d++) {
    set_fdct_divisor(&div, 5, d);
    magnitudes.assign({0, 1, limit - 1, limit});
    const int32_t half = static_cast<int32_t>(d / 2);
    for (int64_t step = d - half; step <= limit + 1; step += d) {
      magnitudes.push_back(static_cast<int32_t>(step - 1));
      if (step <= limit) magnitudes.push_back(static_cast<int32_t>(step));
    }
    for (int32_t m : magnitudes) {
      for (int32_t t : {m, -m}) {
        ASSERT_EQ(quantize_coef(t, &div, 5), divide(t, static_cast<int32_t>(d)))
            << "t " << t << ", divisor " << d;
      }
    }
  }
}

// The bound the reciprocals rely on, at the inputs that drive each
// coefficient furthest: every sample at an extreme, with the sign of that
// coefficient's basis function (or the opposite sign).
TEST(FdctKernels, DctOutputsStayWithinTheBound) {
  int32_t worst[2] = {0, 0};
  for (int i = 0; i < BLOCK_COEFS; i++) {
    for (bool positive : {true, false}) {
      int32_t islow[BLOCK_COEFS], ifast[BLOCK_COEFS];
      for (int j = 0; j < BLOCK_COEFS; j++)
        islow[j] = ifast[j] = basis_positive(i, j) == positive ? 127 : -128;
      jpeg_fdct_islow(islow);
      jpeg_fdct_ifast(ifast);
      worst[0] = std::max(worst[0], std::abs(islow[i]));
      worst[1] = std::max(worst[1], std::abs(ifast[i]));
    }
  }
  EXPECT_EQ(worst[0], 8192);  // a block of -128: 64 x -128
  EXPECT_LE(worst[1], 12893);
  EXPECT_GT(worst[1], 12800);  // the bound is nearly reached
  EXPECT_LT(worst[1], FDCT_COEF_LIMIT);
}

// ---- Vector kernels against the scalar reference ----

// `basis`: each block holds extremes along one basis function's signs, the
// inputs that drive that coefficient furthest.
enum class fill { random, zeros, full, extremes, checker, basis };
constexpr fill all_fills[] = {fill::random,   fill::zeros,   fill::full,
                              fill::extremes, fill::checker, fill::basis};

struct sample_rows {
  std::vector<std::vector<uint8_t>> storage;
  std::vector<const sample *> rows;
  // Eight rows of exactly `width` samples, so a read past them shows under
  // the address sanitizer.
  sample_rows(uint32_t width, fill f, uint32_t seed) : storage(8, std::vector<uint8_t>(width)) {
    std::mt19937 rng(seed);
    for (int r = 0; r < 8; r++) {
      for (uint32_t x = 0; x < width; x++) {
        uint8_t &s = storage[r][x];
        switch (f) {
          case fill::random: s = static_cast<uint8_t>(rng()); break;
          case fill::zeros: s = 0; break;
          case fill::full: s = 255; break;
          case fill::extremes: s = (rng() & 1) ? 255 : 0; break;
          case fill::checker: s = ((x + r) & 1) ? 255 : 0; break;
          case fill::basis: {
            int i = static_cast<int>((x / 8 * 13 + seed) % 64);
            s = basis_positive(i, r * 8 + static_cast<int>(x % 8)) == ((seed & 1) != 0) ? 255 : 0;
            break;
          }
        }
      }
      rows.push_back(storage[r].data());
    }
  }
};

// Divisor tables: the smallest, random, 16-bit and mixed.
std::vector<std::vector<uint32_t>> divisor_tables() {
  std::vector<std::vector<uint32_t>> tables;
  std::mt19937 rng(99);
  tables.push_back(std::vector<uint32_t>(64, 1));
  tables.push_back(std::vector<uint32_t>(64, 2));
  std::vector<uint32_t> t(64);
  for (uint32_t &d : t) d = 1 + rng() % 40;
  tables.push_back(t);
  for (uint32_t &d : t) d = 1 + rng() % 1100000;
  tables.push_back(t);
  for (int i = 0; i < 64; i++)
    t[i] = (i % 4 == 0) ? 3 : (i % 4 == 1) ? 8 * (1 + rng() % 255) : 1 + rng() % 70000;
  tables.push_back(t);
  return tables;
}

// The accurate DCT's divisors are 8 q, as the module makes them; the fast
// one's may be any (its scale factors go down to 1247 / 2048).
fdct_divisors make_divisors(const std::vector<uint32_t> &table, uint32_t seed, bool accurate) {
  fdct_divisors div;
  std::mt19937 rng(seed);
  for (int i = 0; i < BLOCK_COEFS; i++) {
    set_fdct_divisor(&div, i, accurate ? 8 * std::min<uint32_t>(table[i], 65535) : table[i]);
    // Float scales from 1 (the largest a table of ones gives) down to tiny.
    div.scale[i] = static_cast<float>(1.0 / (1.0 + (rng() % 100000) * 0.37));
  }
  return div;
}

struct method_case {
  const char *name;
  fdct_kernel fdct_kernels::*kernel;
};
const method_case methods[] = {{"islow", &fdct_kernels::islow},
                               {"ifast", &fdct_kernels::ifast},
                               {"float", &fdct_kernels::flt}};

TEST(FdctKernels, VectorKernelsMatchTheReference) {
  const fdct_kernels &ref = kernel_table_for(SIMD_NONE)->fdct;
  std::vector<std::vector<uint32_t>> tables = divisor_tables();
  for (int level : vector_levels()) {
    const fdct_kernels &k = kernel_table_for(level)->fdct;
    for (const method_case &m : methods) {
      for (size_t ti = 0; ti < tables.size(); ti++) {
        fdct_divisors div =
            make_divisors(tables[ti], static_cast<uint32_t>(ti), m.kernel == &fdct_kernels::islow);
        for (fill f : all_fills) {
          for (uint32_t count : {1u, 2u, 3u, 5u}) {
            for (uint32_t start : {0u, 3u, 8u}) {
              sample_rows in(start + 8 * count, f, count * 31 + start);
              std::vector<coef_block> want(count + 1), got(count + 1);
              for (auto *v : {&want, &got})
                for (coef_block &b : *v)
                  for (coef &x : b) x = 0x5A5A;
              (ref.*m.kernel)(in.rows.data(), start, &div, want.data(), count);
              (k.*m.kernel)(in.rows.data(), start, &div, got.data(), count);
              for (uint32_t b = 0; b <= count; b++)
                for (int i = 0; i < BLOCK_COEFS; i++)
                  ASSERT_EQ(got[b][i], want[b][i])
                      << m.name << " at " << level_name(level) << ", table " << ti << ", fill "
                      << static_cast<int>(f) << ", block " << b << " of " << count << ", index "
                      << i;
            }
          }
        }
      }
    }
  }
}

// The unquantized kernels of the integer methods, over the same inputs.
TEST(FdctKernels, RawVectorKernelsMatchTheReference) {
  const fdct_kernels &ref = kernel_table_for(SIMD_NONE)->fdct;
  const struct {
    const char *name;
    fdct_raw_kernel fdct_kernels::*kernel;
  } raw_methods[] = {{"islow", &fdct_kernels::islow_raw}, {"ifast", &fdct_kernels::ifast_raw}};
  for (int level : vector_levels()) {
    const fdct_kernels &k = kernel_table_for(level)->fdct;
    for (const auto &m : raw_methods) {
      for (fill f : all_fills) {
        for (uint32_t count : {1u, 2u, 3u, 5u}) {
          for (uint32_t start : {0u, 3u, 8u}) {
            sample_rows in(start + 8 * count, f, count * 31 + start);
            std::vector<coef_block> want(count + 1), got(count + 1);
            for (auto *v : {&want, &got})
              for (coef_block &b : *v)
                for (coef &x : b) x = 0x5A5A;
            (ref.*m.kernel)(in.rows.data(), start, want.data(), count);
            (k.*m.kernel)(in.rows.data(), start, got.data(), count);
            for (uint32_t b = 0; b <= count; b++)
              for (int i = 0; i < BLOCK_COEFS; i++)
                ASSERT_EQ(got[b][i], want[b][i])
                    << m.name << " at " << level_name(level) << ", fill " << static_cast<int>(f)
                    << ", block " << b << " of " << count << ", index " << i;
          }
        }
      }
    }
  }
}

}  // namespace
