// The inverse DCT methods and their manager: exact integers of the accurate
// method, IEEE 1180 accuracy of the three full-size methods, the reduced
// sizes against the full transform, and method/table selection.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "decompress/output_internal.h"
#include "kernels/kernels.h"
#include "support/test_support.h"

using testing_support::codec_error;
using testing_support::error_recorder;

namespace {

constexpr double PI = 3.14159265358979323846;

// A bare decompression record and one component: all a method reads is the
// component's multiplier table and the record's range-limit table.
struct kernel_env {
  jpeg_decompressor d;
  jpeg_component comp;
  int32_t table[64];
  // 5 × 256 + 128 = 1408 entries. With t at offset 256, indexes −256..1151 stay inside the array.
  sample limit_storage[5 * 256 + 128];
  // The rows are 16 samples wide so a block can be written at column 4 with untouched samples on
  // both sides. The 0xEE fill marks samples the kernel must not write.
  sample rows_storage[8][16];
  sample_row rows[8];

  kernel_env() {
    std::memset(&d, 0, sizeof d);
    std::memset(&comp, 0, sizeof comp);
    comp.dct_table = table;
    std::memset(rows_storage, 0xEE, sizeof rows_storage);
    for (int i = 0; i < 8; i++) rows[i] = rows_storage[i];
    use_clamping_table();
  }
  // The table the master builds: clamp to 0..255 around the 10-bit wrap.
  void use_clamping_table() {
    // The expected samples below show the layout. Raw 0..127 reads from the identity band (x +
    // 128), raw 128..511 reads 255, raw −512..−129 reads 0, and raw −128..−1 reads the last band.
    // For example DC −37 at q 16 gives raw −74 and sample 54.
    sample *t = limit_storage + 256;
    for (int i = -256; i < 0; i++) t[i] = 0;
    for (int i = 0; i < 256; i++) t[i] = static_cast<sample>(i);
    for (int i = 256; i < 640; i++) t[i] = 255;
    for (int i = 640; i < 1024; i++) t[i] = 0;
    for (int i = 1024; i < 1152; i++) t[i] = static_cast<sample>(i - 1024);
    d.range_limit = t;
  }
  // Test tables that give back the low (or the high) bits of the 10-bit
  // result, so the raw transform output x in -512..511 can be recovered.
  void use_bits_table(bool high) {
    sample *t = limit_storage + 256;
    // Entry 128 + i holds a byte of i, where i is the 10-bit result. A sample is 8 bits, so the
    // low and high parts need separate runs.
    for (int i = 0; i < 1024; i++)
      t[128 + i] = static_cast<sample>(high ? (i >> 8) : (i & 0xFF));
    d.range_limit = t;
  }
  void set_q(int32_t v) {
    for (int i = 0; i < 64; i++) table[i] = v;
  }
  void set_float_q(const float *f) { std::memcpy(table, f, sizeof table); }
  // Writes the block at column col of the shared rows and returns the top-left n × n samples from
  // there, row by row.
  std::vector<int> run(inverse_dct_method m, const coef *block, int n, uint32_t col = 0) {
    m(&d, &comp, block, rows, col);
    std::vector<int> out;
    for (int y = 0; y < n; y++)
      for (int x = 0; x < n; x++) out.push_back(rows[y][col + x]);
    return out;
  }
  // Raw signed results (before clamping), valid in -512..511.
  std::vector<int> run_raw(inverse_dct_method m, const coef *block, int n) {
    // Runs the method twice, once per byte table, and then restores the clamping table so later
    // run() calls see normal output.
    use_bits_table(false);
    std::vector<int> low = run(m, block, n);
    use_bits_table(true);
    std::vector<int> high = run(m, block, n);
    use_clamping_table();
    std::vector<int> out(low.size());
    for (size_t i = 0; i < out.size(); i++) {
      int v = low[i] | (high[i] << 8);
      // Sign-extends the 10-bit value: 1000 becomes −24, and 511 stays 511.
      out[i] = v >= 512 ? v - 1024 : v;
    }
    return out;
  }
};

struct golden_case {
  const char *name;
  coef block[64];
  int32_t q;
  int expected[64];
};

// 64 copies of v, to compare with a whole 8 × 8 output.
std::vector<int> flat(int v) { return std::vector<int>(64, v); }

TEST(IdctIslow, FlatBlocksAndTheTenBitWrap) {
  kernel_env env;
  coef block[64] = {};
  env.set_q(16);
  EXPECT_EQ(env.run(jpeg_idct_islow, block, 8), flat(128));  // zero block
  // DC only: (DC * q * 4 + 16) >> 5 = DC * q / 8 rounded; -37*16/8 = -74.
  block[0] = -37;
  EXPECT_EQ(env.run(jpeg_idct_islow, block, 8), flat(54));
  block[0] = 5;  // 10.0 exactly
  EXPECT_EQ(env.run(jpeg_idct_islow, block, 8), flat(138));
  // Results beyond 511 wrap into the zero band, beyond -512 into the 255 band.
  env.set_q(8);
  // At q 8, DC × 8 / 8 equals DC. So 127 + 128 = 255 is the top of the identity band, −129 falls
  // in the zero band, and 1023 wraps to −1, which reads 127.
  struct {
    coef dc;
    int sample;
  } wraps[] = {{127, 255}, {128, 255}, {511, 255}, {700, 0},   {-128, 0},
               {-129, 0},  {-600, 255}, {1023, 127}, {-1, 127}, {-512, 0}};
  for (auto w : wraps) {
    block[0] = w.dc;
    EXPECT_EQ(env.run(jpeg_idct_islow, block, 8), flat(w.sample)) << "dc " << w.dc;
  }
}

TEST(IdctIslow, ExactIntegersForFixedBlocks) {
  // Blocks are in row-major order, so index 1 is AC01 (every row identical, varying across) and
  // index 19 is row 2, column 3.
  static const golden_case cases[] = {
      {"single AC01 = 5, q 16",
       {0, 5},
       16,
       {142, 140, 136, 131, 125, 120, 116, 114, 142, 140, 136, 131, 125, 120, 116, 114,
        142, 140, 136, 131, 125, 120, 116, 114, 142, 140, 136, 131, 125, 120, 116, 114,
        142, 140, 136, 131, 125, 120, 116, 114, 142, 140, 136, 131, 125, 120, 116, 114,
        142, 140, 136, 131, 125, 120, 116, 114, 142, 140, 136, 131, 125, 120, 116, 114}},
      {"DC 30 and AC23 = -20, q 2",
       {30, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -20},
       2,
       {128, 137, 145, 141, 130, 126, 134, 143, 132, 136, 139, 138, 133, 132, 135, 139,
        139, 135, 132, 133, 138, 139, 136, 132, 143, 134, 126, 130, 141, 145, 137, 128,
        143, 134, 126, 130, 141, 145, 137, 128, 139, 135, 132, 133, 138, 139, 136, 132,
        132, 136, 139, 138, 133, 132, 135, 139, 128, 137, 145, 141, 130, 126, 134, 143}},
  };
  kernel_env env;
  for (const golden_case &c : cases) {
    env.set_q(c.q);
    EXPECT_EQ(env.run(jpeg_idct_islow, c.block, 8),
              std::vector<int>(c.expected, c.expected + 64))
        << c.name;
  }
}

TEST(IdctIslow, ExtremeCoefficientsWrapAsThirtyTwoBitIntegers) {
  // Every product overflows 32 bits; the arithmetic wraps (no undefined
  // behaviour) and the result is fixed.
  coef block[64];
  // i × 7 is a multiple of 3 only when i is, so every third coefficient is −32768 and the rest are
  // 32767.
  for (int i = 0; i < 64; i++) block[i] = (i * 7) % 3 ? 32767 : -32768;
  static const int expected[64] = {
      0,   36,  2,   255, 0,   67,  0,   255, 140, 255, 255, 255, 0,   255, 59,  255,
      255, 255, 240, 192, 255, 25,  255, 0,   0,   120, 192, 255, 8,   214, 194, 0,
      0,   0,   255, 0,   0,   0,   54,  255, 255, 0,   0,   6,   255, 255, 255, 0,
      0,   203, 0,   255, 255, 61,  255, 213, 255, 0,   255, 0,   158, 0,   205, 255};
  kernel_env env;
  env.set_q(65535);
  EXPECT_EQ(env.run(jpeg_idct_islow, block, 8), std::vector<int>(expected, expected + 64));
  // The other methods must survive the same block without faults.
  env.run(jpeg_idct_ifast, block, 8);
  env.run(jpeg_idct_4x4, block, 4);
  env.run(jpeg_idct_2x2, block, 2);
  env.run(jpeg_idct_1x1, block, 1);
  float huge[64];
  for (float &f : huge) f = 3.0e38f;
  env.set_float_q(huge);
  env.run(jpeg_idct_float, block, 8);  // clamped before conversion to integer
}

TEST(IdctIfast, ExactIntegersForAFixedBlock) {
  // Table for q = 16: (16 * scale + 2048) >> 12.
  static const int16_t scales[64] = {
      16384, 22725, 21407, 19266, 16384, 12873, 8867,  4520,  22725, 31521, 29692,
      26722, 22725, 17855, 12299, 6270,  21407, 29692, 27969, 25172, 21407, 16819,
      11585, 5906,  19266, 26722, 25172, 22654, 19266, 15137, 10426, 5315,  16384,
      22725, 21407, 19266, 16384, 12873, 8867,  4520,  12873, 17855, 16819, 15137,
      12873, 10114, 6967,  3552,  8867,  12299, 11585, 10426, 8867,  6967,  4799,
      2446,  4520,  6270,  5906,  5315,  4520,  3552,  2446,  1247};
  static const int expected[64] = {
      115, 111, 108, 97,  93,  83,  80,  75, 115, 115, 104, 105, 88,  89,  77, 78,
      120, 111, 116, 96,  102, 82,  86,  78, 120, 123, 106, 114, 90,  98,  81, 84,
      126, 117, 123, 101, 109, 87,  93,  84, 126, 129, 114, 119, 98,  103, 88, 90,
      131, 125, 125, 110, 111, 96,  97,  90, 131, 129, 122, 117, 106, 102, 94, 93};
  kernel_env env;
  for (int i = 0; i < 64; i++) env.table[i] = (16 * scales[i] + 2048) >> 12;
  // Index 8 is row 1, column 0. Only DC, AC01, AC10 and the last coefficient are nonzero.
  coef block[64] = {-12, 7, 0, 0, 0, 0, 0, 0, -3};
  block[63] = 2;
  EXPECT_EQ(env.run(jpeg_idct_ifast, block, 8), std::vector<int>(expected, expected + 64));
}

TEST(IdctIslow, WritesOnlyItsBlockAtTheColumn) {
  kernel_env env;
  env.set_q(1);
  // DC 80 at q 1 gives 80 / 8 = 10, so the written samples are 138.
  coef block[64] = {80};
  env.run(jpeg_idct_islow, block, 8, 4);
  for (int y = 0; y < 8; y++) {
    for (int x = 0; x < 16; x++) {
      int expected = x >= 4 && x < 12 ? 138 : 0xEE;
      EXPECT_EQ(env.rows_storage[y][x], expected) << y << "," << x;
    }
  }
}

// ---- IEEE 1180 accuracy ----

// The standard's pseudo-random generator: uniform integers in [-low, high].
struct ieee_random {
  uint32_t state = 1;
  // Masking to 0x7ffffffe and dividing by 2147483647 gives x in [0, 1). Scaling by low + high + 1,
  // flooring and subtracting low gives an integer in −low..high.
  int next(int low, int high) {
    state = state * 1103515245u + 12345u;
    uint32_t i = state & 0x7ffffffeu;
    double x = static_cast<double>(i) / 2147483647.0;
    x *= (low + high + 1);
    return static_cast<int>(std::floor(x)) - low;
  }
};

// With the scale factor sqrt(0.5) on k = 0 and the final division by 2 in transform_1d, the
// 8-point transform is orthonormal, so forward then inverse returns the input.
double basis(int k, int n) {
  double c = k == 0 ? std::sqrt(0.5) : 1.0;
  return c * std::cos((2 * n + 1) * k * PI / 16.0);
}

// Separable double-precision transforms (orthonormal 8-point, times 1/2).
void transform_1d(const double *in, int stride, double *out, bool inverse) {
  for (int k = 0; k < 8; k++) {
    double s = 0;
    // The inverse swaps the basis indices, which is the transpose of the forward matrix.
    for (int n = 0; n < 8; n++) s += in[n * stride] * (inverse ? basis(n, k) : basis(k, n));
    out[k * stride] = s / 2.0;
  }
}

void reference_2d(const double in[64], double out[64], bool inverse) {
  double tmp[64];
  // Rows first with stride 1, then columns with stride 8 over the intermediate result.
  for (int r = 0; r < 8; r++) transform_1d(in + 8 * r, 1, tmp + 8 * r, inverse);
  for (int c = 0; c < 8; c++) transform_1d(tmp + c, 8, out + c, inverse);
}

struct accuracy {
  int peak = 0;             // largest |error| of any sample
  double worst_pixel_mse = 0;
  double overall_mse = 0;
  double worst_pixel_mean = 0;  // largest |mean error| of any position
  double overall_mean = 0;
};

// With quantizer q the coefficients are quantized by q and the tables built
// for q, as a decoder sees them; q = 1 is the standard's own procedure.
accuracy measure(int method, int low, int high, int sign, int blocks, int q = 1) {
  kernel_env env;
  float ftable[64];
  for (int r = 0; r < 8; r++)
    for (int c = 0; c < 8; c++) {
      static const double S[8] = {1.0,      1.387039845, 1.306562965, 1.175875602,
                                  1.0,      0.785694958, 0.541196100, 0.275899379};
      // Entry (r, c) is q × S[r] × S[c]. The manager test checks the same products for the float
      // method.
      ftable[8 * r + c] = static_cast<float>(static_cast<double>(q) * S[r] * S[c]);
    }
  static const int16_t A[64] = {
      16384, 22725, 21407, 19266, 16384, 12873, 8867,  4520,  22725, 31521, 29692,
      26722, 22725, 17855, 12299, 6270,  21407, 29692, 27969, 25172, 21407, 16819,
      11585, 5906,  19266, 26722, 25172, 22654, 19266, 15137, 10426, 5315,  16384,
      22725, 21407, 19266, 16384, 12873, 8867,  4520,  12873, 17855, 16819, 15137,
      12873, 10114, 6967,  3552,  8867,  12299, 11585, 10426, 8867,  6967,  4799,
      2446,  4520,  6270,  5906,  5315,  4520,  3552,  2446,  1247};
  inverse_dct_method m = jpeg_idct_islow;
  // Each method is given the kind of multiplier table it reads: plain q for the accurate method,
  // scaled integers for the fast one, and floats for the float one.
  if (method == DCT_ISLOW) env.set_q(q);
  if (method == DCT_IFAST) {
    m = jpeg_idct_ifast;
    for (int i = 0; i < 64; i++) env.table[i] = (q * A[i] + 2048) >> 12;
  }
  if (method == DCT_FLOAT) {
    m = jpeg_idct_float;
    env.set_float_q(ftable);
  }

  ieee_random rng;
  double sum_err[64] = {}, sum_sq[64] = {};
  accuracy a;
  for (int b = 0; b < blocks; b++) {
    double spatial[64], freq[64], ref[64];
    for (int i = 0; i < 64; i++) spatial[i] = sign * rng.next(low, high);
    reference_2d(spatial, freq, false);
    coef block[64];
    double rounded[64];
    for (int i = 0; i < 64; i++) {
      double v = std::floor(freq[i] + 0.5);
      if (v < -2048) v = -2048;
      if (v > 2047) v = 2047;
      double level = std::floor(v / q + 0.5);
      block[i] = static_cast<coef>(level);
      rounded[i] = level * q;
    }
    reference_2d(rounded, ref, true);
    std::vector<int> got = env.run_raw(m, block, 8);
    for (int i = 0; i < 64; i++) {
      double r = std::floor(ref[i] + 0.5);
      if (r < -256) r = -256;
      if (r > 255) r = 255;
      // The kernel output is clamped to −256..255, the same range as the reference, before the
      // difference is taken.
      int g = got[i] < -256 ? -256 : got[i] > 255 ? 255 : got[i];
      int e = g - static_cast<int>(r);
      if (std::abs(e) > a.peak) a.peak = std::abs(e);
      sum_err[i] += e;
      sum_sq[i] += double(e) * e;
    }
  }
  double total_err = 0, total_sq = 0;
  for (int i = 0; i < 64; i++) {
    // Statistics per position are averaged over the blocks; the overall figures are averaged over
    // all 64 × blocks samples.
    a.worst_pixel_mse = std::max(a.worst_pixel_mse, sum_sq[i] / blocks);
    a.worst_pixel_mean = std::max(a.worst_pixel_mean, std::fabs(sum_err[i] / blocks));
    total_err += sum_err[i];
    total_sq += sum_sq[i];
  }
  a.overall_mse = total_sq / (64.0 * blocks);
  a.overall_mean = std::fabs(total_err / (64.0 * blocks));
  return a;
}

TEST(IdctAccuracy, Ieee1180FiguresOfTheFullSizeMethods) {
  struct range {
    int low, high;
  } ranges[] = {{256, 255}, {5, 5}, {300, 300}};
  // names is indexed by the method value, so its order must follow the dct_method values.
  const char *names[] = {"islow", "ifast", "float"};
  const int blocks = 10000;
  struct run {
    int method, q;
  } runs[] = {{DCT_ISLOW, 1}, {DCT_FLOAT, 1}, {DCT_IFAST, 1}, {DCT_IFAST, 16}};
  for (const run &m : runs) {
    for (const range &r : ranges) {
      for (int sign : {1, -1}) {
        accuracy a = measure(m.method, r.low, r.high, sign, blocks, m.q);
        std::printf("%-5s q=%-2d -%d..%d sign %+d: peak %d, pixel mse %.4f, overall mse %.4f, "
                    "pixel |mean| %.4f, overall |mean| %.5f\n",
                    names[m.method], m.q, r.low, r.high, sign, a.peak, a.worst_pixel_mse,
                    a.overall_mse, a.worst_pixel_mean, a.overall_mean);
        if (m.method == DCT_ISLOW) {
          // The IEEE 1180 limits.
          EXPECT_LE(a.peak, 1);
          EXPECT_LE(a.worst_pixel_mse, 0.06);
          EXPECT_LE(a.overall_mse, 0.02);
          EXPECT_LE(a.worst_pixel_mean, 0.015);
          EXPECT_LE(a.overall_mean, 0.0015);
        } else if (m.method == DCT_FLOAT) {
          // Truncation toward zero before the rounded descale lifts negative
          // results by one now and then: peak and per-position squared error
          // within the limits, means biased by about 0.04.
          EXPECT_LE(a.peak, 1);
          EXPECT_LE(a.worst_pixel_mse, 0.06);
          EXPECT_LE(a.overall_mse, 0.05);
          EXPECT_LE(a.worst_pixel_mean, 0.05);
        } else if (m.q == 16) {
          // Multipliers keep 2 fraction bits and the last descale truncates:
          // a bias near -0.5 and errors of a few units on noise blocks.
          EXPECT_LE(a.peak, r.low == 5 ? 1 : 12);
          EXPECT_LE(a.overall_mse, 4.5);
          EXPECT_LE(a.worst_pixel_mean, 0.9);
          EXPECT_LE(a.overall_mean, 0.55);
        }
        // The fast method at q = 1 is reported only: its multipliers round to
        // 0..8 (coefficient 63 vanishes), so noise blocks fare badly.
      }
    }
  }
}

// ---- reduced sizes ----

TEST(IdctReduced, MatchTheMeansOfTheFullTransform) {
  kernel_env env;
  env.set_q(3);
  ieee_random rng;
  int worst[2] = {0, 0};
  for (int trial = 0; trial < 3000; trial++) {
    coef block[64] = {};
    // Moderate, mostly low-frequency content, sometimes sparse (shortcuts).
    for (int i = 0; i < 64; i++) {
      int r = i / 8, c = i % 8;
      // The spread shrinks with frequency: 40 at DC and along nothing else, 13 at (1, 1), 2 at (7,
      // 7).
      int span = 40 / (1 + r + c);
      // Every third trial keeps only the top-left 2 × 2 coefficients, which produces sparse
      // blocks.
      if (trial % 3 == 0 && (r > 1 || c > 1)) span = 0;
      block[i] = static_cast<coef>(rng.next(span, span));
    }
    block[0] = static_cast<coef>(rng.next(40, 40));
    std::vector<int> full = env.run_raw(jpeg_idct_islow, block, 8);
    for (int n : {4, 2}) {
      // Each reduced sample corresponds to an f × f patch of the full output: 2 × 2 patches for
      // the 4 × 4 size and 4 × 4 patches for the 2 × 2 size.
      int f = 8 / n;
      std::vector<int> small = env.run_raw(n == 4 ? jpeg_idct_4x4 : jpeg_idct_2x2, block, n);
      for (int y = 0; y < n; y++)
        for (int x = 0; x < n; x++) {
          double mean = 0;
          for (int dy = 0; dy < f; dy++)
            for (int dx = 0; dx < f; dx++) mean += full[(y * f + dy) * 8 + x * f + dx];
          mean /= f * f;
          // Adding 0.49 before rounding turns nearly any fractional gap into a full unit: 0.25
          // counts as 1, and only a gap below 0.01 counts as 0.
          int err = static_cast<int>(std::lround(std::fabs(small[y * n + x] - mean) + 0.49));
          worst[n == 4 ? 0 : 1] = std::max(worst[n == 4 ? 0 : 1], err);
        }
    }
    // 1x1 is the mean of the full transform: (DC * q + 4) >> 3.
    int dc = (block[0] * 3 + 4) >> 3;
    EXPECT_EQ(env.run_raw(jpeg_idct_1x1, block, 1)[0], dc);
  }
  EXPECT_LE(worst[0], 1);
  EXPECT_LE(worst[1], 1);
}

// ---- the manager ----

struct manager_env {
  error_recorder errors;
  jpeg_decompressor d;
  jpeg_quant_table quant[3];
  manager_env(int components, int scaled_size) {
    d.error_handler = &errors.handler;
    jpeg_create_decompress(&d);
    d.component_count = components;
    // Components come from the decompressor's image pool and are zeroed, so unset fields such as
    // dct_table start null.
    d.components = static_cast<jpeg_component *>(d.memory->allocate_small(
        reinterpret_cast<jpeg_common *>(&d), POOL_IMAGE, sizeof(jpeg_component) * components));
    std::memset(d.components, 0, sizeof(jpeg_component) * components);
    for (int ci = 0; ci < components; ci++) {
      // Component ci has values 1 + i + 10·ci: 1..64, 11..74 and 21..84.
      for (int i = 0; i < 64; i++) quant[ci].values[i] = static_cast<uint16_t>(1 + i + 10 * ci);
      d.components[ci].component_index = ci;
      d.components[ci].dct_scaled_size = scaled_size;
      d.components[ci].component_needed = 1;
      d.components[ci].quant_table = &quant[ci];
    }
    d.dct_method = DCT_ISLOW;
    // The manager is created with the accurate method. Tables are built by start_pass, which
    // start_error calls.
    jinit_inverse_dct(&d);
  }
  ~manager_env() { jpeg_destroy_decompress(&d); }
  const int32_t *itable(int ci) { return static_cast<int32_t *>(d.components[ci].dct_table); }
  const float *ftable(int ci) { return static_cast<float *>(d.components[ci].dct_table); }
  int start_error() {
    try {
      d.inverse_dct->start_pass(&d);
    } catch (const codec_error &e) {
      return e.code;
    }
    return 0;
  }
};

TEST(InverseDctManager, ChoosesTheMethodBySizeAndDctMethod) {
  struct {
    int size;
    dct_method method;
    // A pointer to member of idct_kernels, applied to this decompressor's kernel set to get the
    // expected function.
    inverse_dct_method tessera::idct_kernels::*expected;
  } cases[] = {{1, DCT_FLOAT, &tessera::idct_kernels::reduced1},
               {2, DCT_IFAST, &tessera::idct_kernels::reduced2},
               {4, DCT_FLOAT, &tessera::idct_kernels::reduced4},
               {8, DCT_ISLOW, &tessera::idct_kernels::islow},
               {8, DCT_IFAST, &tessera::idct_kernels::ifast},
               {8, DCT_FLOAT, &tessera::idct_kernels::flt}};
  for (auto &c : cases) {
    manager_env env(1, c.size);
    env.d.dct_method = c.method;
    ASSERT_EQ(env.start_error(), 0);
    EXPECT_EQ(env.d.inverse_dct->inverse_dct_fn[0], tessera::kernels_of(&env.d)->idct.*c.expected)
        << c.size << " " << c.method;
  }
  manager_env bad_size(1, 3);
  // An unsupported scaled size 3 must fail with code 7 and report the size as the first message
  // parameter.
  EXPECT_EQ(bad_size.start_error(), 7);
  EXPECT_EQ(bad_size.errors.handler.message_params.i[0], 3);
  manager_env bad_method(1, 8);
  bad_method.d.dct_method = static_cast<dct_method>(5);
  EXPECT_EQ(bad_method.start_error(), 48);
}

TEST(InverseDctManager, BuildsEachKindOfTableAndRebuildsOnlyWhenNeeded) {
  manager_env env(3, 8);
  // Component 2 is not needed and component 1 has no quantization table yet, so neither should get
  // values.
  env.d.components[2].component_needed = 0;
  env.d.components[1].quant_table = nullptr;  // not seen in any scan yet
  ASSERT_EQ(env.start_error(), 0);
  for (int i = 0; i < 64; i++) EXPECT_EQ(env.itable(0)[i], 1 + i);
  for (int i = 0; i < 64; i++) EXPECT_EQ(env.itable(1)[i], 0);  // no table: stays zero
  for (int i = 0; i < 64; i++) EXPECT_EQ(env.itable(2)[i], 0);  // not needed

  // A component with an all-zero table decodes as flat mid-gray.
  kernel_env k;
  coef block[64] = {50, 3, -7};
  // The manager record has no range-limit table of its own, so the one from kernel_env is
  // borrowed.
  env.d.range_limit = k.d.range_limit;
  sample_row rows[8];
  sample store[8][8];
  for (int y = 0; y < 8; y++) rows[y] = store[y];
  // All multipliers are zero, so every coefficient vanishes, the raw result is 0 and each sample
  // reads 128.
  jpeg_idct_islow(&env.d, &env.d.components[1], block, rows, 0);
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 8; x++) EXPECT_EQ(store[y][x], 128);

