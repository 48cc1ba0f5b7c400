// The symbol tape: rows of a virtual byte array holding 32-bit entries, an
// MCU's entries never split across rows.
#include "compress/symbol_tape.h"

using namespace tessera;

namespace {

// Large rows: a spilled tape moves in few, long transfers.
constexpr uint32_t ROW_BYTES = TAPE_ROW_ENTRIES * sizeof(uint32_t);

uint32_t *access_row(jpeg_compressor *c, symbol_tape *tape, bool writing) {
  sample_array rows = c->memory->access_virtual_sample_array(common_of(c), tape->rows, tape->row,
                                                             1, writing ? 1 : 0);
  return reinterpret_cast<uint32_t *>(rows[0]);
}

}  // namespace

namespace tessera {

uint64_t frame_block_bound(const jpeg_compressor *c) {
  uint64_t blocks = 0;
  for (int ci = 0; ci < c->component_count; ci++) {
    const jpeg_component *comp = &c->components[ci];
    blocks += static_cast<uint64_t>(
                  jround_up(static_cast<int32_t>(comp->width_in_blocks), comp->h_sampling)) *
              static_cast<uint64_t>(
                  jround_up(static_cast<int32_t>(comp->height_in_blocks), comp->v_sampling));
  }
  return blocks;
}

symbol_tape *request_symbol_tape(jpeg_compressor *c, uint64_t entries, uint32_t mcu_bound) {
  // Each row may leave up to an MCU's room (and the entry saying so) unused.
  const uint64_t usable = TAPE_ROW_ENTRIES - mcu_bound - 1;
  const uint64_t rows = entries / usable + 2;
  if (rows > UINT32_MAX) return nullptr;
  auto *tape = alloc_small<symbol_tape>(c, POOL_IMAGE);
  tape->rows = c->memory->request_virtual_sample_array(
      common_of(c), POOL_IMAGE, 0, ROW_BYTES / sizeof(sample), static_cast<uint32_t>(rows), 1);
  tape->row_count = static_cast<uint32_t>(rows);
  tape->mcu_bound = mcu_bound;
  tape->row = 0;
  tape->offset = 0;
  tape->base = nullptr;
  tape->complete = false;
  return tape;
}

void rewind_symbol_tape(jpeg_compressor *c, symbol_tape *tape, bool writing) {
  tape->row = 0;
  tape->offset = 0;
  tape->base = access_row(c, tape, writing);
  if (writing) tape->complete = true;
}

uint32_t *tape_room_in_next_row(jpeg_compressor *c, symbol_tape *tape) {
  tape->base[tape->offset] = TAPE_NEXT_ROW;
  if (tape->row + 1 >= tape->row_count) {
    tape->complete = false;
    return nullptr;
  }
  tape->row++;
  tape->offset = 0;
  tape->base = access_row(c, tape, true);
  return tape->base;
}

const uint32_t *tape_next_row(jpeg_compressor *c, symbol_tape *tape) {
  tape->row++;
  tape->offset = 0;
  tape->base = access_row(c, tape, false);
  return tape->base;
}

}  // namespace tessera
