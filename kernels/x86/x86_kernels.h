// Declarations of the x86 vector kernels. Each is defined in a file of its
// family and level (e.g. idct_avx2.cpp) built with that level's flags;
// callers reach them only through the tables, after the CPU check.
#ifndef TESSERA_KERNELS_X86_KERNELS_H
#define TESSERA_KERNELS_X86_KERNELS_H

#include "kernels/kernels.h"

// Which levels this build compiled (the build may cap them).
#if defined(TESSERA_X86_KERNELS) && TESSERA_SIMD_MAX >= 1
#define TESSERA_SSE2_KERNELS 1
#endif
#if defined(TESSERA_X86_KERNELS) && TESSERA_SIMD_MAX >= 2
// Each level also needs TESSERA_X86_KERNELS. A TESSERA_SIMD_MAX of 1 defines only the SSE2 macro,
// and a value below 1 defines neither, so code guarded by these macros drops out of the build.
#define TESSERA_AVX2_KERNELS 1
#endif

// The kernels' helpers are inlined even where the optimizer would not
// (-O2): a block's registers then stay in registers rather than in an
// array on the stack. The x86 kernels are built by GCC or Clang only.
#define TESSERA_LANES_INLINE inline __attribute__((always_inline))
// The same forced inlining without the `inline` keyword, which a lambda cannot take; it is for
// marking lambdas so they fold into the kernel like the helpers do.
#define TESSERA_LANES_LAMBDA __attribute__((always_inline))
// Loops over a block's eight rows or registers, unrolled for the same reason.
#define TESSERA_UNROLL_8 _Pragma("GCC unroll 8")

