// Progressive Huffman encoding (ISO/IEC 10918-1 G.1.2): DC first and
// refinement scans, AC first and refinement scans with end-of-band runs and
// buffered correction bits, and statistics for optimal tables.
#include <cstring>

#include "compress/entropy_shared.h"
#include "compress/symbol_tape.h"

using namespace tessera;

namespace {

// The longest end-of-band run: EOB14 with 14 extra bits.
constexpr uint32_t MAX_EOB_RUN = 0x7FFF;
// Correction bits of a pending run, packed from the top of 64-bit words. A
// run is sent once more than 937 bits wait; a block adds at most 63, so the
// buffer of 1000 never overflows.
constexpr uint32_t CORRECTION_BUFFER_SIZE = 1000;
constexpr uint32_t CORRECTION_SEND_ABOVE = CORRECTION_BUFFER_SIZE - BLOCK_COEFS + 1;
constexpr uint32_t CORRECTION_WORDS = (CORRECTION_BUFFER_SIZE + 63) / 64;
// The most one MCU writes: a restart (a run with its 1000 correction bits,
// padding, the marker), then a refining block (another run with up to 1000
// correction bits, 63 codes with a sign bit, 3 ZRLs) behind 63 pending bits:
// under 3300 bits, twice that with every byte stuffed, rounded up.
constexpr size_t MCU_BYTES_BOUND = 1024;
// Tape entries of one MCU: what the bits above come to with every code an
// entry and the plain bits in entries of up to 16, generously rounded.
constexpr uint32_t MCU_ENTRIES_BOUND = 512;
// Room on the tape per block of the frame: more than any scan of a
// photograph needs. A scan that fills it codes its blocks again.
constexpr uint64_t TAPE_ENTRIES_PER_BLOCK = 70;

struct phuff_encoder {
  entropy_encoder pub;
  uint64_t pending_bits;  // the low pending_bit_count bits
  int pending_bit_count;
  int dc_predictions[SCAN_COMPONENT_LIMIT];
  int ac_table_slot;
  uint32_t eob_run;
  uint32_t correction_bit_count;
  uint64_t *correction_bits;
  uint32_t restarts_left;
  int restart_index;
  huff_encode_table *derived_tables[HUFF_TABLE_SLOTS];
  int64_t *symbol_counts[HUFF_TABLE_SLOTS];
  uint64_t (*zigzag_mask)(const coef *block, int32_t threshold);
  void (*zigzag_mask_pair)(const coef *block, int32_t threshold, uint64_t masks[2]);
  // The statistics pass's codes and bits, and whether this output pass
  // emits them rather than coding the blocks.
  symbol_tape *tape;
  bool recorded;
  bool replay;
};

phuff_encoder *encoder_of(jpeg_compressor *c) {
  return reinterpret_cast<phuff_encoder *>(c->entropy_encoder);
}

// Bit k set when |coefficient at zigzag position k| >> shift is non-zero.
inline uint64_t mask_at_least(const phuff_encoder *enc, const coef *block, int shift) {
  if (shift > 15) return 0;  // no 16-bit magnitude reaches 2^16
  return enc->zigzag_mask(block, int32_t{1} << shift);
}

// Bits ss..se.
inline uint64_t band_mask(int ss, int se) {
  return (~uint64_t{0} >> (BLOCK_COEFS - 1 - se)) & (~uint64_t{0} << ss);
}

// Codes one MCU: bits go to a writer, or (gathering) symbols to the
// statistics and bits nowhere.
template <bool gather>
struct mcu_coder {
  jpeg_compressor *c;
  phuff_encoder *enc;
  bit_writer w;
  uint32_t *tape_out;  // gathering: where the codes and bits go on the tape, or null

  // A code and the `extra_size` bits after it.
  inline void symbol(int slot, int symbol, uint32_t extra, int extra_size) {
    if (gather) {
      enc->symbol_counts[slot][symbol]++;
      if (tape_out != nullptr) *tape_out++ = tape_code(slot, symbol, extra, extra_size);
      return;
    }
    const huff_encode_table *table = enc->derived_tables[slot];
    int length = table->code_length[symbol];
    if (length == 0) fail(c, MSG_HUFF_MISSING_CODE);
    w.put((static_cast<uint64_t>(table->code[symbol]) << extra_size) | extra, length + extra_size);
  }

