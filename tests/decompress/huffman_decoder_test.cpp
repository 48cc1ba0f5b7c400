// The Huffman decoders at the bit level: table checks, bad codes, markers
// that cut a segment short, stuffing, restart faults, progression checks and
// arithmetic that must wrap rather than overflow.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "support/jpeg_builder.h"

using namespace testing_support;

namespace {

const component_spec GRAY = {1, 1, 1, 0, 0, 0};

int count_of(const std::vector<int> &v, int code) {
  return static_cast<int>(std::count(v.begin(), v.end(), code));
}

// A gray image of `blocks` blocks in one row, with the standard luminance
// tables and a scan whose entropy-coded data are the given bits.
std::vector<uint8_t> crafted(int sof, int blocks, const std::string &bits, int ss = 0,
                             int se = 63, int ah = 0, int al = 0, int restart = 0) {
  byte_writer w;
  w.soi().dqt(0, standard_luma_quant());
  w.dht(0x00, standard_dc_luma()).dht(0x10, standard_ac_luma());
  w.sof(sof, static_cast<uint32_t>(8 * blocks), 8, {GRAY});
  if (restart != 0) w.dri(restart);
  w.sos({GRAY}, ss, se, ah, al);
  w.raw(entropy_bytes(bits)).eoi();
  return w.bytes;
}

// Standard luminance codes used below.
const std::string DC0 = "00";            // DC difference 0
const std::string DC_PLUS5 = "100101";   // category 3, value 5
const std::string EOB = "1010";          // end of block
const std::string BAD17 = "11111111111111111";  // no code of 16 bits or less

coef_block8 dc_only(int dc) {
  coef_block8 b{};
  b[0] = static_cast<int16_t>(dc);
  return b;
}

TEST(HuffmanTables, DerivedTableChecks) {
  struct table_case {
    const char *name;
    bool dc;
    std::vector<int> counts;  // lengths 1..n
    std::vector<uint8_t> symbols;
    int error;
  };
  const table_case cases[] = {
      {"standard DC", true, {0, 1, 5, 1, 1, 1, 1, 1, 1}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 0},
      {"over-full", false, {3}, {1, 2, 3}, 8},
      {"last code all ones", false, {2}, {1, 2}, 8},
      {"last code all ones at 16 bits", false,
       {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2},
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}, 8},
      {"DC symbol 16", true, {0, 2}, {0, 16}, 8},
      {"AC symbol 16", false, {0, 2}, {0, 16}, 0},
      {"empty", false, {}, {}, 0},
  };
  for (const table_case &c : cases) {
    SCOPED_TRACE(c.name);
    error_recorder errors;
    jpeg_decompressor d;
    std::memset(&d, 0, sizeof d);
    d.error_handler = &errors.handler;
    jpeg_create_decompress(&d);
    jpeg_huff_table *t = jpeg_alloc_huff_table(reinterpret_cast<jpeg_common *>(&d));
    std::memset(t->counts, 0, sizeof t->counts);
    std::memset(t->symbols, 0, sizeof t->symbols);
    for (size_t i = 0; i < c.counts.size(); i++) t->counts[i + 1] = static_cast<uint8_t>(c.counts[i]);
    if (!c.symbols.empty()) std::memcpy(t->symbols, c.symbols.data(), c.symbols.size());
    (c.dc ? d.dc_huff_tables : d.ac_huff_tables)[2] = t;
    huff_decode_table *derived = nullptr;
    int code = 0;
    try {
      jpeg_make_d_derived_tbl(&d, c.dc, 2, &derived);
    } catch (const codec_error &e) {
      code = e.code;
    }
    EXPECT_EQ(code, c.error);
    jpeg_destroy_decompress(&d);
  }
}

