// The entropy family's scalar reference.
#include "kernels/entropy.h"

namespace tessera {
namespace scalar {

// Bit k is set when the coefficient at zigzag position k, read through natural order, has
// magnitude at least `threshold`.
uint64_t zigzag_mask(const coef *block, int32_t threshold) {
  uint64_t mask = 0;
  for (int k = 0; k < BLOCK_COEFS; k++) {
    int32_t v = block[ZIGZAG_NATURAL[k]];
    if ((v < 0 ? -v : v) >= threshold) mask |= uint64_t{1} << k;
  }
  return mask;
}

void zigzag_mask_pair(const coef *block, int32_t threshold, uint64_t masks[2]) {
  masks[0] = zigzag_mask(block, threshold);
  // The second mask marks magnitudes of at least twice the threshold.
  masks[1] = zigzag_mask(block, 2 * threshold);
}

}  // namespace scalar
}  // namespace tessera