  inline void bits(uint32_t value, int size) {
    if (!gather)
      w.put(value, size);
    else if (tape_out != nullptr)
      *tape_out++ = tape_raw_bits(value, size);
  }

  // Up to 64 bits, `value` < 2^size.
  inline void long_bits(uint64_t value, int size) {
    if (gather) {
      if (tape_out == nullptr) return;
      for (; size > 16; size -= 16)
        *tape_out++ = tape_raw_bits(static_cast<uint32_t>(value >> (size - 16)) & 0xFFFF, 16);
      if (size > 0)
        *tape_out++ = tape_raw_bits(static_cast<uint32_t>(value) & ((1u << size) - 1), size);
      return;
    }
    if (size > 32) {
      w.put(value >> 32, size - 32);
      value &= 0xFFFFFFFFu;
      size = 32;
    }
    w.put(value, size);
  }

  void buffered_bits(const uint64_t *words, uint32_t count) {
    if (gather && tape_out == nullptr) return;
    for (; count >= 64; count -= 64) long_bits(*words++, 64);
    if (count > 0) long_bits(*words >> (64 - count), static_cast<int>(count));
  }

  // Sends the pending end-of-band run and the correction bits it carries.
  inline void eob_run() {
    if (enc->eob_run != 0) send_eob_run();
  }

  void send_eob_run() {
    uint32_t run = enc->eob_run;
    int n = magnitude_category(static_cast<int32_t>(run)) - 1;
    if (n > 14) fail(c, MSG_HUFF_MISSING_CODE);
    symbol(enc->ac_table_slot, n << 4, run & ((uint32_t{1} << n) - 1), n);
    enc->eob_run = 0;
    buffered_bits(enc->correction_bits, enc->correction_bit_count);
    enc->correction_bit_count = 0;
  }

  void restart(int restart_index) {
    eob_run();
    if (!gather) {
      w.pad();
      *w.out++ = 0xFF;
      *w.out++ = static_cast<uint8_t>(0xD0 + restart_index);
    } else if (tape_out != nullptr) {
      *tape_out++ = TAPE_RESTART | static_cast<uint32_t>(restart_index);
    }
    if (c->spectral_start == 0) {
      for (int ci = 0; ci < c->scan_component_count; ci++) enc->dc_predictions[ci] = 0;
    } else {
      enc->eob_run = 0;
      enc->correction_bit_count = 0;
    }
  }
};

// This encoder writes only from passes that cannot suspend: a destination
// that refuses is an error.
void write_out(jpeg_compressor *c, const uint8_t *bytes, const uint8_t *end) {
  jpeg_destination *dest = c->destination;
  for (; bytes < end; bytes++) {
    *dest->next_out++ = *bytes;
    if (--dest->space_left == 0 && !dest->flush_full(c)) fail(c, MSG_CANT_SUSPEND);
  }
}

// Runs `code` on a coder whose bits go straight into the window when it
// has room for any MCU (so it never fills), otherwise into a local buffer
// handed to the destination byte by byte.
template <bool gather, typename Code>
void with_coder(jpeg_compressor *c, Code code) {
  phuff_encoder *enc = encoder_of(c);
  mcu_coder<gather> coder{c, enc, {enc->pending_bits, enc->pending_bit_count, nullptr}, nullptr};
  if (gather) {
    if (enc->tape != nullptr) coder.tape_out = tape_room(c, enc->tape);
    code(coder);
    if (coder.tape_out != nullptr) {
      *coder.tape_out++ = TAPE_MCU_END;
      tape_written(enc->tape, coder.tape_out);
    }
    return;
  }
  jpeg_destination *dest = c->destination;
  if (dest->space_left > MCU_BYTES_BOUND) {
    coder.w.out = dest->next_out;
    code(coder);
    dest->space_left -= static_cast<size_t>(coder.w.out - dest->next_out);
    dest->next_out = coder.w.out;
  } else {
    uint8_t local[MCU_BYTES_BOUND];
    coder.w.out = local;
    code(coder);
    write_out(c, local, coder.w.out);
  }
  enc->pending_bits = coder.w.bits;
  enc->pending_bit_count = coder.w.count;
}

// The steps around every MCU: the restart marker before, the restart
// count after.
template <bool gather, typename Code>
jbool code_mcu(jpeg_compressor *c, Code code) {
  phuff_encoder *enc = encoder_of(c);
  with_coder<gather>(c, [&](mcu_coder<gather> &coder) {
    if (c->restart_interval != 0 && enc->restarts_left == 0) coder.restart(enc->restart_index);
    code(coder);
    // Whole bytes go out with their MCU, as from the sequential encoder.
    if (!gather) coder.w.drain();
  });
  if (c->restart_interval != 0) {
    if (enc->restarts_left == 0) {
      enc->restarts_left = c->restart_interval;
      enc->restart_index = (enc->restart_index + 1) & 7;
    }
    enc->restarts_left--;
  }
  return 1;
}

template <bool gather>
jbool encode_mcu_dc_first(jpeg_compressor *c, block_row *mcu_blocks) {
  return code_mcu<gather>(c, [=](mcu_coder<gather> &coder) {
    phuff_encoder *enc = coder.enc;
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
      coder.symbol(comp->dc_table_index, n, extra_bits(diff, n), n);
    }
  });
}

