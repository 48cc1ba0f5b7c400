// The progressive Huffman decoder (ISO/IEC 10918-1 Annex G.2): DC and AC
// first scans and their successive-approximation refinements, decoded into
// the full-image coefficient arrays.
#include "decompress/fast_entropy.h"
#include "kernels/kernels.h"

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
  fast_table *fast_tables[HUFF_TABLE_SLOTS];  // by slot, like derived_tables
  const fast_table *active_fast;
  bool fast;  // the fast path may try each MCU first
  uint8_t natural[BLOCK_COEFS + 16];  // zigzag_to_natural, guards included
  uint64_t (*zigzag_mask)(const coef *block, int32_t threshold);  // the kernel table's
  jbool stored;  // a coefficient may have changed since last asked
  uint64_t band;  // the scan's zigzag positions, as a mask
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

// The two readers the variants below are written against. Every call may
// fail: the byte-wise reader when the source suspends, the fast one where
// only the byte-wise reader may go on. Nothing is committed then.
class byte_wise_reader {
 public:
  explicit byte_wise_reader(jpeg_decompressor *d, const phuff_decoder *p)
      : c_(d, p->saved_bit_buffer, p->saved_bit_count) {}

  bool symbol(const fast_table *t, int *symbol) {
    int s = decode_symbol(c_, t->derived);
    *symbol = s;
    return s >= 0;
  }
  bool bits(int n, int *value) {
    if (!c_.need(n)) return false;
    *value = c_.take(n);
    return true;
  }
  // A DC difference.
  bool difference(const fast_table *t, int *diff) {
    int s;
    if (!symbol(t, &s)) return false;
    *diff = 0;
    if (s == 0) return true;
    int v;
    if (!bits(s, &v)) return false;
    *diff = extend_value(v, s);
    return true;
  }
  // An AC symbol's run r and size s, and with s nonzero its value shifted
  // left by al.
  bool coefficient(const fast_table *t, int al, int *r, int *s, coef *value) {
    int symbol_value;
    if (!symbol(t, &symbol_value)) return false;
    *r = symbol_value >> 4;
    *s = symbol_value & 15;
    if (*s == 0) return true;
    int v;
    if (!bits(*s, &v)) return false;
    *value = shift_coef(extend_value(v, *s), al);
    return true;
  }
  bool commit(jpeg_decompressor *, phuff_decoder *p) {
    c_.commit(&p->saved_bit_buffer, &p->saved_bit_count);
    return true;
  }

 private:
  bit_cursor c_;
};

class fast_reader {
 public:
  explicit fast_reader(jpeg_decompressor *d, const phuff_decoder *p)
      : f_(d, p->saved_bit_buffer, p->saved_bit_count) {}

  bool bits(int n, int *value) {
    if (f_.available < n && !f_.ensure()) return false;
    *value = f_.bits(n);
    return true;
  }
  bool difference(const fast_table *t, int *diff) {
    if (!f_.ensure_lookahead()) return false;
    uint64_t e = t->entry[f_.peek_index()];
    if (e & F_VALUE) {
      *diff = f_.take_value(e);
      return true;
    }
    int s;
    if (!f_.ensure() || !f_.symbol(t, &s)) return false;
    *diff = s == 0 ? 0 : extend_value(f_.bits(s), s);
    return true;
  }
  bool coefficient(const fast_table *t, int al, int *r, int *s, coef *value) {
    if (!f_.ensure_lookahead()) return false;
    uint64_t e = t->entry[f_.peek_index()];
    if (e & F_VALUE) {
      *value = f_.take_value(e);
      *r = static_cast<int>(fast_bits::run_plus_one(e)) - 1;
      *s = 1;  // only its being nonzero matters
      return true;
    }
    int symbol_value;
    if (!f_.ensure() || !f_.symbol(t, &symbol_value)) return false;
    *r = symbol_value >> 4;
    *s = symbol_value & 15;
    if (*s != 0) *value = shift_coef(extend_value(f_.bits(*s), *s), al);
    return true;
  }
  bool commit(jpeg_decompressor *d, phuff_decoder *p) {
    return f_.commit(d, &p->saved_bit_buffer, &p->saved_bit_count);
  }
  fast_bits &state() { return f_; }

 private:
  fast_bits f_;
};

