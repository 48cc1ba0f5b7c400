// Compression row kernels: colour conversion, downsampling, edge expansion.
#ifndef TESSERA_KERNELS_INPUT_H
#define TESSERA_KERNELS_INPUT_H

#include "tessera/modules.h"

namespace tessera {

struct input_kernels {
  int unused;  // filled in as the family's kernels move here
};

}  // namespace tessera

#endif  // TESSERA_KERNELS_INPUT_H