template <bool gather>
jbool encode_mcu_dc_refine(jpeg_compressor *c, block_row *mcu_blocks) {
  return code_mcu<gather>(c, [=](mcu_coder<gather> &coder) {
    int al = c->approx_low;
    for (int b = 0; b < c->blocks_in_mcu; b++)
      coder.bits(static_cast<uint32_t>((static_cast<int32_t>(mcu_blocks[b][0][0]) >> al) & 1), 1);
  });
}

template <bool gather>
jbool encode_mcu_ac_first(jpeg_compressor *c, block_row *mcu_blocks) {
  return code_mcu<gather>(c, [=](mcu_coder<gather> &coder) {
    phuff_encoder *enc = coder.enc;
    const coef *block = mcu_blocks[0][0];
    int al = c->approx_low;
    int se = c->spectral_end;
    // The point transform divides the magnitude, truncating toward zero:
    // the coefficients left non-zero.
    uint64_t mask = mask_at_least(enc, block, al) & band_mask(c->spectral_start, se);
    int previous = c->spectral_start - 1;
    while (mask != 0) {
      int k = lowest_bit(mask);
      mask &= mask - 1;
      int run = k - previous - 1;
      previous = k;
      int32_t v = block[ZIGZAG_NATURAL[k]];
      int32_t sign = v >> 31;
      uint32_t t = static_cast<uint32_t>((v ^ sign) - sign) >> al;
      coder.eob_run();
      while (run > 15) {
        coder.symbol(enc->ac_table_slot, 0xF0, 0, 0);
        run -= 16;
      }
      int n = nonzero_magnitude_category(t);
      if (n > 10) fail(c, MSG_BAD_DCT_COEF);
      // Negative values send the low bits of the complement.
      coder.symbol(enc->ac_table_slot, (run << 4) + n, (t ^ static_cast<uint32_t>(sign)) & ((1u << n) - 1), n);
    }
    if (previous < se) {
      enc->eob_run++;
      if (enc->eob_run == MAX_EOB_RUN) coder.eob_run();
    }
  });
}

// Adds `size` bits (0..63) of `value` to the correction bits of the run.
void append_correction_bits(phuff_encoder *enc, uint64_t value, uint32_t size) {
  if (size == 0) return;
  uint32_t at = enc->correction_bit_count;
  uint64_t *word = enc->correction_bits + at / 64;
  uint32_t used = at % 64;
  if (used == 0) *word = 0;
  uint32_t room = 64 - used;
  if (size <= room) {
    *word |= value << (room - size);
  } else {
    *word |= value >> (size - room);
    word[1] = value << (64 - (size - room));
  }
  enc->correction_bit_count = at + size;
}

// Set bits, counted in parallel (the instruction is not in every x86-64).
inline int count_bits(uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555u;
  x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
  return static_cast<int>((x * 0x0101010101010101u) >> 56);
}

// Bits below position k.
inline uint64_t below(int k) { return (uint64_t{1} << k) - 1; }

