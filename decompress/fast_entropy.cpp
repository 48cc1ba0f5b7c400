// Fast-path tables and the 64-bit bit reader shared by both Huffman
// decoders (see fast_entropy.h for how it stays in step with the byte-wise
// reader).
#include "decompress/fast_entropy.h"

using namespace tessera;

namespace tessera {

void use_byte_wise_entropy(jpeg_decompressor *d, bool on) {
  extras_of(common_of(d))->byte_wise_entropy = on ? 1 : 0;
}

void build_fast_table(fast_table *table, huff_decode_table *derived, bool is_dc, int al) {
  table->derived = derived;
  std::memset(table->entry, 0, sizeof table->entry);
  const jpeg_huff_table *source = derived->source_table;
  // Canonical codes again (ISO/IEC 10918-1 Figure C.2); the derived table
  // has already checked the counts.
  uint32_t code = 0;
  int p = 0;
  for (int l = 1; l <= FAST_BITS; l++) {
    for (int i = 0; i < source->counts[l]; i++, p++, code++) {
      int symbol = source->symbols[p];
      int s = is_dc ? symbol : symbol & 15;
      int spare = FAST_BITS - l;  // lookahead bits after the code
      uint32_t first = code << spare;
      for (uint32_t tail = 0; tail < (1u << spare); tail++) {
        uint64_t e = static_cast<uint64_t>(symbol) << 8 | static_cast<uint64_t>(l) << 16;
        if (s == 0 && !is_dc) {
          e |= F_CODE | static_cast<uint64_t>(l);  // end of block, run of 16, EOB run
        } else if (s <= spare) {
          int bits = static_cast<int>(tail >> (spare - s)) & ((1 << s) - 1);
          int value = s == 0 ? 0 : extend_value(bits, s);
          coef stored = is_dc ? static_cast<coef>(value) : shift_coef(value, al);
          e &= ~uint64_t{0xFF00};
          e |= static_cast<uint64_t>((symbol >> 4) + 1) << 8;
          e |= F_VALUE | static_cast<uint64_t>(l + s);
          e |= static_cast<uint64_t>(static_cast<uint16_t>(stored)) << 32;
          e |= static_cast<uint64_t>(fast_step_row(l, s)) << 48;
        } else {
          e |= F_CODE | static_cast<uint64_t>(l);
        }
        table->entry[first + tail] = e;
      }
    }
    code <<= 1;
  }
}

}  // namespace tessera
