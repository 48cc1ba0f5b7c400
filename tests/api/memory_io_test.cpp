/*
 * Round-trips photos through the memory destination and memory source. compress_to_memory lets the
 * library allocate and grow the output buffer, copies the finished bytes into a vector, then
 * releases the buffer with jpeg_memory_free. decompress_from_memory reads such bytes back while
 * errors go to an error_recorder, whose warnings and thrown codec_error codes the tests check. The
 * last test stops a compression with a fatal error, frees the buffer the caller still holds,
 * aborts with jpeg_abort_compress and reuses the same record with a fresh memory destination.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/test_support.h"

using namespace testing_support;

namespace {

struct Encoded {
  std::vector<uint8_t> bytes;
};

// Compresses a photo through the memory destination.
std::vector<uint8_t> compress_to_memory(const image &img, bool progressive) {
  error_recorder errors;
  jpeg_compressor c;
  c.error_handler = &errors.handler;
  jpeg_create_compress(&c);
  c.image_width = img.width;
  c.image_height = img.height;
  c.input_component_count = img.components;
  c.input_color_space = img.components == 1 ? CS_GRAYSCALE : CS_RGB;
  jpeg_set_defaults(&c);
  if (progressive) jpeg_simple_progression(&c);
  uint8_t *buffer = nullptr;
  size_t size = 0;
  jpeg_memory_dest(&c, &buffer, &size);
  jpeg_start_compress(&c, 1);
  EXPECT_NE(buffer, nullptr);  // published at once, for error paths
  while (c.next_scanline < c.image_height) {
    // sample_row points at non-const bytes, so the const image row is cast to fit it.
    sample_row row = const_cast<uint8_t *>(img.row(c.next_scanline));
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  // The bytes are copied out before jpeg_memory_free releases the library's buffer.
  std::vector<uint8_t> out(buffer, buffer + size);
  jpeg_memory_free(buffer);
  jpeg_destroy_compress(&c);
  return out;
}

image decompress_from_memory(const std::vector<uint8_t> &file, error_recorder *errors) {
  jpeg_decompressor d;
  d.error_handler = &errors->handler;
  jpeg_create_decompress(&d);
  jpeg_memory_src(&d, file.data(), file.size());
  jpeg_read_header(&d, 1);
  jpeg_start_decompress(&d);
  image out = read_all_rows(&d);
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return out;
}

TEST(MemoryIO, RoundTripGrowsTheBufferAndMatchesAnIndependentDecoder) {
  // Large enough that the first 4096-byte allocation must grow several times.
  image img = make_photo(640, 400, 3, 5);
  for (bool progressive : {false, true}) {
    std::vector<uint8_t> file = compress_to_memory(img, progressive);
    ASSERT_GT(file.size(), 3u * 4096u);
    EXPECT_EQ(file[0], 0xFF);
    EXPECT_EQ(file[1], 0xD8);
    EXPECT_EQ(file[file.size() - 2], 0xFF);
    EXPECT_EQ(file[file.size() - 1], 0xD9);
    error_recorder errors;
    image ours = decompress_from_memory(file, &errors);
    EXPECT_TRUE(errors.warnings.empty());
    image theirs;
    ASSERT_TRUE(stb_decode(file, &theirs, 3));
    EXPECT_GT(psnr(ours, img), 30.0);
    // Against an independent decoder the output must agree far more closely than against the
    // source photo, since both decoders start from the same compressed bytes.
    EXPECT_GT(psnr(ours, theirs), 45.0);
  }
}

TEST(MemoryIO, TruncatedInputWarnsAndFinishes) {
  image img = make_photo(256, 128, 3, 2);
  std::vector<uint8_t> file = compress_to_memory(img, false);
  file.resize(file.size() * 3 / 4);  // cut inside the entropy-coded data
  error_recorder errors;
  image out = decompress_from_memory(file, &errors);
  EXPECT_TRUE(errors.warned(120));  // "Premature end of JPEG file"
  EXPECT_EQ(out.width, 256u);
  EXPECT_EQ(out.height, 128u);
}

TEST(MemoryIO, EmptyInputIsRefused) {
  error_recorder errors;
  jpeg_decompressor d;
  d.error_handler = &errors.handler;
  jpeg_create_decompress(&d);
  uint8_t byte = 0;
  try {
    // Zero bytes are refused by jpeg_memory_src itself, with code 42, before any header is read.
    jpeg_memory_src(&d, &byte, 0);
    FAIL();
  } catch (const codec_error &e) {
    EXPECT_EQ(e.code, 42);
  }
  jpeg_destroy_decompress(&d);
}

// After a fatal error in the middle of a compression the caller still holds
// the buffer, frees it, and can reuse the record (no leak under the sanitizers).
TEST(MemoryIO, BufferSurvivesAFatalErrorAndRecordIsReusable) {
  error_recorder errors;
  jpeg_compressor c;
  c.error_handler = &errors.handler;
  jpeg_create_compress(&c);
  image img = make_photo(100, 100, 3, 7);
  c.image_width = img.width;
  c.image_height = img.height;
  c.input_component_count = 3;
  c.input_color_space = CS_RGB;
  jpeg_set_defaults(&c);
  uint8_t *buffer = nullptr;
  size_t size = 0;
  jpeg_memory_dest(&c, &buffer, &size);
  jpeg_start_compress(&c, 1);
  sample_row row = img.row(0);
  // Only one of the 100 rows is written, so the image is unfinished when jpeg_finish_compress
  // runs.
  jpeg_write_scanlines(&c, &row, 1);
  try {
    jpeg_finish_compress(&c);  // too few rows
    FAIL();
  } catch (const codec_error &e) {
    EXPECT_EQ(e.code, 67);
  }
  // The buffer pointer stays published after the error, so freeing it is the caller's job.
  ASSERT_NE(buffer, nullptr);
  jpeg_memory_free(buffer);
  // Abort returns the record to a state where jpeg_start_compress can run again with the same
  // settings.
  jpeg_abort_compress(&c);

  // The same record and destination serve a complete second image.
  jpeg_memory_dest(&c, &buffer, &size);
  jpeg_start_compress(&c, 1);
  while (c.next_scanline < c.image_height) {
    row = img.row(c.next_scanline);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  std::vector<uint8_t> file(buffer, buffer + size);
  jpeg_memory_free(buffer);
  jpeg_destroy_compress(&c);
  image theirs;
  ASSERT_TRUE(stb_decode(file, &theirs, 3));
  EXPECT_GT(psnr(theirs, img), 30.0);
}

}  // namespace
