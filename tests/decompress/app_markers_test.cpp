// Application markers and comments: saving with limits, JFIF and Adobe
// recognition, and a caller's own marker processor, with and without a
// suspending source.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "support/jpeg_builder.h"

using namespace testing_support;

namespace {

// Bytes count up from first and wrap past 255, so cutting the data at any length shows in the
// saved bytes.
std::vector<uint8_t> bytes_counting(size_t n, uint8_t first) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(first + i);
  return v;
}

// Builds a JFIF APP0 payload: the identifier with its zero, version major.minor, density unit 1
// with densities 72 and 96, and the thumbnail's width and height, then thumb_bytes of filler. A
// thumbnail that fits takes 3*w*h bytes, for example 6 for 2x1.
std::vector<uint8_t> jfif_payload(int major, int minor, int thumb_w, int thumb_h,
                                  size_t thumb_bytes) {
  std::vector<uint8_t> p = {'J', 'F', 'I', 'F', 0, static_cast<uint8_t>(major),
                            static_cast<uint8_t>(minor), 1, 0, 72, 0, 96,
                            static_cast<uint8_t>(thumb_w), static_cast<uint8_t>(thumb_h)};
  p.resize(p.size() + thumb_bytes, 0x80);
  return p;
}

const std::vector<uint8_t> COM40 = bytes_counting(40, 'a');
const std::vector<uint8_t> APP1_300 = bytes_counting(300, 0);
const std::vector<uint8_t> APP0_JFIF = jfif_payload(1, 2, 0, 0, 0);
// An Adobe APP14 payload: the identifier, version 100, both flag words zero, transform 2, then two
// extra bytes, 14 bytes in all.
const std::vector<uint8_t> APP14_ADOBE = {'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, 2, 9, 9};
const std::vector<uint8_t> COM_EMPTY = {};

// A small real image whose header carries the segments above, in this order.
std::vector<uint8_t> file_with_segments() {
  // jfif is off so the builder adds no APP0 of its own, and the saved list starts with the one
  // placed here.
  build_options o;
  o.jfif = false;
  for (auto [code, payload] : std::vector<std::pair<int, std::vector<uint8_t>>>{
           {0xE0, APP0_JFIF}, {0xFE, COM40}, {0xE1, APP1_300}, {0xEE, APP14_ADOBE},
           {0xFE, COM_EMPTY}})
    o.extra_segments.push_back(byte_writer().segment(code, payload).bytes);
  coef_image img = make_coef_image(24, 16, {{1, 1, 1, 0, 0, 0}, {2, 1, 1, 1, 1, 1}, {3, 1, 1, 1, 1, 1}}, 4);
  return build_sequential(img, o);
}

// One node the saved list must hold: its marker code, the full payload it came from, and how many
// leading bytes were kept.
struct expected_node {
  int marker;
  const std::vector<uint8_t> *payload;
  size_t kept;
};

TEST(SavedMarkers, LimitsOfNoneSomeAndAll) {
  std::vector<uint8_t> jpeg = file_with_segments();
  struct limit_case {
    const char *name;
    uint32_t limit;
    std::vector<expected_node> nodes;
  };
  // With limit 10, APP0 keeps 14 bytes and APP14 keeps 12 despite the limit, COM40 and APP1 are
  // cut to 10, and the empty comment still gets a node with 0 bytes. With limit 0 nothing is
  // saved.
  const limit_case cases[] = {
      {"none", 0, {}},
      // APP0 keeps 14 bytes at least so that JFIF is always recognized.
      {"some", 10,
       {{0xE0, &APP0_JFIF, 14}, {0xFE, &COM40, 10}, {0xE1, &APP1_300, 10},
        {0xEE, &APP14_ADOBE, 12}, {0xFE, &COM_EMPTY, 0}}},
      {"all", 0xFFFF,
       {{0xE0, &APP0_JFIF, 14}, {0xFE, &COM40, 40}, {0xE1, &APP1_300, 300},
        {0xEE, &APP14_ADOBE, 14}, {0xFE, &COM_EMPTY, 0}}},
  };
  for (const limit_case &c : cases) {
    // Each limit is read whole, in chunks of 7 bytes, and one byte at a time with suspension, and
    // all three must give the same list.
    for (feed how : {feed::whole, feed::chunks_of_7, feed::one_byte_suspending}) {
      SCOPED_TRACE(std::string(c.name) + " feed " + std::to_string(static_cast<int>(how)));
      read_result r = read_coefficients(jpeg, how, [&](jpeg_decompressor *d) {
        for (int code : {0xE0, 0xE1, 0xEE, 0xFE}) jpeg_save_markers(d, code, c.limit);
      });
      ASSERT_EQ(r.error, 0) << r.error_text;
      EXPECT_TRUE(r.warnings.empty());
      // APP0 and APP14 are examined whether saved or not.
      EXPECT_TRUE(r.jfif);
      EXPECT_TRUE(r.adobe);
      EXPECT_EQ(r.adobe_transform, 2);
      ASSERT_EQ(r.saved.size(), c.nodes.size());
      for (size_t i = 0; i < c.nodes.size(); i++) {
        const expected_node &e = c.nodes[i];
        EXPECT_EQ(r.saved[i].marker, e.marker);
        // total_length is the full payload length even when fewer bytes were kept.
        EXPECT_EQ(r.saved[i].total_length, e.payload->size());
        std::vector<uint8_t> kept(e.payload->begin(),
                                  e.payload->begin() + static_cast<long>(e.kept));
        EXPECT_EQ(r.saved[i].data, kept);
      }
    }
  }
}

TEST(SavedMarkers, ManyTinySegmentsStayInOrder) {
  // Appending goes through the list's tail, so this stays linear.
  constexpr int COUNT = 30000;
  byte_writer w;
  w.soi();
  // Each comment carries its index in two bytes, low byte first, so the order of all 30000 nodes
  // can be checked.
  for (int i = 0; i < COUNT; i++) w.segment(0xFE, {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)});
  w.eoi();
  auto start = std::chrono::steady_clock::now();
  size_t count = 0;
  bool in_order = true;
  error_recorder errors;
  jpeg_decompressor d;
  std::memset(&d, 0, sizeof d);
  d.error_handler = &errors.handler;
  jpeg_create_decompress(&d);
  memory_source src(w.bytes);
  src.install(&d);
  // A limit of 16 is above every 2-byte payload, so each comment is saved whole.
  jpeg_save_markers(&d, 0xFE, 16);
  ASSERT_EQ(jpeg_consume_input(&d), REACHED_EOI);
  for (jpeg_saved_marker *m = d.saved_markers; m != nullptr; m = m->next, count++)
    if (m->data_length != 2 || m->data[0] != static_cast<uint8_t>(count) ||
        m->data[1] != static_cast<uint8_t>(count >> 8))
      in_order = false;
  jpeg_destroy_decompress(&d);
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(count, static_cast<size_t>(COUNT));
  EXPECT_TRUE(in_order);
  // The two-second bound catches appending that grows quadratically over 30000 nodes.
  EXPECT_LT(seconds, 2.0);
}

