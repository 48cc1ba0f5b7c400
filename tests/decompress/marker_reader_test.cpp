// The marker reader: segments, fill bytes and garbage between markers,
// refused markers, and restart-marker recovery.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "support/jpeg_builder.h"

using namespace testing_support;

namespace {

const std::vector<component_spec> GRAY = {{1, 1, 1, 0, 0, 0}};

int count_of(const std::vector<int> &v, int code) {
  return static_cast<int>(std::count(v.begin(), v.end(), code));
}

bool has_text(const std::vector<std::string> &texts, const std::string &wanted) {
  for (const auto &t : texts)
    if (t == wanted) return true;
  return false;
}

// SOI, whatever the case puts here, then the usual tables and a gray frame.
std::vector<uint8_t> header_after_soi(const std::vector<uint8_t> &inserted) {
  std::vector<uint8_t> h = header_only(GRAY, {});
  h.insert(h.begin() + 2, inserted.begin(), inserted.end());
  return h;
}

TEST(MarkerReader, RefusesWhatIsNotAJpegFile) {
  header_run r = read_header_only({0x89, 'P', 'N', 'G'});
  EXPECT_EQ(r.error, 53);
  EXPECT_EQ(r.error_text, "Not a JPEG file: starts with 0x89 0x50");
  r = read_header_only({0xFF, 0xD9});
  EXPECT_EQ(r.error, 53);
}

TEST(MarkerReader, FillBytesAndGarbageBeforeMarkers) {
  struct gap_case {
    const char *name;
    std::vector<uint8_t> inserted;  // after SOI, before the next marker's FF
    const char *warning;            // text of the one expected warning, or null
  };
  const gap_case cases[] = {
      {"fill bytes", {0xFF, 0xFF, 0xFF}, nullptr},
      {"garbage", {0x12, 0x34, 0x56}, "Corrupt JPEG data: 3 extraneous bytes before marker 0xdb"},
      {"stuffed pair", {0xFF, 0x00}, "Corrupt JPEG data: 2 extraneous bytes before marker 0xdb"},
      {"garbage, stuffed pair and fill", {0x01, 0xFF, 0x00, 0x02, 0xFF, 0xFF},
       "Corrupt JPEG data: 4 extraneous bytes before marker 0xdb"},
  };
  for (const gap_case &c : cases) {
    SCOPED_TRACE(c.name);
    for (feed how : {feed::whole, feed::one_byte_suspending}) {
      header_run r = read_header_only(header_after_soi(c.inserted), 0, {}, true, how);
      EXPECT_EQ(r.error, 0) << r.error_text;
      EXPECT_EQ(r.result, READ_HEADER_OK);
      if (c.warning == nullptr) {
        EXPECT_TRUE(r.warnings.empty());
      } else {
        EXPECT_EQ(r.warnings, std::vector<int>{116});
        EXPECT_TRUE(has_text(r.texts, c.warning));
      }
    }
  }
}

TEST(MarkerReader, TableSegmentsHoldingSeveralTables) {
  // One DHT with four tables; one DQT with an 8-bit and a 16-bit table.
  std::vector<uint8_t> dht_payload, dqt_payload;
  huff_spec defs[4] = {standard_dc_luma(), standard_ac_luma(), standard_dc_chroma(),
                        standard_ac_chroma()};
  int ids[4] = {0x00, 0x10, 0x01, 0x11};
  for (int i = 0; i < 4; i++) {
    std::vector<uint8_t> seg = byte_writer().dht(ids[i], defs[i]).bytes;
    dht_payload.insert(dht_payload.end(), seg.begin() + 4, seg.end());
  }
  std::array<uint16_t, 64> wide = standard_luma_quant();
  wide[0] = 1000;
  wide[63] = 65535;
  for (auto seg : {byte_writer().dqt(2, standard_chroma_quant()).bytes,
                   byte_writer().dqt(3, wide, true).bytes})
    dqt_payload.insert(dqt_payload.end(), seg.begin() + 4, seg.end());

  byte_writer w;
  w.soi().segment(0xC4, dht_payload).segment(0xDB, dqt_payload);
  w.sof(0xC0, 8, 8, {{1, 1, 1, 3, 1, 1}}).sos({{1, 1, 1, 3, 1, 1}}).eoi();
  header_run r = read_header_only(w.bytes, 2, [&](jpeg_decompressor *d) {
    for (int i = 0; i < 4; i++) {
      jpeg_huff_table *t = (ids[i] & 0x10) ? d->ac_huff_tables[ids[i] & 15]
                                           : d->dc_huff_tables[ids[i]];
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(std::memcmp(t->counts + 1, defs[i].counts.data() + 1, 16), 0);
      EXPECT_EQ(std::memcmp(t->symbols, defs[i].symbols.data(), defs[i].symbols.size()), 0);
      // Entries past the symbol total are zero, not leftovers.
      for (size_t k = defs[i].symbols.size(); k < 256; k++) ASSERT_EQ(t->symbols[k], 0);
    }
    ASSERT_NE(d->quant_tables[2], nullptr);
    ASSERT_NE(d->quant_tables[3], nullptr);
    std::array<uint16_t, 64> chroma = standard_chroma_quant();
    EXPECT_EQ(std::memcmp(d->quant_tables[2]->values, chroma.data(), 128), 0);
    EXPECT_EQ(std::memcmp(d->quant_tables[3]->values, wide.data(), 128), 0);
  });
  EXPECT_EQ(r.error, 0) << r.error_text;
  EXPECT_TRUE(has_text(r.texts, "Define Quantization Table 3  precision 1"));
  EXPECT_TRUE(has_text(r.texts, "        1000   11   10   16   24   40   51   61"));
  EXPECT_EQ(count_of(r.traces, 80), 4);  // one trace per Huffman table
}

TEST(MarkerReader, ShorterTableRedefinitionLeavesNoStaleSymbols) {
  // A table of 162 symbols, then the same slot with 12: entries 12.. are 0.
  byte_writer w;
  w.soi().dht(0x00, standard_ac_luma()).dht(0x00, standard_dc_luma()).eoi();
  header_run r = read_header_only(w.bytes, 0, [](jpeg_decompressor *d) {
    for (int k = 12; k < 256; k++) ASSERT_EQ(d->dc_huff_tables[0]->symbols[k], 0) << k;
  }, false);
  EXPECT_EQ(r.result, READ_TABLES_ONLY);
}

TEST(MarkerReader, SkippedAndParameterlessMarkers) {
  byte_writer gap;
  gap.segment(0xCC, {0x00, 0x11}).segment(0xDC, {0x00, 0x08});  // DAC, DNL
  gap.marker(0xD3).marker(0x01);                                  // RST3, TEM
  gap.segment(0xE5, {1, 2, 3}).segment(0xFE, {'h', 'i'});         // APP5, COM
  header_run r = read_header_only(header_after_soi(gap.bytes), 1);
  EXPECT_EQ(r.error, 0) << r.error_text;
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_TRUE(has_text(r.texts, "Miscellaneous marker 0xcc, length 2"));
  EXPECT_TRUE(has_text(r.texts, "Miscellaneous marker 0xdc, length 2"));
  EXPECT_TRUE(has_text(r.texts, "Unexpected marker 0xd3"));
  EXPECT_TRUE(has_text(r.texts, "Unexpected marker 0x01"));
  EXPECT_TRUE(has_text(r.texts, "Miscellaneous marker 0xe5, length 3"));
  EXPECT_TRUE(has_text(r.texts, "Miscellaneous marker 0xfe, length 2"));
}

TEST(MarkerReader, RefusedMarkerCodes) {
  struct refused {
    int code;
    int error;
    std::string text;
  };
  std::vector<refused> cases;
  for (int code : {0xC3, 0xC5, 0xC6, 0xC7, 0xC8, 0xCB, 0xCD, 0xCE, 0xCF}) {
    char text[64];
    std::snprintf(text, sizeof text, "Unsupported JPEG process: SOF type 0x%02x", code);
    cases.push_back({code, 60, text});
  }
  for (int code : {0x02, 0x7F, 0xBF, 0xDE, 0xDF, 0xF0, 0xFD}) {
    char text[64];
    std::snprintf(text, sizeof text, "Unsupported marker type 0x%02x", code);
    cases.push_back({code, 68, text});
  }
  for (const refused &c : cases) {
    SCOPED_TRACE(c.code);
    header_run r = read_header_only(header_after_soi(byte_writer().segment(c.code, {8, 0, 8, 0, 8, 1, 1, 0x11, 0}).bytes));
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.error_text, c.text);
  }
}

