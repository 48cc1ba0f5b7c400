// Sequential Huffman encoding (ISO/IEC 10918-1 F.1.2 with the code
// construction of Annex C), symbol statistics and optimal tables (K.2).
#include <cstring>

#include "compress/entropy_shared.h"
#include "compress/symbol_tape.h"

using namespace tessera;

namespace {

// What carries from MCU to MCU; copied into a working state per MCU and
// stored back only once the whole MCU is out, so a suspension needs no undo.
struct coding_state {
  uint64_t pending_bits;  // the low pending_bit_count bits
  int pending_bit_count;  // fewer than 8 between MCUs
  int dc_predictions[SCAN_COMPONENT_LIMIT];
};

struct huff_encoder {
  entropy_encoder pub;
  coding_state saved;
  uint32_t restarts_left;
  int restart_index;
  huff_encode_table *dc_derived[HUFF_TABLE_SLOTS];
  huff_encode_table *ac_derived[HUFF_TABLE_SLOTS];
  int64_t *dc_counts[HUFF_TABLE_SLOTS];
  int64_t *ac_counts[HUFF_TABLE_SLOTS];
  uint64_t (*zigzag_mask)(const coef *block, int32_t threshold);
  // The statistics pass's symbols (null without optimization), and whether
  // this output pass emits them rather than coding the blocks.
  symbol_tape *tape;
  bool recorded;
  bool replay;
  // The replayed scan's codes by tape table and symbol: code << 8 | length.
  uint32_t *tape_codes;
};

huff_encoder *encoder_of(jpeg_compressor *c) {
  return reinterpret_cast<huff_encoder *>(c->entropy_encoder);
}

// The most one block can write: a DC code with 11 extra bits, 63 AC codes
// with 10 each (1665 bits), behind up to 63 bits already pending, every
// byte stuffed: 2 * 216 bytes, rounded up.
constexpr size_t BLOCK_BYTES_BOUND = 512;
// Padding, stuffing and a restart marker.
constexpr size_t MARKER_BYTES_BOUND = 32;
// Tape entries of one block: the DC code, at most 63 AC codes, 3 ZRLs
// (a long run costs fewer codes than the coefficients it skips) and EOB.
constexpr uint32_t BLOCK_ENTRIES_BOUND = 68;

struct working_state {
  uint8_t *next_out;
  size_t space_left;
  coding_state cur;
  jpeg_compressor *compressor;
  bool flushed;  // a window of this MCU already went to the destination
};

// False when the destination asks to suspend. A suspended MCU is coded again
// from its start, so once part of it has been handed out it can no longer
// suspend (its window is smaller than the MCU): that would repeat those bytes.
inline bool emit_byte(working_state *ws, int value) {
  *ws->next_out++ = static_cast<uint8_t>(value);
  if (--ws->space_left == 0) {
    jpeg_destination *dest = ws->compressor->destination;
    if (!dest->flush_full(ws->compressor)) {
      if (ws->flushed) fail(ws->compressor, MSG_CANT_SUSPEND);
      return false;
    }
    ws->flushed = true;
    ws->next_out = dest->next_out;
    ws->space_left = dest->space_left;
  }
  return true;
}

// Runs `write` on a bit writer whose output goes straight into the window
// when more than `needed` (at most `bound`) bytes are left there (so the
// window never fills), otherwise into a local buffer handed to the
// destination byte by byte, which flushes exactly where writing one byte at
// a time would.
template <size_t bound, typename Write>
inline bool write_bits(working_state *ws, Write write, size_t needed = bound) {
  bit_writer w{ws->cur.pending_bits, ws->cur.pending_bit_count, nullptr};
  if (ws->space_left > needed) {
    w.out = ws->next_out;
    write(w);
    ws->space_left -= static_cast<size_t>(w.out - ws->next_out);
    ws->next_out = w.out;
    ws->cur.pending_bits = w.bits;
    ws->cur.pending_bit_count = w.count;
    return true;
  }
  uint8_t local[bound];
  w.out = local;
  write(w);
  ws->cur.pending_bits = w.bits;
  ws->cur.pending_bit_count = w.count;
  for (const uint8_t *p = local; p < w.out; p++)
    if (!emit_byte(ws, *p)) return false;
  return true;
}

bool flush_bits(working_state *ws) {
  return write_bits<MARKER_BYTES_BOUND>(ws, [](bit_writer &w) { w.pad(); });
}

bool emit_restart(working_state *ws, int restart_index) {
  if (!write_bits<MARKER_BYTES_BOUND>(ws, [restart_index](bit_writer &w) {
        w.pad();
        *w.out++ = 0xFF;
        *w.out++ = static_cast<uint8_t>(0xD0 + restart_index);
      }))
    return false;
  for (int ci = 0; ci < ws->compressor->scan_component_count; ci++)
    ws->cur.dc_predictions[ci] = 0;
  return true;
}

// Bit k set when the coefficient at zigzag position k (1..63) is non-zero.
inline uint64_t nonzero_ac_mask(jpeg_compressor *c, const coef *block) {
  return encoder_of(c)->zigzag_mask(block, 1) & ~uint64_t{1};
}

// A code and the bits after it in one step.
inline void put_code(jpeg_compressor *c, bit_writer &w, const huff_encode_table *table,
                     int symbol, uint32_t extra, int extra_size) {
  int length = table->code_length[symbol];
  if (length == 0) fail(c, MSG_HUFF_MISSING_CODE);
  w.put((static_cast<uint64_t>(table->code[symbol]) << extra_size) | extra, length + extra_size);
}

// Codes one block (ISO/IEC 10918-1 F.1.2.1, F.1.2.2), the zero runs
// skipped through the mask of the non-zero coefficients.
void code_block(jpeg_compressor *c, bit_writer &writer, const coef *block, int last_dc,
                const huff_encode_table *dctbl, const huff_encode_table *actbl) {
  // A local copy stays in registers: the output bytes could alias `writer`.
  bit_writer w = writer;
  int32_t diff = static_cast<int32_t>(block[0]) - last_dc;
  int n = magnitude_category(diff);
  if (n > 11) fail(c, MSG_BAD_DCT_COEF);
  put_code(c, w, dctbl, n, extra_bits(diff, n), n);

  uint64_t mask = nonzero_ac_mask(c, block);
  int previous = 0;
  while (mask != 0) {
    int k = lowest_bit(mask);
    mask &= mask - 1;
    int run = k - previous - 1;
    previous = k;
    while (run > 15) {
      put_code(c, w, actbl, 0xF0, 0, 0);
      run -= 16;
    }
    int32_t v = block[ZIGZAG_NATURAL[k]];
    int32_t sign = v >> 31;
    n = nonzero_magnitude_category(static_cast<uint32_t>((v ^ sign) - sign));
    if (n > 10) fail(c, MSG_BAD_DCT_COEF);
    put_code(c, w, actbl, (run << 4) + n, static_cast<uint32_t>(v + sign) & ((1u << n) - 1), n);
  }
  if (previous != BLOCK_COEFS - 1) put_code(c, w, actbl, 0, 0, 0);
  writer = w;
}

// Emits one MCU's entries from the tape with the tables now known; returns
// past its end entry.
const uint32_t *replay_mcu(jpeg_compressor *c, bit_writer &writer, const uint32_t *entries,
                           const uint32_t *codes) {
  bit_writer w = writer;
  for (;;) {
    const uint32_t e = *entries++;
    if (e == TAPE_MCU_END) break;
    const int size = static_cast<int>((e >> 8) & 31);
    const uint32_t code = codes[((e >> 5) & 0x700) | (e & 0xFF)];
    const int length = static_cast<int>(code & 0xFF);
    if (length == 0) fail(c, MSG_HUFF_MISSING_CODE);
    w.put((static_cast<uint64_t>(code >> 8) << size) | (e >> 16), length + size);
  }
  writer = w;
  return entries;
}

// A derived table's codes in the tape's form.
void pack_codes(const huff_encode_table *table, uint32_t *codes) {
  for (int symbol = 0; symbol < 256; symbol++)
    codes[symbol] = table->code[symbol] << 8 | static_cast<uint32_t>(table->code_length[symbol]);
}

void advance_restart(jpeg_compressor *c, huff_encoder *enc) {
  if (c->restart_interval == 0) return;
  if (enc->restarts_left == 0) {
    enc->restarts_left = c->restart_interval;
    enc->restart_index = (enc->restart_index + 1) & 7;
  }
  enc->restarts_left--;
}

jbool encode_mcu(jpeg_compressor *c, block_row *mcu_blocks) {
  huff_encoder *enc = encoder_of(c);
  working_state ws;
  ws.next_out = c->destination->next_out;
  ws.space_left = c->destination->space_left;
  ws.flushed = false;
  ws.cur = enc->saved;
  ws.compressor = c;

  if (c->restart_interval != 0 && enc->restarts_left == 0) {
    if (!emit_restart(&ws, enc->restart_index)) return 0;
  }
  if (enc->replay) {
    const uint32_t *entries = tape_next_mcu(c, enc->tape);
    const uint32_t *end = entries;
    if (!write_bits<MCU_BLOCK_LIMIT * BLOCK_BYTES_BOUND>(
            &ws, [&](bit_writer &w) { end = replay_mcu(c, w, entries, enc->tape_codes); },
            static_cast<size_t>(c->blocks_in_mcu) * BLOCK_BYTES_BOUND))
      return 0;
    // Restarts zero the predictions, which the tape's differences already
    // took into account. An output pass cannot suspend, so whole bytes may
    // wait in the writer for the next MCU.
    tape_read(enc->tape, end);
    c->destination->next_out = ws.next_out;
    c->destination->space_left = ws.space_left;
    enc->saved = ws.cur;
    advance_restart(c, enc);
    return 1;
  }
  for (int b = 0; b < c->blocks_in_mcu; b++) {
    int ci = c->mcu_block_owner[b];
    const jpeg_component *comp = c->scan_components[ci];
    const coef *block = mcu_blocks[b][0];
    const huff_encode_table *dctbl = enc->dc_derived[comp->dc_table_index];
    const huff_encode_table *actbl = enc->ac_derived[comp->ac_table_index];
    int last_dc = ws.cur.dc_predictions[ci];
    if (!write_bits<BLOCK_BYTES_BOUND>(
            &ws, [=](bit_writer &w) { code_block(c, w, block, last_dc, dctbl, actbl); }))
      return 0;
    ws.cur.dc_predictions[ci] = block[0];
  }
  // Whole bytes go out with their MCU, as a suspension point needs.
  if (ws.cur.pending_bit_count >= 8 &&
      !write_bits<MARKER_BYTES_BOUND>(&ws, [](bit_writer &w) { w.drain(); }))
    return 0;

  c->destination->next_out = ws.next_out;
  c->destination->space_left = ws.space_left;
  enc->saved = ws.cur;
  advance_restart(c, enc);
  return 1;
}

void finish_pass(jpeg_compressor *c) {
  huff_encoder *enc = encoder_of(c);
  working_state ws;
  ws.next_out = c->destination->next_out;
  ws.space_left = c->destination->space_left;
  ws.flushed = false;
  ws.cur = enc->saved;
  ws.compressor = c;
  if (!flush_bits(&ws)) fail(c, MSG_CANT_SUSPEND);
  c->destination->next_out = ws.next_out;
  c->destination->space_left = ws.space_left;
  enc->saved = ws.cur;
}

// ---- Statistics ----

// Counts one block's symbols; with `record`, also puts them on the tape at
// `out` (tables `dc_table` and `ac_table`) and returns past them.
template <bool record>
uint32_t *count_one_block(jpeg_compressor *c, const coef *block, int last_dc, int64_t *dc_counts,
                          int64_t *ac_counts, uint32_t *out, int dc_table, int ac_table) {
  int32_t diff = static_cast<int32_t>(block[0]) - last_dc;
  int n = magnitude_category(diff);
  if (n > 11) fail(c, MSG_BAD_DCT_COEF);
  dc_counts[n]++;
  if (record) *out++ = tape_code(dc_table, n, extra_bits(diff, n), n);

  uint64_t mask = nonzero_ac_mask(c, block);
  int previous = 0;
  while (mask != 0) {
    int k = lowest_bit(mask);
    mask &= mask - 1;
    int run = k - previous - 1;
    previous = k;
    while (run > 15) {
      ac_counts[0xF0]++;
      if (record) *out++ = tape_code(ac_table, 0xF0, 0, 0);
      run -= 16;
    }
    int32_t v = block[ZIGZAG_NATURAL[k]];
    int32_t sign = v >> 31;
    n = nonzero_magnitude_category(static_cast<uint32_t>((v ^ sign) - sign));
    if (n > 10) fail(c, MSG_BAD_DCT_COEF);
    ac_counts[(run << 4) + n]++;
    if (record)
      *out++ = tape_code(ac_table, (run << 4) + n,
                         static_cast<uint32_t>(v + sign) & ((1u << n) - 1), n);
  }
  if (previous != BLOCK_COEFS - 1) {
    ac_counts[0]++;
    if (record) *out++ = tape_code(ac_table, 0, 0, 0);
  }
  return out;
}

jbool encode_mcu_gather(jpeg_compressor *c, block_row *mcu_blocks) {
  huff_encoder *enc = encoder_of(c);
  if (c->restart_interval != 0) {
    if (enc->restarts_left == 0) {
      for (int ci = 0; ci < c->scan_component_count; ci++) enc->saved.dc_predictions[ci] = 0;
      enc->restarts_left = c->restart_interval;
    }
    enc->restarts_left--;
  }
  uint32_t *out = enc->tape != nullptr ? tape_room(c, enc->tape) : nullptr;
  for (int b = 0; b < c->blocks_in_mcu; b++) {
    int ci = c->mcu_block_owner[b];
    const jpeg_component *comp = c->scan_components[ci];
    const coef *block = mcu_blocks[b][0];
    const int d = comp->dc_table_index, a = comp->ac_table_index;
    if (out != nullptr)
      out = count_one_block<true>(c, block, enc->saved.dc_predictions[ci], enc->dc_counts[d],
                                  enc->ac_counts[a], out, d, HUFF_TABLE_SLOTS + a);
    else
      count_one_block<false>(c, block, enc->saved.dc_predictions[ci], enc->dc_counts[d],
                             enc->ac_counts[a], nullptr, 0, 0);
    enc->saved.dc_predictions[ci] = block[0];
  }
  if (out != nullptr) {
    *out++ = TAPE_MCU_END;
    tape_written(enc->tape, out);
  }
  return 1;
}

void finish_pass_gather(jpeg_compressor *c) {
  huff_encoder *enc = encoder_of(c);
  bool dc_done[HUFF_TABLE_SLOTS] = {};
  bool ac_done[HUFF_TABLE_SLOTS] = {};
  for (int ci = 0; ci < c->scan_component_count; ci++) {
    const jpeg_component *comp = c->scan_components[ci];
    int d = comp->dc_table_index;
    int a = comp->ac_table_index;
    if (!dc_done[d]) {
      if (c->dc_huff_tables[d] == nullptr) c->dc_huff_tables[d] = jpeg_alloc_huff_table(common_of(c));
      gen_table_from_counters(c, c->dc_huff_tables[d], enc->dc_counts[d]);
      dc_done[d] = true;
    }
    if (!ac_done[a]) {
      if (c->ac_huff_tables[a] == nullptr) c->ac_huff_tables[a] = jpeg_alloc_huff_table(common_of(c));
      gen_table_from_counters(c, c->ac_huff_tables[a], enc->ac_counts[a]);
      ac_done[a] = true;
    }
  }
}

void start_pass(jpeg_compressor *c, jbool gather) {
  huff_encoder *enc = encoder_of(c);
  enc->pub.encode_mcu = gather ? encode_mcu_gather : encode_mcu;
  enc->pub.finish_pass = gather ? finish_pass_gather : finish_pass;
  // An output pass right after its scan's statistics pass replays them.
  enc->replay = !gather && enc->recorded && enc->tape->complete;
  enc->recorded = gather && enc->tape != nullptr;
  if (enc->tape != nullptr && (gather || enc->replay)) rewind_symbol_tape(c, enc->tape, gather);
  extras_of(common_of(c))->entropy_replaying = enc->replay ? 1 : 0;

  for (int ci = 0; ci < c->scan_component_count; ci++) {
    const jpeg_component *comp = c->scan_components[ci];
    int d = comp->dc_table_index;
    int a = comp->ac_table_index;
    // Slots index the encoder's own arrays: check them in either pass.
    if (d < 0 || d >= HUFF_TABLE_SLOTS) fail(c, MSG_NO_HUFF_TABLE, d);
    if (a < 0 || a >= HUFF_TABLE_SLOTS) fail(c, MSG_NO_HUFF_TABLE, a);
    if (gather) {
      if (enc->dc_counts[d] == nullptr)
        enc->dc_counts[d] = alloc_small<int64_t>(c, POOL_IMAGE, SYMBOL_COUNTERS);
      if (enc->ac_counts[a] == nullptr)
        enc->ac_counts[a] = alloc_small<int64_t>(c, POOL_IMAGE, SYMBOL_COUNTERS);
      std::memset(enc->dc_counts[d], 0, SYMBOL_COUNTERS * sizeof(int64_t));
      std::memset(enc->ac_counts[a], 0, SYMBOL_COUNTERS * sizeof(int64_t));
    } else {
      jpeg_make_c_derived_tbl(c, 1, d, &enc->dc_derived[d]);
      jpeg_make_c_derived_tbl(c, 0, a, &enc->ac_derived[a]);
      if (enc->replay) {
        pack_codes(enc->dc_derived[d], enc->tape_codes + 256 * d);
        pack_codes(enc->ac_derived[a], enc->tape_codes + 256 * (HUFF_TABLE_SLOTS + a));
      }
    }
    enc->saved.dc_predictions[ci] = 0;
  }
  enc->saved.pending_bits = 0;
  enc->saved.pending_bit_count = 0;
  enc->restarts_left = c->restart_interval;
  enc->restart_index = 0;
}

// ---- Optimal tables ----

// Halves every count above 1 (rounding up, so no used symbol drops to 0).
template <typename T>
void halve_counts(T *counts, int n) {
  for (int i = 0; i < n; i++)
    if (counts[i] > 1) counts[i] = counts[i] / 2 + (counts[i] & 1);
}

// Huffman code sizes by repeated merging of the two rarest entries
// (ISO/IEC 10918-1 Figure K.1). Returns false when entries above the bound
// were left out, so that the symbols seen do not form one tree.
bool find_code_sizes(int32_t *freq, int *code_size) {
  int others[SYMBOL_COUNTERS];
  for (int i = 0; i < SYMBOL_COUNTERS; i++) {
    code_size[i] = 0;
    others[i] = -1;
  }
  for (;;) {
    // Rarest entry; among equals the highest symbol.
    int c1 = -1;
    int64_t v = HUFF_FREQUENCY_BOUND;
    for (int i = 0; i < SYMBOL_COUNTERS; i++)
      if (freq[i] != 0 && freq[i] <= v) {
        v = freq[i];
        c1 = i;
      }
    // Next rarest.
    int c2 = -1;
    v = HUFF_FREQUENCY_BOUND;
    for (int i = 0; i < SYMBOL_COUNTERS; i++)
      if (freq[i] != 0 && freq[i] <= v && i != c1) {
        v = freq[i];
        c2 = i;
      }
    if (c2 < 0) break;

    freq[c1] += freq[c2];
    freq[c2] = 0;
    code_size[c1]++;
    while (others[c1] >= 0) {
      c1 = others[c1];
      code_size[c1]++;
    }
    others[c1] = c2;
    code_size[c2]++;
    while (others[c2] >= 0) {
      c2 = others[c2];
      code_size[c2]++;
    }
  }
  int roots = 0;
  for (int i = 0; i < SYMBOL_COUNTERS; i++)
    if (freq[i] != 0) roots++;
  return roots <= 1;
}

}  // namespace