TEST(SavedMarkers, ListStartsAfreshForTheNextDatastream) {
  // Two datastreams back to back in one source: the second list holds only
  // its own comment.
  coef_image img = make_gray(8, 8, 1);
  build_options first, second;
  first.extra_segments = {byte_writer().segment(0xFE, {'o', 'n', 'e'}).bytes};
  second.extra_segments = {byte_writer().segment(0xFE, {'t', 'w', 'o'}).bytes};
  std::vector<uint8_t> both = build_sequential(img, first);
  std::vector<uint8_t> more = build_sequential(img, second);
  both.insert(both.end(), more.begin(), more.end());

  error_recorder errors;
  jpeg_decompressor d;
  std::memset(&d, 0, sizeof d);
  d.error_handler = &errors.handler;
  jpeg_create_decompress(&d);
  memory_source src(both);
  src.install(&d);
  jpeg_save_markers(&d, 0xFE, 100);
  // The same record reads both datastreams. Each jpeg_read_header must start a fresh list holding
  // only that stream's comment, and jpeg_finish_decompress must leave the list empty.
  for (const char *expected : {"one", "two"}) {
    ASSERT_EQ(jpeg_read_header(&d, 1), READ_HEADER_OK);
    ASSERT_NE(d.saved_markers, nullptr);
    EXPECT_EQ(std::string(d.saved_markers->data, d.saved_markers->data + 3), expected);
    EXPECT_EQ(d.saved_markers->next, nullptr);
    ASSERT_NE(jpeg_read_coefficients(&d), nullptr);
    ASSERT_TRUE(jpeg_finish_decompress(&d));
    EXPECT_EQ(d.saved_markers, nullptr);
  }
  EXPECT_TRUE(errors.warnings.empty());
  jpeg_destroy_decompress(&d);
}

