/*
 * Tests read_color_map by building GIF and PPM colour-map files in memory, feeding each through a
 * temporary stream to a freshly created decompressor, and reading the resulting colormap back as
 * RGB triples in table order. map_harness owns both the error recorder and the decompressor, and
 * every check uses a new harness. Failures surface as codec_error exceptions whose code the
 * refusal test compares.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "support/image_files.h"

using namespace testing_support;

namespace {

using color = std::array<uint8_t, 3>;

struct map_harness {
  error_recorder errors;
  jpeg_decompressor d;
  map_harness() {
    // Zeroing comes first, so every field the test never sets starts at zero.
    std::memset(&d, 0, sizeof(d));
    adapter_install_messages(&errors.handler);
    // The handler is attached before jpeg_create_decompress, so any error raised during creation
    // already reaches the recorder.
    d.error_handler = &errors.handler;
    jpeg_create_decompress(&d);
  }
  ~map_harness() { jpeg_destroy_decompress(&d); }
  std::vector<color> read(const std::vector<uint8_t> &bytes) {
    temp_stream file(bytes);
    read_color_map(&d, file.file);
    std::vector<color> out;
    // The colormap is stored component-major, as colormap[component][entry]; this loop transposes
    // the first colormap_size entries into one triple per entry.
    for (int i = 0; i < d.colormap_size; i++)
      out.push_back({d.colormap[0][i], d.colormap[1][i], d.colormap[2][i]});
    return out;
  }
};

std::vector<uint8_t> gif_with_table(uint8_t flags, const std::vector<uint8_t> &table) {
  // The GIF header is 13 bytes: the signature, a width and height of 10 each as little-endian
  // pairs, the flags byte and two more bytes. The colour table follows directly. In the GIF
  // format, flag bit 7 marks a global table and the low three bits n give 2^(n+1) entries.
  std::vector<uint8_t> f = {'G', 'I', 'F', '8', '9', 'a', 10, 0, 10, 0, flags, 0, 0};
  for (uint8_t b : table) f.push_back(b);
  return f;
}

std::vector<uint8_t> bytes_of(const std::string &text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

TEST(ColormapReader, GifGlobalTable) {
  std::vector<uint8_t> table;
  // Entry i is (i, 255-i, 7), so the first and last entries differ in every position they are
  // checked.
  for (int i = 0; i < 256; i++) {
    table.push_back(static_cast<uint8_t>(i));
    table.push_back(static_cast<uint8_t>(255 - i));
    table.push_back(7);
  }
  map_harness h;
  // Flags 0xF7 set the table bit with size bits 7, giving 2^8 = 256 entries, which is 768 bytes.
  std::vector<color> got = h.read(gif_with_table(0xF7, table));
  ASSERT_EQ(got.size(), 256u);
  EXPECT_EQ(got[0], (color{0, 255, 7}));
  EXPECT_EQ(got[255], (color{255, 0, 7}));

  map_harness two;
  // Flags 0x80 give 2^1 = 2 entries (6 bytes), so the trailing 99 lies past the table and is not
  // read.
  EXPECT_EQ(two.read(gif_with_table(0x80, {1, 2, 3, 4, 5, 6, 99})),
            (std::vector<color>{{1, 2, 3}, {4, 5, 6}}));
  // Repeated colours are kept once, in order of first appearance.
  map_harness repeated;
  // Flags 0x81 give 4 entries, but only two distinct colours are among them.
  EXPECT_EQ(repeated.read(gif_with_table(0x81, {1, 1, 1, 2, 2, 2, 1, 1, 1, 2, 2, 2})),
            (std::vector<color>{{1, 1, 1}, {2, 2, 2}}));
}

TEST(ColormapReader, PpmImages) {
  // A 16x16 binary image drawn with three colours.
  std::vector<uint8_t> ppm = bytes_of("P6\n16 16\n255\n");
  const color drawn[3] = {{9, 8, 7}, {0, 0, 0}, {255, 1, 2}};
  for (int i = 0; i < 256; i++) {
    // Pixels 0 to 4 use drawn[0]. From 5 to 99 the index alternates as (i&1)+1, so pixel 5 gives
    // drawn[2] and pixel 6 gives drawn[1]. From 100 on, every pixel uses drawn[1]. That puts
    // (255,1,2) before (0,0,0) in order of first appearance.
    const color &c = drawn[i < 5 ? 0 : i < 100 ? (i & 1) + 1 : 1];
    ppm.insert(ppm.end(), c.begin(), c.end());
  }
  map_harness h;
  EXPECT_EQ(h.read(ppm), (std::vector<color>{{9, 8, 7}, {255, 1, 2}, {0, 0, 0}}));

  // Comments between numbers and directly after digits read like spaces.
  map_harness text;
  // The width reads as 2 even though '#' follows its digit directly, and the file ends inside a
  // comment after the last sample.
  EXPECT_EQ(text.read(bytes_of("P3\n# size\n2#w\n1 255#max\n1 2 3\n# next\n4 5 6#end")),
            (std::vector<color>{{1, 2, 3}, {4, 5, 6}}));
}

TEST(ColormapReader, RefusesBadFiles) {
  // The green byte i>>8 makes colour 256 equal to (0,1,0), so all 257 colours are distinct even
  // though the red byte wraps to 0.
  std::vector<uint8_t> colors257 = bytes_of("P6 257 1 255\n");
  for (int i = 0; i < 257; i++) {
    colors257.push_back(static_cast<uint8_t>(i));
    colors257.push_back(static_cast<uint8_t>(i >> 8));
    colors257.push_back(0);
  }
  std::string text257 = "P3 257 1 255\n";
  // Same 257 distinct colours as the binary file, written as P3 text.
  for (int i = 0; i < 257; i++) text257 += std::to_string(i % 256) + " " + std::to_string(i / 256) + " 0\n";
  const struct {
    const char *name;
    std::vector<uint8_t> file;
    int code;
  } cases[] = {
      {"empty", {}, ADAPTER_MSG_BAD_COLORMAP_FILE},
      {"unknown first byte", bytes_of("BM"), ADAPTER_MSG_BAD_COLORMAP_FILE},
      {"GIF signature", bytes_of("GIX89a\x0a\x00\x0a\x00\x80\x00\x00"), ADAPTER_MSG_BAD_COLORMAP_FILE},
      {"GIF header cut", bytes_of("GIF89a"), ADAPTER_MSG_BAD_COLORMAP_FILE},
      {"GIF without global table", gif_with_table(0x77, std::vector<uint8_t>(768, 1)),
       ADAPTER_MSG_BAD_COLORMAP_FILE},
      {"GIF table cut", gif_with_table(0x81, {1, 2, 3, 4, 5}), ADAPTER_MSG_BAD_COLORMAP_FILE},
      {"PPM maxval 65535", bytes_of("P6 1 1 65535\n\x01\x02\x03\x04\x05\x06"),
       ADAPTER_MSG_BAD_COLORMAP_FILE},
      {"PPM maxval 15", bytes_of("P3 1 1 15\n1 2 3"), ADAPTER_MSG_BAD_COLORMAP_FILE},
      {"PPM width 0", bytes_of("P6 0 1 255\n"), ADAPTER_MSG_BAD_COLORMAP_FILE},
      {"PPM height 0", bytes_of("P6 1 0 255\n"), ADAPTER_MSG_BAD_COLORMAP_FILE},
      {"PGM", bytes_of("P5 1 1 255\n\x01"), ADAPTER_MSG_BAD_COLORMAP_FILE},
      {"header not numeric", bytes_of("P6 1 x 255\n"), ADAPTER_MSG_BAD_COLORMAP_FILE},
      {"header ends", bytes_of("P6 1 1"), ADAPTER_MSG_BAD_COLORMAP_FILE},
      {"binary pixels cut", bytes_of("P6 2 1 255\n\x01\x02\x03\x04"), ADAPTER_MSG_BAD_COLORMAP_FILE},
      {"text pixels cut", bytes_of("P3 2 1 255\n1 2 3 4"), ADAPTER_MSG_BAD_COLORMAP_FILE},
      {"text sample above 255", bytes_of("P3 1 1 255\n1 256 3"), ADAPTER_MSG_BAD_COLORMAP_FILE},
      {"enormous size, little data", bytes_of("P6 65535 65535 255\n\x01\x02\x03"),
       ADAPTER_MSG_BAD_COLORMAP_FILE},
      {"257 binary colours", colors257, 57},
      {"257 text colours", bytes_of(text257), 57},
  };
  // Each case gets a new harness. A read that returns without throwing counts as a failure,
  // because every file listed must be refused.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    map_harness h;
    try {
      h.read(c.file);
      ADD_FAILURE() << "no error";
    } catch (const codec_error &e) {
      EXPECT_EQ(e.code, c.code) << e.what();
      if (c.code == 57) {
        // Besides code 57, the cases with 257 colours expect the first message parameter to be
        // 256.
        EXPECT_EQ(h.errors.handler.message_params.i[0], 256);
      }
    }
  }
}

}  // namespace
