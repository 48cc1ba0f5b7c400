// The fdct family in AVX2: two blocks side by side, one in each 128-bit
// lane, with the arithmetic of fdct_lanes.h.
#include <immintrin.h>

#include "kernels/x86/fdct_lanes.h"
#include "kernels/x86/x86_kernels.h"

namespace tessera {
namespace x86 {

namespace {

struct avx2 {
  using reg = __m256i;
  static reg add16(reg a, reg b) { return _mm256_add_epi16(a, b); }
  static reg sub16(reg a, reg b) { return _mm256_sub_epi16(a, b); }
  static reg add32(reg a, reg b) { return _mm256_add_epi32(a, b); }
  static reg slli16(reg a, int n) { return _mm256_slli_epi16(a, n); }
  static reg srai16(reg a, int n) { return _mm256_srai_epi16(a, n); }
  static reg srai32(reg a, int n) { return _mm256_srai_epi32(a, n); }
  static reg unpacklo16(reg a, reg b) { return _mm256_unpacklo_epi16(a, b); }
  static reg unpackhi16(reg a, reg b) { return _mm256_unpackhi_epi16(a, b); }
  static reg unpacklo32(reg a, reg b) { return _mm256_unpacklo_epi32(a, b); }
  static reg unpackhi32(reg a, reg b) { return _mm256_unpackhi_epi32(a, b); }
  static reg unpacklo64(reg a, reg b) { return _mm256_unpacklo_epi64(a, b); }
  static reg unpackhi64(reg a, reg b) { return _mm256_unpackhi_epi64(a, b); }
  static reg madd(reg a, reg b) { return _mm256_madd_epi16(a, b); }
  static reg packs32(reg a, reg b) { return _mm256_packs_epi32(a, b); }
  static reg mullo16(reg a, reg b) { return _mm256_mullo_epi16(a, b); }
  static reg mulhi_u16(reg a, reg b) { return _mm256_mulhi_epu16(a, b); }
  static reg set16(int16_t v) { return _mm256_set1_epi16(v); }
  static reg set32(int32_t v) { return _mm256_set1_epi32(v); }
  static reg set_pair(int16_t lo, int16_t hi) {
    return _mm256_set1_epi32(static_cast<int32_t>(static_cast<uint16_t>(lo)) |
                             static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(hi)) << 16));
  }
  static reg abs16(reg t) { return _mm256_abs_epi16(t); }
  // q keeps its value where t > 0, is negated where t < 0 and cleared where
  // t = 0 (there q is 0 anyway: |t| + d/2 < d).
  static reg copy_sign16(reg q, reg t) { return _mm256_sign_epi16(q, t); }
  static reg load_divisors(const uint16_t *p) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
  }
};

// Block b from the low lanes, block b + 1 (when there is one) from the high.
inline void store_blocks(coef_block *out, const __m256i r[8], bool second) {
  for (int u = 0; u < 8; u++)
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out[0] + u * BLOCK_SIZE),
                     _mm256_castsi256_si128(r[u]));
  if (!second) return;
  for (int u = 0; u < 8; u++)
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out[1] + u * BLOCK_SIZE),
                     _mm256_extracti128_si256(r[u], 1));
}

}  // namespace

void fdct_islow_avx2(const sample *const *rows, uint32_t col, const fdct_divisors *div,
                     coef_block *out, uint32_t count) {
  uint32_t b = 0;
  __m256i r[8];
  for (; b + 2 <= count; b += 2, col += 2 * BLOCK_SIZE) {
    for (int i = 0; i < 8; i++)
      r[i] = _mm256_cvtepu8_epi16(
          _mm_loadu_si128(reinterpret_cast<const __m128i *>(rows[i] + col)));
    islow_quantized<avx2>(r, div);
    store_blocks(out + b, r, true);
  }
  if (b < count) {
    for (int i = 0; i < 8; i++)
      r[i] = _mm256_cvtepu8_epi16(
          _mm_loadl_epi64(reinterpret_cast<const __m128i *>(rows[i] + col)));
    islow_quantized<avx2>(r, div);
    store_blocks(out + b, r, false);
  }
}

}  // namespace x86
}  // namespace tessera
