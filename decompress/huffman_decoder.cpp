// The sequential Huffman decoder and the bit-reading building blocks both
// Huffman decoders share (ISO/IEC 10918-1 Annex F.2.2 and Annex C).
#include "decompress/fast_entropy.h"

using namespace tessera;

namespace {

// Per-scan state of the sequential decoder. pub must stay the first member: jinit_huff_decoder
// publishes &pub as d->entropy_decoder, and decoder_of casts that pointer back to the whole
// struct.
struct huff_decoder {
  entropy_decoder pub;
  // Bits read past the last committed MCU. Bytes enter at the low end, so the low saved_bit_count
  // bits are the unread ones, with the oldest bit highest.
  int32_t saved_bit_buffer;
  int saved_bit_count;
  // One DC predictor per scan component, indexed by the component's position in the scan. They are
  // zeroed at start_pass and at each restart.
  int dc_predictions[SCAN_COMPONENT_LIMIT];
  // MCUs left before a restart marker is due. It is only checked when restart_interval is nonzero;
  // otherwise it just wraps as an unsigned count.
  uint32_t restarts_left;
  huff_decode_table *dc_tables[HUFF_TABLE_SLOTS];
  huff_decode_table *ac_tables[HUFF_TABLE_SLOTS];
  // Indexed by block position within the MCU, so the decode loops need no lookup through the
  // component.
  huff_decode_table *block_dc_table[MCU_BLOCK_LIMIT];
  huff_decode_table *block_ac_table[MCU_BLOCK_LIMIT];
  // A zero flag still decodes the block's bits, to keep the stream position, but stores nothing.
  jbool block_dc_needed[MCU_BLOCK_LIMIT];
  jbool block_ac_needed[MCU_BLOCK_LIMIT];
  fast_table *dc_fast[HUFF_TABLE_SLOTS];
  fast_table *ac_fast[HUFF_TABLE_SLOTS];
  const fast_table *block_dc_fast[MCU_BLOCK_LIMIT];
  const fast_table *block_ac_fast[MCU_BLOCK_LIMIT];
  bool fast;  // the fast path may try each MCU first
  // zigzag_to_natural[k - 1] at k, guards included, for the fast path's
  // count of one past the last position.
  uint8_t natural_before[BLOCK_COEFS + 17];
};

huff_decoder *decoder_of(jpeg_decompressor *d) {
  return reinterpret_cast<huff_decoder *>(d->entropy_decoder);
}

// The derived table of a slot, built (or rebuilt) for this scan, with its
// fast table.
const fast_table *derive_table(jpeg_decompressor *d, bool is_dc, int slot,
                               huff_decode_table **tables, fast_table **fast) {
  // jpeg_make_d_derived_tbl repeats this check.
  if (slot < 0 || slot >= HUFF_TABLE_SLOTS) fail(d, MSG_NO_HUFF_TABLE, slot);
  jpeg_make_d_derived_tbl(d, is_dc ? 1 : 0, slot, &tables[slot]);
  // A slot's fast table is allocated once and rebuilt in place for every later scan.
  if (fast[slot] == nullptr) fast[slot] = alloc_small<fast_table>(d, POOL_IMAGE);
  build_fast_table(fast[slot], tables[slot], is_dc, 0);
  return fast[slot];
}

void start_pass(jpeg_decompressor *d) {
  huff_decoder *h = decoder_of(d);
  // A scan whose parameters are not the sequential ones (full spectral range, no successive
  // approximation) is only warned about, then decoded as sequential anyway.
  if (d->spectral_start != 0 || d->spectral_end != BLOCK_COEFS - 1 || d->approx_high != 0 ||
      d->approx_low != 0)
    warn(d, MSG_WARN_NOT_SEQUENTIAL);

  const fast_table *dc_of[SCAN_COMPONENT_LIMIT];
  const fast_table *ac_of[SCAN_COMPONENT_LIMIT];
  // Tables are derived per scan component, so a slot shared by two components is simply rebuilt
  // twice.
  for (int ci = 0; ci < d->scan_component_count; ci++) {
    jpeg_component *comp = d->scan_components[ci];
    dc_of[ci] = derive_table(d, true, comp->dc_table_index, h->dc_tables, h->dc_fast);
    ac_of[ci] = derive_table(d, false, comp->ac_table_index, h->ac_tables, h->ac_fast);
    h->dc_predictions[ci] = 0;
  }
  // Full-image arrays keep every coefficient: they may be handed out for
  // transcoding, which must lose nothing whatever the output needs.
  bool keep_all = d->coef_buffer != nullptr && d->coef_buffer->full_image_arrays != nullptr;
  // mcu_block_owner, filled by setup_scan, gives each block's scan component.
  for (int b = 0; b < d->blocks_in_mcu; b++) {
    int ci = d->mcu_block_owner[b];
    jpeg_component *comp = d->scan_components[ci];
    h->block_dc_fast[b] = dc_of[ci];
    h->block_ac_fast[b] = ac_of[ci];
    h->block_dc_table[b] = dc_of[ci]->derived;
    h->block_ac_table[b] = ac_of[ci]->derived;
    if (keep_all) {
      h->block_dc_needed[b] = 1;
      h->block_ac_needed[b] = 1;
    } else if (comp->component_needed) {
      h->block_dc_needed[b] = 1;
      // A 1/8-size output uses the DC coefficient alone.
      h->block_ac_needed[b] = comp->dct_scaled_size > 1 ? 1 : 0;
    } else {
      // The component's blocks are skipped over in the bit stream without being stored.
      h->block_dc_needed[b] = 0;
      h->block_ac_needed[b] = 0;
    }
  }
  // An empty buffer makes the scan's first bits come fresh from the source.
  h->saved_bit_buffer = 0;
  h->saved_bit_count = 0;
  h->pub.data_exhausted = 0;
  // Preloading the interval makes the first restart marker due after restart_interval MCUs.
  h->restarts_left = d->restart_interval;
  h->fast = fast_entropy_allowed(d);
}

// One MCU through the fast reader; false when the byte-wise path must decode
// it instead (nothing is committed then, and that path rewrites the same
// coefficients).
bool decode_mcu_fast(jpeg_decompressor *d, huff_decoder *h, block_row *mcu_blocks) {
  // A working copy of the saved bits. Nothing reaches h until commit succeeds, so a false return
  // leaves the state exactly as the byte-wise path expects it.
  fast_bits f(d, h->saved_bit_buffer, h->saved_bit_count);
  int predictions[SCAN_COMPONENT_LIMIT];
  // Predictions are likewise updated in a local copy.
  std::memcpy(predictions, h->dc_predictions, sizeof predictions);
  coef unused[BLOCK_COEFS];  // AC values the output does not need
  const uint8_t *natural_before = h->natural_before;

  for (int b = 0; b < d->blocks_in_mcu; b++) {
    coef *block = mcu_blocks[b][0];
    // Too few buffered bits for the fast reader: hand the whole MCU to the byte-wise path.
    if (!f.ensure()) return false;
    const fast_table *dc = h->block_dc_fast[b];
    uint64_t e = dc->entry[f.peek_index()];
    int diff;
    // F_VALUE entries carry a complete DC difference, code and extra bits, in one lookup.
    if (e & F_VALUE) {
      diff = f.take_value(e);  // a 16-bit value, sign-extended
    } else {
      int s;
      if (!f.symbol(dc, &s)) return false;
      // A size of 0 means a difference of 0 with no extra bits.
      diff = s == 0 ? 0 : extend_value(f.bits(s), s);
    }
    if (h->block_dc_needed[b]) {
      int ci = d->mcu_block_owner[b];
      // For example, prediction 5 and diff -3 give 2. Only the low 16 bits are stored in the
      // block.
      predictions[ci] = add_wrapping(predictions[ci], diff);
      block[0] = static_cast<coef>(static_cast<uint16_t>(predictions[ci]));
    }

    const fast_table *ac = h->block_ac_fast[b];
    // Unneeded AC values go to scratch, so the bits are still consumed.
    coef *out = h->block_ac_needed[b] ? block : unused;
    // k counts one past the position last decoded.
    for (size_t k = 1; k < BLOCK_COEFS;) {
      if (!f.ensure()) return false;
      e = ac->entry[f.peek_index()];
      if (e & F_VALUE) {
        coef value = f.take_value(e);
        // run_plus_one skips the zero run and the value's own slot. From k = 1 with run 0, k
        // becomes 2, and natural_before[2] is the natural index of zigzag position 1.
        k += fast_bits::run_plus_one(e);
        out[natural_before[k]] = value;
        continue;
      }
      int symbol;
      if (e & F_CODE) {
        symbol = f.take_code(e);
      } else if (!f.symbol(ac, &symbol)) {
        return false;
      }
      // The high nibble is the zero run and the low nibble is the bit size of the value.
      int r = symbol >> 4, s = symbol & 15;
      if (s != 0) {
        // A run can carry k up to 16 past the loop limit. The guard entries of natural_before
        // absorb this.
        k += static_cast<size_t>(r) + 1;
        out[natural_before[k]] = static_cast<coef>(extend_value(f.bits(s), s));
      } else {
        // Size 0 with run 15 skips sixteen zeros. Any other run ends the block.
        if (r != 15) break;
        k += 16;
      }
    }
  }
  // A failed commit also sends this MCU to the byte-wise path, and the predictions stay unchanged.
  if (!f.commit(d, &h->saved_bit_buffer, &h->saved_bit_count)) return false;
  std::memcpy(h->dc_predictions, predictions, sizeof predictions);
  return true;
}

jbool decode_mcu(jpeg_decompressor *d, block_row *mcu_blocks) {
  huff_decoder *h = decoder_of(d);
  // The restart marker is consumed before the first MCU of the next interval. On suspension this
  // returns 0, and the call is repeated.
  if (d->restart_interval != 0 && h->restarts_left == 0) {
    if (!handle_restart(d, &h->saved_bit_count, h->dc_predictions, &h->restarts_left))
      return 0;
  }

  // Once the data is exhausted, MCUs are only counted and their blocks are not written. Otherwise
  // the fast path is tried when allowed and no marker is pending, and its failure falls through to
  // the byte-wise decode from the same saved state.
  if (!h->pub.data_exhausted &&
      !(h->fast && d->pending_marker == 0 && decode_mcu_fast(d, h, mcu_blocks))) {
    bit_cursor c(d, h->saved_bit_buffer, h->saved_bit_count);
    int predictions[SCAN_COMPONENT_LIMIT];
    std::memcpy(predictions, h->dc_predictions, sizeof predictions);

    for (int b = 0; b < d->blocks_in_mcu; b++) {
      coef *block = mcu_blocks[b][0];
      // A negative symbol means the source suspended. Returning before commit leaves the saved
      // state unchanged, so the same MCU is decoded again later.
      int s = decode_symbol(c, h->block_dc_table[b]);
      if (s < 0) return 0;
      int diff = 0;
      if (s != 0) {
        if (!c.need(s)) return 0;
        diff = extend_value(c.take(s), s);
      }
      if (h->block_dc_needed[b]) {
        int ci = d->mcu_block_owner[b];
        predictions[ci] = add_wrapping(predictions[ci], diff);
        block[0] = static_cast<coef>(static_cast<uint16_t>(predictions[ci]));
      }

      huff_decode_table *ac = h->block_ac_table[b];
      bool store = h->block_ac_needed[b] != 0;
      // Here k is the position being written, not one past it. The loop's k++ moves past it.
      for (int k = 1; k < BLOCK_COEFS; k++) {
        int symbol = decode_symbol(c, ac);
        if (symbol < 0) return 0;
        int r = symbol >> 4;
        s = symbol & 15;
        if (s != 0) {
          k += r;
          if (!c.need(s)) return 0;
          int value = extend_value(c.take(s), s);
          // A corrupt run may carry k up to 78: the guard entries map it to 63.
          if (store) block[zigzag_to_natural[k]] = static_cast<coef>(value);
        } else {
          if (r != 15) break;
          // Together with the loop's k++, this skips sixteen zeros.
          k += 15;
        }
      }
    }
    c.commit(&h->saved_bit_buffer, &h->saved_bit_count);
    std::memcpy(h->dc_predictions, predictions, sizeof predictions);
  }
  // The count drops even when nothing was decoded, so restart markers stay aligned with MCUs.
  h->restarts_left--;
  return 1;
}

}  // namespace

