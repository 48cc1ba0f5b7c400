// The inverse DCT methods: one 8x8 block of quantized coefficients in, an
// N x N block of samples out (N = 8, 4, 2 or 1). Dequantization (and for the
// scaled transforms the scale factors) comes folded into the component's
// multiplier table. Integer arithmetic wraps as two's-complement 32-bit, so
// any coefficient values, even crafted ones, give a defined result; for data
// that stays in range the results are the plain signed ones.
#include "decompress/output_internal.h"

namespace {

// A 32-bit value whose sums and products wrap modulo 2^32.
struct w32 {
  // Kept unsigned so every sum, difference and product wraps modulo 2^32 without undefined
  // behaviour; the value is read back as int32_t only by sar and by the workspace stores.
  uint32_t v;
};
inline w32 W(int32_t x) { return {static_cast<uint32_t>(x)}; }
inline w32 operator+(w32 a, w32 b) { return {a.v + b.v}; }
inline w32 operator-(w32 a, w32 b) { return {a.v - b.v}; }
inline w32 operator-(w32 a) { return {0u - a.v}; }
// The constant is cast to uint32_t, so a negative one such as -F_0_899976223 multiplies as its
// two's-complement value and the low 32 bits equal those of the signed product.
inline w32 operator*(w32 a, int32_t k) { return {a.v * static_cast<uint32_t>(k)}; }
// Shifting the unsigned value keeps a left shift of a negative operand defined.
inline w32 shl(w32 a, int n) { return {a.v << n}; }
// Arithmetic shift right (rounds toward minus infinity).
inline int32_t sar(w32 a, int n) { return static_cast<int32_t>(a.v) >> n; }
// Rounded descale: (a + 2^(n-1)) >> n.
inline int32_t descale(w32 a, int n) { return sar(a + W(int32_t{1} << (n - 1)), n); }

// Post-transform conversion: only the low 10 bits of the result index the
// range-limit table, 128 entries in (the centre value).
inline sample to_sample(const sample *range_limit, int32_t x) {
  // The mask keeps the index within SAMPLE_CENTER..SAMPLE_CENTER+1023 for any result: x = -5 masks
  // to 1019, x = 1030 to 6.
  return range_limit[SAMPLE_CENTER + (static_cast<uint32_t>(x) & 1023u)];
}

const int32_t *int_table(jpeg_component *component) {
  return static_cast<const int32_t *>(component->dct_table);
}

// ---- accurate integer: 12-multiply 8-point factorisation (constants x 2^13) ----
constexpr int32_t F_0_298631336 = 2446;
constexpr int32_t F_0_390180644 = 3196;
constexpr int32_t F_0_541196100 = 4433;
constexpr int32_t F_0_765366865 = 6270;
constexpr int32_t F_0_899976223 = 7373;
constexpr int32_t F_1_175875602 = 9633;
constexpr int32_t F_1_501321110 = 12299;
constexpr int32_t F_1_847759065 = 15137;
constexpr int32_t F_1_961570560 = 16069;
constexpr int32_t F_2_053119869 = 16819;
constexpr int32_t F_2_562915447 = 20995;
constexpr int32_t F_3_072711026 = 25172;

// One 8-point accurate transform; out[] before descaling.
inline void islow_1d(const w32 d[8], w32 out[8]) {
  // Even part: d[2] and d[6] share the product z1, and d[0] and d[4] are shifted up 13 bits so
  // every even term carries the constants' 2^13 scale before the butterflies.
  w32 z1 = (d[2] + d[6]) * F_0_541196100;
  w32 t2 = z1 - d[6] * F_1_847759065;
  w32 t3 = z1 + d[2] * F_0_765366865;
  w32 t0 = shl(d[0] + d[4], 13);
  w32 t1 = shl(d[0] - d[4], 13);
  w32 e0 = t0 + t3, e3 = t0 - t3, e1 = t1 + t2, e2 = t1 - t2;

  // Odd part: inputs are taken in reverse order (d[7], d[5], d[3], d[1]); each output gathers its
  // own product plus two shared sum products, with y5 shared by y3 and y4.
  w32 a0 = d[7], a1 = d[5], a2 = d[3], a3 = d[1];
  w32 y1 = a0 + a3, y2 = a1 + a2, y3 = a0 + a2, y4 = a1 + a3;
  w32 y5 = (y3 + y4) * F_1_175875602;
  a0 = a0 * F_0_298631336;
  a1 = a1 * F_2_053119869;
  a2 = a2 * F_3_072711026;
  a3 = a3 * F_1_501321110;
  y1 = y1 * -F_0_899976223;
  y2 = y2 * -F_2_562915447;
  y3 = y3 * -F_1_961570560 + y5;
  y4 = y4 * -F_0_390180644 + y5;
  a0 = a0 + y1 + y3;
  a1 = a1 + y2 + y4;
  a2 = a2 + y2 + y3;
  a3 = a3 + y1 + y4;

  // Output k adds an odd term to even term e[k] and output 7-k takes their difference; all eight
  // are still at 2^13 scale for the caller to descale.
  out[0] = e0 + a3;
  out[1] = e1 + a2;
  out[2] = e2 + a1;
  out[3] = e3 + a0;
  out[4] = e3 - a0;
  out[5] = e2 - a1;
  out[6] = e1 - a2;
  out[7] = e0 - a3;
}

// ---- fast integer: scaled 8-point flow graph (constants x 2^8) ----
constexpr int32_t A_1_082392200 = 277;
constexpr int32_t A_1_414213562 = 362;
constexpr int32_t A_1_847759065 = 473;
constexpr int32_t A_2_613125930 = 669;

// Unrounded 8-fraction-bit multiply: x = 100 by 362 gives 36200 >> 8 = 141, close to 100 times
// 1.414; negative products round toward minus infinity.
inline w32 mul8(w32 x, int32_t k) { return W(sar(x * k, 8)); }

inline void ifast_1d(const w32 d[8], w32 out[8]) {
  w32 t10 = d[0] + d[4];
  w32 t11 = d[0] - d[4];
  w32 t13 = d[2] + d[6];
  w32 t12 = mul8(d[2] - d[6], A_1_414213562) - t13;
  w32 e0 = t10 + t13, e3 = t10 - t13, e1 = t11 + t12, e2 = t11 - t12;

  w32 z13 = d[5] + d[3];
  w32 z10 = d[5] - d[3];
  w32 z11 = d[1] + d[7];
  w32 z12 = d[1] - d[7];
  w32 o7 = z11 + z13;
  w32 o11 = mul8(z11 - z13, A_1_414213562);
  w32 z5 = mul8(z10 + z12, A_1_847759065);
  w32 o10 = mul8(z12, A_1_082392200) - z5;
  w32 o12 = mul8(z10, -A_2_613125930) + z5;
  w32 o6 = o12 - o7;
  w32 o5 = o11 - o6;
  w32 o4 = o10 + o5;

  out[0] = e0 + o7;
  out[1] = e1 + o6;
  out[2] = e2 + o5;
  out[3] = e3 - o4;
  out[4] = e3 + o4;
  out[5] = e2 - o5;
  out[6] = e1 - o6;
  out[7] = e0 - o7;
}

// ---- floating point: the same flow graph in single precision ----
inline void float_1d(const float d[8], float out[8]) {
  // Same operations as ifast_1d, with plain single-precision constants in place of mul8, so no
  // scaling shifts are needed.
  float t10 = d[0] + d[4];
  float t11 = d[0] - d[4];
  float t13 = d[2] + d[6];
  float t12 = (d[2] - d[6]) * 1.414213562f - t13;
  float e0 = t10 + t13, e3 = t10 - t13, e1 = t11 + t12, e2 = t11 - t12;

  float z13 = d[5] + d[3];
  float z10 = d[5] - d[3];
  float z11 = d[1] + d[7];
  float z12 = d[1] - d[7];
  float o7 = z11 + z13;
  float o11 = (z11 - z13) * 1.414213562f;
  float z5 = (z10 + z12) * 1.847759065f;
  float o10 = 1.082392200f * z12 - z5;
  float o12 = -2.613125930f * z10 + z5;
  float o6 = o12 - o7;
  float o5 = o11 - o6;
  float o4 = o10 + o5;

  out[0] = e0 + o7;
  out[1] = e1 + o6;
  out[2] = e2 + o5;
  out[3] = e3 - o4;
  out[4] = e3 + o4;
  out[5] = e2 - o5;
  out[6] = e1 - o6;
  out[7] = e0 - o7;
}

// Truncation toward zero to 32 bits, clamped first: converting a float
// outside the int32 range would be undefined.
inline int32_t float_to_int(float v) {
  // Written as negated comparisons so NaN fails both and maps to INT32_MIN; 3e9f gives INT32_MAX,
  // and -3.9f truncates to -3.
  if (!(v > -2147483648.0f)) return INT32_MIN;
  if (!(v < 2147483648.0f)) return INT32_MAX;
  return static_cast<int32_t>(v);
}

// ---- reduced sizes (constants x 2^13) ----
constexpr int32_t R_0_211164243 = 1730;
constexpr int32_t R_0_509795579 = 4176;
constexpr int32_t R_0_601344887 = 4926;
constexpr int32_t R_0_720959822 = 5906;
constexpr int32_t R_0_765366865 = 6270;
constexpr int32_t R_0_850430095 = 6967;
constexpr int32_t R_0_899976223 = 7373;
constexpr int32_t R_1_061594337 = 8697;
constexpr int32_t R_1_272758580 = 10426;
constexpr int32_t R_1_451774981 = 11893;
constexpr int32_t R_1_847759065 = 15137;
constexpr int32_t R_2_172734803 = 17799;
constexpr int32_t R_2_562915447 = 20995;
constexpr int32_t R_3_624509785 = 29692;

inline void reduced4_1d(const w32 d[8], w32 out[4]) {
  // Only d[1], d[2], d[3], d[5], d[6] and d[7] are read besides d[0], which is shifted 14 bits,
  // one more than the constants' 13 fraction bits.
  w32 t0 = shl(d[0], 14);
  w32 t2 = d[2] * R_1_847759065 - d[6] * R_0_765366865;
  w32 e10 = t0 + t2, e12 = t0 - t2;
  w32 z1 = d[7], z2 = d[5], z3 = d[3], z4 = d[1];
  w32 o0 = -(z1 * R_0_211164243) + z2 * R_1_451774981 - z3 * R_2_172734803 +
           z4 * R_1_061594337;
  w32 o2 = -(z1 * R_0_509795579) - z2 * R_0_601344887 + z3 * R_0_899976223 +
           z4 * R_2_562915447;
  out[0] = e10 + o2;
  out[1] = e12 + o0;
  out[2] = e12 - o0;
  out[3] = e10 - o2;
}

inline void reduced2_1d(const w32 d[8], w32 out[2]) {
  // Reads d[0], d[1], d[3], d[5] and d[7]; d[0] is shifted 15 bits, two more than the constants'
  // fraction bits.
  w32 t10 = shl(d[0], 15);
  w32 o0 = -(d[7] * R_0_720959822) + d[5] * R_0_850430095 - d[3] * R_1_272758580 +
           d[1] * R_3_624509785;
  out[0] = t10 + o0;
  out[1] = t10 - o0;
}

}  // namespace