namespace tessera {
namespace x86 {

// ---- inverse DCT family (idct_<level>.cpp) ----
void idct_islow_sse2(jpeg_decompressor *decompressor, jpeg_component *component,
                     const coef *coefs, sample_array output_rows, uint32_t output_col);
// The 8x8 variants share one signature. A block of coefficients comes in, and samples are written
// into output_rows starting at column output_col; the decompressor and component are passed along
// with them.
void idct_ifast_sse2(jpeg_decompressor *decompressor, jpeg_component *component,
                     const coef *coefs, sample_array output_rows, uint32_t output_col);
void idct_float_sse2(jpeg_decompressor *decompressor, jpeg_component *component,
                     const coef *coefs, sample_array output_rows, uint32_t output_col);
// The 4x4 and 2x2 kernels take exactly the same arguments as the 8x8 ones.
void idct_4x4_sse2(jpeg_decompressor *decompressor, jpeg_component *component,
                   const coef *coefs, sample_array output_rows, uint32_t output_col);
void idct_2x2_sse2(jpeg_decompressor *decompressor, jpeg_component *component,
                   const coef *coefs, sample_array output_rows, uint32_t output_col);
// AVX2 has its own 8x8 and 4x4 kernels; the 2x2 keeps the SSE2 one.
void idct_islow_avx2(jpeg_decompressor *decompressor, jpeg_component *component,
                     const coef *coefs, sample_array output_rows, uint32_t output_col);
void idct_ifast_avx2(jpeg_decompressor *decompressor, jpeg_component *component,
                     const coef *coefs, sample_array output_rows, uint32_t output_col);
void idct_float_avx2(jpeg_decompressor *decompressor, jpeg_component *component,
                     const coef *coefs, sample_array output_rows, uint32_t output_col);
void idct_4x4_avx2(jpeg_decompressor *decompressor, jpeg_component *component,
                   const coef *coefs, sample_array output_rows, uint32_t output_col);

// ---- output family: upsampling and colour deconversion (output_<level>.cpp) ----
void ycc_rgb_sse2(const sample *const *in, sample *out, uint32_t width);
// The deconversion kernels, ycc_rgb above included, read `in` as one row pointer per input
// component and write the single row `out`; width bounds how much of the row each call covers.
void ycck_cmyk_sse2(const sample *const *in, sample *out, uint32_t width);
void gray_rgb_sse2(const sample *const *in, sample *out, uint32_t width);
// The two interleave kernels use that same signature: several component rows in, one output row
// out.
void interleave3_sse2(const sample *const *in, sample *out, uint32_t width);
void interleave4_sse2(const sample *const *in, sample *out, uint32_t width);
// Unlike its neighbours this takes a single input row, and its length parameter is named `count`
// rather than `width`.
void h2v1_sse2(const sample *in, sample *out, uint32_t count);
void fancy_h2v1_sse2(const sample *in, sample *out, uint32_t width);
// Reads three input rows (above, row, below) and writes two output rows, upper and lower, in one
// call.
void fancy_h2v2_sse2(const sample *above, const sample *row, const sample *below, sample *upper,
                     sample *lower, uint32_t width);
// The merged kernels take y, cb and cr as three separate row pointers rather than a row array, and
// write one output row.
void merged_h2v1_sse2(const sample *y, const sample *cb, const sample *cr, sample *out,
                      uint32_t width);
// Two luma rows, y0 and y1, share a single cb row and a single cr row and produce the two output
// rows out0 and out1.
void merged_h2v2_sse2(const sample *y0, const sample *y1, const sample *cb, const sample *cr,
                      sample *out0, sample *out1, uint32_t width);
// Fills the caller's rgb_layout_kernels in place and returns nothing, so the structure must
// already exist.
void fill_rgb_layouts_sse2(rgb_layout_kernels *layouts);

// The AVX2 output family mirrors the SSE2 one name for name and signature for signature.
void ycc_rgb_avx2(const sample *const *in, sample *out, uint32_t width);
void ycck_cmyk_avx2(const sample *const *in, sample *out, uint32_t width);
void gray_rgb_avx2(const sample *const *in, sample *out, uint32_t width);
void interleave3_avx2(const sample *const *in, sample *out, uint32_t width);
void interleave4_avx2(const sample *const *in, sample *out, uint32_t width);
void h2v1_avx2(const sample *in, sample *out, uint32_t count);
void fancy_h2v1_avx2(const sample *in, sample *out, uint32_t width);
void fancy_h2v2_avx2(const sample *above, const sample *row, const sample *below, sample *upper,
                     sample *lower, uint32_t width);
void merged_h2v1_avx2(const sample *y, const sample *cb, const sample *cr, sample *out,
                      uint32_t width);
void merged_h2v2_avx2(const sample *y0, const sample *y1, const sample *cb, const sample *cr,
                      sample *out0, sample *out1, uint32_t width);
void fill_rgb_layouts_avx2(rgb_layout_kernels *layouts);

// ---- entropy family: coefficient masks (entropy_<level>.cpp) ----
uint64_t zigzag_mask_sse2(const coef *block, int32_t threshold);
// The pair form writes its two 64-bit masks into masks[0] and masks[1] instead of returning one,
// so the caller supplies the two-element array.
void zigzag_mask_pair_sse2(const coef *block, int32_t threshold, uint64_t masks[2]);
// The same two entry points at the AVX2 level, with identical signatures.
uint64_t zigzag_mask_avx2(const coef *block, int32_t threshold);
void zigzag_mask_pair_avx2(const coef *block, int32_t threshold, uint64_t masks[2]);

// ---- input family: colour conversion and downsampling (input_<level>.cpp) ----
void rgb_ycc_sse2(const sample *in, sample *const *out, uint32_t width);
// The input direction inverts the output signature: one row comes in, and `out` holds one row
// pointer per output component.
void rgb_gray_sse2(const sample *in, sample *const *out, uint32_t width);
void cmyk_ycck_sse2(const sample *in, sample *const *out, uint32_t width);
void h2v1_down_sse2(const sample *in, sample *out, uint32_t width);
// Two input rows, upper and lower, are combined into one output row of the given width.
void h2v2_down_sse2(const sample *upper, const sample *lower, sample *out, uint32_t width);
// Takes three input rows plus a signed 32-bit `factor`; h2v2_smooth below takes four rows and the
// same factor.
void smooth_sse2(const sample *above, const sample *row, const sample *below, sample *out,
                 uint32_t width, int32_t factor);
void h2v2_smooth_sse2(const sample *above, const sample *upper, const sample *lower,
                      const sample *below, sample *out, uint32_t width, int32_t factor);
// Like fill_rgb_layouts_sse2, this writes into a caller-owned rgb_input_kernels rather than
// returning a table.
void fill_rgb_input_layouts_sse2(rgb_input_kernels *layouts);

// The AVX2 input family declares the same seven kernels with the same signatures.
void rgb_ycc_avx2(const sample *in, sample *const *out, uint32_t width);
void rgb_gray_avx2(const sample *in, sample *const *out, uint32_t width);
void cmyk_ycck_avx2(const sample *in, sample *const *out, uint32_t width);
void h2v1_down_avx2(const sample *in, sample *out, uint32_t width);
void h2v2_down_avx2(const sample *upper, const sample *lower, sample *out, uint32_t width);
void smooth_avx2(const sample *above, const sample *row, const sample *below, sample *out,
                 uint32_t width, int32_t factor);
void h2v2_smooth_avx2(const sample *above, const sample *upper, const sample *lower,
                      const sample *below, sample *out, uint32_t width, int32_t factor);
void fill_rgb_input_layouts_avx2(rgb_input_kernels *layouts);

// ---- fdct family: sample rows to quantized blocks (fdct_<level>.cpp) ----
void fdct_islow_sse2(const sample *const *rows, uint32_t start_col,
                     const fdct_divisors *divisors, coef_block *out, uint32_t count);
// Like fdct_islow above: samples are read from `rows` starting at start_col, count blocks are
// written to `out`, and divisors is the table used to quantize them.
void fdct_ifast_sse2(const sample *const *rows, uint32_t start_col,
                     const fdct_divisors *divisors, coef_block *out, uint32_t count);
void fdct_float_sse2(const sample *const *rows, uint32_t start_col,
                     const fdct_divisors *divisors, coef_block *out, uint32_t count);
// The raw variants take no fdct_divisors at all, and neither level declares a raw form of the
// float transform.
void fdct_islow_raw_sse2(const sample *const *rows, uint32_t start_col, coef_block *out,
                         uint32_t count);
void fdct_ifast_raw_sse2(const sample *const *rows, uint32_t start_col, coef_block *out,
                         uint32_t count);

// AVX2 declares the same five fdct kernels, quantized and raw, with the SSE2 signatures.
void fdct_islow_avx2(const sample *const *rows, uint32_t start_col,
                     const fdct_divisors *divisors, coef_block *out, uint32_t count);
void fdct_ifast_avx2(const sample *const *rows, uint32_t start_col,
                     const fdct_divisors *divisors, coef_block *out, uint32_t count);
void fdct_float_avx2(const sample *const *rows, uint32_t start_col,
                     const fdct_divisors *divisors, coef_block *out, uint32_t count);
void fdct_islow_raw_avx2(const sample *const *rows, uint32_t start_col, coef_block *out,
                         uint32_t count);
void fdct_ifast_raw_avx2(const sample *const *rows, uint32_t start_col, coef_block *out,
                         uint32_t count);

}  // namespace x86
}  // namespace tessera

#endif  // TESSERA_KERNELS_X86_KERNELS_H
