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
  float ac_cost[256];         // the same times lambda
  float least_cost[16];       // per magnitude category: the least over every run
};

// Sets the price of a bit and the bits from the AC code lengths of 256
// symbols (0: no code).
void set_rd_costs(rd_component *rd, const int *code_lengths, float lambda);

// Sets the weights and the price of a bit from the component's quantization
// table, and the bits from its AC Huffman table (null: an estimate).
void set_rd_component(jpeg_compressor *c, rd_component *rd, const jpeg_quant_table *quant,
                      const jpeg_huff_table *ac_table);

// Chooses the AC coefficients of one block in place. `block` holds the
// block as plain rounding quantizes it and `live` has bit k set for each
// zigzag position k >= 1 where that is not zero; `quotients` holds each
// coefficient divided by its divisor (natural order, signed). Only the
// live coefficients change: each keeps its value, takes the one below it in
// magnitude when plain rounding rounded up, or becomes zero.
void rd_quantize_block(const rd_component *rd, uint64_t live, const float *quotients,
                       coef *block);
// The same with the quotients as the raw coefficients times reciprocals.
void rd_quantize_block(const rd_component *rd, uint64_t live, const coef *raw,
                       const float *reciprocals, coef *block);

}  // namespace tessera

#endif  // TESSERA_COMPRESS_RD_QUANTIZER_H