extern "C" {

// Columns go first into ws, kept with 2 extra bits, then rows go straight into output_rows at
// output_col. Each pass skips the transform when a column's or row's AC terms are all zero, and
// the skip gives the same values. Example: only DC coefficient 10 with q[0] = 8 gives ws entries
// 80 << 2 = 320 and samples indexed by (320 + 16) >> 5 = 10.
TESSERA_API void jpeg_idct_islow(jpeg_decompressor *decompressor, jpeg_component *component,
                                 const coef *coefs, sample_array output_rows,
                                 uint32_t output_col) {
  const int32_t *q = int_table(component);
  const sample *range_limit = decompressor->range_limit;
  int32_t ws[BLOCK_COEFS];
  w32 d[8], out[8];

  for (int c = 0; c < 8; c++) {
    if ((coefs[8 + c] | coefs[16 + c] | coefs[24 + c] | coefs[32 + c] | coefs[40 + c] |
         coefs[48 + c] | coefs[56 + c]) == 0) {
      // Equals descale(out, 11) of a transform fed only d[0]: ((d0 << 13) + 1024) >> 11 is exactly
      // d0 << 2.
      int32_t dc = static_cast<int32_t>(shl(W(coefs[c]) * q[c], 2).v);
      for (int r = 0; r < 8; r++) ws[8 * r + c] = dc;
      continue;
    }
    for (int r = 0; r < 8; r++) d[r] = W(coefs[8 * r + c]) * q[8 * r + c];
    islow_1d(d, out);
    // 11 = 13 - 2: removes the constants' scale but keeps two extra bits for the row pass.
    for (int r = 0; r < 8; r++) ws[8 * r + c] = descale(out[r], 11);
  }

  for (int y = 0; y < 8; y++) {
    const int32_t *w = ws + 8 * y;
    sample *row = output_rows[y] + output_col;
    if ((w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]) == 0) {
      // (w0 + 16) >> 5 equals descale(w0 << 13, 18), what the full row transform would give.
      sample s = to_sample(range_limit, descale(W(w[0]), 5));
      for (int x = 0; x < 8; x++) row[x] = s;
      continue;
    }
    for (int x = 0; x < 8; x++) d[x] = W(w[x]);
    islow_1d(d, out);
    // 18 = 13 fraction bits + 2 extra bits + 3 more, a division by 8.
    for (int x = 0; x < 8; x++) row[x] = to_sample(range_limit, descale(out[x], 18));
  }
}

