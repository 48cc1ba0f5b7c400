// The three 8x8 forward DCTs and the fdct family's scalar reference. Each
// DCT transforms one block in place: a 1-D transform over every row, then
// over every column. Outputs are scaled (see each one); the quantization
// divisors undo the scaling.
#include "kernels/scalar/fdct_scalar.h"

#include "frame/internal.h"

namespace {

// ---- Accurate integer: Loeffler, Ligtenberg and Moschytz, 12 multiplies ----

constexpr int FRACTION_BITS = 13;
constexpr int EXTRA_BITS = 2;

// Constants with 13 fraction bits (value x 8192, rounded).
constexpr int32_t K13_0_298631336 = 2446;
constexpr int32_t K13_0_390180644 = 3196;
constexpr int32_t K13_0_541196100 = 4433;
constexpr int32_t K13_0_765366865 = 6270;
constexpr int32_t K13_0_899976223 = 7373;
constexpr int32_t K13_1_175875602 = 9633;
constexpr int32_t K13_1_501321110 = 12299;
constexpr int32_t K13_1_847759065 = 15137;
constexpr int32_t K13_1_961570560 = 16069;
constexpr int32_t K13_2_053119869 = 16819;
constexpr int32_t K13_2_562915447 = 20995;
constexpr int32_t K13_3_072711026 = 25172;

// Rounded arithmetic right shift.
inline int32_t round_shift(int32_t x, int n) { return (x + (int32_t{1} << (n - 1))) >> n; }

// One 1-D transform over the eight elements p[0], p[stride], ...
// The row pass (last = false) keeps EXTRA_BITS more bits of precision; the
// column pass (last = true) removes them.
inline void islow_1d(int32_t *p, int stride, bool last) {
  int32_t d0 = p[0], d1 = p[stride], d2 = p[2 * stride], d3 = p[3 * stride];
  int32_t d4 = p[4 * stride], d5 = p[5 * stride], d6 = p[6 * stride], d7 = p[7 * stride];
  const int n = last ? FRACTION_BITS + EXTRA_BITS : FRACTION_BITS - EXTRA_BITS;

  int32_t tmp0 = d0 + d7, tmp7 = d0 - d7;
  int32_t tmp1 = d1 + d6, tmp6 = d1 - d6;
  int32_t tmp2 = d2 + d5, tmp5 = d2 - d5;
  int32_t tmp3 = d3 + d4, tmp4 = d3 - d4;

  int32_t tmp10 = tmp0 + tmp3, tmp13 = tmp0 - tmp3;
  int32_t tmp11 = tmp1 + tmp2, tmp12 = tmp1 - tmp2;

  if (last) {
    p[0] = round_shift(tmp10 + tmp11, EXTRA_BITS);
    p[4 * stride] = round_shift(tmp10 - tmp11, EXTRA_BITS);
  } else {
    // Multiplying rather than shifting keeps negative values well defined.
    p[0] = (tmp10 + tmp11) * (1 << EXTRA_BITS);
    p[4 * stride] = (tmp10 - tmp11) * (1 << EXTRA_BITS);
  }
  int32_t z1 = (tmp12 + tmp13) * K13_0_541196100;
  p[2 * stride] = round_shift(z1 + tmp13 * K13_0_765366865, n);
  p[6 * stride] = round_shift(z1 - tmp12 * K13_1_847759065, n);

  // Odd part (Figure 8 of the LL&M paper, with the rotations folded).
  int32_t z1o = tmp4 + tmp7;
  int32_t z2 = tmp5 + tmp6;
  int32_t z3 = tmp4 + tmp6;
  int32_t z4 = tmp5 + tmp7;
  int32_t z5 = (z3 + z4) * K13_1_175875602;

  int32_t p4 = tmp4 * K13_0_298631336;
  int32_t p5 = tmp5 * K13_2_053119869;
  int32_t p6 = tmp6 * K13_3_072711026;
  int32_t p7 = tmp7 * K13_1_501321110;
  int32_t q1 = z1o * -K13_0_899976223;
  int32_t q2 = z2 * -K13_2_562915447;
  int32_t q3 = z3 * -K13_1_961570560 + z5;
  int32_t q4 = z4 * -K13_0_390180644 + z5;

  p[7 * stride] = round_shift(p4 + q1 + q3, n);
  p[5 * stride] = round_shift(p5 + q2 + q4, n);
  p[3 * stride] = round_shift(p6 + q2 + q3, n);
  p[stride] = round_shift(p7 + q1 + q4, n);
}

// ---- Fast integer and float: Arai, Agui and Nakajima, 5 multiplies ----

// Constants with 8 fraction bits.
constexpr int32_t K8_0_382683433 = 98;
constexpr int32_t K8_0_541196100 = 139;
constexpr int32_t K8_0_707106781 = 181;
constexpr int32_t K8_1_306562965 = 334;

// Unrounded fixed-point multiply.
inline int32_t imul(int32_t x, int32_t k) { return (x * k) >> 8; }

inline float fmul(float x, float k) { return x * k; }

// The AA&N flow graph, shared by the integer and float kernels. Every
// formula is written as a sequence of two-operand steps, so that with
// contraction off the float kernel has one evaluation order on every build.
template <typename T, T (*mul)(T, T)>
inline void aan_1d(T *p, int stride, T k0382, T k0541, T k0707, T k1306) {
  T d0 = p[0], d1 = p[stride], d2 = p[2 * stride], d3 = p[3 * stride];
  T d4 = p[4 * stride], d5 = p[5 * stride], d6 = p[6 * stride], d7 = p[7 * stride];

  T tmp0 = d0 + d7, tmp7 = d0 - d7;
  T tmp1 = d1 + d6, tmp6 = d1 - d6;
  T tmp2 = d2 + d5, tmp5 = d2 - d5;
  T tmp3 = d3 + d4, tmp4 = d3 - d4;

  // Even part.
  T tmp10 = tmp0 + tmp3, tmp13 = tmp0 - tmp3;
  T tmp11 = tmp1 + tmp2, tmp12 = tmp1 - tmp2;
  p[0] = tmp10 + tmp11;
  p[4 * stride] = tmp10 - tmp11;
  T z1 = mul(tmp12 + tmp13, k0707);
  p[2 * stride] = tmp13 + z1;
  p[6 * stride] = tmp13 - z1;

  // Odd part.
  T o10 = tmp4 + tmp5;
  T o11 = tmp5 + tmp6;
  T o12 = tmp6 + tmp7;
  T z5 = mul(o10 - o12, k0382);
  T z2 = mul(o10, k0541) + z5;
  T z4 = mul(o12, k1306) + z5;
  T z3 = mul(o11, k0707);
  T z11 = tmp7 + z3;
  T z13 = tmp7 - z3;
  p[5 * stride] = z13 + z2;
  p[3 * stride] = z13 - z2;
  p[stride] = z11 + z4;
  p[7 * stride] = z11 - z4;
}

}  // namespace

