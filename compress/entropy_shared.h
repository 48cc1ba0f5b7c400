// Pieces both Huffman encoders share: magnitude categories and turning
// symbol statistics into optimal tables.
#ifndef TESSERA_COMPRESS_ENTROPY_SHARED_H
#define TESSERA_COMPRESS_ENTROPY_SHARED_H

#include "frame/internal.h"

namespace tessera {

// Symbol statistics of one table: 256 symbols plus the entry the table
// generator reserves. 64-bit, so no image is large enough to wrap them.
constexpr int SYMBOL_COUNTERS = 257;

// The largest frequency the table generator merges (ISO/IEC 10918-1 K.2
// leaves the bound to the implementation).
constexpr int64_t HUFF_FREQUENCY_BOUND = 1000000000;

// Number of bits of |v| (ISO/IEC 10918-1 F.1.2.1.1 SSSS): 0 for v = 0.
inline int magnitude_category(int32_t v) {
  uint32_t a = v < 0 ? static_cast<uint32_t>(-static_cast<int64_t>(v)) : static_cast<uint32_t>(v);
#if defined(__GNUC__) || defined(__clang__)
  return a == 0 ? 0 : 32 - __builtin_clz(a);
#else
  int n = 0;
  while (a != 0) {
    n++;
    a >>= 1;
  }
  return n;
#endif
}

// Builds `table` from 64-bit counters (destroyed). Counters above the bound
// the generator considers are first halved, all together, with non-zero
// counts kept at 1 or more, so every symbol seen still gets a code.
void gen_table_from_counters(jpeg_compressor *c, jpeg_huff_table *table,
                             int64_t counters[SYMBOL_COUNTERS]);

}  // namespace tessera

#endif  // TESSERA_COMPRESS_ENTROPY_SHARED_H
