// The fdct family in AVX2: two blocks side by side, one in each 128-bit
// lane, with the arithmetic of fdct_lanes.h.
#include "kernels/x86/fdct_lanes.h"
#include "kernels/x86/avx2_ops.h"
#include "kernels/x86/x86_kernels.h"

namespace tessera {
namespace x86 {

namespace {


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