extern "C" {

// Output: 8 times the DCT of ISO/IEC 10918-1 A.3.3 (a flat block of
// level-shifted value v gives 64v at index 0).
TESSERA_API void jpeg_fdct_islow(int32_t *work) {
  for (int row = 0; row < BLOCK_SIZE; row++) islow_1d(work + row * BLOCK_SIZE, 1, false);
  for (int col = 0; col < BLOCK_SIZE; col++) islow_1d(work + col, BLOCK_SIZE, true);
}

// Output k,l carries the factor 8 * s(k) * s(l), s(0) = 1,
// s(k) = sqrt(2) cos(k pi / 16); the divisors hold it.
TESSERA_API void jpeg_fdct_ifast(int32_t *work) {
  for (int row = 0; row < BLOCK_SIZE; row++)
    aan_1d<int32_t, imul>(work + row * BLOCK_SIZE, 1, K8_0_382683433, K8_0_541196100,
                          K8_0_707106781, K8_1_306562965);
  for (int col = 0; col < BLOCK_SIZE; col++)
    aan_1d<int32_t, imul>(work + col, BLOCK_SIZE, K8_0_382683433, K8_0_541196100,
                          K8_0_707106781, K8_1_306562965);
}

// Same scaling as the fast integer kernel, in single precision.
TESSERA_API void jpeg_fdct_float(float *work) {
  for (int row = 0; row < BLOCK_SIZE; row++)
    aan_1d<float, fmul>(work + row * BLOCK_SIZE, 1, 0.382683433f, 0.541196100f, 0.707106781f,
                        1.306562965f);
  for (int col = 0; col < BLOCK_SIZE; col++)
    aan_1d<float, fmul>(work + col, BLOCK_SIZE, 0.382683433f, 0.541196100f, 0.707106781f,
                        1.306562965f);
}

}  // extern "C"