// Same two passes as islow but unscaled: ws holds the column outputs undescaled, and each row's
// output is shifted right 5 bits without a rounding term.
TESSERA_API void jpeg_idct_ifast(jpeg_decompressor *decompressor, jpeg_component *component,
                                 const coef *coefs, sample_array output_rows,
                                 uint32_t output_col) {
  const int32_t *q = int_table(component);
  const sample *range_limit = decompressor->range_limit;
  int32_t ws[BLOCK_COEFS];
  w32 d[8], out[8];

  for (int c = 0; c < 8; c++) {
    if ((coefs[8 + c] | coefs[16 + c] | coefs[24 + c] | coefs[32 + c] | coefs[40 + c] |
         coefs[48 + c] | coefs[56 + c]) == 0) {
      // A column with only d[0] makes ifast_1d output d[0] in every row, so the product is stored
      // directly; likewise the row shortcut's w[0] >> 5 equals sar(out, 5).
      int32_t dc = static_cast<int32_t>((W(coefs[c]) * q[c]).v);
      for (int r = 0; r < 8; r++) ws[8 * r + c] = dc;
      continue;
    }
    for (int r = 0; r < 8; r++) d[r] = W(coefs[8 * r + c]) * q[8 * r + c];
    ifast_1d(d, out);
    for (int r = 0; r < 8; r++) ws[8 * r + c] = static_cast<int32_t>(out[r].v);
  }

  for (int y = 0; y < 8; y++) {
    const int32_t *w = ws + 8 * y;
    sample *row = output_rows[y] + output_col;
    if ((w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]) == 0) {
      sample s = to_sample(range_limit, w[0] >> 5);
      for (int x = 0; x < 8; x++) row[x] = s;
      continue;
    }
    for (int x = 0; x < 8; x++) d[x] = W(w[x]);
    ifast_1d(d, out);
    for (int x = 0; x < 8; x++) row[x] = to_sample(range_limit, sar(out[x], 5));
  }
}