TEST(HuffmanTables, CountsBeyond256AndMissingSlots) {
  error_recorder errors;
  jpeg_decompressor d;
  std::memset(&d, 0, sizeof d);
  d.error_handler = &errors.handler;
  jpeg_create_decompress(&d);
  jpeg_huff_table *t = jpeg_alloc_huff_table(reinterpret_cast<jpeg_common *>(&d));
  for (int l = 1; l <= 16; l++) t->counts[l] = 17;  // 272 codes
  d.ac_huff_tables[0] = t;
  huff_decode_table *derived = nullptr;
  auto error_of = [&](bool dc, int slot) {
    try {
      jpeg_make_d_derived_tbl(&d, dc, slot, &derived);
    } catch (const codec_error &e) {
      return e.code;
    }
    return 0;
  };
  EXPECT_EQ(error_of(false, 0), 8);
  EXPECT_EQ(error_of(true, 0), 50);  // no DC table in slot 0
  EXPECT_EQ(error_of(false, 4), 50);
  EXPECT_EQ(error_of(false, -1), 50);
  jpeg_destroy_decompress(&d);
}

TEST(HuffmanTables, LookaheadAndLongCodes) {
  // The standard AC table's longest codes have 16 bits; 0xFA is the last.
  error_recorder errors;
  jpeg_decompressor d;
  std::memset(&d, 0, sizeof d);
  d.error_handler = &errors.handler;
  jpeg_create_decompress(&d);
  huff_spec ac = standard_ac_luma();
  jpeg_huff_table *t = jpeg_alloc_huff_table(reinterpret_cast<jpeg_common *>(&d));
  std::memcpy(t->counts, ac.counts.data(), 17);
  std::memset(t->symbols, 0, 256);
  std::memcpy(t->symbols, ac.symbols.data(), ac.symbols.size());
  d.ac_huff_tables[1] = t;
  huff_decode_table *derived = nullptr;
  jpeg_make_d_derived_tbl(&d, 0, 1, &derived);
  // "00" is 0x01: all 64 entries starting with 00 give length 2.
  for (int i = 0; i < 64; i++) {
    EXPECT_EQ(derived->look_length[i], 2);
    EXPECT_EQ(derived->look_symbol[i], 0x01);
  }
  EXPECT_EQ(derived->look_length[0xFF], 0);  // longer than 8 bits
  EXPECT_EQ(derived->max_code[16], 0xFFFE);
  EXPECT_EQ(derived->max_code[17], 0xFFFFF);
  EXPECT_EQ(derived->max_code[1], -1);

  // Decode the last 16-bit code, FF FE, then the bad all-ones code.
  const uint8_t data[] = {0xFF, 0x00, 0xFE, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0xD9};
  jpeg_source src{};
  src.next_byte = data;
  src.bytes_left = sizeof data;
  d.source = &src;
  entropy_decoder ed{};
  d.entropy_decoder = &ed;
  bit_reader_state st{data, sizeof data, 0, 0, &d};
  EXPECT_EQ(jpeg_huff_decode(&st, 0, 0, derived, 9), 0xFA);
  EXPECT_EQ(st.bit_count, 32 - 16);  // filled byte by byte to at least 25 bits
  EXPECT_EQ(jpeg_huff_decode(&st, st.bit_buffer, st.bit_count, derived, 9), 0);
  EXPECT_EQ(errors.warnings, std::vector<int>{118});
  EXPECT_EQ(d.pending_marker, 0xD9);
  jpeg_destroy_decompress(&d);
}

