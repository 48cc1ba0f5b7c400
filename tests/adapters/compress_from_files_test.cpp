// Image files compressed the way a command-line converter does it: a reader
// describes the image and delivers rows, the option parsers set parameters,
// and the independent decoder checks the JPEG that comes out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "adapters/image_writers.h"
#include "support/image_files.h"

using namespace testing_support;

namespace {

using reader_maker = image_reader *(*)(jpeg_compressor *);
using configure_step = std::function<void(jpeg_compressor *)>;

struct converter {
  error_recorder errors;
  jpeg_compressor c;
  memory_destination destination;

  converter() {
    std::memset(&c, 0, sizeof(c));
    adapter_install_messages(&errors.handler);
    c.error_handler = &errors.handler;
    jpeg_create_compress(&c);
    destination.install(&c);
    // Defaults first, as a converter must before it knows the file.
    c.input_color_space = CS_RGB;
    jpeg_set_defaults(&c);
  }
  ~converter() { jpeg_destroy_compress(&c); }

  std::vector<uint8_t> compress(reader_maker make, const std::vector<uint8_t> &file,
                                const configure_step &configure = {}) {
    temp_stream input(file);
    image_reader *reader = make(&c);
    reader->image_file = input.file;
    reader->begin_read(&c, reader);
    jpeg_default_colorspace(&c);
    jpeg_set_quality(&c, 95, 1);
    if (configure) configure(&c);
    jpeg_start_compress(&c, 1);
    while (c.next_scanline < c.image_height) {
      uint32_t n = reader->read_rows(&c, reader);
      jpeg_write_scanlines(&c, reader->buffer, n);
    }
    reader->end_read(&c, reader);
    jpeg_finish_compress(&c);
    return destination.bytes();
  }
};

std::vector<uint8_t> write_file(image_writer *(*make)(jpeg_decompressor *), const image &img) {
  writer_harness h;
  h.describe(img.width, img.height, img.components == 1 ? CS_GRAYSCALE : CS_RGB, img.components);
  return h.write_all(make(&h.decompressor), img);
}

image_writer *ppm(jpeg_decompressor *d) { return tessera::make_ppm_writer(d, hand_output_dimensions); }
image_writer *bmp(jpeg_decompressor *d) { return tessera::make_bmp_writer(d, 0, hand_output_dimensions); }
image_writer *os2(jpeg_decompressor *d) { return tessera::make_bmp_writer(d, 1, hand_output_dimensions); }
image_writer *tga(jpeg_decompressor *d) { return tessera::make_targa_writer(d, hand_output_dimensions); }

// A bottom-up, run-length Targa file of an RGB image (the usual kind).
std::vector<uint8_t> bottom_up_rle_targa(const image &img) {
  std::vector<uint8_t> f = {0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  put16(f, img.width);
  put16(f, img.height);
  f.push_back(24);
  f.push_back(0);
  for (uint32_t y = img.height; y-- > 0;) {
    const uint8_t *row = img.row(y);
    for (uint32_t x = 0; x < img.width; x++) {
      f.push_back(0x00);  // one literal pixel per packet
      f.insert(f.end(), {row[3 * x + 2], row[3 * x + 1], row[3 * x]});
    }
  }
  return f;
}

std::vector<uint8_t> ppm16(const image &img) {
  std::string header = "P6\n" + std::to_string(img.width) + " " + std::to_string(img.height) + "\n65535\n";
  std::vector<uint8_t> f(header.begin(), header.end());
  for (uint8_t v : img.pixels) f.insert(f.end(), {v, static_cast<uint8_t>(v ^ 0x5A)});
  return f;
}

const image photo = make_photo(61, 45, 3, 11);
const image photo_gray = make_photo(61, 45, 1, 12);

TEST(CompressFromFiles, EveryReaderFeedsTheCompressor) {
  const configure_step full_chroma = [](jpeg_compressor *c) {
    ASSERT_TRUE(set_sample_factors(c, "1x1"));
  };
  const struct {
    const char *name;
    reader_maker reader;
    std::vector<uint8_t> file;
    const image &source;
  } cases[] = {
      {"PPM", jinit_read_ppm, write_file(ppm, photo), photo},
      {"PGM", jinit_read_ppm, write_file(ppm, photo_gray), photo_gray},
      {"16-bit PPM", jinit_read_ppm, ppm16(photo), photo},
      {"BMP", jinit_read_bmp, write_file(bmp, photo), photo},
      {"OS/2 BMP", jinit_read_bmp, write_file(os2, photo), photo},
      {"Targa", jinit_read_targa, write_file(tga, photo), photo},
      {"Targa gray", jinit_read_targa, write_file(tga, photo_gray), photo_gray},
      {"bottom-up run-length Targa", jinit_read_targa, bottom_up_rle_targa(photo), photo},
  };
  // Every reader delivers the same samples, so the same datastream results.
  std::vector<uint8_t> first_jpeg[2];
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    converter conv;
    std::vector<uint8_t> jpeg = conv.compress(c.reader, c.file, full_chroma);
    std::vector<uint8_t> &same = first_jpeg[c.source.components == 3];
    if (same.empty()) same = jpeg;
    EXPECT_TRUE(jpeg == same);
    image decoded;
    ASSERT_TRUE(stb_decode(jpeg, &decoded));
    ASSERT_EQ(decoded.components, c.source.components);
    EXPECT_GT(psnr(decoded, c.source), 38.0);
  }
}

// A BMP file's resolution reaches the JFIF marker; reading it is a pass the
// progress monitor counts.
TEST(CompressFromFiles, BmpDensityAndProgress) {
  std::vector<uint8_t> file = write_file(bmp, photo);
  // 72 dots per centimetre in the info header.
  for (size_t at : {38u, 42u}) {
    file[at] = 7200 & 0xFF;
    file[at + 1] = 7200 >> 8;
  }
  struct monitor_log {
    adapter_progress_monitor monitor;
    int calls;
  } log{};
  log.monitor.pub.on_progress = [](jpeg_common *common) {
    reinterpret_cast<monitor_log *>(common->progress)->calls++;
  };
  converter conv;
  conv.c.progress = &log.monitor.pub;
  std::vector<uint8_t> jpeg = conv.compress(jinit_read_bmp, file);
  EXPECT_EQ(log.monitor.extra_passes_total, 1);
  EXPECT_EQ(log.monitor.extra_passes_done, 1);
  EXPECT_GE(log.calls, static_cast<int>(photo.height));
  // SOI, then APP0 "JFIF": version, units, densities.
  ASSERT_GT(jpeg.size(), 20u);
  ASSERT_EQ(std::string(jpeg.begin() + 6, jpeg.begin() + 10), "JFIF");
  EXPECT_EQ(jpeg[13], 2);
  EXPECT_EQ(jpeg[14] << 8 | jpeg[15], 72);
  EXPECT_EQ(jpeg[16] << 8 | jpeg[17], 72);
}

// The table and option parsers drive a real compression: a table of ones
// for every component at full resolution is nearly lossless.
TEST(CompressFromFiles, TablesAndOptionsFromText) {
  std::string ones;
  for (int i = 0; i < 64; i++) ones += "1 ";
  temp_path table_file("# all ones\n" + ones + "\n");
  converter conv;
  std::vector<uint8_t> jpeg = conv.compress(jinit_read_ppm, write_file(ppm, photo), [&](jpeg_compressor *c) {
    ASSERT_TRUE(read_quant_tables(c, table_file.path.c_str(), 100, 1));
    ASSERT_TRUE(set_quant_slots(c, "0"));
    ASSERT_TRUE(set_sample_factors(c, "1x1,1x1,1x1"));
  });
  image decoded;
  ASSERT_TRUE(stb_decode(jpeg, &decoded));
  EXPECT_GT(psnr(decoded, photo), 45.0);
  // One DQT table, all ones.
  std::vector<uint8_t> dqt = {0xFF, 0xDB, 0x00, 0x43, 0x00};
  dqt.insert(dqt.end(), 64, 1);
  EXPECT_NE(std::search(jpeg.begin(), jpeg.end(), dqt.begin(), dqt.end()), jpeg.end());
}

// A scan script read once serves every later cycle of the same record, as
// every other parameter does.
TEST(CompressFromFiles, ScanScriptServesSeveralCycles) {
  temp_path script(
      "# DC first, then the bands\n"
      "0 1 2: 0 0 0 1;\n"
      "0: 1 5 0 2;\n"
      "2: 1 63 0 1;\n"
      "1: 1 63 0 1;\n"
      "0: 6 63 0 2;\n"
      "0: 1 63 2 1;\n"
      "0 1 2: 0 0 1 0;\n"
      "2: 1 63 1 0;\n"
      "1: 1 63 1 0;\n"
      "0: 1 63 1 0;\n");
  converter conv;
  ASSERT_TRUE(read_scan_script(&conv.c, script.path.c_str()));
  std::vector<uint8_t> file = write_file(ppm, photo);
  for (int cycle = 0; cycle < 3; cycle++) {
    SCOPED_TRACE(cycle);
    std::vector<uint8_t> jpeg = conv.compress(jinit_read_ppm, file);
    EXPECT_EQ(conv.c.scan_count, 10);
    image decoded;
    ASSERT_TRUE(stb_decode(jpeg, &decoded));
    EXPECT_GT(psnr(decoded, photo), 34.0);
    // Progressive: the frame header is SOF2.
    std::vector<uint8_t> sof2 = {0xFF, 0xC2};
    EXPECT_NE(std::search(jpeg.begin(), jpeg.end(), sof2.begin(), sof2.end()), jpeg.end());
  }
}

}  // namespace
