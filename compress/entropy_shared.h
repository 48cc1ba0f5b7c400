// Pieces both Huffman encoders share: the bit writer, magnitude categories
// and turning symbol statistics into optimal tables.
#ifndef TESSERA_COMPRESS_ENTROPY_SHARED_H
#define TESSERA_COMPRESS_ENTROPY_SHARED_H

#include <cstring>

#include "frame/internal.h"
#include "kernels/kernels.h"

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

inline int lowest_bit(uint64_t x) {
#if defined(__GNUC__) || defined(__clang__)
  return __builtin_ctzll(x);
#else
  int n = 0;
  while ((x & 1) == 0) {
    x >>= 1;
    n++;
  }
  return n;
#endif
}

inline int highest_bit(uint64_t x) {
#if defined(__GNUC__) || defined(__clang__)
  return 63 - __builtin_clzll(x);
#else
  int n = 63;
  while ((x >> n) == 0) n--;
  return n;
#endif
}

// The extra bits after a category-n code: the low n bits of v, or of v - 1
// when v is negative (ISO/IEC 10918-1 F.1.2.1).
inline uint32_t extra_bits(int32_t v, int n) {
  return static_cast<uint32_t>(v < 0 ? v - 1 : v) & ((uint32_t{1} << n) - 1);
}

// Entropy-coded bits on their way to the output: a 64-bit accumulator
// written out a whole word at a time, a 0x00 stuffed after every 0xFF byte
// (ISO/IEC 10918-1 F.1.2.3). The caller guarantees room at `out` for what
// it puts, stuffing included.
struct bit_writer {
  uint64_t bits;  // the low `count` are pending; any above them are stale
  int count;      // 0..63
  uint8_t *out;

  // `value` < 2^size, size <= 32.
  inline void put(uint64_t value, int size) {
    int total = count + size;
    if (total < 64) {
      bits = (bits << size) | value;
      count = total;
      return;
    }
    int rest = total - 64;
    write_word((bits << (size - rest)) | (value >> rest));
    bits = value;
    count = rest;
  }

  inline void write_word(uint64_t word) {
    // A byte is 0xFF when its complement is zero.
    uint64_t complement = ~word;
    if (((complement - 0x0101010101010101u) & word & 0x8080808080808080u) == 0) {
#if defined(__GNUC__) || defined(__clang__)
      uint64_t be = __builtin_bswap64(word);
      std::memcpy(out, &be, 8);
      out += 8;
#else
      for (int shift = 56; shift >= 0; shift -= 8) *out++ = static_cast<uint8_t>(word >> shift);
#endif
      return;
    }
    for (int shift = 56; shift >= 0; shift -= 8) {
      uint8_t byte = static_cast<uint8_t>(word >> shift);
      *out++ = byte;
      if (byte == 0xFF) *out++ = 0;
    }
  }

  // Writes out the whole bytes, leaving fewer than 8 bits pending.
  inline void drain() {
    while (count >= 8) {
      count -= 8;
      uint8_t byte = static_cast<uint8_t>(bits >> count);
      *out++ = byte;
      if (byte == 0xFF) *out++ = 0;
    }
  }

  // Completes the last byte with 1-bits (ISO/IEC 10918-1 F.1.2.3) and
  // writes everything out.
  inline void pad() {
    put(0x7F, 7);
    drain();
    count = 0;
  }
};

// The same for a magnitude known to be non-zero.
inline int nonzero_magnitude_category(uint32_t magnitude) {
#if defined(__GNUC__) || defined(__clang__)
  return 32 - __builtin_clz(magnitude);
#else
  return magnitude_category(static_cast<int32_t>(magnitude));
#endif
}

// Builds `table` from 64-bit counters (destroyed). Counters above the bound
// the generator considers are first halved, all together, with non-zero
// counts kept at 1 or more, so every symbol seen still gets a code.
void gen_table_from_counters(jpeg_compressor *c, jpeg_huff_table *table,
                             int64_t counters[SYMBOL_COUNTERS]);

}  // namespace tessera

#endif  // TESSERA_COMPRESS_ENTROPY_SHARED_H
