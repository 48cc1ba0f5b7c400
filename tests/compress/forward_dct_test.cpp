/*
 * Tests the forward DCT kernels and the module that wraps them, in three layers. The slow integer,
 * fast integer and float kernels are measured against a double-precision reference DCT. Each
 * kernel must also match, bit for bit, an independent restatement of its arithmetic (islow_line,
 * ifast_line, float_line), which is applied to rows and then to columns. The module built by
 * jinit_forward_dct is then driven through dct_fixture to check quantization divisors, rounding of
 * halves, a call with zero blocks, and error codes. Every layer draws its input from the same
 * test_blocks set.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "compress/block_test_helpers.h"

using block_tests::compressor_record;
using block_tests::error_of;

namespace {

const double PI = 3.14159265358979323846;

// s(k) = sqrt(2) cos(k pi / 16), s(0) = 1: the output scaling of the fast
// integer and float kernels.
double aan(int k) { return k == 0 ? 1.0 : std::sqrt(2.0) * std::cos(k * PI / 16); }

using block = std::array<int, 64>;  // level-shifted samples, row-major

// The 2-D DCT of ISO/IEC 10918-1 A.3.3, in double precision.
std::array<double, 64> reference_dct(const block &f) {
  std::array<double, 64> out{};
  for (int u = 0; u < 8; u++)
    for (int v = 0; v < 8; v++) {
      double sum = 0;
      for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++)
          sum += f[y * 8 + x] * std::cos((2 * y + 1) * u * PI / 16) *
                 std::cos((2 * x + 1) * v * PI / 16);
      // The 1/sqrt(2) weight on the zero frequency makes a flat block of value v give sum = 64v
      // and out[0] = 0.25 * 0.5 * 64v = 8v, with every other entry zero.
      double cu = u == 0 ? 1 / std::sqrt(2.0) : 1, cv = v == 0 ? 1 / std::sqrt(2.0) : 1;
      out[u * 8 + v] = 0.25 * cu * cv * sum;
    }
  return out;
}

// ---- Independent restatement of the integer arithmetic ----
// Written over int64 with floor division, so that it shares no code path
// with the library: it must still give the very same integers.

int64_t floor_shift(int64_t x, int n) {  // floor(x / 2^n)
  int64_t d = int64_t{1} << n;
  // C++ division truncates toward zero, so negatives are negated and rounded up before dividing.
  // For example, x = -5, n = 1 gives -((5 + 1) / 2) = -3 = floor(-2.5).
  return x >= 0 ? x / d : -((-x + d - 1) / d);
}
// Adds half, then floors, so halves round upward: x = 3, n = 1 gives 2, and x = -3 gives -1. The
// shift needs n >= 1.
int64_t rshift_round(int64_t x, int n) { return floor_shift(x + (int64_t{1} << (n - 1)), n); }

// Transforms one line in place; column selects the second pass. The row pass leaves out[0] and
// out[4] multiplied by 4 and unrounded, and the column pass takes scale back out with rounded
// shifts. For a flat v, the row pass gives out[0] = 32v; the column pass sums eight of those to
// 256v and shifts by 2 to 64v, which is the value the hand check expects.
void islow_line(int64_t *d, bool column) {
  int n = column ? 15 : 11;
  int64_t s07 = d[0] + d[7], s16 = d[1] + d[6], s25 = d[2] + d[5], s34 = d[3] + d[4];
  int64_t a07 = d[0] - d[7], a16 = d[1] - d[6], a25 = d[2] - d[5], a34 = d[3] - d[4];
  int64_t e0 = s07 + s34, e3 = s07 - s34, e1 = s16 + s25, e2 = s16 - s25;
  int64_t out[8];
  out[0] = column ? rshift_round(e0 + e1, 2) : (e0 + e1) * 4;
  out[4] = column ? rshift_round(e0 - e1, 2) : (e0 - e1) * 4;
  // r is shared by out[2] and out[6], and rot below is shared by all four odd outputs, so the
  // rounding must be applied to the same sums the library forms.
  int64_t r = (e2 + e3) * 4433;
  out[2] = rshift_round(r + e3 * 6270, n);
  out[6] = rshift_round(r - e2 * 15137, n);
  int64_t rot = (a34 + a16 + a25 + a07) * 9633;
  int64_t u1 = (a34 + a07) * -7373, u2 = (a25 + a16) * -20995;
  int64_t u3 = (a34 + a16) * -16069 + rot, u4 = (a25 + a07) * -3196 + rot;
  out[7] = rshift_round(a34 * 2446 + u1 + u3, n);
  out[5] = rshift_round(a25 * 16819 + u2 + u4, n);
  out[3] = rshift_round(a16 * 25172 + u2 + u3, n);
  out[1] = rshift_round(a07 * 12299 + u1 + u4, n);
  for (int i = 0; i < 8; i++) d[i] = out[i];
}

// Floors the product instead of rounding it: x = -1, k = 181 gives floor(-181 / 256) = -1, where
// truncation would give 0.
int64_t fixmul8(int64_t x, int64_t k) { return floor_shift(x * k, 8); }

// The same butterfly serves both passes with no descaling in between. Output stays multiplied by
// 8·aan(u)·aan(v), and a flat v gives 8v after the rows and 64v after the columns.
void ifast_line(int64_t *d) {
  int64_t s07 = d[0] + d[7], s16 = d[1] + d[6], s25 = d[2] + d[5], s34 = d[3] + d[4];
  int64_t a07 = d[0] - d[7], a16 = d[1] - d[6], a25 = d[2] - d[5], a34 = d[3] - d[4];
  int64_t e0 = s07 + s34, e3 = s07 - s34, e1 = s16 + s25, e2 = s16 - s25;
  int64_t out[8];
  out[0] = e0 + e1;
  out[4] = e0 - e1;
  int64_t m = fixmul8(e2 + e3, 181);
  out[2] = e3 + m;
  out[6] = e3 - m;
  int64_t o0 = a34 + a25, o1 = a25 + a16, o2 = a16 + a07;
  int64_t rot = fixmul8(o0 - o2, 98);
  int64_t b2 = fixmul8(o0, 139) + rot, b4 = fixmul8(o2, 334) + rot;
  int64_t b3 = fixmul8(o1, 181);
  out[5] = a07 - b3 + b2;
  out[3] = a07 - b3 - b2;
  out[1] = a07 + b3 + b4;
  out[7] = a07 + b3 - b4;
  for (int i = 0; i < 8; i++) d[i] = out[i];
}

// Pass 0 rewrites each row j in place and pass 1 each column j. The slow kernel gets column = true
// only on pass 1, because its two passes round differently.
std::array<int64_t, 64> restated(const block &f, bool fast) {
  std::array<int64_t, 64> w;
  for (int i = 0; i < 64; i++) w[i] = f[i];
  int64_t line[8];
  for (int pass = 0; pass < 2; pass++)
    for (int j = 0; j < 8; j++) {
      for (int i = 0; i < 8; i++) line[i] = pass == 0 ? w[j * 8 + i] : w[i * 8 + j];
      if (fast)
        ifast_line(line);
      else
        islow_line(line, pass == 1);
      for (int i = 0; i < 8; i++) (pass == 0 ? w[j * 8 + i] : w[i * 8 + j]) = line[i];
    }
  return w;
}

// The float kernel's steps in the order it fixes, to pin that order.
void float_line(float *d) {
  float t0 = d[0] + d[7], t7 = d[0] - d[7], t1 = d[1] + d[6], t6 = d[1] - d[6];
  float t2 = d[2] + d[5], t5 = d[2] - d[5], t3 = d[3] + d[4], t4 = d[3] - d[4];
  float t10 = t0 + t3, t13 = t0 - t3, t11 = t1 + t2, t12 = t1 - t2;
  float z1 = (t12 + t13) * 0.707106781f;
  float o10 = t4 + t5, o11 = t5 + t6, o12 = t6 + t7;
  float z5 = (o10 - o12) * 0.382683433f;
  float z2 = o10 * 0.541196100f + z5;
  float z4 = o12 * 1.306562965f + z5;
  float z3 = o11 * 0.707106781f;
  float z11 = t7 + z3, z13 = t7 - z3;
  d[0] = t10 + t11;
  d[4] = t10 - t11;
  d[2] = t13 + z1;
  d[6] = t13 - z1;
  d[5] = z13 + z2;
  d[3] = z13 - z2;
  d[1] = z11 + z4;
  d[7] = z11 - z4;
}

// 9 crafted blocks, 500 random ones and 100 of extremes, 609 in all. The fixed seed gives the same
// set on every run. Each pattern rewrites all 64 entries of the reused b, and the impulse block is
// filled first.
std::vector<block> test_blocks() {
  std::vector<block> blocks;
  block b;
  for (int v : {-128, 127, 0, -1}) {
    b.fill(v);
    blocks.push_back(b);
  }
  for (int phase = 0; phase < 2; phase++) {  // checkerboards
    for (int i = 0; i < 64; i++) b[i] = ((i / 8 + i % 8 + phase) % 2) ? 127 : -128;
    blocks.push_back(b);
  }
  for (int i = 0; i < 64; i++) b[i] = (i / 8) % 2 ? 127 : -128;  // stripes
  blocks.push_back(b);
  for (int i = 0; i < 64; i++) b[i] = (i % 8) * 36 - 128;  // ramp
  blocks.push_back(b);
  b.fill(-128);
  b[27] = 127;  // impulse
  blocks.push_back(b);
  std::mt19937 rng(20240);
  for (int n = 0; n < 500; n++) {
    for (int &v : b) v = int(rng() % 256) - 128;
    blocks.push_back(b);
  }
  for (int n = 0; n < 100; n++) {  // extremes only
    for (int &v : b) v = (rng() & 1) ? 127 : -128;
    blocks.push_back(b);
  }
  return blocks;
}

TEST(ForwardDct, KernelsAgreeWithTheDoublePrecisionDct) {
  double worst[3] = {0, 0, 0};
  for (const block &f : test_blocks()) {
    std::array<double, 64> ref = reference_dct(f);
    int32_t islow[64], ifast[64];
    float flt[64];
    for (int i = 0; i < 64; i++) islow[i] = ifast[i] = f[i], flt[i] = float(f[i]);
    jpeg_fdct_islow(islow);
    jpeg_fdct_ifast(ifast);
    jpeg_fdct_float(flt);
    for (int i = 0; i < 64; i++) {
      // Undoes the fast kernels' output scaling. At DC both aan factors are 1, so a flat v gives
      // 64v / 8 = 8v, the reference value.
      double scale = 8 * aan(i / 8) * aan(i % 8);
      // Errors measured in units of the unscaled DCT.
      worst[0] = std::max(worst[0], std::fabs(islow[i] / 8.0 - ref[i]));
      worst[1] = std::max(worst[1], std::fabs(ifast[i] / scale - ref[i]));
      worst[2] = std::max(worst[2], std::fabs(flt[i] / scale - ref[i]));
    }
  }
  EXPECT_LT(worst[0], 0.25) << "islow";
  // 8-bit constants, unrounded products: up to about 0.5% of the largest
  // coefficient (1024) on blocks of extreme samples.
  EXPECT_LT(worst[1], 5.0) << "ifast";
  EXPECT_LT(worst[2], 0.002) << "float";
  // Records the worst errors as test properties, so they can be followed even while under the
  // bounds.
  RecordProperty("islow_max_error", std::to_string(worst[0]));
  RecordProperty("ifast_max_error", std::to_string(worst[1]));
  RecordProperty("float_max_error", std::to_string(worst[2]));
}

TEST(ForwardDct, IntegerKernelsGiveTheExactIntegers) {
  // Hand-checked: a flat block gives 64v at DC and nothing else.
  for (int v : {-128, 127, 5}) {
    int32_t a[64], b[64];
    for (int i = 0; i < 64; i++) a[i] = b[i] = v;
    jpeg_fdct_islow(a);
    jpeg_fdct_ifast(b);
    EXPECT_EQ(a[0], 64 * v);
    EXPECT_EQ(b[0], 64 * v);
    for (int i = 1; i < 64; i++) {
      EXPECT_EQ(a[i], 0);
      EXPECT_EQ(b[i], 0);
    }
  }
  for (const block &f : test_blocks()) {
    std::array<int64_t, 64> want_slow = restated(f, false), want_fast = restated(f, true);
    int32_t islow[64], ifast[64];
    for (int i = 0; i < 64; i++) islow[i] = ifast[i] = f[i];
    jpeg_fdct_islow(islow);
    jpeg_fdct_ifast(ifast);
    for (int i = 0; i < 64; i++) {
      ASSERT_EQ(islow[i], want_slow[i]) << "islow index " << i;
      ASSERT_EQ(ifast[i], want_fast[i]) << "ifast index " << i;
    }
  }
}

// Rows first, then columns, the same order restated uses.
TEST(ForwardDct, FloatKernelHasOneEvaluationOrder) {
  for (const block &f : test_blocks()) {
    float lib[64], mine[64];
    for (int i = 0; i < 64; i++) lib[i] = mine[i] = float(f[i]);
    jpeg_fdct_float(lib);
    float line[8];
    for (int r = 0; r < 8; r++) float_line(mine + r * 8);
    for (int c = 0; c < 8; c++) {
      for (int i = 0; i < 8; i++) line[i] = mine[i * 8 + c];
      float_line(line);
      for (int i = 0; i < 8; i++) mine[i * 8 + c] = line[i];
    }
    for (int i = 0; i < 64; i++) ASSERT_EQ(lib[i], mine[i]) << i;
  }
}

// ---- The module ----

struct dct_fixture {
  compressor_record r{CS_RGB, 3};
  jpeg_compressor &c = r.c;
  // rows is filled once from storage in the constructor. Sample bytes written into storage later
  // are therefore what forward_dct reads.
  std::vector<std::vector<uint8_t>> storage;
  std::vector<sample_row> rows;
  // The defaults of 40 by 16 give five block columns and two block rows. The method is set after
  // jpeg_set_defaults so that it overrides the default.
  explicit dct_fixture(dct_method method, int width = 40, int height = 16) {
    jpeg_set_defaults(&c);
    c.dct_method = method;
    storage.assign(height, std::vector<uint8_t>(width));
    for (auto &row : storage) rows.push_back(row.data());
  }
  // Quantization tables and the method are read when start_pass runs, so tests change them before
  // calling start. The Errors test shows start_pass checking both.
  void start() {
    jinit_forward_dct(&c);
    c.forward_dct->start_pass(&c);
  }
  // row and col are sample offsets. out.size() blocks are converted side by side, eight samples
  // apart, starting at col.
  void run(int comp, uint32_t row, uint32_t col, std::vector<coef_block> &out) {
    c.forward_dct->forward_dct(&c, &c.components[comp], rows.data(), out.data(), row, col,
                               uint32_t(out.size()));
  }
};

// Quantization as defined: nearest, halves away from zero (integer
// methods) or upward (float method).
int quantize_int(int64_t t, int64_t d) {
  double q = double(t) / double(d);
  return int(q < 0 ? -std::floor(-q + 0.5) : std::floor(q + 0.5));
}

TEST(ForwardDct, ModuleQuantizesWithEachMethodsDivisors) {
  std::mt19937 rng(7);
  for (dct_method method : {DCT_ISLOW, DCT_IFAST, DCT_FLOAT}) {
    dct_fixture f(method);
    for (auto &row : f.storage)
      for (uint8_t &s : row) s = uint8_t(rng());
    // Small, large and 16-bit quantizers; components 0 and 1 share slot 0.
    for (int i = 0; i < 64; i++) {
      f.c.quant_tables[0]->values[i] = uint16_t(1 + i % 5);
      f.c.quant_tables[1]->values[i] = uint16_t(i == 3 ? 65535 : 2 + i * 7);
    }
    f.c.components[1].quant_table_index = 0;
    f.start();
    for (int comp : {0, 1, 2}) {
      // The table is found through the component's index, so component 1 is checked against slot 0
      // after the reassignment above.
      const jpeg_quant_table *qt = f.c.quant_tables[f.c.components[comp].quant_table_index];
      std::vector<coef_block> out(3);
      f.run(comp, 8, 12, out);  // blocks at columns 12, 20, 28 of rows 8..15
      for (int b = 0; b < 3; b++) {
        block samples;
        // Level shift: stored samples 0..255 become -128..127, as the kernels expect.
        for (int i = 0; i < 64; i++) samples[i] = f.storage[8 + i / 8][12 + 8 * b + i % 8] - 128;
        for (int i = 0; i < 64; i++) {
          int q = qt->values[i];
          int want;
          if (method == DCT_ISLOW) {
            // The slow kernel's output is 8 times the DCT, so its divisor is 8q.
            want = quantize_int(restated(samples, false)[i], int64_t(q) * 8);
          } else if (method == DCT_IFAST) {
            int64_t scale = std::lround(16384 * aan(i / 8) * aan(i % 8));
            // scale holds the aan product in units of 1/16384; the divisor is q·scale/2048,
            // rounded. At DC with q = 1: (16384 + 1024) >> 11 = 8.
            want = quantize_int(restated(samples, true)[i], (q * scale + 1024) >> 11);
          } else {
            float work[64];
            for (int j = 0; j < 64; j++) work[j] = float(samples[j]);
            jpeg_fdct_float(work);
            // The scale factors to the digits the library uses, and its
            // rounding: truncation of x + 16384.5 in single precision.
            const double digits[8] = {1.0,         1.387039845, 1.306562965, 1.175875602,
                                      1.0,         0.785694958, 0.5411961,   0.275899379};
            double divisor = double(q) * digits[i / 8] * digits[i % 8] * 8.0;
            float x = work[i] * float(1.0 / divisor);
            // The offset makes the sum positive, so truncation floors and halves go upward: x =
            // -1.5 gives 16383, that is -1, and x = -0.5 gives 0.
            want = int(x + 16384.5f) - 16384;
          }
          ASSERT_EQ(out[b][i], want) << method << " comp " << comp << " block " << b << " i " << i;
        }
      }
    }
  }
}

TEST(ForwardDct, RoundingOfHalves) {
  // A flat block of level-shifted value d gives 64d at DC; with q = 16 the
  // integer divisor is 128 and the float product is exactly d / 2.
  struct Case {
    dct_method method;
    int d;
    int expected;
  } cases[] = {
      {DCT_ISLOW, 127, 64},  {DCT_ISLOW, -128, -64}, {DCT_ISLOW, 1, 1},  {DCT_ISLOW, -1, -1},
      {DCT_ISLOW, 3, 2},     {DCT_ISLOW, -3, -2},    {DCT_IFAST, 1, 1},  {DCT_IFAST, -3, -2},
      {DCT_FLOAT, 1, 1},     {DCT_FLOAT, -1, 0},     {DCT_FLOAT, 3, 2},  {DCT_FLOAT, -3, -1},
      {DCT_FLOAT, -128, -64}, {DCT_FLOAT, 127, 64},
  };
  for (const Case &k : cases) {
    dct_fixture f(k.method, 8, 8);
    for (auto &row : f.storage) std::fill(row.begin(), row.end(), uint8_t(k.d + 128));
    // Only the DC quantizer is set. A flat block has no AC energy, so the other quantizers cannot
    // change the zero entries. Example: d = 3 gives DC 192, which is 1.5 after division; the
    // integer methods round it to 2, and d = -3 rounds to -2 there but to -1 with the float
    // method.
    f.c.quant_tables[0]->values[0] = 16;
    f.start();
    std::vector<coef_block> out(1);
    f.run(0, 0, 0, out);
    EXPECT_EQ(out[0][0], k.expected) << k.method << " d " << k.d;
    for (int i = 1; i < 64; i++) EXPECT_EQ(out[0][i], 0);
  }
}

TEST(ForwardDct, ZeroBlocksTouchNothing) {
  dct_fixture f(DCT_ISLOW, 8, 8);
  f.start();
  std::vector<coef_block> out(1);
  // Sentinel: a call with a block count of zero must leave the output block unwritten.
  out[0][0] = 1234;
  f.c.forward_dct->forward_dct(&f.c, &f.c.components[0], f.rows.data(), out.data(), 0, 0, 0);
  EXPECT_EQ(out[0][0], 1234);
}

TEST(ForwardDct, Errors) {
  {
    // Method value 3 is rejected when the module is built, and, in the next block, also by
    // start_pass when it is set after a successful build.
    dct_fixture f(static_cast<dct_method>(3));
    EXPECT_EQ(error_of([&] { jinit_forward_dct(&f.c); }), 48);
  }
  {
    dct_fixture f(DCT_IFAST);
    jinit_forward_dct(&f.c);
    f.c.dct_method = static_cast<dct_method>(3);
    EXPECT_EQ(error_of([&] { f.c.forward_dct->start_pass(&f.c); }), 48);
  }
  // Each case spoils one component slot or one quantizer entry. Every case expects the same error
  // code, and the message's first integer parameter must name the slot involved.
  struct Case {
    const char *name;
    std::function<void(jpeg_compressor &)> spoil;
    int slot;
  } cases[] = {
      {"empty slot", [](jpeg_compressor &c) { c.components[2].quant_table_index = 2; }, 2},
      {"slot above 3", [](jpeg_compressor &c) { c.components[1].quant_table_index = 4; }, 4},
      {"negative slot", [](jpeg_compressor &c) { c.components[0].quant_table_index = -2; }, -2},
      {"zero quantizer", [](jpeg_compressor &c) { c.quant_tables[1]->values[63] = 0; }, 1},
  };
  // Every case runs under all three methods, so each method's start_pass must check the slots and
  // reject a zero quantizer.
  for (dct_method method : {DCT_ISLOW, DCT_IFAST, DCT_FLOAT}) {
    for (const Case &k : cases) {
      dct_fixture f(method);
      k.spoil(f.c);
      EXPECT_EQ(error_of([&] { f.start(); }), 52) << k.name;
      EXPECT_EQ(f.r.errors.handler.message_params.i[0], k.slot) << k.name;
    }
  }
}

}  // namespace
