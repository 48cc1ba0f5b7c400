// The fast path of both Huffman decoders: a lookup table that resolves a
// code and, where they fit, its value bits in one step, and a 64-bit bit
// reader that takes eight bytes at a time from the source's buffer.
//
// The fast reader decides nothing the byte-wise reader of
// `jpeg_fill_bit_buffer` would decide differently. It runs only on input
// already in the source's buffer, never asks the source for more, and hands
// back to the byte-wise path (which then decodes the whole MCU again from
// its start) wherever that path could do something else than shift in data
// bytes and meet the marker after them: zero bits past a marker, the end of
// the buffer, a bad code, a warning.
// Alongside its own bits it keeps the count the byte-wise reader would hold
// (that reader tops up to 25 bits or more whenever a code or value finds
// too few), so that after each MCU it can give back the bytes it read ahead
// and leave the source position and bit buffer exactly as the byte-wise
// path leaves them. Suspension points, restart handling and the count of
// skipped bytes therefore stay the same whichever path decoded an MCU.
#ifndef TESSERA_DECOMPRESS_FAST_ENTROPY_H
#define TESSERA_DECOMPRESS_FAST_ENTROPY_H

#include "decompress/input_internal.h"

namespace tessera {

// Keeps a record's entropy decoders on the byte-wise path alone (tests and
// the fuzz target that compares the two paths). Read when a scan starts.
void use_byte_wise_entropy(jpeg_decompressor *d, bool on);
inline bool fast_entropy_allowed(jpeg_decompressor *d) {
  return extras_of(common_of(d))->byte_wise_entropy == 0;
}

// Bits of lookahead the fast table resolves in one step.
constexpr int FAST_BITS = 10;

// One entry per FAST_BITS-bit prefix of the input:
//   bits  0..7   bits the entry consumes (code, plus value bits with F_VALUE)
//   bits  8..15  the symbol; with F_VALUE its run of zeros plus one instead
//   bits 16..23  the code length, 1..FAST_BITS (0: longer code or none)
//   bits 24..31  flags
//   bits 32..47  the value (extended, shifted by the scan's Al), with F_VALUE
//   bits 48..63  the entry's row in fast_steps, with F_VALUE
enum : uint64_t {
  F_VALUE = uint64_t{1} << 24,  // value resolved: a coefficient or DC difference
  F_CODE = uint64_t{1} << 25,   // code resolved, value bits (if any) still to read
};

struct fast_table {
  uint64_t entry[1 << FAST_BITS];
  huff_decode_table *derived;  // for codes longer than FAST_BITS
};

// Builds the fast table of a derived table. DC tables give differences and
// AC tables coefficients shifted left by al, where the value bits fit in
// the lookahead and number at most largest_size; AC symbols without value
// bits are F_CODE entries, and so are codes whose values do not fit.
void build_fast_table(fast_table *table, huff_decode_table *derived, bool is_dc, int al,
                      int largest_size = 15);

// The byte-wise reader's bit count after a code of length l followed by s
// value bits, from count c: fast_steps.next[(l * 16 + s) * 33 + c]. That
// reader tops up (to the largest count of at most 32 its byte alignment
// allows, so at least 25 bits) whenever a request finds fewer bits than it
// wants: decode_symbol wants 8 before its lookahead, a code longer than 8
// bits then wants 9 at once and 1 for each further bit, and value bits want
// their own number.
struct fast_step_table {
  uint8_t next[17 * 16 * 33];
  constexpr fast_step_table() : next() {
    for (int l = 1; l <= 16; l++) {
      for (int s = 0; s < 16; s++) {
        for (int c0 = 0; c0 <= 32; c0++) {
          int c = c0;
          auto want = [&c](int n, int take) {
            if (c < n) c += (32 - c) & ~7;
            c -= take;
          };
          want(8, 0);
          if (l <= 8) {
            want(0, l);
          } else {
            want(9, 9);
            for (int i = 9; i < l; i++) want(1, 1);
          }
          want(s, s);
          next[(l * 16 + s) * 33 + c0] = static_cast<uint8_t>(c);
        }
      }
    }
  }
};

inline constexpr fast_step_table fast_steps{};

inline int fast_step_row(int length, int size) { return (length * 16 + size) * 33; }

inline uint64_t load_big_endian64(const uint8_t *p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return v;
#else
  return __builtin_bswap64(v);
#endif
}

// Whether any of the eight bytes is 0xFF (a zero byte of the complement).
inline bool has_ff_byte(uint64_t v) {
  uint64_t t = ~v;
  return ((t - 0x0101010101010101u) & ~t & 0x8080808080808080u) != 0;
}

class fast_bits {
 public:
  uint64_t buffer;  // next bit at the top; `available` bits are valid
  int available;
  int count;  // what the byte-wise reader would hold

