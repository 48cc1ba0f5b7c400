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

void set_rd_costs(rd_component *rd, const int *code_lengths, float lambda) {
  rd->lambda = lambda;
  for (int symbol = 0; symbol < 256; symbol++) {
    rd->ac_bits[symbol] = code_lengths[symbol] == 0
                              ? MISSING_CODE_BITS
                              : static_cast<float>(code_lengths[symbol] + (symbol & 15));
    rd->ac_cost[symbol] = lambda * rd->ac_bits[symbol];
  }
  for (int size = 0; size < 16; size++) {
    float least = rd->ac_cost[size];
    for (int run = 1; run < 16; run++)
      if (rd->ac_cost[(run << 4) | size] < least) least = rd->ac_cost[(run << 4) | size];
    rd->least_cost[size] = least;
  }
}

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
  set_rd_costs(rd, length, static_cast<float>(LAMBDA_FACTOR * sum / (BLOCK_COEFS - 1)));
}

namespace {

// The search, with each coefficient's quotient from `quotient(n)`.
template <typename Quotient>
inline void search_block(const rd_component *rd, uint64_t live, Quotient quotient, coef *block) {
  // Nodes: 0 is the start of the block (position 0), node m the m-th
  // coefficient plain rounding keeps.
  int position[BLOCK_COEFS];
  int best_value[BLOCK_COEFS];  // per node: the magnitude chosen
  int from[BLOCK_COEFS];        // per node: the node before it
  // before[m]: the cost of the best path to node m, less the error of
  // zeroing nodes 1..m (added back per step as a difference of sums).
  float before[BLOCK_COEFS];
  float zeroed[BLOCK_COEFS];  // zeroed[m]: the error of zeroing nodes 1..m
  position[0] = 0;
  zeroed[0] = 0;
  before[0] = 0;
  // ZRL codes for the longest runs (at most 62 zeros: three).
  const float zrl = rd->ac_cost[0xF0];
  const float zrls[4] = {0.0f, zrl, 2 * zrl, 3 * zrl};
  int m = 1;
  for (uint64_t rest = live; rest != 0; rest &= rest - 1, m++) {
    const int k = lowest_bit(rest);
    const int n = ZIGZAG_NATURAL[k];
    const float a = std::fabs(quotient(n));
    const float weight = rd->weight[n];
    position[m] = k;
    zeroed[m] = zeroed[m - 1] + weight * a * a;
    const int v1 = block[n] < 0 ? -block[n] : block[n];
    // Rounded up: the value below is a candidate too (zero is the path
    // that passes this node by).
    const int v2 = static_cast<float>(v1) > a ? v1 - 1 : 0;
    const int s1 = nonzero_magnitude_category(static_cast<uint32_t>(v1));
    const int s2 = v2 > 0 ? nonzero_magnitude_category(static_cast<uint32_t>(v2)) : 0;
    const float e1 = a - static_cast<float>(v1), e2 = a - static_cast<float>(v2);
    const float d1 = weight * e1 * e1, d2 = weight * e2 * e2;
    const float least1 = d1 + rd->least_cost[s1];
    const float least2 = v2 > 0 ? d2 + rd->least_cost[s2] : least1;
    const float least = least2 < least1 ? least2 : least1;
    float best = 3.0e38f;
    int best_from = 0, value = v1;
    // Nearest predecessors first: a path from node j costs at least the
    // error of zeroing the nodes between (every cost is positive), which
    // only grows further back, so the search stops where that alone
    // reaches the best cost found.
    for (int j = m - 1; j >= 0; j--) {
      const float gap = zeroed[m - 1] - zeroed[j];
      if (gap + least >= best) break;
      const int run = k - position[j] - 1;
      const float base = before[j] + zeroed[m - 1] + zrls[run >> 4];
      const float *cost = rd->ac_cost + ((run & 15) << 4);
      const float c1 = base + d1 + cost[s1];
      if (c1 < best) {
        best = c1;
        best_from = j;
        value = v1;
      }
      if (v2 > 0) {
        const float c2 = base + d2 + cost[s2];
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
  const int nodes = m;

  // The end: after the last node chosen everything is zero, an EOB unless
  // that node is position 63. Nearest the end first, stopped as above.
  const float eob = rd->ac_cost[0x00];
  const float all = zeroed[nodes - 1];
  float best = 3.0e38f;
  int last = 0;
  for (int j = nodes - 1; j >= 0; j--) {
    const float rest = all - zeroed[j];
    if (rest >= best) break;
    const float cost =
        before[j] + zeroed[j] + rest + (position[j] == BLOCK_COEFS - 1 ? 0.0f : eob);
    if (cost < best) {
      best = cost;
      last = j;
    }
  }

  // Each kept coefficient gets its value on the path, or zero off it.
  int next = last;
  for (int j = nodes - 1; j > 0; j--) {
    const int n = ZIGZAG_NATURAL[position[j]];
    if (j != next) {
      block[n] = 0;
      continue;
    }
    const int v = best_value[j];
    block[n] = static_cast<coef>(block[n] < 0 ? -v : v);
    next = from[j];
  }
}

}  // namespace

void rd_quantize_block(const rd_component *rd, uint64_t live, const float *quotients,
                       coef *block) {
  search_block(rd, live, [quotients](int n) { return quotients[n]; }, block);
}

void rd_quantize_block(const rd_component *rd, uint64_t live, const coef *raw,
                       const float *reciprocals, coef *block) {
  search_block(
      rd, live, [raw, reciprocals](int n) { return static_cast<float>(raw[n]) * reciprocals[n]; },
      block);
}

}  // namespace tessera