namespace tessera {

void gen_table_from_counters(jpeg_compressor *c, jpeg_huff_table *table,
                             int64_t counters[SYMBOL_COUNTERS]) {
  for (;;) {
    bool above = false;
    for (int i = 0; i < 256; i++)
      if (counters[i] > HUFF_FREQUENCY_BOUND) above = true;
    if (!above) break;
    halve_counts(counters, 256);
  }
  int32_t narrow[SYMBOL_COUNTERS];
  for (int i = 0; i < SYMBOL_COUNTERS; i++) narrow[i] = static_cast<int32_t>(counters[i]);
  jpeg_gen_optimal_table(c, table, narrow);
}

}  // namespace tessera

extern "C" {

TESSERA_API void jinit_huff_encoder(jpeg_compressor *c) {
  huff_encoder *enc = alloc_small<huff_encoder>(c, POOL_IMAGE);
  c->entropy_encoder = &enc->pub;
  enc->pub.start_pass = start_pass;
  enc->pub.encode_mcu = nullptr;
  enc->pub.finish_pass = nullptr;
  std::memset(&enc->saved, 0, sizeof(enc->saved));
  enc->restarts_left = 0;
  enc->restart_index = 0;
  enc->zigzag_mask = kernels_of(c)->entropy.zigzag_mask;
  for (int i = 0; i < HUFF_TABLE_SLOTS; i++) {
    enc->dc_derived[i] = nullptr;
    enc->ac_derived[i] = nullptr;
    enc->dc_counts[i] = nullptr;
    enc->ac_counts[i] = nullptr;
  }
  enc->recorded = false;
  enc->replay = false;
  // With optimization every symbol goes on a tape large enough for any scan.
  enc->tape = nullptr;
  if (c->optimize_huffman) {
    const uint64_t mcu_bound = uint64_t{MCU_BLOCK_LIMIT} * BLOCK_ENTRIES_BOUND + 1;
    enc->tape = request_symbol_tape(c, frame_block_bound(c) * (BLOCK_ENTRIES_BOUND + 1),
                                    static_cast<uint32_t>(mcu_bound));
  }
  enc->tape_codes = nullptr;
  if (enc->tape != nullptr) {
    enc->tape_codes = alloc_small<uint32_t>(c, POOL_IMAGE, 2 * HUFF_TABLE_SLOTS * 256);
    std::memset(enc->tape_codes, 0, 2 * HUFF_TABLE_SLOTS * 256 * sizeof(uint32_t));
  }
  record_extras *extras = extras_of(common_of(c));
  extras->entropy_keeps_symbols = enc->tape != nullptr ? 1 : 0;
  extras->entropy_replaying = 0;
}

TESSERA_API void jpeg_make_c_derived_tbl(jpeg_compressor *c, jbool is_dc, int slot,
                                         huff_encode_table **derived) {
  if (slot < 0 || slot >= HUFF_TABLE_SLOTS) fail(c, MSG_NO_HUFF_TABLE, slot);
  const jpeg_huff_table *table = is_dc ? c->dc_huff_tables[slot] : c->ac_huff_tables[slot];
  if (table == nullptr) fail(c, MSG_NO_HUFF_TABLE, slot);
  if (*derived == nullptr) *derived = alloc_small<huff_encode_table>(c, POOL_IMAGE);
  huff_encode_table *out = *derived;

  // Code lengths in symbol order (Figure C.1).
  uint8_t sizes[257];
  int n = 0;
  for (int length = 1; length <= 16; length++) {
    int count = table->counts[length];
    if (n + count > 256) fail(c, MSG_BAD_HUFF_TABLE);
    for (int i = 0; i < count; i++) sizes[n++] = static_cast<uint8_t>(length);
  }
  sizes[n] = 0;

  // Codes (Figure C.2); the all-ones code of any length stays unused.
  uint32_t codes[256];
  uint32_t code = 0;
  int length = sizes[0];
  for (int p = 0; sizes[p] != 0;) {
    while (sizes[p] == length) codes[p++] = code++;
    if (code >= (uint32_t{1} << length)) fail(c, MSG_BAD_HUFF_TABLE);
    code <<= 1;
    length++;
  }

  std::memset(out->code, 0, sizeof(out->code));
  std::memset(out->code_length, 0, sizeof(out->code_length));
  // DC symbols are categories: 15 is the most a table may hold.
  int max_symbol = is_dc ? 15 : 255;
  for (int p = 0; p < n; p++) {
    int symbol = table->symbols[p];
    if (symbol > max_symbol || out->code_length[symbol] != 0) fail(c, MSG_BAD_HUFF_TABLE);
    out->code[symbol] = codes[p];
    out->code_length[symbol] = static_cast<int8_t>(sizes[p]);
  }
}

TESSERA_API void jpeg_gen_optimal_table(jpeg_compressor *c, jpeg_huff_table *table,
                                        int32_t freq[257]) {
  constexpr int MAX_CODE_LENGTH = 32;
  freq[256] = 1;  // reserved: no real symbol gets the all-ones code
  int32_t original[SYMBOL_COUNTERS];
  std::memcpy(original, freq, sizeof(original));

  // Counts too large to merge would leave their symbols without a code:
  // scale the statistics down until one tree covers every symbol. Counts
  // that merge as they are give the same result as without this loop.
  int code_size[SYMBOL_COUNTERS];
  while (!find_code_sizes(freq, code_size)) {
    halve_counts(original, 256);
    std::memcpy(freq, original, sizeof(original));
  }

  int bit_counts[MAX_CODE_LENGTH + 1] = {};
  for (int i = 0; i < SYMBOL_COUNTERS; i++) {
    if (code_size[i] == 0) continue;
    if (code_size[i] > MAX_CODE_LENGTH) fail(c, MSG_HUFF_CLEN_OVERFLOW);
    bit_counts[code_size[i]]++;
  }

  // Limit code lengths to 16 bits (Figure K.3): move a pair of the longest
  // codes up, pairing one with a code made one bit longer.
  for (int i = MAX_CODE_LENGTH; i > 16; i--) {
    while (bit_counts[i] > 0) {
      int j = i - 2;
      while (bit_counts[j] == 0) j--;
      bit_counts[i] -= 2;
      bit_counts[i - 1] += 1;
      bit_counts[j + 1] += 2;
      bit_counts[j] -= 1;
    }
  }
  // Drop the reserved entry from the longest length in use. With no real
  // symbol at all there is nothing to drop and the table stays empty.
  int i = 16;
  while (i > 0 && bit_counts[i] == 0) i--;
  if (i > 0) bit_counts[i]--;

  // 257 leaves of a full tree put at most 255 real codes at one length.
  table->counts[0] = 0;
  for (int l = 1; l <= 16; l++) table->counts[l] = static_cast<uint8_t>(bit_counts[l]);

  // Symbols by the lengths before limiting; the adjusted counts then give
  // the final lengths along this order.
  int p = 0;
  for (int length = 1; length <= MAX_CODE_LENGTH; length++)
    for (int symbol = 0; symbol <= 255; symbol++)
      if (code_size[symbol] == length) table->symbols[p++] = static_cast<uint8_t>(symbol);
  table->sent = 0;
}

}  // extern "C"
