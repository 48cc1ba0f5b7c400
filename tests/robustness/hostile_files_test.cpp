// Files made to cost far more work than their size: many scans, scans
// without data. The work must stay bounded by the input, or a caller's
// limit must end it with a clear error.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "frame/internal.h"
#include "support/jpeg_builder.h"
#include "support/test_support.h"

namespace {

using namespace testing_support;

const component_spec GRAY{1, 1, 1, 0, 0, 0};

// The frame, tables and first scan header of a gray file whose scans carry
// no entropy-coded data: each further scan is its 10-byte header alone.
byte_writer empty_gray_frame(uint32_t width, uint32_t height, int sof_code) {
  std::array<uint16_t, 64> ones;
  ones.fill(1);
  byte_writer w;
  w.soi().dqt(0, ones).sof(sof_code, width, height, {GRAY});
  w.dht(0x00, standard_dc_luma()).dht(0x10, standard_ac_luma());
  return w;
}

// A progressive gray frame: an empty DC first scan, then `refinements`
// empty DC refinement scans (about 10 bytes each).
std::vector<uint8_t> scan_bomb(uint32_t size, int refinements) {
  byte_writer w = empty_gray_frame(size, size, 0xC2);
  w.sos({GRAY}, 0, 0, 0, 1);
  for (int i = 0; i < refinements; i++) w.sos({GRAY}, 0, 0, 1, 0);
  w.eoi();
  return w.bytes;
}

// The scans of a file as our decoder counts them (no limit).
int scans_of(const std::vector<uint8_t> &jpeg) {
  read_result r = read_coefficients(jpeg);
  EXPECT_EQ(r.error, 0) << r.error_text;
  return r.scans;
}

TEST(ScanLimit, StopsAtTheScanPastTheLimit) {
  std::vector<uint8_t> progressive =
      build_progressive(make_gray(48, 40), standard_progression(1));
  std::vector<uint8_t> separate_scans = build_sequential(make_ycc420(48, 40), {}, {{0}, {1}, {2}});
  std::vector<uint8_t> single_scan = build_sequential(make_ycc420(48, 40));
  const int progressive_scans = scans_of(progressive);
  ASSERT_GT(progressive_scans, 3);
  ASSERT_EQ(scans_of(separate_scans), 3);

  struct {
    const char *name;
    const std::vector<uint8_t> &file;
    int limit;
    bool refused;
  } cases[] = {
      {"progressive, no limit", progressive, 0, false},
      {"progressive, negative means none", progressive, -5, false},
      {"progressive, limit = scans", progressive, progressive_scans, false},
      {"progressive, one short", progressive, progressive_scans - 1, true},
      {"progressive, limit 1", progressive, 1, true},
      {"three sequential scans, limit 3", separate_scans, 3, false},
      {"three sequential scans, limit 2", separate_scans, 2, true},
      {"one interleaved scan, limit 1", single_scan, 1, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    read_result r = read_coefficients(
        c.file, feed::whole, [&](jpeg_decompressor *d) { jpeg_set_scan_limit(d, c.limit); });
    if (c.refused) {
      EXPECT_EQ(r.error, tessera::MSG_SCAN_LIMIT);
      EXPECT_EQ(r.error_text,
                "Scan limit reached: the image has more than " + std::to_string(c.limit) + " scans");
    } else {
      EXPECT_EQ(r.error, 0) << r.error_text;
      EXPECT_TRUE(r.finished);
    }
  }
}

TEST(ScanLimit, HoldsWhenInputArrivesOneByteAtATime) {
  std::vector<uint8_t> file = scan_bomb(64, 40);
  read_result r = read_coefficients(file, feed::one_byte_suspending,
                                    [](jpeg_decompressor *d) { jpeg_set_scan_limit(d, 20); });
  EXPECT_EQ(r.error, tessera::MSG_SCAN_LIMIT);
  EXPECT_GT(r.suspensions, 100);
}

TEST(ScanLimit, KeptAcrossImagesOfOneRecord) {
  std::vector<uint8_t> file = scan_bomb(64, 10);
  error_recorder errors;
  jpeg_decompressor d;
  d.error_handler = &errors.handler;
  jpeg_create_decompress(&d);
  jpeg_set_scan_limit(&d, 5);
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    int code = 0;
    try {
      jpeg_memory_src(&d, file.data(), file.size());
      jpeg_read_header(&d, 1);
      jpeg_read_coefficients(&d);
    } catch (const codec_error &e) {
      code = e.code;
    }
    EXPECT_EQ(code, tessera::MSG_SCAN_LIMIT);
    jpeg_abort_decompress(&d);
  }
  jpeg_destroy_decompress(&d);
}

// A decompressor that reads a file's coefficients to the end within the
// default memory budget (the arrays spill) and keeps the record for
// inspection. `code` is the fatal error met, 0 if none.
struct spilled_read {
  error_recorder errors;
  jpeg_decompressor d;
  int code = 0;
  int64_t bytes_read = 0, bytes_written = 0;  // through the backing stores

