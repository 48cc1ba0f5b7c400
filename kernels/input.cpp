// The input family's entries at each level.
#include "kernels/kernels.h"
#include "kernels/scalar/input_scalar.h"
#include "kernels/x86/x86_kernels.h"

namespace tessera {

// Fills one level's input table: the scalar entries go in first, so every slot is set at any
// level. Each compiled vector block then overwrites them when `level` reaches it, AVX2 after SSE2,
// so the highest allowed level wins.
void fill_input_kernels(input_kernels *k, int level) {
  k->rgb_ycc = scalar::rgb_ycc;
  k->rgb_gray = scalar::rgb_gray;
  k->cmyk_ycck = scalar::cmyk_ycck;
  k->h2v1 = scalar::h2v1_down;
  k->h2v2 = scalar::h2v2_down;
  k->smooth = scalar::smooth;
  k->h2v2_smooth = scalar::h2v2_smooth;
  scalar::fill_rgb_input_layouts(k->layouts);
#ifdef TESSERA_SSE2_KERNELS
  if (level >= SIMD_SSE2) {
    k->rgb_ycc = x86::rgb_ycc_sse2;
    k->rgb_gray = x86::rgb_gray_sse2;
    k->cmyk_ycck = x86::cmyk_ycck_sse2;
    k->h2v1 = x86::h2v1_down_sse2;
    k->h2v2 = x86::h2v2_down_sse2;
    k->smooth = x86::smooth_sse2;
    k->h2v2_smooth = x86::h2v2_smooth_sse2;
    x86::fill_rgb_input_layouts_sse2(k->layouts);
  }
#endif
#ifdef TESSERA_AVX2_KERNELS
  if (level >= SIMD_AVX2) {
    k->rgb_ycc = x86::rgb_ycc_avx2;
    k->rgb_gray = x86::rgb_gray_avx2;
    k->cmyk_ycck = x86::cmyk_ycck_avx2;
    k->h2v1 = x86::h2v1_down_avx2;
    k->h2v2 = x86::h2v2_down_avx2;
    k->smooth = x86::smooth_avx2;
    k->h2v2_smooth = x86::h2v2_smooth_avx2;
    x86::fill_rgb_input_layouts_avx2(k->layouts);
  }
#endif
  // Set after every layout fill so the RGB layout's pair is always the very rgb_ycc and rgb_gray
  // chosen above, whichever level filled them.
  k->layouts[LAYOUT_RGB] = {k->rgb_ycc, k->rgb_gray};
  (void)level;
}

}  // namespace tessera
