/*
 * Tests the block pipeline in two ways. First, whole images go through compress_with_blocks and
 * are decoded by testing_support::stb_decode, then compared with the source by PSNR or with each
 * other pixel for pixel. Second, the progressive entropy encoder codes single scans, and the exact
 * bits are checked. For these, scan_fixture replaces AC table 0 with one whose codes are all 8
 * bits long, so code() can spell out each symbol and pack_bits turns the expected bit strings into
 * bytes. Error cases run inside error_of, which yields the raised code.
 */
#include <gtest/gtest.h>

#include <random>

#include "compress/block_pipeline.h"
#include "compress/block_test_helpers.h"

using block_tests::compress_with_blocks;
using block_tests::compressor_record;
using block_tests::error_of;
using block_tests::pack_bits;
using block_tests::pipeline_options;
using testing_support::image;
using bytes = std::vector<uint8_t>;
using test_block = std::array<coef, 64>;

namespace {

// A failed decode is recorded as a test failure but an image is still returned, so the caller's
// size and pixel checks fail as well.
image decode(const bytes &jpeg, int components) {
  image out;
  EXPECT_TRUE(testing_support::stb_decode(jpeg, &out, components));
  return out;
}

// ---- Whole images through the independent decoder ----

TEST(BlockPipeline, SequentialImagesDecodeCloseToTheSource) {
  struct Case {
    const char *name;
    uint32_t w, h;
    int components;
    pipeline_options o;
    double floor_db;
  } cases[] = {
      {"colour 4:2:0, accurate integer", 96, 64, 3, {}, 30.0},
      {"colour 4:4:4, restarts", 61, 47, 3, {false, false, false, 90, DCT_ISLOW, 3}, 30.0},
      {"colour, fast integer", 64, 48, 3, {false, false, true, 90, DCT_IFAST}, 29.0},
      {"colour, float", 64, 48, 3, {false, false, true, 90, DCT_FLOAT}, 30.0},
      {"grayscale, optimized tables", 77, 33, 1, {false, true, true, 75}, 30.0},
      {"grayscale, quality 100", 40, 40, 1, {false, false, true, 100}, 45.0},
  };
  // Each case must keep the exact dimensions and exceed its own PSNR floor, so lossier settings
  // such as the fast integer DCT get a lower floor.
  for (const Case &k : cases) {
    image src = testing_support::make_photo(k.w, k.h, k.components, 3);
    bytes jpeg = compress_with_blocks(src, k.o);
    image out = decode(jpeg, k.components);
    ASSERT_EQ(out.width, k.w) << k.name;
    ASSERT_EQ(out.height, k.h) << k.name;
    EXPECT_GT(testing_support::psnr(src, out), k.floor_db) << k.name;
  }
}

// The same coefficients coded progressively, or with optimized tables, must
// decode to exactly the same pixels as the plain sequential datastream.
TEST(BlockPipeline, ProgressiveAndOptimizedMatchSequentialExactly) {
  struct Case {
    const char *name;
    uint32_t w, h;
    int components;
    bool subsample;
    int quality;
    uint32_t restart;
    uint32_t seed;
  } cases[] = {
      {"colour 4:2:0", 96, 80, 3, true, 85, 0, 1},
      {"colour 4:4:4 odd size", 53, 29, 3, false, 90, 0, 2},
      {"colour with restarts", 80, 64, 3, true, 75, 4, 3},
      {"grayscale odd size with restarts", 75, 41, 1, false, 95, 7, 4},
      {"grayscale, quality 100", 64, 64, 1, false, 100, 0, 5},
  };
  for (const Case &k : cases) {
    image src = testing_support::make_photo(k.w, k.h, k.components, k.seed);
    pipeline_options sequential;
    sequential.subsample = k.subsample;
    sequential.quality = k.quality;
    sequential.restart_interval = k.restart;
    // The optimized and progressive options copy every setting and change one flag, so any pixel
    // difference can only come from the entropy coding, which must be lossless.
    pipeline_options optimized = sequential, progressive = sequential;
    optimized.optimize = true;
    progressive.progressive = true;
    bytes plain = compress_with_blocks(src, sequential);
    bytes opt = compress_with_blocks(src, optimized);
    bytes prog = compress_with_blocks(src, progressive);
    // Optimized tables must make the file strictly smaller, not just equal.
    EXPECT_LT(opt.size(), plain.size()) << k.name;
    // 0xD9 is the second byte of the EOI marker, so the progressive stream ends properly.
    EXPECT_EQ(prog[prog.size() - 1], 0xD9);
    image a = decode(plain, k.components), b = decode(opt, k.components),
          c = decode(prog, k.components);
    EXPECT_EQ(a.pixels, b.pixels) << k.name;
    EXPECT_EQ(a.pixels, c.pixels) << k.name;
  }
}

// Noise at quality 100 leaves many coefficients that only refine: long
// runs of correction bits; a flat image gives end-of-band runs longer
// than one symbol can carry.
TEST(BlockPipeline, LongRunsAndManyCorrectionBits) {
  image noise;
  noise.width = 256;
  noise.height = 256;
  noise.components = 1;
  std::mt19937 rng(8);
  // Each sample lies in 96..159, which leaves many nonzero high coefficients at quality 100.
  for (uint32_t i = 0; i < 256 * 256; i++) noise.pixels.push_back(uint8_t(96 + rng() % 64));
  // Refinement scans at several bit positions.
  std::vector<jpeg_scan_entry> script = {
      {1, {0}, 0, 0, 0, 2},  {1, {0}, 1, 63, 0, 4}, {1, {0}, 1, 63, 4, 3}, {1, {0}, 1, 63, 3, 2},
      {1, {0}, 0, 0, 2, 1},  {1, {0}, 1, 63, 2, 1}, {1, {0}, 0, 0, 1, 0},  {1, {0}, 1, 63, 1, 0}};
  // The script reads as one component, index 0, then Ss, Se, Ah, Al. DC is sent with Al 2 and
  // refined twice, and AC is sent with Al 4 and refined one bit at a time down to 0.
  pipeline_options sequential;
  sequential.quality = 100;
  sequential.subsample = false;
  pipeline_options progressive = sequential;
  progressive.progressive = true;
  progressive.script = &script;
  EXPECT_EQ(decode(compress_with_blocks(noise, sequential), 1).pixels,
            decode(compress_with_blocks(noise, progressive), 1).pixels);

  image flat;
  flat.width = 2056;  // 257 x 128 = 32896 blocks: more than one EOB14 run
  flat.height = 1024;
  flat.components = 1;
  flat.pixels.assign(size_t(flat.width) * flat.height, 0);
  for (uint32_t y = 0; y < flat.height; y++)
    for (uint32_t x = 0; x < flat.width; x++) flat.pixels[size_t(y) * flat.width + x] = uint8_t(100 + (x / 8 + y / 8) % 3);
  sequential.quality = 90;
  progressive.quality = 90;
  // The script is cleared, so the second part uses the default progressive script.
  progressive.script = nullptr;
  image a = decode(compress_with_blocks(flat, sequential), 1);
  image b = decode(compress_with_blocks(flat, progressive), 1);
  EXPECT_EQ(a.pixels, b.pixels);
  // Equal pixels alone could hide a shared fault, so the decode must also stay close to the
  // source.
  EXPECT_GT(testing_support::psnr(flat, a), 40.0);
}

// ---- Exact bits of single scans ----

// A progressive AC table with every symbol the tests use, all 8 bits long:
// the code of the symbol at list position p is p itself.
const std::vector<int> AC_SYMBOLS = {0x00, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70,
                                     0x80, 0x90, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0xF0,
                                     0x01, 0x02, 0x03, 0x11, 0x21, 0x31, 0x41, 0x51, 0x0A};

// The symbol's position p in AC_SYMBOLS is written as 8 binary digits, most significant first. For
// example, 0x20 at position 2 gives 00000010.
std::string code(int symbol) {
  int p = int(std::find(AC_SYMBOLS.begin(), AC_SYMBOLS.end(), symbol) - AC_SYMBOLS.begin());
  std::string s;
  for (int i = 7; i >= 0; i--) s += ((p >> i) & 1) ? '1' : '0';
  return s;
}

// A one-component grayscale compressor set up for a single progressive scan. The table,
// destination and scan fields are all set before jinit_phuff_encoder.
struct scan_fixture {
  compressor_record r{CS_GRAYSCALE, 1};
  testing_support::memory_destination dest;
  jpeg_compressor &c = r.c;
  scan_fixture(int ss, int se, int ah, int al) {
    jpeg_set_defaults(&c);
    jpeg_huff_table *t = c.ac_huff_tables[0];
    // Clears all 17 length counts and puts all 25 symbols at length 8, so the code of the symbol
    // at position p is p.
    std::fill(t->counts, t->counts + 17, uint8_t(0));
    t->counts[8] = uint8_t(AC_SYMBOLS.size());
    for (size_t i = 0; i < AC_SYMBOLS.size(); i++) t->symbols[i] = uint8_t(AC_SYMBOLS[i]);
    dest.install(&c);
    // Opening the memory destination first lets dest.bytes() show output as the encoder writes it.
    c.destination->open_output(&c);
    c.progressive_mode = 1;
    c.scan_component_count = 1;
    c.scan_components[0] = &c.components[0];
    // One block per MCU: each mcu() call codes exactly one block.
    c.blocks_in_mcu = 1;
    c.mcu_block_owner[0] = 0;
    c.spectral_start = ss;
    c.spectral_end = se;
    c.approx_high = ah;
    c.approx_low = al;
    jinit_phuff_encoder(&c);
  }
  // gather true runs a statistics pass that counts symbols and writes nothing.
  void start(bool gather = false) { c.entropy_encoder->start_pass(&c, gather); }
  void mcu(test_block &b) {
    block_row rows[1] = {reinterpret_cast<block_row>(b.data())};
    // A false return would mean suspension, which no test here expects.
    EXPECT_TRUE(c.entropy_encoder->encode_mcu(&c, rows));
  }
  void finish() { c.entropy_encoder->finish_pass(&c); }
  bytes encode(std::vector<test_block> blocks) {
    start();
    for (test_block &b : blocks) mcu(b);
    finish();
    return dest.bytes();
  }
};

// A block from (zigzag position, value) pairs.
test_block blk(std::initializer_list<std::pair<int, int>> values) {
  // Each value goes to the natural index zz[position]. Every other coefficient stays zero.
  static const std::vector<int> zz = block_tests::zigzag_order();
  test_block b{};
  for (const auto &v : values) b[size_t(zz[size_t(v.first)])] = coef(v.second);
  return b;
}

TEST(ProgressiveEncoder, AcFirstScans) {
  struct Case {
    const char *name;
    int ss, se, al;
    std::vector<test_block> blocks;
    std::string bits;
  } cases[] = {
      {"five empty blocks then a value: EOB2 with bits 01",
       1, 63, 0,
       {blk({}), blk({}), blk({}), blk({}), blk({}), blk({{3, 1}})},
       code(0x20) + "01" + code(0x21) + "1" + code(0x00)},
      {"-3 with Al 1: one, extra bit 0", 1, 63, 1, {blk({{1, -3}})},
       code(0x01) + "0" + code(0x00)},
      {"-3 with Al 2 counts as zero", 1, 63, 2, {blk({{1, -3}})}, code(0x00)},
      {"+5 with Al 1: two, extra bits 10; band ends on it", 1, 1, 1, {blk({{1, 5}})},
       code(0x02) + "10"},
      {"a value after 20 zeros: ZRL, then run 4", 1, 63, 0, {blk({{21, -1}})},
       code(0xF0) + code(0x41) + "0" + code(0x00)},
      {"band limits: values outside Ss..Se are ignored", 5, 9, 0, {blk({{4, 7}, {7, 1}, {10, 9}})},
       code(0x21) + "1" + code(0x00)},
  };
  // In the first case, five empty blocks make a run of 5. EOB2 covers runs 4 to 7, so its extra
  // bits are 5 - 4 = 01. The 1 at position 3 follows zeros at positions 1 and 2, which gives run
  // 2, size 1 and symbol 0x21.
  for (const Case &k : cases) {
    scan_fixture f(k.ss, k.se, 0, k.al);
    EXPECT_EQ(f.encode(k.blocks), pack_bits(k.bits)) << k.name;
  }
}

TEST(ProgressiveEncoder, LongestEndOfBandRunGoesOutAtOnce) {
  scan_fixture f(1, 63, 0, 0);
  f.start();
  test_block empty{};
  // These blocks only lengthen the pending run, so nothing reaches the destination.
  for (int i = 0; i < 32766; i++) f.mcu(empty);
  EXPECT_TRUE(f.dest.bytes().empty());
  f.mcu(empty);
  // EOB14 (list position 14) and the 14 bits of 32767 - 16384; the 0xFF
  // data byte is stuffed, six 1-bits stay pending.
  EXPECT_EQ(f.dest.bytes(), (bytes{0x0E, 0xFF, 0x00}));
  // This block starts a new run of one, which finish sends as EOB0.
  f.mcu(empty);
  f.finish();
  EXPECT_EQ(f.dest.bytes(), pack_bits(code(0xE0) + std::string(14, '1') + code(0x00)));
}

TEST(ProgressiveEncoder, DcScans) {
  {
    // DC first, Al 1: 5, -5, 4 shift to 2, -3, 2; differences 2, -5, 5 in
    // the luminance DC code of ISO/IEC 10918-1 Table K.3.
    scan_fixture f(0, 0, 0, 1);
    EXPECT_EQ(f.encode({blk({{0, 5}}), blk({{0, -5}}), blk({{0, 4}})}),
              pack_bits("011" "10" "100" "010" "100" "101"));
  }
  {
    // With a restart every two blocks the predictor starts again at 0.
    scan_fixture f(0, 0, 0, 0);
    f.c.restart_interval = 2;
    // With restart 2, the first two values 3, 3 give difference 3 (011 11) and then difference 0
    // (00). After the marker, the third 3 again has difference 3.
    bytes out = f.encode({blk({{0, 3}}), blk({{0, 3}}), blk({{0, 3}})});
    bytes want = pack_bits("011" "11" "00");
    want.insert(want.end(), {0xFF, 0xD0});
    bytes tail = pack_bits("011" "11");
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(out, want);
  }
  {
    // Refinement: one bit per block, no table needed.
    scan_fixture f(0, 0, 1, 0);
    // Removing the DC table shows that refinement scans never look one up.
    f.c.dc_huff_tables[0] = nullptr;
    EXPECT_EQ(f.encode({blk({{0, 5}}), blk({{0, 4}}), blk({{0, -3}}), blk({{0, -4}})}),
              pack_bits("1010"));
    // Bit Al of the stored value is sent, not bit Al of its magnitude. With Al 1: 2 gives 1, 5
    // gives 0, and -3 (…11101) gives 0.
    scan_fixture g(0, 0, 2, 1);
    g.c.dc_huff_tables[0] = nullptr;
    EXPECT_EQ(g.encode({blk({{0, 2}}), blk({{0, 5}}), blk({{0, -3}})}), pack_bits("100"));
  }
}

TEST(ProgressiveEncoder, AcRefinementScans) {
  struct Case {
    const char *name;
    std::vector<test_block> blocks;
    std::string bits;
  } cases[] = {
      {"correction bits only: the block joins the run, bits after EOBn",
       {blk({{1, 3}, {2, -2}}), blk({{5, 1}})},
       code(0x00) + "10" + code(0x41) + "1" + code(0x00)},
      {"a new coefficient carries the correction bits before it",
       {blk({{1, 2}, {3, -1}})},
       code(0x11) + "0" + "0" + code(0x00)},
      {"ZRL before the last new coefficient",
       {blk({{20, 1}})},
       code(0xF0) + code(0x31) + "1" + code(0x00)},
      {"no ZRL past the last new coefficient",
       {blk({{1, 1}, {30, 3}})},
       code(0x01) + "1" + code(0x00) + "1"},
  };
  // In the first case both values are already nonzero after Ah, so the block only adds correction
  // bits 3&1 = 1 and 2&1 = 0 to a run of one. The second block's new 1 at position 5 forces that
  // run out first as EOB0 plus 10. Then 0x41 carries the run of 4 zeros and the sign bit.
  for (const Case &k : cases) {
    scan_fixture f(1, 63, 1, 0);
    EXPECT_EQ(f.encode(k.blocks), pack_bits(k.bits)) << k.name;
  }

  // Blocks of 63 correction bits each: the run goes out once more than
  // 937 bits wait, so the buffer of 1000 never overflows.
  scan_fixture f(1, 63, 1, 0);
  test_block full;
  std::string block_bits;
  // Every AC value has magnitude above 1, so each gives one correction bit: 1 for 3 and 0 for -2.
  for (int k = 0; k < 64; k++) full[size_t(k)] = coef(k % 3 == 0 ? 3 : -2);
  static const std::vector<int> zz = block_tests::zigzag_order();
  // Correction bits are listed in zigzag order from position 1, the order in which the encoder
  // sends them.
  for (int k = 1; k < 64; k++) block_bits += (full[size_t(zz[size_t(k)])] == 3) ? '1' : '0';
  f.start();
  for (int i = 0; i < 14; i++) f.mcu(full);
  EXPECT_TRUE(f.dest.bytes().empty());  // 882 bits wait
  f.mcu(full);                           // 945 > 937: EOB3 for 15 blocks
  EXPECT_FALSE(f.dest.bytes().empty());
  f.mcu(full);
  f.finish();
  // EOB3 covers runs 8 to 15, and 15 - 8 = 7 gives the extra bits 111. The sixteenth block waits
  // as a run of one until finish.
  std::string want = code(0x30) + "111";
  for (int i = 0; i < 15; i++) want += block_bits;
  want += code(0x00) + block_bits;
  EXPECT_EQ(f.dest.bytes(), pack_bits(want));
}

TEST(ProgressiveEncoder, RestartsSendThePendingRunFirst) {
  {
    scan_fixture f(1, 63, 0, 0);
    f.c.restart_interval = 2;
    // The run of two is sent before the marker as EOB1 with extra bit 2 - 2 = 0. After the marker,
    // the third block is a new run sent as EOB0.
    bytes out = f.encode({blk({}), blk({}), blk({})});
    bytes want = pack_bits(code(0x10) + "0");
    want.insert(want.end(), {0xFF, 0xD0});
    bytes tail = pack_bits(code(0x00));
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(out, want);
  }
  {
    // Refinement: the run's correction bits precede the marker.
    scan_fixture f(1, 63, 1, 0);
    f.c.restart_interval = 1;
    // A value of 3 is already nonzero, so its correction bit 1 follows EOB0 before the marker. A
    // value of 2 then gives bit 0.
    bytes out = f.encode({blk({{1, 3}}), blk({{1, 2}})});
    bytes want = pack_bits(code(0x00) + "1");
    want.insert(want.end(), {0xFF, 0xD0});
    bytes tail = pack_bits(code(0x00) + "0");
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(out, want);
  }
  {
    // Markers count 0..7 and wrap.
    scan_fixture f(0, 0, 1, 0);
    f.c.restart_interval = 1;
    std::vector<test_block> blocks(10, blk({{0, 1}}));
    bytes out = f.encode(blocks);
    // Each MCU's 1-bit is padded to 0xFF (stuffed); the marker bytes are not.
    bytes expect;
    // Ten MCUs have nine markers between them, and k % 8 makes the tenth marker index wrap from D7
    // back to D0. No marker follows the last MCU.
    for (int k = 0; k < 9; k++) expect.insert(expect.end(), {0xFF, 0x00, 0xFF, uint8_t(0xD0 + k % 8)});
    expect.insert(expect.end(), {0xFF, 0x00});
    EXPECT_EQ(out, expect);
  }
}

TEST(ProgressiveEncoder, StatisticsPassCountsWhatTheOutputPassCodes) {
  scan_fixture f(1, 63, 0, 0);
  std::vector<test_block> blocks = {blk({}), blk({}), blk({}), blk({}), blk({}), blk({{3, 1}}),
                                    blk({{21, -1}})};
  // Setting sent beforehand shows that gathering clears it.
  f.c.ac_huff_tables[0]->sent = 1;
  f.start(true);
  for (test_block &b : blocks) f.mcu(b);
  f.finish();
  EXPECT_TRUE(f.dest.bytes().empty());
  EXPECT_FALSE(f.c.ac_huff_tables[0]->sent);
  // The rebuilt table must give codes to exactly the symbols the seven blocks produce. These are
  // EOB2 and 0x21 from the first six, EOB0 for the run flushed before the last block, and ZRL and
  // 0x41 from the last, whose own trailing run is also EOB0.
  huff_encode_table *derived = nullptr;
  jpeg_make_c_derived_tbl(&f.c, 0, 0, &derived);
  for (int s = 0; s < 256; s++) {
    bool used = s == 0x20 || s == 0x21 || s == 0x00 || s == 0xF0 || s == 0x41;
    EXPECT_EQ(derived->code_length[s] > 0, used) << s;
  }
  // DC refinement scans gather nothing and build no table.
  scan_fixture g(0, 0, 1, 0);
  jpeg_huff_table *dc = g.c.dc_huff_tables[0];
  dc->sent = 1;
  g.start(true);
  test_block b = blk({{0, 9}});
  g.mcu(b);
  g.finish();
  // DC refinement gathers nothing, so sent keeps its value.
  EXPECT_TRUE(dc->sent);
}

TEST(ProgressiveEncoder, Errors) {
  struct refusing {
    jpeg_destination pub;
    uint8_t window[1];
    static jbool refuse(jpeg_compressor *) { return 0; }
  };
  // In the "symbol without a code" case, the 1 at position 7 follows six zeros, which makes symbol
  // 0x61. AC_SYMBOLS has no such symbol, so the table has no code for it.
  struct Case {
    const char *name;
    int ss, se, ah, al;
    std::function<void(scan_fixture &)> spoil;
    test_block block;
    bool gather;
    int code;
  } cases[] = {
      {"DC difference of category 12", 0, 0, 0, 0, nullptr, blk({{0, 2048}}), false, 6},
      {"AC value of category 11", 1, 63, 0, 0, nullptr, blk({{4, -1024}}), false, 6},
      {"AC value of category 11, gathering", 1, 63, 0, 0, nullptr, blk({{4, 1024}}), true, 6},
      {"symbol without a code", 1, 63, 0, 0, nullptr, blk({{7, 1}}), false, 40},
      {"slot above 3, gathering", 1, 63, 0, 0,
       [](scan_fixture &f) { f.c.components[0].ac_table_index = 4; }, blk({}), true, 50},
      {"negative slot", 1, 63, 0, 0,
       [](scan_fixture &f) { f.c.components[0].ac_table_index = -1; }, blk({}), false, 50},
      {"slot without a table", 0, 0, 0, 0,
       [](scan_fixture &f) { f.c.components[0].dc_table_index = 3; }, blk({}), false, 50},
      {"destination asks to suspend", 1, 63, 0, 0,
       [](scan_fixture &f) {
         // One byte of room and a flush that always returns false make the first full byte ask to
         // suspend. This case expects error 24 instead of a suspension.
         static refusing dest;
         dest.pub.next_out = dest.window;
         dest.pub.space_left = 1;
         dest.pub.flush_full = refusing::refuse;
         f.c.destination = &dest.pub;
       },
       blk({{1, 1}}), false, 24},
  };
  // Each case gets a fresh fixture. spoil changes it after construction but before start.
  for (const Case &k : cases) {
    scan_fixture f(k.ss, k.se, k.ah, k.al);
    if (k.spoil) k.spoil(f);
    test_block b = k.block;
    EXPECT_EQ(error_of([&] {
                f.start(k.gather);
                f.mcu(b);
                f.finish();
              }),
              k.code)
        << k.name;
  }
}

}  // namespace
