// The fdct family in SSE2: one block at a time, rows and columns on 16-bit
// lanes (fdct_lanes.h).
#include "kernels/x86/fdct_lanes.h"
#include "kernels/x86/sse2_ops.h"
#include "kernels/x86/x86_kernels.h"

namespace tessera {
namespace x86 {

void fdct_islow_sse2(const sample *const *rows, uint32_t col, const fdct_divisors *div,
                     coef_block *out, uint32_t count) {
  const __m128i zero = _mm_setzero_si128();
  for (uint32_t b = 0; b < count; b++, col += BLOCK_SIZE) {
    __m128i r[8];
    for (int i = 0; i < 8; i++)
      r[i] = _mm_unpacklo_epi8(
          _mm_loadl_epi64(reinterpret_cast<const __m128i *>(rows[i] + col)), zero);
    islow_quantized<sse2>(r, div);
    for (int u = 0; u < 8; u++)
      _mm_storeu_si128(reinterpret_cast<__m128i *>(out[b] + u * BLOCK_SIZE), r[u]);
  }
}

}  // namespace x86
}  // namespace tessera