template <bool gather>
jbool encode_mcu_ac_refine(jpeg_compressor *c, block_row *mcu_blocks) {
  return code_mcu<gather>(c, [=](mcu_coder<gather> &coder) {
    phuff_encoder *enc = coder.enc;
    const coef *block = mcu_blocks[0][0];
    int al = c->approx_low;
    int ss = c->spectral_start;
    int se = c->spectral_end;

    // Magnitudes after the point transform: non-zero ones, and those that
    // become non-zero in this scan (exactly 1); the last of these.
    uint64_t band = band_mask(ss, se);
    uint64_t masks[2];
    if (al < 15) {
      enc->zigzag_mask_pair(block, int32_t{1} << al, masks);
    } else {
      masks[0] = mask_at_least(enc, block, al);
      masks[1] = mask_at_least(enc, block, al + 1);
    }
    uint64_t nonzero = masks[0] & band;
    uint64_t fresh = nonzero & ~masks[1];
    int eob = fresh != 0 ? highest_bit(fresh) : 0;

    if (gather && coder.tape_out == nullptr) {
      // Only the symbols count. Every ZRL comes by the next new coefficient,
      // so one with z zeros before it follows z / 16 of them; the bits
      // still waiting at the end are those after the last new coefficient.
      uint64_t correction = nonzero & ~fresh;
      uint64_t waiting = correction;
      if (fresh != 0) {
        coder.eob_run();
        uint64_t zeros = band & ~nonzero;
        int previous = ss - 1;
        for (uint64_t f = fresh; f != 0; f &= f - 1) {
          int k = lowest_bit(f);
          int z = count_bits(zeros & below(k) & ~below(previous + 1));
          enc->symbol_counts[enc->ac_table_slot][0xF0] += z >> 4;
          enc->symbol_counts[enc->ac_table_slot][((z & 15) << 4) + 1]++;
          previous = k;
        }
        waiting = correction & (~uint64_t{1} << eob);
      }
      if (fresh == 0 || eob < se) {
        enc->eob_run++;
        enc->correction_bit_count += static_cast<uint32_t>(count_bits(waiting));
        if (enc->eob_run == MAX_EOB_RUN || enc->correction_bit_count > CORRECTION_SEND_ABOVE)
          coder.eob_run();
      }
      return;
    }

    int run = 0;
    int previous = ss - 1;
    // This block's correction bits, sent after its next symbol or added to
    // those already waiting for the run.
    uint64_t pending_bits = 0;
    int pending = 0;
    while (nonzero != 0) {
      int k = lowest_bit(nonzero);
      nonzero &= nonzero - 1;
      run += k - previous - 1;
      previous = k;
      while (run > 15 && k <= eob) {
        coder.eob_run();
        coder.symbol(enc->ac_table_slot, 0xF0, 0, 0);
        run -= 16;
        coder.long_bits(pending_bits, pending);
        pending_bits = 0;
        pending = 0;
      }
      int32_t v = block[ZIGZAG_NATURAL[k]];
      if (((fresh >> k) & 1) == 0) {
        // Already non-zero: one correction bit.
        uint32_t magnitude = static_cast<uint32_t>(v < 0 ? -v : v);
        pending_bits = (pending_bits << 1) | ((magnitude >> al) & 1);
        pending++;
        continue;
      }
      coder.eob_run();
      coder.symbol(enc->ac_table_slot, (run << 4) + 1, v < 0 ? 0 : 1, 1);
      coder.long_bits(pending_bits, pending);
      pending_bits = 0;
      pending = 0;
      run = 0;
    }
    run += se - previous;
    if (run > 0 || pending > 0) {
      enc->eob_run++;
      append_correction_bits(enc, pending_bits, static_cast<uint32_t>(pending));
      if (enc->eob_run == MAX_EOB_RUN || enc->correction_bit_count > CORRECTION_SEND_ABOVE)
        coder.eob_run();
    }
  });
}

void finish_pass(jpeg_compressor *c) {
  with_coder<false>(c, [](mcu_coder<false> &coder) {
    coder.eob_run();
    coder.w.pad();
  });
}

// Emits one MCU's entries from the tape with the tables now known; returns
// past its end entry.
const uint32_t *replay_mcu(jpeg_compressor *c, bit_writer &writer, const uint32_t *entries,
                           huff_encode_table *const *tables) {
  bit_writer w = writer;
  for (;;) {
    const uint32_t e = *entries++;
    const int size = static_cast<int>((e >> 8) & 31);
    const int symbol = static_cast<int>(e & 0xFF);
    if ((e & TAPE_CONTROL) == TAPE_CONTROL) {
      if (symbol == 0) break;
      if (symbol & 0x40) {
        w.put(e >> 16, symbol & 0x3F);
      } else {
        w.pad();
        *w.out++ = 0xFF;
        *w.out++ = static_cast<uint8_t>(0xD0 + (symbol & 7));
      }
      continue;
    }
    const huff_encode_table *table = tables[(e >> 13) & 3];
    const int length = table->code_length[symbol];
    if (length == 0) fail(c, MSG_HUFF_MISSING_CODE);
    w.put((static_cast<uint64_t>(table->code[symbol]) << size) | (e >> 16), length + size);
  }
  writer = w;
  return entries;
}

