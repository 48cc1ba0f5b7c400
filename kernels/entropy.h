// Entropy coding kernels: which coefficients of a block a Huffman encoder
// visits, as a bit mask in zigzag order.
#ifndef TESSERA_KERNELS_ENTROPY_H
#define TESSERA_KERNELS_ENTROPY_H

#include "tessera/modules.h"

namespace tessera {

// Zigzag position to natural index (ISO/IEC 10918-1 Figure A.6), known to
// the compiler so that unrolled scans load at fixed offsets.
constexpr uint8_t ZIGZAG_NATURAL[BLOCK_COEFS] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

struct entropy_kernels {
  // Bit k set when the coefficient at zigzag position k has a magnitude of
  // at least `threshold`, 1..32768 (1: the non-zero ones).
  uint64_t (*zigzag_mask)(const coef *block, int32_t threshold);
  // The masks for `threshold` and for twice it, 1..16384: a refinement
  // scan's non-zero coefficients and those that were non-zero before.
  void (*zigzag_mask_pair)(const coef *block, int32_t threshold, uint64_t masks[2]);
};

namespace scalar {
uint64_t zigzag_mask(const coef *block, int32_t threshold);
void zigzag_mask_pair(const coef *block, int32_t threshold, uint64_t masks[2]);
}

}  // namespace tessera

#endif  // TESSERA_KERNELS_ENTROPY_H
