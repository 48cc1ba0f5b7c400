// Progressive Huffman encoding (ISO/IEC 10918-1 G.1.2): DC first and
// refinement scans, AC first and refinement scans with end-of-band runs and
// buffered correction bits, and statistics for optimal tables.
#include <cstring>

#include "compress/entropy_shared.h"

using namespace tessera;

namespace {

// The longest end-of-band run: EOB14 with 14 extra bits.
constexpr uint32_t MAX_EOB_RUN = 0x7FFF;
// Correction bits of a pending run, one per byte. A run is sent once more
// than 937 bits wait; a block adds at most 63, so the buffer never overflows.
constexpr uint32_t CORRECTION_BUFFER_SIZE = 1000;
constexpr uint32_t CORRECTION_SEND_ABOVE = CORRECTION_BUFFER_SIZE - BLOCK_COEFS + 1;

struct phuff_encoder {
  entropy_encoder pub;
  jbool collect_statistics;
  uint8_t *next_out;
  size_t space_left;
  uint32_t pending_bits;
  int pending_bit_count;
  jpeg_compressor *compressor;
  int dc_predictions[SCAN_COMPONENT_LIMIT];
  int ac_table_slot;
  uint32_t eob_run;
  uint32_t correction_bit_count;
  uint8_t *correction_bits;
  uint32_t restarts_left;
  int restart_index;
  huff_encode_table *derived_tables[HUFF_TABLE_SLOTS];
  int64_t *symbol_counts[HUFF_TABLE_SLOTS];
};

phuff_encoder *encoder_of(jpeg_compressor *c) {
  return reinterpret_cast<phuff_encoder *>(c->entropy_encoder);
}

// This encoder writes only from passes that cannot suspend.
void emit_byte(phuff_encoder *enc, int value) {
  *enc->next_out++ = static_cast<uint8_t>(value);
  if (--enc->space_left == 0) {
    jpeg_destination *dest = enc->compressor->destination;
    if (!dest->flush_full(enc->compressor)) fail(enc->compressor, MSG_CANT_SUSPEND);
    enc->next_out = dest->next_out;
    enc->space_left = dest->space_left;
  }
}

void emit_bits(phuff_encoder *enc, uint32_t code, int size) {
  if (size == 0) fail(enc->compressor, MSG_HUFF_MISSING_CODE);
  if (enc->collect_statistics) return;
  uint32_t bits = code & ((uint32_t{1} << size) - 1);
  int count = enc->pending_bit_count + size;
  bits = (bits << (24 - count)) | enc->pending_bits;
  while (count >= 8) {
    int byte = static_cast<int>((bits >> 16) & 0xFF);
    emit_byte(enc, byte);
    if (byte == 0xFF) emit_byte(enc, 0);
    bits = (bits << 8) & 0xFFFFFF;
    count -= 8;
  }
  enc->pending_bits = bits;
  enc->pending_bit_count = count;
}

void flush_bits(phuff_encoder *enc) {
  emit_bits(enc, 0x7F, 7);
  enc->pending_bits = 0;
  enc->pending_bit_count = 0;
}

void emit_symbol(phuff_encoder *enc, int slot, int symbol) {
  if (enc->collect_statistics) {
    enc->symbol_counts[slot][symbol]++;
  } else {
    const huff_encode_table *table = enc->derived_tables[slot];
    emit_bits(enc, table->code[symbol], table->code_length[symbol]);
  }
}

void emit_buffered_bits(phuff_encoder *enc, const uint8_t *bits, uint32_t count) {
  if (enc->collect_statistics) return;
  for (uint32_t i = 0; i < count; i++) emit_bits(enc, bits[i], 1);
}

// Sends the pending end-of-band run and the correction bits it carries.
void emit_eob_run(phuff_encoder *enc) {
  if (enc->eob_run == 0) return;
  int n = magnitude_category(static_cast<int32_t>(enc->eob_run)) - 1;
  if (n > 14) fail(enc->compressor, MSG_HUFF_MISSING_CODE);
  emit_symbol(enc, enc->ac_table_slot, n << 4);
  if (n > 0) emit_bits(enc, enc->eob_run, n);
  enc->eob_run = 0;
  emit_buffered_bits(enc, enc->correction_bits, enc->correction_bit_count);
  enc->correction_bit_count = 0;
}

void emit_restart(phuff_encoder *enc, int restart_index) {
  jpeg_compressor *c = enc->compressor;
  emit_eob_run(enc);
  if (!enc->collect_statistics) {
    flush_bits(enc);
    emit_byte(enc, 0xFF);
    emit_byte(enc, 0xD0 + restart_index);
  }
  if (c->spectral_start == 0) {
    for (int ci = 0; ci < c->scan_component_count; ci++) enc->dc_predictions[ci] = 0;
  } else {
    enc->eob_run = 0;
    enc->correction_bit_count = 0;
  }
}

// Steps around every MCU: load the destination window, restart marker.
phuff_encoder *begin_mcu(jpeg_compressor *c) {
  phuff_encoder *enc = encoder_of(c);
  enc->next_out = c->destination->next_out;
  enc->space_left = c->destination->space_left;
  if (c->restart_interval != 0 && enc->restarts_left == 0) emit_restart(enc, enc->restart_index);
  return enc;
}

jbool end_mcu(jpeg_compressor *c, phuff_encoder *enc) {
  c->destination->next_out = enc->next_out;
  c->destination->space_left = enc->space_left;
  if (c->restart_interval != 0) {
    if (enc->restarts_left == 0) {
      enc->restarts_left = c->restart_interval;
      enc->restart_index = (enc->restart_index + 1) & 7;
    }
    enc->restarts_left--;
  }
  return 1;
}

// The low bits of v, or of v - 1 when negative.
inline uint32_t extra_bits(int32_t v) { return static_cast<uint32_t>(v < 0 ? v - 1 : v); }

jbool encode_mcu_dc_first(jpeg_compressor *c, block_row *mcu_blocks) {
  phuff_encoder *enc = begin_mcu(c);
  int al = c->approx_low;
  for (int b = 0; b < c->blocks_in_mcu; b++) {
    int ci = c->mcu_block_owner[b];
    const jpeg_component *comp = c->scan_components[ci];
    // Point transform: an arithmetic shift (ISO/IEC 10918-1 G.1.2.1).
    int32_t v = static_cast<int32_t>(mcu_blocks[b][0][0]) >> al;
    int32_t diff = v - enc->dc_predictions[ci];
    enc->dc_predictions[ci] = v;
    int n = magnitude_category(diff);
    if (n > 11) fail(c, MSG_BAD_DCT_COEF);
    emit_symbol(enc, comp->dc_table_index, n);
    if (n > 0) emit_bits(enc, extra_bits(diff), n);
  }
  return end_mcu(c, enc);
}

jbool encode_mcu_dc_refine(jpeg_compressor *c, block_row *mcu_blocks) {
  phuff_encoder *enc = begin_mcu(c);
  int al = c->approx_low;
  for (int b = 0; b < c->blocks_in_mcu; b++)
    emit_bits(enc, static_cast<uint32_t>((static_cast<int32_t>(mcu_blocks[b][0][0]) >> al) & 1), 1);
  return end_mcu(c, enc);
}

jbool encode_mcu_ac_first(jpeg_compressor *c, block_row *mcu_blocks) {
  phuff_encoder *enc = begin_mcu(c);
  const coef *block = mcu_blocks[0][0];
  int al = c->approx_low;
  int run = 0;
  for (int k = c->spectral_start; k <= c->spectral_end; k++) {
    int32_t v = block[zigzag_to_natural[k]];
    if (v == 0) {
      run++;
      continue;
    }
    // The point transform divides the magnitude, truncating toward zero.
    int32_t t = (v < 0 ? -v : v) >> al;
    if (t == 0) {
      run++;
      continue;
    }
    uint32_t extra = v < 0 ? ~static_cast<uint32_t>(t) : static_cast<uint32_t>(t);
    emit_eob_run(enc);
    while (run > 15) {
      emit_symbol(enc, enc->ac_table_slot, 0xF0);
      run -= 16;
    }
    int n = magnitude_category(t);
    if (n > 10) fail(c, MSG_BAD_DCT_COEF);
    emit_symbol(enc, enc->ac_table_slot, (run << 4) + n);
    emit_bits(enc, extra, n);
    run = 0;
  }
  if (run > 0) {
    enc->eob_run++;
    if (enc->eob_run == MAX_EOB_RUN) emit_eob_run(enc);
  }
  return end_mcu(c, enc);
}

jbool encode_mcu_ac_refine(jpeg_compressor *c, block_row *mcu_blocks) {
  phuff_encoder *enc = begin_mcu(c);
  const coef *block = mcu_blocks[0][0];
  int al = c->approx_low;
  int ss = c->spectral_start;
  int se = c->spectral_end;

  // Magnitudes after the point transform, and the last newly non-zero one.
  int32_t magnitude[BLOCK_COEFS];
  int eob = 0;
  for (int k = ss; k <= se; k++) {
    int32_t v = block[zigzag_to_natural[k]];
    magnitude[k] = (v < 0 ? -v : v) >> al;
    if (magnitude[k] == 1) eob = k;
  }

  int run = 0;
  uint32_t pending = 0;
  // This block's correction bits follow those already waiting for the run.
  uint8_t *block_bits = enc->correction_bits + enc->correction_bit_count;
  for (int k = ss; k <= se; k++) {
    int32_t t = magnitude[k];
    if (t == 0) {
      run++;
      continue;
    }
    while (run > 15 && k <= eob) {
      emit_eob_run(enc);
      emit_symbol(enc, enc->ac_table_slot, 0xF0);
      run -= 16;
      emit_buffered_bits(enc, block_bits, pending);
      block_bits = enc->correction_bits;
      pending = 0;
    }
    if (t > 1) {
      // Already non-zero: one correction bit, sent after the next symbol.
      block_bits[pending++] = static_cast<uint8_t>(t & 1);
      continue;
    }
    emit_eob_run(enc);
    emit_symbol(enc, enc->ac_table_slot, (run << 4) + 1);
    emit_bits(enc, block[zigzag_to_natural[k]] < 0 ? 0 : 1, 1);
    emit_buffered_bits(enc, block_bits, pending);
    block_bits = enc->correction_bits;
    pending = 0;
    run = 0;
  }
  if (run > 0 || pending > 0) {
    enc->eob_run++;
    enc->correction_bit_count += pending;
    if (enc->eob_run == MAX_EOB_RUN || enc->correction_bit_count > CORRECTION_SEND_ABOVE)
      emit_eob_run(enc);
  }
  return end_mcu(c, enc);
}

void finish_pass(jpeg_compressor *c) {
  phuff_encoder *enc = encoder_of(c);
  enc->next_out = c->destination->next_out;
  enc->space_left = c->destination->space_left;
  emit_eob_run(enc);
  flush_bits(enc);
  c->destination->next_out = enc->next_out;
  c->destination->space_left = enc->space_left;
}

void finish_pass_gather(jpeg_compressor *c) {
  phuff_encoder *enc = encoder_of(c);
  emit_eob_run(enc);
  bool is_dc = c->spectral_start == 0;
  bool done[HUFF_TABLE_SLOTS] = {};
  for (int ci = 0; ci < c->scan_component_count; ci++) {
    const jpeg_component *comp = c->scan_components[ci];
    if (is_dc && c->approx_high != 0) continue;
    int slot = is_dc ? comp->dc_table_index : comp->ac_table_index;
    if (done[slot]) continue;
    jpeg_huff_table **table = is_dc ? &c->dc_huff_tables[slot] : &c->ac_huff_tables[slot];
    if (*table == nullptr) *table = jpeg_alloc_huff_table(common_of(c));
    gen_table_from_counters(c, *table, enc->symbol_counts[slot]);
    done[slot] = true;
  }
}

void start_pass(jpeg_compressor *c, jbool gather) {
  phuff_encoder *enc = encoder_of(c);
  enc->collect_statistics = gather ? 1 : 0;
  bool is_dc = c->spectral_start == 0;
  if (c->approx_high == 0) {
    enc->pub.encode_mcu = is_dc ? encode_mcu_dc_first : encode_mcu_ac_first;
  } else if (is_dc) {
    enc->pub.encode_mcu = encode_mcu_dc_refine;
  } else {
    enc->pub.encode_mcu = encode_mcu_ac_refine;
    if (enc->correction_bits == nullptr)
      enc->correction_bits = alloc_small<uint8_t>(c, POOL_IMAGE, CORRECTION_BUFFER_SIZE);
  }
  enc->pub.finish_pass = gather ? finish_pass_gather : finish_pass;

  for (int ci = 0; ci < c->scan_component_count; ci++) {
    const jpeg_component *comp = c->scan_components[ci];
    enc->dc_predictions[ci] = 0;
    int slot;
    if (is_dc) {
      if (c->approx_high != 0) continue;  // refinement bits need no table
      slot = comp->dc_table_index;
    } else {
      slot = comp->ac_table_index;
      enc->ac_table_slot = slot;
    }
    // The slot indexes the encoder's own arrays: check it in either pass.
    if (slot < 0 || slot >= HUFF_TABLE_SLOTS) fail(c, MSG_NO_HUFF_TABLE, slot);
    if (gather) {
      if (enc->symbol_counts[slot] == nullptr)
        enc->symbol_counts[slot] = alloc_small<int64_t>(c, POOL_IMAGE, SYMBOL_COUNTERS);
      std::memset(enc->symbol_counts[slot], 0, SYMBOL_COUNTERS * sizeof(int64_t));
    } else {
      jpeg_make_c_derived_tbl(c, is_dc ? 1 : 0, slot, &enc->derived_tables[slot]);
    }
  }

  enc->eob_run = 0;
  enc->correction_bit_count = 0;
  enc->pending_bits = 0;
  enc->pending_bit_count = 0;
  enc->restarts_left = c->restart_interval;
  enc->restart_index = 0;
}

}  // namespace

extern "C" TESSERA_API void jinit_phuff_encoder(jpeg_compressor *c) {
  phuff_encoder *enc = alloc_small<phuff_encoder>(c, POOL_IMAGE);
  c->entropy_encoder = &enc->pub;
  enc->pub.start_pass = start_pass;
  enc->pub.encode_mcu = nullptr;
  enc->pub.finish_pass = nullptr;
  enc->compressor = c;
  enc->collect_statistics = 0;
  enc->correction_bits = nullptr;
  enc->eob_run = 0;
  enc->correction_bit_count = 0;
  enc->ac_table_slot = 0;
  for (int i = 0; i < HUFF_TABLE_SLOTS; i++) {
    enc->derived_tables[i] = nullptr;
    enc->symbol_counts[i] = nullptr;
  }
}
