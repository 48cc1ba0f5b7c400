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
#define TESSERA_AVX2_KERNELS 1
#endif

namespace tessera {
namespace x86 {

}  // namespace x86
}  // namespace tessera

#endif  // TESSERA_KERNELS_X86_KERNELS_H
