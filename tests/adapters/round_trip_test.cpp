// Every writer's file read back by the matching reader, and by the
// independent stb decoder, gives the samples written.
#include <gtest/gtest.h>

#include <random>

#include "adapters/image_writers.h"
#include "support/image_files.h"

using namespace testing_support;

namespace {

using writer_maker = image_writer *(*)(jpeg_decompressor *);

// These wrappers give every writer the same signature, so that one case table can hold all of
// them.
image_writer *ppm(jpeg_decompressor *d) { return tessera::make_ppm_writer(d, hand_output_dimensions); }
image_writer *bmp(jpeg_decompressor *d) { return tessera::make_bmp_writer(d, 0, hand_output_dimensions); }
// bmp and os2 differ only in make_bmp_writer's second argument, 0 or 1. The case tables label
// their files BMP and OS/2 BMP.
image_writer *os2(jpeg_decompressor *d) { return tessera::make_bmp_writer(d, 1, hand_output_dimensions); }
image_writer *tga(jpeg_decompressor *d) { return tessera::make_targa_writer(d, hand_output_dimensions); }
image_writer *gif(jpeg_decompressor *d) { return tessera::make_gif_writer(d, hand_output_dimensions); }

// Random colormapped image: one map row per channel (one for gray, three for colour), each with
// colors entries, and width * height indexes, each below colors. The seed fixes the image, so a
// failure can be repeated.
mapped_image make_mapped(uint32_t width, uint32_t height, int colors, bool gray, uint32_t seed) {
  std::mt19937 rng(seed);
  mapped_image m;
  m.map.resize(gray ? 1 : 3);
  for (auto &row : m.map)
    for (int i = 0; i < colors; i++) row.push_back(static_cast<uint8_t>(rng()));
  m.indexes.width = width;
  m.indexes.height = height;
  m.indexes.components = 1;
  for (uint32_t i = 0; i < width * height; i++)
    m.indexes.pixels.push_back(static_cast<uint8_t>(rng() % static_cast<uint32_t>(colors)));
  return m;
}

// The expected result when a reader widens gray to RGB: each sample is written three times, so a
// 37x23 image grows from 851 to 2553 bytes.
image gray_to_rgb(const image &g) {
  image out;
  out.width = g.width;
  out.height = g.height;
  out.components = 3;
  for (uint8_t v : g.pixels) out.pixels.insert(out.pixels.end(), {v, v, v});
  return out;
}

// describe runs before the maker, so the writer is built against a decompressor whose size and
// colour space are already set.
std::vector<uint8_t> write_plain(writer_maker make, const image &img) {
  writer_harness h;
  h.describe(img.width, img.height, img.components == 1 ? CS_GRAYSCALE : CS_RGB, img.components);
  return h.write_all(make(&h.decompressor), img);
}

std::vector<uint8_t> write_mapped(writer_maker make, const mapped_image &m, bool gray) {
  writer_harness h;
  h.describe(m.indexes.width, m.indexes.height, gray ? CS_GRAYSCALE : CS_RGB, gray ? 1 : 3);
  // The colormap is set before the writer is made, and what gets written is the index image, not
  // colour samples.
  h.set_colormap(m.map);
  return h.write_all(make(&h.decompressor), m.indexes);
}

image read_back(image_reader *(*reader)(jpeg_compressor *), const std::vector<uint8_t> &file) {
  reader_harness h(reader, file);
  return h.read_all();
}

void expect_same(const image &got, const image &want) {
  EXPECT_EQ(got.width, want.width);
  EXPECT_EQ(got.height, want.height);
  EXPECT_EQ(got.components, want.components);
  // EXPECT_TRUE keeps a mismatch to one line instead of printing both pixel vectors in full.
  EXPECT_TRUE(got.pixels == want.pixels) << "pixels differ";
}

// components sets how many channels per pixel the decoder is asked for. A failed decode fails the
// test with the decoder's reason.
image stb(const std::vector<uint8_t> &file, int components) {
  image out;
  std::string reason;
  EXPECT_TRUE(stb_decode_image(file, &out, components, &reason)) << reason;
  return out;
}

// 37 wide, so BMP rows need padding in both depths.
const image photo_rgb = make_photo(37, 23, 3, 5);
const image photo_gray = make_photo(37, 23, 1, 6);

TEST(RoundTrip, PlainOutputThroughEveryReader) {
  const struct {
    const char *name;
    writer_maker writer;
    image_reader *(*reader)(jpeg_compressor *);
    const image &input;
    // True where the reader turns a gray file into three components, which these cases expect only
    // of the BMP reader.
    bool reader_gives_rgb;
  } cases[] = {
      {"PPM", ppm, jinit_read_ppm, photo_rgb, false},
      {"PGM", ppm, jinit_read_ppm, photo_gray, false},
      {"BMP 24-bit", bmp, jinit_read_bmp, photo_rgb, false},
      {"BMP gray", bmp, jinit_read_bmp, photo_gray, true},
      {"OS/2 BMP 24-bit", os2, jinit_read_bmp, photo_rgb, false},
      {"OS/2 BMP gray", os2, jinit_read_bmp, photo_gray, true},
      {"Targa RGB", tga, jinit_read_targa, photo_rgb, false},
      {"Targa gray", tga, jinit_read_targa, photo_gray, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> file = write_plain(c.writer, c.input);
    expect_same(read_back(c.reader, file), c.reader_gives_rgb ? gray_to_rgb(c.input) : c.input);
  }
}

// 8-bit palette files carry the colormap of a quantized decode.
TEST(RoundTrip, QuantizedOutputThroughEveryReader) {
  const struct {
    const char *name;
    writer_maker writer;
    image_reader *(*reader)(jpeg_compressor *);
    bool gray;
  } cases[] = {
      {"PPM", ppm, jinit_read_ppm, false},   {"PGM", ppm, jinit_read_ppm, true},
      {"BMP", bmp, jinit_read_bmp, false},   {"BMP gray", bmp, jinit_read_bmp, true},
      {"OS/2 BMP", os2, jinit_read_bmp, false}, {"Targa", tga, jinit_read_targa, false},
      {"Targa gray", tga, jinit_read_targa, true},
  };
  // 2 and 256 are the smallest and largest 8-bit palettes, and 37 lies between. Using the colour
  // count as the seed gives each size its own image.
  for (int colors : {2, 37, 256}) {
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", colours " + std::to_string(colors));
      mapped_image m = make_mapped(37, 23, colors, c.gray, static_cast<uint32_t>(colors));
      std::vector<uint8_t> file = write_mapped(c.writer, m, c.gray);
      image got = read_back(c.reader, file);
      // The BMP reader yields RGB even for gray palettes, so one-component output is expected only
      // from the other readers of gray files.
      bool rgb_reader = c.reader == jinit_read_bmp;
      expect_same(got, m.colours(c.gray && !rgb_reader ? 1 : 3));
    }
  }
}