  spilled_read(const std::vector<uint8_t> &file, int scan_limit) {
    d.error_handler = &errors.handler;
    jpeg_create_decompress(&d);
    jpeg_set_scan_limit(&d, scan_limit);
    try {
      jpeg_memory_src(&d, file.data(), file.size());
      jpeg_read_header(&d, 1);
      jpeg_read_coefficients(&d);
    } catch (const codec_error &e) {
      code = e.code;
    }
    tessera::backing_store_traffic(reinterpret_cast<jpeg_common *>(&d), &bytes_read,
                                   &bytes_written);
  }
  ~spilled_read() { jpeg_destroy_decompress(&d); }
};

// 16384 x 16384 gray: 4 Mi blocks, a 512 MiB coefficient array.
constexpr uint32_t BOMB_SIZE = 16384;
constexpr int64_t BOMB_ARRAY_BYTES = int64_t{BOMB_SIZE / 8} * (BOMB_SIZE / 8) * 128;

TEST(ScanBomb, LimitEndsThousandEmptyRefinementScans) {
  std::vector<uint8_t> file = scan_bomb(BOMB_SIZE, 1000);
  ASSERT_LT(file.size(), 11000u);
  spilled_read r(file, 100);
  EXPECT_EQ(r.code, tessera::MSG_SCAN_LIMIT);
  EXPECT_EQ(r.d.input_scan_number, 101);
}

// Without a limit every scan is read, but one without data costs no pass
// over the image: the spilled array is neither rewritten nor reread.
TEST(ScanBomb, EmptyScansCostNoPassOverTheSpilledImage) {
  std::vector<uint8_t> file = scan_bomb(BOMB_SIZE, 1000);
  spilled_read r(file, 0);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.d.input_scan_number, 1001);
  EXPECT_LT(r.bytes_read + r.bytes_written, BOMB_ARRAY_BYTES / 64);
}

// Sequential files repeat single-component scans the same way.
TEST(ScanBomb, RepeatedEmptySequentialScansCostNoPass) {
  const component_spec second{2, 1, 1, 0, 0, 0};
  std::array<uint16_t, 64> ones;
  ones.fill(1);
  byte_writer w;
  w.soi().dqt(0, ones).sof(0xC0, BOMB_SIZE, BOMB_SIZE, {GRAY, second});
  w.dht(0x00, standard_dc_luma()).dht(0x10, standard_ac_luma());
  for (int i = 0; i < 500; i++) w.sos({i % 2 == 0 ? GRAY : second});
  w.eoi();
  spilled_read r(w.bytes, 0);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.d.input_scan_number, 500);
  EXPECT_LT(r.bytes_read + r.bytes_written, BOMB_ARRAY_BYTES / 64);
}

// With restart intervals the lost markers are reported, and the scans
// still cost no pass.
TEST(ScanBomb, EmptyScansWithRestartIntervals) {
  byte_writer w = empty_gray_frame(BOMB_SIZE, BOMB_SIZE, 0xC2);
  w.dri(1);
  w.sos({GRAY}, 0, 0, 0, 1);
  for (int i = 0; i < 200; i++) w.sos({GRAY}, 0, 0, 1, 0);
  w.eoi();
  spilled_read r(w.bytes, 0);
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.errors.warned(tessera::MSG_WARN_MUST_RESYNC));
  EXPECT_LT(r.bytes_read + r.bytes_written, BOMB_ARRAY_BYTES / 64);
}

