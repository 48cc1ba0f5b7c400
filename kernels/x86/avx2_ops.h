// The vector operations the *_lanes.h kernels are written over, for
// AVX2: 256-bit registers, every operation within its 128-bit lanes.
// Internal to each including file (built with this level's flags).
#ifndef TESSERA_KERNELS_X86_AVX2_OPS_H
#define TESSERA_KERNELS_X86_AVX2_OPS_H

#include <immintrin.h>

#include <cstdint>

namespace tessera {
namespace x86 {
namespace {

struct avx2 {
  using reg = __m256i;
  static reg add16(reg a, reg b) { return _mm256_add_epi16(a, b); }
  static reg sub16(reg a, reg b) { return _mm256_sub_epi16(a, b); }
  static reg add32(reg a, reg b) { return _mm256_add_epi32(a, b); }
  static reg sub32(reg a, reg b) { return _mm256_sub_epi32(a, b); }
  static reg slli32(reg a, int n) { return _mm256_slli_epi32(a, n); }
  // x * k modulo 2^32.
  static reg mul32(reg x, int32_t k) { return _mm256_mullo_epi32(x, _mm256_set1_epi32(k)); }
  static reg slli16(reg a, int n) { return _mm256_slli_epi16(a, n); }
  static reg srli16(reg a, int n) { return _mm256_srli_epi16(a, n); }
  static reg and16(reg a, reg b) { return _mm256_and_si256(a, b); }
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
  static reg mulhi16(reg a, reg b) { return _mm256_mulhi_epi16(a, b); }
  static reg or16(reg a, reg b) { return _mm256_or_si256(a, b); }
  static reg mulhi_u16(reg a, reg b) { return _mm256_mulhi_epu16(a, b); }
  using freg = __m256;
  static freg fadd(freg a, freg b) { return _mm256_add_ps(a, b); }
  static freg fsub(freg a, freg b) { return _mm256_sub_ps(a, b); }
  static freg fmul(freg a, freg b) { return _mm256_mul_ps(a, b); }
  static freg fset(float v) { return _mm256_set1_ps(v); }
  static reg set16(int16_t v) { return _mm256_set1_epi16(v); }
  static reg set32(int32_t v) { return _mm256_set1_epi32(v); }
  // A pair-multiply-add constant: `lo` for the first of each pair.
  static reg set_pair(int16_t lo, int16_t hi) {
    uint32_t bits = uint32_t{static_cast<uint16_t>(hi)} << 16 | static_cast<uint16_t>(lo);
    return _mm256_set1_epi32(static_cast<int32_t>(bits));
  }
  static reg abs16(reg t) { return _mm256_abs_epi16(t); }
  // q keeps its value where t > 0, is negated where t < 0 and cleared where
  // t = 0 (there q is 0 anyway: |t| + d/2 < d).
  static reg copy_sign16(reg q, reg t) { return _mm256_sign_epi16(q, t); }
  // Sixteen samples on 16-bit lanes; 32 samples as sixteen byte pairs;
  // sixteen 16-bit lanes (0..255) stored as sixteen bytes.
  static constexpr uint32_t words = 16;
  static reg load_words(const uint8_t *p) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
  }
  static reg load_pairs(const uint8_t *p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
  }
  static void store_words(uint8_t *p, reg w) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p),
                     _mm_packus_epi16(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1)));
  }
  static reg load_divisors(const uint16_t *p) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
  }
};

}  // namespace
}  // namespace x86
}  // namespace tessera

#endif  // TESSERA_KERNELS_X86_AVX2_OPS_H
