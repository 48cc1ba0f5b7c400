/*
 * Tests the Huffman entropy encoder and the table builders behind it. A scan_fixture sets up a
 * compressor record with default tables, a memory destination and the Huffman encoder, then drives
 * start_pass, encode_mcu and finish_pass one MCU at a time. Results are checked in one of two
 * ways. Some are compared against hand-packed bit strings. Others are decoded again by a small
 * canonical decoder (canonical, bit_reader, decode_block, decode_scan) built from the same
 * jpeg_huff_table the encoder used. The table tests check the error codes of
 * jpeg_make_c_derived_tbl, and check that jpeg_gen_optimal_table yields codes of at most 16 bits
 * that round-trip and, when no length was cut, match a priority-queue reference cost.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <queue>
#include <random>

#include "compress/block_test_helpers.h"
#include "compress/entropy_shared.h"

using block_tests::compressor_record;
using block_tests::error_of;
using block_tests::pack_bits;
using bytes = std::vector<uint8_t>;
using test_block = std::array<coef, 64>;

namespace {

// ---- Test-side canonical Huffman code (ISO/IEC 10918-1 Annex C) ----

struct canonical_code {
  // Keyed by (length, code) so equal numeric codes of different lengths stay apart, e.g. 0 of
  // length 2 and 0 of length 3.
  std::map<std::pair<int, uint32_t>, int> symbol_of;  // (length, code) -> symbol
  std::map<int, std::pair<int, uint32_t>> code_of;    // symbol -> (length, code)
};

// Assigns codes shortest length first, consecutive within a length, shifting left between lengths.
// For counts[2]=2 and counts[3]=1, the symbols get 00 and 01, code becomes 2, shifts to 4, and the
// third symbol gets 100.
canonical_code canonical(const jpeg_huff_table &t) {
  canonical_code cc;
  uint32_t code = 0;
  int p = 0;
  for (int length = 1; length <= 16; length++) {
    for (int i = 0; i < t.counts[length]; i++, p++, code++) {
      cc.symbol_of[{length, code}] = t.symbols[p];
      cc.code_of[t.symbols[p]] = {length, code};
    }
    code <<= 1;
  }
  return cc;
}

// Writes the most significant bit first, padded to length, so bits_of(5, 4) gives "0101".
std::string bits_of(uint32_t code, int length) {
  std::string s;
  for (int i = length - 1; i >= 0; i--) s += ((code >> i) & 1) ? '1' : '0';
  return s;
}

// Reads entropy-coded bits, dropping stuffed zero bytes.
struct bit_reader {
  // Held by reference, so the reader must not outlive the vector it reads.
  const bytes &data;
  size_t pos = 0;
  // byte is the current byte and left counts its unread low bits; bits are taken from the top
  // down.
  int byte = 0, left = 0;
  explicit bit_reader(const bytes &d) : data(d) {}
  int bit() {
    if (left == 0) {
      if (pos >= data.size()) throw std::runtime_error("out of data");
      byte = data[pos++];
      // A 0xFF in entropy data must be followed by a stuffed 0x00, which is skipped; anything else
      // throws, so bit() never runs into a marker, and restart() consumes markers instead.
      if (byte == 0xFF) {
        if (pos >= data.size() || data[pos] != 0) throw std::runtime_error("unstuffed 0xFF");
        pos++;
      }
      left = 8;
    }
    // Pre-decrement: with left = 8 the first bit read is bit 7.
    return (byte >> --left) & 1;
  }
  int bits(int n) {
    int v = 0;
    // Builds the value most significant bit first, matching how extra bits are packed.
    for (int i = 0; i < n; i++) v = v * 2 + bit();
    return v;
  }
  // Grows the code one bit at a time and checks each length; because canonical codes are
  // prefix-free, the first match is the symbol. After 16 bits without a match it throws.
  int symbol(const canonical_code &cc) {
    uint32_t code = 0;
    for (int length = 1; length <= 16; length++) {
      code = code * 2 + bit();
      auto it = cc.symbol_of.find({length, code});
      if (it != cc.symbol_of.end()) return it->second;
    }
    throw std::runtime_error("no such code");
  }
  // Padding before a marker must be all 1-bits.
  int restart() {
    // The unread bits of the current byte must all be ones; with left = 2 the mask is 3, and with
    // left = 0 the check passes trivially.
    EXPECT_EQ(byte & ((1 << left) - 1), (1 << left) - 1);
    left = 0;
    EXPECT_EQ(data.at(pos), 0xFF);
    int marker = data.at(pos + 1);
    pos += 2;
    // Returns n for an RSTn marker, which is what decode_scan compares against its cycling
    // counter.
    return marker - 0xD0;
  }
};

// Undoes magnitude coding: extra-bit values below 2^(n-1) stand for negatives. For n = 2, v = 0
// gives 0 - 4 + 1 = -3 and v = 3 gives 3; n = 0 reads nothing and gives 0.
int extend(int v, int n) { return n == 0 ? 0 : (v < (1 << (n - 1)) ? v - (1 << n) + 1 : v); }

// The DC difference is added to *pred, which the caller carries from block to block. AC run/size
// symbols then place values at natural positions through the zigzag table.
void decode_block(bit_reader &in, const canonical_code &dc, const canonical_code &ac, int *pred,
                  coef *block) {
  std::fill(block, block + 64, coef(0));
  int n = in.symbol(dc);
  *pred += extend(in.bits(n), n);
  block[0] = coef(*pred);
  // zz maps a zigzag index to a natural index, so block[zz[k]] stores in natural order.
  static const std::vector<int> zz = block_tests::zigzag_order();
  for (int k = 1; k < 64; k++) {
    int s = in.symbol(ac);
    int run = s >> 4, size = s & 15;
    if (size == 0) {
      // A ZRL symbol stands for 16 zeros: 15 here plus the loop's k++.
      if (run == 15) {
        k += 15;
        continue;
      }
      break;  // EOB
    }
    // Skips the zero run; the value lands at zigzag position k.
    k += run;
    block[zz[k]] = coef(extend(in.bits(size), size));
  }
}

// ---- A sequential scan set up by hand ----

struct scan_fixture {
  compressor_record r;
  testing_support::memory_destination dest;
  // Bound to r.c, so r must stay declared before this member.
  jpeg_compressor &c = r.c;
  // One component (grayscale), or YCbCr with 2x2 luminance: 4 + 1 + 1 blocks.
  explicit scan_fixture(bool color = false, size_t window = 4096)
      : r(color ? CS_RGB : CS_GRAYSCALE, color ? 3 : 1), dest(window) {
    jpeg_set_defaults(&c);
    dest.install(&c);
    c.destination->open_output(&c);
    // The scan covers every component of the record.
    c.scan_component_count = c.component_count;
    for (int i = 0; i < c.component_count; i++) c.scan_components[i] = &c.components[i];
    if (color) {
      c.blocks_in_mcu = 6;
      // Four luminance blocks owned by component 0, then one block each for components 1 and 2.
      int owner[6] = {0, 0, 0, 0, 1, 2};
      std::copy(owner, owner + 6, c.mcu_block_owner);
    } else {
      c.blocks_in_mcu = 1;
      c.mcu_block_owner[0] = 0;
    }
    jinit_huff_encoder(&c);
  }
  entropy_encoder *e() { return c.entropy_encoder; }
  // Codes MCUs of consecutive blocks; retries an MCU that suspended.
  int encode(std::vector<test_block> &blocks, bool gather = false) {
    int suspensions = 0;
    e()->start_pass(&c, gather);
    for (size_t b = 0; b < blocks.size(); b += size_t(c.blocks_in_mcu)) {
      block_row mcu[MCU_BLOCK_LIMIT];
      for (int i = 0; i < c.blocks_in_mcu; i++)
        mcu[i] = reinterpret_cast<block_row>(blocks[b + size_t(i)].data());
      for (;;) {
        uint8_t *before = c.destination->next_out;
        size_t left = c.destination->space_left;
        // A false return is a suspension; the checks below require that nothing was written, so
        // offering the same MCU again reproduces its bytes. After 1000 suspensions it returns, so
        // a destination that never drains cannot hang the test.
        if (e()->encode_mcu(&c, mcu)) break;
        EXPECT_EQ(c.destination->next_out, before);
        EXPECT_EQ(c.destination->space_left, left);
        if (++suspensions > 1000) return suspensions;
      }
    }
    // Flushes the pending bits, padded with ones to a byte boundary.
    e()->finish_pass(&c);
    return suspensions;
  }
};

// Only DC is set, so each such block codes as one DC difference followed by EOB.
test_block flat_block(int dc) {
  test_block b{};
  b[0] = coef(dc);
  return b;
}

// Uses the default luminance tables from jpeg_set_defaults. Each case gets a fresh fixture, so the
// DC predictor starts at 0. In the previous-block case, 2 - 5 = -3 is category 2 with extra bits
// 00. Position 21 follows 20 zeros, which become one ZRL plus run 4; a value at position 63 needs
// no EOB.
TEST(HuffmanEncoder, BlocksCodeToTheExpectedBits) {
  const std::string EOB = "1010", ZRL = "11111111001";
  struct Case {
    const char *name;
    std::vector<std::vector<std::pair<int, int>>> blocks;  // (zigzag position, value)
    std::string bits;
  } cases[] = {
      {"all-zero AC: DC code and EOB only", {{{0, 0}}}, "00" + EOB},
      {"DC difference -1", {{{0, -1}}}, "010" "0" + EOB},
      {"DC difference -3", {{{0, -3}}}, "011" "00" + EOB},
      {"DC difference +3", {{{0, 3}}}, "011" "11" + EOB},
      {"DC against the previous block", {{{0, 5}}, {{0, 2}}},
       "100" "101" + EOB + "011" "00" + EOB},
      {"20 zeros then a value: ZRL and run 4",
       {{{0, 0}, {21, 1}}},
       "00" + ZRL + "111011" "1" + EOB},
      {"run of 16 zeros ending on a value: ZRL then run 0", {{{0, 0}, {17, -2}}},
       "00" + ZRL + "01" "01" + EOB},
      {"last coefficient non-zero: no EOB",
       {{{0, 0}, {62, 1}, {63, -1}}},
       "00" + ZRL + ZRL + ZRL + "11111111000" "1" + "00" "0"},
  };
  for (const Case &k : cases) {
    scan_fixture f;
    std::vector<test_block> blocks;
    static const std::vector<int> zz = block_tests::zigzag_order();
    for (const auto &values : k.blocks) {
      test_block b{};
      // Case positions are in zigzag order and are mapped to natural positions here.
      for (const auto &v : values) b[zz[size_t(v.first)]] = coef(v.second);
      blocks.push_back(b);
    }
    f.encode(blocks);
    EXPECT_EQ(f.dest.bytes(), pack_bits(k.bits)) << k.name;
  }
}

// Predictors are kept per component across MCUs. Y differences are 0, 1, 0 and 2 in the first MCU,
// and all 0 in the second, because it continues from 3. Cb is -1 both times, so its second
// difference is 0. Cr goes from 0 to 2.
TEST(HuffmanEncoder, InterleavedMcuKeepsOnePredictorPerComponent) {
  scan_fixture f(true);
  std::vector<test_block> blocks = {flat_block(0),  flat_block(1), flat_block(1),
                                    flat_block(3),  flat_block(-1), flat_block(0),
                                    flat_block(3),  flat_block(3), flat_block(3),
                                    flat_block(3),  flat_block(-1), flat_block(2)};
  f.encode(blocks);
  // Luminance (K.3, K.5) for the four Y blocks, chrominance (K.4, K.6) for
  // Cb and Cr; chrominance EOB is 00.
  std::string y = "00" "1010" "010" "1" "1010" "00" "1010" "011" "10" "1010";
  std::string cb = "01" "0" "00", cr = "00" "00";
  std::string y2 = "00" "1010" "00" "1010" "00" "1010" "00" "1010";
  std::string cb2 = "00" "00", cr2 = "10" "10" "00";
  EXPECT_EQ(f.dest.bytes(), pack_bits(y + cb + cr + y2 + cb2 + cr2));
}

TEST(HuffmanEncoder, StuffingAndPadding) {
  scan_fixture f;
  std::vector<test_block> blocks = {flat_block(1023)};
  // The 22 bits plus 2 padding ones fill three bytes, but the all-ones second byte forces a
  // stuffed 0x00 after it, giving four.
  f.encode(blocks);
  // Category 10 "11111110", extra bits 1111111111, EOB 1010, padding 11.
  EXPECT_EQ(f.dest.bytes(), (bytes{0xFE, 0xFF, 0x00, 0xEB}));
}

TEST(HuffmanEncoder, RestartMarkersCycleAndResetPredictors) {
  {
    // With interval 2 and five MCUs, markers follow MCUs 1 and 3. The predictor resets there, so
    // MCUs 2 and 4 code the same bytes as MCU 0.
    scan_fixture f;
    f.c.restart_interval = 2;
    std::vector<test_block> blocks(5, flat_block(1));
    f.encode(blocks);
    // MCU 0, MCU 1, RST0, MCU 2 (against 0 again), MCU 3, RST1, MCU 4.
    EXPECT_EQ(f.dest.bytes(), (bytes{0x5A, 0x2B, 0xFF, 0xD0, 0x5A, 0x2B, 0xFF, 0xD1, 0x5A}));
  }
  {
    scan_fixture f;
    f.c.restart_interval = 1;
    std::vector<test_block> blocks(10, flat_block(0));
    f.encode(blocks);
    bytes want;
    // Ten MCUs at interval 1 give nine markers, with no marker after the last MCU. Marker numbers
    // wrap modulo 8, so the one after MCU 8 is RST0 again.
    for (int k = 0; k < 9; k++) want.insert(want.end(), {0x2B, 0xFF, uint8_t(0xD0 + k % 8)});
    want.push_back(0x2B);
    EXPECT_EQ(f.dest.bytes(), want);
  }
}

// The DC value takes random steps in [-20, 20], clamped to ±2000. AC position i is nonzero with
// probability falling from 84% at i = 1 to 5% at i = 63, with values uniform in [-spread, spread].
// The same seed gives the same blocks.
std::vector<test_block> random_blocks(size_t count, uint32_t seed, int spread) {
  std::mt19937 rng(seed);
  std::vector<test_block> blocks(count);
  int dc = 0;
  for (test_block &b : blocks) {
    dc += int(rng() % 41) - 20;
    dc = std::max(-2000, std::min(2000, dc));
    b[0] = coef(dc);
    for (int i = 1; i < 64; i++) {
      int r = int(rng() % 100);
      if (r < 100 - 80 * i / 63 - 15) b[i] = coef(int(rng() % (2 * spread + 1)) - spread);
    }
  }
  return blocks;
}

// Decodes a single-component sequential scan coded with the record's
// slot-0 tables.
std::vector<test_block> decode_scan(const bytes &data, const jpeg_compressor &c, size_t count,
                                    uint32_t restart_interval) {
  // Always uses slot 0 tables, whatever the component's indices say.
  canonical_code dc = canonical(*c.dc_huff_tables[0]), ac = canonical(*c.ac_huff_tables[0]);
  bit_reader in(data);
  std::vector<test_block> out(count);
  int pred = 0, expected_marker = 0;
  for (size_t i = 0; i < count; i++) {
    // Before each block whose index is a positive multiple of the interval, a marker is expected
    // and the predictor resets.
    if (restart_interval != 0 && i > 0 && i % restart_interval == 0) {
      EXPECT_EQ(in.restart(), expected_marker);
      expected_marker = (expected_marker + 1) % 8;
      pred = 0;
    }
    decode_block(in, dc, ac, &pred, out[i].data());
  }
  return out;
}

TEST(HuffmanEncoder, SuspendedMcusAreOfferedAgainWithTheSameBytes) {
  std::vector<test_block> blocks = random_blocks(300, 5, 20);
  scan_fixture plain;
  plain.c.restart_interval = 7;
  // The 4096-byte window takes the whole scan without suspending.
  EXPECT_EQ(plain.encode(blocks), 0);
  // The window is bigger than any MCU, so each MCU meets at most one flush.
  scan_fixture suspending(false, 200);
  suspending.c.restart_interval = 7;
  suspending.dest.suspend = true;
  int suspensions = suspending.encode(blocks);
  EXPECT_GT(suspensions, 5);
  EXPECT_EQ(suspending.dest.bytes(), plain.dest.bytes());
  // Decoding the plain output back to the input proves it lossless, and so the suspending output
  // too.
  std::vector<test_block> back = decode_scan(plain.dest.bytes(), plain.c, blocks.size(), 7);
  for (size_t i = 0; i < blocks.size(); i++)
    ASSERT_EQ(blocks[i], back[i]) << "block " << i;
}

TEST(HuffmanEncoder, StatisticsPassBuildsTablesTheOutputPassUses) {
  for (uint32_t restart : {0u, 3u}) {
    // The seed differs per restart setting, so the two runs code different blocks.
    std::vector<test_block> blocks = random_blocks(500, 11 + restart, 300);
    scan_fixture f;
    f.c.restart_interval = restart;
    jpeg_huff_table *dc_before = f.c.dc_huff_tables[0];
    // Set beforehand so the test can see that rebuilding clears it, which lets the marker writer
    // send the new table.
    f.c.dc_huff_tables[0]->sent = 1;
    f.encode(blocks, true);
    EXPECT_TRUE(f.dest.bytes().empty());  // gathering writes nothing
    EXPECT_EQ(f.c.dc_huff_tables[0], dc_before);  // rebuilt in place
    EXPECT_FALSE(f.c.dc_huff_tables[0]->sent);
    // The output pass uses the tables the statistics pass built, and decoding with those same
    // tables must return the input.
    f.encode(blocks);
    bytes optimized = f.dest.bytes();
    std::vector<test_block> back = decode_scan(optimized, f.c, blocks.size(), restart);
    for (size_t i = 0; i < blocks.size(); i++)
      ASSERT_EQ(blocks[i], back[i]) << "block " << i;

    scan_fixture standard;
    standard.c.restart_interval = restart;
    standard.encode(blocks);
    // The tables fitted to these blocks must beat the default ones.
    EXPECT_LT(optimized.size(), standard.dest.bytes().size());
  }
  // A slot that has no table yet gets one from the statistics pass.
  scan_fixture f;
  // Per the check at 328, these slots hold no table until the statistics pass stores one there.
  f.c.components[0].dc_table_index = 3;
  f.c.components[0].ac_table_index = 2;
  std::vector<test_block> blocks = random_blocks(20, 3, 5);
  f.encode(blocks, true);
  ASSERT_NE(f.c.dc_huff_tables[3], nullptr);
  ASSERT_NE(f.c.ac_huff_tables[2], nullptr);
  f.encode(blocks);  // the output pass finds both tables
}

TEST(HuffmanEncoder, CodingErrors) {
  struct Case {
    const char *name;
    std::function<void(scan_fixture &, std::vector<test_block> &)> spoil;
    bool gather;
    int code;
  } cases[] = {
      {"DC difference of category 12",
       [](scan_fixture &, std::vector<test_block> &b) { b[0][0] = 2048; }, false, 6},
      {"DC difference of category 12, gathering",
       [](scan_fixture &, std::vector<test_block> &b) { b[0][0] = -2048; }, true, 6},
      {"AC value of category 11",
       [](scan_fixture &, std::vector<test_block> &b) { b[0][9] = 1024; }, false, 6},
      {"AC value of category 11, gathering",
       [](scan_fixture &, std::vector<test_block> &b) { b[0][9] = -1024; }, true, 6},
      {"symbol without a code",
       [](scan_fixture &f, std::vector<test_block> &) {
         jpeg_huff_table *t = f.c.ac_huff_tables[0];
         t->symbols[3] = 0xFB;  // the EOB (third symbol of length 4) loses its code
       },
       false, 40},
      {"slot above 3, gathering",
       [](scan_fixture &f, std::vector<test_block> &) { f.c.components[0].ac_table_index = 4; },
       true, 50},
      {"negative slot, output",
       [](scan_fixture &f, std::vector<test_block> &) { f.c.components[0].dc_table_index = -1; },
       false, 50},
      {"slot without a table, output",
       [](scan_fixture &f, std::vector<test_block> &) { f.c.components[0].dc_table_index = 2; },
       false, 50},
  };
  for (const Case &k : cases) {
    // One flat block per case; spoil then breaks either the data or the record.
    scan_fixture f;
    std::vector<test_block> blocks = {flat_block(0)};
    k.spoil(f, blocks);
    EXPECT_EQ(error_of([&] { f.encode(blocks, k.gather); }), k.code) << k.name;
  }
}

// A destination that never takes a full window.
struct refusing_destination {
  jpeg_destination pub;
  uint8_t window[1];
  static jbool refuse(jpeg_compressor *) { return 0; }
};

TEST(HuffmanEncoder, SuspensionWhileFinishingIsAnError) {
  scan_fixture f;
  std::vector<test_block> blocks = {flat_block(0)};
  f.e()->start_pass(&f.c, 0);
  block_row mcu[1] = {reinterpret_cast<block_row>(blocks[0].data())};
  // The DC code and EOB of one flat block are 6 bits, held back until finish_pass.
  ASSERT_TRUE(f.e()->encode_mcu(&f.c, mcu));  // 6 bits pending
  refusing_destination dest;
  dest.pub.next_out = dest.window;
  dest.pub.space_left = 1;
  dest.pub.flush_full = refusing_destination::refuse;
  f.c.destination = &dest.pub;
  // The flush at finish_pass cannot be retried, so refusal is error 24 rather than a suspension.
  EXPECT_EQ(error_of([&] { f.e()->finish_pass(&f.c); }), 24);
  // dest is local, so the record is pointed back at the fixture's destination before dest goes out
  // of scope.
  f.c.destination = &f.dest.pub;
}

// ---- Derived tables ----

TEST(HuffmanTables, DerivedTableRefusesBadDefinitions) {
  // counts[i] is the number of codes of length i + 1.
  struct Case {
    const char *name;
    std::vector<int> counts;  // lengths 1..
    std::vector<int> symbols;
    bool dc;
    int code;
  } cases[] = {
      {"two codes of length 1 use the all-ones code", {2}, {0, 1}, false, 8},
      {"the all-ones code of length 2", {1, 2}, {0, 1, 2}, false, 8},
      {"257 codes", {0, 0, 0, 0, 0, 0, 0, 0, 255, 2}, {}, false, 8},
      {"DC symbol 16", {0, 2}, {3, 16}, true, 8},
      {"symbol listed twice", {0, 3}, {7, 9, 7}, false, 8},
      {"valid: 0, 10", {1, 1}, {5, 6}, false, -1},
      {"valid: DC symbol 15", {0, 1}, {15}, true, -1},
      {"valid: no codes at all", {}, {}, false, -1},
  };
  for (const Case &k : cases) {
    compressor_record r;
    jpeg_huff_table *t = jpeg_alloc_huff_table(reinterpret_cast<jpeg_common *>(&r.c));
    std::fill(t->counts, t->counts + 17, uint8_t(0));
    std::fill(t->symbols, t->symbols + 256, uint8_t(0));
    for (size_t i = 0; i < k.counts.size(); i++) t->counts[i + 1] = uint8_t(k.counts[i]);
    for (size_t i = 0; i < k.symbols.size(); i++) t->symbols[i] = uint8_t(k.symbols[i]);
    // The 257-codes case gets the symbols 0..255 filled in, so only the count can be at fault.
    if (k.symbols.empty() && k.code == 8)
      for (int i = 0; i < 256; i++) t->symbols[i] = uint8_t(i);
    (k.dc ? r.c.dc_huff_tables : r.c.ac_huff_tables)[1] = t;
    huff_encode_table *derived = nullptr;
    EXPECT_EQ(error_of([&] { jpeg_make_c_derived_tbl(&r.c, k.dc, 1, &derived); }), k.code)
        << k.name;
  }
  compressor_record r;
  huff_encode_table *derived = nullptr;
  // Slots -1 and 4 are out of range; slot 0 is empty because the defaults have not been set yet.
  // Each raises error 50 with the slot as its first parameter.
  for (int slot : {-1, 0, 4}) {
    EXPECT_EQ(error_of([&] { jpeg_make_c_derived_tbl(&r.c, 1, slot, &derived); }), 50) << slot;
    EXPECT_EQ(r.errors.handler.message_params.i[0], slot);
  }
  // A derived table is rebuilt in place.
  jpeg_set_defaults(&r.c);
  jpeg_make_c_derived_tbl(&r.c, 1, 0, &derived);
  huff_encode_table *first = derived;
  // The same derived object is refilled from the AC slot 1 table. Per the checks that follow, 0xF0
  // then has a 10-bit code and 0xFB has none.
  jpeg_make_c_derived_tbl(&r.c, 0, 1, &derived);
  EXPECT_EQ(derived, first);
  EXPECT_EQ(derived->code_length[0xF0], 10);  // now the chrominance AC table
  EXPECT_EQ(derived->code_length[0xFB], 0);
}

// Optimal total cost (sum of frequency x length) by the textbook
// priority-queue construction.
int64_t huffman_cost(std::vector<int64_t> freq) {
  std::priority_queue<int64_t, std::vector<int64_t>, std::greater<int64_t>> q;
  for (int64_t f : freq)
    if (f > 0) q.push(f);
  if (q.size() < 2) return q.empty() ? 0 : q.top();
  int64_t cost = 0;
  while (q.size() > 1) {
    int64_t a = q.top();
    q.pop();
    int64_t b = q.top();
    q.pop();
    cost += a + b;
    q.push(a + b);
  }
  return cost;
}

struct histogram_case {
  const char *name;
  std::vector<int32_t> counts;  // 256 entries
};

std::vector<histogram_case> histograms() {
  std::vector<histogram_case> cases;
  std::vector<int32_t> h(256, 0);
  h[77] = 5;
  cases.push_back({"single symbol", h});
  h.assign(256, 0);
  h[0] = 1;
  h[255] = 1;
  cases.push_back({"two symbols", h});
  h.assign(256, 100);
  cases.push_back({"flat over 256 symbols", h});
  h.assign(256, 0);
  // Halving weights give a chain of increasing depths, ending with 30 symbols.
  for (int i = 0; i < 30; i++) h[size_t(i)] = 1 << (29 - i);
  cases.push_back({"skewed, powers of two", h});
  h.assign(256, 0);
  int32_t a = 1, b = 1;
  // Fibonacci weights make the unlimited tree deeper than 16, so lengths must be limited.
  for (int i = 0; i < 30; i++) {
    h[size_t(i * 8)] = a;
    int32_t next = a + b;
    a = b;
    b = next;
  }
  cases.push_back({"Fibonacci weights: lengths beyond 16", h});
  std::mt19937 rng(99);
  for (int32_t &v : h) v = int32_t(1 + rng() % 100000);
  cases.push_back({"random over 256 symbols", h});
  for (int32_t &v : h) v = (rng() % 3 == 0) ? int32_t(rng() % 50) : 0;
  cases.push_back({"random, sparse", h});
  h.assign(256, 0);
  h[0] = 1000000000;
  h[1] = 1;
  h[2] = 1;
  // A count at the bound checks that a large count still builds without error.
  cases.push_back({"a count at the bound", h});
  return cases;
}

TEST(HuffmanTables, OptimalTablesAreValidAndRoundTrip) {
  for (const histogram_case &k : histograms()) {
    compressor_record r;
    jpeg_huff_table table;
    std::vector<int32_t> freq = k.counts;
    // The extra 257th entry is left at zero.
    freq.push_back(0);
    // 0xEE marks symbol entries the builder never wrote.
    std::fill(table.symbols, table.symbols + 256, uint8_t(0xEE));
    table.sent = 1;
    jpeg_gen_optimal_table(&r.c, &table, freq.data());
    EXPECT_FALSE(table.sent);
    EXPECT_EQ(table.counts[0], 0);

    // Every symbol seen has a code of at most 16 bits; no other does.
    r.c.ac_huff_tables[0] = &table;
    huff_encode_table *derived = nullptr;
    ASSERT_EQ(error_of([&] { jpeg_make_c_derived_tbl(&r.c, 0, 0, &derived); }), -1) << k.name;
    int max_length = 0;
    int64_t cost = 0;
    for (int s = 0; s < 256; s++) {
      int length = derived->code_length[s];
      EXPECT_EQ(length > 0, k.counts[size_t(s)] > 0) << k.name << " symbol " << s;
      EXPECT_LE(length, 16);
      if (length > 0) {
        // No code may be all ones for its length.
        EXPECT_NE(derived->code[s], (1u << length) - 1) << k.name;
      }
      max_length = std::max(max_length, length);
      cost += int64_t(k.counts[size_t(s)]) * length;
    }
    if (k.counts[77] == 5) {
      EXPECT_EQ(derived->code_length[77], 1);
    }
    // Below 16 bits no length was limited: the code is optimal for the
    // counts plus the reserved entry, which sits at the longest length.
    if (max_length < 16 && std::string(k.name) != "single symbol") {
      std::vector<int64_t> with_reserved(k.counts.begin(), k.counts.end());
      // The reserved entry gets weight 1 and sits at max_length, which is why max_length is added
      // to the cost.
      with_reserved.push_back(1);
      EXPECT_EQ(cost + max_length, huffman_cost(with_reserved)) << k.name;
    }

    // Round trip through the test's own canonical decoder.
    canonical_code cc = canonical(table);
    std::vector<int> message;
    for (int s = 0; s < 256; s++)
      for (int n = 0; n < std::min<int32_t>(k.counts[size_t(s)], 3); n++) message.push_back(s);
    std::shuffle(message.begin(), message.end(), std::mt19937(1));
    std::string bits;
    for (int s : message) bits += bits_of(derived->code[s], derived->code_length[s]);
    bytes packed = pack_bits(bits);
    bit_reader in(packed);
    for (int s : message) ASSERT_EQ(in.symbol(cc), s) << k.name;
  }
}

TEST(HuffmanTables, CountsAboveTheBoundStillGiveEverySymbolACode) {
  auto check_valid = [](compressor_record &r, jpeg_huff_table *t, const std::vector<int> &used) {
    r.c.ac_huff_tables[0] = t;
    huff_encode_table *derived = nullptr;
    ASSERT_EQ(error_of([&] { jpeg_make_c_derived_tbl(&r.c, 0, 0, &derived); }), -1);
    for (int s : used) EXPECT_GT(derived->code_length[s], 0) << s;
  };
  {
    // Each count is below the bound but merged pairs are not.
    compressor_record r;
    jpeg_huff_table t;
    // The three counts sum above 2^31, so merged weights would overflow a 32-bit sum.
    int32_t freq[257] = {};
    freq[10] = 900000000;
    freq[20] = 900000000;
    freq[30] = 500000000;
    jpeg_gen_optimal_table(&r.c, &t, freq);
    check_valid(r, &t, {10, 20, 30});
  }
  {
    // 64-bit statistics far beyond 32 bits.
    compressor_record r;
    jpeg_huff_table t;
    int64_t counters[257] = {};
    counters[0] = 3000000000LL;
    counters[1] = 1;
    counters[2] = 50000000000LL;
    counters[200] = 7;
    // The 64-bit entry point must still give every used symbol a code.
    tessera::gen_table_from_counters(&r.c, &t, counters);
    check_valid(r, &t, {0, 1, 2, 200});
  }
  // Below the bound the statistics go through unchanged.
  for (const histogram_case &k : histograms()) {
    compressor_record r;
    jpeg_huff_table direct, via64;
    std::vector<int32_t> freq = k.counts;
    freq.push_back(0);
    int64_t counters[257];
    for (int i = 0; i < 257; i++) counters[i] = freq[size_t(i)];
    jpeg_gen_optimal_table(&r.c, &direct, freq.data());
    tessera::gen_table_from_counters(&r.c, &via64, counters);
    // Compares counts[0..16] and the first n symbols, since entries past n are not defined.
    EXPECT_TRUE(std::equal(direct.counts, direct.counts + 17, via64.counts)) << k.name;
    int n = 0;
    for (int i = 1; i <= 16; i++) n += direct.counts[i];
    EXPECT_TRUE(std::equal(direct.symbols, direct.symbols + n, via64.symbols)) << k.name;
  }
}

TEST(HuffmanTables, EmptyStatisticsGiveAnEmptyTable) {
  compressor_record r;
  jpeg_huff_table t;
  int32_t freq[257] = {};
  jpeg_gen_optimal_table(&r.c, &t, freq);
  // All-zero statistics must give no codes at all.
  for (int i = 0; i <= 16; i++) EXPECT_EQ(t.counts[i], 0);
}

TEST(HuffmanTables, CodeLengthsAboveThirtyTwoAreRefused) {
  compressor_record r;
  jpeg_huff_table t;
  int32_t freq[257] = {};
  int32_t a = 1, b = 2;
  // Each weight equals the sum of the two before it, so every merge deepens the same chain. The 40
  // symbols would then need codes longer than 32 bits, which is refused with error 39.
  for (int i = 0; i < 40; i++) {  // 1, 2, 3, 5, 8, ...: each merge deepens one chain
    freq[i] = a;
    int32_t next = a + b;
    a = b;
    b = next;
  }
  EXPECT_EQ(error_of([&] { jpeg_gen_optimal_table(&r.c, &t, freq); }), 39);
}

TEST(HuffmanTables, MagnitudeCategories) {
  struct Case {
    int32_t v;
    int n;
  } cases[] = {{0, 0},     {1, 1},     {-1, 1},    {2, 2},      {-3, 2},      {4, 3},
               {255, 8},   {-256, 9},  {1023, 10}, {1024, 11},  {-2047, 11},  {2048, 12},
               {32767, 15}, {-32768, 16}, {65535, 16}, {-65535, 16}};
  // The category is the bit length of |v|: 255 gives 8, -256 gives 9, and -32768 and ±65535 give
  // 16.
  for (const Case &k : cases) EXPECT_EQ(tessera::magnitude_category(k.v), k.n) << k.v;
}

}  // namespace
