/*
 * Tests the public compression calls: state checks, scanline counting, where caller markers land,
 * tables-only and abbreviated streams, raw data against scanlines, suspension, repeatability after
 * abort, and progress reports. Each test drives a session from the helpers, which owns a
 * compressor whose error handler throws and whose destination collects bytes in memory. Calls that
 * must fail are wrapped in error_code_of, so the thrown code can be compared. Output is read back
 * with parse_segments or decoded with stb_decode to check what was written.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "compress/compress_helpers.h"
#include "compress/pipeline_fixture.h"

using compress_helpers::find;
using compress_helpers::options;
using compress_helpers::parse_segments;
using compress_helpers::segment;
using compress_helpers::session;
using testing_support::codec_error;
using testing_support::image;
using testing_support::make_photo;
using testing_support::stb_decode;

namespace {

// Builds one row pointer per image row into img's pixel storage, so the pointers stay valid only
// while img is alive and unresized.
std::vector<sample_row> rows_of(image &img) {
  std::vector<sample_row> rows(img.height);
  for (uint32_t y = 0; y < img.height; y++) rows[y] = img.row(y);
  return rows;
}

// Returns the code carried by a thrown codec_error, or 0 when f returns normally. Because the
// session's handler throws, 0 means the call went through; any other exception type passes on to
// the test.
template <typename F>
int error_code_of(F &&f) {
  try {
    f();
  } catch (const codec_error &e) {
    return e.code;
  }
  return 0;
}

// Each case checks two things: the call raises 20, and the first message parameter records the
// state the record was in.
TEST(CompressApi, CallsOutOfStateRaise20WithTheState) {
  image img = make_photo(16, 16, 3);
  std::vector<sample_row> rows = rows_of(img);
  uint8_t data[4] = {1, 2, 3, 4};
  struct Case {
    const char *name;
    int state;  // the state the call is made in
    // Runs against a fresh session per case, so one case's error cannot leave state for the next.
    std::function<void(jpeg_compressor *)> call;
  } cases[] = {
      {"scanlines while idle", C_IDLE,
       [&](jpeg_compressor *c) { jpeg_write_scanlines(c, rows.data(), 1); }},
      {"raw data while idle", C_IDLE, [&](jpeg_compressor *c) { jpeg_write_raw_data(c, nullptr, 16); }},
      {"finish while idle", C_IDLE, [](jpeg_compressor *c) { jpeg_finish_compress(c); }},
      {"marker while idle", C_IDLE,
       [&](jpeg_compressor *c) { jpeg_write_marker(c, 0xE1, data, 4); }},
      {"marker header while idle", C_IDLE,
       [](jpeg_compressor *c) { jpeg_write_m_header(c, 0xE1, 4); }},
      // Would otherwise reach a marker writer in a released pool.
      {"marker byte while idle", C_IDLE, [](jpeg_compressor *c) { jpeg_write_m_byte(c, 0); }},
      {"start twice", C_SCANNING, [](jpeg_compressor *c) { jpeg_start_compress(c, 1); }},
      {"tables while scanning", C_SCANNING, [](jpeg_compressor *c) { jpeg_write_tables(c); }},
      {"raw data while scanning", C_SCANNING,
       [](jpeg_compressor *c) { jpeg_write_raw_data(c, nullptr, 16); }},
      {"trellis switch while scanning", C_SCANNING,
       [](jpeg_compressor *c) { jpeg_set_trellis_quantization(c, 1); }},
      {"trellis switch in raw mode", C_RAW_OK,
       [](jpeg_compressor *c) { jpeg_set_trellis_quantization(c, 0); }},
      {"scanlines in raw mode", C_RAW_OK,
       [&](jpeg_compressor *c) { jpeg_write_scanlines(c, rows.data(), 1); }},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    session s;
    s.configure(16, 16, options{});
    // Starting compression reaches the non-idle states: raw_input chooses C_RAW_OK, otherwise
    // C_SCANNING, and the assert proves the case really runs in the state it names.
    if (k.state != C_IDLE) {
      s.c.raw_input = k.state == C_RAW_OK;
      jpeg_start_compress(&s.c, 1);
      ASSERT_EQ(s.c.global_state, k.state);
    }
    EXPECT_EQ(error_code_of([&] { k.call(&s.c); }), 20);
    EXPECT_EQ(s.errors.handler.message_params.i[0], k.state);
  }

  // A marker byte after a finished cycle, when the writer is gone.
  {
    // A full compress cycle returns the record to C_IDLE, so a later marker byte is refused with
    // that state.
    session done;
    done.compress(img, options{});
    EXPECT_EQ(error_code_of([&] { jpeg_write_m_byte(&done.c, 'x'); }), 20);
    EXPECT_EQ(done.errors.handler.message_params.i[0], C_IDLE);
  }

  // Markers only before the first rows.
  session s;
  s.configure(16, 16, options{});
  jpeg_start_compress(&s.c, 1);
  // After one row the state is still scanning, yet both marker calls are refused, so the check
  // depends on rows written and not only on the state.
  jpeg_write_scanlines(&s.c, rows.data(), 1);
  EXPECT_EQ(error_code_of([&] { jpeg_write_marker(&s.c, 0xFE, data, 4); }), 20);
  EXPECT_EQ(error_code_of([&] { jpeg_write_m_header(&s.c, 0xFE, 4); }), 20);
}

TEST(CompressApi, TooFewAndTooManyScanlines) {
  // A 60-row image: finishing with 0 or 59 rows written raises 67.
  image img = make_photo(20, 60, 3);
  std::vector<sample_row> rows = rows_of(img);
  {
    session s;
    s.configure(20, 60, options{});
    jpeg_start_compress(&s.c, 1);
    EXPECT_EQ(error_code_of([&] { jpeg_finish_compress(&s.c); }), 67);
  }
  {
    session s;
    s.configure(20, 60, options{});
    jpeg_start_compress(&s.c, 1);
    EXPECT_EQ(jpeg_write_scanlines(&s.c, rows.data(), 59), 59u);
    EXPECT_EQ(error_code_of([&] { jpeg_finish_compress(&s.c); }), 67);
  }
  {
    // 100 rows offered for 60: 60 taken; offering more warns and takes none.
    std::vector<sample_row> extra(rows);
    extra.resize(100, rows.back());
    session s;
    s.configure(20, 60, options{});
    jpeg_start_compress(&s.c, 1);
    // The first call is clamped to the 60 rows still owed and does not warn. Once all rows are in,
    // any further call returns 0, leaves next_scanline at 60 and records warning 123.
    EXPECT_EQ(jpeg_write_scanlines(&s.c, extra.data(), 100), 60u);
    EXPECT_TRUE(s.errors.warnings.empty());
    EXPECT_EQ(jpeg_write_scanlines(&s.c, extra.data(), 5), 0u);
    EXPECT_EQ(s.errors.warnings, std::vector<int>{123});
    EXPECT_EQ(s.c.next_scanline, 60u);
    jpeg_finish_compress(&s.c);
    image out;
    ASSERT_TRUE(stb_decode(s.dest.data, &out));
    // The decoder still sees exactly 60 rows, so the extra rows did not reach the file.
    EXPECT_EQ(out.height, 60u);
  }
}

// Caller markers land after SOI and JFIF and before the tables and frame.
TEST(CompressApi, CallerMarkersPrecedeTheFrame) {
  image img = make_photo(24, 16, 3);
  session s;
  s.configure(24, 16, options{});
  jpeg_start_compress(&s.c, 1);
  // The body holds a zero and 0xFF 0x00; the parsed body must match it byte for byte.
  const uint8_t app1[] = {'t', 'e', 's', 't', 0, 0xFF, 0x00};
  jpeg_write_marker(&s.c, 0xE1, app1, sizeof(app1));
  jpeg_write_m_header(&s.c, 0xFE, 3);
  jpeg_write_m_byte(&s.c, 'a');
  // 0x1FF is written as 0xFF, which the check on the COM body confirms.
  jpeg_write_m_byte(&s.c, 0x1FF);  // only the low 8 bits are written
  jpeg_write_m_byte(&s.c, 'c');
  // A 65534-byte body plus the two-byte length field would not fit the 16-bit length, and the
  // header call raises 11.
  EXPECT_EQ(error_code_of([&] { jpeg_write_m_header(&s.c, 0xE2, 65534); }), 11);
  // The failed header leaves this cycle unusable, so it is aborted and the whole sequence is
  // repeated on a new configuration.
  jpeg_abort_compress(&s.c);

  s.configure(24, 16, options{});
  jpeg_start_compress(&s.c, 1);
  jpeg_write_marker(&s.c, 0xE1, app1, sizeof(app1));
  jpeg_write_m_header(&s.c, 0xFE, 3);
  // Writes the same three COM bytes as the first cycle, using a loop.
  for (int b : {int('a'), 0x1FF, int('c')}) jpeg_write_m_byte(&s.c, b);
  s.write_all(img, 16);
  jpeg_finish_compress(&s.c);

  std::vector<segment> segs;
  ASSERT_TRUE(parse_segments(s.dest.data, &segs));
  std::vector<uint8_t> order;
  for (const segment &seg : segs) order.push_back(seg.marker);
  // Six segments are needed: SOI, APP0, APP1, COM, DQT and at least one more.
  ASSERT_GE(order.size(), 6u);
  EXPECT_EQ(order[0], 0xD8);
  EXPECT_EQ(order[1], 0xE0);  // JFIF
  EXPECT_EQ(order[2], 0xE1);
  EXPECT_EQ(order[3], 0xFE);
  EXPECT_EQ(order[4], 0xDB);
  EXPECT_EQ(segs[2].body, std::vector<uint8_t>(app1, app1 + sizeof(app1)));
  EXPECT_EQ(segs[3].body, (std::vector<uint8_t>{'a', 0xFF, 'c'}));
  image out;
  EXPECT_TRUE(stb_decode(s.dest.data, &out));
}

// A first call with no rows already writes the headers; a marker written
// after it is accepted but follows the scan header.
TEST(CompressApi, ZeroRowCallWritesTheHeaders) {
  session s;
  s.configure(16, 16, options{});
  jpeg_start_compress(&s.c, 1);
  // The byte count is taken right after start, so growth after the zero-row call can only come
  // from that call.
  const size_t before = s.dest.bytes().size();
  EXPECT_EQ(jpeg_write_scanlines(&s.c, nullptr, 0), 0u);
  EXPECT_GT(s.dest.bytes().size(), before);
  const uint8_t note[] = {'x'};
  jpeg_write_marker(&s.c, 0xFE, note, 1);
  std::vector<uint8_t> bytes = s.dest.bytes();
  // The COM segment expected last: marker, length 3 (two length bytes plus one), then 'x'.
  const uint8_t tail[] = {0xFF, 0xFE, 0x00, 0x03, 'x'};
  ASSERT_GE(bytes.size(), sizeof(tail));
  EXPECT_EQ(0, std::memcmp(bytes.data() + bytes.size() - sizeof(tail), tail, sizeof(tail)));
  // The scan header sits just before it.
  bool sos_before = false;
  // Searches only the bytes before the COM tail for an SOS marker, so the match cannot come from
  // the marker itself.
  for (size_t i = 0; i + 1 < bytes.size() - sizeof(tail); i++)
    if (bytes[i] == 0xFF && bytes[i + 1] == 0xDA) sos_before = true;
  EXPECT_TRUE(sos_before);
  // Aborted because no rows were written; finishing would raise 67.
  jpeg_abort_compress(&s.c);
}

// With optimized tables nothing but the start of the stream is written
// while rows come in; the frame and all data come at the finish.
TEST(CompressApi, OptimizedOutputWaitsForTheFinish) {
  image img = make_photo(40, 40, 3);
  session s;
  options o;
  o.optimize = true;
  s.configure(40, 40, o);
  jpeg_start_compress(&s.c, 1);
  const uint8_t note[] = {'h', 'i'};
  jpeg_write_marker(&s.c, 0xFE, note, 2);
  // Snapshot taken after the caller's COM marker; it must not change while all 40 rows are written
  // 7 at a time.
  const std::vector<uint8_t> start = s.dest.bytes();
  s.write_all(img, 7);
  EXPECT_EQ(s.dest.bytes(), start);
  std::vector<segment> segs;
  jpeg_finish_compress(&s.c);
  ASSERT_TRUE(parse_segments(s.dest.data, &segs));
  // After the finish a frame header exists, so the frame was written only then.
  EXPECT_NE(compress_helpers::frame_of(segs), nullptr);
}

TEST(CompressApi, TablesOnlyStreamsAndAbbreviatedImages) {
  image img = make_photo(32, 24, 3);
  session s;
  s.configure(32, 24, options{});
  // Called while idle, with no start; it writes SOI, the tables and EOI.
  jpeg_write_tables(&s.c);
  const std::vector<uint8_t> tables = s.dest.data;
  std::vector<segment> segs;
  ASSERT_TRUE(parse_segments(tables, &segs));
  // The default three-component setup yields two quantization tables and four Huffman tables.
  EXPECT_EQ(find(segs, 0xDB).size(), 2u);
  EXPECT_EQ(find(segs, 0xC4).size(), 4u);
  EXPECT_EQ(s.c.global_state, C_IDLE);

  // Again: every table is marked sent, so only SOI and EOI.
  jpeg_write_tables(&s.c);
  EXPECT_EQ(s.dest.data, (std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xD9}));
  // Clears the sent marks, so the next call writes the same bytes as the first.
  jpeg_suppress_tables(&s.c, 0);
  jpeg_write_tables(&s.c);
  EXPECT_EQ(s.dest.data, tables);

  // An image started without write_all_tables is abbreviated: no tables.
  jpeg_start_compress(&s.c, 0);
  s.write_all(img, 8);
  jpeg_finish_compress(&s.c);
  const std::vector<uint8_t> abbreviated = s.dest.data;
  ASSERT_TRUE(parse_segments(abbreviated, &segs));
  EXPECT_TRUE(find(segs, 0xDB).empty());
  EXPECT_TRUE(find(segs, 0xC4).empty());
  EXPECT_NE(compress_helpers::frame_of(segs), nullptr);

  // Tables stream plus abbreviated image, joined, decode like a full file.
  std::vector<uint8_t> joined(tables.begin(), tables.end() - 2);
  joined.insert(joined.end(), abbreviated.begin() + 2, abbreviated.end());
  // s.compress starts with write_all_tables set, which writes all tables again despite the earlier
  // suppression.
  const std::vector<uint8_t> full = s.compress(img, options{});
  image from_joined, from_full;
  ASSERT_TRUE(stb_decode(joined, &from_joined));
  ASSERT_TRUE(stb_decode(full, &from_full));
  EXPECT_EQ(from_joined.pixels, from_full.pixels);
  // write_all_tables undid the suppression: the full file has them.
  ASSERT_TRUE(parse_segments(full, &segs));
  EXPECT_EQ(find(segs, 0xDB).size(), 2u);
}

// Raw downsampled data equal to what the library's own preprocessing makes
// gives the same file as the scanline path.
TEST(CompressApi, RawDataMatchesTheScanlinePath) {
  struct Case {
    uint32_t width, height;
    std::vector<compress_helpers::sampling_factors> sampling;
  } cases[] = {
      {17, 9, {{2, 2}, {1, 1}, {1, 1}}},
      {40, 33, {{2, 2}, {1, 1}, {1, 1}}},
      {40, 33, {{2, 1}, {1, 1}, {1, 1}}},
      {23, 41, {{1, 1}, {1, 1}, {1, 1}}},
      {1, 1, {{4, 1}, {1, 1}, {1, 1}}},
  };
  for (const Case &k : cases) {
    for (bool optimize : {false, true}) {
      SCOPED_TRACE(testing::Message() << k.width << "x" << k.height << " optimize " << optimize);
      image img = make_photo(k.width, k.height, 3, 11);
      options o;
      // With YCbCr input, no colour conversion stands between raw planes and the scanline path's
      // planes.
      o.in_space = CS_YCBCR;
      o.sampling = k.sampling;
      o.optimize = optimize;
      // The reference file, made through scanlines with the same options.
      const std::vector<uint8_t> scanned = compress_helpers::compress(img, o);

      session raw;
      raw.configure(k.width, k.height, o);
      raw.c.raw_input = 1;
      jpeg_start_compress(&raw.c, 1);
      EXPECT_EQ(raw.c.global_state, C_RAW_OK);
      std::vector<std::vector<std::vector<uint8_t>>> planes;
      for (int ci = 0; ci < 3; ci++)
        planes.push_back(pipeline_fixture::reference_plane(raw.c, img, ci, false));
      // Rows per raw call are max_v_sampling * 8, e.g. 16 for a 2x2 luma factor.
      const uint32_t group = uint32_t(raw.c.max_v_sampling) * 8;
      for (uint32_t row = 0; row < raw.c.total_imcu_rows; row++) {
        std::vector<std::vector<sample_row>> pointers(3);
        std::vector<sample_array> data(3);
        for (int ci = 0; ci < 3; ci++) {
          // Each component supplies v_sampling * 8 rows per call, e.g. 8 for 1x1 chroma, taken
          // from its plane starting at row * n.
          const uint32_t n = uint32_t(raw.c.components[ci].v_sampling) * 8;
          for (uint32_t r = 0; r < n; r++) pointers[ci].push_back(planes[ci][row * n + r].data());
          data[ci] = pointers[ci].data();
        }
        EXPECT_EQ(jpeg_write_raw_data(&raw.c, data.data(), group), group);
      }
      // Progress moves in whole groups: for 40x33 at 2x2, three calls of 16 rows bring it to 48.
      EXPECT_GE(raw.c.next_scanline, k.height);  // whole iMCU rows may pass the end
      // A call after the last iMCU row takes nothing and warns 123, as with scanlines.
      EXPECT_EQ(jpeg_write_raw_data(&raw.c, nullptr, group), 0u);
      EXPECT_EQ(raw.errors.warnings, std::vector<int>{123});
      jpeg_finish_compress(&raw.c);
      // The raw path must give exactly the bytes of the scanline path, with and without optimized
      // tables.
      EXPECT_EQ(raw.dest.data, scanned);
    }
  }
}

TEST(CompressApi, RawDataCallsTakeWholeImcuRows) {
  session s;
  options o;
  o.in_space = CS_YCBCR;
  // The default 4:2:0 sampling needs 16 rows per call; offering 8 raises 23. One buffer is shared
  // by all three components because the call fails before reading it.
  s.configure(32, 32, o);  // 4:2:0: 16 rows per call
  s.c.raw_input = 1;
  jpeg_start_compress(&s.c, 1);
  std::vector<std::vector<uint8_t>> storage(16, std::vector<uint8_t>(32));
  std::vector<sample_row> rows;
  for (auto &r : storage) rows.push_back(r.data());
  std::vector<sample_array> data = {rows.data(), rows.data(), rows.data()};
  EXPECT_EQ(error_code_of([&] { jpeg_write_raw_data(&s.c, data.data(), 8); }), 23);
  jpeg_abort_compress(&s.c);
}

// A destination that refuses every other flush: fewer rows come back, the
// caller offers the rest again, and the file is the same byte for byte.
TEST(CompressApi, SuspendingDestinationGivesTheSameFile) {
  struct Case {
    options o;
    uint32_t width, height;
    size_t window;
  } cases[] = {
      {options{}, 64, 48, 64},
      {[] { options o; o.restart_interval = 2; return o; }(), 50, 41, 37},
      {[] { options o; o.in_space = CS_GRAYSCALE; o.in_components = 1; o.smoothing = 20; return o; }(),
       33, 70, 16},
  };
  for (const Case &k : cases) {
    image img = make_photo(k.width, k.height, k.o.in_components, 4);
    const std::vector<uint8_t> expected = compress_helpers::compress(img, k.o);

    // The window is the destination buffer size, so smaller windows make flushes, and suspensions,
    // more frequent.
    session s(k.window);
    s.configure(k.width, k.height, k.o);
    jpeg_start_compress(&s.c, 1);
    // A zero-row call writes the headers before suspension is switched on.
    jpeg_write_scanlines(&s.c, nullptr, 0);  // headers first: markers may not suspend
    s.dest.suspend = true;
    std::vector<sample_row> rows = rows_of(img);
    int short_calls = 0, calls = 0;
    while (s.c.next_scanline < k.height) {
      // Always resumes at next_scanline, so rows refused in a short call are offered again; at
      // most 9 are offered at a time.
      const uint32_t offered = std::min<uint32_t>(9, k.height - s.c.next_scanline);
      const uint32_t accepted =
          jpeg_write_scanlines(&s.c, rows.data() + s.c.next_scanline, offered);
      if (accepted < offered) short_calls++;
      // Bounds the loop so a destination that never accepts fails the test instead of hanging.
      ASSERT_LT(++calls, 100000);
    }
    EXPECT_GT(short_calls, 0);
    // Suspension is turned off before the finish, which may not suspend.
    s.dest.suspend = false;
    jpeg_finish_compress(&s.c);
    EXPECT_EQ(s.dest.data, expected);
  }
}

// Passes run by the finish cannot suspend.
TEST(CompressApi, SuspensionInsideTheFinishIsAnError) {
  image img = make_photo(64, 64, 3);
  session s(16);
  options o;
  o.optimize = true;
  s.configure(64, 64, o);
  jpeg_start_compress(&s.c, 1);
  // With optimized tables the finish runs the remaining passes, so suspending there raises 24.
  s.write_all(img, 16);
  s.dest.suspend = true;
  EXPECT_EQ(error_code_of([&] { jpeg_finish_compress(&s.c); }), 24);
}

TEST(CompressApi, SameParametersSameBytesAlsoAfterAbort) {
  image img = make_photo(57, 43, 3, 2);
  for (bool progressive : {false, true}) {
    SCOPED_TRACE(progressive);
    options o;
    o.progressive = progressive;
    // Restart markers every row add restart state that the abort must also reset.
    o.restart_rows = 1;
    const std::vector<uint8_t> first = compress_helpers::compress(img, o);
    EXPECT_EQ(compress_helpers::compress(img, o), first);

    // One record: half an image, abort, then a whole one.
    session s;
    s.configure(57, 43, o);
    jpeg_start_compress(&s.c, 1);
    std::vector<sample_row> rows = rows_of(img);
    // Abandons the record part way through, at 20 of 43 rows; a later full cycle on it must give
    // the same bytes as a fresh session.
    jpeg_write_scanlines(&s.c, rows.data(), 20);
    jpeg_abort_compress(&s.c);
    EXPECT_EQ(s.c.global_state, C_IDLE);
    EXPECT_EQ(s.compress(img, o), first);
    // And again on the same record after a finished cycle.
    EXPECT_EQ(s.compress(img, o), first);
  }
}

// Keeps pub as the first member, because log_units casts the monitor pointer it is given back to
// the whole record.
struct progress_log {
  jpeg_progress_monitor pub{};
  std::vector<std::pair<int32_t, int32_t>> units;
  jpeg_compressor *c = nullptr;
  std::vector<uint32_t> next_scanlines;
};

// Records units_done and units_total each time the library reports progress.
void log_units(jpeg_common *common) {
  auto *log = reinterpret_cast<progress_log *>(common->progress);
  log->units.emplace_back(log->pub.units_done, log->pub.units_total);
}

TEST(CompressApi, ProgressMonitorSeesRowsAndPasses) {
  image img = make_photo(24, 40, 3);
  session s;
  progress_log log;
  log.pub.on_progress = log_units;
  s.c.progress = &log.pub;
  options o;
  o.optimize = true;  // two passes: scanlines, then one replay of 3 iMCU rows
  s.configure(24, 40, o);
  jpeg_start_compress(&s.c, 1);
  s.write_all(img, 10);
  // Four calls of 10 rows: each report shows the rows done before that call, out of 40.
  const std::vector<std::pair<int32_t, int32_t>> rows = {{0, 40}, {10, 40}, {20, 40}, {30, 40}};
  EXPECT_EQ(log.units, rows);
  log.units.clear();
  jpeg_finish_compress(&s.c);
  // 40 rows in 16-row iMCU rows under the default 2x2 luma factor gives 3, reported as 0, 1 and 2.
  const std::vector<std::pair<int32_t, int32_t>> replay = {{0, 3}, {1, 3}, {2, 3}};
  EXPECT_EQ(log.units, replay);
  // The finish ends with one of the two passes counted as done.
  EXPECT_EQ(log.pub.passes_done, 1);
  EXPECT_EQ(log.pub.passes_total, 2);
}

}  // namespace
