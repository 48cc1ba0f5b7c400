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

// |v| >= t exactly when v > t - 1 or v < 1 - t; both bounds fit in 16 bits
// for t in 1..32768.
struct bounds {
  __m128i above, below;
  explicit bounds(int32_t threshold)
      : above(_mm_set1_epi16(static_cast<int16_t>(threshold - 1))),
        below(_mm_set1_epi16(static_cast<int16_t>(1 - threshold))) {}
  __m128i flags(__m128i v) const {
    return _mm_or_si128(_mm_cmpgt_epi16(v, above), _mm_cmplt_epi16(v, below));
  }
};

inline __m128i load(const coef *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }

inline uint64_t to_zigzag(uint64_t natural) {
  uint64_t mask = 0;
  for (int i = 0; i < 8; i++) mask |= ZIGZAG_BYTES.bits[i][(natural >> (8 * i)) & 0xFF];
  return mask;
}

}  // namespace

uint64_t zigzag_mask_sse2(const coef *block, int32_t threshold) {
  const bounds t(threshold);
  uint64_t natural = 0;
  for (int i = 0; i < 4; i++) {
    __m128i a = load(block + 16 * i), b = load(block + 16 * i + 8);
    uint32_t bits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(t.flags(a), t.flags(b))));
    natural |= static_cast<uint64_t>(bits) << (16 * i);
  }
  return to_zigzag(natural);
}

void zigzag_mask_pair_sse2(const coef *block, int32_t threshold, uint64_t masks[2]) {
  const bounds t(threshold), t2(2 * threshold);
  uint64_t natural = 0, natural2 = 0;
  for (int i = 0; i < 4; i++) {
    __m128i a = load(block + 16 * i), b = load(block + 16 * i + 8);
    uint32_t bits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(t.flags(a), t.flags(b))));
    uint32_t bits2 = static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(t2.flags(a), t2.flags(b))));
    natural |= static_cast<uint64_t>(bits) << (16 * i);
    natural2 |= static_cast<uint64_t>(bits2) << (16 * i);
  }
  masks[0] = to_zigzag(natural);
  masks[1] = to_zigzag(natural2);
}

}  // namespace x86
}  // namespace tessera

#endif  // TESSERA_SSE2_KERNELS