// Reads an EOB run of 2^r plus r more bits; false when the reader fails.
template <class Reader>
bool read_eob_run(Reader &in, int r, uint32_t *run) {
  uint32_t value = 1u << r;
  if (r != 0) {
    int extra;
    if (!in.bits(r, &extra)) return false;
    value += static_cast<uint32_t>(extra);
  }
  *run = value;
  return true;
}

// Each variant below decodes one MCU with a reader and commits, or fails
// having committed nothing. The first attempt goes to the fast reader when
// the record allows it and no marker is pending.
template <class Reader>
bool dc_first(jpeg_decompressor *d, phuff_decoder *p, block_row *mcu_blocks) {
  Reader in(d, p);
  int predictions[SCAN_COMPONENT_LIMIT];
  std::memcpy(predictions, p->dc_predictions, sizeof predictions);
  for (int b = 0; b < d->blocks_in_mcu; b++) {
    int ci = d->mcu_block_owner[b];
    const fast_table *table = p->fast_tables[d->scan_components[ci]->dc_table_index];
    int diff;
    if (!in.difference(table, &diff)) return false;
    predictions[ci] = add_wrapping(predictions[ci], diff);
    mcu_blocks[b][0][0] = shift_coef(predictions[ci], d->approx_low);
  }
  p->stored = 1;
  if (!in.commit(d, p)) return false;
  std::memcpy(p->dc_predictions, predictions, sizeof predictions);
  return true;
}

template <class Reader>
bool dc_refine(jpeg_decompressor *d, phuff_decoder *p, block_row *mcu_blocks) {
  Reader in(d, p);
  coef bit = shift_coef(1, d->approx_low);
  for (int b = 0; b < d->blocks_in_mcu; b++) {
    int set;
    if (!in.bits(1, &set)) return false;
    // An OR, so that a block decoded again is unchanged.
    if (set) {
      mcu_blocks[b][0][0] = static_cast<coef>(mcu_blocks[b][0][0] | bit);
      p->stored = 1;
    }
  }
  return in.commit(d, p);
}

// One block of a first AC scan, without committing; `run` receives the
// end-of-band run left after it.
template <class Reader>
inline bool ac_first_block(jpeg_decompressor *d, phuff_decoder *p, Reader &in, coef *block,
                           uint32_t *run) {
  const fast_table *table = p->active_fast;
  int al = d->approx_low;
  uint32_t left = 0;
  bool stored = false;  // one flag store per block, not per coefficient
  for (int k = d->spectral_start; k <= d->spectral_end; k++) {
    int r, s;
    coef value;
    if (!in.coefficient(table, al, &r, &s, &value)) {
      if (stored) p->stored = 1;
      return false;
    }
    if (s != 0) {
      k += r;
      block[zigzag_to_natural[k]] = value;
      stored = true;
    } else if (r == 15) {
      k += 15;
    } else {
      if (!read_eob_run(in, r, &left)) {
        if (stored) p->stored = 1;
        return false;
      }
      left--;  // this block ends the band
      break;
    }
  }
  if (stored) p->stored = 1;
  *run = left;
  return true;
}

template <class Reader>
bool ac_first(jpeg_decompressor *d, phuff_decoder *p, block_row *mcu_blocks) {
  Reader in(d, p);
  uint32_t run;
  if (!ac_first_block(d, p, in, mcu_blocks[0][0], &run)) return false;
  if (!in.commit(d, p)) return false;
  p->eob_run = run;
  return true;
}

