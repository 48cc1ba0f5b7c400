/*
 * Tests the JPEG marker writer. writer_fixture builds a default YCbCr record at quality 50 for a
 * 640x480 image, with a memory destination and a writer. Each case calls emit_stream_header,
 * emit_frame_header, emit_scan_header, emit_tables_stream or begin_marker/put_marker_byte, and
 * compares the bytes with segments built by the dqt, dht, sof and adobe helpers. Further tests
 * check sent flags, the trace for coarse tables, the error code, its first parameter and the
 * number of bytes written when an error is raised, and that a destination refusing to flush makes
 * every write path fail with error 24.
 */
#include <gtest/gtest.h>

#include "compress/block_test_helpers.h"

using block_tests::compressor_record;
using block_tests::error_of;
using bytes = std::vector<uint8_t>;

namespace {

// A record with the default YCbCr parameters at quality 50 (the Annex
// tables themselves), a 640x480 image, a memory destination and a writer.
struct writer_fixture {
  compressor_record r;
  testing_support::memory_destination dest;
  // Bound to r.c, so r must stay declared before this member.
  jpeg_compressor &c = r.c;
  writer_fixture() {
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 50, 1);
    c.image_width = 640;
    c.image_height = 480;
    dest.install(&c);
    c.destination->open_output(&c);
    jinit_marker_writer(&c);
  }
  marker_writer *w() { return c.marker_writer; }
  // Fills the scan component list and the spectral and approximation fields that emit_scan_header
  // reads.
  void scan(std::vector<int> comps, int ss, int se, int ah, int al) {
    c.scan_component_count = int(comps.size());
    for (size_t i = 0; i < comps.size(); i++) c.scan_components[i] = &c.components[comps[i]];
    c.spectral_start = ss;
    c.spectral_end = se;
    c.approx_high = ah;
    c.approx_low = al;
  }
  bytes out() const { return dest.bytes(); }
};