TEST(HuffmanDecoder, BitLevelCases) {
  struct bits_case {
    const char *name;
    std::vector<uint8_t> bytes;
    std::vector<coef_block8> blocks;  // expected, in order
    std::vector<int> warnings;
  };
  // DC difference 2047 makes the first data byte 0xFF, coded FF 00; a
  // second fill byte before the 00 is swallowed.
  std::vector<uint8_t> stuffed = crafted(0xC0, 2, "111111110" "11111111111" + EOB + DC0 + EOB);
  std::vector<uint8_t> extra_fill = stuffed;
  size_t data_start = static_cast<size_t>(find_marker(stuffed, 0xDA)) + 10;
  ASSERT_EQ(extra_fill[data_start], 0xFF);
  ASSERT_EQ(extra_fill[data_start + 1], 0x00);
  extra_fill.insert(extra_fill.begin() + static_cast<long>(data_start), 0xFF);
  coef_block8 minus_ones{};
  for (int k = 1; k < 64; k++) minus_ones[k] = -1;
  minus_ones[0] = -506;
  const bits_case cases[] = {
      {"plain", crafted(0xC0, 2, DC_PLUS5 + EOB + DC0 + EOB), {dc_only(5), dc_only(5)}, {}},
      {"bad code gives symbol 0", crafted(0xC0, 2, BAD17 + EOB + DC_PLUS5 + EOB),
       {dc_only(0), dc_only(5)}, {118}},
      {"sequential scan with progressive parameters",
       crafted(0xC1, 2, DC_PLUS5 + EOB + DC0 + EOB, 1, 5, 1, 0), {dc_only(5), dc_only(5)}, {122}},
      // The first block missing its data decodes the padding then zero
      // bits; later ones stay empty.
      {"marker cuts the segment", crafted(0xC0, 3, DC_PLUS5 + EOB),
       {dc_only(5), minus_ones, dc_only(0)}, {117}},
  };
  for (const bits_case &c : cases) {
    for (feed how : {feed::whole, feed::one_byte_suspending}) {
      SCOPED_TRACE(std::string(c.name) + (how == feed::whole ? "" : ", suspending"));
      read_result r = read_coefficients(c.bytes, how);
      ASSERT_EQ(r.error, 0) << r.error_text;
      EXPECT_EQ(r.warnings, c.warnings);
      ASSERT_EQ(r.planes[0].blocks.size(), c.blocks.size());
      for (size_t b = 0; b < c.blocks.size(); b++) EXPECT_EQ(r.planes[0].blocks[b], c.blocks[b]) << b;
    }
  }
  for (const auto &bytes : {stuffed, extra_fill}) {
    read_result r = read_coefficients(bytes);
    ASSERT_EQ(r.error, 0);
    EXPECT_TRUE(r.warnings.empty());
    EXPECT_EQ(r.planes[0].blocks[0], dc_only(2047));
    EXPECT_EQ(r.planes[0].blocks[1], dc_only(2047));
  }
}

TEST(HuffmanDecoder, EarlyRestartMarkerLeavesTheRestOfItsIntervalEmpty) {
  // Three blocks per interval; the first interval holds one block's data.
  std::string first = DC_PLUS5 + EOB;
  std::vector<uint8_t> a = entropy_bytes(first);
  std::vector<uint8_t> b = entropy_bytes(DC_PLUS5 + EOB + DC0 + EOB + DC0 + EOB);
  byte_writer w;
  w.soi().dqt(0, standard_luma_quant()).dht(0x00, standard_dc_luma()).dht(0x10, standard_ac_luma());
  w.sof(0xC0, 48, 8, {GRAY}).dri(3).sos({GRAY}).raw(a).marker(0xD0).raw(b).eoi();
  for (feed how : {feed::whole, feed::one_byte_suspending}) {
    read_result r = read_coefficients(w.bytes, how);
    ASSERT_EQ(r.error, 0) << r.error_text;
    EXPECT_EQ(count_of(r.warnings, 117), 1);
    EXPECT_EQ(count_of(r.warnings, 121), 0);
    const auto &blocks = r.planes[0].blocks;
    EXPECT_EQ(blocks[0], dc_only(5));
    EXPECT_EQ(blocks[2], coef_block8{});
    for (int i = 3; i < 6; i++) EXPECT_EQ(blocks[i], dc_only(5)) << i;
  }
}