TEST(AppMarkers, RecognitionTraces) {
  struct app_case {
    const char *name;
    int code;
    std::vector<uint8_t> payload;
    bool jfif, adobe;
    int warning;       // 0: none
    const char *text;  // a trace or warning text that must appear
    int absent_trace;  // a trace code that must not appear, or 0
  };
  const app_case cases[] = {
      {"JFIF 1.02", 0xE0, jfif_payload(1, 2, 0, 0, 0), true, false, 0,
       "JFIF APP0 marker: version 1.02, density 72x96  1", 88},
      {"JFIF 2.01", 0xE0, jfif_payload(2, 1, 0, 0, 0), true, false, 119,
       "Warning: unknown JFIF revision number 2.01", 0},
      {"JFIF thumbnail that fits", 0xE0, jfif_payload(1, 1, 2, 1, 6), true, false, 0,
       "    with 2 x 1 thumbnail image", 88},
      {"JFIF thumbnail too short", 0xE0, jfif_payload(1, 1, 2, 1, 5), true, false, 0,
       "Warning: thumbnail image size does not match data length 5", 0},
      {"JFXX JPEG thumbnail", 0xE0, {'J', 'F', 'X', 'X', 0, 0x10, 1, 2}, false, false, 0,
       "JFIF extension marker: JPEG-compressed thumbnail image, length 8", 0},
      {"JFXX palette thumbnail", 0xE0, {'J', 'F', 'X', 'X', 0, 0x11}, false, false, 0,
       "JFIF extension marker: palette thumbnail image, length 6", 0},
      {"JFXX RGB thumbnail", 0xE0, {'J', 'F', 'X', 'X', 0, 0x13, 0, 0, 0}, false, false, 0,
       "JFIF extension marker: RGB thumbnail image, length 9", 0},
      {"JFXX other", 0xE0, {'J', 'F', 'X', 'X', 0, 0x22}, false, false, 0,
       "JFIF extension marker: type 0x22, length 6", 0},
      {"APP0 not JFIF", 0xE0, {'A', 'V', 'I', '1', 0, 0, 0}, false, false, 0,
       "Unknown APP0 marker (not JFIF), length 7", 0},
      {"JFIF too short", 0xE0, {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0}, false, false, 0,
       "Unknown APP0 marker (not JFIF), length 13", 0},
      {"Adobe", 0xEE, {'A', 'd', 'o', 'b', 'e', 0, 101, 0x12, 0x34, 0x56, 0x78, 1}, false, true,
       0, "Adobe APP14 marker: version 101, flags 0x1234 0x5678, transform 1", 0},
      {"Adobe too short", 0xEE, {'A', 'd', 'o', 'b', 'e', 0, 101, 0, 0, 0, 0}, false, false, 0,
       "Unknown APP14 marker (not Adobe), length 11", 0},
      {"APP14 not Adobe", 0xEE, {'a', 'd', 'o', 'b', 'e', 0, 101, 0, 0, 0, 0, 1}, false, false,
       0, "Unknown APP14 marker (not Adobe), length 12", 0},
  };
  // Each segment is read twice: once only examined, and once saved with limit 3, where the saved
  // bytes must rise to the APP0 or APP14 minimum.
  for (const app_case &c : cases) {
    for (bool saving : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (saving ? ", saved" : ", examined"));
      // A header with one component and only the segment under test.
      std::vector<uint8_t> jpeg =
          header_only({{1, 1, 1, 0, 0, 0}}, {byte_writer().segment(c.code, c.payload).bytes});
      bool jfif = false, adobe = false;
      std::vector<uint8_t> saved;
      error_recorder errors;
      // trace_level 1 records the recognition traces, not only warnings.
      errors.handler.trace_level = 1;
      jpeg_decompressor d;
      std::memset(&d, 0, sizeof d);
      d.error_handler = &errors.handler;
      jpeg_create_decompress(&d);
      // One byte per fill with suspension, so recognition must resume wherever the segment is
      // split.
      memory_source src(jpeg, 1, true);
      src.install(&d);
      if (saving) jpeg_save_markers(&d, c.code, 3);
      // jpeg_read_header is retried until the source has supplied every byte.
      while (jpeg_read_header(&d, 1) == READ_SUSPENDED) {
      }
      jfif = d.seen_jfif_marker;
      adobe = d.seen_adobe_marker;
      if (d.saved_markers != nullptr)
        saved.assign(d.saved_markers->data, d.saved_markers->data + d.saved_markers->data_length);
      jpeg_destroy_decompress(&d);

      EXPECT_EQ(jfif, c.jfif);
      EXPECT_EQ(adobe, c.adobe);
      if (c.warning != 0) {
        EXPECT_EQ(errors.warnings, std::vector<int>{c.warning});
      } else {
        EXPECT_TRUE(errors.warnings.empty());
      }
      EXPECT_NE(std::find(errors.texts.begin(), errors.texts.end(), c.text), errors.texts.end());
      if (c.absent_trace != 0) {
        EXPECT_EQ(std::count(errors.traces.begin(), errors.traces.end(), c.absent_trace), 0);
      }
      if (saving) {
        // Raised to 14 for APP0 and 12 for APP14, or the whole segment if shorter.
        size_t floor = c.code == 0xE0 ? 14 : 12;
        std::vector<uint8_t> expected(
            c.payload.begin(), c.payload.begin() + static_cast<long>(std::min(floor, c.payload.size())));
        EXPECT_EQ(saved, expected);
      }
    }
  }
}

