// The fdct family in SSE2: one block at a time. The integer DCTs run on
// 16-bit lanes (fdct_lanes.h), the float DCT on four floats per register,
// a block as two halves of four columns.
#include "kernels/x86/fdct_lanes.h"
#include "kernels/x86/sse2_ops.h"
#include "kernels/x86/x86_kernels.h"

namespace tessera {
namespace x86 {

namespace {

using int_transform = void (*)(__m128i r[8], const fdct_divisors *div);

template <int_transform transform>
TESSERA_LANES_INLINE void int_blocks(const sample *const *rows, uint32_t col,
                                     const fdct_divisors *div, coef_block *out, uint32_t count) {
  const __m128i zero = _mm_setzero_si128();
  for (uint32_t b = 0; b < count; b++, col += BLOCK_SIZE) {
    __m128i r[8];
    TESSERA_UNROLL_8
    for (int i = 0; i < 8; i++)
      r[i] = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(rows[i] + col)),
                               zero);
    transform(r, div);
    TESSERA_UNROLL_8
    for (int u = 0; u < 8; u++)
      _mm_storeu_si128(reinterpret_cast<__m128i *>(out[b] + u * BLOCK_SIZE), r[u]);
  }
}

// v[i][h] is row i's half h (columns 4h .. 4h + 3): a pass of the float DCT
// over the rows, with the 4 x 4 transposes that put each row's elements in
// separate registers before it and back after it.
TESSERA_LANES_INLINE void float_row_pass(__m128 v[8][2]) {
  for (int group = 0; group < 2; group++) {
    __m128 *r[4] = {v[4 * group], v[4 * group + 1], v[4 * group + 2], v[4 * group + 3]};
    __m128 d[8];
    for (int h = 0; h < 2; h++) {
      __m128 a = r[0][h], b = r[1][h], c = r[2][h], e = r[3][h];
      _MM_TRANSPOSE4_PS(a, b, c, e);
      d[4 * h] = a;
      d[4 * h + 1] = b;
      d[4 * h + 2] = c;
      d[4 * h + 3] = e;
    }
    aan_pass<float_arith<sse2>>(d);
    for (int h = 0; h < 2; h++) {
      __m128 a = d[4 * h], b = d[4 * h + 1], c = d[4 * h + 2], e = d[4 * h + 3];
      _MM_TRANSPOSE4_PS(a, b, c, e);
      r[0][h] = a;
      r[1][h] = b;
      r[2][h] = c;
      r[3][h] = e;
    }
  }
}

}  // namespace

void fdct_islow_raw_sse2(const sample *const *rows, uint32_t col, coef_block *out,
                         uint32_t count) {
  int_blocks<islow_raw<sse2>>(rows, col, nullptr, out, count);
}

void fdct_ifast_raw_sse2(const sample *const *rows, uint32_t col, coef_block *out,
                         uint32_t count) {
  int_blocks<ifast_raw<sse2>>(rows, col, nullptr, out, count);
}

void fdct_islow_sse2(const sample *const *rows, uint32_t col, const fdct_divisors *div,
                     coef_block *out, uint32_t count) {
  int_blocks<islow_quantized<sse2>>(rows, col, div, out, count);
}

void fdct_ifast_sse2(const sample *const *rows, uint32_t col, const fdct_divisors *div,
                     coef_block *out, uint32_t count) {
  int_blocks<ifast_quantized<sse2>>(rows, col, div, out, count);
}

void fdct_float_sse2(const sample *const *rows, uint32_t col, const fdct_divisors *div,
                     coef_block *out, uint32_t count) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i center = _mm_set1_epi32(SAMPLE_CENTER);
  for (uint32_t b = 0; b < count; b++, col += BLOCK_SIZE) {
    __m128 v[8][2];
    TESSERA_UNROLL_8
    for (int i = 0; i < 8; i++) {
      __m128i w = _mm_unpacklo_epi8(
          _mm_loadl_epi64(reinterpret_cast<const __m128i *>(rows[i] + col)), zero);
      v[i][0] = _mm_cvtepi32_ps(_mm_sub_epi32(_mm_unpacklo_epi16(w, zero), center));
      v[i][1] = _mm_cvtepi32_ps(_mm_sub_epi32(_mm_unpackhi_epi16(w, zero), center));
    }
    float_row_pass(v);
    for (int h = 0; h < 2; h++) {
      __m128 d[8];
      TESSERA_UNROLL_8
      for (int i = 0; i < 8; i++) d[i] = v[i][h];
      aan_pass<float_arith<sse2>>(d);
      TESSERA_UNROLL_8
      for (int i = 0; i < 8; i++) v[i][h] = d[i];
    }
    // Truncation of x + 16384.5 rounds to nearest, halves upward, as the
    // scalar kernel does.
    const __m128 bias = _mm_set1_ps(16384.5f);
    const __m128i unbias = _mm_set1_epi32(16384);
    TESSERA_UNROLL_8
    for (int u = 0; u < 8; u++) {
      __m128i q[2];
      for (int h = 0; h < 2; h++) {
        __m128 scale = _mm_loadu_ps(div->scale + u * BLOCK_SIZE + 4 * h);
        __m128 x = _mm_add_ps(_mm_mul_ps(v[u][h], scale), bias);
        q[h] = _mm_sub_epi32(_mm_cvttps_epi32(x), unbias);
      }
      _mm_storeu_si128(reinterpret_cast<__m128i *>(out[b] + u * BLOCK_SIZE),
                       _mm_packs_epi32(q[0], q[1]));
    }
  }
}

}  // namespace x86
}  // namespace tessera
