// The inverse DCTs in AVX2. idct_x86.h explains why the 16-bit arithmetic
// gives the scalar kernels' samples and which blocks go to them instead.
//
// A whole block pass runs on four pair vectors of eight 32-bit lanes. So
// that the pass results pack straight into the next pass's pairs, the first
// pass keeps its columns in the order 0 4 2 6 | 1 5 3 7 and the second its
// rows in the order 0 2 4 6 | 1 3 5 7.
#include <immintrin.h>

#include "kernels/x86/avx2_ops.h"
#include "kernels/x86/idct_lanes.h"
#include "kernels/x86/x86_kernels.h"

namespace tessera {
namespace x86 {

namespace {

inline __m256i load16x16(const void *p) {
  return _mm256_loadu_si256(static_cast<const __m256i *>(p));
}
inline __m256i pair(const int16_t k[2]) { return _mm256_set1_epi32(pair_factor(k)); }

// Two rows (r | r + 1) of 16-bit lanes, r and r + 4 as 32-bit pairs in the
// column order 0 4 2 6 | 1 5 3 7: from rows (r, r + 1) and (r + 4, r + 5),
// each already in the order 0 4 2 6 1 5 3 7 within its half.
inline void pair_rows(__m256i upper, __m256i lower, __m256i *first, __m256i *second) {
  __m256i lo = _mm256_unpacklo_epi16(upper, lower);
  __m256i hi = _mm256_unpackhi_epi16(upper, lower);
  *first = _mm256_permute2x128_si256(lo, hi, 0x20);
  *second = _mm256_permute2x128_si256(lo, hi, 0x31);
}

// Dequantizes the block (c[i] holding rows 2i | 2i + 1) into the pairs of
// rows (r, r + 4) in the column order 0 4 2 6 | 1 5 3 7. A product that does
// not fit 16 bits has a high half other than the low half's sign: the
// result is nonzero if any does.
inline __m256i dequantize_pairs(const __m256i c[4], const int16_t *q, __m256i *p04, __m256i *p15,
                                __m256i *p26, __m256i *p37) {
  const __m256i column_order = _mm256_setr_epi8(
      0, 1, 8, 9, 4, 5, 12, 13, 2, 3, 10, 11, 6, 7, 14, 15,
      0, 1, 8, 9, 4, 5, 12, 13, 2, 3, 10, 11, 6, 7, 14, 15);
  __m256i d[4];
  __m256i wide = _mm256_setzero_si256();
  for (int i = 0; i < 4; i++) {
    __m256i m = load16x16(q + 16 * i);
    __m256i low = _mm256_mullo_epi16(c[i], m);
    __m256i high = _mm256_mulhi_epi16(c[i], m);
    wide = _mm256_or_si256(wide, _mm256_xor_si256(high, _mm256_srai_epi16(low, 15)));
    d[i] = _mm256_shuffle_epi8(low, column_order);
  }
  pair_rows(d[0], d[2], p04, p15);
  pair_rows(d[1], d[3], p26, p37);
  return wide;
}

inline void store8(sample *p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i *>(p), v); }
inline void store8_high(sample *p, __m128i v) {
  _mm_storel_epi64(reinterpret_cast<__m128i *>(p), _mm_unpackhi_epi64(v, v));
}

// ---- 32-bit lanes: the fast integer and float methods ----

// The 8x8 transpose of 32-bit lanes.
inline void transpose8x32(__m256i r[8]) {
  __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
  __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
  __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
  __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
  __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
  __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
  __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
  __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
  r[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  r[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// Eight output columns (rows 0-7 in the lanes), each already the sample
// minus 128 sign-extended from ten bits, clamped and stored as rows.
inline void store_columns(const __m256i col[8], sample_array output_rows, uint32_t output_col) {
  __m256i s01 = _mm256_packs_epi32(col[0], col[1]);  // columns 0 1: rows 0-3 | 4-7
  __m256i s23 = _mm256_packs_epi32(col[2], col[3]);
  __m256i s45 = _mm256_packs_epi32(col[4], col[5]);
  __m256i s67 = _mm256_packs_epi32(col[6], col[7]);
  const __m256i to_rows = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15,
                                           0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  __m256i left = _mm256_shuffle_epi8(_mm256_packs_epi16(s01, s23), to_rows);
  __m256i right = _mm256_shuffle_epi8(_mm256_packs_epi16(s45, s67), to_rows);
  const __m256i center = _mm256_set1_epi8(static_cast<char>(0x80));
  __m256i rows_a = _mm256_xor_si256(_mm256_unpacklo_epi32(left, right), center);  // 0 1 | 4 5
  __m256i rows_b = _mm256_xor_si256(_mm256_unpackhi_epi32(left, right), center);  // 2 3 | 6 7
  __m128i r01 = _mm256_castsi256_si128(rows_a), r45 = _mm256_extracti128_si256(rows_a, 1);
  __m128i r23 = _mm256_castsi256_si128(rows_b), r67 = _mm256_extracti128_si256(rows_b, 1);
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
  __m256i ac = _mm256_and_si256(load16x16(coefs), _mm256_set_epi16(-1, -1, -1, -1, -1, -1, -1, -1,
                                                                   -1, -1, -1, -1, -1, -1, -1, 0));
  ac = _mm256_or_si256(_mm256_or_si256(ac, load16x16(coefs + 16)),
                       _mm256_or_si256(load16x16(coefs + 32), load16x16(coefs + 48)));
  return _mm256_testz_si256(ac, ac);
}

// ---- the reduced 4x4 ----

inline __m128i pair4x(const int16_t k[2]) { return _mm_set1_epi32(pair_factor(k)); }

}  // namespace

void idct_4x4_avx2(jpeg_decompressor *decompressor, jpeg_component *component,
                   const coef *coefs, sample_array output_rows, uint32_t output_col) {
  if (only_dc(coefs)) {
    fill_flat(output_rows, output_col, 4, islow_flat(decompressor, component, coefs));
    return;
  }
  // Row 4 and column 4 do not reach a 4x4 output: zeroed, they cannot send
  // the block to the scalar kernel.
  const __m256i no_column4 = _mm256_setr_epi16(-1, -1, -1, -1, 0, -1, -1, -1,
                                                -1, -1, -1, -1, 0, -1, -1, -1);
  __m256i c[4];
  for (int i = 0; i < 4; i++) c[i] = _mm256_and_si256(load16x16(coefs + 16 * i), no_column4);
  c[2] = _mm256_blend_epi32(c[2], _mm256_setzero_si256(), 0x0F);
  __m256i p04, p15, p26, p37;
  __m256i wide = dequantize_pairs(c, multipliers_of(component)->narrow, &p04, &p15, &p26, &p37);

  // Columns (in the order 0 4 2 6 | 1 5 3 7): rows 0-3 of the intermediate
  // block, row 4 having factor 0.
  __m256i t0 = _mm256_add_epi32(_mm256_madd_epi16(p04, pair(K04_R4_T0)), _mm256_set1_epi32(1 << 11));
  __m256i t2 = _mm256_madd_epi16(p26, pair(K26_R4_T2));
  __m256i e10 = _mm256_add_epi32(t0, t2), e12 = _mm256_sub_epi32(t0, t2);
  __m256i o0 = _mm256_add_epi32(_mm256_madd_epi16(p15, pair(K15_R4_O0)),
                                _mm256_madd_epi16(p37, pair(K37_R4_O0)));
  __m256i o2 = _mm256_add_epi32(_mm256_madd_epi16(p15, pair(K15_R4_O2)),
                                _mm256_madd_epi16(p37, pair(K37_R4_O2)));
  // Packed rows 0 1 and 2 3: 32-bit lanes pair columns (0,4) (2,6) of the
  // first row, then of the second | the same for (1,5) (3,7).
  __m256i w01 = _mm256_packs_epi32(_mm256_srai_epi32(_mm256_add_epi32(e10, o2), 12),
                                   _mm256_srai_epi32(_mm256_add_epi32(e12, o0), 12));
  __m256i w23 = _mm256_packs_epi32(_mm256_srai_epi32(_mm256_sub_epi32(e12, o0), 12),
                                   _mm256_srai_epi32(_mm256_sub_epi32(e10, o2), 12));
  // Packing saturates: an extreme value may be a clipped one.
  __m256i most = _mm256_max_epi16(w01, w23), least = _mm256_min_epi16(w01, w23);
  __m256i clipped = _mm256_or_si256(_mm256_cmpeq_epi16(most, _mm256_set1_epi16(INT16_MAX)),
                                    _mm256_cmpeq_epi16(least, _mm256_set1_epi16(INT16_MIN)));
  clipped = _mm256_or_si256(clipped, wide);
  if (!_mm256_testz_si256(clipped, clipped)) {
    jpeg_idct_4x4(decompressor, component, coefs, output_rows, output_col);
    return;
  }

  // Rows, in the order 0 2 1 3: pairs (0,4) | (1,5) and (2,6) | (3,7).
  __m256i u0 = _mm256_unpacklo_epi32(w01, w23), u1 = _mm256_unpackhi_epi32(w01, w23);
  __m256i a = _mm256_unpacklo_epi64(u0, u1), b = _mm256_unpackhi_epi64(u0, u1);
  __m128i q04 = _mm256_castsi256_si128(a), q15 = _mm256_extracti128_si256(a, 1);
  __m128i q26 = _mm256_castsi256_si128(b), q37 = _mm256_extracti128_si256(b, 1);
  __m128i s0 = _mm_add_epi32(_mm_madd_epi16(q04, pair4x(K04_R4_T0)), _mm_set1_epi32(1 << 18));
  __m128i s2 = _mm_madd_epi16(q26, pair4x(K26_R4_T2));
  __m128i f10 = _mm_add_epi32(s0, s2), f12 = _mm_sub_epi32(s0, s2);
  __m128i g0 = _mm_add_epi32(_mm_madd_epi16(q15, pair4x(K15_R4_O0)), _mm_madd_epi16(q37, pair4x(K37_R4_O0)));
  __m128i g2 = _mm_add_epi32(_mm_madd_epi16(q15, pair4x(K15_R4_O2)), _mm_madd_epi16(q37, pair4x(K37_R4_O2)));
  // The low ten bits of x >> 19, sign-extended, for output columns 0-3.
  __m128i x0 = _mm_srai_epi32(_mm_slli_epi32(_mm_add_epi32(f10, g2), 3), 22);
  __m128i x1 = _mm_srai_epi32(_mm_slli_epi32(_mm_add_epi32(f12, g0), 3), 22);
  __m128i x2 = _mm_srai_epi32(_mm_slli_epi32(_mm_sub_epi32(f12, g0), 3), 22);
  __m128i x3 = _mm_srai_epi32(_mm_slli_epi32(_mm_sub_epi32(f10, g2), 3), 22);
  __m128i ab = _mm_packs_epi32(x0, x1), cd = _mm_packs_epi32(x2, x3);
  __m128i l = _mm_unpacklo_epi16(ab, cd), h = _mm_unpackhi_epi16(ab, cd);
  // Rows 0 2 and 1 3, four samples each, to bytes: rows 0 2 1 3.
  __m128i bytes = _mm_packs_epi16(_mm_unpacklo_epi16(l, h), _mm_unpackhi_epi16(l, h));
  bytes = _mm_xor_si128(bytes, _mm_set1_epi8(static_cast<char>(0x80)));
  const int order[4] = {0, 2, 1, 3};
  for (int i = 0; i < 4; i++) {
    uint32_t row = static_cast<uint32_t>(_mm_extract_epi32(bytes, 0));
    bytes = _mm_srli_si128(bytes, 4);
    std::memcpy(output_rows[order[i]] + output_col, &row, 4);
  }
}

void idct_ifast_avx2(jpeg_decompressor *decompressor, jpeg_component *component,
                     const coef *coefs, sample_array output_rows, uint32_t output_col) {
  if (only_dc(coefs)) {
    fill_flat(output_rows, output_col, 8, ifast_flat(decompressor, component, coefs));
    return;
  }
  const int32_t *q = multipliers_of(component)->wide;
  __m256i d[8], ws[8];
  for (int r = 0; r < 8; r++) {
    __m256i c = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(coefs + 8 * r)));
    d[r] = _mm256_mullo_epi32(c, load16x16(q + 8 * r));
  }
  ifast_pass<avx2>(d, ws);
  transpose8x32(ws);
  ifast_pass<avx2>(ws, d);
  // The low ten bits of x >> 5, sign-extended.
  for (int x = 0; x < 8; x++) d[x] = _mm256_srai_epi32(_mm256_slli_epi32(d[x], 17), 22);
  store_columns(d, output_rows, output_col);
}

void idct_float_avx2(jpeg_decompressor *decompressor, jpeg_component *component,
                     const coef *coefs, sample_array output_rows, uint32_t output_col) {
  if (only_dc(coefs)) {
    fill_flat(output_rows, output_col, 8, float_flat(decompressor, component, coefs));
    return;
  }
  const float *q = reinterpret_cast<const float *>(multipliers_of(component)->wide);
  __m256 d[8], ws[8];
  for (int r = 0; r < 8; r++) {
    __m256i c = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(coefs + 8 * r)));
    d[r] = _mm256_mul_ps(_mm256_cvtepi32_ps(c), _mm256_loadu_ps(q + 8 * r));
  }
  float_pass<avx2>(d, ws);
  __m256i t[8];
  for (int r = 0; r < 8; r++) t[r] = _mm256_castps_si256(ws[r]);
  transpose8x32(t);
  for (int r = 0; r < 8; r++) ws[r] = _mm256_castsi256_ps(t[r]);
  float_pass<avx2>(ws, d);
  // Truncation to 32 bits, then (x + 4) >> 3, of which the low ten bits,
  // sign-extended. See float_flat for why out-of-range values need no care.
  for (int x = 0; x < 8; x++) {
    __m256i v = _mm256_add_epi32(_mm256_cvttps_epi32(d[x]), _mm256_set1_epi32(4));
    t[x] = _mm256_srai_epi32(_mm256_slli_epi32(v, 19), 22);
  }
  store_columns(t, output_rows, output_col);
}

