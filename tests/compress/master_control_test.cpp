/*
 * Checks what happens when compression starts, and how the per-pass control behaves, using public
 * calls and a session helper. A table of cases each makes one change to a freshly configured 32x32
 * record or to a scan script. Every case must throw codec_error with its code and leading message
 * parameters. The same session must then abort back to idle and still compress an image that a stb
 * decode accepts. Other tests read the block and MCU geometry and the restart interval computed at
 * start, and count progress passes through a callback. A last test steps the master's
 * setup_pass/finish_pass loop by hand with recording modules and checks the order of encoder,
 * coefficient and marker calls.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "compress/compress_helpers.h"
#include "frame/internal.h"

using compress_helpers::options;
using compress_helpers::session;
using testing_support::codec_error;
using testing_support::image;

namespace {

// Builds one script entry from a component list and the Ss, Se, Ah and Al values. Components past
// SCAN_COMPONENT_LIMIT are not stored, yet component_count keeps the full length of the list, so
// an entry can claim more components than it holds.
jpeg_scan_entry scan(std::initializer_list<int> components, int ss, int se, int ah, int al) {
  // Value-initialised, so index slots not filled from the list stay zero.
  jpeg_scan_entry e{};
  e.component_count = static_cast<int>(components.size());
  int i = 0;
  for (int c : components)
    if (i < SCAN_COMPONENT_LIMIT) e.component_indexes[i++] = c;
  e.spectral_start = ss;
  e.spectral_end = se;
  e.approx_high = ah;
  e.approx_low = al;
  return e;
}

// One row of the error table. change edits the record, the script vector, or both; the expected
// codec_error code and message parameters are compared in order.
struct error_case {
  const char *name;
  std::function<void(jpeg_compressor &, std::vector<jpeg_scan_entry> &)> change;
  int code;
  std::vector<int> params;  // leading message parameters to compare
};

// Each case starts from a 32x32 RGB record with defaults and changes one
// thing; the start of compression must fail with the code given.
const std::vector<error_case> &error_cases() {
  using script = std::vector<jpeg_scan_entry>;
  // A function-local static, built on the first call and shared by every later iteration.
  static const std::vector<error_case> cases = {
      {"zero width", [](jpeg_compressor &c, script &) { c.image_width = 0; }, 32, {}},
      {"zero height", [](jpeg_compressor &c, script &) { c.image_height = 0; }, 32, {}},
      {"no components", [](jpeg_compressor &c, script &) { c.component_count = 0; }, 32, {}},
      {"no input components",
       [](jpeg_compressor &c, script &) { c.input_component_count = 0; }, 32, {}},
      {"too wide", [](jpeg_compressor &c, script &) { c.image_width = 65501; }, 41, {65500}},
      {"too high", [](jpeg_compressor &c, script &) { c.image_height = 65501; }, 41, {65500}},
      {"precision 12", [](jpeg_compressor &c, script &) { c.data_precision = 12; }, 15, {12}},
      {"11 components", [](jpeg_compressor &c, script &) { c.component_count = 11; }, 26,
       {11, 10}},
      {"h factor 0", [](jpeg_compressor &c, script &) { c.components[1].h_sampling = 0; }, 18,
       {}},
      {"h factor 5", [](jpeg_compressor &c, script &) { c.components[0].h_sampling = 5; }, 18,
       {}},
      {"v factor 5", [](jpeg_compressor &c, script &) { c.components[2].v_sampling = 5; }, 18,
       {}},
      {"18 blocks per MCU",
       [](jpeg_compressor &c, script &) {
         // Four by four on luma, with both chroma components at 1x1, gives 16 + 1 + 1 = 18 blocks
         // in one MCU.
         c.components[0].h_sampling = c.components[0].v_sampling = 4;
       },
       13, {}},
      {"fractional ratio",
       [](jpeg_compressor &c, script &) {
         // Luma at 3 against chroma at 2 and 1: 3 is not a multiple of 2, so one sampling ratio is
         // not whole.
         c.components[0].h_sampling = 3;
         c.components[1].h_sampling = 2;
       },
       38, {}},
      {"co-sited sampling", [](jpeg_compressor &c, script &) { c.ccir601_sampling = 1; }, 25,
       {}},
      {"smoothing 101", [](jpeg_compressor &c, script &) { c.smoothing_factor = 101; }, 47, {}},
      {"smoothing -1", [](jpeg_compressor &c, script &) { c.smoothing_factor = -1; }, 47, {}},
      {"unknown DCT", [](jpeg_compressor &c, script &) { c.dct_method = dct_method(3); }, 48,
       {}},
      {"arithmetic coding", [](jpeg_compressor &c, script &) { c.arith_coding = 1; }, 1, {}},
      {"restart interval 65536",
       [](jpeg_compressor &c, script &) { c.restart_interval = 65536; }, 11, {}},
      {"restart interval 2^32-1",
       [](jpeg_compressor &c, script &) { c.restart_interval = 0xFFFFFFFFu; }, 11, {}},
      {"four samples for RGB",
       [](jpeg_compressor &c, script &) { c.input_component_count = 4; }, 9, {}},
      {"five components without a script",
       [](jpeg_compressor &c, script &) {
         // Unknown-space input with five components, and the coded space set to match, gives five
         // components and no script; the expected parameters are 5 and 4.
         c.input_color_space = CS_UNKNOWN;
         c.input_component_count = 5;
         jpeg_set_colorspace(&c, CS_UNKNOWN);
       },
       26, {5, 4}},
      // Scan scripts.
      {"empty script", [](jpeg_compressor &c, script &s) { s = {scan({0}, 0, 63, 0, 0)}; c.scan_count = 0; },
       19, {0}},
      {"entry without components",
       [](jpeg_compressor &, script &s) {
         s = {scan({0, 1, 2}, 0, 63, 0, 0)};
         // The entry is built with three indexes, then its count is forced to zero while the
         // indexes stay.
         s[0].component_count = 0;
       },
       26, {0, 4}},
      {"entry with five components",
       [](jpeg_compressor &, script &s) {
         s = {scan({0, 1, 2}, 0, 63, 0, 0)};
         // The count is forced to 5 while only three indexes were filled.
         s[0].component_count = 5;
       },
       26, {5, 4}},
      {"component index out of range",
       [](jpeg_compressor &, script &s) { s = {scan({0, 1}, 0, 63, 0, 0), scan({3}, 0, 63, 0, 0)}; },
       19, {2}},
      {"negative component index",
       [](jpeg_compressor &, script &s) { s = {scan({-1, 0, 1, 2}, 0, 63, 0, 0)}; }, 19, {1}},
      {"components out of order",
       [](jpeg_compressor &, script &s) { s = {scan({1, 0, 2}, 0, 63, 0, 0)}; }, 19, {1}},
      {"component twice in an entry",
       [](jpeg_compressor &, script &s) { s = {scan({0, 0, 1, 2}, 0, 63, 0, 0)}; }, 19, {1}},
      {"component sent twice, sequential",
       [](jpeg_compressor &, script &s) {
         // Component 1 is sent in both the first and the third entry; the expected parameter 3
         // matches the third entry.
         s = {scan({0, 1}, 0, 63, 0, 0), scan({2}, 0, 63, 0, 0), scan({1}, 0, 63, 0, 0)};
       },
       19, {3}},
      {"sequential entry with Al",
       [](jpeg_compressor &, script &s) {
         // After a full first entry, the second entry asks for Al 1; only the second entry is
         // named, parameter 2.
         s = {scan({0}, 0, 63, 0, 0), scan({1, 2}, 0, 63, 0, 1)};
       },
       17, {2}},
      {"sequential entry with partial band",
       [](jpeg_compressor &, script &s) {
         // Beside a full 0..63 first entry, a second entry whose band starts at 1 is refused.
         s = {scan({0}, 0, 63, 0, 0), scan({1, 2}, 1, 63, 0, 0)};
       },
       17, {2}},
      {"component left out, sequential",
       [](jpeg_compressor &, script &s) { s = {scan({0, 2}, 0, 63, 0, 0)}; }, 45, {}},
      {"DC scan with AC band",
       [](jpeg_compressor &, script &s) { s = {scan({0, 1, 2}, 0, 5, 0, 0)}; }, 17, {1}},
      {"Se beyond 63",
       [](jpeg_compressor &, script &s) {
         // A DC-only first entry for all three components, followed by an AC band ending at 64,
         // one past the last coefficient index.
         s = {scan({0, 1, 2}, 0, 0, 0, 0), scan({0}, 1, 64, 0, 0)};
       },
       17, {2}},
      {"Ss beyond 63",
       [](jpeg_compressor &, script &s) {
         // Both ends of the band sit at 64.
         s = {scan({0, 1, 2}, 0, 0, 0, 0), scan({0}, 64, 64, 0, 0)};
       },
       17, {2}},
      {"Se below Ss",
       [](jpeg_compressor &, script &s) {
         // The band ends at 8 but starts at 9, so it is empty.
         s = {scan({0, 1, 2}, 0, 0, 0, 0), scan({0}, 9, 8, 0, 0)};
       },
       17, {2}},
      {"Al beyond 10",
       [](jpeg_compressor &, script &s) { s = {scan({0, 1, 2}, 0, 0, 0, 11)}; }, 17, {1}},
      {"negative Ah",
       [](jpeg_compressor &, script &s) { s = {scan({0, 1, 2}, 0, 0, -1, 0)}; }, 17, {1}},
      {"interleaved AC scan",
       [](jpeg_compressor &, script &s) {
         // An AC band 1..63 that names two components in one entry is refused with parameter 2.
         s = {scan({0, 1, 2}, 0, 0, 0, 0), scan({1, 2}, 1, 63, 0, 0)};
       },
       17, {2}},
      {"AC before DC",
       [](jpeg_compressor &, script &s) {
         // Component 2 gets its AC band in the second entry before its DC arrives in the third.
         s = {scan({0, 1}, 0, 0, 0, 0), scan({2}, 1, 63, 0, 0), scan({2}, 0, 0, 0, 0)};
       },
       17, {2}},
      {"first scan a refinement",
       [](jpeg_compressor &, script &s) { s = {scan({0, 1, 2}, 0, 0, 1, 0)}; }, 17, {1}},
      {"refinement skipping a bit",
       [](jpeg_compressor &, script &s) {
         // DC is first sent down to bit 2; the refinement then claims Ah 2 and Al 0, dropping two
         // bits in one scan.
         s = {scan({0, 1, 2}, 0, 0, 0, 2), scan({0, 1, 2}, 0, 0, 2, 0)};
       },
       17, {2}},
      {"refinement of the wrong bit",
       [](jpeg_compressor &, script &s) {
         // The refinement's Ah 1 does not match the Al 2 left by the first DC entry.
         s = {scan({0, 1, 2}, 0, 0, 0, 2), scan({0, 1, 2}, 0, 0, 1, 0)};
       },
       17, {2}},
      {"band sent twice as first scan",
       [](jpeg_compressor &, script &s) {
         // Bands 1..10 and 5..20 for component 0 overlap at 5..10, and both are first sends of
         // those coefficients.
         s = {scan({0, 1, 2}, 0, 0, 0, 0), scan({0}, 1, 10, 0, 0), scan({0}, 5, 20, 0, 0)};
       },
       17, {3}},
      {"full band in a progressive script",
       [](jpeg_compressor &, script &s) {
         // After a DC-only entry, a later entry covering 0..63 mixes DC into an AC band.
         s = {scan({0, 1, 2}, 0, 0, 0, 0), scan({0}, 0, 63, 0, 0)};
       },
       17, {2}},
      {"DC of a component never sent, progressive",
       [](jpeg_compressor &, script &s) {
         // Component 2 never gets a DC scan. Like the sequential left-out case, this fails with
         // code 45 rather than 17.
         s = {scan({0, 1}, 0, 0, 0, 0), scan({0}, 1, 63, 0, 0)};
       },
       45, {}},
  };
  return cases;
}

TEST(MasterControl, ParameterAndScriptErrorsRaiseTheirCodes) {
  image img = testing_support::make_photo(32, 32, 3);
  // Every case uses a fresh session, so a change from one case cannot leak into the next.
  for (const error_case &k : error_cases()) {
    SCOPED_TRACE(k.name);
    session s;
    s.configure(32, 32, options{});
    std::vector<jpeg_scan_entry> script;
    constexpr int untouched = -12345;  // tells whether the case set the count itself
    // Seeding scan_count with a marker lets the loop tell a case that set the count, even to 0,
    // from one that did not.
    s.c.scan_count = untouched;
    k.change(s.c, script);
    if (!script.empty()) {
      // The script is copied into session storage, so scan_script points at memory that lives as
      // long as the session and not at the loop-local vector.
      s.script_storage = script;
      s.c.scan_script = s.script_storage.data();
      // The empty-script case sets scan_count to 0 itself, so only the marker value is replaced by
      // the script length.
      if (s.c.scan_count == untouched) s.c.scan_count = static_cast<int>(script.size());
    } else if (s.c.scan_count == untouched) {
      // With no script and no count from the case, the count becomes 0.
      s.c.scan_count = 0;
    }
    try {
      // Start must throw. If it returns, a failure is recorded and the recovery check is skipped
      // for this case.
      jpeg_start_compress(&s.c, 1);
      ADD_FAILURE() << "started";
      continue;
    } catch (const codec_error &e) {
      EXPECT_EQ(e.code, k.code) << e.what();
      // Only as many parameters as the case lists are compared; later slots are not checked.
      for (size_t i = 0; i < k.params.size(); i++)
        EXPECT_EQ(s.errors.handler.message_params.i[i], k.params[i]) << "parameter " << i;
    }
    // The record recovers: after an abort, a sound set of parameters works.
    jpeg_abort_compress(&s.c);
    // Abort must bring the record back to C_IDLE even though start threw partway through its
    // checks.
    EXPECT_EQ(s.c.global_state, C_IDLE);
    // compress runs on the same session with fresh default options, so the earlier change must not
    // block a normal run.
    std::vector<uint8_t> file = s.compress(img, options{});
    image out;
    EXPECT_TRUE(testing_support::stb_decode(file, &out));
  }
}

// The scan geometry the master computes, seen after the start of compression.
TEST(MasterControl, ImageAndScanGeometry) {
  {
    // A 1x1 grayscale image still fills one block and one MCU. With no script set, start produces
    // one sequential scan.
    session s;
    options o;
    o.in_space = CS_GRAYSCALE;
    o.in_components = 1;
    s.configure(1, 1, o);
    jpeg_start_compress(&s.c, 1);
    EXPECT_EQ(s.c.components[0].width_in_blocks, 1u);
    EXPECT_EQ(s.c.total_imcu_rows, 1u);
    EXPECT_EQ(s.c.scan_component_count, 1);
    EXPECT_EQ(s.c.mcus_per_row, 1u);
    EXPECT_EQ(s.c.mcu_rows_in_scan, 1u);
    EXPECT_EQ(s.c.blocks_in_mcu, 1);
    EXPECT_FALSE(s.c.progressive_mode);
    EXPECT_EQ(s.c.scan_count, 1);
    jpeg_abort_compress(&s.c);
  }
  {
    session s;
    s.configure(17, 9, options{});  // YCbCr, luma 2x2
    jpeg_start_compress(&s.c, 1);
    const jpeg_component *comps = s.c.components;
    EXPECT_EQ(s.c.max_h_sampling, 2);
    EXPECT_EQ(s.c.max_v_sampling, 2);
    // Luma 17 wide needs ceil(17/8) = 3 block columns, and 9 high needs 2 block rows.
    EXPECT_EQ(comps[0].width_in_blocks, 3u);
    EXPECT_EQ(comps[0].height_in_blocks, 2u);
    // Chroma is half size: ceil(17/2) = 9 samples wide and ceil(9/2) = 5 high, which makes 2
    // blocks by 1.
    EXPECT_EQ(comps[1].width_in_blocks, 2u);
    EXPECT_EQ(comps[1].height_in_blocks, 1u);
    EXPECT_EQ(comps[1].downsampled_width, 9u);
    EXPECT_EQ(comps[1].downsampled_height, 5u);
    // At 2x2 sampling an MCU covers 16x16 pixels: ceil(17/16) = 2 across and ceil(9/16) = 1 down.
    EXPECT_EQ(s.c.mcus_per_row, 2u);
    EXPECT_EQ(s.c.mcu_rows_in_scan, 1u);
    // Of luma's 3 block columns, the second MCU holds 3 - 2 = 1. The 2 block rows fill the MCU
    // height exactly, so the last row height is 2, not 0.
    EXPECT_EQ(comps[0].last_col_width, 1);
    EXPECT_EQ(comps[0].last_row_height, 2);
    // 2 luma blocks across, 8 samples each.
    EXPECT_EQ(comps[0].mcu_sample_width, 16);
    // The four luma blocks come first, then one block each for Cb and Cr, in component order, as
    // the owners list shows.
    EXPECT_EQ(s.c.blocks_in_mcu, 6);
    const int owners[] = {0, 0, 0, 0, 1, 2};
    for (int i = 0; i < 6; i++) EXPECT_EQ(s.c.mcu_block_owner[i], owners[i]) << i;
    jpeg_abort_compress(&s.c);
  }
  {
    session s;
    options o;
    o.in_space = CS_GRAYSCALE;
    o.in_components = 1;
    s.configure(65500, 1, o);  // the widest accepted
    jpeg_start_compress(&s.c, 1);
    // 65500 / 8 = 8187.5, rounded up to 8188 one-block MCUs.
    EXPECT_EQ(s.c.mcus_per_row, 8188u);
    jpeg_abort_compress(&s.c);
  }
}

// restart_rows becomes MCUs per row times rows, capped at what DRI holds;
// the product is formed in 64 bits, so a count that would wrap a 32-bit
// product to a small interval still gives the cap.
TEST(MasterControl, RestartRowsScaleByMcusPerRowAndCap) {
  // A grayscale image width, a restart_rows value, and the restart_interval expected after start.
  struct Case {
    uint32_t width;
    int rows;
    uint32_t interval;
  } cases[] = {
      {40000, 1, 5000},
      {40000, 13, 65000},
      {40000, 20, 65535},
      {65500, 524545, 65535},  // 524545 * 8188 wraps to 7164 in 32 bits
      {65500, 0x7FFFFFFF, 65535},
      {8, 3, 3},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(testing::Message() << k.width << " wide, " << k.rows << " rows");
    session s;
    options o;
    o.in_space = CS_GRAYSCALE;
    o.in_components = 1;
    o.restart_rows = k.rows;
    o.restart_interval = 123456;  // overridden, so not refused
    s.configure(k.width, 8, o);
    jpeg_start_compress(&s.c, 1);
    // With one block per grayscale MCU, 40000 wide gives 5000 MCUs per row. 13 rows then give
    // 65000, and 20 rows give 100000, capped at 65535. 8 wide gives one MCU per row, so 3 rows
    // give 3.
    EXPECT_EQ(s.c.restart_interval, k.interval);
    jpeg_abort_compress(&s.c);
  }
  // The largest interval DRI holds is accepted and written.
  session s;
  options o;
  o.restart_interval = 65535;
  image img = testing_support::make_photo(24, 24, 3);
  std::vector<uint8_t> file = s.compress(img, o);
  std::vector<compress_helpers::segment> segs;
  ASSERT_TRUE(compress_helpers::parse_segments(file, &segs));
  // 0xDD is the DRI marker. Its two-byte body holds the interval big-endian, so 65535 reads FF FF.
  auto dri = compress_helpers::find(segs, 0xDD);
  ASSERT_EQ(dri.size(), 1u);
  EXPECT_EQ(dri[0]->body, (std::vector<uint8_t>{0xFF, 0xFF}));
}

// pub is the first member, and log_progress casts the record's progress pointer back to pass_log.
// The sets keep each pass index and each total reported.
struct pass_log {
  jpeg_progress_monitor pub{};
  std::set<int> passes_seen;
  std::set<int> totals_seen;
};

// Runs at each progress report. The sets collapse repeats, so only which passes and totals
// occurred is kept, not how often.
void log_progress(jpeg_common *common) {
  auto *log = reinterpret_cast<pass_log *>(common->progress);
  log->passes_seen.insert(log->pub.passes_done);
  log->totals_seen.insert(log->pub.passes_total);
}

// Pass counts: one per scan, doubled with optimization; a DC refinement
// scan's statistics pass is skipped but counted.
TEST(MasterControl, PassSequencesAreCountedForProgress) {
  // Expected totals and the pass indexes seen. The progressive case counts two passes per scan
  // even with optimize off: 20 for its 10 scans. Scan k (from 0) owns passes 2k and 2k+1, so the
  // seventh scan's statistics pass is 12.
  struct Case {
    const char *name;
    bool progressive, optimize;
    std::vector<jpeg_scan_entry> script;
    int total;
    std::set<int> seen;
  } cases[] = {
      {"one scan", false, false, {}, 1, {0}},
      {"one scan optimized", false, true, {}, 2, {0, 1}},
      {"three sequential scans",
       false,
       false,
       {scan({0}, 0, 63, 0, 0), scan({1}, 0, 63, 0, 0), scan({2}, 0, 63, 0, 0)},
       3,
       {0, 1, 2}},
      {"three sequential scans optimized",
       false,
       true,
       {scan({0}, 0, 63, 0, 0), scan({1}, 0, 63, 0, 0), scan({2}, 0, 63, 0, 0)},
       6,
       {0, 1, 2, 3, 4, 5}},
      // Ten scans; the seventh is the DC refinement, so pass 12 never runs.
      {"simple progression", true, false, {}, 20, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 14, 15, 16, 17, 18, 19}},
  };
  image img = testing_support::make_photo(40, 24, 3);
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    session s;
    pass_log log;
    log.pub.on_progress = log_progress;
    // The compressor reports through log.pub, which must stay alive until compress returns.
    s.c.progress = &log.pub;
    options o;
    o.progressive = k.progressive;
    o.optimize = k.optimize;
    o.script = k.script;
    o.rows_per_call = 8;
    std::vector<uint8_t> file = s.compress(img, o);
    // Every report carries the same total, so the set holds exactly that one value.
    EXPECT_EQ(log.totals_seen, std::set<int>{k.total});
    EXPECT_EQ(log.passes_seen, k.seen);
    image out;
    EXPECT_TRUE(testing_support::stb_decode(file, &out));
  }
}

// ---- The transcoding mode, driven by hand with recording modules ----

struct call_log {
  std::vector<std::string> calls;
};
// Global because the recording callbacks receive only the compressor. The transcode test sets it
// before the passes and clears it afterwards.
call_log *active_log = nullptr;

// Appends to the active log; active_log must be set before any recording module runs.
void rec(const std::string &s) { active_log->calls.push_back(s); }

// Only pub is handed to the compressor. start_pass records whether a pass gathers statistics or
// writes output.
struct fake_encoder {
  entropy_encoder pub;
};
void enc_start(jpeg_compressor *, jbool gather) { rec(gather ? "gather" : "output"); }
// Accepts every MCU and records nothing; the log tracks only pass boundaries.
jbool enc_mcu(jpeg_compressor *, block_row *) { return 1; }
void enc_finish(jpeg_compressor *) { rec("finish"); }

struct fake_coef {
  c_coef_controller pub;
};
// Records only whether the buffer mode is BUF_CRANK_DEST, the mode expected in every pass here.
void coef_start(jpeg_compressor *, buffer_mode mode) {
  rec(mode == BUF_CRANK_DEST ? "crank" : "other mode");
}

struct fake_writer {
  marker_writer pub;
};
void frame_header(jpeg_compressor *) { rec("frame"); }
// Logs the first component of the scan, so the log shows which script entry is being headed.
void scan_header(jpeg_compressor *c) { rec("scan " + std::to_string(c->scan_components[0]->component_index)); }

TEST(MasterControl, TranscodeOnlyModeStartsWithoutMainPass) {
  for (bool optimize : {false, true}) {
    SCOPED_TRACE(optimize);
    session s;
    s.configure(16, 16, options{});
    // Component 0 alone, then components 1 and 2 together: two sequential scans.
    std::vector<jpeg_scan_entry> script = {scan({0}, 0, 63, 0, 0), scan({1, 2}, 0, 63, 0, 0)};
    s.c.scan_script = script.data();
    s.c.scan_count = 2;
    s.c.optimize_huffman = optimize;
    s.c.input_component_count = 1;  // as the coefficient writer sets it
    call_log log;
    active_log = &log;
    fake_encoder enc{};
    enc.pub.start_pass = enc_start;
    enc.pub.encode_mcu = enc_mcu;
    enc.pub.finish_pass = enc_finish;
    fake_coef coef{};
    coef.pub.start_pass = coef_start;
    fake_writer writer{};
    writer.pub.emit_frame_header = frame_header;
    writer.pub.emit_scan_header = scan_header;

    // Initialised with 1 as its second argument. The recording modules are then installed on the
    // record before any pass is set up.
    jinit_c_master_control(&s.c, 1);
    s.c.entropy_encoder = &enc.pub;
    s.c.coef_buffer = &coef.pub;
    s.c.marker_writer = &writer.pub;
    comp_master *m = s.c.master;
    // No pass has run yet, so the master is not on its last pass.
    EXPECT_FALSE(m->on_last_pass);
    int passes = 0;
    // Each setup_pass/finish_pass pair is one pass. The cap of 10 stops a master that never
    // reaches its last pass.
    while (!m->on_last_pass) {
      m->setup_pass(&s.c);
      m->finish_pass(&s.c);
      ASSERT_LT(++passes, 10);
    }
    // Without optimization each scan is a single output pass. With it, each scan gets a gather
    // pass first, and gather passes write no headers. The frame header appears once, in the first
    // output pass, before scan 0's header.
    std::vector<std::string> expected =
        optimize ? std::vector<std::string>{"gather", "crank", "finish", "output", "crank",
                                            "frame", "scan 0", "finish", "gather", "crank",
                                            "finish", "output", "crank", "scan 1", "finish"}
                 : std::vector<std::string>{"output", "crank", "frame", "scan 0", "finish",
                                            "output", "crank", "scan 1", "finish"};
    EXPECT_EQ(log.calls, expected);
    // After the last output pass no header remains to be written.
    EXPECT_FALSE(m->headers_pending);
    active_log = nullptr;
    jpeg_abort_compress(&s.c);
  }
}

}  // namespace