namespace tessera {

// Consumes a restart marker for either Huffman decoder, then resets the bit buffer, the DC
// predictors and the countdown.
bool handle_restart(jpeg_decompressor *d, int *saved_bit_count, int *dc_predictions,
                    uint32_t *restarts_left) {
  // Whole bytes still in the bit buffer were never used.
  d->marker_reader->skipped_bytes += static_cast<uint32_t>(*saved_bit_count / 8);
  *saved_bit_count = 0;
  // The bit count is already cleared, so a retry after suspension adds no skipped bytes a second
  // time.
  if (!d->marker_reader->take_restart_marker(d)) return false;
  for (int ci = 0; ci < d->scan_component_count; ci++) dc_predictions[ci] = 0;
  *restarts_left = d->restart_interval;
  // A marker left unread by the recovery keeps the next segment empty.
  if (d->pending_marker == 0) d->entropy_decoder->data_exhausted = 0;
  return true;
}

}  // namespace tessera

extern "C" {

// Tables start null, so derive_table and jpeg_make_d_derived_tbl allocate each slot lazily on
// first use.
TESSERA_API void jinit_huff_decoder(jpeg_decompressor *decompressor) {
  auto *h = alloc_small<huff_decoder>(decompressor, POOL_IMAGE);
  decompressor->entropy_decoder = &h->pub;
  h->pub.start_pass = start_pass;
  h->pub.decode_mcu = decode_mcu;
  h->pub.data_exhausted = 0;
  for (int i = 0; i < HUFF_TABLE_SLOTS; i++) {
    h->dc_tables[i] = nullptr;
    h->ac_tables[i] = nullptr;
    h->dc_fast[i] = nullptr;
    h->ac_fast[i] = nullptr;
  }
  // Shifted by one so that natural_before[k] names the position before k. This reads
  // zigzag_to_natural up to BLOCK_COEFS + 15.
  h->natural_before[0] = 0;
  for (int k = 1; k < BLOCK_COEFS + 17; k++)
    h->natural_before[k] = static_cast<uint8_t>(zigzag_to_natural[k - 1]);
}

TESSERA_API void jpeg_make_d_derived_tbl(jpeg_decompressor *decompressor, jbool is_dc,
                                         int slot, huff_decode_table **table) {
  if (slot < 0 || slot >= HUFF_TABLE_SLOTS) fail(decompressor, MSG_NO_HUFF_TABLE, slot);
  jpeg_huff_table *source =
      is_dc ? decompressor->dc_huff_tables[slot] : decompressor->ac_huff_tables[slot];
  if (source == nullptr) fail(decompressor, MSG_NO_HUFF_TABLE, slot);
  // An existing table for the slot is rebuilt in place.
  if (*table == nullptr) *table = alloc_small<huff_decode_table>(decompressor, POOL_IMAGE);
  huff_decode_table *t = *table;
  t->source_table = source;

  // Code lengths and codes in canonical order (Figures C.1 and C.2).
  uint8_t lengths[257];
  uint32_t codes[257];
  int n = 0;
  for (int l = 1; l <= 16; l++) {
    int count = source->counts[l];
    // More than 256 codes cannot index the symbol array.
    if (n + count > 256) fail(decompressor, MSG_BAD_HUFF_TABLE);
    for (int i = 0; i < count; i++) lengths[n++] = static_cast<uint8_t>(l);
  }
  int total = n;
  uint32_t code = 0;
  // Codes are assigned consecutively within a length, then doubled on moving to the next length.
  // Two codes of length 2 and one of length 3 get 00, 01 and 100.
  int length = total > 0 ? lengths[0] : 1;
  int p = 0;
  while (p < total) {
    while (p < total && lengths[p] == length) codes[p++] = code++;
    // Over-full, or a last code of all ones.
    if (code >= (1u << length)) fail(decompressor, MSG_BAD_HUFF_TABLE);
    code <<= 1;
    length++;
  }

  p = 0;
  for (int l = 1; l <= 16; l++) {
    int count = source->counts[l];
    if (count > 0) {
      // The offset turns a code into its symbol index. In the example above, length 3 starts at
      // index 2 with code 4, so the offset is -2, and code 4 maps to index 2.
      t->value_offset[l] = p - static_cast<int32_t>(codes[p]);
      p += count;
      t->max_code[l] = static_cast<int32_t>(codes[p - 1]);
    } else {
      // -1 makes every code of this length compare greater, so the search moves on to longer
      // codes.
      t->max_code[l] = -1;
    }
  }
  t->max_code[0] = -1;
  t->value_offset[0] = 0;
  t->max_code[17] = 0xFFFFF;  // ends every search

  // Zero lengths mark 8-bit prefixes whose code is longer than 8 bits.
  std::memset(t->look_length, 0, sizeof t->look_length);
  std::memset(t->look_symbol, 0, sizeof t->look_symbol);
  // Lengths ascend, so the loop stops at the first code longer than 8 bits.
  for (p = 0; p < total && lengths[p] <= 8; p++) {
    int l = lengths[p];
    // Every 8-bit pattern starting with the code maps to it. Code 01 of length 2 fills entries 64
    // to 127.
    int first = static_cast<int>(codes[p]) << (8 - l);
    for (int i = 0; i < (1 << (8 - l)); i++) {
      t->look_length[first + i] = l;
      t->look_symbol[first + i] = source->symbols[p];
    }
  }

  // DC symbols are bit counts for extend_value, so sizes above 15 are rejected.
  if (is_dc) {
    for (int i = 0; i < total; i++)
      if (source->symbols[i] > 15) fail(decompressor, MSG_BAD_HUFF_TABLE);
  }
}

// Appends whole bytes until at least 25 bits are buffered or a marker is found. It returns 0 when
// the source suspends, and in that case state is not updated.
TESSERA_API jbool jpeg_fill_bit_buffer(bit_reader_state *state, int32_t bit_buffer,
                                       int bit_count, int bits_wanted) {
  jpeg_decompressor *d = state->decompressor;
  const uint8_t *next = state->next_byte;
  size_t left = state->bytes_left;
  uint32_t buffer = static_cast<uint32_t>(bit_buffer);

  // Once a marker is pending, no further bytes are taken from the source.
  if (d->pending_marker == 0) {
    while (bit_count < 25) {
      if (left == 0) {
        if (!d->source->refill(d)) return 0;
        next = d->source->next_byte;
        left = d->source->bytes_left;
        // A refill that succeeds but yields no bytes is treated as suspension.
        if (left == 0) return 0;
      }
      left--;
      int byte = *next++;
      if (byte == 0xFF) {
        // Fill bytes, then either a stuffed zero or a marker code.
        do {
          if (left == 0) {
            if (!d->source->refill(d)) return 0;
            next = d->source->next_byte;
            left = d->source->bytes_left;
            if (left == 0) return 0;
          }
          left--;
          byte = *next++;
        } while (byte == 0xFF);
        // 0xFF followed by 0 stands for a data byte of 0xFF. Any other byte is a marker code,
        // which is recorded and ends loading.
        if (byte == 0) {
          byte = 0xFF;
        } else {
          d->pending_marker = byte;
          break;
        }
      }
      buffer = (buffer << 8) | static_cast<uint32_t>(byte);
      bit_count += 8;
    }
  }

  // Zero bits are supplied only when the request cannot be met from the bits already buffered.
  if (d->pending_marker != 0 && bits_wanted > bit_count) {
    // The segment ended too soon: supply zero bits, warning once.
    if (!d->entropy_decoder->data_exhausted) {
      warn(d, MSG_WARN_HIT_MARKER);
      // This flag also makes decode_mcu skip every later MCU until a restart.
      d->entropy_decoder->data_exhausted = 1;
    }
    // With 10 bits left, the buffer shifts by 15, so the low 15 bits read as zeros.
    buffer <<= (25 - bit_count);
    bit_count = 25;
  }

  state->next_byte = next;
  state->bytes_left = left;
  state->bit_buffer = static_cast<int32_t>(buffer);
  state->bit_count = bit_count;
  return 1;
}

TESSERA_API int jpeg_huff_decode(bit_reader_state *state, int32_t bit_buffer, int bit_count,
                                 huff_decode_table *table, int min_length) {
  uint32_t buffer = static_cast<uint32_t>(bit_buffer);
  // The starting length is kept between 1 and 16 bits.
  int l = min_length < 1 ? 1 : min_length > 16 ? 16 : min_length;
  if (bit_count < l) {
    if (!jpeg_fill_bit_buffer(state, static_cast<int32_t>(buffer), bit_count, l)) return -1;
    buffer = static_cast<uint32_t>(state->bit_buffer);
    bit_count = state->bit_count;
  }
  bit_count -= l;
  int32_t code = static_cast<int32_t>((buffer >> bit_count) & ((1u << l) - 1u));
  // The sentinel at length 17 ends the search (Figure F.16).
  while (code > table->max_code[l]) {
    // After a marker, the filler supplies zero bits, so the loop still ends at the sentinel.
    if (bit_count < 1) {
      if (!jpeg_fill_bit_buffer(state, static_cast<int32_t>(buffer), bit_count, 1)) return -1;
      buffer = static_cast<uint32_t>(state->bit_buffer);
      bit_count = state->bit_count;
    }
    bit_count--;
    code = (code << 1) | static_cast<int32_t>((buffer >> bit_count) & 1u);
    l++;
  }
  state->bit_buffer = static_cast<int32_t>(buffer);
  state->bit_count = bit_count;

  // Reaching length 17 gives index -1. A bad code is warned about and yields symbol 0 rather than
  // failing the decode.
  int32_t index = l <= 16 ? code + table->value_offset[l] : -1;
  if (index < 0 || index > 255) {
    warn(state->decompressor, MSG_WARN_HUFF_BAD_CODE);
    return 0;
  }
  return table->source_table->symbols[index];
}

}  // extern "C"