// The column pass copies the DC product down like the integer kernels; the row pass always runs
// float_1d, then truncates each output and divides it by 8 with rounding: 20.0f becomes (20 + 4)
// >> 3 = 3, and -3.9f truncates to -3 and becomes (-3 + 4) >> 3 = 0.
TESSERA_API void jpeg_idct_float(jpeg_decompressor *decompressor, jpeg_component *component,
                                 const coef *coefs, sample_array output_rows,
                                 uint32_t output_col) {
  const float *q = static_cast<const float *>(component->dct_table);
  const sample *range_limit = decompressor->range_limit;
  float ws[BLOCK_COEFS];
  float d[8], out[8];

  for (int c = 0; c < 8; c++) {
    if ((coefs[8 + c] | coefs[16 + c] | coefs[24 + c] | coefs[32 + c] | coefs[40 + c] |
         coefs[48 + c] | coefs[56 + c]) == 0) {
      float dc = static_cast<float>(coefs[c]) * q[c];
      for (int r = 0; r < 8; r++) ws[8 * r + c] = dc;
      continue;
    }
    for (int r = 0; r < 8; r++) d[r] = static_cast<float>(coefs[8 * r + c]) * q[8 * r + c];
    float_1d(d, out);
    for (int r = 0; r < 8; r++) ws[8 * r + c] = out[r];
  }

  for (int y = 0; y < 8; y++) {
    float_1d(ws + 8 * y, out);
    sample *row = output_rows[y] + output_col;
    for (int x = 0; x < 8; x++)
      row[x] = to_sample(range_limit, sar(W(float_to_int(out[x])) + W(4), 3));
  }
}

