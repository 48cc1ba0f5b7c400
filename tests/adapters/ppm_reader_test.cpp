/*
 * Tests the PPM/PGM reader made by jinit_read_ppm by handing it in-memory files through
 * reader_harness, which runs the reader and gathers its rows into an image. Table-driven cases
 * cover the text (P2, P3) and binary (P5, P6) forms, the rounding of any maxval onto 8-bit
 * samples, the single trace message that begin_read emits, and the error code for each malformed
 * header or pixel stream. One test checks that the binary maxval-255 path fills the reader's own
 * row buffer in place, and the last checks that the GIF reader ends the process.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/image_files.h"

using namespace testing_support;

namespace {

// Copies a string byte for byte, so a text header can be joined to raw sample bytes with the
// operator+ below.
std::vector<uint8_t> bytes_of(const std::string &text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

// The left operand is taken by value, so the copy is extended and returned and neither of the
// caller's vectors changes.
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One input file and the image the reader must make of it: one component means grayscale and three
// mean RGB, and the samples are listed row after row.
struct ReadCase {
  const char *name;
  std::vector<uint8_t> file;
  uint32_t width, height;
  int components;
  std::vector<uint8_t> pixels;
};

TEST(PpmReader, ReadsEveryFormatAndMapsToEightBits) {
  // The expected samples are round(v * 255 / maxval), computed as (v * 255 + maxval / 2) / maxval.
  // With maxval 15, 8 gives (2040 + 7) / 15 = 136. With maxval 1000, 0x01F4 = 500 gives (127500 +
  // 500) / 1000 = 128. At maxval 255 the bytes are unchanged.
  const ReadCase cases[] = {
      {"binary PGM maxval 255 delivers bytes unchanged", bytes_of("P5\n3 1\n255\n") + std::vector<uint8_t>{0, 128, 255},
       3, 1, 1, {0, 128, 255}},
      {"binary PGM maxval 15 scales", bytes_of("P5 2 1 15 ") + std::vector<uint8_t>{15, 8}, 2, 1, 1,
       {255, 136}},
      {"binary PPM two rows", bytes_of("P6\n1 2\n255\n") + std::vector<uint8_t>{1, 2, 3, 4, 5, 6}, 1,
       2, 3, {1, 2, 3, 4, 5, 6}},
      // Two-byte samples are most significant byte first: 0x03 0xE8 is 1000.
      {"binary PGM maxval 1000", bytes_of("P5\n2 1\n1000\n") + std::vector<uint8_t>{0x03, 0xE8, 0x01, 0xF4},
       2, 1, 1, {255, 128}},
      {"binary PPM maxval 65535, high and low bytes differ",
       bytes_of("P6\n1 1\n65535\n") + std::vector<uint8_t>{0x12, 0x34, 0xFE, 0xDC, 0x80, 0x01}, 1, 1, 3,
       {0x12, 0xFE, 0x80}},
      {"text PGM with comments everywhere",
       bytes_of("P2\n# a comment line\n2 # width\n1\n255\n0 #first\n255\n"), 2, 1, 1, {0, 255}},
      {"text PPM maxval 1", bytes_of("P3 2 1 1\n1 0 1  0 1 0"), 2, 1, 3, {255, 0, 255, 0, 255, 0}},
      {"comment directly after maxval", bytes_of("P5 1 1 255#x\n") + std::vector<uint8_t>{77}, 1, 1, 1,
       {77}},
  };
  for (const ReadCase &c : cases) {
    // All cases share one test, so the name tags each failure with the file that caused it.
    SCOPED_TRACE(c.name);
    // A fresh harness for each case means no reader or compressor state carries over from the
    // previous file.
    reader_harness h(jinit_read_ppm, c.file);
    image got = h.read_all();
    EXPECT_EQ(got.width, c.width);
    EXPECT_EQ(got.height, c.height);
    EXPECT_EQ(got.components, c.components);
    // The reader must choose the colour space from the component count alone.
    EXPECT_EQ(h.compressor.input_color_space, c.components == 1 ? CS_GRAYSCALE : CS_RGB);
    // Whatever the file's maxval, the compressor is told the samples are 8-bit, matching the
    // scaled output.
    EXPECT_EQ(h.compressor.data_precision, 8);
    EXPECT_EQ(got.pixels, c.pixels);
  }
}

// A real 16-bit file: each sample's high byte decides the 8-bit value, and
// reading the bytes the other way round would give noise.
TEST(PpmReader, SixteenBitSamplesAreBigEndian) {
  std::vector<uint8_t> file = bytes_of("P5\n4 1\n65535\n");
  // 0x00FF gives (255 * 255 + 32767) / 65535 = 1, while the byte-swapped 0xFF00 would give 254.
  // 0x8000 gives 128.
  const uint16_t values[] = {0x0000, 0x00FF, 0x8000, 0xFFFF};
  for (uint16_t v : values) {
    // The high byte is pushed first.
    file.push_back(static_cast<uint8_t>(v >> 8));
    file.push_back(static_cast<uint8_t>(v));
  }
  reader_harness h(jinit_read_ppm, file);
  image got = h.read_all();
  // (v * 255 + 32767) / 65535
  EXPECT_EQ(got.pixels, (std::vector<uint8_t>{0, 1, 128, 255}));
}

TEST(PpmReader, ExactScalingOverWholeRange) {
  // Every value of maxval 1000 maps to the rounded nearest 8-bit sample.
  std::string text = "P2 1001 1 1000\n";
  // One text row, 1001 samples wide, that holds every value from 0 to maxval.
  for (int v = 0; v <= 1000; v++) text += std::to_string(v) + " ";
  reader_harness h(jinit_read_ppm, bytes_of(text));
  image got = h.read_all();
  // ASSERT stops at the first wrong value instead of reporting up to a thousand. For example, v =
  // 1 gives (255 + 500) / 1000 = 0 and v = 2 gives 1.
  for (int v = 0; v <= 1000; v++) ASSERT_EQ(got.pixels[v], (v * 255 + 500) / 1000) << v;
}

TEST(PpmReader, TracesTheFormat) {
  const struct {
    const char *header;
    int code;
  } cases[] = {{"P5 1 1 255 ", ADAPTER_MSG_PPM_TRACE_RAW_GRAY},
               {"P2 1 1 255 0", ADAPTER_MSG_PPM_TRACE_TEXT_GRAY},
               {"P6 1 1 255 ", ADAPTER_MSG_PPM_TRACE_RAW_RGB},
               {"P3 1 1 255 0 0 0", ADAPTER_MSG_PPM_TRACE_TEXT_RGB}};
  for (const auto &c : cases) {
    reader_harness h(jinit_read_ppm, bytes_of(c.header));
    // With trace_level set to 1, each header must give exactly one trace code, and that code names
    // the format.
    h.errors.handler.trace_level = 1;
    // Only begin_read runs, so the header alone must be enough: the raw cases carry no pixel bytes
    // at all.
    h.reader->begin_read(&h.compressor, h.reader);
    ASSERT_EQ(h.errors.traces.size(), 1u);
    EXPECT_EQ(h.errors.traces[0], c.code);
  }
  reader_harness h(jinit_read_ppm, bytes_of("P6 640 480 255 "));
  h.errors.handler.trace_level = 1;
  h.reader->begin_read(&h.compressor, h.reader);
  // The first formatted message carries the dimensions and the word binary for a P6 file.
  EXPECT_EQ(h.errors.texts.at(0), "640x480 PPM image (binary)");
}

// The binary maxval-255 row is read straight into the buffer handed out.
TEST(PpmReader, DirectRowIsTheBuffer) {
  reader_harness h(jinit_read_ppm, bytes_of("P6 2 1 255 ") + std::vector<uint8_t>(6, 9));
  h.begin();
  // Keeps the row pointer handed out before reading, so the test can tell whether read_rows filled
  // that memory or moved buffer[0] elsewhere.
  sample_row before = h.reader->buffer[0];
  ASSERT_EQ(h.reader->read_rows(&h.compressor, h.reader), 1u);
  EXPECT_EQ(h.reader->buffer[0], before);
  // The sixth byte is the last sample of the 2-pixel RGB row.
  EXPECT_EQ(h.reader->buffer[0][5], 9);
}

// A file that must fail, with the code that read_error must report for it.
struct ErrorCase {
  const char *name;
  std::vector<uint8_t> file;
  int code;
};

TEST(PpmReader, RefusesBadFilesWithTheirCodes) {
  // 1431655766 pixels * 3 samples * 2 bytes = 8589934596, which wraps 32 bits to 4. 4294967297
  // wraps to 1. Both must still be refused. Files that end inside the header expect code 43, the
  // same code as short pixel data below.
  const ErrorCase cases[] = {
      {"empty file", {}, ADAPTER_MSG_PPM_BAD_HEADER},
      {"not P", bytes_of("Q5 1 1 255 "), ADAPTER_MSG_PPM_BAD_HEADER},
      {"bitmap P4", bytes_of("P4 1 1 "), ADAPTER_MSG_PPM_BAD_HEADER},
      {"bitmap P1", bytes_of("P1 1 1 "), ADAPTER_MSG_PPM_BAD_HEADER},
      {"width 0", bytes_of("P5 0 1 255 "), ADAPTER_MSG_PPM_BAD_HEADER},
      {"height 0", bytes_of("P5 1 0 255 "), ADAPTER_MSG_PPM_BAD_HEADER},
      {"maxval 0", bytes_of("P5 1 1 0 "), ADAPTER_MSG_PPM_BAD_HEADER},
      {"maxval 65536", bytes_of("P5 1 1 65536 "), ADAPTER_MSG_PPM_BAD_HEADER},
      {"maxval that wraps 32 bits", bytes_of("P5 1 1 4294967297 "), ADAPTER_MSG_PPM_BAD_HEADER},
      {"width 65501", bytes_of("P6 65501 1 255 "), ADAPTER_MSG_PPM_BAD_HEADER},
      {"width whose row bytes overflow", bytes_of("P6 1431655766 1 65535 "),
       ADAPTER_MSG_PPM_BAD_HEADER},
      {"height 4294967295", bytes_of("P6 1 4294967295 255 "), ADAPTER_MSG_PPM_BAD_HEADER},
      {"letter for a number", bytes_of("P5 1 x 255 "), ADAPTER_MSG_PPM_NOT_NUMBER},
      {"sign before a number", bytes_of("P5 -1 1 255 "), ADAPTER_MSG_PPM_NOT_NUMBER},
      {"header ends", bytes_of("P5 1 1"), 43},
      {"header ends in comment", bytes_of("P5 1 # 1 255"), 43},
  };
  for (const ErrorCase &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_error(jinit_read_ppm, c.file), c.code);
  }
}

TEST(PpmReader, RefusesBadPixelData) {
  // Each short file stops one sample or byte before what its header promises, whether rows are
  // copied raw, scaled, read as two-byte words or parsed as text. 0x03 0xE9 is 1001, one above its
  // maxval of 1000.
  const ErrorCase cases[] = {
      {"binary row one byte short", bytes_of("P5 2 2 255 ") + std::vector<uint8_t>{1, 2, 3}, 43},
      {"scaled row short", bytes_of("P5 2 1 15 ") + std::vector<uint8_t>{1}, 43},
      {"16-bit row short", bytes_of("P5 1 1 1000 ") + std::vector<uint8_t>{1}, 43},
      {"text data ends", bytes_of("P2 2 1 255 7"), 43},
      {"text data not numeric", bytes_of("P3 1 1 255 1 2 z"), ADAPTER_MSG_PPM_NOT_NUMBER},
      // Values above maxval would index past the sample map.
      {"text sample above maxval", bytes_of("P2 1 1 100 101"), ADAPTER_MSG_PPM_SAMPLE_RANGE},
      {"text sample that wraps 32 bits", bytes_of("P2 1 1 100 4294967297"),
       ADAPTER_MSG_PPM_SAMPLE_RANGE},
      {"byte sample above maxval", bytes_of("P5 1 1 15 ") + std::vector<uint8_t>{16},
       ADAPTER_MSG_PPM_SAMPLE_RANGE},
      {"word sample above maxval", bytes_of("P5 1 1 1000 ") + std::vector<uint8_t>{0x03, 0xE9},
       ADAPTER_MSG_PPM_SAMPLE_RANGE},
  };
  for (const ErrorCase &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_error(jinit_read_ppm, c.file), c.code);
  }
}

// EXPECT_EXIT runs the block in a child process, which must exit with status 1 and print the
// message on stderr.
TEST(GifReader, RefusesAndEndsTheProcess) {
  EXPECT_EXIT(
      {
        error_recorder errors;
        jpeg_compressor c;
        c.error_handler = &errors.handler;
        jpeg_create_compress(&c);
        jinit_read_gif(&c);
      },
      ::testing::ExitedWithCode(1), "GIF input is unsupported for legal reasons.  Sorry.");
}

}  // namespace