  fast_bits(jpeg_decompressor *d, int32_t saved_buffer, int saved_count)
      : available(saved_count), count(saved_count) {
    buffer = saved_count == 0
                 ? 0
                 : static_cast<uint64_t>(static_cast<uint32_t>(saved_buffer)) << (64 - saved_count);
    next_ = d->source->next_byte;
    end_ = next_ + d->source->bytes_left;
  }

  // At least 32 bits, enough for any code with its value bits; false when
  // only the byte-wise path may go on. The byte-wise reader's count may run
  // ahead of the bits held here: commit() settles the difference.
  bool ensure() {
    if (available >= 32) return true;
    if (end_ - next_ >= 8) {
      uint64_t w = load_big_endian64(next_);
      if (!has_ff_byte(w)) {
        // Bits past the whole bytes taken repeat the next byte, which the
        // next refill puts in the same place, so they need no clearing.
        buffer |= w >> available;
        int n = (63 - available) >> 3;
        next_ += n;
        available += n << 3;
        return true;
      }
    }
    return refill_bytewise();
  }

  // At least FAST_BITS bits: enough to look up an entry, and to take an
  // F_VALUE one. Anything else wants ensure() first, which only adds bits
  // after these.
  bool ensure_lookahead() { return available >= FAST_BITS || ensure(); }

  int peek_index() const { return static_cast<int>(buffer >> (64 - FAST_BITS)); }
  int peek(int n) const { return static_cast<int>(buffer >> (64 - n)); }
  void consume(int n) {
    buffer <<= n;
    available -= n;
  }

  // An F_VALUE entry: consumes it and returns its value.
  coef take_value(uint64_t e) {
    consume(static_cast<int>(e & 0xFF));
    count = fast_steps.next[(e >> 48) + static_cast<unsigned>(count)];
    return static_cast<coef>(static_cast<uint16_t>(e >> 32));
  }
  // An F_VALUE entry's run of zeros plus one.
  static unsigned run_plus_one(uint64_t e) { return static_cast<unsigned>(e >> 8) & 0xFF; }

  // A want of `want` bits followed by taking `take`, as bit_cursor::need
  // and take do it.
  void step(int want, int take) {
    if (count < want) count += (32 - count) & ~7;
    count -= take;
  }

  // One bit, as bits(1) but cheaper: a one-bit want tops up only an empty
  // count, to 32.
  int bit() {
    count = (count - 1) & 31;
    int v = static_cast<int>(buffer >> 63);
    consume(1);
    return v;
  }

  // n bits (1..16) as an unsigned number; ensure() must have held since
  // fewer than 32 bits were consumed.
  int bits(int n) {
    step(n, n);
    int v = peek(n);
    consume(n);
    return v;
  }

  // An F_CODE entry: consumes its code and returns its symbol.
  int take_code(uint64_t e) {
    int length = static_cast<int>((e >> 16) & 0xFF);
    consume(length);
    count = fast_steps.next[fast_step_row(length, 0) + count];
    return static_cast<int>((e >> 8) & 0xFF);
  }

  // The symbol at the input, consuming its code. False for a code of more
  // than 16 bits (the byte-wise path warns about it). ensure() must hold,
  // and the entry at the input must not be an F_VALUE one.
  bool symbol(const fast_table *t, int *symbol) {
    uint64_t e = t->entry[peek_index()];
    if ((e & F_CODE) == 0) return long_symbol(t, symbol);
    *symbol = take_code(e);
    return true;
  }

  // Whether commit() would succeed here without reading further: the
  // bits the byte-wise reader would hold are all held, none of them
  // padding. A reader that stays settled between blocks may go on to the
  // next block and commit once after several.
  bool settled() const { return available - padding_ >= count; }