TEST(MarkerReader, ArithmeticFramesParseButAreNotDecoded) {
  for (int code : {0xC9, 0xCA}) {
    SCOPED_TRACE(code);
    std::vector<uint8_t> jpeg = header_only(GRAY, {});
    long sof = find_marker(jpeg, 0xC0);
    ASSERT_GT(sof, 0);
    jpeg[static_cast<size_t>(sof) + 1] = static_cast<uint8_t>(code);
    header_run h = read_header_only(jpeg, 0, [&](jpeg_decompressor *d) {
      EXPECT_TRUE(d->arith_coding);
      EXPECT_EQ(d->progressive_mode != 0, code == 0xCA);
    });
    EXPECT_EQ(h.error, 0) << h.error_text;
    read_result r = read_coefficients(jpeg);
    EXPECT_EQ(r.error, 1);
    EXPECT_EQ(r.error_text, "Sorry, there are legal restrictions on arithmetic coding");
  }
}

TEST(MarkerReader, SegmentLengthsBelowTwoAreRefused) {
  // Length fields of 0 and 1 under every handler that reads a length.
  struct short_case {
    const char *name;
    int code;
    std::function<void(jpeg_decompressor *)> setup;
  };
  const short_case cases[] = {
      {"skipped APP3", 0xE3, {}},
      {"examined APP0", 0xE0, {}},
      {"examined APP14", 0xEE, {}},
      {"saved COM", 0xFE, [](jpeg_decompressor *d) { jpeg_save_markers(d, 0xFE, 100); }},
      {"saved APP0", 0xE0, [](jpeg_decompressor *d) { jpeg_save_markers(d, 0xE0, 100); }},
      {"DAC", 0xCC, {}},
  };
  for (const short_case &c : cases) {
    for (int length : {0, 1}) {
      SCOPED_TRACE(std::string(c.name) + " length " + std::to_string(length));
      std::vector<uint8_t> jpeg = header_after_soi({0xFF, static_cast<uint8_t>(c.code), 0,
                                                    static_cast<uint8_t>(length)});
      for (feed how : {feed::whole, feed::one_byte_suspending}) {
        read_result r = read_coefficients(jpeg, how, c.setup);
        EXPECT_EQ(r.error, 11);
      }
    }
  }
}

