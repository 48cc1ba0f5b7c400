// The output family's entries at each level.
#include "kernels/kernels.h"
#include "kernels/scalar/output_scalar.h"
#include "kernels/x86/x86_kernels.h"

namespace tessera {

// Same order as the input family: scalar reference entries for all ten kernels and the six layouts
// first, then the SSE2 and AVX2 overrides only when compiled in and `level` allows. A level
// without vector kernels therefore still gets a complete table.
void fill_output_kernels(output_kernels *k, int level) {
  k->ycc_rgb = scalar::ycc_rgb;
  k->ycck_cmyk = scalar::ycck_cmyk;
  k->gray_rgb = scalar::gray_rgb;
  k->interleave3 = scalar::interleave3;
  k->interleave4 = scalar::interleave4;
  k->h2v1 = scalar::h2v1;
  k->fancy_h2v1 = scalar::fancy_h2v1;
  k->fancy_h2v2 = scalar::fancy_h2v2;
  k->merged_h2v1 = scalar::merged_h2v1;
  k->merged_h2v2 = scalar::merged_h2v2;
  scalar::fill_rgb_layouts(k->layouts);
#ifdef TESSERA_SSE2_KERNELS
  if (level >= SIMD_SSE2) {
    k->ycc_rgb = x86::ycc_rgb_sse2;
    k->ycck_cmyk = x86::ycck_cmyk_sse2;
    k->gray_rgb = x86::gray_rgb_sse2;
    k->interleave3 = x86::interleave3_sse2;
    k->interleave4 = x86::interleave4_sse2;
    k->h2v1 = x86::h2v1_sse2;
    k->fancy_h2v1 = x86::fancy_h2v1_sse2;
    k->fancy_h2v2 = x86::fancy_h2v2_sse2;
    k->merged_h2v1 = x86::merged_h2v1_sse2;
    k->merged_h2v2 = x86::merged_h2v2_sse2;
    x86::fill_rgb_layouts_sse2(k->layouts);
  }
#endif
#ifdef TESSERA_AVX2_KERNELS
  if (level >= SIMD_AVX2) {
    k->ycc_rgb = x86::ycc_rgb_avx2;
    k->ycck_cmyk = x86::ycck_cmyk_avx2;
    k->gray_rgb = x86::gray_rgb_avx2;
    k->interleave3 = x86::interleave3_avx2;
    k->interleave4 = x86::interleave4_avx2;
    k->h2v1 = x86::h2v1_avx2;
    k->fancy_h2v1 = x86::fancy_h2v1_avx2;
    k->fancy_h2v2 = x86::fancy_h2v2_avx2;
    k->merged_h2v1 = x86::merged_h2v1_avx2;
    k->merged_h2v2 = x86::merged_h2v2_avx2;
    x86::fill_rgb_layouts_avx2(k->layouts);
  }
#endif
  // Written last so the RGB layout's five entries are the same pointers as the main slots,
  // whatever the layout fills stored there; interleave3 serves as from_rgb because RGB components
  // need no reordering.
  k->layouts[LAYOUT_RGB] = {k->ycc_rgb, k->gray_rgb, k->interleave3, k->merged_h2v1,
                            k->merged_h2v2};
  (void)level;
}

}  // namespace tessera