template <class Reader>
bool ac_refine(jpeg_decompressor *d, phuff_decoder *p, block_row *mcu_blocks) {
  Reader in(d, p);
  coef *block = mcu_blocks[0][0];
  const fast_table *table = p->active_fast;
  int se = d->spectral_end;
  int p1 = 1 << d->approx_low;
  int m1 = -p1;
  uint32_t run = p->eob_run;
  int k = d->spectral_start;
  // Positions made nonzero here, undone if the MCU must be decoded again.
  int made_nonzero[BLOCK_COEFS + 1];
  int made = 0;

  // Sets bit Al of a nonzero coefficient when the next bit says so.
  auto correct = [&](coef *cp) -> bool {
    int set;
    if (!in.bits(1, &set)) return false;
    if (set && (*cp & p1) == 0) {
      *cp = static_cast<coef>(*cp >= 0 ? *cp + p1 : *cp + m1);
      p->stored = 1;
    }
    return true;
  };

  if (run == 0) {
    for (; k <= se; k++) {
      int symbol;
      if (!in.symbol(table, &symbol)) goto undo;
      int r = symbol >> 4;
      int s = symbol & 15;
      if (s != 0) {
        if (s != 1) warn(d, MSG_WARN_HUFF_BAD_CODE);
        int sign;
        if (!in.bits(1, &sign)) goto undo;
        s = sign ? p1 : m1;
      } else if (r != 15) {
        if (!read_eob_run(in, r, &run)) goto undo;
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
        p->stored = 1;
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
  if (!in.commit(d, p)) goto undo;
  p->eob_run = run;
  return true;

undo:
  // Corrections need no undo: a repeated one finds bit Al already set.
  while (made > 0) block[made_nonzero[--made]] = 0;
  return false;
}

// Zigzag positions from..to as a mask; empty when from > to.
inline uint64_t positions(int from, int to) {
  if (from > to) return 0;
  return (~uint64_t{0} << from) & (~uint64_t{0} >> (63 - to));
}

// What a refinement block changed beyond corrections, to put back when the
// block must be decoded again. A corrupt run can carry a new coefficient
// past the band, over one already there; that one is put back as it was,
// since the byte-wise path, which decodes the block next, must find it as
// the last call left it. Corrections need no undo: a repeated one finds bit
// Al already set.
struct refine_undo {
  int made_nonzero[BLOCK_COEFS + 1];
  int made = 0;
  int past_band = -1;
  coef past_band_value = 0;
  void apply(coef *block) {
    if (past_band >= 0) block[past_band] = past_band_value;
    while (made > 0) block[made_nonzero[--made]] = 0;
  }
};

// One block of a refinement scan through the fast reader, without
// committing: the same steps as ac_refine above, finding the positions to
// correct and to skip from a mask of the coefficients nonzero before this
// block instead of visiting each position. `run` is the end-of-band run on
// entry and after the block. On failure `undo` holds what to put back.
inline bool ac_refine_block(jpeg_decompressor *d, phuff_decoder *p, fast_bits &f, coef *block,
                            uint32_t *run_io, refine_undo &undo) {
  const fast_table *table = p->active_fast;
  const uint8_t *natural = p->natural;
  int se = d->spectral_end;
  int p1 = 1 << d->approx_low;
  int m1 = -p1;
  uint32_t run = *run_io;
  // The band's positions not yet passed. Positions made nonzero below are
  // all behind them, so the mask of earlier scans' coefficients stays true
  // for every position still ahead.
  uint64_t ahead = p->band;
  uint64_t history = p->zigzag_mask(block, 1);

  // Sets bit Al of each coefficient in the mask whose next bit says so: as
  // many at once as the buffer holds, the count stepped for them together
  // (one-bit wants step it down by one, modulo 32).
  auto correct = [&](uint64_t mask) -> bool {
    int32_t changed = 0;
    while (mask != 0) {
      if (f.available < 1 && !f.ensure()) {
        if (changed != 0) p->stored = 1;
        return false;
      }
      uint64_t bits = f.buffer;
      int taken = 0;
      do {
        // Without branches (the bits are as good as random): a nonzero
        // coefficient moves away from zero by p1 where its bit is set and
        // its bit Al clear.
        coef *cp = &block[natural[__builtin_ctzll(mask)]];
        int32_t v = *cp;
        int32_t sign = v >> 31;
        int32_t away = (p1 ^ sign) - sign;  // p1 or -p1
        int32_t apply = -static_cast<int32_t>((bits >> 63) & static_cast<uint64_t>((v & p1) == 0));
        *cp = static_cast<coef>(v + (away & apply));
        changed |= apply;
        bits <<= 1;
        taken++;
        mask &= mask - 1;
      } while (mask != 0 && taken < f.available);
      f.buffer = bits;
      f.available -= taken;
      f.count = (f.count - taken) & 31;
    }
    if (changed != 0) p->stored = 1;
    return true;
  };

  if (run == 0) {
    while (ahead != 0) {
      if (!f.ensure_lookahead()) return false;
      // A symbol of size 1 with its bit, +-2^Al, comes in one entry.
      uint64_t e = table->entry[f.peek_index()];
      int r, value;
      if (e & F_VALUE) {
        value = f.take_value(e);
        r = static_cast<int>(fast_bits::run_plus_one(e)) - 1;
      } else {
        int symbol;
        if (!f.ensure() || !f.symbol(table, &symbol)) return false;
        r = symbol >> 4;
        int s = symbol & 15;
        if (s == 1) {
          value = f.bit() ? p1 : m1;
        } else if (s != 0) {
          return false;  // corrupt: the byte-wise path warns
        } else if (r != 15) {
          run = (1u << r) + (r != 0 ? static_cast<uint32_t>(f.bits(r)) : 0u);
          break;  // the rest of the band is done below
        } else {
          value = 0;
        }
      }
      // Stop at the (r+1)-th position ahead without history, correcting
      // those with history before it; without one, run past the band.
      uint64_t zeros = ~history & ahead;
      for (; r > 0 && zeros != 0; r--) zeros &= zeros - 1;
      uint64_t stop = zeros & (0 - zeros);
      uint64_t passed = ahead & (stop - 1);  // all of ahead when stop is 0
      if ((history & passed) != 0 && !correct(history & passed)) return false;
      if (value != 0) {
        int pos;
        if (stop != 0) {
          pos = natural[__builtin_ctzll(stop)];
          undo.made_nonzero[undo.made++] = pos;
        } else {
          pos = natural[se + 1];
          undo.past_band = pos;
          undo.past_band_value = block[pos];
        }
        block[pos] = static_cast<coef>(value);
        p->stored = 1;
      }
      ahead &= ~(passed | stop);
    }
  }
  if (run > 0) {
    if ((history & ahead) != 0 && !correct(history & ahead)) return false;
    run--;
  }
  *run_io = run;
  return true;
}

bool ac_refine_fast(jpeg_decompressor *d, phuff_decoder *p, block_row *mcu_blocks) {
  fast_bits f(d, p->saved_bit_buffer, p->saved_bit_count);
  coef *block = mcu_blocks[0][0];
  refine_undo undo;
  uint32_t run = p->eob_run;
  if (ac_refine_block(d, p, f, block, &run, undo) &&
      f.commit(d, &p->saved_bit_buffer, &p->saved_bit_count)) {
    p->eob_run = run;
    return true;
  }
  undo.apply(block);
  return false;
}

// Tries the fast reader first where it may run, then the byte-wise one.
template <bool (*with_fast)(jpeg_decompressor *, phuff_decoder *, block_row *),
          bool (*with_bytes)(jpeg_decompressor *, phuff_decoder *, block_row *)>
bool decode_either(jpeg_decompressor *d, phuff_decoder *p, block_row *mcu_blocks) {
  if (p->fast && d->pending_marker == 0 && !p->pub.data_exhausted && with_fast(d, p, mcu_blocks))
    return true;
  return with_bytes(d, p, mcu_blocks);
}

jbool decode_dc_first(jpeg_decompressor *d, block_row *mcu_blocks) {
  phuff_decoder *p = decoder_of(d);
  if (!restart_if_due(d, p)) return 0;
  if (!p->pub.data_exhausted &&
      !decode_either<dc_first<fast_reader>, dc_first<byte_wise_reader>>(d, p, mcu_blocks))
    return 0;
  p->restarts_left--;
  return 1;
}

// Runs even on an exhausted segment: the zero bits it then reads change
// nothing.
jbool decode_dc_refine(jpeg_decompressor *d, block_row *mcu_blocks) {
  phuff_decoder *p = decoder_of(d);
  if (!restart_if_due(d, p)) return 0;
  if (!decode_either<dc_refine<fast_reader>, dc_refine<byte_wise_reader>>(d, p, mcu_blocks))
    return 0;
  p->restarts_left--;
  return 1;
}

jbool decode_ac_first(jpeg_decompressor *d, block_row *mcu_blocks) {
  phuff_decoder *p = decoder_of(d);
  if (!restart_if_due(d, p)) return 0;
  if (!p->pub.data_exhausted) {
    if (p->eob_run > 0) {
      p->eob_run--;  // this block is empty in the band
    } else if (!decode_either<ac_first<fast_reader>, ac_first<byte_wise_reader>>(d, p, mcu_blocks)) {
      return 0;
    }
  }
  p->restarts_left--;
  return 1;
}

jbool decode_ac_refine(jpeg_decompressor *d, block_row *mcu_blocks) {
  phuff_decoder *p = decoder_of(d);
  if (!restart_if_due(d, p)) return 0;
  if (!p->pub.data_exhausted &&
      !decode_either<ac_refine_fast, ac_refine<byte_wise_reader>>(d, p, mcu_blocks))
    return 0;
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
    int slot = is_dc ? comp->dc_table_index : comp->ac_table_index;
    // A DC refinement scan needs no table.
    if (!is_dc || ah == 0) {
      if (slot < 0 || slot >= HUFF_TABLE_SLOTS) fail(d, MSG_NO_HUFF_TABLE, slot);
      jpeg_make_d_derived_tbl(d, is_dc, slot, &p->derived_tables[slot]);
      if (p->fast_tables[slot] == nullptr)
        p->fast_tables[slot] = alloc_small<fast_table>(d, POOL_IMAGE);
      // A refinement's values, of size 1, come out as +-2^Al; other sizes
      // are corrupt and left to the byte-wise path, which warns.
      build_fast_table(p->fast_tables[slot], p->derived_tables[slot], is_dc, al, ah == 0 ? 15 : 1);
      if (!is_dc) {
        p->active_ac_table = p->derived_tables[slot];
        p->active_fast = p->fast_tables[slot];
      }
    }
    p->dc_predictions[ci] = 0;
  }

  p->band = positions(ss, se);
  p->saved_bit_count = 0;
  p->saved_bit_buffer = 0;
  p->pub.data_exhausted = 0;
  p->eob_run = 0;
  p->restarts_left = d->restart_interval;
  p->fast = fast_entropy_allowed(d);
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

uint32_t decode_block_run(jpeg_decompressor *d, coef_block *blocks, uint32_t n) {
  if (!d->progressive_mode) return 0;
  phuff_decoder *p = decoder_of(d);
  bool first = p->pub.decode_mcu == decode_ac_first;
  if (!first && p->pub.decode_mcu != decode_ac_refine) return 0;
  if (!p->fast || d->pending_marker != 0 || p->pub.data_exhausted) return 0;
  if (d->restart_interval != 0) {
    if (p->restarts_left == 0) return 0;  // the restart comes first
    if (n > p->restarts_left) n = p->restarts_left;
  }
  fast_reader in(d, p);
  fast_bits &f = in.state();
  // After each block the reader must be settled, so that committing there
  // leaves what decoding block by block leaves; a block after which it is
  // not (its data ends, the buffer runs out) is undone and left to the
  // per-block path.
  auto settled = [&f] {
    if (f.settled()) return true;
    f.ensure();
    return f.settled();
  };
  uint32_t run = p->eob_run;
  uint32_t done = 0;
  if (first) {
    while (done < n) {
      if (run > 0) {  // blocks empty in the band
        uint32_t k = run < n - done ? run : n - done;
        run -= k;
        done += k;
        continue;
      }
      // A block decoded again by the byte-wise path stores the same values
      // at the same positions, so a failed one needs no undo.
      fast_bits before = f;
      uint32_t after;
      if (!ac_first_block(d, p, in, blocks[done], &after) || !settled()) {
        f = before;
        break;
      }
      run = after;
      done++;
    }
  } else {
    while (done < n) {
      fast_bits before = f;
      refine_undo undo;
      uint32_t after = run;
      if (!ac_refine_block(d, p, f, blocks[done], &after, undo) || !settled()) {
        undo.apply(blocks[done]);
        f = before;
        break;
      }
      run = after;
      done++;
    }
  }
  if (done == 0) return 0;
  f.commit(d, &p->saved_bit_buffer, &p->saved_bit_count);  // settled: cannot fail
  p->eob_run = run;
  p->restarts_left -= done;
  return done;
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
  for (int i = 0; i < HUFF_TABLE_SLOTS; i++) {
    p->derived_tables[i] = nullptr;
    p->fast_tables[i] = nullptr;
  }
  p->active_ac_table = nullptr;
  p->active_fast = nullptr;
  p->stored = 0;
  for (int k = 0; k < BLOCK_COEFS + 16; k++)
    p->natural[k] = static_cast<uint8_t>(zigzag_to_natural[k]);
  p->zigzag_mask = kernels_of(decompressor)->entropy.zigzag_mask;
  decompressor->coef_progress = alloc_small<int[BLOCK_COEFS]>(
      decompressor, POOL_IMAGE, static_cast<size_t>(decompressor->component_count));
  for (int c = 0; c < decompressor->component_count; c++)
    for (int k = 0; k < BLOCK_COEFS; k++) decompressor->coef_progress[c][k] = -1;
}
