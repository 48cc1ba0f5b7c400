// Helpers for the image-adapter tests: a temporary stream holding given
// bytes, harnesses that drive a reader or a writer without the rest of the
// codec, and the independent stb decoder for PPM/PGM, BMP, Targa and GIF.
#ifndef TESSERA_TESTS_SUPPORT_IMAGE_FILES_H
#define TESSERA_TESTS_SUPPORT_IMAGE_FILES_H

#include <cstdio>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "tessera/adapters.h"

namespace testing_support {

// An anonymous temporary file, closed on destruction.
struct temp_stream {
  FILE *file;
  temp_stream();
  explicit temp_stream(const std::vector<uint8_t> &bytes);
  ~temp_stream();
  temp_stream(const temp_stream &) = delete;
  temp_stream &operator=(const temp_stream &) = delete;
  // Everything in the file, whatever the current position.
  std::vector<uint8_t> contents();
};

// A named temporary file for the parsers, removed on destruction.
struct temp_path {
  std::string path;
  explicit temp_path(const std::string &text);
  ~temp_path();
  temp_path(const temp_path &) = delete;
  temp_path &operator=(const temp_path &) = delete;
};

// A compressor with a throwing error handler and the adapters' messages.
struct reader_harness {
  error_recorder errors;
  jpeg_compressor compressor;
  temp_stream input;
  image_reader *reader;

  reader_harness(image_reader *(*create)(jpeg_compressor *), const std::vector<uint8_t> &bytes);
  ~reader_harness();
  reader_harness(const reader_harness &) = delete;
  reader_harness &operator=(const reader_harness &) = delete;
  jpeg_common *common() { return reinterpret_cast<jpeg_common *>(&compressor); }
  // begin_read, then every row (virtual arrays realized in between, as the
  // compressor's start would).
  image read_all();
  void begin();
  image read_rows_after_begin();
};

// Colour-mapped pixels: an index image and its colormap.
struct mapped_image {
  image indexes;
  std::vector<std::vector<uint8_t>> map;  // rows red, green, blue (or one for gray)

  // The colours the indexes stand for, with `components` samples a pixel.
  image colours(int components) const;
};

// Reads a whole file through a fresh reader: the code of the fatal error it
// raised, or 0 when it read every row.
int read_error(image_reader *(*create)(jpeg_compressor *), const std::vector<uint8_t> &bytes);

// A decompressor whose output fields the test fills by hand.
struct writer_harness {
  error_recorder errors;
  jpeg_decompressor decompressor;
  temp_stream output;

  writer_harness();
  ~writer_harness();
  writer_harness(const writer_harness &) = delete;
  writer_harness &operator=(const writer_harness &) = delete;
  jpeg_common *common() { return reinterpret_cast<jpeg_common *>(&decompressor); }
  // Output of width x height in space with the given colour components.
  void describe(uint32_t width, uint32_t height, color_space space, int color_components);
  // Quantized output with this colormap (rows red, green, blue or one gray row).
  void set_colormap(const std::vector<std::vector<uint8_t>> &rows);
  // begin_write, rows (each output_width * output_components samples),
  // end_write; returns the file's bytes.
  std::vector<uint8_t> write_all(image_writer *writer, const image &rows);
};

// What the decompressor's dimension step would leave for these tests: one
// component of indexes when quantizing, else the colour components.
void hand_output_dimensions(jpeg_decompressor *decompressor);

// Decodes PPM/PGM, BMP, Targa or GIF bytes with stb; false and the reason on
// failure.
bool stb_decode_image(const std::vector<uint8_t> &bytes, image *out, int components = 0,
                      std::string *reason = nullptr);

// Little-endian byte appenders for building files in tests.
void put16(std::vector<uint8_t> &v, uint32_t x);
void put32(std::vector<uint8_t> &v, uint32_t x);

}  // namespace testing_support

#endif
