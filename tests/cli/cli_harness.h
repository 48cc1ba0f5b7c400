// Runs the built tessera tool end to end: each test gets a fresh directory,
// runs the binary with arguments and optional standard input, and looks at
// its exit status, standard output, standard error and the files it wrote.
#ifndef TESSERA_TESTS_CLI_HARNESS_H
#define TESSERA_TESTS_CLI_HARNESS_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace cli_testing {

using testing_support::image;

struct run_result {
  int status = -1;
  std::vector<uint8_t> out;  // standard output
  std::string err;           // standard error
  std::string text() const { return std::string(out.begin(), out.end()); }
};

class tool_test : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A path inside the test's directory.
  std::string path(const std::string &name) const;
  // Writes bytes to a file in the test's directory; returns its path.
  std::string put(const std::string &name, const std::vector<uint8_t> &bytes) const;
  std::string put(const std::string &name, const std::string &text) const;
  bool exists(const std::string &name) const;
  std::vector<uint8_t> get(const std::string &name) const;
  // Names of the files in the test's directory.
  std::vector<std::string> listing() const;

  // Runs the tool; standard input from `input` (a file redirect) or, with
  // `through_pipe`, through a pipe.
  run_result run(const std::vector<std::string> &args, const std::vector<uint8_t> *input = nullptr,
                 bool through_pipe = false) const;

  std::string tool_;
  std::string dir_;
};

// ---- Image files written independently of the library ----
std::vector<uint8_t> ppm_file(const image &img);         // P6 or P5
std::vector<uint8_t> text_ppm_file(const image &img);    // P3 or P2
std::vector<uint8_t> bmp_file(const image &img, bool os2);  // 24-bit, bottom-up
std::vector<uint8_t> targa_file(const image &img);       // type 2 or 3, bottom-up
std::vector<uint8_t> gif_header_file();                  // a GIF signature and little else

// A PNG file with its data in stored (uncompressed) deflate blocks. Samples
// are given one value per channel (0..255 or 0..65535 by `depth`; palette
// indexes for colour type 3), row by row.
struct png_description {
  uint32_t width = 0, height = 0;
  int color_type = 2;  // 0 gray, 2 RGB, 3 palette, 4 gray+alpha, 6 RGBA
  int depth = 8;       // 8 or 16 (8 for palettes)
  bool interlaced = false;
  std::vector<uint16_t> samples;
  std::vector<uint8_t> palette;       // RGB triples (PLTE)
  std::vector<uint8_t> transparency;  // tRNS contents
  std::vector<uint8_t> icc_profile;   // iCCP when not empty
};
std::vector<uint8_t> png_file(const png_description &png);
// A small ICC profile header libpng accepts, for colour space "RGB " or
// "GRAY", padded to `size` bytes (at least 132).
std::vector<uint8_t> icc_profile(const std::string &space, size_t size);
// The decompressed iCCP profile of a PNG file; empty when there is none.
std::vector<uint8_t> png_icc_profile(const std::vector<uint8_t> &png);

// ---- Reading results ----
// PPM/PGM, BMP, Targa or GIF through the independent decoder; fails the test
// when it cannot be read.
image decode_image(const std::vector<uint8_t> &bytes);
// JPEG through the independent decoder.
image decode_jpeg(const std::vector<uint8_t> &bytes);
// JPEG through our library with default settings.
image library_decode(const std::vector<uint8_t> &bytes);

// A JPEG made by the library directly from pixels (the reference input for
// decompress, transform and info).
struct jpeg_options {
  int quality = 90;
  bool progressive = false;
  bool full_chroma = false;     // 4:4:4 instead of 4:2:0
  std::string comment;          // COM segment when not empty
  std::vector<uint8_t> app1;    // APP1 segment when not empty
  unsigned restart = 0;
};
std::vector<uint8_t> make_jpeg(const image &img, const jpeg_options &options);

// What the library's header reader and a segment walk find in a JPEG file.
struct jpeg_facts {
  uint32_t width = 0, height = 0;
  int components = 0;
  color_space space = CS_UNKNOWN;
  int ids[COMPONENT_LIMIT] = {};
  int h[COMPONENT_LIMIT] = {}, v[COMPONENT_LIMIT] = {}, table[COMPONENT_LIMIT] = {};
  bool progressive = false;
  uint32_t restart_interval = 0;
  bool has_table[QUANT_TABLE_SLOTS] = {};
  uint16_t tables[QUANT_TABLE_SLOTS][BLOCK_COEFS] = {};
  int frame_marker = 0;  // 0xC0, 0xC1, 0xC2
  int scans = 0;
  bool jfif = false, adobe = false;
  std::vector<std::pair<int, std::vector<uint8_t>>> segments;  // APPn and COM, in order
  std::vector<std::string> comments() const;
  bool has_segment(int marker) const;
};
jpeg_facts facts(const std::vector<uint8_t> &jpeg);

// The standard tables scaled as the library's quality setting scales them.
std::vector<uint16_t> quality_table(int quality, bool chrominance, bool force_baseline);

// An Exif APP1 segment's data with the fields the tool reads and patches:
// Make, Model, Orientation and DateTime in IFD0; DateTimeOriginal and the
// pixel dimensions (SHORT and LONG) in the Exif directory; a thumbnail
// directory (IFD1). The positions of the patched values are recorded.
struct exif_block {
  std::vector<uint8_t> data;
  bool big_endian = false;
  size_t orientation_at = 0, pixel_width_at = 0, pixel_height_at = 0, thumbnail_link_at = 0;
  size_t thumbnail_at = 0, thumbnail_length_at = 0;  // the thumbnail ends the data
  // Values read back from another copy of the data at the same positions.
  uint32_t read16(const std::vector<uint8_t> &copy, size_t at) const;
  uint32_t read32(const std::vector<uint8_t> &copy, size_t at) const;
};
exif_block make_exif(int orientation, uint32_t width, uint32_t height, bool big_endian,
                     const std::vector<uint8_t> &thumbnail = {0xFF, 0xD8, 0xFF, 0xD9});
// The data of the first APPn segment of a JPEG whose data starts with `id`.
std::vector<uint8_t> segment_data(const std::vector<uint8_t> &jpeg, int marker,
                                  const std::string &id);
// The JPEG with a segment inserted after its first segment (JFIF).
std::vector<uint8_t> with_segment(const std::vector<uint8_t> &jpeg, int marker,
                                  const std::vector<uint8_t> &data);

// Distinct colours (pixels) in an image.
size_t distinct_colors(const image &img);
// The image turned by a block transform: "rot90", "rot180", "rot270",
// "flip-h", "flip-v", "transpose", "transverse".
image turned(const image &img, const std::string &how);

}  // namespace cli_testing

#endif