// An output pass replaying the tape: each MCU's entries, whatever blocks
// come with it; the last entries are what the statistics pass's end sent.
jbool encode_mcu_replay(jpeg_compressor *c, block_row *) {
  phuff_encoder *enc = encoder_of(c);
  const uint32_t *entries = tape_next_mcu(c, enc->tape);
  // Most blocks of an AC scan only lengthen an end-of-band run.
  if (*entries == TAPE_MCU_END) {
    tape_read(enc->tape, entries + 1);
    return 1;
  }
  // Whole bytes may wait in the writer: these passes cannot suspend.
  with_coder<false>(c, [&](mcu_coder<false> &coder) {
    entries = replay_mcu(c, coder.w, entries, enc->derived_tables);
  });
  tape_read(enc->tape, entries);
  return 1;
}

void finish_pass_replay(jpeg_compressor *c) {
  phuff_encoder *enc = encoder_of(c);
  const uint32_t *entries = tape_next_mcu(c, enc->tape);
  with_coder<false>(c, [&](mcu_coder<false> &coder) {
    entries = replay_mcu(c, coder.w, entries, enc->derived_tables);
    coder.w.pad();
  });
  tape_read(enc->tape, entries);
}

void finish_pass_gather(jpeg_compressor *c) {
  phuff_encoder *enc = encoder_of(c);
  with_coder<true>(c, [](mcu_coder<true> &coder) { coder.eob_run(); });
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
  bool is_dc = c->spectral_start == 0;
  if (c->approx_high == 0) {
    if (is_dc)
      enc->pub.encode_mcu = gather ? encode_mcu_dc_first<true> : encode_mcu_dc_first<false>;
    else
      enc->pub.encode_mcu = gather ? encode_mcu_ac_first<true> : encode_mcu_ac_first<false>;
  } else if (is_dc) {
    enc->pub.encode_mcu = gather ? encode_mcu_dc_refine<true> : encode_mcu_dc_refine<false>;
  } else {
    enc->pub.encode_mcu = gather ? encode_mcu_ac_refine<true> : encode_mcu_ac_refine<false>;
    if (enc->correction_bits == nullptr)
      enc->correction_bits = alloc_small<uint64_t>(c, POOL_IMAGE, CORRECTION_WORDS + 1);
  }
  enc->pub.finish_pass = gather ? finish_pass_gather : finish_pass;
  // An output pass right after its scan's statistics pass replays them.
  enc->replay = !gather && enc->recorded && enc->tape->complete;
  enc->recorded = gather && enc->tape != nullptr;
  if (enc->tape != nullptr && (gather || enc->replay)) rewind_symbol_tape(c, enc->tape, gather);
  if (enc->replay) {
    enc->pub.encode_mcu = encode_mcu_replay;
    enc->pub.finish_pass = finish_pass_replay;
  }
  extras_of(common_of(c))->entropy_replaying = enc->replay ? 1 : 0;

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
  enc->correction_bits = nullptr;
  enc->eob_run = 0;
  enc->correction_bit_count = 0;
  enc->ac_table_slot = 0;
  enc->zigzag_mask = kernels_of(c)->entropy.zigzag_mask;
  enc->zigzag_mask_pair = kernels_of(c)->entropy.zigzag_mask_pair;
  for (int i = 0; i < HUFF_TABLE_SLOTS; i++) {
    enc->derived_tables[i] = nullptr;
    enc->symbol_counts[i] = nullptr;
  }
  enc->recorded = false;
  enc->replay = false;
  enc->tape = c->optimize_huffman ? request_symbol_tape(c, frame_block_bound(c) * TAPE_ENTRIES_PER_BLOCK,
                                                        MCU_ENTRIES_BOUND)
                                  : nullptr;
  // The tape may fill: the blocks stay in the whole-image buffer.
  record_extras *extras = extras_of(common_of(c));
  extras->entropy_keeps_symbols = 0;
  extras->entropy_replaying = 0;
}