// End-of-band runs make a scan that codes nothing cost a few bytes whatever
// the image: rows they cover, once written, are left alone.
TEST(ScanBomb, RepeatedEndOfBandScansCostNoPass) {
  coef_image img = make_coef_image(2048, 2048, {GRAY}, 1, false);
  for (coef_block8 &b : img.planes[0].blocks) b.fill(0);
  build_options runs;
  runs.optimize = true;
  const int64_t array_bytes = int64_t{256} * 256 * 128;
  const struct {
    const char *name;
    std::vector<scan_spec> script;  // the last scan is repeated
    int repeats;
    int64_t max_read;
  } cases[] = {
      // The DC scan writes the array once; the others change nothing and
      // write nothing, and read only the few rows where their runs begin
      // (a walk would read and write the whole array each time).
      {"first AC scans", {{{0}, 0, 0, 0, 0}, {{0}, 1, 63, 0, 0}}, 500, 8 * array_bytes},
      // Refinements must look at every block, but without a change they
      // write nothing back.
      {"AC refinements",
       {{{0}, 0, 0, 0, 0}, {{0}, 1, 63, 0, 1}, {{0}, 1, 63, 1, 0}},
       20,
       30 * array_bytes},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> one = build_progressive(img, c.script, runs);
    long last = find_marker(one, 0xDA, static_cast<int>(c.script.size()) - 1);
    ASSERT_GT(last, 0);
    std::vector<uint8_t> scan(one.begin() + last, one.end() - 2);
    std::vector<uint8_t> file(one.begin(), one.end() - 2);
    for (int i = 1; i < c.repeats; i++) file.insert(file.end(), scan.begin(), scan.end());
    file.push_back(0xFF);
    file.push_back(0xD9);
    ASSERT_LT(file.size(), 40000u);
    spilled_read r(file, 0);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.d.input_scan_number, static_cast<int>(c.script.size()) - 1 + c.repeats);
    EXPECT_LE(r.bytes_written, array_bytes);
    EXPECT_LT(r.bytes_read, c.max_read);
  }
}

// Rows passed over inside runs keep exactly what a walk gives them, for
// runs of every length, across restarts, fed whole or a byte at a time.
TEST(ScanBomb, RowsInsideRunsDecodeExactly) {
  coef_image img = make_coef_image(40, 400, {GRAY}, 5, false);
  // Whole bands of block rows without AC coefficients, of several heights.
  for (uint32_t row = 0; row < img.planes[0].padded_height; row++)
    if ((row / 7) % 3 != 0 || row % 11 == 0)
      for (uint32_t col = 0; col < img.planes[0].padded_width; col++) {
        coef_block8 &b = img.planes[0].at(row, col);
        std::fill(b.begin() + 1, b.end(), int16_t{0});
      }
  for (uint32_t restart : {0u, 3u, 17u}) {
    build_options o;
    o.optimize = true;
    o.restart_interval = restart;
    std::vector<uint8_t> file = build_progressive(img, standard_progression(1), o);
    for (feed how : {feed::whole, feed::one_byte_suspending}) {
      SCOPED_TRACE(std::to_string(restart) + (how == feed::whole ? " whole" : " bytewise"));
      read_result r = read_coefficients(file, how);
      ASSERT_EQ(r.error, 0) << r.error_text;
      EXPECT_TRUE(r.warnings.empty());
      std::string where;
      EXPECT_TRUE(same_coefficients(r.planes, img, true, &where)) << where;
    }
  }
}

// The built-in recovery behind another function: the decoder can no longer
// assume what it does, so it walks every MCU of a scan cut short.
jbool opaque_resync(jpeg_decompressor *d, int desired) { return jpeg_resync_to_restart(d, desired); }

// A scan whose data ends early is decoded up to the cut and the rest of the
// image kept as it was: the same coefficients as a walk over every MCU.
TEST(ScanBomb, ScanCutShortGivesTheCoefficientsOfAFullWalk) {
  coef_image img = make_gray(96, 80);
  const std::vector<scan_spec> script = standard_progression(1);
  build_options options;
  options.restart_interval = 3;
  std::vector<uint8_t> full = build_progressive(img, script, options);
  for (int scan : {0, static_cast<int>(script.size()) - 1}) {
    SCOPED_TRACE(scan);
    long sos = find_marker(full, 0xDA, scan);
    ASSERT_GT(sos, 0);
    std::vector<uint8_t> cut(full.begin(), full.begin() + sos + 10 + 5);
    cut.push_back(0xFF);
    cut.push_back(0xD9);
    read_result skipped = read_coefficients(cut);
    read_result walked = read_coefficients(cut, feed::whole, [](jpeg_decompressor *d) {
      d->source->resync_to_restart = opaque_resync;
    });
    ASSERT_EQ(skipped.error, 0) << skipped.error_text;
    ASSERT_EQ(walked.error, 0) << walked.error_text;
    EXPECT_TRUE(std::count(skipped.warnings.begin(), skipped.warnings.end(), tessera::MSG_WARN_HIT_MARKER) == 1);
    ASSERT_EQ(skipped.planes.size(), 1u);
    EXPECT_TRUE(skipped.planes[0].blocks == walked.planes[0].blocks);
    size_t nonzero = 0;
    for (const coef_block8 &b : skipped.planes[0].blocks)
      for (int16_t v : b) nonzero += v != 0;
    EXPECT_GT(nonzero, 0u);
  }
}

}  // namespace