TEST(HuffmanDecoder, RestartMarkerFaults) {
  coef_image img = make_gray(64, 16, 11);  // 16 blocks, 8 intervals of 2
  build_options o;
  o.restart_interval = 2;
  std::vector<uint8_t> good = build_sequential(img, o);
  std::vector<size_t> rst = find_restart_markers(good);
  ASSERT_EQ(rst.size(), 7u);

  // A wrong number where RST1 belongs: discarded, nothing lost.
  std::vector<uint8_t> renumbered = good;
  renumbered[rst[1] + 1] = 0xD5;
  // RST1 missing: the scan skips to RST2 and the third interval is lost.
  std::vector<uint8_t> missing = good;
  missing.erase(missing.begin() + static_cast<long>(rst[1]),
                missing.begin() + static_cast<long>(rst[1] + 2));

  for (feed how : {feed::whole, feed::one_byte_suspending}) {
    SCOPED_TRACE(how == feed::whole ? "whole" : "suspending");
    read_result r = read_coefficients(renumbered, how);
    ASSERT_EQ(r.error, 0) << r.error_text;
    EXPECT_EQ(r.warnings, std::vector<int>{121});
    std::string where;
    EXPECT_TRUE(same_coefficients(r.planes, img, true, &where)) << where;

    r = read_coefficients(missing, how);
    ASSERT_EQ(r.error, 0) << r.error_text;
    EXPECT_EQ(count_of(r.warnings, 121), 1);
    EXPECT_EQ(count_of(r.warnings, 117), 1);
    EXPECT_EQ(count_of(r.warnings, 116), 1);
    for (uint32_t i = 0; i < 16; i++) {
      const coef_block8 &got = r.planes[0].blocks[i];
      if (i == 4) continue;  // decoded from zero bits
      if (i == 5) {
        EXPECT_EQ(got, coef_block8{});
      } else {
        EXPECT_EQ(got, img.planes[0].blocks[i]) << i;
      }
    }
  }
}

TEST(HuffmanDecoder, DcArithmeticWraps) {
  // 100 blocks each adding the largest DC difference, 2047: predictions run
  // far past 16 bits, and shifted by Al = 13 past 32 bits.
  constexpr int N = 100;
  std::string bits;
  for (int i = 0; i < N; i++) bits += "111111110" "11111111111";
  std::string sequential_bits;
  for (int i = 0; i < N; i++) sequential_bits += "111111110" "11111111111" + EOB;
  read_result seq = read_coefficients(crafted(0xC0, N, sequential_bits));
  read_result prog = read_coefficients(crafted(0xC2, N, bits, 0, 0, 0, 13));
  ASSERT_EQ(seq.error, 0) << seq.error_text;
  ASSERT_EQ(prog.error, 0) << prog.error_text;
  EXPECT_TRUE(seq.warnings.empty());
  EXPECT_TRUE(prog.warnings.empty());
  for (int i = 0; i < N; i++) {
    uint32_t sum = 2047u * static_cast<uint32_t>(i + 1);
    EXPECT_EQ(seq.planes[0].blocks[i][0], static_cast<int16_t>(static_cast<uint16_t>(sum)));
    EXPECT_EQ(prog.planes[0].blocks[i][0], static_cast<int16_t>(static_cast<uint16_t>(sum << 13)));
  }
}

TEST(ProgressiveDecoder, ScanParameterChecks) {
  coef_image img = make_ycc420(32, 16, 4);
  std::vector<uint8_t> good = build_progressive(img, standard_progression(3));
  // Scan 1 is the DC first scan, scan 2 the first luma AC band.
  struct param_case {
    const char *name;
    int scan;  // 0-based SOS to change
    int ss, se, ah, al;
    const char *text;
  };
  const param_case cases[] = {
      {"DC scan reaching into AC", 0, 0, 5, 0, 1, "Invalid progressive parameters Ss=0 Se=5 Ah=0 Al=1"},
      {"AC band backwards", 1, 10, 5, 0, 2, "Invalid progressive parameters Ss=10 Se=5 Ah=0 Al=2"},
      {"AC band past 63", 1, 1, 64, 0, 2, "Invalid progressive parameters Ss=1 Se=64 Ah=0 Al=2"},
      {"Ah 2 with Al 0", 1, 1, 5, 2, 0, "Invalid progressive parameters Ss=1 Se=5 Ah=2 Al=0"},
      {"Al 14", 0, 0, 0, 0, 14, "Invalid progressive parameters Ss=0 Se=0 Ah=0 Al=14"},
  };
  for (const param_case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bad = good;
    long sos = find_marker(bad, 0xDA, c.scan);
    ASSERT_GT(sos, 0);
    size_t ns = bad[static_cast<size_t>(sos) + 4];
    size_t p = static_cast<size_t>(sos) + 5 + 2 * ns;
    bad[p] = static_cast<uint8_t>(c.ss);
    bad[p + 1] = static_cast<uint8_t>(c.se);
    bad[p + 2] = static_cast<uint8_t>((c.ah << 4) | c.al);
    read_result r = read_coefficients(bad);
    EXPECT_EQ(r.error, 16);
    EXPECT_EQ(r.error_text, c.text);
  }
  // An AC scan of two components.
  std::vector<uint8_t> two = good;
  byte_writer sos;
  sos.sos({img.components[1], img.components[2]}, 1, 63, 0, 1);
  ASSERT_TRUE(replace_segment(two, 0xDA, sos.bytes, 2));
  read_result r = read_coefficients(two);
  EXPECT_EQ(r.error, 16);
}

