// Decompression row kernels: upsampling and colour deconversion.
#ifndef TESSERA_KERNELS_OUTPUT_H
#define TESSERA_KERNELS_OUTPUT_H

#include "tessera/modules.h"

namespace tessera {

struct output_kernels {
  int unused;  // filled in as the family's kernels move here
};

}  // namespace tessera

#endif  // TESSERA_KERNELS_OUTPUT_H