  env.d.dct_method = DCT_IFAST;
  ASSERT_EQ(env.start_error(), 0);
  // (q * scale + 2048) >> 12: q[0] = 1 -> 4; q[1] = 2, 22725 -> 11; q[63] = 64, 1247 -> 19.
  EXPECT_EQ(env.itable(0)[0], 4);
  EXPECT_EQ(env.itable(0)[1], 11);
  EXPECT_EQ(env.itable(0)[63], 19);

  env.d.dct_method = DCT_FLOAT;
  env.d.components[1].quant_table = &env.quant[1];  // arrives with a later scan
  ASSERT_EQ(env.start_error(), 0);
  // Index 9 is row 1, column 1, and component 0's quantizer there is 1 + 9 = 10.
  EXPECT_EQ(env.ftable(0)[9], static_cast<float>(10.0 * 1.387039845 * 1.387039845));
  EXPECT_EQ(env.ftable(1)[0], 11.0f);
  // Component 1's last quantizer is 1 + 63 + 10 = 74.
  EXPECT_EQ(env.ftable(1)[63], static_cast<float>(74.0 * 0.275899379 * 0.275899379));
  for (int i = 0; i < 64; i++) EXPECT_EQ(env.itable(2)[i], 0);

  // The same kind again: the table is not rebuilt even if the values change.
  env.quant[0].values[0] = 99;
  ASSERT_EQ(env.start_error(), 0);
  // Still 1 × 1 × 1 from the float build above, which shows the table was not rebuilt.
  EXPECT_EQ(env.ftable(0)[0], 1.0f);
}

}  // namespace
