// The progressive Huffman decoder (ISO/IEC 10918-1 Annex G.2): DC and AC
// first scans and their successive-approximation refinements, decoded into
// the full-image coefficient arrays.
#include "decompress/input_internal.h"

using namespace tessera;

namespace {

struct phuff_decoder {
  entropy_decoder pub;
  int32_t saved_bit_buffer;
  int saved_bit_count;
  uint32_t eob_run;
  int dc_predictions[SCAN_COMPONENT_LIMIT];
  uint32_t restarts_left;
  huff_decode_table *derived_tables[HUFF_TABLE_SLOTS];
  huff_decode_table *active_ac_table;
  jbool stored;  // a coefficient may have changed since last asked
};

phuff_decoder *decoder_of(jpeg_decompressor *d) {
  return reinterpret_cast<phuff_decoder *>(d->entropy_decoder);
}

// Restart handling common to every variant; false when suspended.
bool restart_if_due(jpeg_decompressor *d, phuff_decoder *p) {
  if (d->restart_interval == 0 || p->restarts_left != 0) return true;
  if (!handle_restart(d, &p->saved_bit_count, p->dc_predictions, &p->restarts_left))
    return false;
  p->eob_run = 0;
  return true;
}

// Reads an EOB run of 2^r plus r more bits; false when suspended.
bool read_eob_run(bit_cursor &c, int r, uint32_t *run) {
  uint32_t value = 1u << r;
  if (r != 0) {
    if (!c.need(r)) return false;
    value += static_cast<uint32_t>(c.take(r));
  }
  *run = value;
  return true;
}

jbool decode_dc_first(jpeg_decompressor *d, block_row *mcu_blocks) {
  phuff_decoder *p = decoder_of(d);
  if (!restart_if_due(d, p)) return 0;
  if (!p->pub.data_exhausted) {
    bit_cursor c(d, p->saved_bit_buffer, p->saved_bit_count);
    int predictions[SCAN_COMPONENT_LIMIT];
    std::memcpy(predictions, p->dc_predictions, sizeof predictions);
    for (int b = 0; b < d->blocks_in_mcu; b++) {
      int ci = d->mcu_block_owner[b];
      huff_decode_table *table = p->derived_tables[d->scan_components[ci]->dc_table_index];
      int s = decode_symbol(c, table);
      if (s < 0) return 0;
      int diff = 0;
      if (s != 0) {
        if (!c.need(s)) return 0;
        diff = extend_value(c.take(s), s);
      }
      predictions[ci] = add_wrapping(predictions[ci], diff);
      mcu_blocks[b][0][0] = shift_coef(predictions[ci], d->approx_low);
    }
    p->stored = 1;
    c.commit(&p->saved_bit_buffer, &p->saved_bit_count);
    std::memcpy(p->dc_predictions, predictions, sizeof predictions);
  }
  p->restarts_left--;
  return 1;
}

// Runs even on an exhausted segment: the zero bits it then reads change
// nothing.
jbool decode_dc_refine(jpeg_decompressor *d, block_row *mcu_blocks) {
  phuff_decoder *p = decoder_of(d);
  if (!restart_if_due(d, p)) return 0;
  bit_cursor c(d, p->saved_bit_buffer, p->saved_bit_count);
  coef bit = shift_coef(1, d->approx_low);
  for (int b = 0; b < d->blocks_in_mcu; b++) {
    if (!c.need(1)) return 0;
    // An OR, so that a block decoded again after a suspension is unchanged.
    if (c.take(1)) {
      mcu_blocks[b][0][0] = static_cast<coef>(mcu_blocks[b][0][0] | bit);
      p->stored = 1;
    }
  }
  c.commit(&p->saved_bit_buffer, &p->saved_bit_count);
  p->restarts_left--;
  return 1;
}

jbool decode_ac_first(jpeg_decompressor *d, block_row *mcu_blocks) {
  phuff_decoder *p = decoder_of(d);
  if (!restart_if_due(d, p)) return 0;
  if (!p->pub.data_exhausted) {
    uint32_t run = p->eob_run;
    if (run > 0) {
      run--;  // this block is empty in the band
    } else {
      bit_cursor c(d, p->saved_bit_buffer, p->saved_bit_count);
      coef *block = mcu_blocks[0][0];
      int al = d->approx_low;
      for (int k = d->spectral_start; k <= d->spectral_end; k++) {
        int symbol = decode_symbol(c, p->active_ac_table);
        if (symbol < 0) return 0;
        int r = symbol >> 4;
        int s = symbol & 15;
        if (s != 0) {
          k += r;
          if (!c.need(s)) return 0;
          block[zigzag_to_natural[k]] = shift_coef(extend_value(c.take(s), s), al);
          p->stored = 1;
        } else if (r == 15) {
          k += 15;
        } else {
          if (!read_eob_run(c, r, &run)) return 0;
          run--;
          break;
        }
      }
      c.commit(&p->saved_bit_buffer, &p->saved_bit_count);
    }
    p->eob_run = run;
  }
  p->restarts_left--;
  return 1;
}

jbool decode_ac_refine(jpeg_decompressor *d, block_row *mcu_blocks) {
  phuff_decoder *p = decoder_of(d);
  if (!restart_if_due(d, p)) return 0;
  if (!p->pub.data_exhausted) {
    bit_cursor c(d, p->saved_bit_buffer, p->saved_bit_count);
    coef *block = mcu_blocks[0][0];
    int se = d->spectral_end;
    int p1 = 1 << d->approx_low;
    int m1 = -p1;
    uint32_t run = p->eob_run;
    int k = d->spectral_start;
    // Positions made nonzero here, undone if the MCU must be decoded again.
    int made_nonzero[BLOCK_COEFS + 1];
    int made = 0;
    bool corrected = false;

    // Sets bit Al of a nonzero coefficient when the next bit says so.
    auto correct = [&](coef *cp) -> bool {
      if (!c.need(1)) return false;
      if (c.take(1) && (*cp & p1) == 0) {
        *cp = static_cast<coef>(*cp >= 0 ? *cp + p1 : *cp + m1);
        corrected = true;
      }
      return true;
    };

    if (run == 0) {
      for (; k <= se; k++) {
        int symbol = decode_symbol(c, p->active_ac_table);
        if (symbol < 0) goto undo;
        int r = symbol >> 4;
        int s = symbol & 15;
        if (s != 0) {
          if (s != 1) warn(d, MSG_WARN_HUFF_BAD_CODE);
          if (!c.need(1)) goto undo;
          s = c.take(1) ? p1 : m1;
        } else if (r != 15) {
          if (!read_eob_run(c, r, &run)) goto undo;
          break;  // the rest of the band is done below
        }
        // Skip r zero-history positions, correcting nonzero ones on the way.
        for (; k <= se; k++) {
          coef *cp = &block[zigzag_to_natural[k]];
          if (*cp != 0) {
            if (!correct(cp)) goto undo;
          } else {
            if (r == 0) break;
            r--;
          }
        }
        if (s != 0) {
          int pos = zigzag_to_natural[k];
          block[pos] = static_cast<coef>(s);
          made_nonzero[made++] = pos;
        }
      }
    }
    if (run > 0) {
      for (; k <= se; k++) {
        coef *cp = &block[zigzag_to_natural[k]];
        if (*cp != 0 && !correct(cp)) goto undo;
      }
      run--;
    }
    c.commit(&p->saved_bit_buffer, &p->saved_bit_count);
    p->eob_run = run;
    if (corrected || made > 0) p->stored = 1;
    goto done;

  undo:
    // Corrections need no undo: a repeated one finds bit Al already set.
    if (corrected) p->stored = 1;
    while (made > 0) block[made_nonzero[--made]] = 0;
    return 0;
  }
done:
  p->restarts_left--;
  return 1;
}

void start_pass(jpeg_decompressor *d) {
  phuff_decoder *p = decoder_of(d);
  int ss = d->spectral_start, se = d->spectral_end;
  int ah = d->approx_high, al = d->approx_low;
  bool is_dc = ss == 0;

  bool bad = false;
  if (is_dc) {
    if (se != 0) bad = true;
  } else {
    if (ss > se || se >= BLOCK_COEFS) bad = true;
    if (d->scan_component_count != 1) bad = true;
  }
  if (ah != 0 && al != ah - 1) bad = true;
  if (al > 13) bad = true;
  if (bad) fail(d, MSG_BAD_PROGRESSION, ss, se, ah, al);

  for (int ci = 0; ci < d->scan_component_count; ci++) {
    int c = d->scan_components[ci]->component_index;
    int *progress = d->coef_progress[c];
    if (!is_dc && progress[0] < 0) warn(d, MSG_WARN_BOGUS_PROGRESSION, c, 0);
    for (int k = ss; k <= se; k++) {
      int expected = progress[k] < 0 ? 0 : progress[k];
      if (ah != expected) warn(d, MSG_WARN_BOGUS_PROGRESSION, c, k);
      progress[k] = al;
    }
  }

  if (is_dc)
    p->pub.decode_mcu = ah == 0 ? decode_dc_first : decode_dc_refine;
  else
    p->pub.decode_mcu = ah == 0 ? decode_ac_first : decode_ac_refine;

  for (int ci = 0; ci < d->scan_component_count; ci++) {
    jpeg_component *comp = d->scan_components[ci];
    if (is_dc) {
      if (ah == 0) {
        int slot = comp->dc_table_index;
        if (slot < 0 || slot >= HUFF_TABLE_SLOTS) fail(d, MSG_NO_HUFF_TABLE, slot);
        jpeg_make_d_derived_tbl(d, 1, slot, &p->derived_tables[slot]);
      }
    } else {
      int slot = comp->ac_table_index;
      if (slot < 0 || slot >= HUFF_TABLE_SLOTS) fail(d, MSG_NO_HUFF_TABLE, slot);
      jpeg_make_d_derived_tbl(d, 0, slot, &p->derived_tables[slot]);
      p->active_ac_table = p->derived_tables[slot];
    }
    p->dc_predictions[ci] = 0;
  }

  p->saved_bit_count = 0;
  p->saved_bit_buffer = 0;
  p->pub.data_exhausted = 0;
  p->eob_run = 0;
  p->restarts_left = d->restart_interval;
}

}  // namespace

