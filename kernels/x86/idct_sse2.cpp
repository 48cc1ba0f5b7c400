// The inverse DCTs in SSE2. idct_x86.h explains why the 16-bit arithmetic
// gives the scalar kernels' samples and which blocks go to them instead.
#include <emmintrin.h>

#include "kernels/x86/idct_lanes.h"
#include "kernels/x86/sse2_ops.h"
#include "kernels/x86/x86_kernels.h"

namespace tessera {
namespace x86 {

namespace {

inline __m128i load8x16(const void *p) {
  return _mm_loadu_si128(static_cast<const __m128i *>(p));
}
inline __m128i pair(const int16_t k[2]) { return _mm_set1_epi32(pair_factor(k)); }

// The pass over eight lanes given as eight 16-bit vectors d[0..7]; lo and
// hi hold lanes 0-3 and 4-7.
inline void islow_pass8(const __m128i d[8], __m128i round, __m128i lo[8], __m128i hi[8]) {
  islow_pass<sse2>(_mm_unpacklo_epi16(d[0], d[4]), _mm_unpacklo_epi16(d[2], d[6]),
                   _mm_unpacklo_epi16(d[1], d[5]), _mm_unpacklo_epi16(d[3], d[7]), round, lo);
  islow_pass<sse2>(_mm_unpackhi_epi16(d[0], d[4]), _mm_unpackhi_epi16(d[2], d[6]),
                   _mm_unpackhi_epi16(d[1], d[5]), _mm_unpackhi_epi16(d[3], d[7]), round, hi);
}

// 8x8 transpose of 16-bit lanes.
inline void transpose8x16(const __m128i in[8], __m128i out[8]) {
  __m128i a0 = _mm_unpacklo_epi16(in[0], in[1]), a1 = _mm_unpackhi_epi16(in[0], in[1]);
  __m128i a2 = _mm_unpacklo_epi16(in[2], in[3]), a3 = _mm_unpackhi_epi16(in[2], in[3]);
  __m128i a4 = _mm_unpacklo_epi16(in[4], in[5]), a5 = _mm_unpackhi_epi16(in[4], in[5]);
  __m128i a6 = _mm_unpacklo_epi16(in[6], in[7]), a7 = _mm_unpackhi_epi16(in[6], in[7]);
  __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
  __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
  __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
  __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
  out[0] = _mm_unpacklo_epi64(b0, b4);
  out[1] = _mm_unpackhi_epi64(b0, b4);
  out[2] = _mm_unpacklo_epi64(b1, b5);
  out[3] = _mm_unpackhi_epi64(b1, b5);
  out[4] = _mm_unpacklo_epi64(b2, b6);
  out[5] = _mm_unpackhi_epi64(b2, b6);
  out[6] = _mm_unpacklo_epi64(b3, b7);
  out[7] = _mm_unpackhi_epi64(b3, b7);
}

inline void store8(sample *p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i *>(p), v); }
inline void store8_high(sample *p, __m128i v) {
  _mm_storel_epi64(reinterpret_cast<__m128i *>(p), _mm_unpackhi_epi64(v, v));
}

// ---- 32-bit lanes: the fast integer and float methods ----
// A block is two halves of four columns, h[0] (columns 0-3) and h[1]
// (columns 4-7), each eight vectors of rows.

// Transposes the 8x8 block of 32-bit lanes given as halves.
inline void transpose4x32(__m128i &a, __m128i &b, __m128i &c, __m128i &d) {
  __m128i t0 = _mm_unpacklo_epi32(a, b), t1 = _mm_unpackhi_epi32(a, b);
  __m128i t2 = _mm_unpacklo_epi32(c, d), t3 = _mm_unpackhi_epi32(c, d);
  a = _mm_unpacklo_epi64(t0, t2);
  b = _mm_unpackhi_epi64(t0, t2);
  c = _mm_unpacklo_epi64(t1, t3);
  d = _mm_unpackhi_epi64(t1, t3);
}
inline void transpose8x32(__m128i lo[8], __m128i hi[8]) {
  // Quarters: rows 0-3 and 4-7 of columns 0-3 (lo) and 4-7 (hi).
  transpose4x32(lo[0], lo[1], lo[2], lo[3]);
  transpose4x32(lo[4], lo[5], lo[6], lo[7]);
  transpose4x32(hi[0], hi[1], hi[2], hi[3]);
  transpose4x32(hi[4], hi[5], hi[6], hi[7]);
  // The off-diagonal quarters trade places.
  for (int i = 0; i < 4; i++) {
    __m128i t = lo[4 + i];
    lo[4 + i] = hi[i];
    hi[i] = t;
  }
}

// Eight output columns as halves (rows 0-3 in lo, 4-7 in hi), each the
// sample minus 128 sign-extended from ten bits: clamped, stored as rows.
inline void store_columns(const __m128i lo[8], const __m128i hi[8], sample_array output_rows,
                          uint32_t output_col) {
  __m128i col[8];
  for (int x = 0; x < 8; x++) col[x] = _mm_packs_epi32(lo[x], hi[x]);
  __m128i b04 = _mm_packs_epi16(col[0], col[4]), b15 = _mm_packs_epi16(col[1], col[5]);
  __m128i b26 = _mm_packs_epi16(col[2], col[6]), b37 = _mm_packs_epi16(col[3], col[7]);
  __m128i s01 = _mm_unpacklo_epi8(b04, b15), s45 = _mm_unpackhi_epi8(b04, b15);
  __m128i s23 = _mm_unpacklo_epi8(b26, b37), s67 = _mm_unpackhi_epi8(b26, b37);
  __m128i w_lo = _mm_unpacklo_epi16(s01, s23), w_hi = _mm_unpackhi_epi16(s01, s23);
  __m128i v_lo = _mm_unpacklo_epi16(s45, s67), v_hi = _mm_unpackhi_epi16(s45, s67);
  const __m128i center = _mm_set1_epi8(static_cast<char>(0x80));
  __m128i r01 = _mm_xor_si128(_mm_unpacklo_epi32(w_lo, v_lo), center);
  __m128i r23 = _mm_xor_si128(_mm_unpackhi_epi32(w_lo, v_lo), center);
  __m128i r45 = _mm_xor_si128(_mm_unpacklo_epi32(w_hi, v_hi), center);
  __m128i r67 = _mm_xor_si128(_mm_unpackhi_epi32(w_hi, v_hi), center);
  store8(output_rows[0] + output_col, r01);
  store8_high(output_rows[1] + output_col, r01);
  store8(output_rows[2] + output_col, r23);
  store8_high(output_rows[3] + output_col, r23);
  store8(output_rows[4] + output_col, r45);
  store8_high(output_rows[5] + output_col, r45);
  store8(output_rows[6] + output_col, r67);
  store8_high(output_rows[7] + output_col, r67);
}

// Whether the block has no AC coefficient.
inline bool only_dc(const coef *coefs) {
  __m128i ac = _mm_and_si128(load8x16(coefs), _mm_set_epi16(-1, -1, -1, -1, -1, -1, -1, 0));
  for (int r = 1; r < 8; r++) ac = _mm_or_si128(ac, load8x16(coefs + 8 * r));
  return _mm_movemask_epi8(_mm_cmpeq_epi16(ac, _mm_setzero_si128())) == 0xFFFF;
}

// Coefficient row r, columns 0-3 and 4-7, as 32-bit lanes.
inline void widen_row(const coef *coefs, int r, __m128i *lo, __m128i *hi) {
  __m128i c = load8x16(coefs + 8 * r);
  *lo = _mm_srai_epi32(_mm_unpacklo_epi16(c, c), 16);
  *hi = _mm_srai_epi32(_mm_unpackhi_epi16(c, c), 16);
}

// ---- reduced sizes ----

// The columns a reduced transform reads: all but 4 (4x4), 0 1 3 5 7 (2x2).
inline __m128i columns_4x4() { return _mm_set_epi16(-1, -1, -1, 0, -1, -1, -1, -1); }
inline __m128i columns_2x2() { return _mm_set_epi16(-1, 0, -1, 0, -1, 0, -1, -1); }

// Dequantizes the rows of a block that a transform reads into d[] (the
// others are zero); returns false when a product it reads (rows_read,
// columns) does not fit 16 bits.
inline bool dequantize(const coef *coefs, const int16_t *q, __m128i d[8], unsigned rows_read,
                       __m128i columns) {
  __m128i wide = _mm_setzero_si128();
  for (int r = 0; r < 8; r++) {
    d[r] = _mm_setzero_si128();
    if (!(rows_read & (1u << r))) continue;
    __m128i c = load8x16(coefs + 8 * r), m = load8x16(q + 8 * r);
    d[r] = _mm_mullo_epi16(c, m);
    __m128i high = _mm_mulhi_epi16(c, m);
    wide = _mm_or_si128(wide, _mm_xor_si128(high, _mm_srai_epi16(d[r], 15)));
  }
  wide = _mm_and_si128(wide, columns);
  return _mm_movemask_epi8(_mm_cmpeq_epi16(wide, _mm_setzero_si128())) == 0xFFFF;
}

// Whether every first-pass result in ws[0..n) that the second pass reads
// (columns) fits 16 bits: packing saturates, so an extreme value may be a
// clipped one.
inline bool unclipped(const __m128i *ws, int n, __m128i columns) {
  __m128i most = ws[0], least = ws[0];
  for (int r = 1; r < n; r++) {
    most = _mm_max_epi16(most, ws[r]);
    least = _mm_min_epi16(least, ws[r]);
  }
  __m128i clipped = _mm_or_si128(_mm_cmpeq_epi16(most, _mm_set1_epi16(INT16_MAX)),
                                 _mm_cmpeq_epi16(least, _mm_set1_epi16(INT16_MIN)));
  return _mm_movemask_epi8(_mm_and_si128(clipped, columns)) == 0;
}

// A row of eight 16-bit values as the pairs (0,4) (1,5) (2,6) (3,7).
inline __m128i row_pairs(__m128i w) { return _mm_unpacklo_epi16(w, _mm_unpackhi_epi64(w, w)); }

// The 4x4 transform's pass on pairs; out[] before the shift, rounding added.
inline void reduced4_pass(__m128i p04, __m128i p26, __m128i p15, __m128i p37, __m128i round,
                          __m128i out[4]) {
  __m128i t0 = _mm_add_epi32(_mm_madd_epi16(p04, pair(K04_R4_T0)), round);
  __m128i t2 = _mm_madd_epi16(p26, pair(K26_R4_T2));
  __m128i e10 = _mm_add_epi32(t0, t2), e12 = _mm_sub_epi32(t0, t2);
  __m128i o0 = _mm_add_epi32(_mm_madd_epi16(p15, pair(K15_R4_O0)),
                             _mm_madd_epi16(p37, pair(K37_R4_O0)));
  __m128i o2 = _mm_add_epi32(_mm_madd_epi16(p15, pair(K15_R4_O2)),
                             _mm_madd_epi16(p37, pair(K37_R4_O2)));
  out[0] = _mm_add_epi32(e10, o2);
  out[1] = _mm_add_epi32(e12, o0);
  out[2] = _mm_sub_epi32(e12, o0);
  out[3] = _mm_sub_epi32(e10, o2);
}

inline void store4(sample *p, __m128i v) {
  uint32_t bytes = static_cast<uint32_t>(_mm_cvtsi128_si32(v));
  std::memcpy(p, &bytes, 4);
}

}  // namespace

void idct_4x4_sse2(jpeg_decompressor *decompressor, jpeg_component *component,
                   const coef *coefs, sample_array output_rows, uint32_t output_col) {
  if (only_dc(coefs)) {
    fill_flat(output_rows, output_col, 4, islow_flat(decompressor, component, coefs));
    return;
  }
  __m128i d[8];
  bool exact = dequantize(coefs, multipliers_of(component)->narrow, d, 0xEF,  // not row 4
                          columns_4x4());

  // Columns: rows 0-3 of the intermediate block.
  __m128i lo[4], hi[4], ws[4];
  const __m128i round1 = _mm_set1_epi32(1 << 11);
  reduced4_pass(_mm_unpacklo_epi16(d[0], d[4]), _mm_unpacklo_epi16(d[2], d[6]),
                _mm_unpacklo_epi16(d[1], d[5]), _mm_unpacklo_epi16(d[3], d[7]), round1, lo);
  reduced4_pass(_mm_unpackhi_epi16(d[0], d[4]), _mm_unpackhi_epi16(d[2], d[6]),
                _mm_unpackhi_epi16(d[1], d[5]), _mm_unpackhi_epi16(d[3], d[7]), round1, hi);
  for (int r = 0; r < 4; r++)
    ws[r] = _mm_packs_epi32(_mm_srai_epi32(lo[r], 12), _mm_srai_epi32(hi[r], 12));
  if (!exact || !unclipped(ws, 4, columns_4x4())) {
    jpeg_idct_4x4(decompressor, component, coefs, output_rows, output_col);
    return;
  }

  // Rows: lanes are rows 0-3.
  __m128i v0 = row_pairs(ws[0]), v1 = row_pairs(ws[1]), v2 = row_pairs(ws[2]),
          v3 = row_pairs(ws[3]);
  __m128i t0 = _mm_unpacklo_epi32(v0, v1), t1 = _mm_unpackhi_epi32(v0, v1);
  __m128i t2 = _mm_unpacklo_epi32(v2, v3), t3 = _mm_unpackhi_epi32(v2, v3);
  __m128i out[4];
  reduced4_pass(_mm_unpacklo_epi64(t0, t2), _mm_unpacklo_epi64(t1, t3),
                _mm_unpackhi_epi64(t0, t2), _mm_unpackhi_epi64(t1, t3),
                _mm_set1_epi32(1 << 18), out);
  // The low ten bits of x >> 19, sign-extended; columns to rows.
  for (int x = 0; x < 4; x++) out[x] = _mm_srai_epi32(_mm_slli_epi32(out[x], 3), 22);
  __m128i a = _mm_packs_epi32(out[0], out[1]), b = _mm_packs_epi32(out[2], out[3]);
  __m128i l = _mm_unpacklo_epi16(a, b), h = _mm_unpackhi_epi16(a, b);
  __m128i bytes = _mm_packs_epi16(_mm_unpacklo_epi16(l, h), _mm_unpackhi_epi16(l, h));
  bytes = _mm_xor_si128(bytes, _mm_set1_epi8(static_cast<char>(0x80)));
  store4(output_rows[0] + output_col, bytes);
  store4(output_rows[1] + output_col, _mm_srli_si128(bytes, 4));
  store4(output_rows[2] + output_col, _mm_srli_si128(bytes, 8));
  store4(output_rows[3] + output_col, _mm_srli_si128(bytes, 12));
}

void idct_2x2_sse2(jpeg_decompressor *decompressor, jpeg_component *component,
                   const coef *coefs, sample_array output_rows, uint32_t output_col) {
  if (only_dc(coefs)) {
    fill_flat(output_rows, output_col, 2, islow_flat(decompressor, component, coefs));
    return;
  }
  __m128i d[8];
  // Rows 0, 1, 3, 5 and 7.
  bool exact = dequantize(coefs, multipliers_of(component)->narrow, d, 0xAB, columns_2x2());

  // Columns: rows 0 and 1 of the intermediate block.
  __m128i ws[2];
  const __m128i round1 = _mm_set1_epi32(1 << 12);
  __m128i half[2][2];  // [lo/hi][row]
  for (int h = 0; h < 2; h++) {
    __m128i p04 = h ? _mm_unpackhi_epi16(d[0], d[4]) : _mm_unpacklo_epi16(d[0], d[4]);
    __m128i p15 = h ? _mm_unpackhi_epi16(d[1], d[5]) : _mm_unpacklo_epi16(d[1], d[5]);
    __m128i p37 = h ? _mm_unpackhi_epi16(d[3], d[7]) : _mm_unpacklo_epi16(d[3], d[7]);
    __m128i t10 = _mm_add_epi32(_mm_slli_epi32(_mm_madd_epi16(p04, pair(K04_R2_HALF_T10)), 1), round1);
    __m128i o0 = _mm_add_epi32(_mm_madd_epi16(p15, pair(K15_R2_O0)),
                               _mm_madd_epi16(p37, pair(K37_R2_O0)));
    half[h][0] = _mm_srai_epi32(_mm_add_epi32(t10, o0), 13);
    half[h][1] = _mm_srai_epi32(_mm_sub_epi32(t10, o0), 13);
  }
  ws[0] = _mm_packs_epi32(half[0][0], half[1][0]);
  ws[1] = _mm_packs_epi32(half[0][1], half[1][1]);
  if (!exact || !unclipped(ws, 2, columns_2x2())) {
    jpeg_idct_2x2(decompressor, component, coefs, output_rows, output_col);
    return;
  }

  // Rows: lanes 0-1 hold rows 0 and 1 of the pairs (0,4) and (2,6), lanes
  // 2-3 those of (1,5) and (3,7); one multiply-add gives t10 / 2 in lanes
  // 0-1 and the odd sum's (1,5) part in 2-3, the other its (3,7) part.
  __m128i v0 = row_pairs(ws[0]), v1 = row_pairs(ws[1]);
  __m128i a = _mm_unpacklo_epi32(v0, v1);  // (0,4) (0,4) (1,5) (1,5)
  __m128i b = _mm_unpackhi_epi32(v0, v1);  // (2,6) (2,6) (3,7) (3,7)
  const __m128i ka = _mm_set_epi32(pair_factor(K15_R2_O0), pair_factor(K15_R2_O0),
                                   pair_factor(K04_R2_HALF_T10), pair_factor(K04_R2_HALF_T10));
  const __m128i kb = _mm_set_epi32(pair_factor(K37_R2_O0), pair_factor(K37_R2_O0), 0, 0);
  __m128i ma = _mm_madd_epi16(a, ka), mb = _mm_madd_epi16(b, kb);
  __m128i t10 = _mm_add_epi32(_mm_slli_epi32(ma, 1), _mm_set1_epi32(1 << 19));
  __m128i o0 = _mm_shuffle_epi32(_mm_add_epi32(ma, mb), _MM_SHUFFLE(3, 2, 3, 2));
  // The low ten bits of x >> 20, sign-extended: outputs 0 and 1 of rows 0-1.
  __m128i out0 = _mm_srai_epi32(_mm_slli_epi32(_mm_add_epi32(t10, o0), 2), 22);
  __m128i out1 = _mm_srai_epi32(_mm_slli_epi32(_mm_sub_epi32(t10, o0), 2), 22);
  __m128i words = _mm_packs_epi32(_mm_unpacklo_epi32(out0, out1), _mm_setzero_si128());
  __m128i bytes = _mm_xor_si128(_mm_packs_epi16(words, words),
                                _mm_set1_epi8(static_cast<char>(0x80)));
  uint32_t both = static_cast<uint32_t>(_mm_cvtsi128_si32(bytes));
  sample *row0 = output_rows[0] + output_col, *row1 = output_rows[1] + output_col;
  row0[0] = static_cast<sample>(both);
  row0[1] = static_cast<sample>(both >> 8);
  row1[0] = static_cast<sample>(both >> 16);
  row1[1] = static_cast<sample>(both >> 24);
}

void idct_ifast_sse2(jpeg_decompressor *decompressor, jpeg_component *component,
                     const coef *coefs, sample_array output_rows, uint32_t output_col) {
  if (only_dc(coefs)) {
    fill_flat(output_rows, output_col, 8, ifast_flat(decompressor, component, coefs));
    return;
  }
  // The multipliers fit 16 bits: each product is exact in 32 bits, as is
  // the scalar one.
  const int16_t *q = multipliers_of(component)->narrow;
  __m128i lo[8], hi[8], out_lo[8], out_hi[8];
  for (int r = 0; r < 8; r++) {
    __m128i c = load8x16(coefs + 8 * r), m = load8x16(q + 8 * r);
    __m128i low = _mm_mullo_epi16(c, m), high = _mm_mulhi_epi16(c, m);
    lo[r] = _mm_unpacklo_epi16(low, high);
    hi[r] = _mm_unpackhi_epi16(low, high);
  }
  ifast_pass<sse2>(lo, out_lo);
  ifast_pass<sse2>(hi, out_hi);
  transpose8x32(out_lo, out_hi);
  ifast_pass<sse2>(out_lo, lo);
  ifast_pass<sse2>(out_hi, hi);
  // Lanes are now rows: lo[x] rows 0-3, hi[x] rows 4-7 of column x. The
  // low ten bits of x >> 5, sign-extended.
  for (int x = 0; x < 8; x++) {
    lo[x] = _mm_srai_epi32(_mm_slli_epi32(lo[x], 17), 22);
    hi[x] = _mm_srai_epi32(_mm_slli_epi32(hi[x], 17), 22);
  }
  store_columns(lo, hi, output_rows, output_col);
}

void idct_float_sse2(jpeg_decompressor *decompressor, jpeg_component *component,
                     const coef *coefs, sample_array output_rows, uint32_t output_col) {
  if (only_dc(coefs)) {
    fill_flat(output_rows, output_col, 8, float_flat(decompressor, component, coefs));
    return;
  }
  const float *q = reinterpret_cast<const float *>(multipliers_of(component)->wide);
  __m128 lo[8], hi[8], out_lo[8], out_hi[8];
  for (int r = 0; r < 8; r++) {
    __m128i c_lo, c_hi;
    widen_row(coefs, r, &c_lo, &c_hi);
    lo[r] = _mm_mul_ps(_mm_cvtepi32_ps(c_lo), _mm_loadu_ps(q + 8 * r));
    hi[r] = _mm_mul_ps(_mm_cvtepi32_ps(c_hi), _mm_loadu_ps(q + 8 * r + 4));
  }
  float_pass<sse2>(lo, out_lo);
  float_pass<sse2>(hi, out_hi);
  __m128i t_lo[8], t_hi[8];
  for (int r = 0; r < 8; r++) {
    t_lo[r] = _mm_castps_si128(out_lo[r]);
    t_hi[r] = _mm_castps_si128(out_hi[r]);
  }
  transpose8x32(t_lo, t_hi);
  for (int r = 0; r < 8; r++) {
    out_lo[r] = _mm_castsi128_ps(t_lo[r]);
    out_hi[r] = _mm_castsi128_ps(t_hi[r]);
  }
  float_pass<sse2>(out_lo, lo);
  float_pass<sse2>(out_hi, hi);
  // Truncation to 32 bits, then (x + 4) >> 3, of which the low ten bits,
  // sign-extended. See float_flat for why out-of-range values need no care.
  const __m128i four = _mm_set1_epi32(4);
  for (int x = 0; x < 8; x++) {
    t_lo[x] = _mm_srai_epi32(_mm_slli_epi32(_mm_add_epi32(_mm_cvttps_epi32(lo[x]), four), 19), 22);
    t_hi[x] = _mm_srai_epi32(_mm_slli_epi32(_mm_add_epi32(_mm_cvttps_epi32(hi[x]), four), 19), 22);
  }
  store_columns(t_lo, t_hi, output_rows, output_col);
}

void idct_islow_sse2(jpeg_decompressor *decompressor, jpeg_component *component,
                     const coef *coefs, sample_array output_rows, uint32_t output_col) {
  const int16_t *q = multipliers_of(component)->narrow;
  __m128i c[8];
  for (int r = 0; r < 8; r++) c[r] = load8x16(coefs + 8 * r);

  __m128i ac = _mm_and_si128(c[0], _mm_set_epi16(-1, -1, -1, -1, -1, -1, -1, 0));
  for (int r = 1; r < 8; r++) ac = _mm_or_si128(ac, c[r]);
  if (_mm_movemask_epi8(_mm_cmpeq_epi16(ac, _mm_setzero_si128())) == 0xFFFF) {
    fill_flat(output_rows, output_col, 8, islow_flat(decompressor, component, coefs));
    return;
  }

  // Dequantize; a product that does not fit 16 bits has a high half other
  // than the low half's sign.
  __m128i d[8];
  __m128i wide = _mm_setzero_si128();
  for (int r = 0; r < 8; r++) {
    __m128i m = load8x16(q + 8 * r);
    d[r] = _mm_mullo_epi16(c[r], m);
    __m128i high = _mm_mulhi_epi16(c[r], m);
    wide = _mm_or_si128(wide, _mm_xor_si128(high, _mm_srai_epi16(d[r], 15)));
  }

  // Columns: lanes are columns, d[r] the rows.
  __m128i lo[8], hi[8], ws[8];
  islow_pass8(d, _mm_set1_epi32(PASS1_ROUND), lo, hi);
  __m128i most = _mm_set1_epi16(INT16_MIN), least = _mm_set1_epi16(INT16_MAX);
  for (int r = 0; r < 8; r++) {
    ws[r] = _mm_packs_epi32(_mm_srai_epi32(lo[r], 11), _mm_srai_epi32(hi[r], 11));
    most = _mm_max_epi16(most, ws[r]);
    least = _mm_min_epi16(least, ws[r]);
  }
  // Packing saturates: an extreme value may be a clipped one.
  __m128i clipped = _mm_or_si128(_mm_cmpeq_epi16(most, _mm_set1_epi16(INT16_MAX)),
                                 _mm_cmpeq_epi16(least, _mm_set1_epi16(INT16_MIN)));
  __m128i exact = _mm_andnot_si128(clipped, _mm_cmpeq_epi16(wide, _mm_setzero_si128()));
  if (_mm_movemask_epi8(exact) != 0xFFFF) {
    jpeg_idct_islow(decompressor, component, coefs, output_rows, output_col);
    return;
  }

  // Rows: lanes are rows, the transposed vectors the columns.
  __m128i t[8];
  transpose8x16(ws, t);
  islow_pass8(t, _mm_set1_epi32(PASS2_ROUND), lo, hi);
  // Column x of the output for rows 0-7, as x sign-extended from ten bits.
  __m128i col[8];
  for (int x = 0; x < 8; x++)
    col[x] = _mm_packs_epi32(ten_bits<sse2>(lo[x]), ten_bits<sse2>(hi[x]));
  // Bytes clamped to -128..127, then offset by 128: 0..255 around the centre.
  __m128i b04 = _mm_packs_epi16(col[0], col[4]), b15 = _mm_packs_epi16(col[1], col[5]);
  __m128i b26 = _mm_packs_epi16(col[2], col[6]), b37 = _mm_packs_epi16(col[3], col[7]);
  __m128i s01 = _mm_unpacklo_epi8(b04, b15), s45 = _mm_unpackhi_epi8(b04, b15);
  __m128i s23 = _mm_unpacklo_epi8(b26, b37), s67 = _mm_unpackhi_epi8(b26, b37);
  __m128i w_lo = _mm_unpacklo_epi16(s01, s23), w_hi = _mm_unpackhi_epi16(s01, s23);
  __m128i v_lo = _mm_unpacklo_epi16(s45, s67), v_hi = _mm_unpackhi_epi16(s45, s67);
  const __m128i center = _mm_set1_epi8(static_cast<char>(0x80));
  __m128i r01 = _mm_xor_si128(_mm_unpacklo_epi32(w_lo, v_lo), center);
  __m128i r23 = _mm_xor_si128(_mm_unpackhi_epi32(w_lo, v_lo), center);
  __m128i r45 = _mm_xor_si128(_mm_unpacklo_epi32(w_hi, v_hi), center);
  __m128i r67 = _mm_xor_si128(_mm_unpackhi_epi32(w_hi, v_hi), center);
  store8(output_rows[0] + output_col, r01);
  store8_high(output_rows[1] + output_col, r01);
  store8(output_rows[2] + output_col, r23);
  store8_high(output_rows[3] + output_col, r23);
  store8(output_rows[4] + output_col, r45);
  store8_high(output_rows[5] + output_col, r45);
  store8(output_rows[6] + output_col, r67);
  store8_high(output_rows[7] + output_col, r67);
}

}  // namespace x86
}  // namespace tessera