// The bottom-up formats keep the whole image in a virtual array; with no
// memory budget it lives in a temporary file, read back in reverse order.
TEST(RoundTrip, BottomUpFormatsThroughBackingStore) {
  // 301x157 holds 141771 bytes, far over the one-byte budget set on both the writer and the
  // reader.
  const image big = make_photo(301, 157, 3, 9);
  for (writer_maker make : {bmp, os2}) {
    writer_harness w;
    w.decompressor.memory->memory_budget = 1;
    w.describe(big.width, big.height, CS_RGB, 3);
    std::vector<uint8_t> file = w.write_all(make(&w.decompressor), big);
    reader_harness r(jinit_read_bmp, file);
    r.compressor.memory->memory_budget = 1;
    expect_same(r.read_all(), big);
  }
  // A bottom-up Targa file: the written top-down one with its rows swapped
  // and the origin bit cleared.
  writer_harness w;
  w.describe(big.width, big.height, CS_RGB, 3);
  std::vector<uint8_t> file = w.write_all(tga(&w.decompressor), big);
  // Byte 17 is the descriptor, the last of the 18 header bytes as tga_file::build lays them out.
  std::vector<uint8_t> flipped(file.begin(), file.begin() + 18);
  flipped[17] = 0;
  // Targa rows carry no padding: 301 * 3 = 903 bytes each.
  size_t row = size_t{big.width} * 3;
  // Counting down with y-- > 0 visits rows 156 to 0 without the unsigned wrap that a y >= 0 test
  // would hit.
  for (uint32_t y = big.height; y-- > 0;)
    flipped.insert(flipped.end(), file.begin() + 18 + static_cast<long>(y * row),
                   file.begin() + 18 + static_cast<long>((y + 1) * row));
  reader_harness r(jinit_read_targa, flipped);
  r.compressor.memory->memory_budget = 1;
  expect_same(r.read_all(), big);
}

TEST(IndependentDecoder, ReadsEveryFileWeWrite) {
  const struct {
    const char *name;
    writer_maker writer;
    const image &input;
  } plain[] = {
      {"PPM", ppm, photo_rgb},        {"PGM", ppm, photo_gray},       {"BMP 24-bit", bmp, photo_rgb},
      {"BMP gray", bmp, photo_gray},  {"OS/2 BMP 24-bit", os2, photo_rgb},
      {"OS/2 BMP gray", os2, photo_gray}, {"Targa RGB", tga, photo_rgb}, {"Targa gray", tga, photo_gray},
      {"GIF gray", gif, photo_gray},
  };
  for (const auto &c : plain) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> file = write_plain(c.writer, c.input);
    // stb is asked for the input's own component count, so gray files must decode to one channel.
    expect_same(stb(file, c.input.components), c.input);
  }
  const struct {
    const char *name;
    writer_maker writer;
    bool gray;
  } mapped[] = {
      {"PPM", ppm, false}, {"PGM", ppm, true},   {"BMP", bmp, false},
      {"OS/2 BMP", os2, false}, {"BMP gray", bmp, true}, {"Targa", tga, false},
      {"Targa gray", tga, true}, {"GIF", gif, false}, {"GIF gray", gif, true},
  };
  for (int colors : {2, 3, 16, 100, 256}) {
    for (const auto &c : mapped) {
      // stb misreads the last four entries of a full 256-entry OS/2 palette
      // (seen by probing it); our own reader covers that case above.
      if (c.writer == os2 && colors > 252) continue;
      SCOPED_TRACE(std::string(c.name) + ", colours " + std::to_string(colors));
      // The seed is colors + 1, so these images differ from the ones in the quantized round trip.
      mapped_image m = make_mapped(301, 7, colors, c.gray, static_cast<uint32_t>(colors) + 1);
      std::vector<uint8_t> file = write_mapped(c.writer, m, c.gray);
      // Mapped files are always decoded to three channels, and expected through the map as RGB.
      expect_same(stb(file, 3), m.colours(3));
    }
  }
}

}  // namespace
