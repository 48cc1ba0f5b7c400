// Forward DCT kernels: sample rows in, quantized coefficients out.
#ifndef TESSERA_KERNELS_FDCT_H
#define TESSERA_KERNELS_FDCT_H

#include "tessera/modules.h"

namespace tessera {

struct fdct_kernels {
  int unused;  // filled in as the family's kernels move here
};

}  // namespace tessera

#endif  // TESSERA_KERNELS_FDCT_H
