/*
 * Tests the BMP reader on files that bmp_file assembles field by field, read through
 * reader_harness with jinit_read_bmp. The tests cover row padding and bottom-up order, palette
 * sizes for each header kind, and out-of-range indices. Density, trace messages and the progress
 * pass are checked too. A table of malformed files must each end in the expected error code, with
 * 43 meaning the library's premature end of input and 0 a clean read.
 */
#include <gtest/gtest.h>

#include "support/image_files.h"

using namespace testing_support;

namespace {

// A BMP file built field by field; defaults give a valid file.
struct bmp_file {
  uint32_t info_size = 40;  // 12 for OS/2, 40 or 64 for Windows
  // int64_t lets a case hold values such as INT32_MIN or 65535; build truncates them to the 32- or
  // 16-bit field.
  int64_t width = 1, height = 1;
  uint32_t planes = 1, bits = 24, compression = 0;
  // Each of these is written as a 32-bit field of the Windows header, so negative values keep
  // their two's-complement bits.
  int32_t x_per_metre = 0, y_per_metre = 0, entries_used = 0;
  std::vector<uint8_t> palette;  // already in file layout
  int64_t offset_delta = 0;      // added to the correct pixel-data offset
  std::vector<uint8_t> gap;      // bytes between palette and pixels
  std::vector<uint8_t> pixels;   // stored rows, bottom row first

  std::vector<uint8_t> build() const {
    std::vector<uint8_t> f = {'B', 'M'};
    // The file-size and reserved fields are written as zero.
    put32(f, 0);
    put32(f, 0);
    // With the default 40-byte header and no palette or gap, this is 14 + 40 = 54, the offset that
    // the "data offset 0" case cancels with a delta of -54.
    int64_t offset = 14 + info_size + palette.size() + gap.size() + offset_delta;
    put32(f, static_cast<uint32_t>(offset));
    put32(f, info_size);
    // The 12-byte OS/2 header: the size field plus four 16-bit fields, width, height, planes and
    // bits.
    if (info_size == 12) {
      put16(f, static_cast<uint32_t>(width));
      put16(f, static_cast<uint32_t>(height));
      put16(f, planes);
      put16(f, bits);
    } else {
      // The 40-byte Windows layout: the size field, width, height, 16-bit planes and bits,
      // compression, a zero image size, both densities, entries used, and a zero field.
      put32(f, static_cast<uint32_t>(width));
      put32(f, static_cast<uint32_t>(height));
      put16(f, planes);
      put16(f, bits);
      put32(f, compression);
      put32(f, 0);
      put32(f, static_cast<uint32_t>(x_per_metre));
      put32(f, static_cast<uint32_t>(y_per_metre));
      put32(f, static_cast<uint32_t>(entries_used));
      put32(f, 0);
      // Pads a 64-byte header with zeros, but also cuts the buffer down for smaller sizes: info
      // size 11 leaves only 25 bytes before the palette. 0xFFFFFFFF skips the resize and keeps the
      // 40 bytes.
      if (info_size <= 128) f.resize(14 + size_t{info_size}, 0);
    }
    f.insert(f.end(), palette.begin(), palette.end());
    f.insert(f.end(), gap.begin(), gap.end());
    f.insert(f.end(), pixels.begin(), pixels.end());
    return f;
  }
};

// Palette entries blue, green, red (and a fourth byte for Windows files).
std::vector<uint8_t> palette_of(int entries, int entry_size) {
  std::vector<uint8_t> p;
  for (int i = 0; i < entries; i++) {
    p.push_back(static_cast<uint8_t>(i));        // blue
    p.push_back(static_cast<uint8_t>(100 + i));  // green
    p.push_back(static_cast<uint8_t>(200 - i));  // red
    if (entry_size == 4) p.push_back(0xEE);
  }
  return p;
}

TEST(BmpReader, TwentyFourBitRowsArePaddedAndBottomUp) {
  bmp_file b;
  b.width = 3;
  b.height = 2;
  // Stored row 0 is the bottom image row; 9 data bytes + 3 padding bytes.
  b.pixels = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0xAA, 0xAA, 0xAA,
              10, 11, 12, 13, 14, 15, 16, 17, 18, 0xBB, 0xBB, 0xBB};
  reader_harness h(jinit_read_bmp, b.build());
  image got = h.read_all();
  ASSERT_EQ(got.width, 3u);
  ASSERT_EQ(got.height, 2u);
  EXPECT_EQ(h.compressor.input_color_space, CS_RGB);
  EXPECT_EQ(h.compressor.input_component_count, 3);
  // The top image row is stored row 1 (10 to 18), and each pixel's blue-green-red bytes come out
  // as red-green-blue: 10, 11, 12 becomes 12, 11, 10.
  EXPECT_EQ(got.pixels, (std::vector<uint8_t>{12, 11, 10, 15, 14, 13, 18, 17, 16,  //
                                               3, 2, 1, 6, 5, 4, 9, 8, 7}));
}

