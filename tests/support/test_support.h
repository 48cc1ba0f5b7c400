// Helpers shared by the test programs.
#ifndef TESSERA_TESTS_SUPPORT_H
#define TESSERA_TESTS_SUPPORT_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "tessera/modules.h"

namespace testing_support {

// A fatal error thrown out of the library by the test error handler.
struct codec_error : std::runtime_error {
  int code;
  codec_error(int c, const std::string &text) : std::runtime_error(text), code(c) {}
};

// An error handler that throws on fatal errors and records warnings and
// trace messages instead of printing them. The handler must stay first.
struct error_recorder {
  jpeg_error_handler handler;
  std::vector<int> warnings;        // codes of warnings, in order
  std::vector<std::string> texts;   // formatted warnings and traces shown
  std::vector<int> traces;          // codes of trace messages at any level

  error_recorder();
  void clear();
  bool warned(int code) const;
};

// Growing in-memory destination; can be told to suspend every few bytes.
struct memory_destination {
  jpeg_destination pub;
  std::vector<uint8_t> data;
  std::vector<uint8_t> window;
  size_t window_size = 4096;
  bool suspend = false;        // refuse every other flush
  bool refuse_next = false;
  int flushes = 0;
  bool closed = false;

  explicit memory_destination(size_t window_bytes = 4096);
  void install(jpeg_compressor *compressor);
  // Bytes written so far, including those still in the window.
  std::vector<uint8_t> bytes() const;
};

// In-memory source handing out `chunk` bytes per refill. With `suspend` set
// every refill returns false and makes `chunk` more bytes available after
// those the library has not yet committed, so the repeated call finds them
// all (set chunk to 1 to feed the library one byte per suspension). At the
// end of the data it supplies an EOI marker, unless insert_eoi_at_end is
// cleared, when it suspends for ever.
struct memory_source {
  jpeg_source pub;
  std::vector<uint8_t> data;
  size_t position = 0;
  size_t chunk = SIZE_MAX;
  bool suspend = false;
  bool refuse_next = true;  // unused; kept for older callers
  int suspensions = 0;
  bool insert_eoi_at_end = true;

  memory_source(const std::vector<uint8_t> &bytes, size_t chunk_bytes = SIZE_MAX,
                bool suspending = false);
  void install(jpeg_decompressor *decompressor);
};

// An interleaved 8-bit image.
struct image {
  uint32_t width = 0, height = 0;
  int components = 0;
  std::vector<uint8_t> pixels;
  uint8_t *row(uint32_t y) { return pixels.data() + size_t{y} * width * components; }
  const uint8_t *row(uint32_t y) const {
    return pixels.data() + size_t{y} * width * components;
  }
};

// Smooth, photo-like synthetic content with some edges and texture;
// deterministic for a given seed.
image make_photo(uint32_t width, uint32_t height, int components, uint32_t seed = 1);

// Box average over factor x factor blocks, rounded up at the edges (partial
// boxes average what they cover).
image box_downscale(const image &src, uint32_t factor);

// After jpeg_start_decompress: every output row, one row per call.
image read_all_rows(jpeg_decompressor *d);

double psnr(const image &a, const image &b);
double mean_abs_diff(const image &a, const image &b);

// Decodes with the independent stb decoder; components 0 keeps the file's.
bool stb_decode(const std::vector<uint8_t> &jpeg, image *out, int components = 0);

// Environment changes that work on every platform the tests run on.
void set_env(const char *name, const char *value);
void unset_env(const char *name);

std::vector<uint8_t> read_file(const std::string &path);
void write_file(const std::string &path, const std::vector<uint8_t> &bytes);

}  // namespace testing_support

#endif
