/*
 * Tests the Targa reader made by jinit_read_targa on files assembled field by field by tga_file,
 * which writes the header followed by the identification field, the colormap and the pixel bytes.
 * Cases cover each pixel depth and image type, top-down against bottom-up row order, run-length
 * packets that cross rows, the trace code from begin_read, progress passes, and the error code for
 * each malformed or truncated file. The control cases show that read_error returns 0 when a file
 * reads without error.
 */
#include <gtest/gtest.h>

#include "support/image_files.h"

using namespace testing_support;

namespace {

// A Targa file built field by field; defaults give a valid 1x1 24-bit file.
struct tga_file {
  // image_type 2 with 24 bits is uncompressed true colour, and descriptor 0x20 keeps rows in
  // stored order, as RowOrder checks.
  uint32_t map_type = 0, image_type = 2, map_first = 0, map_length = 0, map_bits = 0;
  uint32_t width = 1, height = 1, bits = 24, descriptor = 0x20;
  std::vector<uint8_t> id, map, pixels;

  // The header is 18 bytes: id length, map type, image type, map first and length, map entry bits,
  // two zero 16-bit fields, width, height, pixel bits and descriptor. Tests that cut a file at 18
  // bytes rely on this layout.
  std::vector<uint8_t> build() const {
    std::vector<uint8_t> f = {static_cast<uint8_t>(id.size()), static_cast<uint8_t>(map_type),
                              static_cast<uint8_t>(image_type)};
    put16(f, map_first);
    put16(f, map_length);
    f.push_back(static_cast<uint8_t>(map_bits));
    put16(f, 0);
    put16(f, 0);
    put16(f, width);
    put16(f, height);
    f.push_back(static_cast<uint8_t>(bits));
    f.push_back(static_cast<uint8_t>(descriptor));
    f.insert(f.end(), id.begin(), id.end());
    f.insert(f.end(), map.begin(), map.end());
    f.insert(f.end(), pixels.begin(), pixels.end());
    return f;
  }
};

// Entry i reads back as RGB (100 + i, 50 + i, i), so index 2 gives 102, 52, 2.
tga_file mapped_file(int entries) {
  tga_file t;
  t.map_type = 1;
  t.image_type = 1;
  t.map_length = static_cast<uint32_t>(entries);
  t.map_bits = 24;
  t.bits = 8;
  for (int i = 0; i < entries; i++) {
    t.map.push_back(static_cast<uint8_t>(i));        // blue
    t.map.push_back(static_cast<uint8_t>(50 + i));   // green
    t.map.push_back(static_cast<uint8_t>(100 + i));  // red
  }
  return t;
}

image read(const tga_file &t) {
  reader_harness h(jinit_read_targa, t.build());
  return h.read_all();
}

TEST(TargaReader, ReadsEveryPixelKind) {
  struct Case {
    const char *name;
    tga_file file;
    int components;
    std::vector<uint8_t> expected;
  };
  std::vector<Case> cases;
  {
    tga_file t;
    t.width = 2;
    t.pixels = {1, 2, 3, 4, 5, 6};
    // Stored bytes are blue, green, red, so 1 2 3 reads back as 3 2 1.
    cases.push_back({"24-bit top-down", t, 3, {3, 2, 1, 6, 5, 4}});
    t.bits = 32;
    t.pixels = {1, 2, 3, 99, 4, 5, 6, 98};
    cases.push_back({"32-bit drops the fourth byte", t, 3, {3, 2, 1, 6, 5, 4}});
  }
  {
    tga_file t;
    t.width = 4;
    t.bits = 16;
    // Pixels are little-endian 5-5-5 words with red in the high bits. 0x7FFF holds 31 in each
    // channel and gives 255, 0x0421 holds 1 in each and gives 8, and 0xFFFF and 0x8421 repeat them
    // with the top bit set, which is ignored.
    t.pixels = {0xFF, 0x7F, 0x21, 0x04, 0xFF, 0xFF, 0x21, 0x84};
    cases.push_back({"16-bit", t, 3, {255, 255, 255, 8, 8, 8, 255, 255, 255, 8, 8, 8}});
    t.bits = 15;
    cases.push_back({"15-bit reads as 16-bit", t, 3, {255, 255, 255, 8, 8, 8, 255, 255, 255, 8, 8, 8}});
    t.pixels = {0x1F, 0x00, 0xE0, 0x03, 0x00, 0x7C, 0x01, 0x00};
    // 0x001F is pure blue, 0x03E0 pure green, 0x7C00 pure red, and 0x0001 is blue 1, which gives
    // 8.
    cases.push_back({"16-bit channels", t, 3, {0, 0, 255, 0, 255, 0, 255, 0, 0, 0, 0, 8}});
  }
  {
    tga_file t;
    t.image_type = 3;
    t.bits = 8;
    t.width = 3;
    t.pixels = {0, 128, 255};
    cases.push_back({"grayscale", t, 1, {0, 128, 255}});
    t.id = {'a', 'b', 'c'};
    // The three id bytes lie between header and pixels, and the reader must skip them.
    cases.push_back({"identification field skipped", t, 1, {0, 128, 255}});
  }
  {
    tga_file t = mapped_file(3);
    t.width = 3;
    t.pixels = {2, 0, 1};
    cases.push_back({"colour-mapped", t, 3, {102, 52, 2, 100, 50, 0, 101, 51, 1}});
    // Beyond the map's entries lies the zero-filled rest of 256 entries.
    t.pixels = {3, 255, 1};
    cases.push_back({"index beyond the map is black", t, 3, {0, 0, 0, 0, 0, 0, 101, 51, 1}});
  }
  {
    tga_file t;
    t.image_type = 2;
    t.width = 4;
    t.map_length = 2;
    t.map_bits = 24;
    t.map = {1, 2, 3, 4, 5, 6};
    t.pixels = std::vector<uint8_t>(12, 9);
    // Type 2 ignores the colormap, yet its 6 bytes must still be skipped to reach the pixels.
    cases.push_back({"true colour with an unused map", t, 3, std::vector<uint8_t>(12, 9)});
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    reader_harness h(jinit_read_targa, c.file.build());
    image got = h.read_all();
    EXPECT_EQ(got.components, c.components);
    EXPECT_EQ(h.compressor.input_color_space, c.components == 1 ? CS_GRAYSCALE : CS_RGB);
    EXPECT_EQ(got.pixels, c.expected);
  }
}

TEST(TargaReader, RowOrder) {
  tga_file t;
  t.image_type = 3;
  t.bits = 8;
  t.width = 2;
  t.height = 3;
  t.pixels = {1, 2, 3, 4, 5, 6};
  t.descriptor = 0x20;
  EXPECT_EQ(read(t).pixels, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  // Bottom-up (the usual order): the last stored row is the top one.
  t.descriptor = 0x0F;  // attribute bits are ignored
  // The three stored rows come back in reverse order.
  EXPECT_EQ(read(t).pixels, (std::vector<uint8_t>{5, 6, 3, 4, 1, 2}));
}

TEST(TargaReader, RunLengthPacketsRunAcrossRows) {
  struct Case {
    const char *name;
    uint32_t descriptor;
    std::vector<uint8_t> data;
    std::vector<uint8_t> expected;  // top row first
  } cases[] = {
      {"repeat of 4 split over two rows", 0x20, {0x83, 7}, {7, 7, 7, 7}},
      {"literal of 3 then repeat", 0x20, {0x02, 1, 2, 3, 0x80, 9}, {1, 2, 3, 9}},
      {"single-pixel packets", 0x20, {0x00, 1, 0x00, 2, 0x81, 3}, {1, 2, 3, 3}},
      {"bottom-up", 0x00, {0x01, 1, 2, 0x81, 5}, {5, 5, 1, 2}},
      // What runs past the last row is never read.
      {"repeat past the image", 0x20, {0xFF, 4}, {4, 4, 4, 4}},
      {"literal past the image", 0x20, {0x7F, 1, 2, 3, 4}, {1, 2, 3, 4}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    tga_file t;
    t.image_type = 11;
    t.bits = 8;
    t.width = 2;
    t.height = 2;
    t.descriptor = c.descriptor;
    t.pixels = c.data;
    EXPECT_EQ(read(t).pixels, c.expected);
  }
  // Multi-byte pixels repeat whole.
  tga_file t;
  t.image_type = 10;
  t.width = 3;
  t.pixels = {0x82, 1, 2, 3};
  // Type 10 with 24 bits: 0x82 repeats one blue-green-red pixel 3 times.
  EXPECT_EQ(read(t).pixels, (std::vector<uint8_t>{3, 2, 1, 3, 2, 1, 3, 2, 1}));
}

TEST(TargaReader, TracesAndProgress) {
  const struct {
    tga_file file;
    int code;
  } cases[] = {{tga_file{}, ADAPTER_MSG_TGA_TRACE_RGB},
               {[] { tga_file t; t.image_type = 3; t.bits = 8; return t; }(), ADAPTER_MSG_TGA_TRACE_GRAY},
               {mapped_file(1), ADAPTER_MSG_TGA_TRACE_MAPPED}};
  for (const auto &c : cases) {
    reader_harness h(jinit_read_targa, c.file.build());
    // begin_read alone must emit exactly one trace code, naming the pixel kind.
    h.reader->begin_read(&h.compressor, h.reader);
    ASSERT_EQ(h.errors.traces.size(), 1u);
    EXPECT_EQ(h.errors.traces[0], c.code);
  }

  // The callback casts common->progress back to monitor_log, which holds only while monitor,
  // holding pub, sits at the start of the struct.
  struct monitor_log {
    adapter_progress_monitor monitor;
    int calls;
  } log{};
  log.monitor.pub.on_progress = [](jpeg_common *common) {
    reinterpret_cast<monitor_log *>(common->progress)->calls++;
  };
  tga_file t;
  t.height = 4;
  t.descriptor = 0;
  t.pixels = std::vector<uint8_t>(12, 1);
  reader_harness h(jinit_read_targa, t.build());
  h.compressor.progress = &log.monitor.pub;
  h.read_all();
  // The bottom-up file costs one extra pass, finished by the end of reading, and the callback runs
  // four times for these four rows.
  EXPECT_EQ(log.monitor.extra_passes_total, 1);
  EXPECT_EQ(log.monitor.extra_passes_done, 1);
  EXPECT_EQ(log.calls, 4);
  // A top-down file needs no pass of its own.
  tga_file top = t;
  top.descriptor = 0x20;
  adapter_progress_monitor quiet{};
  reader_harness h2(jinit_read_targa, top.build());
  h2.compressor.progress = &quiet.pub;
  h2.read_all();
  EXPECT_EQ(quiet.extra_passes_total, 0);
}

TEST(TargaReader, RefusesHostileFiles) {
  // Starts from a valid 2x2 24-bit file, 12 pixel bytes, then applies one change to it.
  auto with = [](auto change) {
    tga_file t;
    t.width = 2;
    t.height = 2;
    t.pixels = std::vector<uint8_t>(12, 5);
    change(t);
    return t.build();
  };
  // resize can also grow a file, zero-filling: the 24-byte mapped 16-bit file becomes 30 bytes, so
  // only its pixel depth is wrong.
  auto cut = [](std::vector<uint8_t> f, size_t keep) {
    f.resize(keep);
    return f;
  };
  const std::vector<uint8_t> good = with([](tga_file &) {});
  tga_file rle;
  rle.image_type = 10;
  rle.width = 2;
  rle.height = 2;
  // 0x81 repeats BGR 1 2 3 twice to fill row one, and 0x01 gives two literal pixels for row two,
  // 11 bytes in all. Cutting at 22 keeps only the first packet, so the second packet byte is
  // missing.
  rle.pixels = {0x81, 1, 2, 3, 0x01, 4, 5, 6, 7, 8, 9};
  const std::vector<uint8_t> good_rle = rle.build();
  const struct {
    const char *name;
    std::vector<uint8_t> file;
    int code;
  } cases[] = {
      {"control: a valid file", good, 0},
      {"control: a valid run-length file", good_rle, 0},
      {"empty", {}, 43},
      {"header cut", cut(good, 17), 43},
      {"map type 2", with([](tga_file &t) { t.map_type = 2; }), ADAPTER_MSG_TGA_UNSUPPORTED},
      {"4 bits", with([](tga_file &t) { t.bits = 4; }), ADAPTER_MSG_TGA_UNSUPPORTED},
      {"12 bits", with([](tga_file &t) { t.bits = 12; }), ADAPTER_MSG_TGA_UNSUPPORTED},
      {"40 bits", with([](tga_file &t) { t.bits = 40; }), ADAPTER_MSG_TGA_UNSUPPORTED},
      {"interlaced 0x40", with([](tga_file &t) { t.descriptor = 0x40; }), ADAPTER_MSG_TGA_UNSUPPORTED},
      {"interlaced 0x80", with([](tga_file &t) { t.descriptor = 0xA0; }), ADAPTER_MSG_TGA_UNSUPPORTED},
      {"type 0", with([](tga_file &t) { t.image_type = 0; }), ADAPTER_MSG_TGA_UNSUPPORTED},
      {"type 4", with([](tga_file &t) { t.image_type = 4; }), ADAPTER_MSG_TGA_UNSUPPORTED},
      {"type 8", with([](tga_file &t) { t.image_type = 8; }), ADAPTER_MSG_TGA_UNSUPPORTED},
      {"type 12", with([](tga_file &t) { t.image_type = 12; }), ADAPTER_MSG_TGA_UNSUPPORTED},
      {"true colour 8-bit", with([](tga_file &t) { t.bits = 8; }), ADAPTER_MSG_TGA_UNSUPPORTED},
      {"grayscale 16-bit", with([](tga_file &t) { t.image_type = 3; t.bits = 16; }),
       ADAPTER_MSG_TGA_UNSUPPORTED},
      {"mapped 16-bit", cut([] { tga_file t = mapped_file(2); t.bits = 16; return t.build(); }(), 30),
       ADAPTER_MSG_TGA_UNSUPPORTED},
      {"mapped without map type", [] { tga_file t = mapped_file(2); t.map_type = 0; return t.build(); }(),
       ADAPTER_MSG_TGA_UNSUPPORTED},
      {"map type 1 without entries", [] { tga_file t = mapped_file(0); t.pixels = {0}; return t.build(); }(),
       ADAPTER_MSG_TGA_UNSUPPORTED},
      {"width 0", with([](tga_file &t) { t.width = 0; }), ADAPTER_MSG_TGA_UNSUPPORTED},
      {"height 0", with([](tga_file &t) { t.height = 0; }), ADAPTER_MSG_TGA_UNSUPPORTED},
      {"width 65501", with([](tga_file &t) { t.width = 65501; }), ADAPTER_MSG_TGA_UNSUPPORTED},
      {"height 65535", with([](tga_file &t) { t.height = 65535; }), ADAPTER_MSG_TGA_UNSUPPORTED},
      {"map of 257 entries", [] { tga_file t = mapped_file(257); t.pixels = {0}; return t.build(); }(),
       ADAPTER_MSG_TGA_COLORMAP},
      {"map of 65535 entries", [] { tga_file t = mapped_file(2); t.map_length = 65535; return t.build(); }(),
       ADAPTER_MSG_TGA_COLORMAP},
      {"map starting at 1", [] { tga_file t = mapped_file(2); t.map_first = 1; return t.build(); }(),
       ADAPTER_MSG_TGA_COLORMAP},
      {"16-bit map entries", [] { tga_file t = mapped_file(2); t.map_bits = 16; return t.build(); }(),
       ADAPTER_MSG_TGA_COLORMAP},
      {"identification field cut", cut(with([](tga_file &t) { t.id = std::vector<uint8_t>(5, 1); }), 20), 43},
      {"map cut", cut([] { tga_file t = mapped_file(200); return t.build(); }(), 18 + 100), 43},
      // The pixel data must be all there.
      {"pixel data one byte short", cut(good, good.size() - 1), 43},
      {"no pixel data", cut(good, 18), 43},
      {"run-length packet byte missing", cut(good_rle, 22), 43},
      {"run-length pixel cut", cut(good_rle, good_rle.size() - 1), 43},
  };
  // The cases expect 43 for each truncation, the unsupported code for bad types, depths,
  // descriptor bits and sizes, and the colormap code for maps the reader refuses. 65535 entries is
  // refused even though only 2 are present.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_error(jinit_read_targa, c.file), c.code);
  }
}

}  // namespace
