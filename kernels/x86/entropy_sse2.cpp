// The entropy family at the SSE2 level: the mask is taken in natural order
// eight coefficients at a time, then each of its bytes is moved to the
// zigzag positions of its coefficients through a table.
#include "kernels/x86/x86_kernels.h"

#ifdef TESSERA_SSE2_KERNELS
#include <emmintrin.h>

namespace tessera {
namespace x86 {
namespace {

// Natural byte i (coefficients 8i..8i+7) with value b: the same
// coefficients' bits at their zigzag positions.
struct zigzag_byte_tables {
  uint64_t bits[8][256];
};

constexpr zigzag_byte_tables make_zigzag_byte_tables() {
  int position[BLOCK_COEFS] = {};
  for (int k = 0; k < BLOCK_COEFS; k++) position[ZIGZAG_NATURAL[k]] = k;
  zigzag_byte_tables t{};
  for (int i = 0; i < 8; i++)
    for (int b = 0; b < 256; b++)
      for (int j = 0; j < 8; j++)
        if ((b >> j) & 1) t.bits[i][b] |= uint64_t{1} << position[8 * i + j];
  return t;
}

constexpr zigzag_byte_tables ZIGZAG_BYTES = make_zigzag_byte_tables();

}  // namespace

uint64_t zigzag_mask_sse2(const coef *block, int32_t threshold) {
  // |v| >= t exactly when v > t - 1 or v < 1 - t; both bounds fit in 16
  // bits for t in 1..32768.
  const __m128i above = _mm_set1_epi16(static_cast<int16_t>(threshold - 1));
  const __m128i below = _mm_set1_epi16(static_cast<int16_t>(1 - threshold));
  uint64_t natural = 0;
  for (int i = 0; i < 4; i++) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 16 * i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 16 * i + 8));
    __m128i fa = _mm_or_si128(_mm_cmpgt_epi16(a, above), _mm_cmplt_epi16(a, below));
    __m128i fb = _mm_or_si128(_mm_cmpgt_epi16(b, above), _mm_cmplt_epi16(b, below));
    uint32_t bits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(fa, fb)));
    natural |= static_cast<uint64_t>(bits) << (16 * i);
  }
  uint64_t mask = 0;
  for (int i = 0; i < 8; i++) mask |= ZIGZAG_BYTES.bits[i][(natural >> (8 * i)) & 0xFF];
  return mask;
}

}  // namespace x86
}  // namespace tessera

#endif  // TESSERA_SSE2_KERNELS
