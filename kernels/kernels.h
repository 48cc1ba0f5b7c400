// The kernel layer: the hot per-block and per-row functions of both
// directions, one table per instruction-set level.
//
// Modules take their kernels from the table of their record when they are
// created. The scalar kernels are the reference: every vector kernel gives
// exactly their output for every input. The level is chosen once from the
// CPU's features; TESSERA_SIMD=none|sse2|avx2 lowers it (never above what
// the CPU runs), and a record may be pinned to a level for tests.
#ifndef TESSERA_KERNELS_KERNELS_H
#define TESSERA_KERNELS_KERNELS_H

#include "frame/internal.h"
#include "kernels/entropy.h"
#include "kernels/fdct.h"
#include "kernels/idct.h"
#include "kernels/input.h"
#include "kernels/output.h"

namespace tessera {

enum simd_level : int { SIMD_NONE = 0, SIMD_SSE2 = 1, SIMD_AVX2 = 2 };
constexpr int SIMD_LEVEL_COUNT = 3;

struct kernel_table {
  int level;
  idct_kernels idct;      // decompression: coefficients to samples
  output_kernels output;  // decompression: upsampling, colour deconversion
  input_kernels input;    // compression: colour conversion, downsampling
  fdct_kernels fdct;      // compression: samples to quantized coefficients
  entropy_kernels entropy;  // compression: coefficient masks for the Huffman encoders
};

// The highest level this build and this CPU can run.
int best_simd_level();
// The level used by records not pinned to one: the best, or lower if
// TESSERA_SIMD asks for it. Read once.
int default_simd_level();
// The table of a level, or nullptr when this build or CPU cannot run it.
const kernel_table *kernel_table_for(int level);
// The table a record's modules use.
const kernel_table *kernels_of(jpeg_common *common);
template <typename R>
inline const kernel_table *kernels_of(R *record) {
  return kernels_of(common_of(record));
}
// Pins a record to a level (tests and the level-comparing fuzz targets);
// a level the machine cannot run is lowered to the best it can.
void pin_kernel_level(jpeg_common *common, int level);
const char *simd_level_name(int level);

// Each family fills its part of a level's table: scalar entries first, then
// the vector ones that level allows.
void fill_idct_kernels(idct_kernels *kernels, int level);
void fill_output_kernels(output_kernels *kernels, int level);
void fill_input_kernels(input_kernels *kernels, int level);
void fill_fdct_kernels(fdct_kernels *kernels, int level);
void fill_entropy_kernels(entropy_kernels *kernels, int level);

}  // namespace tessera

#endif  // TESSERA_KERNELS_KERNELS_H