TEST(ProgressiveDecoder, InconsistentProgressionWarnsAndGoesOn) {
  coef_image img = make_gray(24, 16, 12);
  // AC before DC: warned for coefficient 0, and decoded all the same.
  std::vector<scan_spec> ac_first = {{{0}, 1, 63, 0, 0}, {{0}, 0, 0, 0, 0}};
  read_result r = read_coefficients(build_progressive(img, ac_first));
  ASSERT_EQ(r.error, 0) << r.error_text;
  EXPECT_EQ(r.warnings, std::vector<int>{115});
  std::string where;
  EXPECT_TRUE(same_coefficients(r.planes, img, true, &where)) << where;

  // A refinement of coefficients never sent: one warning for each.
  std::vector<scan_spec> refine_only = {{{0}, 0, 0, 0, 0}, {{0}, 1, 10, 1, 0}};
  r = read_coefficients(build_progressive(img, refine_only, {}));
  EXPECT_EQ(r.error, 0) << r.error_text;
  EXPECT_EQ(count_of(r.warnings, 115), 10);
}

TEST(ProgressiveDecoder, TruncatedRefinementKeepsEarlierScans) {
  coef_image img = make_gray(64, 64, 13);  // 64 blocks
  std::vector<scan_spec> script = standard_progression(1);
  build_options o;
  o.optimize = true;
  std::vector<uint8_t> full = build_progressive(img, script, o);
  std::vector<scan_spec> fewer(script.begin(), script.end() - 1);
  read_result before = read_coefficients(build_progressive(img, fewer, o));
  ASSERT_EQ(before.error, 0);

  // Cut the last scan half way.
  long last_sos = find_marker(full, 0xDA, static_cast<int>(script.size()) - 1);
  ASSERT_GT(last_sos, 0);
  size_t cut = (static_cast<size_t>(last_sos) + full.size()) / 2;
  std::vector<uint8_t> truncated(full.begin(), full.begin() + static_cast<long>(cut));
  for (feed how : {feed::whole, feed::stdio_file}) {
    read_result r = read_coefficients(truncated, how);
    ASSERT_EQ(r.error, 0) << r.error_text;
    EXPECT_EQ(count_of(r.warnings, 117), 1);
    EXPECT_EQ(count_of(r.warnings, 120), how == feed::stdio_file ? 1 : 0);
    // A prefix of blocks is complete, at most one block is in between, and
    // the rest are as the earlier scans left them.
    size_t n = r.planes[0].blocks.size(), b = 0;
    while (b < n && r.planes[0].blocks[b] == img.planes[0].blocks[b]) b++;
    EXPECT_GT(b, 0u);
    EXPECT_LT(b, n);
    size_t mismatched = 0;
    for (size_t i = b; i < n; i++)
      if (r.planes[0].blocks[i] != before.planes[0].blocks[i]) mismatched++;
    EXPECT_LE(mismatched, 1u);
  }
}

}  // namespace
