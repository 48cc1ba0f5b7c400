// The vector operations the *_lanes.h kernels are written over, for
// SSE2: 128-bit registers. Internal to each including file (built with
// this level's flags).
#ifndef TESSERA_KERNELS_X86_SSE2_OPS_H
#define TESSERA_KERNELS_X86_SSE2_OPS_H

#include <emmintrin.h>

#include <cstdint>

namespace tessera {
namespace x86 {
namespace {

struct sse2 {
  using reg = __m128i;
  static reg add16(reg a, reg b) { return _mm_add_epi16(a, b); }
  static reg sub16(reg a, reg b) { return _mm_sub_epi16(a, b); }
  static reg add32(reg a, reg b) { return _mm_add_epi32(a, b); }
  static reg sub32(reg a, reg b) { return _mm_sub_epi32(a, b); }
  static reg slli32(reg a, int n) { return _mm_slli_epi32(a, n); }
  // x * k modulo 2^32 for a 16-bit factor k. With x = 2^16 h + l (l the
  // unsigned low half), madd takes l as signed, l - 2^16 when its top bit
  // is set; the high half's product is then taken of h plus that bit,
  // which is the high half of x + 2^15.
  static reg mul32(reg x, int32_t k) {
    uint32_t k16 = static_cast<uint16_t>(k);
    reg low = _mm_madd_epi16(x, _mm_set1_epi32(static_cast<int32_t>(k16)));
    reg high = _mm_mullo_epi16(_mm_add_epi32(x, _mm_set1_epi32(0x8000)),
                               _mm_set1_epi32(static_cast<int32_t>(k16 << 16)));
    return _mm_add_epi32(low, high);
  }
  static reg slli16(reg a, int n) { return _mm_slli_epi16(a, n); }
  static reg srli16(reg a, int n) { return _mm_srli_epi16(a, n); }
  static reg and16(reg a, reg b) { return _mm_and_si128(a, b); }
  static reg srai16(reg a, int n) { return _mm_srai_epi16(a, n); }
  static reg srai32(reg a, int n) { return _mm_srai_epi32(a, n); }
  static reg unpacklo16(reg a, reg b) { return _mm_unpacklo_epi16(a, b); }
  static reg unpackhi16(reg a, reg b) { return _mm_unpackhi_epi16(a, b); }
  static reg unpacklo32(reg a, reg b) { return _mm_unpacklo_epi32(a, b); }
  static reg unpackhi32(reg a, reg b) { return _mm_unpackhi_epi32(a, b); }
  static reg unpacklo64(reg a, reg b) { return _mm_unpacklo_epi64(a, b); }
  static reg unpackhi64(reg a, reg b) { return _mm_unpackhi_epi64(a, b); }
  static reg madd(reg a, reg b) { return _mm_madd_epi16(a, b); }
  static reg packs32(reg a, reg b) { return _mm_packs_epi32(a, b); }
  static reg mullo16(reg a, reg b) { return _mm_mullo_epi16(a, b); }
  static reg mulhi16(reg a, reg b) { return _mm_mulhi_epi16(a, b); }
  static reg or16(reg a, reg b) { return _mm_or_si128(a, b); }
  static reg mulhi_u16(reg a, reg b) { return _mm_mulhi_epu16(a, b); }
  using freg = __m128;
  static freg fadd(freg a, freg b) { return _mm_add_ps(a, b); }
  static freg fsub(freg a, freg b) { return _mm_sub_ps(a, b); }
  static freg fmul(freg a, freg b) { return _mm_mul_ps(a, b); }
  static freg fset(float v) { return _mm_set1_ps(v); }
  static reg set16(int16_t v) { return _mm_set1_epi16(v); }
  static reg set32(int32_t v) { return _mm_set1_epi32(v); }
  // A pair-multiply-add constant: `lo` for the first of each pair.
  static reg set_pair(int16_t lo, int16_t hi) {
    uint32_t bits = uint32_t{static_cast<uint16_t>(hi)} << 16 | static_cast<uint16_t>(lo);
    return _mm_set1_epi32(static_cast<int32_t>(bits));
  }
  // |t| and its sign back, as (t ^ s) - s with s = t >> 15.
  static reg abs16(reg t) {
    reg s = _mm_srai_epi16(t, 15);
    return _mm_sub_epi16(_mm_xor_si128(t, s), s);
  }
  static reg copy_sign16(reg q, reg t) {
    reg s = _mm_srai_epi16(t, 15);
    return _mm_sub_epi16(_mm_xor_si128(q, s), s);
  }
  // Eight samples on 16-bit lanes; sixteen samples as eight byte pairs;
  // eight 16-bit lanes (0..255) stored as eight bytes.
  static constexpr uint32_t words = 8;
  static reg load_words(const uint8_t *p) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)),
                             _mm_setzero_si128());
  }
  static reg load_pairs(const uint8_t *p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  }
  static void store_words(uint8_t *p, reg w) {
    _mm_storel_epi64(reinterpret_cast<__m128i *>(p), _mm_packus_epi16(w, w));
  }
  static reg load_divisors(const uint16_t *p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  }
};

}  // namespace
}  // namespace x86
}  // namespace tessera

#endif  // TESSERA_KERNELS_X86_SSE2_OPS_H
