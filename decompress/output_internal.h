// Helpers shared by the decompression output modules (not exported).
#ifndef TESSERA_DECOMPRESS_OUTPUT_INTERNAL_H
#define TESSERA_DECOMPRESS_OUTPUT_INTERNAL_H

#include "frame/internal.h"

namespace tessera {

// Allocates the sample range-limit table from the image pool and points the
// record's range_limit 256 bytes into it.
void prepare_range_limit(jpeg_decompressor *decompressor);

// Whether the master would choose the merged upsampler for these settings.
bool merged_upsampler_applies(const jpeg_decompressor *decompressor);

}  // namespace tessera

#endif  // TESSERA_DECOMPRESS_OUTPUT_INTERNAL_H
