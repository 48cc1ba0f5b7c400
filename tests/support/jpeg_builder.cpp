/*
 * Builds JPEG files from synthetic DCT coefficient images and reads JPEG bytes back into the same
 * coefficient form, so tests can compare them exactly. `make_coef_image` fills padded block planes
 * that `size_planes` sized. `build_sequential` and `build_progressive` then write the frame
 * headers through `byte_writer` and pass each scan to `scan_encoder`. When optimizing,
 * `scan_encoder` runs every scan twice: once counting symbols for `optimal_table`, once writing
 * bits through `bit_writer`. `read_coefficients` and `read_header_only` drive a decompressor over
 * memory or a stdio file, turn codec errors into result fields and always destroy the
 * decompressor. `find_marker`, `replace_segment` and `entropy_bytes` let tests edit the built
 * bytes.
 */
#include "support/jpeg_builder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace testing_support {
namespace {

// Zigzag position to natural index (ISO/IEC 10918-1 Figure A.6).
constexpr int ZIGZAG[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                            12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                            35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                            58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Fills `counts` from index 1, so `counts[l]` is the number of codes of length l and index 0 stays
// unused; `symbols` must list them in that length order.
huff_spec make_spec(std::initializer_list<int> counts, std::vector<uint8_t> symbols) {
  huff_spec s;
  int l = 1;
  for (int c : counts) s.counts[l++] = static_cast<uint8_t>(c);
  s.symbols = std::move(symbols);
  return s;
}

// Returns the JPEG size category, the bit count of |v|: 0 for 0, 1 for ±1, 3 for -5 or 7, 11 for
// 1023.
int magnitude_bits(int v) {
  int n = 0;
  for (unsigned a = static_cast<unsigned>(std::abs(v)); a != 0; a >>= 1) n++;
  return n;
}

// Rounds the quotient up, for example 17 pixels over 8-pixel blocks gives (17 + 7) / 8 = 3.
uint32_t ceil_div(uint32_t a, uint32_t b) { return (a + b - 1) / b; }

// ---- Bit output with byte stuffing ----
struct bit_writer {
  // `acc` collects up to 7 pending bits, most significant first, and `n` counts them; a byte
  // leaves as soon as the eighth bit arrives.
  std::vector<uint8_t> *out;
  uint32_t acc = 0;
  int n = 0;
  // Emits the low `len` bits of `bits` from the highest down. Each completed 0xFF byte is followed
  // by a 0x00, so entropy data never looks like a marker.
  void put(uint32_t bits, int len) {
    for (int i = len - 1; i >= 0; i--) {
      acc = (acc << 1) | ((bits >> i) & 1u);
      if (++n == 8) {
        out->push_back(static_cast<uint8_t>(acc));
        if (acc == 0xFF) out->push_back(0);
        acc = 0;
        n = 0;
      }
    }
  }
  // Pads the last byte with one bits.
  void flush() {
    // 0x7F has ones in its low seven bits, so putting its low 8 - n bits pads the byte with ones.
    // With n = 3, five one bits complete the byte.
    if (n > 0) put(0x7F, 8 - n);
  }
};

// Indexed by symbol value; a length of 0 marks a symbol the table does not hold.
struct encode_table {
  uint32_t code[256] = {};
  int length[256] = {};
};

// Assigns canonical codes: consecutive values within a length, shifted left once per length step.
// For the standard DC luma counts, symbol 0 gets `00`, then the five length-3 symbols get 010 to
// 110 and the next symbol gets 1110. Throws on a repeated symbol, and `at` throws if `symbols` is
// shorter than the counts claim.
encode_table derive(const huff_spec &def) {
  encode_table t;
  uint32_t code = 0;
  size_t p = 0;
  std::vector<bool> seen(256, false);
  for (int l = 1; l <= 16; l++) {
    for (int i = 0; i < def.counts[l]; i++) {
      uint8_t sym = def.symbols.at(p++);
      if (seen[sym]) throw std::logic_error("duplicate Huffman symbol");
      seen[sym] = true;
      t.code[sym] = code++;
      t.length[sym] = l;
    }
    code <<= 1;
  }
  return t;
}

// Encodes the scans of one image, either counting symbols (for optimized
// tables) or writing bits.
struct scan_encoder {
  const coef_image &img;
  std::vector<uint8_t> *out;
  bit_writer bits;
  // In counting mode, `symbol` only tallies and `raw` writes nothing, so a whole scan can run once
  // just to gather frequencies.
  bool counting = false;
  // Frequencies per Huffman class (0 DC, 1 AC) and table slot, fed to `optimal_table`.
  std::array<long, 256> counts[2][4] = {};  // [ac][slot]
  encode_table tables[2][4];
  uint32_t restart_interval = 0;
  // An initial limit of 1 makes every EOB run flush right away as a single EOB symbol.
  uint32_t eob_limit[4] = {1, 1, 1, 1};  // longest EOB run each AC table can code

  // Progressive state.
  uint32_t eob_run = 0;
  // Refinement bits owed by the blocks inside the current EOB run; they are written just after
  // that run's EOB symbol.
  std::vector<int> correction_bits;
  int ac_slot = 0;

  scan_encoder(const coef_image &i, std::vector<uint8_t> *o) : img(i), out(o) { bits.out = o; }

  // Throws rather than write a symbol the installed table has no code for, so a test table that
  // cannot code the data fails loudly.
  void symbol(bool ac, int slot, int sym) {
    if (counting) {
      counts[ac][slot][sym]++;
      return;
    }
    const encode_table &t = tables[ac][slot];
    if (t.length[sym] == 0) throw std::logic_error("symbol missing from the Huffman table");
    bits.put(t.code[sym], t.length[sym]);
  }
  // Masks to `len` bits. A zero length writes nothing, which covers the size-0 case of `value`.
  void raw(uint32_t v, int len) {
    if (!counting && len > 0) bits.put(v & ((1u << len) - 1u), len);
  }
  // Negative values are sent as v - 1 in the low s bits (one's complement). For -5 with s = 3, -6
  // masked to 3 bits is 010, while +5 is 101.
  void value(int v, int s) { raw(static_cast<uint32_t>(v < 0 ? v - 1 : v), s); }

  // An EOB run of n is coded as symbol r<<4, where r is one less than n's bit count, followed by
  // n's low r bits; the leading one is implied. For n = 5, r = 2, the symbol is 0x20 and the extra
  // bits are 01.
  void flush_eob_run() {
    if (eob_run == 0) return;
    int r = magnitude_bits(static_cast<int>(eob_run)) - 1;
    symbol(true, ac_slot, r << 4);
    raw(eob_run, r);
    eob_run = 0;
    for (int b : correction_bits) raw(static_cast<uint32_t>(b), 1);
    correction_bits.clear();
  }

  // Runs `mcu` for each MCU of the scan with restart markers in between.
  template <typename F>
  void for_each_mcu(uint32_t mcu_count, F mcu, const std::function<void()> &reset) {
    // The same loop serves counting and writing, so both passes see identical restart boundaries
    // and predictor resets.
    for (uint32_t m = 0; m < mcu_count; m++) {
      // A restart falls before each MCU whose index is a nonzero multiple of the interval. Any
      // open EOB run must end first because runs may not cross a restart.
      if (restart_interval != 0 && m != 0 && m % restart_interval == 0) {
        flush_eob_run();
        if (!counting) {
          bits.flush();
          out->push_back(0xFF);
          // Restart numbers cycle through D0 to D7. With an interval of 2, MCU 2 gets D0, MCU 4
          // gets D1 and MCU 18 gets D0 again.
          out->push_back(static_cast<uint8_t>(0xD0 + (m / restart_interval - 1) % 8));
        }
        // Lets the caller clear DC predictors after each restart marker.
        reset();
      }
      mcu(m);
    }
    // Closes the scan: the final EOB run is written and the last byte is padded with ones.
    flush_eob_run();
    if (!counting) bits.flush();
  }

  // Blocks of MCU m in decoding order: (component position, row, column).
  struct block_ref {
    int pos;
    uint32_t row, col;
  };
  // A single-component scan is non-interleaved: MCU m is one block, walked row by row over the
  // real blocks only. An interleaved scan takes h×v blocks per component in raster order inside
  // the MCU, including padding blocks, so 4:2:0 gives 4 luma blocks then one Cb and one Cr.
  std::vector<block_ref> mcu_blocks(const std::vector<int> &comps, uint32_t m) const {
    std::vector<block_ref> refs;
    if (comps.size() == 1) {
      const coef_plane &p = img.planes[comps[0]];
      refs.push_back({0, m / p.width_in_blocks, m % p.width_in_blocks});
      return refs;
    }
    // Block coordinates come from the MCU's grid position scaled by each component's sampling
    // factors.
    uint32_t mx = m % img.mcus_per_row, my = m / img.mcus_per_row;
    for (size_t i = 0; i < comps.size(); i++) {
      const component_spec &c = img.components[comps[i]];
      for (int r = 0; r < c.v; r++)
        for (int s = 0; s < c.h; s++)
          refs.push_back({static_cast<int>(i), my * c.v + r, mx * c.h + s});
    }
    return refs;
  }
  // Counts blocks for a single component and MCUs of the frame grid otherwise, matching how
  // `mcu_blocks` walks them.
  uint32_t mcu_count(const std::vector<int> &comps) const {
    if (comps.size() == 1) {
      const coef_plane &p = img.planes[comps[0]];
      return p.width_in_blocks * p.height_in_blocks;
    }
    return img.mcus_per_row * img.mcu_rows;
  }

  // Baseline Huffman coding of full blocks: the DC difference against the previous block of the
  // same scan component, then AC run/size symbols in zigzag order.
  void sequential(const std::vector<int> &comps) {
    std::vector<int> pred(comps.size(), 0);
    for_each_mcu(
        mcu_count(comps),
        [&](uint32_t m) {
          for (const block_ref &b : mcu_blocks(comps, m)) {
            const component_spec &c = img.components[comps[b.pos]];
            const coef_block8 &blk = img.planes[comps[b.pos]].at(b.row, b.col);
            // The predictor is kept per position in `comps`, not per image component, and is
            // cleared on each restart.
            int diff = blk[0] - pred[b.pos];
            pred[b.pos] = blk[0];
            int s = magnitude_bits(diff);
            symbol(false, c.dc_slot, s);
            value(diff, s);
            int run = 0;
            for (int k = 1; k < 64; k++) {
              int v = blk[ZIGZAG[k]];
              if (v == 0) {
                run++;
                continue;
              }
              // Each whole 16 zeros before a nonzero value becomes a ZRL (0xF0); the remaining run
              // of up to 15 goes into the next symbol.
              while (run > 15) {
                symbol(true, c.ac_slot, 0xF0);
                run -= 16;
              }
              int sz = magnitude_bits(v);
              symbol(true, c.ac_slot, (run << 4) | sz);
              value(v, sz);
              run = 0;
            }
            // Trailing zeros end with EOB (0x00). A block whose coefficient 63 is nonzero needs no
            // EOB.
            if (run > 0) symbol(true, c.ac_slot, 0);
          }
        },
        [&] { std::fill(pred.begin(), pred.end(), 0); });
  }

  // The first DC pass of a progressive scan: DC values are shifted right by `al` (arithmetic, so
  // -5 >> 1 is -3) and then coded as differences, as in `sequential`.
  void dc_first(const std::vector<int> &comps, int al) {
    std::vector<int> pred(comps.size(), 0);
    for_each_mcu(
        mcu_count(comps),
        [&](uint32_t m) {
          for (const block_ref &b : mcu_blocks(comps, m)) {
            const component_spec &c = img.components[comps[b.pos]];
            int v = img.planes[comps[b.pos]].at(b.row, b.col)[0] >> al;
            int diff = v - pred[b.pos];
            pred[b.pos] = v;
            int s = magnitude_bits(diff);
            symbol(false, c.dc_slot, s);
            value(diff, s);
          }
        },
        [&] { std::fill(pred.begin(), pred.end(), 0); });
  }

  // DC refinement sends only bit `al` of each DC value as a raw bit, with no Huffman symbols. That
  // is why `build_progressive` skips table optimization for these scans.
  void dc_refine(const std::vector<int> &comps, int al) {
    for_each_mcu(
        mcu_count(comps),
        [&](uint32_t m) {
          for (const block_ref &b : mcu_blocks(comps, m))
            raw(static_cast<uint32_t>(img.planes[comps[b.pos]].at(b.row, b.col)[0] >> al) & 1u,
                1);
        },
        [] {});
  }

  // First pass over AC band ss..se of a single component. Magnitudes are shifted down by `al` with
  // the sign put back afterwards, so -5 at al = 1 codes as -2 with size 2.
  void ac_first(int comp, int ss, int se, int al) {
    ac_slot = img.components[comp].ac_slot;
    eob_run = 0;
    const coef_plane &p = img.planes[comp];
    for_each_mcu(
        mcu_count({comp}),
        [&](uint32_t m) {
          const coef_block8 &blk = p.at(m / p.width_in_blocks, m % p.width_in_blocks);
          int run = 0;
          for (int k = ss; k <= se; k++) {
            int v = blk[ZIGZAG[k]];
            // A coefficient whose magnitude falls below 2^al counts as zero in this pass and is
            // left for refinement.
            int t = std::abs(v) >> al;
            if (t == 0) {
              run++;
              continue;
            }
            // A pending EOB run from earlier blocks must go out before this block's first symbol.
            flush_eob_run();
            while (run > 15) {
              symbol(true, ac_slot, 0xF0);
              run -= 16;
            }
            int s = magnitude_bits(t);
            symbol(true, ac_slot, (run << 4) | s);
            value(v < 0 ? -t : t, s);
            run = 0;
          }
          // A block whose band ends in zeros just extends the shared EOB run. The run is written
          // once the run reaches the table's limit, at a restart, or at the end of the scan.
          if (run > 0) {
            eob_run++;
            if (eob_run >= eob_limit[ac_slot]) flush_eob_run();
          }
        },
        [] {});
  }

  // AC refinement pass: coefficients that become newly nonzero at bit `al` are coded like
  // first-pass values of size 1. Coefficients already nonzero from earlier passes add one
  // correction bit each and do not count toward zero runs.
  void ac_refine(int comp, int ss, int se, int al) {
    ac_slot = img.components[comp].ac_slot;
    eob_run = 0;
    correction_bits.clear();
    const coef_plane &p = img.planes[comp];
    for_each_mcu(
        mcu_count({comp}),
        [&](uint32_t m) {
          const coef_block8 &blk = p.at(m / p.width_in_blocks, m % p.width_in_blocks);
          int absval[64];
          int last_new = 0;
          for (int k = ss; k <= se; k++) {
            // `last_new` ends up as the last band position whose shifted magnitude is exactly 1,
            // that is, a newly nonzero coefficient.
            absval[k] = std::abs(blk[ZIGZAG[k]]) >> al;
            if (absval[k] == 1) last_new = k;
          }
          int run = 0;
          // Corrections gathered here follow the next symbol written for this block, or else join
          // the EOB run's buffered corrections.
          std::vector<int> pending;  // corrections since the last symbol
          for (int k = ss; k <= se; k++) {
            int t = absval[k];
            // Only zero-history coefficients lengthen the run; skipped ones with t > 1 are still
            // counted in as corrections.
            if (t == 0) {
              run++;
              continue;
            }
            // ZRL is written only if a newly nonzero coefficient still follows. Otherwise the
            // zeros are left to EOB. Each ZRL carries the corrections collected so far.
            while (run > 15 && k <= last_new) {
              flush_eob_run();
              symbol(true, ac_slot, 0xF0);
              run -= 16;
              for (int b : pending) raw(static_cast<uint32_t>(b), 1);
              pending.clear();
            }
            // Previously nonzero coefficient: its bit `al` becomes a correction bit, for example t
            // = 3 gives 1.
            if (t > 1) {
              pending.push_back(t & 1);
              continue;
            }
            flush_eob_run();
            symbol(true, ac_slot, (run << 4) | 1);
            raw(blk[ZIGZAG[k]] < 0 ? 0u : 1u, 1);
            for (int b : pending) raw(static_cast<uint32_t>(b), 1);
            pending.clear();
            run = 0;
          }
          // Leftover zeros or corrections make the block part of an EOB run. Its corrections are
          // buffered until that run's EOB symbol.
          if (run > 0 || !pending.empty()) {
            eob_run++;
            correction_bits.insert(correction_bits.end(), pending.begin(), pending.end());
            // Besides the table's limit, the run also ends once more than 900 correction bits are
            // buffered, which keeps that buffer bounded.
            if (eob_run >= eob_limit[ac_slot] || correction_bits.size() > 900) flush_eob_run();
          }
        },
        [] {});
  }
};

// Longest EOB run whose symbols the table holds: 2^(r+1) - 1 for the
// largest r with every run symbol 0x00..r<<4 present.
uint32_t eob_limit_of(const encode_table &t) {
  // Steps r up while symbol (r+1)<<4 has a code, stopping at 14, which covers runs up to 32767. A
  // table holding only 0x00 gives r = 0 and a limit of 1.
  int r = -1;
  while (r < 14 && t.length[(r + 1) << 4] != 0) r++;
  return r < 0 ? 1u : (1u << (r + 1)) - 1u;
}

// Copies the chosen components' specs, in scan order, so the SOS segment lists their ids and table
// slots.
void write_scan_header(byte_writer &w, const coef_image &img, const std::vector<int> &comps,
                       int ss, int se, int ah, int al) {
  std::vector<component_spec> defs;
  for (int c : comps) defs.push_back(img.components[c]);
  w.sos(defs, ss, se, ah, al);
}

// Writes SOI, an optional JFIF APP0, caller-supplied raw segments, every quantization table, the
// frame header and, if an interval is set, DRI, in that order.
void write_frame(byte_writer &w, const coef_image &img, const build_options &options,
                 int default_sof) {
  w.soi();
  if (options.jfif) w.jfif();
  for (const auto &seg : options.extra_segments) w.raw(seg);
  for (size_t slot = 0; slot < img.quant_tables.size(); slot++)
    w.dqt(static_cast<int>(slot), img.quant_tables[slot]);
  // A negative `sof_code` keeps the builder's default: 0xC0 for sequential and 0xC2 for
  // progressive.
  w.sof(options.sof_code >= 0 ? options.sof_code : default_sof, img.width, img.height,
        img.components);
  if (options.restart_interval != 0) w.dri(static_cast<int>(options.restart_interval));
}

// Sends the standard tables to slots 0 (luma) and 1 (chroma), with 0x10 marking the AC class, and
// installs matching encode tables and EOB limits.
void write_standard_tables(byte_writer &w, scan_encoder &enc) {
  huff_spec dc[2] = {standard_dc_luma(), standard_dc_chroma()};
  huff_spec ac[2] = {standard_ac_luma(), standard_ac_chroma()};
  for (int slot = 0; slot < 2; slot++) {
    w.dht(slot, dc[slot]);
    w.dht(0x10 | slot, ac[slot]);
    enc.tables[0][slot] = derive(dc[slot]);
    enc.tables[1][slot] = derive(ac[slot]);
    enc.eob_limit[slot] = eob_limit_of(enc.tables[1][slot]);
  }
}

// Counts a scan's symbols, then sends and installs optimal tables for it.
template <typename F>
void optimize_for_scan(byte_writer &w, scan_encoder &enc, F run_scan) {
  // Counts from an earlier scan are cleared, so each scan's tables fit only that scan.
  for (auto &by_class : enc.counts)
    for (auto &c : by_class) c.fill(0);
  enc.counting = true;
  run_scan();
  enc.counting = false;
  for (int ac = 0; ac < 2; ac++) {
    for (int slot = 0; slot < 4; slot++) {
      long total = 0;
      for (long c : enc.counts[ac][slot]) total += c;
      // A DHT is sent only for class/slot pairs the scan used. Other slots keep whatever tables
      // were installed before.
      if (total == 0) continue;
      huff_spec def = optimal_table(enc.counts[ac][slot]);
      w.dht((ac ? 0x10 : 0) | slot, def);
      enc.tables[ac][slot] = derive(def);
    }
  }
}

}  // namespace

// ---- Tables (ISO/IEC 10918-1 Annex K.3) ----
huff_spec standard_dc_luma() {
  // Index 0 of the counts list is code length 1, because `make_spec` starts storing at
  // `counts[1]`.
  return make_spec({0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0},
                   {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
}
huff_spec standard_dc_chroma() {
  return make_spec({0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
                   {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
}
huff_spec standard_ac_luma() {
  return make_spec(
      {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d},
      {0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51,
       0x61, 0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1,
       0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18,
       0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39,
       0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57,
       0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75,
       0x76, 0x77, 0x78, 0x79, 0x7a, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92,
       0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
       0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
       0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8,
       0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2,
       0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa});
}
huff_spec standard_ac_chroma() {
  return make_spec(
      {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77},
      {0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07,
       0x61, 0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09,
       0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25,
       0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38,
       0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56,
       0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74,
       0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89,
       0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5,
       0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba,
       0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6,
       0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2,
       0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa});
}

huff_spec optimal_table(const std::array<long, 256> &counts) {
  // Code sizes by repeated merging of the two rarest entries (Figure K.1);
  // entry 256 is reserved so that no code is all ones.
  long freq[257];
  int codesize[257] = {};
  int others[257];
  for (int i = 0; i < 256; i++) freq[i] = counts[i];
  freq[256] = 1;
  std::fill(others, others + 257, -1);
  for (;;) {
    // `c1` becomes the least frequent positive entry, taking the higher index on ties; `c2` is the
    // next least. Zero-frequency symbols never join, so they get no code.
    int c1 = -1, c2 = -1;
    for (int i = 0; i <= 256; i++)
      if (freq[i] > 0 && (c1 < 0 || freq[i] <= freq[c1])) c1 = i;
    for (int i = 0; i <= 256; i++)
      if (freq[i] > 0 && i != c1 && (c2 < 0 || freq[i] <= freq[c2])) c2 = i;
    // A single remaining entry means the tree is complete.
    if (c2 < 0) break;
    freq[c1] += freq[c2];
    freq[c2] = 0;
    codesize[c1]++;
    // `others` links each merged subtree's members into a chain, and each member of both chains
    // gains one bit of code length.
    while (others[c1] >= 0) {
      c1 = others[c1];
      codesize[c1]++;
    }
    others[c1] = c2;
    codesize[c2]++;
    while (others[c2] >= 0) {
      c2 = others[c2];
      codesize[c2]++;
    }
  }
  // `bits[len]` counts entries per code length; the merging can give lengths past 16, hence the
  // larger array.
  int bits[40] = {};
  for (int i = 0; i <= 256; i++)
    if (codesize[i] > 0) bits[codesize[i]]++;
  // Limit code lengths to 16 bits (Figure K.3).
  for (int i = 39; i > 16; i--) {
    while (bits[i] > 0) {
      // Takes two codes from the overlong length i, moves one up to length i - 1, and replaces one
      // shorter code at length j with two codes at length j + 1, keeping the code complete.
      int j = i - 2;
      while (bits[j] == 0) j--;
      bits[i] -= 2;
      bits[i - 1]++;
      bits[j + 1] += 2;
      bits[j]--;
    }
  }
  int i = 16;
  while (bits[i] == 0) i--;
  // The reserved entry has the lowest frequency, so it sits at the longest remaining length;
  // removing one count there takes away the all-ones code.
  bits[i]--;  // drop the reserved entry

  huff_spec def;
  for (int l = 1; l <= 16; l++) def.counts[l] = static_cast<uint8_t>(bits[l]);
  // Symbols go in order of increasing code length, then by value. The reserved entry 256 is never
  // listed because `s` stops at 255.
  for (int size = 1; size < 40; size++)
    for (int s = 0; s < 256; s++)
      if (codesize[s] == size) def.symbols.push_back(static_cast<uint8_t>(s));
  return def;
}

std::array<uint16_t, 64> standard_luma_quant() {
  return {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
          14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
          18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
          49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
}

// Uniform 99 except the 4×4 top-left corner, in natural (row-major) order.
std::array<uint16_t, 64> standard_chroma_quant() {
  std::array<uint16_t, 64> q;
  q.fill(99);
  const uint16_t top[4][4] = {{17, 18, 24, 47}, {18, 21, 26, 66}, {24, 26, 56, 99}, {47, 66, 99, 99}};
  for (int r = 0; r < 4; r++)
    for (int c = 0; c < 4; c++) q[r * 8 + c] = top[r][c];
  return q;
}

// ---- Coefficient images ----
void size_planes(coef_image &img) {
  // The largest sampling factors decide the MCU size: 8·max_h by 8·max_v pixels.
  img.max_h = img.max_v = 1;
  for (const auto &c : img.components) {
    img.max_h = std::max(img.max_h, c.h);
    img.max_v = std::max(img.max_v, c.v);
  }
  // For example, width 17 with 2×2 luma gives ceil(17 / 16) = 2 MCUs per row.
  img.mcus_per_row = ceil_div(img.width, 8u * img.max_h);
  img.mcu_rows = ceil_div(img.height, 8u * img.max_v);
  img.planes.clear();
  for (const auto &c : img.components) {
    coef_plane p;
    // Real blocks scale the image by the component's share of the largest sampling. With width 17,
    // luma (h = 2) gets ceil(34 / 16) = 3 blocks and chroma (h = 1) gets ceil(17 / 16) = 2.
    p.width_in_blocks = ceil_div(img.width * c.h, 8u * img.max_h);
    p.height_in_blocks = ceil_div(img.height * c.v, 8u * img.max_v);
    // Padded sizes fill whole MCUs, so luma in that example has 4 block columns and chroma 2; the
    // extra blocks are the dummies that interleaved scans still code.
    p.padded_width = img.mcus_per_row * c.h;
    p.padded_height = img.mcu_rows * c.v;
    p.blocks.assign(size_t{p.padded_width} * p.padded_height, coef_block8{});
    img.planes.push_back(std::move(p));
  }
}

coef_image make_coef_image(uint32_t width, uint32_t height,
                           const std::vector<component_spec> &components, uint32_t seed,
                           bool extremes) {
  coef_image img;
  img.width = width;
  img.height = height;
  img.components = components;
  size_planes(img);
  img.quant_tables = {standard_luma_quant(), standard_chroma_quant()};

  // The seed sets a splitmix64 stream, so one seed always gives the same coefficients.
  uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  auto next = [&state](uint32_t n) {  // splitmix64
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<uint32_t>((z ^ (z >> 31)) % n);
  };
  for (size_t ci = 0; ci < components.size(); ci++) {
    coef_plane &p = img.planes[ci];
    for (uint32_t r = 0; r < p.height_in_blocks; r++) {
      for (uint32_t c = 0; c < p.width_in_blocks; c++) {
        coef_block8 &b = p.at(r, c);
        // DC follows a smooth ramp of about -20 to +20 across blocks and components, plus random
        // jitter of ±4.
        b[0] = static_cast<int16_t>(40.0 * ((r * 7 + c * 3 + ci * 11) % 23) / 23.0 - 20 +
                                    static_cast<int>(next(9)) - 4);
        // A random choice sets each block's shape: 1 in 16 flat, 1 in 16 extreme when `extremes`
        // is set, 1 in 16 long zero runs. All other blocks, including kind 1 without `extremes`,
        // get sparse random AC.
        uint32_t kind = next(16);
        if (kind == 0) continue;  // a flat block: DC alone
        if (kind == 1 && extremes) {
          // Extreme values: the largest magnitudes a baseline table codes.
          b[ZIGZAG[1]] = 1023;
          b[ZIGZAG[2]] = -1023;
          b[ZIGZAG[63]] = -512;
          b[0] = static_cast<int16_t>(next(2) ? 1000 : -1000);
          continue;
        }
        if (kind == 2) {
          // Long zero runs: coefficients far apart, the last one at 63.
          b[ZIGZAG[20]] = static_cast<int16_t>(next(7)) - 3;
          b[ZIGZAG[40]] = 5;
          b[ZIGZAG[63]] = 1;
          continue;
        }
        // The random AC case fills zigzag positions 1..limit. Low frequencies are set more often
        // and with larger amplitude: ±40 below 6, ±12 below 20, ±4 after.
        int limit = 1 + static_cast<int>(next(63));
        for (int k = 1; k <= limit; k++) {
          if (next(k < 6 ? 2 : k < 20 ? 4 : 9) != 0) continue;
          int amp = k < 6 ? 40 : k < 20 ? 12 : 4;
          int v = static_cast<int>(next(2 * amp + 1)) - amp;
          b[ZIGZAG[k]] = static_cast<int16_t>(v);
        }
      }
    }
    // Blocks past the edge: the neighbour's DC, no AC.
    for (uint32_t r = 0; r < p.padded_height; r++) {
      for (uint32_t c = 0; c < p.padded_width; c++) {
        // Only padding blocks outside the real width_in_blocks by height_in_blocks area are
        // rewritten.
        if (r < p.height_in_blocks && c < p.width_in_blocks) continue;
        // Each padding block copies the DC of the nearest real block in its row or column and has
        // all AC zero.
        uint32_t sr = std::min(r, p.height_in_blocks - 1), sc = std::min(c, p.width_in_blocks - 1);
        coef_block8 blank{};
        blank[0] = p.at(sr, sc)[0];
        p.at(r, c) = blank;
      }
    }
  }
  return img;
}

// One component with id 1, 1×1 sampling and slot 0 for its tables.
coef_image make_gray(uint32_t width, uint32_t height, uint32_t seed, bool extremes) {
  return make_coef_image(width, height, {{1, 1, 1, 0, 0, 0}}, seed, extremes);
}

// Luma id 1 at 2×2 with slot 0 tables; Cb id 2 and Cr id 3 at 1×1, each using slot 1 for every
// table.
coef_image make_ycc420(uint32_t width, uint32_t height, uint32_t seed, bool extremes) {
  return make_coef_image(width, height, {{1, 2, 2, 0, 0, 0}, {2, 1, 1, 1, 1, 1}, {3, 1, 1, 1, 1, 1}},
                         seed, extremes);
}

// Successive approximation for n components. First come the DC first pass at al = 1 and the luma
// AC bands 1–5 and 6–63 at al = 2 around the chroma AC bands at al = 1. Then come the luma AC
// refine to al = 1, the DC refine to al = 0, and the chroma and luma AC refines to al = 0.
std::vector<scan_spec> standard_progression(int n) {
  std::vector<scan_spec> s;
  std::vector<int> all;
  for (int i = 0; i < n; i++) all.push_back(i);
  s.push_back({all, 0, 0, 0, 1});
  s.push_back({{0}, 1, 5, 0, 2});
  for (int c = n - 1; c >= 1; c--) s.push_back({{c}, 1, 63, 0, 1});
  s.push_back({{0}, 6, 63, 0, 2});
  s.push_back({{0}, 1, 63, 2, 1});
  s.push_back({all, 0, 0, 1, 0});
  for (int c = n - 1; c >= 1; c--) s.push_back({{c}, 1, 63, 1, 0});
  s.push_back({{0}, 1, 63, 1, 0});
  return s;
}

// Spectral selection only (every al and ah zero): one DC scan for all components, then bands 1–9
// and 10–63 for each component.
std::vector<scan_spec> spectral_only_progression(int n) {
  std::vector<scan_spec> s;
  std::vector<int> all;
  for (int i = 0; i < n; i++) all.push_back(i);
  s.push_back({all, 0, 0, 0, 0});
  for (int c = 0; c < n; c++) {
    s.push_back({{c}, 1, 9, 0, 0});
    s.push_back({{c}, 10, 63, 0, 0});
  }
  return s;
}

// ---- Files ----
std::vector<uint8_t> build_sequential(const coef_image &img, const build_options &options,
                                      const std::vector<std::vector<int>> &scans_in) {
  // An empty scan list means one interleaved scan of all components.
  std::vector<std::vector<int>> scans = scans_in;
  if (scans.empty()) {
    scans.emplace_back();
    for (size_t i = 0; i < img.components.size(); i++) scans[0].push_back(static_cast<int>(i));
  }
  byte_writer w;
  write_frame(w, img, options, 0xC0);
  scan_encoder enc(img, &w.bytes);
  enc.restart_interval = options.restart_interval;
  // Without optimization the standard tables go out once, before all scans. With it, each scan
  // gets its own DHTs just ahead of its SOS.
  if (!options.optimize) write_standard_tables(w, enc);
  for (const auto &comps : scans) {
    if (options.optimize) optimize_for_scan(w, enc, [&] { enc.sequential(comps); });
    write_scan_header(w, img, comps, 0, 63, 0, 0);
    enc.sequential(comps);
  }
  w.eoi();
  return w.bytes;
}

std::vector<uint8_t> build_progressive(const coef_image &img,
                                       const std::vector<scan_spec> &script,
                                       const build_options &options) {
  byte_writer w;
  write_frame(w, img, options, 0xC2);
  scan_encoder enc(img, &w.bytes);
  enc.restart_interval = options.restart_interval;
  // When optimizing, the limit is set to the longest run the EOB symbols can express, since the
  // counting pass and the writing pass see the same runs.
  if (options.optimize) {
    // Tables made from the counts code every EOB run the counting saw.
    for (auto &limit : enc.eob_limit) limit = 0x7FFF;
  } else {
    write_standard_tables(w, enc);
  }
  for (const scan_spec &s : script) {
    auto run = [&] {
      if (s.ss == 0 && s.ah == 0)
        enc.dc_first(s.components, s.al);
      else if (s.ss == 0)
        enc.dc_refine(s.components, s.al);
      else if (s.ah == 0)
        enc.ac_first(s.components[0], s.ss, s.se, s.al);
      else
        enc.ac_refine(s.components[0], s.ss, s.se, s.al);
    };
    // DC refinement scans write no Huffman symbols, so no tables are made for them.
    if (options.optimize && !(s.ss == 0 && s.ah != 0)) optimize_for_scan(w, enc, run);
    write_scan_header(w, img, s.components, s.ss, s.se, s.ah, s.al);
    run();
  }
  w.eoi();
  return w.bytes;
}

// ---- Byte writer ----
byte_writer &byte_writer::u8(int v) {
  bytes.push_back(static_cast<uint8_t>(v));
  return *this;
}
// Big-endian, as JPEG marker lengths and dimensions are.
byte_writer &byte_writer::u16(int v) { return u8(v >> 8).u8(v & 0xFF); }
byte_writer &byte_writer::raw(const std::vector<uint8_t> &v) {
  bytes.insert(bytes.end(), v.begin(), v.end());
  return *this;
}
byte_writer &byte_writer::marker(int code) { return u8(0xFF).u8(code); }
byte_writer &byte_writer::segment(int code, const std::vector<uint8_t> &payload) {
  // The length field counts its own two bytes plus the payload.
  marker(code).u16(static_cast<int>(payload.size()) + 2);
  return raw(payload);
}
byte_writer &byte_writer::jfif(int major, int minor) {
  // Identifier, version major and minor, density unit 0, 1×1 density and a zero-size thumbnail.
  return segment(0xE0, {'J', 'F', 'I', 'F', 0, static_cast<uint8_t>(major),
                        static_cast<uint8_t>(minor), 0, 0, 1, 0, 1, 0, 0});
}
byte_writer &byte_writer::adobe(int transform) {
  // Identifier, version 100, two zero flag words and the transform byte last.
  return segment(0xEE, {'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0,
                        static_cast<uint8_t>(transform)});
}
byte_writer &byte_writer::dqt(int slot, const std::array<uint16_t, 64> &natural,
                              bool sixteen_bit) {
  std::vector<uint8_t> p;
  // The high nibble gives precision, 1 for 16-bit entries; the low nibble gives the slot.
  p.push_back(static_cast<uint8_t>((sixteen_bit ? 0x10 : 0) | slot));
  for (int k = 0; k < 64; k++) {
    // Values are stored in zigzag order, taken from the natural-order array.
    uint16_t v = natural[ZIGZAG[k]];
    if (sixteen_bit) p.push_back(static_cast<uint8_t>(v >> 8));
    p.push_back(static_cast<uint8_t>(v));
  }
  return segment(0xDB, p);
}
byte_writer &byte_writer::dht(int class_and_slot, const huff_spec &def) {
  std::vector<uint8_t> p;
  p.push_back(static_cast<uint8_t>(class_and_slot));
  for (int l = 1; l <= 16; l++) p.push_back(def.counts[l]);
  p.insert(p.end(), def.symbols.begin(), def.symbols.end());
  return segment(0xC4, p);
}
byte_writer &byte_writer::sof(int code, uint32_t width, uint32_t height,
                              const std::vector<component_spec> &components, int precision) {
  std::vector<uint8_t> p;
  p.push_back(static_cast<uint8_t>(precision));
  // Height comes before width, each as a 16-bit big-endian value.
  p.push_back(static_cast<uint8_t>(height >> 8));
  p.push_back(static_cast<uint8_t>(height));
  p.push_back(static_cast<uint8_t>(width >> 8));
  p.push_back(static_cast<uint8_t>(width));
  p.push_back(static_cast<uint8_t>(components.size()));
  for (const auto &c : components) {
    p.push_back(static_cast<uint8_t>(c.id));
    p.push_back(static_cast<uint8_t>((c.h << 4) | c.v));
    p.push_back(static_cast<uint8_t>(c.quant_slot));
  }
  return segment(code, p);
}
byte_writer &byte_writer::sos(const std::vector<component_spec> &components, int ss, int se,
                              int ah, int al) {
  std::vector<uint8_t> p;
  p.push_back(static_cast<uint8_t>(components.size()));
  for (const auto &c : components) {
    p.push_back(static_cast<uint8_t>(c.id));
    p.push_back(static_cast<uint8_t>((c.dc_slot << 4) | c.ac_slot));
  }
  p.push_back(static_cast<uint8_t>(ss));
  p.push_back(static_cast<uint8_t>(se));
  p.push_back(static_cast<uint8_t>((ah << 4) | al));
  return segment(0xDA, p);
}
// A DRI payload is the 16-bit restart interval in MCUs.
byte_writer &byte_writer::dri(int interval) { return segment(0xDD, {static_cast<uint8_t>(interval >> 8), static_cast<uint8_t>(interval)}); }

// A header with every standard table, a baseline frame and one scan header. No entropy data
// follows the scan header, and EOI comes right after it.
std::vector<uint8_t> header_only(const std::vector<component_spec> &components,
                                 const std::vector<std::vector<uint8_t>> &app_segments,
                                 uint32_t width, uint32_t height) {
  byte_writer w;
  w.soi();
  for (const auto &s : app_segments) w.raw(s);
  w.dqt(0, standard_luma_quant()).dqt(1, standard_chroma_quant());
  w.dht(0x00, standard_dc_luma()).dht(0x10, standard_ac_luma());
  w.dht(0x01, standard_dc_chroma()).dht(0x11, standard_ac_chroma());
  w.sof(0xC0, width, height, components);
  // A scan holds at most four components.
  w.sos(components.size() <= 4 ? components : std::vector<component_spec>{components[0]});
  w.eoi();
  return w.bytes;
}

// Walks marker segments from the start and returns the offset of the 0xFF of the nth match (nth =
// 0 for the first), or -1.
long find_marker(const std::vector<uint8_t> &bytes, int code, int nth) {
  size_t i = 0;
  bool in_scan = false;
  while (i + 1 < bytes.size()) {
    if (bytes[i] != 0xFF) {
      i++;
      continue;
    }
    int m = bytes[i + 1];
    // FF00 is stuffed data and a lone FF is fill, so neither counts as a marker.
    if (m == 0x00 || m == 0xFF) {
      i += (m == 0x00) ? 2 : 1;
      continue;
    }
    // Restart markers inside entropy data are stepped over before matching, so this walk never
    // returns them.
    if (in_scan && m >= 0xD0 && m <= 0xD7) {
      i += 2;
      continue;
    }
    if (m == code && nth-- == 0) return static_cast<long>(i);
    // SOI, EOI, TEM and RST have no length field. Reaching one of them ends scan mode.
    if (m == 0xD8 || m == 0xD9 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      i += 2;
      in_scan = false;
      continue;
    }
    // Gives up when a length field would run past the end.
    if (i + 3 >= bytes.size()) break;
    size_t length = (size_t{bytes[i + 2]} << 8) | bytes[i + 3];
    i += 2 + length;
    // After SOS the walk proceeds byte by byte through the entropy data until a marker ends it.
    in_scan = (m == 0xDA);
  }
  return -1;
}

// Turns a text of '0' and '1' into entropy bytes, ignoring other characters such as spaces.
// "11111111" gives FF 00, and "101" gives 0xBF after one-padding.
std::vector<uint8_t> entropy_bytes(const std::string &bits) {
  std::vector<uint8_t> out;
  bit_writer w;
  w.out = &out;
  for (char c : bits)
    if (c == '0' || c == '1') w.put(c == '1' ? 1u : 0u, 1);
  w.flush();
  return out;
}

// Replaces the marker and its length-counted bytes with `with`. For SOS that covers only the
// header, not the entropy data after it.
bool replace_segment(std::vector<uint8_t> &bytes, int code, const std::vector<uint8_t> &with,
                     int nth) {
  long at = find_marker(bytes, code, nth);
  if (at < 0) return false;
  size_t pos = static_cast<size_t>(at);
  // Bytes pos+2 and pos+3 hold the big-endian segment length.
  size_t length = (size_t{bytes[pos + 2]} << 8) | bytes[pos + 3];
  bytes.erase(bytes.begin() + static_cast<long>(pos),
              bytes.begin() + static_cast<long>(pos + 2 + length));
  bytes.insert(bytes.begin() + static_cast<long>(pos), with.begin(), with.end());
  return true;
}

// Returns an anonymous temporary file holding `bytes`, rewound for reading; the caller closes it.
FILE *temporary_file(const std::vector<uint8_t> &bytes) {
  FILE *f = std::tmpfile();
  if (f == nullptr) throw std::runtime_error("no temporary file");
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::rewind(f);
  return f;
}

// A plain scan of every byte pair, with no parsing of segments.
std::vector<size_t> find_restart_markers(const std::vector<uint8_t> &bytes) {
  std::vector<size_t> found;
  for (size_t i = 0; i + 1 < bytes.size(); i++)
    if (bytes[i] == 0xFF && bytes[i + 1] >= 0xD0 && bytes[i + 1] <= 0xD7) found.push_back(i);
  return found;
}

// ---- Reading ----
read_result read_coefficients(const std::vector<uint8_t> &jpeg, feed how,
                              const std::function<void(jpeg_decompressor *)> &setup,
                              const std::function<void(jpeg_decompressor *)> &after_header) {
  read_result out;
  error_recorder errors;
  jpeg_decompressor d;
  // The decompressor is zeroed before its error handler is set and before creation.
  std::memset(&d, 0, sizeof d);
  d.error_handler = &errors.handler;
  // The feed mode picks the memory source's chunk size (7 bytes, 1 byte, or all at once) and
  // whether it suspends between chunks.
  memory_source src(jpeg, how == feed::chunks_of_7 ? 7 : how == feed::one_byte_suspending ? 1 : SIZE_MAX,
                    how == feed::one_byte_suspending);
  FILE *file = how == feed::stdio_file ? temporary_file(jpeg) : nullptr;
  try {
    jpeg_create_decompress(&d);
    if (file != nullptr)
      jpeg_stdio_src(&d, file);
    else
      src.install(&d);
    if (setup) setup(&d);
    int r;
    // Calls are repeated while the source reports suspension. Each call continues from where the
    // last one stopped.
    while ((r = jpeg_read_header(&d, 1)) == READ_SUSPENDED) {
    }
    out.width = d.image_width;
    out.height = d.image_height;
    out.component_count = d.component_count;
    out.coded = d.coded_color_space;
    out.output = d.output_color_space;
    out.progressive = d.progressive_mode != 0;
    out.multiple_scans = jpeg_has_multiple_scans(&d) != 0;
    out.jfif = d.seen_jfif_marker != 0;
    out.adobe = d.seen_adobe_marker != 0;
    out.adobe_transform = d.adobe_transform;
    for (int i = 0; i < d.component_count; i++) out.component_ids.push_back(d.components[i].component_id);
    for (jpeg_saved_marker *m = d.saved_markers; m != nullptr; m = m->next)
      out.saved.push_back({m->marker, m->total_length,
                           std::vector<uint8_t>(m->data, m->data + m->data_length)});
    // Runs after the header, before coefficients are read, so the callback can change decoding
    // settings.
    if (after_header) after_header(&d);

    virt_block_array *arrays;
    // A null result means suspension, so the call is repeated until arrays arrive.
    while ((arrays = jpeg_read_coefficients(&d)) == nullptr) {
    }
    out.scans = d.input_scan_number;
    for (int ci = 0; ci < d.component_count; ci++) {
      jpeg_component *comp = &d.components[ci];
      coef_plane p;
      p.width_in_blocks = comp->width_in_blocks;
      p.height_in_blocks = comp->height_in_blocks;
      // Padded sizes round the block counts up to the component's sampling factors, matching
      // `size_planes`.
      p.padded_width = static_cast<uint32_t>(jround_up(static_cast<int32_t>(comp->width_in_blocks), comp->h_sampling));
      p.padded_height = static_cast<uint32_t>(jround_up(static_cast<int32_t>(comp->height_in_blocks), comp->v_sampling));
      p.blocks.resize(size_t{p.padded_width} * p.padded_height);
      for (uint32_t row = 0; row < p.padded_height; row++) {
        // One block row is fetched at a time, read-only, and copied block by block into the test
        // plane.
        block_array rows = d.memory->access_virtual_block_array(
            reinterpret_cast<jpeg_common *>(&d), arrays[ci], row, 1, 0);
        for (uint32_t col = 0; col < p.padded_width; col++)
          std::memcpy(p.at(row, col).data(), rows[0][col], sizeof(coef_block));
      }
      out.planes.push_back(std::move(p));
      std::array<uint16_t, 64> q{};
      // Components without a quantization table record all zeros.
      if (comp->quant_table != nullptr) std::memcpy(q.data(), comp->quant_table->values, sizeof q);
      out.quant.push_back(q);
    }
    while (!jpeg_finish_decompress(&d)) {
    }
    out.finished = true;
  } catch (const codec_error &e) {
    out.error = e.code;
    out.error_text = e.what();
  }
  out.warnings = errors.warnings;
  out.suspensions = src.suspensions;
  // Destroy and close run on both the normal and the error path.
  jpeg_destroy_decompress(&d);
  if (file != nullptr) std::fclose(file);
  return out;
}

header_run read_header_only(const std::vector<uint8_t> &jpeg, int trace_level,
                            const std::function<void(jpeg_decompressor *)> &inspect,
                            bool require_image, feed how) {
  header_run out;
  error_recorder errors;
  errors.handler.trace_level = trace_level;
  jpeg_decompressor d;
  std::memset(&d, 0, sizeof d);
  d.error_handler = &errors.handler;
  memory_source src(jpeg, how == feed::chunks_of_7 ? 7 : how == feed::one_byte_suspending ? 1 : SIZE_MAX,
                    how == feed::one_byte_suspending);
  FILE *file = how == feed::stdio_file ? temporary_file(jpeg) : nullptr;
  try {
    jpeg_create_decompress(&d);
    if (file != nullptr)
      jpeg_stdio_src(&d, file);
    else
      src.install(&d);
    // The second argument tells the header read whether an image is required, as 1 or 0.
    while ((out.result = jpeg_read_header(&d, require_image ? 1 : 0)) == READ_SUSPENDED) {
    }
    if (inspect) inspect(&d);
  } catch (const codec_error &e) {
    out.error = e.code;
    out.error_text = e.what();
  }
  out.warnings = errors.warnings;
  out.traces = errors.traces;
  out.texts = errors.texts;
  jpeg_destroy_decompress(&d);
  if (file != nullptr) std::fclose(file);
  return out;
}

// Compares plane sizes first, then blocks. With `dummies`, padding blocks are compared too. On the
// first mismatch `where` names the block and every differing natural-order index with both values.
bool same_coefficients(const std::vector<coef_plane> &decoded, const coef_image &expected,
                       bool dummies, std::string *where) {
  if (decoded.size() != expected.planes.size()) {
    if (where) *where = "component count differs";
    return false;
  }
  for (size_t ci = 0; ci < decoded.size(); ci++) {
    const coef_plane &a = decoded[ci];
    const coef_plane &b = expected.planes[ci];
    if (a.padded_width != b.padded_width || a.padded_height != b.padded_height ||
        a.width_in_blocks != b.width_in_blocks || a.height_in_blocks != b.height_in_blocks) {
      if (where) *where = "plane size differs for component " + std::to_string(ci);
      return false;
    }
    // Without `dummies`, only the real blocks count, because decoders may fill padding blocks
    // differently.
    uint32_t rows = dummies ? a.padded_height : a.height_in_blocks;
    uint32_t cols = dummies ? a.padded_width : a.width_in_blocks;
    for (uint32_t r = 0; r < rows; r++)
      for (uint32_t c = 0; c < cols; c++)
        if (a.at(r, c) != b.at(r, c)) {
          if (where) {
            *where = "component " + std::to_string(ci) + " block (" + std::to_string(r) + "," +
                     std::to_string(c) + "):";
            for (int k = 0; k < 64; k++)
              if (a.at(r, c)[k] != b.at(r, c)[k])
                *where += " [" + std::to_string(k) + "] " + std::to_string(a.at(r, c)[k]) +
                          " vs " + std::to_string(b.at(r, c)[k]);
          }
          return false;
        }
  }
  return true;
}

}  // namespace testing_support
