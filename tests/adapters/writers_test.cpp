// Exact bytes of each writer's files, with the decompressor's output fields
// filled by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "adapters/image_writers.h"
#include "support/image_files.h"

using namespace testing_support;

namespace {

// Wraps the given bytes as an image without checking that their count equals width * height *
// components; the colour-map tests pass one index per pixel with components 1 while the
// decompressor is described as RGB.
image pixels_of(uint32_t width, uint32_t height, int components, std::vector<uint8_t> data) {
  image img;
  img.width = width;
  img.height = height;
  img.components = components;
  img.pixels = std::move(data);
  return img;
}

// Sets each byte to its own position modulo `modulo`, so each written byte can be traced back,
// e.g. counting_image(3, 2, 3) holds 0..17 and counting_image(3, 2, 1, 16) holds 0..5. The size is
// computed in size_t from the first factor on, so large dimensions do not wrap at 32 bits.
image counting_image(uint32_t width, uint32_t height, int components, int modulo = 256) {
  image img;
  img.width = width;
  img.height = height;
  img.components = components;
  img.pixels.resize(size_t{width} * height * components);
  for (size_t i = 0; i < img.pixels.size(); i++) img.pixels[i] = static_cast<uint8_t>(i % modulo);
  return img;
}

// Builds an expected file from a header's text followed by raw sample bytes.
std::vector<uint8_t> bytes_of(const std::string &text, std::vector<uint8_t> after = {}) {
  std::vector<uint8_t> v(text.begin(), text.end());
  v.insert(v.end(), after.begin(), after.end());
  return v;
}

// The caller must keep from + count within v.size(); the iterator arithmetic does no bounds check.
std::vector<uint8_t> slice(const std::vector<uint8_t> &v, size_t from, size_t count) {
  return std::vector<uint8_t>(v.begin() + static_cast<long>(from),
                              v.begin() + static_cast<long>(from + count));
}

uint32_t le32(const std::vector<uint8_t> &v, size_t at) {
  // Reads a little-endian 32-bit field; the top byte is widened to uint32_t before its shift
  // because a promoted int cannot hold values of 0x80 and above shifted left by 24.
  return v[at] | v[at + 1] << 8 | v[at + 2] << 16 | static_cast<uint32_t>(v[at + 3]) << 24;
}

// A colormap of n colours: entry i = (i, 2i, 255 - i), or gray i * 3.
std::vector<std::vector<uint8_t>> test_map(int n, bool gray = false) {
  // One row per colour component, indexed [component][entry]; e.g. test_map(200) entry 199 is
  // (199, 142, 56), since 2 * 199 = 398 wraps to 142 in the uint8_t cast.
  std::vector<std::vector<uint8_t>> rows(gray ? 1 : 3);
  for (int i = 0; i < n; i++) {
    if (gray) {
      rows[0].push_back(static_cast<uint8_t>(i * 3));
    } else {
      rows[0].push_back(static_cast<uint8_t>(i));
      rows[1].push_back(static_cast<uint8_t>(2 * i));
      rows[2].push_back(static_cast<uint8_t>(255 - i));
    }
  }
  return rows;
}

// Returns the code of a codec_error thrown by run, or 0 when run finishes; other exception types
// pass through.
template <typename F>
int error_code_of(F run) {
  try {
    run();
  } catch (const codec_error &e) {
    return e.code;
  }
  return 0;
}

// ---- PPM ----

TEST(PpmWriter, HeaderAndRows) {
  writer_harness h;
  h.describe(2, 1, CS_RGB, 3);
  image_writer *w = tessera::make_ppm_writer(&h.decompressor, hand_output_dimensions);
  // The PPM writer takes one row per write_rows call.
  EXPECT_EQ(w->buffer_rows, 1u);
  std::vector<uint8_t> file = h.write_all(w, pixels_of(2, 1, 3, {1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(file, bytes_of("P6\n2 1\n255\n", {1, 2, 3, 4, 5, 6}));

  writer_harness g;
  g.describe(3, 2, CS_GRAYSCALE, 1);
  w = tessera::make_ppm_writer(&g.decompressor, hand_output_dimensions);
  file = g.write_all(w, counting_image(3, 2, 1));
  // One-component grayscale takes the P5 form, one byte per pixel.
  EXPECT_EQ(file, bytes_of("P5\n3 2\n255\n", {0, 1, 2, 3, 4, 5}));
}

TEST(PpmWriter, QuantizedOutputIsWrittenAsColours) {
  writer_harness g;
  g.describe(4, 1, CS_GRAYSCALE, 1);
  // A gray colormap maps index i to level rows[0][i]; the writer outputs levels, not indexes, so
  // pixel 3 becomes 255.
  g.set_colormap({{0, 85, 170, 255}});
  image_writer *w = tessera::make_ppm_writer(&g.decompressor, hand_output_dimensions);
  EXPECT_EQ(g.write_all(w, pixels_of(4, 1, 1, {3, 0, 2, 1})),
            bytes_of("P5\n4 1\n255\n", {255, 0, 170, 85}));

  writer_harness c;
  c.describe(2, 1, CS_RGB, 3);
  // For colour output each index is looked up in all three rows: index 9 gives (9, 18, 246), index
  // 1 gives (1, 2, 254).
  c.set_colormap(test_map(10));
  w = tessera::make_ppm_writer(&c.decompressor, hand_output_dimensions);
  EXPECT_EQ(c.write_all(w, pixels_of(2, 1, 1, {9, 1})),
            bytes_of("P6\n2 1\n255\n", {9, 18, 246, 1, 2, 254}));
}

TEST(Writers, RefuseColourSpacesTheyCannotHold) {
  for (color_space space : {CS_YCBCR, CS_CMYK, CS_UNKNOWN}) {
    // The component count follows the space: four for CMYK, two for the unknown space, three for
    // YCbCr.
    int components = space == CS_CMYK ? 4 : space == CS_UNKNOWN ? 2 : 3;
    {
      // PPM and Targa refuse when the header is due, after creation.
      writer_harness h;
      h.describe(2, 2, space, components);
      image_writer *w = tessera::make_ppm_writer(&h.decompressor, hand_output_dimensions);
      // The writer gets the harness's output file directly, because begin_write is called here
      // without write_all.
      w->image_file = h.output.file;
      EXPECT_EQ(error_code_of([&] { w->begin_write(&h.decompressor, w); }),
                ADAPTER_MSG_PPM_OUT_COLORSPACE);
    }
    {
      writer_harness h;
      h.describe(2, 2, space, components);
      image_writer *w = tessera::make_targa_writer(&h.decompressor, hand_output_dimensions);
      w->image_file = h.output.file;
      EXPECT_EQ(error_code_of([&] { w->begin_write(&h.decompressor, w); }),
                ADAPTER_MSG_TGA_OUT_COLORSPACE);
    }
    {
      writer_harness h;
      h.describe(2, 2, space, components);
      // BMP and GIF check the colour space inside their make_ functions, so the creation call
      // itself throws.
      EXPECT_EQ(error_code_of([&] { tessera::make_bmp_writer(&h.decompressor, 0, hand_output_dimensions); }),
                ADAPTER_MSG_BMP_OUT_COLORSPACE);
    }
    {
      writer_harness h;
      h.describe(2, 2, space, components);
      EXPECT_EQ(error_code_of([&] { tessera::make_gif_writer(&h.decompressor, hand_output_dimensions); }),
                ADAPTER_MSG_GIF_OUT_COLORSPACE);
    }
  }
}

// A full disk ends in the write error: for PPM, BMP and Targa once, at the
// end, through the stream's error flag; GIF checks each sub-block too.
TEST(Writers, WriteErrorsAreCaught) {
  using maker = image_writer *(*)(jpeg_decompressor *);
  // only_at_end marks writers whose failure must not surface before end_write; at_end turns true
  // only after all 64 rows went through write_rows.
  const struct {
    maker make;
    bool only_at_end;
  } cases[] = {
      {[](jpeg_decompressor *d) { return tessera::make_ppm_writer(d, hand_output_dimensions); }, true},
      {[](jpeg_decompressor *d) { return tessera::make_bmp_writer(d, 0, hand_output_dimensions); }, true},
      {[](jpeg_decompressor *d) { return tessera::make_targa_writer(d, hand_output_dimensions); }, true},
      {[](jpeg_decompressor *d) { return tessera::make_gif_writer(d, hand_output_dimensions); }, false},
  };
  for (const auto &c : cases) {
    // On Linux, opening /dev/full succeeds but every write fails with ENOSPC, so output fails as
    // soon as it is flushed.
    FILE *full = std::fopen("/dev/full", "wb");
    // GTEST_SKIP returns from the whole test, so the remaining cases are skipped too.
    if (full == nullptr) GTEST_SKIP() << "no /dev/full";
    writer_harness h;
    h.describe(64, 64, CS_GRAYSCALE, 1);
    image_writer *w = c.make(&h.decompressor);
    w->image_file = full;
    // Any virtual arrays the writer requested at creation are realized before the first row, since
    // the test drives begin_write and write_rows itself.
    h.decompressor.memory->realize_virtual_arrays(h.common());
    bool at_end = false;
    int code = error_code_of([&] {
      w->begin_write(&h.decompressor, w);
      for (int y = 0; y < 64; y++) {
        // Each row is 64 gray samples of value 7, placed straight into the writer's row buffer.
        std::memset(w->buffer[0], 7, 64);
        w->write_rows(&h.decompressor, w, 1);
      }
      at_end = true;
      w->end_write(&h.decompressor, w);
    });
    // Each writer must report the same code for the failed write.
    EXPECT_EQ(code, 37);
    EXPECT_TRUE(at_end || !c.only_at_end);
    std::fclose(full);
  }
}

// ---- BMP ----

TEST(BmpWriter, TwentyFourBitWindowsFile) {
  writer_harness h;
  h.describe(3, 2, CS_RGB, 3);
  // Density unit 2 lets x_density and y_density reach the header's resolution fields; with unit 1,
  // as the density test below checks, they stay zero.
  h.decompressor.density_unit = 2;
  h.decompressor.x_density = 72;
  h.decompressor.y_density = 30;
  image_writer *w = tessera::make_bmp_writer(&h.decompressor, 0, hand_output_dimensions);
  std::vector<uint8_t> file = h.write_all(w, counting_image(3, 2, 3));
  // 78 bytes = the 54-byte header plus two rows of 12 bytes: each row's 9 sample bytes are padded
  // up to a multiple of four.
  ASSERT_EQ(file.size(), 78u);
  std::vector<uint8_t> header = {'B', 'M', 78, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0,  //
                                 40, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 1, 0, 24, 0,
                                 0, 0, 0, 0, 0, 0, 0, 0, 0x20, 0x1C, 0, 0, 0xB8, 0x0B, 0, 0,
                                 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(slice(file, 0, 54), header);
  // Bottom row first, blue-green-red, three padding bytes.
  EXPECT_EQ(slice(file, 54, 24), (std::vector<uint8_t>{11, 10, 9, 14, 13, 12, 17, 16, 15, 0, 0, 0,
                                                        2, 1, 0, 5, 4, 3, 8, 7, 6, 0, 0, 0}));
}

TEST(BmpWriter, PalettesAndHeaderKinds) {
  struct Case {
    const char *name;
    jbool os2;
    color_space space;
    int colors;  // 0: unquantized
    // header_size is the pixel-data offset read at byte 10: 14 + 40 + 256 * 4 = 1078 for Windows,
    // 14 + 12 + 256 * 3 = 794 for OS/2; file_size adds two rows of 4 bytes, three indexes plus one
    // padding byte.
    uint32_t header_size, file_size;
  } cases[] = {
      {"Windows grayscale", 0, CS_GRAYSCALE, 0, 1078, 1086},
      {"OS/2 grayscale", 1, CS_GRAYSCALE, 0, 794, 802},
      {"Windows, 100 colours", 0, CS_RGB, 100, 1078, 1086},
      {"OS/2, 100 colours", 1, CS_RGB, 100, 794, 802},
      {"Windows, quantized gray", 0, CS_GRAYSCALE, 16, 1078, 1086},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    writer_harness h;
    h.describe(3, 2, c.space, c.space == CS_RGB ? 3 : 1);
    // Grayscale maps use the one-row form of test_map, so entry i is level 3i.
    if (c.colors != 0) h.set_colormap(test_map(c.colors, c.space == CS_GRAYSCALE));
    image_writer *w = tessera::make_bmp_writer(&h.decompressor, c.os2, hand_output_dimensions);
    std::vector<uint8_t> file = h.write_all(w, counting_image(3, 2, 1, 16));
    ASSERT_EQ(file.size(), c.file_size);
    EXPECT_EQ(le32(file, 2), c.file_size);
    EXPECT_EQ(le32(file, 10), c.header_size);
    // The info-header size at byte 14 tells the two kinds apart: 12 for OS/2, 40 for Windows.
    EXPECT_EQ(le32(file, 14), c.os2 ? 12u : 40u);
    size_t entry = c.os2 ? 3 : 4;
    size_t palette = 14 + (c.os2 ? 12 : 40);
    if (c.os2) {
      // The OS/2 header holds 16-bit fields: width 3, height 2, one plane, 8 bits per pixel.
      EXPECT_EQ(slice(file, 18, 8), (std::vector<uint8_t>{3, 0, 2, 0, 1, 0, 8, 0}));
    } else {
      // The Windows header gives 8 bits per pixel at byte 28 and 256 colours used at byte 46, even
      // when the map holds only 16 or 100.
      EXPECT_EQ(file[28], 8);
      EXPECT_EQ(le32(file, 46), 256u);
    }
    // The palette always has 256 entries, stored blue-green-red with a zero fourth byte in the
    // Windows form; unquantized gray gets a ramp and entries past the map's size are black. E.g.
    // entry 1 of test_map(100) is stored 254, 2, 1.
    for (int i = 0; i < 256; i++) {
      std::vector<uint8_t> expected;
      if (c.colors == 0)
        expected = {uint8_t(i), uint8_t(i), uint8_t(i)};
      else if (i >= c.colors)
        expected = {0, 0, 0};
      else if (c.space == CS_GRAYSCALE)
        expected = {uint8_t(i * 3), uint8_t(i * 3), uint8_t(i * 3)};
      else
        expected = {uint8_t(255 - i), uint8_t(2 * i), uint8_t(i)};
      if (!c.os2) expected.push_back(0);
      ASSERT_EQ(slice(file, palette + i * entry, entry), expected) << i;
    }
    // Indexes as stored, bottom row first, one padding byte.
    EXPECT_EQ(slice(file, c.header_size, 8), (std::vector<uint8_t>{3, 4, 5, 0, 0, 1, 2, 0}));
  }
}

TEST(BmpWriter, DensityOnlyInDotsPerCentimetre) {
  writer_harness h;
  h.describe(1, 1, CS_RGB, 3);
  h.decompressor.density_unit = 1;
  h.decompressor.x_density = 72;
  h.decompressor.y_density = 72;
  image_writer *w = tessera::make_bmp_writer(&h.decompressor, 0, hand_output_dimensions);
  std::vector<uint8_t> file = h.write_all(w, counting_image(1, 1, 3));
  // Unit 1 gives no resolution: both 32-bit fields, at bytes 38 and 42, are zero.
  EXPECT_EQ(le32(file, 38), 0u);
  EXPECT_EQ(le32(file, 42), 0u);
}

// The file size must fit the header's 32-bit field; refused at creation,
// before anything is sized.
TEST(BmpWriter, RefusesFilesBeyondFourGigabytes) {
  // RGB rows of 65500 * 3 = 196500 bytes need no padding; 54 + 196500 * 21857 = 4,294,900,554 fits
  // under 2^32 - 1 = 4,294,967,295, while one row more gives 4,295,097,054.
  const struct {
    uint32_t width, height;
    color_space space;
    int code;
  } cases[] = {
      {65500, 65500, CS_RGB, ADAPTER_MSG_BMP_OUT_TOO_BIG},
      {65500, 21858, CS_RGB, ADAPTER_MSG_BMP_OUT_TOO_BIG},  // 54 + 196500 * 21858 > 2^32 - 1
      {65500, 21857, CS_RGB, 0},
      {65500, 65500, CS_GRAYSCALE, 0},  // 1078 + 65500 * 65500 fits
  };
  for (const auto &c : cases) {
    writer_harness h;
    h.describe(c.width, c.height, c.space, c.space == CS_RGB ? 3 : 1);
    // A code of 0 means make_bmp_writer returned normally.
    EXPECT_EQ(error_code_of([&] { tessera::make_bmp_writer(&h.decompressor, 0, hand_output_dimensions); }),
              c.code)
        << c.height;
  }
}

TEST(BmpWriter, CountsItsPassInTheProgressMonitor) {
  // monitor comes first in monitor_log so that the callback can cast common->progress, which
  // points at log.monitor.pub, back to the whole log; this needs pub at offset zero of
  // adapter_progress_monitor.
  struct monitor_log {
    adapter_progress_monitor monitor;
    std::vector<int32_t> done;
  } log{};
  log.monitor.pub.on_progress = [](jpeg_common *common) {
    auto *l = reinterpret_cast<monitor_log *>(common->progress);
    l->done.push_back(l->monitor.pub.units_done);
  };
  writer_harness h;
  h.decompressor.progress = &log.monitor.pub;
  h.describe(2, 3, CS_GRAYSCALE, 1);
  image_writer *w = tessera::make_bmp_writer(&h.decompressor, 0, hand_output_dimensions);
  // The BMP writer registers its extra pass at creation, before any row is written.
  EXPECT_EQ(log.monitor.extra_passes_total, 1);
  h.write_all(w, counting_image(2, 3, 1));
  EXPECT_EQ(log.monitor.extra_passes_done, 1);
  // Three rows give three callbacks, which record units_done as 0, 1 and 2.
  EXPECT_EQ(log.done, (std::vector<int32_t>{0, 1, 2}));
}

// ---- Targa ----

TEST(TargaWriter, Files) {
  writer_harness h;
  h.describe(2, 2, CS_RGB, 3);
  image_writer *w = tessera::make_targa_writer(&h.decompressor, hand_output_dimensions);
  std::vector<uint8_t> file = h.write_all(w, counting_image(2, 2, 3));
  // An 18-byte header, then the top row first in blue-green-red order: pixel (0, 1, 2) becomes 2,
  // 1, 0.
  EXPECT_EQ(file, (std::vector<uint8_t>{0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2, 0, 24, 32,  //
                                         2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9}));

  writer_harness g;
  g.describe(3, 1, CS_GRAYSCALE, 1);
  w = tessera::make_targa_writer(&g.decompressor, hand_output_dimensions);
  // Grayscale uses image type 3 at byte 2 and 8 bits per pixel.
  EXPECT_EQ(g.write_all(w, counting_image(3, 1, 1)),
            (std::vector<uint8_t>{0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 1, 0, 8, 32, 0, 1, 2}));

  // Quantized gray has no colour-mapped form here: the levels are written.
  writer_harness q;
  q.describe(3, 1, CS_GRAYSCALE, 1);
  q.set_colormap(test_map(16, true));
  w = tessera::make_targa_writer(&q.decompressor, hand_output_dimensions);
  // Indexes 15, 0 and 2 become levels 45, 0 and 6 of the gray map, under the same header as plain
  // gray.
  EXPECT_EQ(q.write_all(w, pixels_of(3, 1, 1, {15, 0, 2})),
            (std::vector<uint8_t>{0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 1, 0, 8, 32, 45, 0, 6}));

  writer_harness m;
  m.describe(2, 1, CS_RGB, 3);
  // A colour map gives a colour-mapped file: map type 1, image type 1 and 200 entries of 24 bits
  // after the header, then one index byte per pixel, hence 18 + 600 + 2 bytes.
  m.set_colormap(test_map(200));
  w = tessera::make_targa_writer(&m.decompressor, hand_output_dimensions);
  file = m.write_all(w, pixels_of(2, 1, 1, {199, 7}));
  ASSERT_EQ(file.size(), 18u + 600u + 2u);
  EXPECT_EQ(slice(file, 0, 18),
            (std::vector<uint8_t>{0, 1, 1, 0, 0, 200, 0, 24, 0, 0, 0, 0, 2, 0, 1, 0, 8, 32}));
  // Map entries are stored blue-green-red: entry 0, (0, 0, 255), becomes 255, 0, 0.
  EXPECT_EQ(slice(file, 18, 6), (std::vector<uint8_t>{255, 0, 0, 254, 2, 1}));
  // Entry 199, (199, 142, 56), stored reversed.
  EXPECT_EQ(slice(file, 18 + 3 * 199, 3), (std::vector<uint8_t>{56, 142, 199}));
  EXPECT_EQ(slice(file, 618, 2), (std::vector<uint8_t>{199, 7}));
}

// Targa and GIF refuse 257 colours at begin_write, BMP only once the image is written through
// write_all.
TEST(Writers, RefuseMoreThan256Colours) {
  {
    writer_harness h;
    h.describe(1, 1, CS_RGB, 3);
    h.set_colormap(test_map(257));
    image_writer *w = tessera::make_targa_writer(&h.decompressor, hand_output_dimensions);
    w->image_file = h.output.file;
    EXPECT_EQ(error_code_of([&] { w->begin_write(&h.decompressor, w); }),
              ADAPTER_MSG_TOO_MANY_COLORS);
    // The colour count reaches the handler as the message's first integer parameter.
    EXPECT_EQ(h.errors.handler.message_params.i[0], 257);
  }
  {
    writer_harness h;
    h.describe(1, 1, CS_RGB, 3);
    h.set_colormap(test_map(257));
    image_writer *w = tessera::make_gif_writer(&h.decompressor, hand_output_dimensions);
    w->image_file = h.output.file;
    EXPECT_EQ(error_code_of([&] { w->begin_write(&h.decompressor, w); }),
              ADAPTER_MSG_TOO_MANY_COLORS);
  }
  {
    writer_harness h;
    h.describe(1, 1, CS_RGB, 3);
    h.set_colormap(test_map(257));
    image_writer *w = tessera::make_bmp_writer(&h.decompressor, 0, hand_output_dimensions);
    EXPECT_EQ(error_code_of([&] { h.write_all(w, pixels_of(1, 1, 1, {0})); }),
              ADAPTER_MSG_TOO_MANY_COLORS);
  }
}

// ---- GIF ----

// The parts of a GIF file this writer makes, and its codes unpacked.
struct gif_parts {
  std::vector<uint8_t> screen;  // 13 bytes
  // The global colour table, its length taken from the screen descriptor's flags.
  std::vector<uint8_t> table;
  std::vector<uint8_t> descriptor;  // 10 bytes
  // The minimum code size byte in front of the image data.
  int code_size = 0;
  // Length of each data sub-block, in file order.
  std::vector<size_t> block_lengths;
  // Codes read back at a fixed width of code_size + 1 bits.
  std::vector<int> codes;
  // The bytes after the zero-length block that ends the data.
  std::vector<uint8_t> trailer;
};

gif_parts split_gif(const std::vector<uint8_t> &f) {
  gif_parts g;
  g.screen = slice(f, 0, 13);
  // The flags' low three bits k give 2^(k + 1) entries of three bytes: flags 0xF7 give 3 << 8 =
  // 768 bytes.
  size_t table_bytes = 3u << ((f[10] & 7) + 1);
  g.table = slice(f, 13, table_bytes);
  size_t at = 13 + table_bytes;
  g.descriptor = slice(f, at, 10);
  at += 10;
  g.code_size = f[at++];
  std::vector<uint8_t> data;
  // Sub-blocks are read until a zero length byte; f.at throws out_of_range if the file ends first.
  while (f.at(at) != 0) {
    size_t n = f[at++];
    g.block_lengths.push_back(n);
    for (size_t i = 0; i < n; i++) data.push_back(f.at(at++));
  }
  g.trailer = slice(f, at, f.size() - at);
  // Codes are unpacked least significant bit first at one fixed width, which holds only while the
  // writer never widens its codes.
  int width = g.code_size + 1;
  uint32_t acc = 0;
  int held = 0;
  // E.g. the single-pixel file's data bytes 0x00 0x01 0x04 0x04 give 9-bit codes 256, 0 and 257,
  // with five spare bits left unread.
  for (uint8_t b : data) {
    acc |= uint32_t{b} << held;
    held += 8;
    while (held >= width) {
      g.codes.push_back(static_cast<int>(acc & ((1u << width) - 1)));
      acc >>= width;
      held -= width;
    }
  }
  return g;
}

// Clear, then the indexes with a Clear after every `run` of them, then End.
std::vector<int> expected_codes(const std::vector<uint8_t> &indexes, int clear, int run) {
  // Models a writer that sends each index as a literal code and resets with Clear after every
  // `run` indexes, counted across row ends; every case uses run = 2^code_size - 2, e.g. 254 for
  // 8-bit indexes.
  std::vector<int> codes = {clear};
  for (size_t i = 0; i < indexes.size(); i++) {
    codes.push_back(indexes[i]);
    if ((i + 1) % static_cast<size_t>(run) == 0) codes.push_back(clear);
  }
  codes.push_back(clear + 1);
  return codes;
}

TEST(GifWriter, UnquantizedGrayscale) {
  writer_harness h;
  h.describe(300, 2, CS_GRAYSCALE, 1);
  image_writer *w = tessera::make_gif_writer(&h.decompressor, hand_output_dimensions);
  // Grayscale output stays unquantized; the indexes are the gray levels themselves.
  EXPECT_FALSE(h.decompressor.quantize_colors);
  image img = counting_image(300, 2, 1);
  gif_parts g = split_gif(h.write_all(w, img));
  // Width 300 is stored as 44 + 1 * 256; flags 0xF7 announce the 256-entry table.
  EXPECT_EQ(g.screen, (std::vector<uint8_t>{'G', 'I', 'F', '8', '7', 'a', 44, 1, 2, 0, 0xF7, 0, 0}));
  ASSERT_EQ(g.table.size(), 768u);
  for (int i = 0; i < 256; i++)
    ASSERT_EQ(slice(g.table, 3 * i, 3), (std::vector<uint8_t>{uint8_t(i), uint8_t(i), uint8_t(i)}));
  // The image descriptor places the image at 0, 0 with the same 300 x 2 size and no local table.
  EXPECT_EQ(g.descriptor, (std::vector<uint8_t>{',', 0, 0, 0, 0, 44, 1, 2, 0, 0}));
  EXPECT_EQ(g.code_size, 8);
  // 9-bit codes, Clear 256 after every 254 pixels across rows, End 257.
  std::vector<int> codes = g.codes;
  std::vector<int> want = expected_codes(img.pixels, 256, 254);
  ASSERT_GE(codes.size(), want.size());
  codes.resize(want.size());  // the last byte's spare bits
  EXPECT_EQ(codes, want);
  // Each sub-block but the last carries the full 255 bytes.
  for (size_t i = 0; i + 1 < g.block_lengths.size(); i++) EXPECT_EQ(g.block_lengths[i], 255u);
  EXPECT_EQ(g.trailer, (std::vector<uint8_t>{0, ';'}));
}

TEST(GifWriter, ColourTablesAndCodeWidths) {
  struct Case {
    int colors;
    // The screen's flags byte; its low bits fix table_entries, e.g. 0x91 & 7 = 1 gives 4 entries
    // for 3 colours and 0xE6 & 7 = 6 gives 128 for 100.
    uint8_t flags;
    // code_size never drops below 2, so two colours still use 2-bit indexes with Clear at 4.
    int table_entries, code_size, run;
  } cases[] = {
      {16, 0xB3, 16, 4, 14},
      {2, 0x80, 2, 2, 2},
      {3, 0x91, 4, 2, 2},
      {100, 0xE6, 128, 7, 126},
      {256, 0xF7, 256, 8, 254},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.colors);
    writer_harness h;
    h.describe(40, 3, CS_RGB, 3);
    h.set_colormap(test_map(c.colors));
    image_writer *w = tessera::make_gif_writer(&h.decompressor, hand_output_dimensions);
    // Pixels cycle through every colour index, 0 to colors - 1.
    image img = counting_image(40, 3, 1, c.colors);
    gif_parts g = split_gif(h.write_all(w, img));
    EXPECT_EQ(g.screen[10], c.flags);
    ASSERT_EQ(g.table.size(), static_cast<size_t>(3 * c.table_entries));
    for (int i = 0; i < c.table_entries; i++) {
      std::vector<uint8_t> entry = i < c.colors
                                       ? std::vector<uint8_t>{uint8_t(i), uint8_t(2 * i), uint8_t(255 - i)}
                                       : std::vector<uint8_t>{0, 0, 0};
      ASSERT_EQ(slice(g.table, 3 * i, 3), entry) << i;
    }
    EXPECT_EQ(g.code_size, c.code_size);
    std::vector<int> want = expected_codes(img.pixels, 1 << c.code_size, c.run);
    std::vector<int> codes = g.codes;
    ASSERT_GE(codes.size(), want.size());
    codes.resize(want.size());
    EXPECT_EQ(codes, want);
  }
}

TEST(GifWriter, SinglePixel) {
  writer_harness h;
  h.describe(1, 1, CS_GRAYSCALE, 1);
  image_writer *w = tessera::make_gif_writer(&h.decompressor, hand_output_dimensions);
  std::vector<uint8_t> file = h.write_all(w, pixels_of(1, 1, 1, {0}));
  // Clear 256, 0, End 257: 27 bits in four bytes, one sub-block.
  std::vector<uint8_t> tail = {8, 4, 0x00, 0x01, 0x04, 0x04, 0, ';'};
  // Before the four data bytes come the code size 8 and the sub-block length 4; after them the
  // zero terminator and ';'.
  EXPECT_EQ(slice(file, file.size() - tail.size(), tail.size()), tail);
}

TEST(GifWriter, ForcesQuantizationOfColour) {
  writer_harness h;
  h.describe(4, 4, CS_RGB, 3);
  // Requests above 256 are lowered to 256, the most a GIF table holds; smaller ones, such as 17,
  // are kept.
  h.decompressor.desired_colors = 300;
  tessera::make_gif_writer(&h.decompressor, hand_output_dimensions);
  EXPECT_TRUE(h.decompressor.quantize_colors);
  EXPECT_EQ(h.decompressor.desired_colors, 256);
  // Quantized output is one index per pixel.
  EXPECT_EQ(h.decompressor.output_components, 1);

  writer_harness few;
  few.describe(4, 4, CS_RGB, 3);
  few.decompressor.desired_colors = 17;
  tessera::make_gif_writer(&few.decompressor, hand_output_dimensions);
  EXPECT_EQ(few.decompressor.desired_colors, 17);

  // Output that still has several components after the dimensions step.
  writer_harness bad;
  bad.describe(4, 4, CS_RGB, 3);
  EXPECT_EQ(error_code_of([&] {
              // The dimensions callback runs inside make_gif_writer after quantization was forced,
              // so undoing it there is caught at creation.
              tessera::make_gif_writer(&bad.decompressor, [](jpeg_decompressor *d) {
                d->output_components = 3;
              });
            }),
            ADAPTER_MSG_GIF_COMPONENTS);
}

}  // namespace
