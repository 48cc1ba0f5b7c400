// Quantization tables tuned for a named target, scaled by quality exactly
// as the standard tables are.
//
// PSNR on RGB weighs every frequency alike, so the tuned luma tables rise
// gently from DC to the highest frequency instead of steeply. An error in a
// 4:2:0 chroma coefficient lands on four pixels and on two or three of R,
// G and B, so for PSNR the chroma table is finer than the luma one; luma
// SSIM does not see chroma at all, so the balanced target keeps fine
// chroma only at low frequencies. Both families were measured on the
// benchmark's photographs and generated content (bench/README.md,
// "Rate-distortion"): entry = a + b * r^1.5, r the frequency's distance from
// DC over the largest distance, DC 16.
#include "frame/internal.h"

using namespace tessera;

namespace {

// Natural order. Luma a = 16, b = 20; chroma 0.7 times the same.
constexpr uint32_t PSNR_LUMINANCE[BLOCK_COEFS] = {
    16, 17, 18, 19, 21, 23, 25, 28,  //
    17, 17, 18, 20, 21, 23, 26, 28,  //
    18, 18, 19, 20, 22, 24, 26, 29,  //
    19, 20, 20, 22, 23, 25, 27, 29,  //
    21, 21, 22, 23, 25, 26, 28, 31,  //
    23, 23, 24, 25, 26, 28, 30, 32,  //
    25, 26, 26, 27, 28, 30, 32, 34,  //
    28, 28, 29, 29, 31, 32, 34, 36};
constexpr uint32_t PSNR_CHROMINANCE[BLOCK_COEFS] = {
    11, 12, 12, 14, 15, 16, 18, 20,  //
    12, 12, 13, 14, 15, 16, 18, 20,  //
    12, 13, 13, 14, 15, 17, 18, 20,  //
    14, 14, 14, 15, 16, 18, 19, 21,  //
    15, 15, 15, 16, 17, 18, 20, 21,  //
    16, 16, 17, 18, 18, 20, 21, 23,  //
    18, 18, 18, 19, 20, 21, 22, 24,  //
    20, 20, 20, 21, 21, 23, 24, 25};

// Luma a = 16, b = 10; chroma 0.8 times a = 16, b = 40.
constexpr uint32_t BALANCED_LUMINANCE[BLOCK_COEFS] = {
    16, 16, 17, 18, 19, 20, 21, 22,  //
    16, 17, 17, 18, 19, 20, 21, 22,  //
    17, 17, 18, 18, 19, 20, 21, 22,  //
    18, 18, 18, 19, 20, 21, 22, 23,  //
    19, 19, 19, 20, 20, 21, 22, 23,  //
    20, 20, 20, 21, 21, 22, 23, 24,  //
    21, 21, 21, 22, 22, 23, 24, 25,  //
    22, 22, 22, 23, 23, 24, 25, 26};
constexpr uint32_t BALANCED_CHROMINANCE[BLOCK_COEFS] = {
    13, 14, 16, 18, 21, 24, 28, 32,  //
    14, 15, 16, 19, 21, 25, 28, 32,  //
    16, 16, 18, 20, 23, 26, 29, 33,  //
    18, 19, 20, 22, 24, 27, 31, 34,  //
    21, 21, 23, 24, 27, 29, 33, 36,  //
    24, 25, 26, 27, 29, 32, 35, 39,  //
    28, 28, 29, 31, 33, 35, 38, 42,  //
    32, 32, 33, 34, 36, 39, 42, 45};

}  // namespace

namespace tessera {

const uint32_t *quant_target_table(jpeg_common *common, int slot) {
  const bool chroma = slot != 0;
  switch (extras_of(common)->quant_target) {
    case QUANT_TARGET_PSNR: return chroma ? PSNR_CHROMINANCE : PSNR_LUMINANCE;
    case QUANT_TARGET_BALANCED: return chroma ? BALANCED_CHROMINANCE : BALANCED_LUMINANCE;
    default: return nullptr;
  }
}

}  // namespace tessera

extern "C" {

TESSERA_API void jpeg_set_quant_target(jpeg_compressor *c, int target) {
  check_state(c, C_IDLE);
  if (target != QUANT_TARGET_STANDARD && target != QUANT_TARGET_PSNR &&
      target != QUANT_TARGET_BALANCED)
    fail(c, MSG_NOTIMPL);
  extras_of(common_of(c))->quant_target = target;
}

}  // extern "C"
