// Rate-distortion optimized quantization (trellis quantization): a
// shortest-path search over the zigzag positions of one block.
//
// Every path through a block is a sequence of non-zero coefficients; the
// cost of a step from one non-zero at zigzag position j to the next at k is
// fixed by the run k - j - 1 (with a ZRL code per 16 zeros) and the value
// at k, and the end of the block costs an EOB code unless the last non-zero
// sits at position 63. Coefficients that plain rounding zeroes stay zero on
// every path (rounding one of them up costs error and bits both), so only
// the positions plain rounding keeps are nodes, and the zeroed error of the
// others is the same for every path and drops out.
#include "compress/rd_quantizer.h"

#include <cmath>
#include <cstdlib>

#include "compress/entropy_shared.h"

namespace tessera {

namespace {

// The cost of a symbol the table has no code for: no path takes it while
// another exists.
constexpr float MISSING_CODE_BITS = 4096.0f;

// The price of a bit as a fraction of the mean squared AC step.
constexpr double LAMBDA_FACTOR = 0.01;

// Bits of a code for a run of zeros and a magnitude category, without a
// table (any table the coder ends up with is near this).
int estimated_code_length(int run, int size) {
  int length = 2 + size + run;
  return length > 16 ? 16 : length;
}

}  // namespace

void set_rd_component(jpeg_compressor *c, rd_component *rd, const jpeg_quant_table *quant,
                      const jpeg_huff_table *ac_table) {
  int length[256] = {};
  if (ac_table != nullptr) {
    int p = 0;
    for (int l = 1; l <= 16; l++)
      for (int i = 0; i < ac_table->counts[l] && p < 256; i++, p++)
        length[ac_table->symbols[p]] = l;
  } else {
    for (int run = 0; run < 16; run++)
      for (int size = 1; size <= 10; size++)
        length[(run << 4) | size] = estimated_code_length(run, size);
    length[0x00] = 4;
    length[0xF0] = 11;
  }
  for (int symbol = 0; symbol < 256; symbol++)
    rd->ac_bits[symbol] = length[symbol] == 0 ? MISSING_CODE_BITS
                                              : static_cast<float>(length[symbol] + (symbol & 15));

  // Error in the units of the image: a step of the table's value q costs
  // q^2. One price of a bit for every component, so that bits go where
  // they buy the most error in the whole image, set by the first
  // component's table: its mean squared AC step, times a factor tuned for
  // the least bits at equal PSNR while keeping PSNR within a few tenths of
  // a decibel of plain rounding at the same quality.
  for (int i = 0; i < BLOCK_COEFS; i++) {
    const float q = quant->values[i];
    rd->weight[i] = q * q;
  }
  const int first = c->components[0].quant_table_index;
  const jpeg_quant_table *reference =
      first >= 0 && first < QUANT_TABLE_SLOTS && c->quant_tables[first] != nullptr
          ? c->quant_tables[first]
          : quant;
  double sum = 0;
  for (int i = 1; i < BLOCK_COEFS; i++) {
    const double q = reference->values[i];
    sum += q * q;
  }
  rd->lambda = static_cast<float>(LAMBDA_FACTOR * sum / (BLOCK_COEFS - 1));
}

void rd_quantize_block(const rd_component *rd, const float *quotients, const coef *plain,
                       coef *out) {
  // Nodes: 0 is the start of the block (position 0), node m + 1 the m-th
  // coefficient plain rounding keeps.
  int position[BLOCK_COEFS];
  int best_value[BLOCK_COEFS];  // per node: magnitude chosen
  int from[BLOCK_COEFS];        // per node: the node before it
  float magnitude[BLOCK_COEFS];
  // before[n]: the cost of the best path to node n, less the zeroed error
  // of the nodes up to n (added back per step as a difference of sums).
  float before[BLOCK_COEFS];
  float zeroed[BLOCK_COEFS];  // zeroed[m]: error of zeroing nodes 1..m
  int nodes = 1;
  position[0] = 0;
  zeroed[0] = 0;
  const coef dc = plain[0];
  for (int k = 1; k < BLOCK_COEFS; k++) {
    const int n = ZIGZAG_NATURAL[k];
    if (plain[n] == 0) continue;
    const float a = std::fabs(quotients[n]);
    magnitude[nodes] = a;
    position[nodes] = k;
    zeroed[nodes] = zeroed[nodes - 1] + rd->weight[n] * a * a;
    nodes++;
  }
  if (nodes == 1) {
    if (out != plain) {
      for (int i = 1; i < BLOCK_COEFS; i++) out[i] = 0;
      out[0] = dc;
    }
    return;
  }

  const float lambda = rd->lambda;
  const float zrl = lambda * rd->ac_bits[0xF0];
  before[0] = 0;
  for (int m = 1; m < nodes; m++) {
    const int k = position[m];
    const int n = ZIGZAG_NATURAL[k];
    const int v1 = std::abs(static_cast<int>(plain[n]));
    const float a = magnitude[m];
    // Rounded up: the value below is a candidate too (zero is the path
    // that passes this node by).
    const int v2 = static_cast<float>(v1) > a ? v1 - 1 : 0;
    const int s1 = nonzero_magnitude_category(static_cast<uint32_t>(v1));
    const int s2 = v2 > 0 ? nonzero_magnitude_category(static_cast<uint32_t>(v2)) : 0;
    const float e1 = a - static_cast<float>(v1), e2 = a - static_cast<float>(v2);
    const float d1 = rd->weight[n] * e1 * e1, d2 = rd->weight[n] * e2 * e2;
    float best = 3.0e38f;
    int best_from = 0, value = v1;
    for (int j = 0; j < m; j++) {
      const int run = k - position[j] - 1;
      const float base = before[j] + zeroed[m - 1] + static_cast<float>(run >> 4) * zrl;
      const int symbol = (run & 15) << 4;
      const float c1 = base + d1 + lambda * rd->ac_bits[symbol | s1];
      if (c1 < best) {
        best = c1;
        best_from = j;
        value = v1;
      }
      if (v2 > 0) {
        const float c2 = base + d2 + lambda * rd->ac_bits[symbol | s2];
        if (c2 < best) {
          best = c2;
          best_from = j;
          value = v2;
        }
      }
    }
    before[m] = best - zeroed[m];
    best_value[m] = value;
    from[m] = best_from;
  }

  // The end: after the last node chosen, everything is zero.
  const float eob = lambda * rd->ac_bits[0x00];
  float best = 3.0e38f;
  int last = 0;
  for (int j = 0; j < nodes; j++) {
    const float cost = before[j] + (position[j] == BLOCK_COEFS - 1 ? 0.0f : eob);
    if (cost < best) {
      best = cost;
      last = j;
    }
  }

  for (int i = 1; i < BLOCK_COEFS; i++) out[i] = 0;
  out[0] = dc;
  for (int m = last; m > 0; m = from[m]) {
    const int n = ZIGZAG_NATURAL[position[m]];
    const int v = best_value[m];
    out[n] = static_cast<coef>(quotients[n] < 0 ? -v : v);
  }
}

}  // namespace tessera