TEST(BmpReader, PalettesOfEveryHeaderKind) {
  struct Case {
    const char *name;
    uint32_t info_size;
    int32_t entries_used;
    int entries_in_file;
    int entry_size;
  } cases[] = {
      {"Windows, entries used 0 means 256", 40, 0, 256, 4},
      {"Windows, 16 entries used", 40, 16, 16, 4},
      {"Windows, negative count means 256", 40, -5, 256, 4},
      {"Windows 64-byte header", 64, 2, 2, 4},
      {"OS/2 always 256 entries of 3 bytes", 12, 0, 256, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    bmp_file b;
    b.info_size = c.info_size;
    b.bits = 8;
    b.width = 2;
    b.height = 1;
    b.entries_used = c.entries_used;
    b.palette = palette_of(c.entries_in_file, c.entry_size);
    // The gap means the pixels do not follow the palette directly; the reader must reach them
    // through the header's data offset.
    b.gap = {9, 9, 9};
    // Indices 1 and 0, then two padding bytes that round the 2-byte row up to 4.
    b.pixels = {1, 0, 0, 0};
    reader_harness h(jinit_read_bmp, b.build());
    image got = h.read_all();
    // Index 1 gives red 199, green 101, blue 1; index 0 gives 200, 100, 0.
    EXPECT_EQ(got.pixels, (std::vector<uint8_t>{199, 101, 1, 200, 100, 0}));
  }
}

// An index beyond the entries the file gave reads the zero-filled rest of a
// 256-entry palette: black, never memory past the palette.
TEST(BmpReader, IndexBeyondPaletteIsBlack) {
  bmp_file b;
  b.bits = 8;
  b.width = 3;
  b.entries_used = 2;
  b.palette = palette_of(2, 4);
  // Three index bytes and one padding byte; indices 2 and 255 lie past the two entries the file
  // gave.
  b.pixels = {1, 2, 255, 0};
  reader_harness h(jinit_read_bmp, b.build());
  image got = h.read_all();
  EXPECT_EQ(got.pixels, (std::vector<uint8_t>{199, 101, 1, 0, 0, 0, 0, 0, 0}));
}

TEST(BmpReader, DensityFromWindowsHeader) {
  const struct {
    int32_t x, y;
    bool set;
    uint16_t dx, dy;
  } cases[] = {{2835, 2835, true, 28, 28},
               {2835, 0, false, 0, 0},
               {0, 2835, false, 0, 0},
               {-100, 500, false, 0, 0},
               {INT32_MAX, 200, true, 65535, 2}};
  for (const auto &c : cases) {
    bmp_file b;
    b.x_per_metre = c.x;
    b.y_per_metre = c.y;
    b.pixels = {0, 0, 0, 0};
    reader_harness h(jinit_read_bmp, b.build());
    h.read_all();
    EXPECT_EQ(h.compressor.density_unit, c.set ? 2 : 0);
    EXPECT_EQ(h.compressor.x_density, c.dx);
    EXPECT_EQ(h.compressor.y_density, c.dy);
  }
}

TEST(BmpReader, TracesTheHeaderKind) {
  const struct {
    uint32_t info_size, bits;
    int code;
  } cases[] = {{40, 24, ADAPTER_MSG_BMP_TRACE_WIN24},
               {40, 8, ADAPTER_MSG_BMP_TRACE_WIN8},
               {12, 24, ADAPTER_MSG_BMP_TRACE_OS2_24},
               {12, 8, ADAPTER_MSG_BMP_TRACE_OS2_8}};
  for (const auto &c : cases) {
    bmp_file b;
    b.info_size = c.info_size;
    b.bits = c.bits;
    b.width = 7;
    b.height = 5;
    // 8-bit cases carry a full 256-entry palette sized for their header kind. Only begin_read
    // runs, so no pixel data is needed.
    b.palette = palette_of(c.bits == 8 ? 256 : 0, c.info_size == 12 ? 3 : 4);
    reader_harness h(jinit_read_bmp, b.build());
    h.reader->begin_read(&h.compressor, h.reader);
    ASSERT_EQ(h.errors.traces.size(), 1u);
    EXPECT_EQ(h.errors.traces[0], c.code);
    EXPECT_EQ(h.errors.handler.message_params.i[0], 7);
    EXPECT_EQ(h.errors.handler.message_params.i[1], 5);
  }
}

// Reading the file is a pass of its own for the progress monitor.
TEST(BmpReader, CountsItsPassInTheProgressMonitor) {
  struct monitor_log {
    adapter_progress_monitor monitor;
    std::vector<int32_t> done;
  } log{};
  // The cast back to monitor_log relies on common->progress pointing at log.monitor.pub and on
  // that sitting at the start of log.
  log.monitor.pub.on_progress = [](jpeg_common *common) {
    auto *l = reinterpret_cast<monitor_log *>(common->progress);
    l->done.push_back(l->monitor.pub.units_done);
    EXPECT_EQ(l->monitor.pub.units_total, 3);
  };
  bmp_file b;
  b.height = 3;
  // Three one-pixel 24-bit rows, each padded from 3 bytes to 4, give 12 bytes.
  b.pixels = std::vector<uint8_t>(12, 0);
  reader_harness h(jinit_read_bmp, b.build());
  h.compressor.progress = &log.monitor.pub;
  h.begin();
  EXPECT_EQ(log.monitor.extra_passes_total, 1);
  EXPECT_EQ(log.monitor.extra_passes_done, 0);
  h.read_rows_after_begin();
  EXPECT_EQ(log.monitor.extra_passes_done, 1);
  // units_done is reported before each of the three rows, so the counts run 0, 1, 2 against a
  // total of 3.
  EXPECT_EQ(log.done, (std::vector<int32_t>{0, 1, 2}));
}

// Hostile files: each must end in its error, never read or write outside a
// buffer.
TEST(BmpReader, RefusesHostileFiles) {
  // The base file is 2x2 at 24 bits: two rows of 6 bytes padded to 8, so 16 pixel bytes. Each case
  // edits it before building.
  auto with = [](auto change) {
    bmp_file b;
    b.width = 2;
    b.height = 2;
    b.pixels = std::vector<uint8_t>(16, 7);
    change(b);
    return b.build();
  };
  // An 8-bit variant with a full 1024-byte palette and two 4-byte rows of index 3.
  auto mapped = [](bmp_file &b) {
    b.bits = 8;
    b.palette = palette_of(256, 4);
    b.pixels = std::vector<uint8_t>(8, 3);
  };
  auto cut = [](std::vector<uint8_t> f, size_t keep) {
    f.resize(keep);
    return f;
  };
  // The unedited file: 14 + 40 header bytes followed by the 16 pixel bytes.
  const std::vector<uint8_t> good = with([](bmp_file &) {});
  const struct {
    const char *name;
    std::vector<uint8_t> file;
    int code;
  } cases[] = {
      {"empty", {}, 43},
      {"file header cut", cut(good, 10), 43},
      {"info header size cut", cut(good, 16), 43},
      {"info header cut", cut(good, 30), 43},
      {"control: a valid file", good, 0},
      {"BA signature", [&] { auto f = good; f[1] = 'A'; return f; }(), ADAPTER_MSG_BMP_SIGNATURE},
      {"info size 11", with([](bmp_file &b) { b.info_size = 11; }), ADAPTER_MSG_BMP_BAD_HEADER},
      {"info size 52", with([](bmp_file &b) { b.info_size = 52; }), ADAPTER_MSG_BMP_BAD_HEADER},
      {"info size 108", with([](bmp_file &b) { b.info_size = 108; }), ADAPTER_MSG_BMP_BAD_HEADER},
      {"info size 0xFFFFFFFF", with([](bmp_file &b) { b.info_size = 0xFFFFFFFF; }),
       ADAPTER_MSG_BMP_BAD_HEADER},
      {"1 bit", with([](bmp_file &b) { b.bits = 1; }), ADAPTER_MSG_BMP_BIT_DEPTH},
      {"4 bits", with([](bmp_file &b) { b.bits = 4; }), ADAPTER_MSG_BMP_BIT_DEPTH},
      {"16 bits", with([](bmp_file &b) { b.bits = 16; }), ADAPTER_MSG_BMP_BIT_DEPTH},
      {"32 bits", with([](bmp_file &b) { b.bits = 32; }), ADAPTER_MSG_BMP_BIT_DEPTH},
      {"OS/2 16 bits", with([](bmp_file &b) { b.info_size = 12; b.bits = 16; }),
       ADAPTER_MSG_BMP_BIT_DEPTH},
      {"2 planes", with([](bmp_file &b) { b.planes = 2; }), ADAPTER_MSG_BMP_PLANES},
      {"OS/2 2 planes", with([](bmp_file &b) { b.info_size = 12; b.planes = 2; }),
       ADAPTER_MSG_BMP_PLANES},
      {"run-length 8-bit", with([&](bmp_file &b) { mapped(b); b.compression = 1; }),
       ADAPTER_MSG_BMP_COMPRESSED},
      {"width 0", with([](bmp_file &b) { b.width = 0; }), ADAPTER_MSG_BMP_BAD_HEADER},
      {"height 0", with([](bmp_file &b) { b.height = 0; }), ADAPTER_MSG_BMP_BAD_HEADER},
      {"negative width", with([](bmp_file &b) { b.width = -2; }), ADAPTER_MSG_BMP_BAD_HEADER},
      {"negative (top-down) height", with([](bmp_file &b) { b.height = -2; }),
       ADAPTER_MSG_BMP_BAD_HEADER},
      {"height INT32_MIN", with([](bmp_file &b) { b.height = INT32_MIN; }),
       ADAPTER_MSG_BMP_BAD_HEADER},
      {"width 65501", with([](bmp_file &b) { b.width = 65501; }), ADAPTER_MSG_BMP_BAD_HEADER},
      {"height 65501", with([](bmp_file &b) { b.height = 65501; }), ADAPTER_MSG_BMP_BAD_HEADER},
      {"width whose row bytes overflow", with([](bmp_file &b) { b.width = 0x55555556; }),
       ADAPTER_MSG_BMP_BAD_HEADER},
      {"width INT32_MAX", with([](bmp_file &b) { b.width = INT32_MAX; }),
       ADAPTER_MSG_BMP_BAD_HEADER},
      {"OS/2 width 0", with([](bmp_file &b) { b.info_size = 12; b.width = 0; }),
       ADAPTER_MSG_BMP_BAD_HEADER},
      {"OS/2 width 65535", with([](bmp_file &b) { b.info_size = 12; b.width = 65535; }),
       ADAPTER_MSG_BMP_BAD_HEADER},
      {"257 palette entries", with([&](bmp_file &b) { mapped(b); b.entries_used = 257; }),
       ADAPTER_MSG_BMP_PALETTE_COUNT},
      {"INT32_MAX palette entries",
       with([&](bmp_file &b) { mapped(b); b.entries_used = INT32_MAX; }),
       ADAPTER_MSG_BMP_PALETTE_COUNT},
      {"data offset inside the info header", with([](bmp_file &b) { b.offset_delta = -1; }),
       ADAPTER_MSG_BMP_BAD_HEADER},
      {"data offset 0", with([](bmp_file &b) { b.offset_delta = -54; }),
       ADAPTER_MSG_BMP_BAD_HEADER},
      {"data offset inside the palette", with([&](bmp_file &b) { mapped(b); b.offset_delta = -4; }),
       ADAPTER_MSG_BMP_BAD_HEADER},
      {"palette cut", cut(with(mapped), 54 + 500), 43},
      {"gap past the end", with([](bmp_file &b) { b.pixels.clear(); b.offset_delta = 100; }), 43},
      {"data offset 0xFFFFFFFF", with([](bmp_file &b) { b.offset_delta = 0xFFFFFFFFll - 54; }), 43},
      {"pixel data one byte short", cut(good, good.size() - 1), 43},
      {"no pixel data", cut(good, 54), 43},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Each file must give exactly its code, and the valid control file must read with 0.
    EXPECT_EQ(read_error(jinit_read_bmp, c.file), c.code);
  }
}

}  // namespace
