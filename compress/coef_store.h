// The whole-image coefficient buffer of multi-pass compression, kept
// compactly: each block as the mask of its non-zero coefficients (zigzag
// order) and those coefficients, one stream per component in a virtual
// byte array. Every pass reads the streams front to back, so a spilled
// store moves in long sequential transfers, and a quantized photograph
// takes a fraction of the room of whole blocks.
#ifndef TESSERA_COMPRESS_COEF_STORE_H
#define TESSERA_COMPRESS_COEF_STORE_H

#include "frame/internal.h"

namespace tessera {

struct coef_stream {
  virt_sample_array rows;
  uint32_t row_count;
  uint32_t row;     // the row being written or read
  uint32_t offset;  // bytes into it
  uint8_t *base;    // the row in memory
};

// Requests a stream with room for `blocks` blocks; before the virtual
// arrays are realized.
coef_stream *request_coef_stream(jpeg_compressor *c, uint64_t blocks);

// Back to the first block, for writing or for reading.
void rewind_coef_stream(jpeg_compressor *c, coef_stream *stream, bool writing);

// Appends `count` blocks. `held` (one mask per block) receives the mask of
// each block's non-zero coefficients.
void put_blocks(jpeg_compressor *c, coef_stream *stream, const coef_block *blocks,
                uint64_t *held, uint32_t count);

// Reads the next `count` blocks into `blocks`, exactly at the zigzag
// positions in `band`; other positions keep what they held. `held` tracks
// which coefficients of each block in memory are non-zero, so only those
// are cleared.
void get_blocks(jpeg_compressor *c, coef_stream *stream, coef_block *blocks, uint64_t *held,
                uint32_t count, uint64_t band);

}  // namespace tessera

#endif  // TESSERA_COMPRESS_COEF_STORE_H