// Only the first four rows of ws are written, and its column 4 never is; the row pass masks w[4]
// out of the zero test and feeds zero in its place, so those entries are never read. Coefficient
// row 4 is likewise left out of the column test and zeroed, since reduced4_1d does not read d[4].
TESSERA_API void jpeg_idct_4x4(jpeg_decompressor *decompressor, jpeg_component *component,
                               const coef *coefs, sample_array output_rows,
                               uint32_t output_col) {
  const int32_t *q = int_table(component);
  const sample *range_limit = decompressor->range_limit;
  int32_t ws[BLOCK_COEFS];
  w32 d[8], out[4];

  for (int c = 0; c < 8; c++) {
    if (c == 4) continue;  // column 4 does not reach a 4x4 output
    if ((coefs[8 + c] | coefs[16 + c] | coefs[24 + c] | coefs[40 + c] | coefs[48 + c] |
         coefs[56 + c]) == 0) {
      // Equals descale(d0 << 14, 12) for a column holding only its DC term.
      int32_t dc = static_cast<int32_t>(shl(W(coefs[c]) * q[c], 2).v);
      for (int r = 0; r < 4; r++) ws[8 * r + c] = dc;
      continue;
    }
    for (int r = 0; r < 8; r++)
      d[r] = r == 4 ? W(0) : W(coefs[8 * r + c]) * q[8 * r + c];
    reduced4_1d(d, out);
    // 12 = 14 - 2 keeps two extra bits; the row pass removes them with 19 = 14 + 2 + 3.
    for (int r = 0; r < 4; r++) ws[8 * r + c] = descale(out[r], 12);
  }

  for (int y = 0; y < 4; y++) {
    const int32_t *w = ws + 8 * y;
    sample *row = output_rows[y] + output_col;
    if ((w[1] | w[2] | w[3] | w[5] | w[6] | w[7]) == 0) {
      sample s = to_sample(range_limit, descale(W(w[0]), 5));
      for (int x = 0; x < 4; x++) row[x] = s;
      continue;
    }
    for (int x = 0; x < 8; x++) d[x] = x == 4 ? W(0) : W(w[x]);
    reduced4_1d(d, out);
    for (int x = 0; x < 4; x++) row[x] = to_sample(range_limit, descale(out[x], 19));
  }
}

// Only columns and rows 0, 1, 3, 5 and 7 reach the 2x2 output, because reduced2_1d reads just
// those inputs; ws keeps two rows, and its skipped columns are never read.
TESSERA_API void jpeg_idct_2x2(jpeg_decompressor *decompressor, jpeg_component *component,
                               const coef *coefs, sample_array output_rows,
                               uint32_t output_col) {
  const int32_t *q = int_table(component);
  const sample *range_limit = decompressor->range_limit;
  int32_t ws[BLOCK_COEFS];
  w32 d[8], out[2];

  for (int c = 0; c < 8; c++) {
    if (c == 2 || c == 4 || c == 6) continue;  // even columns beyond 0 do not contribute
    if ((coefs[8 + c] | coefs[24 + c] | coefs[40 + c] | coefs[56 + c]) == 0) {
      int32_t dc = static_cast<int32_t>(shl(W(coefs[c]) * q[c], 2).v);
      ws[c] = dc;
      ws[8 + c] = dc;
      continue;
    }
    for (int r = 0; r < 8; r++)
      d[r] = (r == 0 || (r & 1)) ? W(coefs[8 * r + c]) * q[8 * r + c] : W(0);
    reduced2_1d(d, out);
    // 13 = 15 - 2 keeps two extra bits; the row pass descales by 20 = 15 + 2 + 3, and its shortcut
    // descale by 5 gives the same value.
    ws[c] = descale(out[0], 13);
    ws[8 + c] = descale(out[1], 13);
  }

  for (int y = 0; y < 2; y++) {
    const int32_t *w = ws + 8 * y;
    sample *row = output_rows[y] + output_col;
    if ((w[1] | w[3] | w[5] | w[7]) == 0) {
      sample s = to_sample(range_limit, descale(W(w[0]), 5));
      row[0] = s;
      row[1] = s;
      continue;
    }
    for (int x = 0; x < 8; x++) d[x] = (x == 0 || (x & 1)) ? W(w[x]) : W(0);
    reduced2_1d(d, out);
    row[0] = to_sample(range_limit, descale(out[0], 20));
    row[1] = to_sample(range_limit, descale(out[1], 20));
  }
}

// DC only: the product divided by 8 with rounding. Coefficient 10 with q[0] = 8 gives (80 + 4) >>
// 3 = 10, the same value the islow kernel's shortcut reaches for that block.
TESSERA_API void jpeg_idct_1x1(jpeg_decompressor *decompressor, jpeg_component *component,
                               const coef *coefs, sample_array output_rows,
                               uint32_t output_col) {
  const int32_t *q = int_table(component);
  output_rows[0][output_col] =
      to_sample(decompressor->range_limit, descale(W(coefs[0]) * q[0], 3));
}

}  // extern "C"
