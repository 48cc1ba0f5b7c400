// The fdct family in AVX2: the integer DCTs on two blocks side by side, one
// in each 128-bit lane, with the arithmetic of fdct_lanes.h; the float DCT
// on one block, a row of eight floats per register.
#include "kernels/x86/avx2_ops.h"
#include "kernels/x86/fdct_lanes.h"
#include "kernels/x86/x86_kernels.h"

namespace tessera {
namespace x86 {

namespace {

// Block b from the low lanes, block b + 1 (when there is one) from the high.
TESSERA_LANES_INLINE void store_blocks(coef_block *out, const __m256i r[8], bool second) {
  TESSERA_UNROLL_8
  for (int u = 0; u < 8; u++)
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out[0] + u * BLOCK_SIZE),
                     _mm256_castsi256_si128(r[u]));
  if (!second) return;
  TESSERA_UNROLL_8
  for (int u = 0; u < 8; u++)
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out[1] + u * BLOCK_SIZE),
                     _mm256_extracti128_si256(r[u], 1));
}

using int_transform = void (*)(__m256i r[8], const fdct_divisors *div);

// Two blocks per step, one per 128-bit lane; an odd last block alone in the
// low lanes.
template <int_transform transform>
TESSERA_LANES_INLINE void int_blocks(const sample *const *rows, uint32_t col,
                                     const fdct_divisors *div, coef_block *out, uint32_t count) {
  uint32_t b = 0;
  __m256i r[8];
  for (; b + 2 <= count; b += 2, col += 2 * BLOCK_SIZE) {
    TESSERA_UNROLL_8
    for (int i = 0; i < 8; i++)
      r[i] =
          _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(rows[i] + col)));
    transform(r, div);
    store_blocks(out + b, r, true);
  }
  if (b < count) {
    TESSERA_UNROLL_8
    for (int i = 0; i < 8; i++)
      r[i] =
          _mm256_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(rows[i] + col)));
    transform(r, div);
    store_blocks(out + b, r, false);
  }
}

// Register j lane i becomes register i lane j (eight floats each).
TESSERA_LANES_INLINE void transpose8_float(__m256 r[8]) {
  __m256 t[8], s[8];
  for (int i = 0; i < 4; i++) {
    t[2 * i] = _mm256_unpacklo_ps(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm256_unpackhi_ps(r[2 * i], r[2 * i + 1]);
  }
  // s[4g + c] holds columns c and c + 4 of rows 4g .. 4g + 3.
  for (int g = 0; g < 2; g++) {
    s[4 * g] = _mm256_shuffle_ps(t[4 * g], t[4 * g + 2], 0x44);
    s[4 * g + 1] = _mm256_shuffle_ps(t[4 * g], t[4 * g + 2], 0xEE);
    s[4 * g + 2] = _mm256_shuffle_ps(t[4 * g + 1], t[4 * g + 3], 0x44);
    s[4 * g + 3] = _mm256_shuffle_ps(t[4 * g + 1], t[4 * g + 3], 0xEE);
  }
  for (int c = 0; c < 4; c++) {
    r[c] = _mm256_permute2f128_ps(s[c], s[4 + c], 0x20);
    r[c + 4] = _mm256_permute2f128_ps(s[c], s[4 + c], 0x31);
  }
}

}  // namespace

void fdct_islow_raw_avx2(const sample *const *rows, uint32_t col, coef_block *out,
                         uint32_t count) {
  int_blocks<islow_raw<avx2>>(rows, col, nullptr, out, count);
}

void fdct_ifast_raw_avx2(const sample *const *rows, uint32_t col, coef_block *out,
                         uint32_t count) {
  int_blocks<ifast_raw<avx2>>(rows, col, nullptr, out, count);
}

void fdct_islow_avx2(const sample *const *rows, uint32_t col, const fdct_divisors *div,
                     coef_block *out, uint32_t count) {
  int_blocks<islow_quantized<avx2>>(rows, col, div, out, count);
}

void fdct_ifast_avx2(const sample *const *rows, uint32_t col, const fdct_divisors *div,
                     coef_block *out, uint32_t count) {
  int_blocks<ifast_quantized<avx2>>(rows, col, div, out, count);
}

void fdct_float_avx2(const sample *const *rows, uint32_t col, const fdct_divisors *div,
                     coef_block *out, uint32_t count) {
  const __m256i center = _mm256_set1_epi32(SAMPLE_CENTER);
  const __m256 bias = _mm256_set1_ps(16384.5f);
  const __m256i unbias = _mm256_set1_epi32(16384);
  for (uint32_t b = 0; b < count; b++, col += BLOCK_SIZE) {
    __m256 v[8];
    TESSERA_UNROLL_8
    for (int i = 0; i < 8; i++) {
      __m256i w =
          _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(rows[i] + col)));
      v[i] = _mm256_cvtepi32_ps(_mm256_sub_epi32(w, center));
    }
    transpose8_float(v);
    aan_pass<float_arith<avx2>>(v);
    transpose8_float(v);
    aan_pass<float_arith<avx2>>(v);
    // Truncation of x + 16384.5 rounds to nearest, halves upward, as the
    // scalar kernel does.
    TESSERA_UNROLL_8
    for (int u = 0; u < 8; u++) {
      __m256 x = _mm256_mul_ps(v[u], _mm256_loadu_ps(div->scale + u * BLOCK_SIZE));
      __m256i q = _mm256_sub_epi32(_mm256_cvttps_epi32(_mm256_add_ps(x, bias)), unbias);
      _mm_storeu_si128(reinterpret_cast<__m128i *>(out[b] + u * BLOCK_SIZE),
                       _mm_packs_epi32(_mm256_castsi256_si128(q), _mm256_extracti128_si256(q, 1)));
    }
  }
}

}  // namespace x86
}  // namespace tessera
