// The entropy family at the AVX2 level: one byte of flags per coefficient
// in natural order, moved to zigzag order by byte shuffles, then gathered
// into the mask. A pair of masks shares the shuffles: bit 0 of each byte
// carries one threshold, bit 7 the other.
#include "kernels/x86/x86_kernels.h"

#ifdef TESSERA_AVX2_KERNELS
#include <immintrin.h>

namespace tessera {
namespace x86 {
namespace {

// Zigzag positions 32h..32h+31 (16 per lane) taken from the natural
// coefficients 16s..16s+15: the byte of each there, or 0x80 (none).
struct zigzag_shuffles {
  alignas(32) uint8_t index[2][4][32];
};

constexpr zigzag_shuffles make_zigzag_shuffles() {
  zigzag_shuffles t{};
  for (int h = 0; h < 2; h++)
    for (int s = 0; s < 4; s++)
      for (int m = 0; m < 32; m++) {
        int natural = ZIGZAG_NATURAL[32 * h + m];
        t.index[h][s][m] = static_cast<uint8_t>(natural / 16 == s ? natural % 16 : 0x80);
      }
  return t;
}

constexpr zigzag_shuffles SHUFFLES = make_zigzag_shuffles();

inline __m256i load(const void *p) { return _mm256_loadu_si256(static_cast<const __m256i *>(p)); }

// 0xFF for each coefficient of magnitude at least t (1..32768), 0 for the
// others, natural order: coefficients 0..31 in `low`, 32..63 in `high`.
// |v| >= t exactly when v > t - 1 or v < 1 - t, both 16-bit values.
inline void natural_flags(const __m256i v[4], int32_t threshold, __m256i *low, __m256i *high) {
  const __m256i above = _mm256_set1_epi16(static_cast<int16_t>(threshold - 1));
  const __m256i below = _mm256_set1_epi16(static_cast<int16_t>(1 - threshold));
  __m256i f[4];
  for (int i = 0; i < 4; i++)
    f[i] = _mm256_or_si256(_mm256_cmpgt_epi16(v[i], above), _mm256_cmpgt_epi16(below, v[i]));
  // Packing works within lanes: put the quarters back in order.
  *low = _mm256_permute4x64_epi64(_mm256_packs_epi16(f[0], f[1]), 0xD8);
  *high = _mm256_permute4x64_epi64(_mm256_packs_epi16(f[2], f[3]), 0xD8);
}

inline void load_block(const coef *block, __m256i v[4]) {
  for (int i = 0; i < 4; i++) v[i] = load(block + 16 * i);
}

// The 64 bytes in zigzag order: positions 0..31 in `z[0]`, 32..63 in `z[1]`.
inline void to_zigzag(__m256i low, __m256i high, __m256i z[2]) {
  const __m256i quarter[4] = {
      _mm256_permute2x128_si256(low, low, 0x00), _mm256_permute2x128_si256(low, low, 0x11),
      _mm256_permute2x128_si256(high, high, 0x00), _mm256_permute2x128_si256(high, high, 0x11)};
  for (int h = 0; h < 2; h++) {
    __m256i out = _mm256_shuffle_epi8(quarter[0], load(SHUFFLES.index[h][0]));
    for (int s = 1; s < 4; s++)
      out = _mm256_or_si256(out, _mm256_shuffle_epi8(quarter[s], load(SHUFFLES.index[h][s])));
    z[h] = out;
  }
}

inline uint64_t gather_top_bits(const __m256i z[2]) {
  return static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(z[0]))) |
         static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(z[1]))) << 32;
}

}  // namespace

uint64_t zigzag_mask_avx2(const coef *block, int32_t threshold) {
  __m256i v[4], low, high, z[2];
  load_block(block, v);
  natural_flags(v, threshold, &low, &high);
  to_zigzag(low, high, z);
  return gather_top_bits(z);
}

void zigzag_mask_pair_avx2(const coef *block, int32_t threshold, uint64_t masks[2]) {
  __m256i v[4], low, high, low2, high2, z[2];
  load_block(block, v);
  natural_flags(v, threshold, &low, &high);
  natural_flags(v, 2 * threshold, &low2, &high2);
  const __m256i bit0 = _mm256_set1_epi8(1);
  const __m256i bit7 = _mm256_set1_epi8(static_cast<char>(0x80));
  low = _mm256_or_si256(_mm256_and_si256(low, bit0), _mm256_and_si256(low2, bit7));
  high = _mm256_or_si256(_mm256_and_si256(high, bit0), _mm256_and_si256(high2, bit7));
  to_zigzag(low, high, z);
  masks[1] = gather_top_bits(z);
  // Bit 0 of each byte to its top: a 16-bit shift by 7 moves bit 0 of both
  // bytes of a lane to bit 7 of the same byte.
  const __m256i shifted[2] = {_mm256_slli_epi16(z[0], 7), _mm256_slli_epi16(z[1], 7)};
  masks[0] = gather_top_bits(shifted);
}

}  // namespace x86
}  // namespace tessera

#endif  // TESSERA_AVX2_KERNELS
