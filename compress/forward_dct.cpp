// The forward DCT module: builds each quantization table's divisors and
// hands runs of 8x8 sample blocks to the method's kernel (level shift,
// transform and quantization in one step). With rate-distortion optimized
// quantization on, the kernel gives the unquantized coefficients instead
// and each block's values are chosen by rd_quantize_block.
#include "compress/rd_quantizer.h"
#include "frame/internal.h"
#include "kernels/kernels.h"

using namespace tessera;

namespace {

// s(k) = sqrt(2) cos(k pi / 16) for k >= 1, s(0) = 1: the output scaling of
// the AA&N kernels.
constexpr double AAN_SCALE_FACTORS[BLOCK_SIZE] = {1.0,         1.387039845, 1.306562965,
                                                   1.175875602, 1.0,         0.785694958,
                                                   0.5411961,   0.275899379};

// 16384 * s(r) * s(c), rounded, in natural order (14 fraction bits).
constexpr int16_t AAN_SCALES[BLOCK_COEFS] = {
    16384, 22725, 21407, 19266, 16384, 12873, 8867,  4520,   //
    22725, 31521, 29692, 26722, 22725, 17855, 12299, 6270,   //
    21407, 29692, 27969, 25172, 21407, 16819, 11585, 5906,   //
    19266, 26722, 25172, 22654, 19266, 15137, 10426, 5315,   //
    16384, 22725, 21407, 19266, 16384, 12873, 8867,  4520,   //
    12873, 17855, 16819, 15137, 12873, 10114, 6967,  3552,   //
    8867,  12299, 11585, 10426, 8867,  6967,  4799,  2446,   //
    4520,  6270,  5906,  5315,  4520,  3552,  2446,  1247};

struct forward_dct_impl {
  forward_dct pub;
  fdct_kernel kernel;
  fdct_divisors *divisors[QUANT_TABLE_SLOTS];
  // Rate-distortion optimized quantization (null kernels when off).
  fdct_raw_kernel raw_kernel;
  fdct_float_raw_kernel float_raw_kernel;
  rd_component *rd[COMPONENT_LIMIT];
  float *reciprocals[QUANT_TABLE_SLOTS];  // integer methods: 1 / divisor
  block_row raw_blocks;                   // integer methods: one block row, raw
  uint64_t (*zigzag_mask)(const coef *block, int32_t threshold);
};

forward_dct_impl *fdct_of(jpeg_compressor *c) {
  return reinterpret_cast<forward_dct_impl *>(c->forward_dct);
}

// Checks a component's table before divisors are built from it. A value of
// 0 cannot come from the quality scaling, but can from a caller's own table
// or a copied one; it is refused rather than divided by.
const jpeg_quant_table *checked_table(jpeg_compressor *c, int slot) {
  if (slot < 0 || slot >= QUANT_TABLE_SLOTS || c->quant_tables[slot] == nullptr)
    fail(c, MSG_NO_QUANT_TABLE, slot);
  const jpeg_quant_table *table = c->quant_tables[slot];
  for (int i = 0; i < BLOCK_COEFS; i++)
    if (table->values[i] == 0) fail(c, MSG_NO_QUANT_TABLE, slot);
  return table;
}

void start_pass(jpeg_compressor *c) {
  forward_dct_impl *fdct = fdct_of(c);
  for (int ci = 0; ci < c->component_count; ci++) {
    int slot = c->components[ci].quant_table_index;
    const jpeg_quant_table *table = checked_table(c, slot);
    const uint16_t *q = table->values;
    if (fdct->divisors[slot] == nullptr)
      fdct->divisors[slot] = alloc_small<fdct_divisors>(c, POOL_IMAGE);
    fdct_divisors *d = fdct->divisors[slot];
    const bool rd = fdct->raw_kernel != nullptr || fdct->float_raw_kernel != nullptr;
    if (rd) {
      if (fdct->rd[ci] == nullptr) fdct->rd[ci] = alloc_small<rd_component>(c, POOL_IMAGE);
      const int ac = c->components[ci].ac_table_index;
      const jpeg_huff_table *ac_table =
          ac >= 0 && ac < HUFF_TABLE_SLOTS ? c->ac_huff_tables[ac] : nullptr;
      set_rd_component(c, fdct->rd[ci], table, ac_table);
      if (fdct->reciprocals[slot] == nullptr)
        fdct->reciprocals[slot] = alloc_small<float>(c, POOL_IMAGE, BLOCK_COEFS);
      if (fdct->raw_blocks == nullptr && fdct->raw_kernel != nullptr) {
        // Kernel calls cover at most a component's row of blocks.
        uint32_t widest = 0;
        for (int i = 0; i < c->component_count; i++)
          if (c->components[i].width_in_blocks > widest) widest = c->components[i].width_in_blocks;
        fdct->raw_blocks = alloc_large<coef_block>(c, POOL_IMAGE, widest);
      }
    }
    uint32_t divisor[BLOCK_COEFS];
    switch (enum_value(c->dct_method)) {
      case DCT_ISLOW:
      case DCT_IFAST:
        for (int i = 0; i < BLOCK_COEFS; i++) {
          // q <= 65535 and AAN_SCALES <= 31521: the product fits in 31 bits.
          divisor[i] = enum_value(c->dct_method) == DCT_ISLOW
                           ? uint32_t{q[i]} * 8
                           : (uint32_t{q[i]} * uint32_t(AAN_SCALES[i]) + 1024) >> 11;
          set_fdct_divisor(d, i, divisor[i]);
          if (rd) fdct->reciprocals[slot][i] = 1.0f / static_cast<float>(divisor[i]);
        }
        break;
      case DCT_FLOAT:
        for (int r = 0; r < BLOCK_SIZE; r++)
          for (int col = 0; col < BLOCK_SIZE; col++) {
            int i = r * BLOCK_SIZE + col;
            double scaled = static_cast<double>(q[i]) * AAN_SCALE_FACTORS[r];
            scaled = scaled * AAN_SCALE_FACTORS[col];
            scaled = scaled * 8.0;
            d->scale[i] = static_cast<float>(1.0 / scaled);
          }
        break;
      default:
        fail(c, MSG_NOT_COMPILED);
    }
  }
}

void forward_dct_rows(jpeg_compressor *c, jpeg_component *comp, sample_array rows,
                      block_row output, uint32_t start_row, uint32_t start_col,
                      uint32_t block_count) {
  forward_dct_impl *fdct = fdct_of(c);
  fdct->kernel(rows + start_row, start_col, fdct->divisors[comp->quant_table_index], output,
               block_count);
}

// The integer methods: plain rounding by the method's kernel, the raw
// coefficients beside it, then the search in each block that plain
// rounding leaves any AC coefficient in.
void forward_dct_rows_rd(jpeg_compressor *c, jpeg_component *comp, sample_array rows,
                         block_row output, uint32_t start_row, uint32_t start_col,
                         uint32_t block_count) {
  forward_dct_impl *fdct = fdct_of(c);
  const fdct_divisors *div = fdct->divisors[comp->quant_table_index];
  fdct->kernel(rows + start_row, start_col, div, output, block_count);
  fdct->raw_kernel(rows + start_row, start_col, fdct->raw_blocks, block_count);
  const float *reciprocal = fdct->reciprocals[comp->quant_table_index];
  const rd_component *rd = fdct->rd[comp->component_index];
  for (uint32_t b = 0; b < block_count; b++) {
    const uint64_t live = fdct->zigzag_mask(output[b], 1) & ~uint64_t{1};
    if (live != 0) rd_quantize_block(rd, live, fdct->raw_blocks[b], reciprocal, output[b]);
  }
}

// The float method likewise, its raw coefficients a block at a time.
void forward_dct_rows_rd_float(jpeg_compressor *c, jpeg_component *comp, sample_array rows,
                               block_row output, uint32_t start_row, uint32_t start_col,
                               uint32_t block_count) {
  forward_dct_impl *fdct = fdct_of(c);
  const fdct_divisors *div = fdct->divisors[comp->quant_table_index];
  fdct->kernel(rows + start_row, start_col, div, output, block_count);
  const rd_component *rd = fdct->rd[comp->component_index];
  float work[1][BLOCK_COEFS];
  for (uint32_t b = 0; b < block_count; b++) {
    const uint64_t live = fdct->zigzag_mask(output[b], 1) & ~uint64_t{1};
    if (live == 0) continue;
    fdct->float_raw_kernel(rows + start_row, start_col + b * BLOCK_SIZE, work, 1);
    for (int i = 0; i < BLOCK_COEFS; i++) work[0][i] *= div->scale[i];
    rd_quantize_block(rd, live, work[0], output[b]);
  }
}

}  // namespace