TEST(MarkerReader, ScanNamingAComponentTwiceIsRefused) {
  std::vector<component_spec> three = {{1, 1, 1, 0, 0, 0}, {2, 1, 1, 0, 0, 0}, {3, 1, 1, 0, 0, 0}};
  std::vector<uint8_t> jpeg = header_only(three, {});
  byte_writer sos;
  sos.sos({three[0], three[1], three[0]});
  ASSERT_TRUE(replace_segment(jpeg, 0xDA, sos.bytes));
  header_run r = read_header_only(jpeg);
  EXPECT_EQ(r.error, 5);
  EXPECT_EQ(r.error_text, "Invalid component ID 1 in SOS");
}

// ---- Restart recovery ----

struct resync_outcome {
  bool returned = false;
  int pending = -1;
  size_t consumed = 0;  // bytes taken from the source
  int warnings_121 = 0;
  std::string recovery;  // the first recovery trace
};

// Calls the recovery routine with `found` as the marker just read and
// `rest` still in the source.
resync_outcome resync(int found, int desired, const std::vector<uint8_t> &rest) {
  resync_outcome out;
  error_recorder errors;
  errors.handler.trace_level = 4;
  jpeg_decompressor d;
  std::memset(&d, 0, sizeof d);
  d.error_handler = &errors.handler;
  jpeg_create_decompress(&d);
  memory_source src(rest);
  src.install(&d);
  d.pending_marker = found;
  out.returned = jpeg_resync_to_restart(&d, desired) != 0;
  out.pending = d.pending_marker;
  out.consumed = rest.size() - (src.pub.next_byte ? src.pub.bytes_left : rest.size());
  out.warnings_121 = count_of(errors.warnings, 121);
  for (const auto &t : errors.texts)
    if (t.rfind("At marker", 0) == 0) {
      out.recovery = t;
      break;
    }
  jpeg_destroy_decompress(&d);
  return out;
}

TEST(MarkerReader, RestartRecoveryActions) {
  const std::vector<uint8_t> rest = {0x11, 0x22, 0xFF, 0xD6, 0x33, 0xFF, 0xD9};
  struct action_case {
    int found, desired;
    int action;
    int pending;      // marker left pending at the end (0: none)
    size_t consumed;  // bytes taken from the source
  };
  const action_case cases[] = {
      // The next two: the expected one was lost; the marker stays.
      {0xD4, 3, 3, 0xD4, 0}, {0xD5, 3, 3, 0xD5, 0},
      // Earlier ones scan forward; RST6 is then too far off and discarded.
      {0xD2, 3, 2, 0, 4}, {0xD1, 3, 2, 0, 4},
      // Too far off to judge, or the desired one after all: discarded.
      {0xD7, 3, 1, 0, 0}, {0xD0, 3, 1, 0, 0}, {0xD3, 3, 1, 0, 0},
      // Real markers stay for the marker reader.
      {0xDA, 3, 3, 0xDA, 0}, {0xD9, 3, 3, 0xD9, 0},
      // Not a marker code: scan on.
      {0x45, 3, 2, 0, 4},
      // Numbers wrap modulo 8 in both directions: for RST0, RST7 and RST6
      // are earlier, so the scan passes RST6 as well and stops at EOI.
      {0xD7, 0, 2, 0xD9, 7}, {0xD6, 0, 2, 0xD9, 7}, {0xD7, 1, 2, 0, 4},
      {0xD0, 7, 3, 0xD0, 0}, {0xD1, 7, 3, 0xD1, 0}, {0xD0, 6, 3, 0xD0, 0},
      {0xD2, 7, 1, 0, 0},
  };
  for (const action_case &c : cases) {
    SCOPED_TRACE(std::to_string(c.found) + " for RST" + std::to_string(c.desired));
    resync_outcome r = resync(c.found, c.desired, rest);
    EXPECT_TRUE(r.returned);
    EXPECT_EQ(r.warnings_121, 1);
    char text[64];
    std::snprintf(text, sizeof text, "At marker 0x%02x, recovery action %d", c.found, c.action);
    EXPECT_EQ(r.recovery, text);
    EXPECT_EQ(r.pending, c.pending);
    EXPECT_EQ(r.consumed, c.consumed);
  }
}

}  // namespace
