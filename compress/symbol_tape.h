// The symbols a statistics pass counts, kept in order so that the output
// pass after it emits them once the optimal tables are known instead of
// coding every block again (and, for a one-scan file, without keeping the
// blocks at all). The tape is a virtual array of bytes: in memory when the
// budget allows, otherwise spilled in whole rows, each written once and
// read back once per pass.
#ifndef TESSERA_COMPRESS_SYMBOL_TAPE_H
#define TESSERA_COMPRESS_SYMBOL_TAPE_H

#include "frame/internal.h"

namespace tessera {

// One entry per code: extra bits (16) << 16 | table (3) << 13 | size (5) << 8
// | symbol (8). Tables 0..3 are the DC slots, 4..7 the AC slots. A size of
// 31 marks a control entry, told apart by its symbol byte.
constexpr uint32_t TAPE_CONTROL = 31u << 8;
constexpr uint32_t TAPE_MCU_END = TAPE_CONTROL;           // the MCU's entries end here
constexpr uint32_t TAPE_NEXT_ROW = TAPE_CONTROL | 0xFF;   // the tape goes on in the next row
constexpr uint32_t TAPE_RAW_BITS = TAPE_CONTROL | 0x40;   // | count 1..16, bits above
constexpr uint32_t TAPE_RESTART = TAPE_CONTROL | 0x80;    // | marker index 0..7
constexpr int TAPE_AC_TABLES = 4;

inline uint32_t tape_code(int table, int symbol, uint32_t extra, int size) {
  return extra << 16 | static_cast<uint32_t>(table) << 13 | static_cast<uint32_t>(size) << 8 |
         static_cast<uint32_t>(symbol);
}

// `count` 1..16 bits.
inline uint32_t tape_raw_bits(uint32_t bits, int count) {
  return bits << 16 | TAPE_RAW_BITS | static_cast<uint32_t>(count);
}

struct symbol_tape {
  virt_sample_array rows;
  uint32_t row_count;
  uint32_t mcu_bound;  // entries one MCU may take, its end entry included
  uint32_t row;        // the row being written or read
  uint32_t offset;     // entries into it
  uint32_t *base;      // the row in memory
  bool complete;       // every MCU since the rewind is on the tape
};

// Requests a tape of room for `entries` entries in MCUs of at most
// `mcu_bound` entries each; before the virtual arrays are realized.
symbol_tape *request_symbol_tape(jpeg_compressor *c, uint64_t entries, uint32_t mcu_bound);

// Back to the start, for writing or for reading what was written.
void rewind_symbol_tape(jpeg_compressor *c, symbol_tape *tape, bool writing);

constexpr uint32_t TAPE_ROW_ENTRIES = 65536 / sizeof(uint32_t);

uint32_t *tape_room_in_next_row(jpeg_compressor *c, symbol_tape *tape);
const uint32_t *tape_next_row(jpeg_compressor *c, symbol_tape *tape);

// Room for the next MCU's entries (`mcu_bound` of them), or null once the
// tape is full: it is then incomplete and the pass goes on without it.
inline uint32_t *tape_room(jpeg_compressor *c, symbol_tape *tape) {
  if (!tape->complete) return nullptr;
  if (tape->offset + tape->mcu_bound + 1 > TAPE_ROW_ENTRIES) return tape_room_in_next_row(c, tape);
  return tape->base + tape->offset;
}
inline void tape_written(symbol_tape *tape, const uint32_t *end) {
  tape->offset = static_cast<uint32_t>(end - tape->base);
}

// The next MCU's entries, ending at TAPE_MCU_END.
inline const uint32_t *tape_next_mcu(jpeg_compressor *c, symbol_tape *tape) {
  const uint32_t *at = tape->base + tape->offset;
  return *at == TAPE_NEXT_ROW ? tape_next_row(c, tape) : at;
}
inline void tape_read(symbol_tape *tape, const uint32_t *end) {
  tape->offset = static_cast<uint32_t>(end - tape->base);
}

// The number of blocks a scan of the frame may visit at most: every
// component's blocks, in whole MCUs.
uint64_t frame_block_bound(const jpeg_compressor *c);

}  // namespace tessera

#endif  // TESSERA_COMPRESS_SYMBOL_TAPE_H