bytes cat(std::initializer_list<bytes> parts) {
  bytes all;
  for (const bytes &p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// A DQT segment for one table, values taken in zigzag order.
bytes dqt(int slot, const jpeg_quant_table *t) {
  // Any value above 255 makes the table 16-bit. The length then becomes 2 + 1 + 128 = 131 instead
  // of 67, and the precision goes in the high nibble beside the slot.
  bool wide = false;
  for (int v : t->values) wide = wide || v > 255;
  bytes b = {0xFF, 0xDB, 0x00, uint8_t(wide ? 131 : 67), uint8_t((wide ? 0x10 : 0) | slot)};
  // Walks in zigzag order and reads each natural index, writing the high byte first for wide
  // tables.
  for (int natural : block_tests::zigzag_order()) {
    if (wide) b.push_back(uint8_t(t->values[natural] >> 8));
    b.push_back(uint8_t(t->values[natural]));
  }
  return b;
}

// class_index is the full class/slot byte, as in 0x10 for AC slot 0. The length is 2 + 1 + 16 + n
// = n + 19, followed by the counts for lengths 1..16 and then n symbols.
bytes dht(int class_index, const jpeg_huff_table *t) {
  int n = 0;
  for (int i = 1; i <= 16; i++) n += t->counts[i];
  bytes b = {0xFF, 0xC4, uint8_t((n + 19) >> 8), uint8_t(n + 19), uint8_t(class_index)};
  b.insert(b.end(), t->counts + 1, t->counts + 17);
  b.insert(b.end(), t->symbols, t->symbols + n);
  return b;
}

const bytes SOI = {0xFF, 0xD8};
const bytes EOI = {0xFF, 0xD9};
// The APP0 segment written with the record's default JFIF fields.
const bytes JFIF_DEFAULT = {0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01,
                            0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};

// Only the final transform byte varies: 1 after JFIF, 2 for YCCK, and 0 for CMYK and RGB.
bytes adobe(uint8_t transform) {
  return {0xFF, 0xEE, 0x00, 0x0E, 'A', 'd', 'o', 'b', 'e', 0x00, 0x64, 0x00, 0x00, 0x00, 0x00,
          transform};
}

// SOF for the fixture's image with the default YCbCr components.
bytes sof(uint8_t code) {
  // The length of 17 is 8 plus 3 bytes for each of the three components; code is the second marker
  // byte.
  return {0xFF, code, 0x00, 0x11, 0x08, 0x01, 0xE0, 0x02, 0x80, 0x03,
          0x01, 0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01};
}

struct marker_case {
  const char *name;
  std::function<void(writer_fixture &)> run;
  // Built after run, so it can read tables that run changed, as the 16-bit case does.
  std::function<bytes(writer_fixture &)> expected;
};

TEST(MarkerWriter, SegmentsMatchHandBuiltBytes) {
  const marker_case cases[] = {
      {"stream header, JFIF",
       [](writer_fixture &f) {
         f.c.jfif_minor_version = 2;
         f.c.density_unit = 1;
         f.c.x_density = 72;
         // Density fields are written big-endian, so 0x1234 appears as 0x12 0x34.
         f.c.y_density = 0x1234;
         f.w()->emit_stream_header(&f.c);
       },
       [](writer_fixture &) {
         return bytes{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I',  'F',
                      0x00, 0x01, 0x02, 0x01, 0x00, 0x48, 0x12, 0x34, 0x00, 0x00};
       }},
      {"stream header, JFIF then Adobe",
       [](writer_fixture &f) {
         f.c.write_adobe_marker = 1;
         f.w()->emit_stream_header(&f.c);
       },
       [](writer_fixture &) { return cat({SOI, JFIF_DEFAULT, adobe(1)}); }},
      {"stream header, YCCK",
       [](writer_fixture &f) {
         jpeg_set_colorspace(&f.c, CS_YCCK);
         f.w()->emit_stream_header(&f.c);
       },
       [](writer_fixture &) { return cat({SOI, adobe(2)}); }},
      {"stream header, CMYK",
       [](writer_fixture &f) {
         jpeg_set_colorspace(&f.c, CS_CMYK);
         f.w()->emit_stream_header(&f.c);
       },
       [](writer_fixture &) { return cat({SOI, adobe(0)}); }},
      {"stream header, RGB",
       [](writer_fixture &f) {
         jpeg_set_colorspace(&f.c, CS_RGB);
         f.w()->emit_stream_header(&f.c);
       },
       [](writer_fixture &) { return cat({SOI, adobe(0)}); }},
      {"stream header, no application markers",
       [](writer_fixture &f) {
         // An unknown colorspace gets neither a JFIF nor an Adobe segment.
         jpeg_set_colorspace(&f.c, CS_UNKNOWN);
         f.w()->emit_stream_header(&f.c);
       },
       [](writer_fixture &) { return SOI; }},
      {"frame header, baseline: a shared table is written once",
       [](writer_fixture &f) { f.w()->emit_frame_header(&f.c); },
       [](writer_fixture &f) {
         // Three components share two quantization tables, so two DQT segments appear.
         return cat({dqt(0, f.c.quant_tables[0]), dqt(1, f.c.quant_tables[1]), sof(0xC0)});
       }},
      {"frame header, hand-built DQT and SOF for grayscale",
       [](writer_fixture &f) {
         jpeg_set_colorspace(&f.c, CS_GRAYSCALE);
         // Natural values i + 1 read back in zigzag order.
         for (int i = 0; i < 64; i++) f.c.quant_tables[0]->values[i] = uint16_t(i + 1);
         f.c.image_width = 1;
         // A height of 65535 is the largest the 16-bit field holds.
         f.c.image_height = 65535;
         f.w()->emit_frame_header(&f.c);
       },
       [](writer_fixture &) {
         // Natural index + 1, read in zigzag order (ISO/IEC 10918-1 Figure A.6).
         bytes b = {0xFF, 0xDB, 0x00, 0x43, 0x00, 1,  2,  9,  17, 10, 3,  4,  11, 18, 25, 33,
                    26,   19,   12,   5,    6,    13, 20, 27, 34, 41, 49, 42, 35, 28, 21, 14,
                    7,    8,    15,   22,   29,   36, 43, 50, 57, 58, 51, 44, 37, 30, 23, 16,
                    24,   31,   38,   45,   52,   59, 60, 53, 46, 39, 32, 40, 47, 54, 61, 62,
                    55,   48,   56,   63,   64};
         bytes frame = {0xFF, 0xC0, 0x00, 0x0B, 0x08, 0xFF, 0xFF, 0x00, 0x01, 0x01, 0x01, 0x11, 0x00};
         return cat({b, frame});
       }},
      {"frame header, 16-bit table makes SOF1",
       [](writer_fixture &f) {
         // One value above 255 makes table 1 wide and the frame SOF1. This is the only case
         // allowed a trace by the check at 938.
         f.c.quant_tables[1]->values[1] = 0x1234;
         f.w()->emit_frame_header(&f.c);
       },
       [](writer_fixture &f) {
         bytes wide = dqt(1, f.c.quant_tables[1]);
         EXPECT_EQ(wide.size(), 133u);  // segment length 131
         EXPECT_EQ(wide[4], 0x11);
         EXPECT_EQ(wide[5], 0);
         EXPECT_EQ(wide[6], 17);  // natural 0 = 17
         EXPECT_EQ(wide[7], 0x12);  // zigzag 1 is natural 1
         EXPECT_EQ(wide[8], 0x34);
         return cat({dqt(0, f.c.quant_tables[0]), wide, sof(0xC1)});
       }},
      {"frame header, table slot 2 makes SOF1",
       [](writer_fixture &f) {
         // A Huffman slot above 1 is not baseline, so the frame header becomes SOF1.
         f.c.components[2].dc_table_index = 2;
         f.w()->emit_frame_header(&f.c);
       },
       [](writer_fixture &f) {
         return cat({dqt(0, f.c.quant_tables[0]), dqt(1, f.c.quant_tables[1]), sof(0xC1)});
       }},
      {"frame header, progressive",
       [](writer_fixture &f) {
         f.c.progressive_mode = 1;
         f.w()->emit_frame_header(&f.c);
       },
       [](writer_fixture &f) {
         return cat({dqt(0, f.c.quant_tables[0]), dqt(1, f.c.quant_tables[1]), sof(0xC2)});
       }},
      {"frame header, arithmetic",
       [](writer_fixture &f) {
         f.c.arith_coding = 1;
         f.c.progressive_mode = 1;
         f.w()->emit_frame_header(&f.c);
       },
       [](writer_fixture &f) {
         return cat({dqt(0, f.c.quant_tables[0]), dqt(1, f.c.quant_tables[1]), sof(0xC9)});
       }},
      {"frame header, tables already sent",
       [](writer_fixture &f) {
         // Sent tables are skipped, leaving only SOF.
         f.c.quant_tables[0]->sent = 1;
         f.c.quant_tables[1]->sent = 1;
         f.w()->emit_frame_header(&f.c);
       },
       [](writer_fixture &) { return sof(0xC0); }},
      {"scan header, sequential, DRI once",
       [](writer_fixture &f) {
         f.scan({0, 1, 2}, 0, 63, 0, 0);
         // 0x12C is written big-endian in DRI. The second scan keeps the same interval and its
         // tables are already sent, so it adds only its SOS.
         f.c.restart_interval = 0x12C;
         f.w()->emit_scan_header(&f.c);
         f.scan({1}, 0, 63, 0, 0);
         f.w()->emit_scan_header(&f.c);
       },
       [](writer_fixture &f) {
         return cat({dht(0x00, f.c.dc_huff_tables[0]), dht(0x10, f.c.ac_huff_tables[0]),
                     dht(0x01, f.c.dc_huff_tables[1]), dht(0x11, f.c.ac_huff_tables[1]),
                     {0xFF, 0xDD, 0x00, 0x04, 0x01, 0x2C},
                     {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00,
                      0x3F, 0x00},
                     {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x02, 0x11, 0x00, 0x3F, 0x00}});
       }},
      {"scan header, restart interval 0 writes no DRI",
       [](writer_fixture &f) {
         f.scan({0}, 0, 63, 0, 0);
         // Setting the sent flags suppresses the DHT segments, and interval 0 writes no DRI.
         f.c.dc_huff_tables[0]->sent = 1;
         f.c.ac_huff_tables[0]->sent = 1;
         f.w()->emit_scan_header(&f.c);
       },
       [](writer_fixture &) {
         return bytes{0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00};
       }},
      {"scan header, progressive DC first",
       [](writer_fixture &f) {
         f.c.progressive_mode = 1;
         // A first DC scan sends only DC tables.
         f.scan({0, 1, 2}, 0, 0, 0, 1);
         f.w()->emit_scan_header(&f.c);
       },
       [](writer_fixture &f) {
         return cat({dht(0x00, f.c.dc_huff_tables[0]), dht(0x01, f.c.dc_huff_tables[1]),
                     {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x10, 0x03, 0x10, 0x00,
                      0x00, 0x01}});
       }},
      {"scan header, progressive DC refinement",
       [](writer_fixture &f) {
         f.c.progressive_mode = 1;
         // A DC refinement scan sends no tables.
         f.scan({0, 1, 2}, 0, 0, 1, 0);
         f.w()->emit_scan_header(&f.c);
       },
       [](writer_fixture &) {
         return bytes{0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x00,
                      0x03, 0x00, 0x00, 0x00, 0x10};
       }},
      {"scan header, progressive AC",
       [](writer_fixture &f) {
         f.c.progressive_mode = 1;
         // Only component 2's AC table is sent; Ah and Al share one byte, so 2 and 1 give 0x21.
         f.scan({2}, 1, 63, 2, 1);
         f.w()->emit_scan_header(&f.c);
       },
       [](writer_fixture &f) {
         return cat({dht(0x11, f.c.ac_huff_tables[1]),
                     {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x03, 0x01, 0x01, 0x3F, 0x21}});
       }},
      {"stream end", [](writer_fixture &f) { f.w()->emit_stream_end(&f.c); },
       [](writer_fixture &) { return EOI; }},
      {"tables-only datastream",
       [](writer_fixture &f) {
         // Table 1 was marked sent, so only DQT 0 appears, followed by all four Huffman tables.
         f.c.quant_tables[1]->sent = 1;
         f.w()->emit_tables_stream(&f.c);
       },
       [](writer_fixture &f) {
         return cat({SOI, dqt(0, f.c.quant_tables[0]), dht(0x00, f.c.dc_huff_tables[0]),
                     dht(0x10, f.c.ac_huff_tables[0]), dht(0x01, f.c.dc_huff_tables[1]),
                     dht(0x11, f.c.ac_huff_tables[1]), EOI});
       }},
      {"tables-only datastream, arithmetic: no DHT",
       [](writer_fixture &f) {
         f.c.arith_coding = 1;
         f.w()->emit_tables_stream(&f.c);
       },
       [](writer_fixture &f) {
         return cat({SOI, dqt(0, f.c.quant_tables[0]), dqt(1, f.c.quant_tables[1]), EOI});
       }},
      {"tables-only datastream, twice: everything already sent",
       [](writer_fixture &f) {
         // The first call marks every table sent; the second, after the destination is cleared and
         // reopened, writes only SOI and EOI.
         f.w()->emit_tables_stream(&f.c);
         f.dest.data.clear();
         f.c.destination->open_output(&f.c);
         f.w()->emit_tables_stream(&f.c);
       },
       [](writer_fixture &) { return cat({SOI, EOI}); }},
      {"caller's marker",
       [](writer_fixture &f) {
         // Only the low byte of the code and of each data byte is written, so 0x1E1, 0x141 and -1
         // come out as 0xE1, 0x41 and 0xFF. The length field is 3 + 2 = 5.
         f.w()->begin_marker(&f.c, 0x1E1, 3);
         f.w()->put_marker_byte(&f.c, 0x141);
         f.w()->put_marker_byte(&f.c, 'B');
         f.w()->put_marker_byte(&f.c, -1);
       },
       [](writer_fixture &) { return bytes{0xFF, 0xE1, 0x00, 0x05, 0x41, 0x42, 0xFF}; }},
      {"caller's marker of the largest length",
       [](writer_fixture &f) { f.w()->begin_marker(&f.c, 0xFE, 65533); },
       [](writer_fixture &) { return bytes{0xFF, 0xFE, 0xFF, 0xFF}; }},
  };
  for (const marker_case &k : cases) {
    writer_fixture f;
    k.run(f);
    EXPECT_EQ(f.out(), k.expected(f)) << k.name;
    // Only the 16-bit case may leave traces.
    EXPECT_TRUE(f.r.errors.traces.empty() ||
                std::string(k.name).find("16-bit") != std::string::npos)
        << k.name;
  }
}

TEST(MarkerWriter, SentFlagsAndCoarseTableTrace) {
  writer_fixture f;
  // 256 makes table 0 wide in a sequential frame, which draws trace 75 and no warning.
  f.c.quant_tables[0]->values[63] = 256;
  f.w()->emit_frame_header(&f.c);
  EXPECT_TRUE(f.c.quant_tables[0]->sent);
  EXPECT_TRUE(f.c.quant_tables[1]->sent);
  EXPECT_EQ(f.r.errors.traces, (std::vector<int>{75}));
  EXPECT_EQ(f.r.errors.handler.warning_count, 0);
  // The text is shown at the default trace level.
  ASSERT_EQ(f.r.errors.texts.size(), 1u);
  EXPECT_EQ(f.r.errors.texts[0], "Caution: quantization tables are too coarse for baseline JPEG");

  // Precision is decided again for a table already sent: still SOF1.
  f.dest.data.clear();
  f.c.destination->open_output(&f.c);
  // Both tables are already sent, so no DQT is written, yet the precision is checked again: the
  // frame header is still SOF1 and a second trace is recorded.
  f.w()->emit_frame_header(&f.c);
  EXPECT_EQ(f.out(), sof(0xC1));
  EXPECT_EQ(f.r.errors.traces.size(), 2u);

  // A 16-bit table in a frame that is not baseline anyway draws no trace.
  writer_fixture g;
  g.c.quant_tables[0]->values[0] = 300;
  g.c.progressive_mode = 1;
  g.w()->emit_frame_header(&g.c);
  EXPECT_TRUE(g.r.errors.traces.empty());

  // Stream header resets the restart interval last written.
  writer_fixture h;
  // The first scan header writes DRI and the DHT segments.
  h.c.restart_interval = 5;
  h.scan({0}, 0, 63, 0, 0);
  h.w()->emit_scan_header(&h.c);
  // Resets the remembered interval, so the next scan header writes DRI again. Its 16 bytes are the
  // 6-byte DRI plus a 10-byte one-component SOS, because the tables were already sent.
  h.w()->emit_stream_header(&h.c);
  h.dest.data.clear();
  h.c.destination->open_output(&h.c);
  h.w()->emit_scan_header(&h.c);
  bytes out = h.out();
  ASSERT_EQ(out.size(), 16u);
  EXPECT_EQ(bytes(out.begin(), out.begin() + 6), (bytes{0xFF, 0xDD, 0x00, 0x04, 0x00, 0x05}));
}

TEST(MarkerWriter, ErrorsAreRaisedBeforeTableMemoryIsRead) {
  struct error_case {
    const char *name;
    std::function<void(writer_fixture &)> run;
    int code;
    // INT32_MIN marks cases whose first message parameter is not checked.
    int param;           // first message parameter, or INT32_MIN to skip
    size_t bytes_before; // bytes the destination holds at the error
  } cases[] = {
      {"empty quantization slot",
       [](writer_fixture &f) {
         f.c.components[1].quant_table_index = 2;
         f.w()->emit_frame_header(&f.c);
       },
       52, 2, 69},
      {"quantization slot above 3",
       [](writer_fixture &f) {
         f.c.components[0].quant_table_index = 7;
         f.w()->emit_frame_header(&f.c);
       },
       52, 7, 0},
      {"negative quantization slot",
       [](writer_fixture &f) {
         f.c.components[0].quant_table_index = -1;
         f.w()->emit_frame_header(&f.c);
       },
       52, -1, 0},
      {"Huffman counts above 256",
       [](writer_fixture &f) {
         f.c.ac_huff_tables[0]->counts[16] = 0xFF;
         f.c.ac_huff_tables[0]->counts[15] = 0x20;
         f.w()->emit_tables_stream(&f.c);
       },
       8, INT32_MIN, 2 + 69 + 69 + 33},
      {"missing AC table 1",
       [](writer_fixture &f) {
         f.c.ac_huff_tables[1] = nullptr;
         f.scan({1}, 0, 63, 0, 0);
         f.w()->emit_scan_header(&f.c);
       },
       50, 0x11, 33},
      {"missing DC table 2",
       [](writer_fixture &f) {
         f.c.components[0].dc_table_index = 2;
         f.scan({0}, 0, 63, 0, 0);
         f.w()->emit_scan_header(&f.c);
       },
       50, 0x02, 0},
      {"Huffman slot above 3",
       [](writer_fixture &f) {
         f.c.components[0].ac_table_index = 9;
         f.scan({0}, 0, 63, 0, 0);
         f.w()->emit_scan_header(&f.c);
       },
       50, 0x19, 33},
      {"image too wide: after the marker code and length",
       [](writer_fixture &f) {
         f.c.quant_tables[0]->sent = f.c.quant_tables[1]->sent = 1;
         f.c.image_width = 65536;
         f.w()->emit_frame_header(&f.c);
       },
       41, 65535, 4},
      {"image too tall",
       [](writer_fixture &f) {
         f.c.quant_tables[0]->sent = f.c.quant_tables[1]->sent = 1;
         f.c.image_height = 70000;
         f.w()->emit_frame_header(&f.c);
       },
       41, 65535, 4},
      {"marker data too long",
       [](writer_fixture &f) { f.w()->begin_marker(&f.c, 0xE1, 65534); }, 11, INT32_MIN, 0},
  };
  for (const error_case &k : cases) {
    writer_fixture f;
    EXPECT_EQ(error_of([&] { k.run(f); }), k.code) << k.name;
    if (k.param != INT32_MIN) {
      EXPECT_EQ(f.r.errors.handler.message_params.i[0], k.param) << k.name;
    }
    EXPECT_EQ(f.out().size(), k.bytes_before) << k.name;
  }
}

// A destination that never takes a full window.
struct refusing_destination {
  jpeg_destination pub;
  // A four-byte window whose flush always fails.
  uint8_t window[4];
  static jbool refuse(jpeg_compressor *) { return 0; }
  void install(jpeg_compressor *c) {
    pub.next_out = window;
    pub.space_left = sizeof(window);
    pub.flush_full = refuse;
    c->destination = &pub;
  }
};

TEST(MarkerWriter, SuspensionIsAnErrorAtEveryWrite) {
  // Each write path must fill the window and then fail on the refused flush.
  const std::function<void(jpeg_compressor *)> writes[] = {
      [](jpeg_compressor *c) { c->marker_writer->emit_stream_header(c); },
      [](jpeg_compressor *c) { c->marker_writer->emit_frame_header(c); },
      [](jpeg_compressor *c) {
        c->scan_component_count = 1;
        c->scan_components[0] = &c->components[0];
        c->marker_writer->emit_scan_header(c);
      },
      [](jpeg_compressor *c) { c->marker_writer->emit_tables_stream(c); },
      [](jpeg_compressor *c) {
        c->marker_writer->begin_marker(c, 0xFE, 2);
        c->marker_writer->put_marker_byte(c, 1);
      },
  };
  for (const auto &write : writes) {
    compressor_record r;
    jpeg_set_defaults(&r.c);
    refusing_destination dest;
    dest.install(&r.c);
    jinit_marker_writer(&r.c);
    EXPECT_EQ(error_of([&] { write(&r.c); }), 24);
  }
  // A destination that asks to suspend through the test helper, too.
  writer_fixture f;
  // A three-byte window fills during SOI plus APP0, so the refused first flush happens inside
  // emit_stream_header.
  f.dest.window_size = 3;
  f.dest.suspend = true;
  f.dest.refuse_next = true;  // refuse the first flush
  f.c.destination->open_output(&f.c);
  EXPECT_EQ(error_of([&] { f.w()->emit_stream_header(&f.c); }), 24);
}

}  // namespace