namespace tessera {
namespace scalar {

namespace {

template <typename T>
void load_block(const sample *const *rows, uint32_t col, T *work) {
  for (int r = 0; r < BLOCK_SIZE; r++) {
    const sample *in = rows[r] + col;
    for (int c = 0; c < BLOCK_SIZE; c++)
      work[r * BLOCK_SIZE + c] = static_cast<T>(static_cast<int>(in[c]) - SAMPLE_CENTER);
  }
}

template <void (*dct)(int32_t *)>
void int_kernel(const sample *const *rows, uint32_t col, const fdct_divisors *div,
                coef_block *out, uint32_t count) {
  int32_t work[BLOCK_COEFS];
  for (uint32_t b = 0; b < count; b++, col += BLOCK_SIZE) {
    load_block(rows, col, work);
    dct(work);
    for (int i = 0; i < BLOCK_COEFS; i++) out[b][i] = quantize_coef(work[i], div, i);
  }
}

template <void (*dct)(int32_t *)>
void int_raw_kernel(const sample *const *rows, uint32_t col, coef_block *out, uint32_t count) {
  int32_t work[BLOCK_COEFS];
  for (uint32_t b = 0; b < count; b++, col += BLOCK_SIZE) {
    load_block(rows, col, work);
    dct(work);
    for (int i = 0; i < BLOCK_COEFS; i++) out[b][i] = static_cast<coef>(work[i]);
  }
}

}  // namespace

void fdct_islow(const sample *const *rows, uint32_t col, const fdct_divisors *div,
                coef_block *out, uint32_t count) {
  int_kernel<jpeg_fdct_islow>(rows, col, div, out, count);
}

void fdct_ifast(const sample *const *rows, uint32_t col, const fdct_divisors *div,
                coef_block *out, uint32_t count) {
  int_kernel<jpeg_fdct_ifast>(rows, col, div, out, count);
}

void fdct_float(const sample *const *rows, uint32_t col, const fdct_divisors *div,
                coef_block *out, uint32_t count) {
  float work[BLOCK_COEFS];
  for (uint32_t b = 0; b < count; b++, col += BLOCK_SIZE) {
    load_block(rows, col, work);
    jpeg_fdct_float(work);
    for (int i = 0; i < BLOCK_COEFS; i++) {
      // Truncation of x + 16384.5 rounds to nearest, halves upward, for
      // every x above -16384.5.
      float x = work[i] * div->scale[i];
      out[b][i] = static_cast<coef>(static_cast<int>(x + 16384.5f) - 16384);
    }
  }
}

void fdct_islow_raw(const sample *const *rows, uint32_t col, coef_block *out, uint32_t count) {
  int_raw_kernel<jpeg_fdct_islow>(rows, col, out, count);
}

void fdct_ifast_raw(const sample *const *rows, uint32_t col, coef_block *out, uint32_t count) {
  int_raw_kernel<jpeg_fdct_ifast>(rows, col, out, count);
}

void fdct_float_raw(const sample *const *rows, uint32_t col, float (*out)[BLOCK_COEFS],
                    uint32_t count) {
  for (uint32_t b = 0; b < count; b++, col += BLOCK_SIZE) {
    load_block(rows, col, out[b]);
    jpeg_fdct_float(out[b]);
  }
}

}  // namespace scalar
}  // namespace tessera
