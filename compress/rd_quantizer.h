// Rate-distortion optimized quantization of one block: each AC coefficient
// becomes its plain rounded value, that value rounded the other way, or
// zero, whichever set of choices costs least in squared error plus lambda
// times the bits the block's Huffman codes take.
#ifndef TESSERA_COMPRESS_RD_QUANTIZER_H
#define TESSERA_COMPRESS_RD_QUANTIZER_H

#include "frame/internal.h"

namespace tessera {

// What the search needs for one component, built once per pass.
struct rd_component {
  float weight[BLOCK_COEFS];  // natural order: the error of one step, squared
  float lambda;               // the price of one bit in squared error
  float ac_bits[256];         // code length plus extra bits of each AC symbol
};

// Sets the weights and the price of a bit from the component's quantization
// table, and the bits from its AC Huffman table (null: an estimate).
void set_rd_component(jpeg_compressor *c, rd_component *rd, const jpeg_quant_table *quant,
                      const jpeg_huff_table *ac_table);

// Chooses the AC coefficients of one block. `quotients` holds each
// coefficient divided by its divisor (natural order, signed), `plain` the
// block as plain rounding quantizes it; `out` gets plain's DC and the
// chosen AC values (it may be `plain` itself).
void rd_quantize_block(const rd_component *rd, const float *quotients, const coef *plain,
                       coef *out);

}  // namespace tessera

#endif  // TESSERA_COMPRESS_RD_QUANTIZER_H