void idct_islow_avx2(jpeg_decompressor *decompressor, jpeg_component *component,
                     const coef *coefs, sample_array output_rows, uint32_t output_col) {
  const int16_t *q = multipliers_of(component)->narrow;
  // c[i] holds rows 2i | 2i + 1.
  __m256i c[4];
  for (int i = 0; i < 4; i++) c[i] = load16x16(coefs + 16 * i);

  __m256i ac = _mm256_and_si256(c[0], _mm256_set_epi16(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                                       -1, -1, -1, -1, -1, 0));
  ac = _mm256_or_si256(_mm256_or_si256(ac, c[1]), _mm256_or_si256(c[2], c[3]));
  if (_mm256_testz_si256(ac, ac)) {
    fill_flat(output_rows, output_col, 8, islow_flat(decompressor, component, coefs));
    return;
  }

  __m256i p04, p15, p26, p37;
  __m256i wide = dequantize_pairs(c, q, &p04, &p15, &p26, &p37);

  // Columns: each output vector is one row of the intermediate block.
  __m256i out[8];
  islow_pass<avx2>(p04, p26, p15, p37, _mm256_set1_epi32(PASS1_ROUND), out);
  // Rows (2i, 2i + 1) packed: 32-bit lanes pair columns (0,4) (2,6) of row
  // 2i, then of 2i + 1 | the same for (1,5) (3,7).
  __m256i w[4];
  __m256i most = _mm256_set1_epi16(INT16_MIN), least = _mm256_set1_epi16(INT16_MAX);
  for (int i = 0; i < 4; i++) {
    w[i] = _mm256_packs_epi32(_mm256_srai_epi32(out[2 * i], 11),
                              _mm256_srai_epi32(out[2 * i + 1], 11));
    most = _mm256_max_epi16(most, w[i]);
    least = _mm256_min_epi16(least, w[i]);
  }
  // Packing saturates: an extreme value may be a clipped one.
  __m256i clipped = _mm256_or_si256(_mm256_cmpeq_epi16(most, _mm256_set1_epi16(INT16_MAX)),
                                    _mm256_cmpeq_epi16(least, _mm256_set1_epi16(INT16_MIN)));
  clipped = _mm256_or_si256(clipped, wide);
  if (!_mm256_testz_si256(clipped, clipped)) {
    jpeg_idct_islow(decompressor, component, coefs, output_rows, output_col);
    return;
  }

  // Regroup to rows 0 2 4 6 | 1 3 5 7 per pair vector.
  __m256i u0 = _mm256_unpacklo_epi32(w[0], w[1]);  // rows 0 2: (0,4) (2,6) | (1,5) (3,7)
  __m256i u1 = _mm256_unpackhi_epi32(w[0], w[1]);  // rows 1 3
  __m256i u2 = _mm256_unpacklo_epi32(w[2], w[3]);  // rows 4 6
  __m256i u3 = _mm256_unpackhi_epi32(w[2], w[3]);  // rows 5 7
  __m256i even_a = _mm256_unpacklo_epi64(u0, u2);  // rows 0 2 4 6: (0,4) | (1,5)
  __m256i even_b = _mm256_unpackhi_epi64(u0, u2);  // rows 0 2 4 6: (2,6) | (3,7)
  __m256i odd_a = _mm256_unpacklo_epi64(u1, u3);   // rows 1 3 5 7
  __m256i odd_b = _mm256_unpackhi_epi64(u1, u3);
  __m256i q04 = _mm256_permute2x128_si256(even_a, odd_a, 0x20);
  __m256i q15 = _mm256_permute2x128_si256(even_a, odd_a, 0x31);
  __m256i q26 = _mm256_permute2x128_si256(even_b, odd_b, 0x20);
  __m256i q37 = _mm256_permute2x128_si256(even_b, odd_b, 0x31);

  // Rows: each output vector is one column of samples.
  islow_pass<avx2>(q04, q26, q15, q37, _mm256_set1_epi32(PASS2_ROUND), out);
  __m256i s01 = _mm256_packs_epi32(ten_bits<avx2>(out[0]), ten_bits<avx2>(out[1]));
  __m256i s23 = _mm256_packs_epi32(ten_bits<avx2>(out[2]), ten_bits<avx2>(out[3]));
  __m256i s45 = _mm256_packs_epi32(ten_bits<avx2>(out[4]), ten_bits<avx2>(out[5]));
  __m256i s67 = _mm256_packs_epi32(ten_bits<avx2>(out[6]), ten_bits<avx2>(out[7]));
  // Bytes clamped to -128..127: columns 0-3 (4-7) of rows 0 2 4 6 | 1 3 5 7,
  // four rows per column; then transposed to four columns per row.
  const __m256i to_rows = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15,
                                           0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  __m256i left = _mm256_shuffle_epi8(_mm256_packs_epi16(s01, s23), to_rows);
  __m256i right = _mm256_shuffle_epi8(_mm256_packs_epi16(s45, s67), to_rows);
  // Offset by 128: 0..255 around the centre.
  const __m256i center = _mm256_set1_epi8(static_cast<char>(0x80));
  __m256i rows_a = _mm256_xor_si256(_mm256_unpacklo_epi32(left, right), center);  // 0 2 | 1 3
  __m256i rows_b = _mm256_xor_si256(_mm256_unpackhi_epi32(left, right), center);  // 4 6 | 5 7
  __m128i r02 = _mm256_castsi256_si128(rows_a), r13 = _mm256_extracti128_si256(rows_a, 1);
  __m128i r46 = _mm256_castsi256_si128(rows_b), r57 = _mm256_extracti128_si256(rows_b, 1);
  store8(output_rows[0] + output_col, r02);
  store8_high(output_rows[2] + output_col, r02);
  store8(output_rows[1] + output_col, r13);
  store8_high(output_rows[3] + output_col, r13);
  store8(output_rows[4] + output_col, r46);
  store8_high(output_rows[6] + output_col, r46);
  store8(output_rows[5] + output_col, r57);
  store8_high(output_rows[7] + output_col, r57);
}

}  // namespace x86
}  // namespace tessera
