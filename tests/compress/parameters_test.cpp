/*
 * Checks the compressor's parameter calls. Covered are the defaults for RGB input, the standard
 * Huffman tables against Annex K, the quality-to-scale formula and the quantization tables it
 * installs, and the component layout and markers per colour space. Also covered are the refusal of
 * every call outside the idle state and the progressive scripts that jpeg_simple_progression
 * builds. Each test works on a compressor_record; error_of runs a call and returns the code it
 * raised, and the message parameters are read afterwards from the record's handler. Expected
 * quantization values are recomputed here from the Annex base tables with their own rounding and
 * clamping, so a change to the scaling arithmetic shows up value by value.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <map>
#include <set>

#include "compress/block_test_helpers.h"

using block_tests::compressor_record;
using block_tests::error_of;

namespace {

// ISO/IEC 10918-1 Tables K.1 and K.2, natural order.
const uint32_t K1[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                         14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                         18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                         49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
const uint32_t K2[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                         24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                         99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                         99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// Clamps quality to 1..100, then scales by 5000/q below 50 and by 200 - 2q from 50 up. For
// example, q 3 gives 1666 by integer division, q 25 gives 200, q 75 gives 50 and q 100 gives 0.
int expected_scale(int q) {
  if (q < 1) q = 1;
  if (q > 100) q = 100;
  return q < 50 ? 5000 / q : 200 - 2 * q;
}

TEST(Parameters, DefaultsForRgbInput) {
  compressor_record r;
  jpeg_compressor &c = r.c;
  // Garbage the defaults must overwrite.
  c.data_precision = 12;
  c.optimize_huffman = 1;
  c.dct_method = DCT_FLOAT;
  c.restart_interval = 9;
  c.restart_rows = 3;
  c.smoothing_factor = 40;
  c.x_density = 300;
  jpeg_set_defaults(&c);

  EXPECT_EQ(c.data_precision, 8);
  EXPECT_EQ(c.coded_color_space, CS_YCBCR);
  EXPECT_EQ(c.component_count, 3);
  EXPECT_TRUE(c.write_jfif_marker);
  EXPECT_FALSE(c.write_adobe_marker);
  EXPECT_EQ(c.optimize_huffman, 0);
  EXPECT_EQ(c.arith_coding, 0);
  EXPECT_EQ(c.raw_input, 0);
  EXPECT_EQ(c.ccir601_sampling, 0);
  EXPECT_EQ(c.dct_method, DCT_ISLOW);
  EXPECT_EQ(c.restart_interval, 0u);
  EXPECT_EQ(c.restart_rows, 0);
  EXPECT_EQ(c.smoothing_factor, 0);
  EXPECT_EQ(c.scan_script, nullptr);
  EXPECT_EQ(c.scan_count, 0);
  EXPECT_EQ(c.jfif_major_version, 1);
  EXPECT_EQ(c.jfif_minor_version, 1);
  EXPECT_EQ(c.density_unit, 0);
  EXPECT_EQ(c.x_density, 1);
  EXPECT_EQ(c.y_density, 1);
  // The arithmetic conditioning values are checked for all 16 slots.
  for (int i = 0; i < 16; i++) {
    EXPECT_EQ(c.arith_dc_lower[i], 0);
    EXPECT_EQ(c.arith_dc_upper[i], 1);
    EXPECT_EQ(c.arith_ac_kx[i], 5);
  }
  // Quality 75 gives scale 50. K.1's 16 becomes (800 + 50) / 100 = 8 and 11 becomes 6; K.2's 17
  // becomes 9 and 99 becomes 50.
  const int luma75[8] = {8, 6, 5, 8, 12, 20, 26, 31};
  const int chroma75[8] = {9, 9, 12, 24, 50, 50, 50, 50};
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(c.quant_tables[0]->values[i], luma75[i]);
    EXPECT_EQ(c.quant_tables[1]->values[i], chroma75[i]);
  }
  // The defaults fill only slots 0 and 1.
  EXPECT_EQ(c.quant_tables[2], nullptr);
  for (int slot = 0; slot < 2; slot++) {
    EXPECT_FALSE(c.quant_tables[slot]->sent);
    EXPECT_FALSE(c.dc_huff_tables[slot]->sent);
    EXPECT_FALSE(c.ac_huff_tables[slot]->sent);
  }
  EXPECT_EQ(c.dc_huff_tables[2], nullptr);
  EXPECT_EQ(c.ac_huff_tables[3], nullptr);

  // A second call reuses every table and the component array.
  jpeg_component *components = c.components;
  jpeg_quant_table *q0 = c.quant_tables[0];
  jpeg_huff_table *ac1 = c.ac_huff_tables[1];
  // Marking a reused table as sent shows that the second call clears the flag.
  c.quant_tables[0]->sent = 1;
  jpeg_set_defaults(&c);
  EXPECT_EQ(c.components, components);
  EXPECT_EQ(c.quant_tables[0], q0);
  EXPECT_EQ(c.ac_huff_tables[1], ac1);
  EXPECT_FALSE(c.quant_tables[0]->sent);
}

// The standard Huffman tables: counts, complete symbol sets, and codes
// read off ISO/IEC 10918-1 Tables K.3 to K.6.
TEST(Parameters, StandardHuffmanTablesMatchAnnexK) {
  compressor_record r;
  jpeg_set_defaults(&r.c);
  // 162 AC symbols: 0x00, 0xF0, and every run 0..15 combined with sizes 1..10 (16 x 10 + 2).
  std::set<int> ac_symbols = {0x00, 0xF0};
  for (int run = 0; run < 16; run++)
    for (int size = 1; size <= 10; size++) ac_symbols.insert(run * 16 + size);
  std::set<int> dc_symbols;
  // DC symbols are the categories 0 to 11.
  for (int i = 0; i < 12; i++) dc_symbols.insert(i);

  for (int slot = 0; slot < 2; slot++) {
    for (int ac = 0; ac < 2; ac++) {
      const jpeg_huff_table *t = ac ? r.c.ac_huff_tables[slot] : r.c.dc_huff_tables[slot];
      int total = 0;
      // counts[1..16] are the number of codes of each bit length, so their sum is the symbol
      // count.
      for (int i = 1; i <= 16; i++) total += t->counts[i];
      ASSERT_EQ(total, ac ? 162 : 12);
      std::set<int> seen(t->symbols, t->symbols + total);
      // The expected set has 162 or 12 distinct values, so a repeated symbol shrinks the seen set
      // and fails the comparison.
      EXPECT_EQ(seen, ac ? ac_symbols : dc_symbols) << "slot " << slot << " ac " << ac;
    }
  }

  struct Code {
    bool ac;
    int slot;
    int symbol;
    const char *bits;
  } codes[] = {
      // K.3 luminance DC
      {false, 0, 0, "00"}, {false, 0, 1, "010"}, {false, 0, 5, "110"}, {false, 0, 6, "1110"},
      {false, 0, 11, "111111110"},
      // K.4 chrominance DC
      {false, 1, 0, "00"}, {false, 1, 2, "10"}, {false, 1, 3, "110"},
      {false, 1, 11, "11111111110"},
      // K.5 luminance AC
      {true, 0, 0x00, "1010"}, {true, 0, 0x01, "00"}, {true, 0, 0x02, "01"},
      {true, 0, 0x03, "100"}, {true, 0, 0x04, "1011"}, {true, 0, 0x05, "11010"},
      {true, 0, 0x06, "1111000"}, {true, 0, 0x07, "11111000"}, {true, 0, 0x08, "1111110110"},
      {true, 0, 0x09, "1111111110000010"}, {true, 0, 0x0A, "1111111110000011"},
      {true, 0, 0x11, "1100"}, {true, 0, 0x12, "11011"}, {true, 0, 0x13, "1111001"},
      {true, 0, 0x14, "111110110"}, {true, 0, 0x15, "11111110110"}, {true, 0, 0x21, "11100"},
      {true, 0, 0x22, "11111001"}, {true, 0, 0x31, "111010"}, {true, 0, 0x41, "111011"},
      {true, 0, 0x51, "1111010"}, {true, 0, 0x61, "1111011"}, {true, 0, 0x71, "11111010"},
      {true, 0, 0x81, "111111000"}, {true, 0, 0x82, "111111111000000"},
      {true, 0, 0xF0, "11111111001"}, {true, 0, 0xFA, "1111111111111110"},
      // K.6 chrominance AC
      {true, 1, 0x00, "00"}, {true, 1, 0x01, "01"}, {true, 1, 0x02, "100"},
      {true, 1, 0x03, "1010"}, {true, 1, 0x11, "1011"}, {true, 1, 0x04, "11000"},
      {true, 1, 0xF0, "1111111010"}, {true, 1, 0xE1, "11111111100000"},
      {true, 1, 0xFA, "1111111111111110"},
  };
  huff_encode_table *derived[2][2] = {};
  for (int slot = 0; slot < 2; slot++)
    for (int ac = 0; ac < 2; ac++) jpeg_make_c_derived_tbl(&r.c, !ac, slot, &derived[slot][ac]);
  for (const Code &k : codes) {
    const huff_encode_table *t = derived[k.slot][k.ac];
    std::string bits;
    // Bits are read from bit code_length - 1 down to 0, so the string lists the code most
    // significant bit first, as the tables print it.
    for (int i = t->code_length[k.symbol] - 1; i >= 0; i--)
      bits += ((t->code[k.symbol] >> i) & 1) ? '1' : '0';
    EXPECT_EQ(bits, k.bits) << "slot " << k.slot << " ac " << k.ac << " symbol " << k.symbol;
  }
}

TEST(Parameters, QualityScalingFollowsTheFormula) {
  // The sweep runs past both ends to check the clamp: -5 and 0 act as 1 (5000), and 105 acts as
  // 100 (0).
  for (int q = -5; q <= 105; q++) EXPECT_EQ(jpeg_quality_scaling(q), expected_scale(q)) << q;
  EXPECT_EQ(jpeg_quality_scaling(1), 5000);
  EXPECT_EQ(jpeg_quality_scaling(25), 200);
  EXPECT_EQ(jpeg_quality_scaling(50), 100);
  EXPECT_EQ(jpeg_quality_scaling(75), 50);
  EXPECT_EQ(jpeg_quality_scaling(100), 0);
}

TEST(Parameters, QualityInstallsScaledAnnexTables) {
  compressor_record r;
  jpeg_set_defaults(&r.c);
  for (int q = 1; q <= 100; q++) {
    for (int baseline = 0; baseline < 2; baseline++) {
      jpeg_set_quality(&r.c, q, static_cast<jbool>(baseline));
      int scale = expected_scale(q);
      for (int i = 0; i < 64; i++) {
        for (int slot = 0; slot < 2; slot++) {
          // For example, at q 10 the scale is 500, and K.2's 99 gives (49500 + 50) / 100 = 495,
          // which is cut to 255 when baseline is set.
          long v = (long(slot ? K2[i] : K1[i]) * scale + 50) / 100;
          if (v < 1) v = 1;
          if (v > 32767) v = 32767;
          if (baseline && v > 255) v = 255;
          ASSERT_EQ(r.c.quant_tables[slot]->values[i], v) << "q " << q << " i " << i;
        }
      }
    }
  }
  // Quality 50 is the Annex tables themselves.
  jpeg_set_quality(&r.c, 50, 1);
  for (int i = 0; i < 64; i++) {
    EXPECT_EQ(r.c.quant_tables[0]->values[i], K1[i]);
    EXPECT_EQ(r.c.quant_tables[1]->values[i], K2[i]);
  }
  // Quality 100 scales by 0, so every value rounds to 0 and is raised to 1.
  jpeg_set_quality(&r.c, 100, 0);
  for (int i = 0; i < 64; i++) EXPECT_EQ(r.c.quant_tables[0]->values[i], 1);
  // Quality 0 clamps to 1, a scale of 5000. The smallest chroma base, 17, already gives 850, so
  // the baseline cap makes every value 255.
  jpeg_set_quality(&r.c, 0, 1);
  for (int i = 0; i < 64; i++) EXPECT_EQ(r.c.quant_tables[1]->values[i], 255);
  jpeg_set_quality(&r.c, 1, 0);
  int largest = 0;
  for (int i = 0; i < 64; i++) largest = std::max<int>(largest, r.c.quant_tables[0]->values[i]);
  // The largest K.1 entry, 121, scaled by 5000 with no baseline cap gives 6050, under the 32767
  // limit.
  EXPECT_EQ(largest, (121 * 5000 + 50) / 100);
}

TEST(Parameters, AddQuantTableScalesIn64Bits) {
  compressor_record r;
  jpeg_set_defaults(&r.c);
  uint32_t basic[64];
  struct Case {
    uint32_t value;
    int scale;
    jbool baseline;
    int expected;
  } cases[] = {
      {16, 0, 0, 1},                // the rounding term alone gives 0, raised to 1
      {149, 1, 0, 1},               // (149 + 50) / 100
      {150, 1, 0, 2},
      {1000000, 5000, 0, 32767},    // 5e9 would wrap in 32 bits
      {1000000, 5000, 1, 255},
      {0xFFFFFFFFu, INT_MAX, 0, 32767},
      {0xFFFFFFFFu, -INT_MAX, 0, 1},  // negative products clamp to 1
      {3000000000u, 2, 0, 32767},   // a basic value above 2^31
      {300, 100, 0, 300},
      {300, 100, 1, 255},
  };
  for (const Case &k : cases) {
    for (uint32_t &b : basic) b = k.value;
    // Emptying the slot before each call lets the ASSERT_NE check that the call places a table in
    // an empty slot.
    r.c.quant_tables[2] = nullptr;
    jpeg_add_quant_table(&r.c, 2, basic, k.scale, k.baseline);
    ASSERT_NE(r.c.quant_tables[2], nullptr);
    EXPECT_EQ(r.c.quant_tables[2]->values[0], k.expected) << k.value << " x " << k.scale;
    EXPECT_EQ(r.c.quant_tables[2]->values[63], k.expected);
    EXPECT_FALSE(r.c.quant_tables[2]->sent);
  }
  // Slots -1, 4 and 100 are refused with code 31, and the refused slot number is the first message
  // parameter.
  for (int slot : {-1, 4, 100}) {
    EXPECT_EQ(error_of([&] { jpeg_add_quant_table(&r.c, slot, basic, 100, 0); }), 31);
    EXPECT_EQ(r.errors.handler.message_params.i[0], slot);
  }
}

TEST(Parameters, ColorSpacesSetComponentsAndMarkers) {
  struct Comp {
    int id, h, v, q, dc, ac;
  };
  struct Case {
    color_space space;
    int input_components;
    bool jfif, adobe;
    std::vector<Comp> comps;
  } cases[] = {
      {CS_GRAYSCALE, 1, true, false, {{1, 1, 1, 0, 0, 0}}},
      {CS_RGB, 3, false, true, {{82, 1, 1, 0, 0, 0}, {71, 1, 1, 0, 0, 0}, {66, 1, 1, 0, 0, 0}}},
      {CS_YCBCR, 3, true, false, {{1, 2, 2, 0, 0, 0}, {2, 1, 1, 1, 1, 1}, {3, 1, 1, 1, 1, 1}}},
      {CS_CMYK,
       4,
       false,
       true,
       {{67, 1, 1, 0, 0, 0}, {77, 1, 1, 0, 0, 0}, {89, 1, 1, 0, 0, 0}, {75, 1, 1, 0, 0, 0}}},
      {CS_YCCK,
       4,
       false,
       true,
       {{1, 2, 2, 0, 0, 0}, {2, 1, 1, 1, 1, 1}, {3, 1, 1, 1, 1, 1}, {4, 2, 2, 0, 0, 0}}},
      {CS_UNKNOWN, 2, false, false, {{0, 1, 1, 0, 0, 0}, {1, 1, 1, 0, 0, 0}}},
  };
  for (const Case &k : cases) {
    // The input is described as RGB with the case's component count; the CS_UNKNOWN layout
    // therefore gets two components.
    compressor_record r(CS_RGB, k.input_components);
    jpeg_set_defaults(&r.c);
    r.c.components[0].quant_table_index = 3;  // overwritten below
    jpeg_set_colorspace(&r.c, k.space);
    EXPECT_EQ(r.c.coded_color_space, k.space);
    EXPECT_EQ(bool(r.c.write_jfif_marker), k.jfif) << k.space;
    EXPECT_EQ(bool(r.c.write_adobe_marker), k.adobe) << k.space;
    ASSERT_EQ(r.c.component_count, int(k.comps.size()));
    for (size_t i = 0; i < k.comps.size(); i++) {
      const jpeg_component &comp = r.c.components[i];
      EXPECT_EQ(comp.component_id, k.comps[i].id) << k.space << " " << i;
      EXPECT_EQ(comp.h_sampling, k.comps[i].h);
      EXPECT_EQ(comp.v_sampling, k.comps[i].v);
      EXPECT_EQ(comp.quant_table_index, k.comps[i].q);
      EXPECT_EQ(comp.dc_table_index, k.comps[i].dc);
      EXPECT_EQ(comp.ac_table_index, k.comps[i].ac);
    }
  }

  // The default coded space follows the input space.
  const color_space defaults[][2] = {
      {CS_UNKNOWN, CS_UNKNOWN}, {CS_GRAYSCALE, CS_GRAYSCALE}, {CS_RGB, CS_YCBCR},
      {CS_YCBCR, CS_YCBCR},     {CS_CMYK, CS_CMYK},           {CS_YCCK, CS_YCCK},
      {CS_BGR, CS_YCBCR},       {CS_RGBX, CS_YCBCR},          {CS_BGRX, CS_YCBCR},
      {CS_XRGB, CS_YCBCR},      {CS_XBGR, CS_YCBCR},          {CS_RGBA, CS_YCBCR},
      {CS_BGRA, CS_YCBCR},      {CS_ARGB, CS_YCBCR},          {CS_ABGR, CS_YCBCR}};
  for (const auto &d : defaults) {
    // Four input components for every input space. Every RGB pixel order, with or without a fourth
    // byte, defaults to YCbCr.
    compressor_record r(d[0], 4);
    jpeg_set_defaults(&r.c);
    EXPECT_EQ(r.c.coded_color_space, d[1]) << d[0];
  }
}

TEST(Parameters, ColorSpaceErrors) {
  {
    // Eleven input components; the expected parameters are the count 11 and 10.
    compressor_record r(CS_UNKNOWN, 11);
    r.c.input_color_space = CS_RGB;
    jpeg_set_defaults(&r.c);
    EXPECT_EQ(error_of([&] { jpeg_set_colorspace(&r.c, CS_UNKNOWN); }), 26);
    EXPECT_EQ(r.errors.handler.message_params.i[0], 11);
    EXPECT_EQ(r.errors.handler.message_params.i[1], 10);
    // Zero input components fails with the same code and reports 0 as the count.
    r.c.input_component_count = 0;
    EXPECT_EQ(error_of([&] { jpeg_set_colorspace(&r.c, CS_UNKNOWN); }), 26);
    EXPECT_EQ(r.errors.handler.message_params.i[0], 0);
    // Values 6 and 7 are refused as coded spaces with code 10.
    EXPECT_EQ(error_of([&] { jpeg_set_colorspace(&r.c, static_cast<color_space>(6)); }), 10);
    EXPECT_EQ(error_of([&] { jpeg_set_colorspace(&r.c, static_cast<color_space>(7)); }), 10);
    // The pixel orders are input spaces only; past the last one, none.
    EXPECT_EQ(error_of([&] { jpeg_set_colorspace(&r.c, CS_RGBA); }), 10);
    // An input space of value 15, not among the ones listed above, makes both the default choice
    // and jpeg_set_defaults fail with code 9.
    r.c.input_color_space = static_cast<color_space>(15);
    EXPECT_EQ(error_of([&] { jpeg_default_colorspace(&r.c); }), 9);
    EXPECT_EQ(error_of([&] { jpeg_set_defaults(&r.c); }), 9);
  }
  {
    // Choosing the colour space before the defaults still has a component
    // array to fill.
    compressor_record r(CS_GRAYSCALE, 1);
    jpeg_set_colorspace(&r.c, CS_YCBCR);
    ASSERT_NE(r.c.components, nullptr);
    // The third YCbCr component gets id 3, as in the default layout.
    EXPECT_EQ(r.c.components[2].component_id, 3);
  }
}

TEST(Parameters, EveryCallRefusesANonIdleRecord) {
  compressor_record r;
  jpeg_set_defaults(&r.c);
  uint32_t basic[64] = {};
  const std::function<void()> calls[] = {
      [&] { jpeg_set_defaults(&r.c); },
      [&] { jpeg_default_colorspace(&r.c); },
      [&] { jpeg_set_colorspace(&r.c, CS_YCBCR); },
      [&] { jpeg_add_quant_table(&r.c, 0, basic, 100, 1); },
      [&] { jpeg_set_linear_quality(&r.c, 100, 1); },
      [&] { jpeg_set_quality(&r.c, 50, 1); },
      [&] { jpeg_simple_progression(&r.c); },
  };
  // In each non-idle state every call fails with code 20, and the state is the first parameter.
  for (int state : {C_SCANNING, C_RAW_OK, C_WRITING_COEFS}) {
    r.c.global_state = state;
    for (const auto &call : calls) {
      EXPECT_EQ(error_of(call), 20) << state;
      EXPECT_EQ(r.errors.handler.message_params.i[0], state);
    }
  }
  // Restores the idle state the test started from.
  r.c.global_state = C_IDLE;
}

TEST(Parameters, SimpleProgressionScriptSizes) {
  // The scan count per coded space: YCbCr 10, grayscale 6, RGB 2 + 3 x 4 = 14 and CMYK 2 + 4 x 4 =
  // 18. With more than four components there are 6 per component: 5 give 30 and 10 give 60.
  struct Case {
    color_space input;
    int components;
    color_space coded;
    int scans;
  } cases[] = {
      {CS_RGB, 3, CS_YCBCR, 10},    {CS_GRAYSCALE, 1, CS_GRAYSCALE, 6},
      {CS_CMYK, 4, CS_CMYK, 18},    {CS_UNKNOWN, 5, CS_UNKNOWN, 30},
      {CS_RGB, 3, CS_RGB, 14},      {CS_UNKNOWN, 10, CS_UNKNOWN, 60},
  };
  for (const Case &k : cases) {
    compressor_record r(k.input, k.components);
    jpeg_set_defaults(&r.c);
    jpeg_set_colorspace(&r.c, k.coded);
    jpeg_simple_progression(&r.c);
    ASSERT_EQ(r.c.scan_count, k.scans) << k.coded << " " << k.components;
    EXPECT_EQ(r.c.scan_script, r.c.default_script);
    // Capacity never drops below 10 entries, so the 6-scan grayscale script still gets 10.
    EXPECT_EQ(r.c.default_script_capacity, std::max(k.scans, 10));
    // Each coefficient's bits arrive from some bit position down to bit 0,
    // one scan per position, and the first scan of a coefficient has Ah 0.
    std::map<std::pair<int, int>, std::vector<int>> bits;
    for (int s = 0; s < k.scans; s++) {
      const jpeg_scan_entry &e = r.c.scan_script[s];
      // With more than four components, and in any AC entry, an entry names one component.
      if (k.components > 4 || e.spectral_start > 0) {
        EXPECT_EQ(e.component_count, 1);
      }
      for (int i = 0; i < e.component_count; i++)
        for (int pos = e.spectral_start; pos <= e.spectral_end; pos++) {
          auto &list = bits[{e.component_indexes[i], pos}];
          // Ah must equal the Al that the previous entry left for that coefficient, or 0 on its
          // first send.
          EXPECT_EQ(e.approx_high, list.empty() ? 0 : list.back()) << "scan " << s;
          list.push_back(e.approx_low);
        }
    }
    // Every one of the 64 coefficients of every component is sent at least once.
    ASSERT_EQ(bits.size(), size_t(64 * k.components));
    for (const auto &entry : bits) {
      const std::vector<int> &list = entry.second;
      for (size_t i = 0; i < list.size(); i++)
        EXPECT_EQ(list[i], int(list.size() - 1 - i)) << entry.first.first << "/" << entry.first.second;
    }
  }
}

TEST(Parameters, SimpleProgressionExactScripts) {
  struct Scan {
    std::vector<int> comps;
    int ss, se, ah, al;
  };
  // Compares entries in order, including each entry's full component list.
  auto check = [](const jpeg_compressor &c, const std::vector<Scan> &want) {
    ASSERT_EQ(c.scan_count, int(want.size()));
    for (size_t s = 0; s < want.size(); s++) {
      const jpeg_scan_entry &e = c.scan_script[s];
      std::vector<int> comps(e.component_indexes, e.component_indexes + e.component_count);
      EXPECT_EQ(comps, want[s].comps) << "scan " << s;
      EXPECT_EQ(e.spectral_start, want[s].ss) << "scan " << s;
      EXPECT_EQ(e.spectral_end, want[s].se) << "scan " << s;
      EXPECT_EQ(e.approx_high, want[s].ah) << "scan " << s;
      EXPECT_EQ(e.approx_low, want[s].al) << "scan " << s;
    }
  };
  compressor_record r(CS_RGB, 3);
  jpeg_set_defaults(&r.c);
  jpeg_simple_progression(&r.c);
  // YCbCr order: all DC to bit 1, luma AC 1..5 to bit 2, chroma AC to bit 1, luma 6..63 to bit 2,
  // then luma refined to bit 1. After that come the DC refinement, the chroma refinements and the
  // final luma refinement.
  check(r.c, {{{0, 1, 2}, 0, 0, 0, 1},
              {{0}, 1, 5, 0, 2},
              {{2}, 1, 63, 0, 1},
              {{1}, 1, 63, 0, 1},
              {{0}, 6, 63, 0, 2},
              {{0}, 1, 63, 2, 1},
              {{0, 1, 2}, 0, 0, 1, 0},
              {{2}, 1, 63, 1, 0},
              {{1}, 1, 63, 1, 0},
              {{0}, 1, 63, 1, 0}});

  // Coded as RGB, all three components are treated alike, so each luma-only step runs for
  // components 0, 1 and 2 in turn.
  jpeg_set_colorspace(&r.c, CS_RGB);
  jpeg_simple_progression(&r.c);
  check(r.c, {{{0, 1, 2}, 0, 0, 0, 1},
              {{0}, 1, 5, 0, 2},  {{1}, 1, 5, 0, 2},  {{2}, 1, 5, 0, 2},
              {{0}, 6, 63, 0, 2}, {{1}, 6, 63, 0, 2}, {{2}, 6, 63, 0, 2},
              {{0}, 1, 63, 2, 1}, {{1}, 1, 63, 2, 1}, {{2}, 1, 63, 2, 1},
              {{0, 1, 2}, 0, 0, 1, 0},
              {{0}, 1, 63, 1, 0}, {{1}, 1, 63, 1, 0}, {{2}, 1, 63, 1, 0}});
}

TEST(Parameters, SimpleProgressionReusesItsWorkspace) {
  compressor_record r(CS_GRAYSCALE, 1);
  jpeg_set_defaults(&r.c);
  jpeg_simple_progression(&r.c);
  jpeg_scan_entry *first = r.c.default_script;
  EXPECT_EQ(r.c.scan_count, 6);
  // Six scans fit within the 10-entry minimum.
  EXPECT_EQ(r.c.default_script_capacity, 10);
  jpeg_set_colorspace(&r.c, CS_YCBCR);
  jpeg_simple_progression(&r.c);
  // Ten scans still fit, so the same storage is reused.
  EXPECT_EQ(r.c.default_script, first);
  EXPECT_EQ(r.c.scan_count, 10);
  // Five components need 30 scans: a bigger workspace.
  r.c.input_component_count = 5;
  jpeg_set_colorspace(&r.c, CS_UNKNOWN);
  jpeg_simple_progression(&r.c);
  // 30 entries exceed the 10 held, so new storage of exactly 30 is taken.
  EXPECT_NE(r.c.default_script, first);
  EXPECT_EQ(r.c.default_script_capacity, 30);
  // The parameters outlive an abort.
  jpeg_abort_compress(&r.c);
  // Entry 29, the last, names component 4, and 8 is still the quality-75 luma value.
  EXPECT_EQ(r.c.scan_script[29].component_indexes[0], 4);
  EXPECT_EQ(r.c.quant_tables[0]->values[0], 8);
}

}  // namespace
