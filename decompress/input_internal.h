// Pieces shared by the input side of decompression: the marker reader's
// private record (its handlers live in two sources), the working copy of the
// source position that every parser reads through, the bit-reading helpers
// of both Huffman decoders, and the full-size component geometry.
//
// Everything here is trivially destructible: a fatal error may leave any of
// these frames by longjmp or by a throw.
#ifndef TESSERA_DECOMPRESS_INPUT_INTERNAL_H
#define TESSERA_DECOMPRESS_INPUT_INTERNAL_H

#include "frame/internal.h"

namespace tessera {

// ---- Marker codes (ISO/IEC 10918-1 Table B.1) ----
enum marker_code : int {
  M_SOF0 = 0xC0,
  M_SOF1 = 0xC1,
  M_SOF2 = 0xC2,
  M_DHT = 0xC4,
  M_SOF9 = 0xC9,
  M_SOF10 = 0xCA,
  M_DAC = 0xCC,
  M_RST0 = 0xD0,
  M_RST7 = 0xD7,
  M_SOI = 0xD8,
  M_EOI = 0xD9,
  M_SOS = 0xDA,
  M_DQT = 0xDB,
  M_DNL = 0xDC,
  M_DRI = 0xDD,
  M_APP0 = 0xE0,
  M_APP14 = 0xEE,
  M_APP15 = 0xEF,
  M_COM = 0xFE,
  M_TEM = 0x01
};

// ---- The marker reader's record ----
struct marker_reader_impl {
  marker_reader pub;
  marker_handler com_handler;
  marker_handler appn_handlers[16];
  uint32_t com_save_limit;
  uint32_t appn_save_limits[16];
  jpeg_saved_marker *current_saved_marker;
  uint32_t saved_bytes_read;
  // Last node of the saved list: appending stays constant time however many
  // segments a file holds. Valid only while the record's list is non-empty.
  jpeg_saved_marker *saved_tail;
};

inline marker_reader_impl *marker_reader_of(jpeg_decompressor *d) {
  return reinterpret_cast<marker_reader_impl *>(d->marker_reader);
}

// ---- Reading through the source with a commit point ----
// Parsers read from working copies of the source position and store them
// back only at commit points, so a suspension restarts the parser at the
// last commit with every byte still in the source.
struct source_cursor {
  jpeg_decompressor *decompressor;
  const uint8_t *next;
  size_t left;

  explicit source_cursor(jpeg_decompressor *d)
      : decompressor(d), next(d->source->next_byte), left(d->source->bytes_left) {}

  // Makes at least one byte available; false when the source suspends.
  bool fill() {
    if (left != 0) return true;
    jpeg_source *src = decompressor->source;
    if (!src->refill(decompressor)) return false;
    next = src->next_byte;
    left = src->bytes_left;
    return left != 0;
  }
  bool byte(int &value) {
    if (!fill()) return false;
    value = *next++;
    left--;
    return true;
  }
  // Two bytes, high byte first.
  bool u16(int &value) {
    int high, low;
    if (!byte(high) || !byte(low)) return false;
    value = (high << 8) | low;
    return true;
  }
  void commit() {
    decompressor->source->next_byte = next;
    decompressor->source->bytes_left = left;
  }
};

// Finds the next marker, counting skipped bytes; false when suspended.
bool next_marker(jpeg_decompressor *d);

// Built-in marker handlers.
jbool skip_marker_segment(jpeg_decompressor *d);
jbool scan_app0_app14(jpeg_decompressor *d);
jbool save_marker_segment(jpeg_decompressor *d);

// ---- Bit reading for the Huffman decoders ----
// Working copy of the bit reader for one MCU; committed only when the whole
// MCU has decoded. The buffer is unsigned so that shifts wrap.
struct bit_cursor {
  bit_reader_state state;
  uint32_t buffer;
  int count;

  bit_cursor(jpeg_decompressor *d, int32_t saved_buffer, int saved_count) {
    state.next_byte = d->source->next_byte;
    state.bytes_left = d->source->bytes_left;
    state.bit_buffer = saved_buffer;
    state.bit_count = saved_count;
    state.decompressor = d;
    buffer = static_cast<uint32_t>(saved_buffer);
    count = saved_count;
  }