extern "C" TESSERA_API void jinit_forward_dct(jpeg_compressor *c) {
  forward_dct_impl *fdct = alloc_small<forward_dct_impl>(c, POOL_IMAGE);
  c->forward_dct = &fdct->pub;
  fdct->pub.start_pass = start_pass;
  fdct->pub.forward_dct = forward_dct_rows;
  const fdct_kernels &kernels = kernels_of(c)->fdct;
  const bool rd = extras_of(common_of(c))->rd_quantization != 0;
  fdct->raw_kernel = nullptr;
  fdct->float_raw_kernel = nullptr;
  switch (enum_value(c->dct_method)) {
    case DCT_ISLOW:
      fdct->kernel = kernels.islow;
      if (rd) fdct->raw_kernel = kernels.islow_raw;
      break;
    case DCT_IFAST:
      fdct->kernel = kernels.ifast;
      if (rd) fdct->raw_kernel = kernels.ifast_raw;
      break;
    case DCT_FLOAT:
      fdct->kernel = kernels.flt;
      if (rd) fdct->float_raw_kernel = kernels.float_raw;
      break;
    default:
      fail(c, MSG_NOT_COMPILED);
  }
  if (fdct->raw_kernel != nullptr) fdct->pub.forward_dct = forward_dct_rows_rd;
  if (fdct->float_raw_kernel != nullptr) fdct->pub.forward_dct = forward_dct_rows_rd_float;
  for (int i = 0; i < QUANT_TABLE_SLOTS; i++) {
    fdct->divisors[i] = nullptr;
    fdct->reciprocals[i] = nullptr;
  }
  for (int i = 0; i < COMPONENT_LIMIT; i++) fdct->rd[i] = nullptr;
  fdct->raw_blocks = nullptr;
  fdct->zigzag_mask = kernels_of(c)->entropy.zigzag_mask;
}