  // Leaves the source position and the saved bit buffer as the byte-wise
  // reader would after the same bits; false (nothing stored) when that
  // reader would have met a marker or the end of the buffer.
  bool commit(jpeg_decompressor *d, int32_t *saved_buffer, int *saved_count);

 private:
  const uint8_t *next_, *end_;
  bool stuffed_ = false;  // an FF 00 pair was read
  int marker_ = 0;        // code of the marker the data ends at, once seen
  int padding_ = 0;       // zero bits added past the data
  bool refill_bytewise();
  bool take_byte();
  bool long_symbol(const fast_table *t, int *symbol);
};

// One data byte: a plain byte or a stuffed FF 00 pair. Anything else (a
// marker, fill bytes, the end of the buffer) is left for the byte-wise path.
inline bool fast_bits::take_byte() {
  if (marker_ != 0 || next_ == end_) return false;
  uint64_t byte = *next_;
  const uint8_t *after = next_ + 1;
  if (byte == 0xFF) {
    // Fill bytes, then a stuffed zero or a marker code, as the byte-wise
    // reader takes them; the buffer's end leaves the decision to it.
    while (after != end_ && *after == 0xFF) after++;
    if (after == end_) return false;
    if (*after != 0) {
      // Data ends here. The marker is not taken unless the byte-wise
      // reader would have reached it (see commit).
      marker_ = *after;
      return false;
    }
    after++;
    stuffed_ = true;
  }
  next_ = after;
  buffer = (buffer & ~(~uint64_t{0} >> available)) | byte << (56 - available);
  available += 8;
  return true;
}

inline bool fast_bits::refill_bytewise() {
  while (available <= 56 && take_byte()) {
  }
  if (marker_ != 0 && available < 32) {
    // Past the data, zero bits, as the byte-wise reader supplies them. It
    // warns when it does, so an MCU that uses them is left to it (commit
    // fails); one that does not has looked at them only as lookahead.
    padding_ += 32;
    available += 32;
  }
  return available >= 32;
}

inline bool fast_bits::long_symbol(const fast_table *t, int *symbol) {
  const huff_decode_table *d = t->derived;
  for (int l = FAST_BITS + 1; l <= 16; l++) {
    int32_t code = static_cast<int32_t>(buffer >> (64 - l));
    if (code <= d->max_code[l]) {
      consume(l);
      count = fast_steps.next[fast_step_row(l, 0) + count];
      *symbol = d->source_table->symbols[code + d->value_offset[l]];
      return true;
    }
  }
  return false;
}

inline bool fast_bits::commit(jpeg_decompressor *d, int32_t *saved_buffer, int *saved_count) {
  int data = available - padding_;  // data bits still held
  if (data < 0) return false;
  // The byte-wise reader may hold bits not read here yet: read them, as it
  // would have. It holds at most 32, so they fit.
  while (data < count && take_byte()) data += 8;
  const uint8_t *p;
  int held;
  if (data < count) {
    // Unless the data ended, the source must give more first.
    if (marker_ == 0) return false;
    // The byte-wise reader met the marker: it has read it (with any fill
    // bytes) and holds every data bit up to it.
    d->pending_marker = marker_;
    p = next_;
    while (*p == 0xFF) p++;
    p++;
    held = data;
  } else {
    // Give back the whole bytes read past its position. A 00 after an FF
    // ends a stuffed unit, with any fill bytes before it (no data unit ends
    // in FF); everything given back was read in this MCU.
    const uint8_t *start = d->source->next_byte;  // where this MCU began
    p = next_;
    held = count;
    int extra = (data - count) >> 3;
    if (!stuffed_) {
      p -= extra;
    } else {
      for (; extra > 0; extra--) {
        --p;
        if (*p == 0 && p > start && p[-1] == 0xFF) {
          --p;
          while (p > start && p[-1] == 0xFF) --p;
        }
      }
    }
  }
  d->source->next_byte = p;
  d->source->bytes_left = static_cast<size_t>(end_ - p);
  *saved_buffer = held == 0 ? 0 : static_cast<int32_t>(static_cast<uint32_t>(buffer >> (64 - held)));
  *saved_count = held;
  return true;
}

}  // namespace tessera

#endif  // TESSERA_DECOMPRESS_FAST_ENTROPY_H