  // Makes n (at most 25) bits available; false when the source suspends.
  bool need(int n) {
    if (count >= n) return true;
    return refill(n);
  }
  bool refill(int n) {
    if (!jpeg_fill_bit_buffer(&state, static_cast<int32_t>(buffer), count, n)) return false;
    buffer = static_cast<uint32_t>(state.bit_buffer);
    count = state.bit_count;
    return true;
  }
  // n in 1..16, with n bits available.
  int peek(int n) const {
    return static_cast<int>((buffer >> (count - n)) & ((1u << n) - 1u));
  }
  int take(int n) {
    int v = peek(n);
    count -= n;
    return v;
  }
  // Stores the position and the bits back as the decoder's committed state.
  void commit(int32_t *saved_buffer, int *saved_count) const {
    state.decompressor->source->next_byte = state.next_byte;
    state.decompressor->source->bytes_left = state.bytes_left;
    *saved_buffer = static_cast<int32_t>(buffer);
    *saved_count = count;
  }
};

// Decodes one Huffman symbol; -1 when the source suspends.
inline int decode_symbol(bit_cursor &c, huff_decode_table *table) {
  if (c.count < 8) {
    if (!c.refill(0)) return -1;
    if (c.count < 8) {
      int s = jpeg_huff_decode(&c.state, static_cast<int32_t>(c.buffer), c.count, table, 1);
      if (s < 0) return -1;
      c.buffer = static_cast<uint32_t>(c.state.bit_buffer);
      c.count = c.state.bit_count;
      return s;
    }
  }
  int look = c.peek(8);
  int length = table->look_length[look];
  if (length != 0) {
    c.count -= length;
    return table->look_symbol[look];
  }
  int s = jpeg_huff_decode(&c.state, static_cast<int32_t>(c.buffer), c.count, table, 9);
  if (s < 0) return -1;
  c.buffer = static_cast<uint32_t>(c.state.bit_buffer);
  c.count = c.state.bit_count;
  return s;
}

// The value of an s-bit magnitude category (ISO/IEC 10918-1 F.2.2.1), s 1..15.
inline int extend_value(int r, int s) {
  return r < (1 << (s - 1)) ? r - (1 << s) + 1 : r;
}

// A DC prediction plus a difference, wrapping instead of overflowing.
inline int add_wrapping(int a, int b) {
  return static_cast<int>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// A coefficient shifted left by the point transform, wrapping.
inline coef shift_coef(int value, int al) {
  return static_cast<coef>(static_cast<uint16_t>(static_cast<uint32_t>(value) << al));
}

// Restart processing shared by both Huffman decoders: drops the unused bits,
// takes the restart marker and resets the predictions. False when suspended.
bool handle_restart(jpeg_decompressor *d, int *saved_bit_count, int *dc_predictions,
                    uint32_t *restarts_left);

// MCUs from the next one on that the progressive decoder knows will change
// nothing: the rest of an end-of-band run of a first AC scan, up to the
// next restart. 0 for any other decoder or state.
uint32_t unchanged_mcus_ahead(jpeg_decompressor *d);
// Whether the entropy decoder may have changed a coefficient since the
// last call (always true for sequential decoding); clears the record.
bool blocks_changed(jpeg_decompressor *d);
// Passes over n <= unchanged_mcus_ahead(d) of them as decoding would.
void pass_unchanged_mcus(jpeg_decompressor *d, uint32_t n);
// Decodes up to n consecutive blocks of a single-component scan as decode_mcu
// would one after another, in one go where that is cheaper; returns how many
// were decoded (0 when the next one wants the per-MCU path: a restart, a
// marker, the end of the buffer, or a decoder without such a path).
uint32_t decode_block_run(jpeg_decompressor *d, coef_block *blocks, uint32_t n);

// ---- Component geometry ----
// Sets every component to full-size decoding with all coefficients needed,
// as the first SOS leaves them.
void set_full_size_geometry(jpeg_decompressor *d);

}  // namespace tessera

#endif  // TESSERA_DECOMPRESS_INPUT_INTERNAL_H