namespace tessera {

uint32_t unchanged_mcus_ahead(jpeg_decompressor *d) {
  if (d->entropy_decoder->decode_mcu != decode_ac_first || d->entropy_decoder->data_exhausted)
    return 0;
  phuff_decoder *p = decoder_of(d);
  if (d->restart_interval == 0) return p->eob_run;
  return p->eob_run < p->restarts_left ? p->eob_run : p->restarts_left;
}

bool blocks_changed(jpeg_decompressor *d) {
  if (!d->progressive_mode) return true;
  phuff_decoder *p = decoder_of(d);
  bool changed = p->stored != 0;
  p->stored = 0;
  return changed;
}

void pass_unchanged_mcus(jpeg_decompressor *d, uint32_t n) {
  phuff_decoder *p = decoder_of(d);
  p->eob_run -= n;
  p->restarts_left -= n;
}

}  // namespace tessera

extern "C" TESSERA_API void jinit_phuff_decoder(jpeg_decompressor *decompressor) {
  auto *p = alloc_small<phuff_decoder>(decompressor, POOL_IMAGE);
  decompressor->entropy_decoder = &p->pub;
  p->pub.start_pass = start_pass;
  p->pub.decode_mcu = nullptr;
  p->pub.data_exhausted = 0;
  for (int i = 0; i < HUFF_TABLE_SLOTS; i++) p->derived_tables[i] = nullptr;
  p->active_ac_table = nullptr;
  p->stored = 0;
  decompressor->coef_progress = alloc_small<int[BLOCK_COEFS]>(
      decompressor, POOL_IMAGE, static_cast<size_t>(decompressor->component_count));
  for (int c = 0; c < decompressor->component_count; c++)
    for (int k = 0; k < BLOCK_COEFS; k++) decompressor->coef_progress[c][k] = -1;
}