// A caller's processor that reads its segment straight from the source,
// keeping its own place so that a suspension loses nothing.
struct processor_state {
  int marker = 0;
  int calls = 0;
  int length = -1;  // -1: length field not yet read
  // Holds the first length byte until the second arrives, so a suspension between the two loses
  // neither.
  int high = -1;
  std::vector<uint8_t> data;
  bool done = false;
};

// Reads the two length bytes, then the payload, straight from the source. When refill fails it
// returns 0; because its progress lives in processor_state, the next call resumes at the first
// unread byte. It returns 1 once the payload is complete.
jbool collecting_processor(jpeg_decompressor *d) {
  auto *st = static_cast<processor_state *>(d->client_data);
  st->calls++;
  st->marker = d->pending_marker;
  jpeg_source *src = d->source;
  auto next = [&](int &v) {
    // Refill happens only when the buffer is empty, and a false refill means the source has
    // suspended.
    if (src->bytes_left == 0 && !src->refill(d)) return false;
    v = *src->next_byte++;
    src->bytes_left--;
    return true;
  };
  int v;
  while (st->length < 0) {
    if (!next(v)) return 0;
    if (st->high < 0)
      st->high = v;
    else
      st->length = (st->high << 8 | v) - 2;
  }
  while (static_cast<int>(st->data.size()) < st->length) {
    if (!next(v)) return 0;
    st->data.push_back(static_cast<uint8_t>(v));
  }
  st->done = true;
  return 1;
}

TEST(AppMarkers, CallersProcessorWithSuspension) {
  std::vector<uint8_t> payload = bytes_counting(50, 7);
  for (int code : {0xE3, 0xFE, 0xE0}) {
    std::vector<uint8_t> jpeg =
        header_only({{1, 1, 1, 0, 0, 0}}, {byte_writer().segment(code, payload).bytes});
    for (feed how : {feed::whole, feed::one_byte_suspending}) {
      SCOPED_TRACE(std::to_string(code) + (how == feed::whole ? " whole" : " suspending"));
      processor_state st;
      // A run without the processor must first read the header cleanly.
      header_run r = read_header_only(jpeg, 0, {}, true, how);  // baseline: no processor
      ASSERT_EQ(r.error, 0);
      error_recorder errors;
      jpeg_decompressor d;
      std::memset(&d, 0, sizeof d);
      d.error_handler = &errors.handler;
      d.client_data = &st;
      jpeg_create_decompress(&d);
      // The whole feed supplies the entire file at once; otherwise the source gives one byte per
      // fill and suspends.
      memory_source src(jpeg, how == feed::whole ? SIZE_MAX : 1, how != feed::whole);
      src.install(&d);
      // Installed after create and before reading; 0xE3, COM and APP0 all accept it.
      jpeg_set_marker_processor(&d, code, collecting_processor);
      int result;
      while ((result = jpeg_read_header(&d, 1)) == READ_SUSPENDED) {
      }
      EXPECT_EQ(result, READ_HEADER_OK);
      EXPECT_FALSE(d.seen_jfif_marker);  // our processor replaced the built-in one
      jpeg_destroy_decompress(&d);
      EXPECT_TRUE(st.done);
      EXPECT_EQ(st.marker, code);
      EXPECT_EQ(st.data, payload);
      if (how == feed::whole) {
        EXPECT_EQ(st.calls, 1);
      } else {
        // With one byte per fill the processor is called again after each suspension, so more than
        // 50 times for a 50-byte payload.
        EXPECT_GT(st.calls, 50);
      }
    }
  }
}

TEST(AppMarkers, OnlyApplicationMarkersAndCommentsTakeHandlers) {
  // Codes outside the application markers and COM, including 0xDF and 0xF0 beside that range and
  // values outside a byte, are refused by both calls with the same code.
  for (int code : {0xD8, 0xC0, 0xDA, 0xDF, 0xF0, 0xFF, 0x100, -1}) {
    SCOPED_TRACE(code);
    error_recorder errors;
    jpeg_decompressor d;
    std::memset(&d, 0, sizeof d);
    d.error_handler = &errors.handler;
    jpeg_create_decompress(&d);
    int save_error = 0, processor_error = 0;
    // Each call is caught on its own, so both codes are recorded.
    try {
      jpeg_save_markers(&d, code, 10);
    } catch (const codec_error &e) {
      save_error = e.code;
    }
    try {
      jpeg_set_marker_processor(&d, code, collecting_processor);
    } catch (const codec_error &e) {
      processor_error = e.code;
    }
    EXPECT_EQ(save_error, 68);
    EXPECT_EQ(processor_error, 68);
    jpeg_destroy_decompress(&d);
  }
}

}  // namespace
