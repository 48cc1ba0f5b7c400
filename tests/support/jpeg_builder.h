// Hand-built JPEG datastreams for the decompression tests: a small writer of
// markers and Huffman-coded scans (sequential, and progressive with
// successive approximation) over coefficient images the tests invent, and a
// reader that runs our decoder's coefficient path over any datastream.
#ifndef TESSERA_TESTS_JPEG_BUILDER_H
#define TESSERA_TESTS_JPEG_BUILDER_H

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace testing_support {

using coef_block8 = std::array<int16_t, 64>;  // natural order

// ---- Huffman tables ----
struct huff_spec {
  std::array<uint8_t, 17> counts{};  // counts[l]: codes of length l, l = 1..16
  std::vector<uint8_t> symbols;
};
huff_spec standard_dc_luma();
huff_spec standard_dc_chroma();
huff_spec standard_ac_luma();
huff_spec standard_ac_chroma();
// The optimal length-limited table for symbol counts (ISO/IEC 10918-1 K.2).
huff_spec optimal_table(const std::array<long, 256> &counts);

// Quantization tables of ISO/IEC 10918-1 Annex K.1, natural order.
std::array<uint16_t, 64> standard_luma_quant();
std::array<uint16_t, 64> standard_chroma_quant();

// ---- Coefficient images ----
struct component_spec {
  int id = 1;
  int h = 1, v = 1;
  int quant_slot = 0;
  int dc_slot = 0, ac_slot = 0;
};

struct coef_plane {
  uint32_t width_in_blocks = 0, height_in_blocks = 0;  // blocks inside the image
  uint32_t padded_width = 0, padded_height = 0;        // whole MCUs
  std::vector<coef_block8> blocks;                     // padded_width x padded_height
  coef_block8 &at(uint32_t row, uint32_t col) { return blocks[size_t{row} * padded_width + col]; }
  const coef_block8 &at(uint32_t row, uint32_t col) const {
    return blocks[size_t{row} * padded_width + col];
  }
};

struct coef_image {
  uint32_t width = 0, height = 0;
  std::vector<component_spec> components;
  std::vector<coef_plane> planes;
  std::vector<std::array<uint16_t, 64>> quant_tables;  // by slot
  int max_h = 1, max_v = 1;
  uint32_t mcus_per_row = 0, mcu_rows = 0;
};

// Sizes the planes for the image and its components (all blocks zero).
void size_planes(coef_image &img);

// Plausible quantized coefficients: smooth DC, AC thinning out with
// frequency, some empty blocks, long zero runs and, with `extremes`, a few
// blocks of the largest magnitudes a baseline file codes (valid data, but
// far outside what a real image dequantizes to). Blocks past the image edge
// get zero AC and their neighbour's DC.
coef_image make_coef_image(uint32_t width, uint32_t height,
                           const std::vector<component_spec> &components, uint32_t seed,
                           bool extremes = true);

// A grayscale (1 component) or YCbCr 2x2/1x1/1x1 (3 components) image.
coef_image make_gray(uint32_t width, uint32_t height, uint32_t seed = 1, bool extremes = true);
coef_image make_ycc420(uint32_t width, uint32_t height, uint32_t seed = 1, bool extremes = true);

// ---- Scans and files ----
struct scan_spec {
  std::vector<int> components;  // frame indexes
  int ss = 0, se = 63, ah = 0, al = 0;
};

// The usual progressive script: DC first with Al 1, AC bands with Al 1 or 2,
// then the refinements.
std::vector<scan_spec> standard_progression(int component_count);
// DC and full AC bands without successive approximation.
std::vector<scan_spec> spectral_only_progression(int component_count);

struct build_options {
  uint32_t restart_interval = 0;
  bool optimize = false;   // tables from each scan's statistics, sent before it
  bool jfif = true;        // write a JFIF APP0
  int sof_code = -1;       // -1: 0xC0 sequential, 0xC2 progressive
  std::vector<std::vector<uint8_t>> extra_segments;  // whole segments after the APP0
};

// One interleaved scan of all components unless scans are given.
std::vector<uint8_t> build_sequential(const coef_image &img, const build_options &options = {},
                                      const std::vector<std::vector<int>> &scans = {});
std::vector<uint8_t> build_progressive(const coef_image &img,
                                       const std::vector<scan_spec> &script,
                                       const build_options &options = {});

// ---- Byte-level pieces, for hand-made headers and mutations ----
struct byte_writer {
  std::vector<uint8_t> bytes;
  byte_writer &u8(int v);
  byte_writer &u16(int v);
  byte_writer &raw(const std::vector<uint8_t> &v);
  byte_writer &marker(int code);
  // A marker segment: code, length (payload + 2), payload.
  byte_writer &segment(int code, const std::vector<uint8_t> &payload);
  byte_writer &soi() { return marker(0xD8); }
  byte_writer &eoi() { return marker(0xD9); }
  byte_writer &jfif(int major = 1, int minor = 1);
  byte_writer &adobe(int transform);
  byte_writer &dqt(int slot, const std::array<uint16_t, 64> &natural, bool sixteen_bit = false);
  byte_writer &dht(int class_and_slot, const huff_spec &def);
  byte_writer &sof(int code, uint32_t width, uint32_t height,
                   const std::vector<component_spec> &components, int precision = 8);
  byte_writer &sos(const std::vector<component_spec> &components, int ss = 0, int se = 63,
                   int ah = 0, int al = 0);
  byte_writer &dri(int interval);
};

// A header up to and including an SOS of every component (of the first
// alone beyond four), with an empty scan and EOI after it.
std::vector<uint8_t> header_only(const std::vector<component_spec> &components,
                                 const std::vector<std::vector<uint8_t>> &app_segments,
                                 uint32_t width = 16, uint32_t height = 16);

// Entropy-coded bytes from a string of '0' and '1' (other characters are
// ignored), with byte stuffing and one bits padding the last byte.
std::vector<uint8_t> entropy_bytes(const std::string &bits);

// Offset of the n-th (0-based) marker with this code outside entropy data
// (segments are stepped over by their length), or -1.
long find_marker(const std::vector<uint8_t> &bytes, int code, int nth = 0);
// Offsets of every restart marker inside entropy-coded data.
std::vector<size_t> find_restart_markers(const std::vector<uint8_t> &bytes);
// Replaces the n-th segment with this code (marker, length and payload) by
// the given bytes; returns false if there is no such segment.
bool replace_segment(std::vector<uint8_t> &bytes, int code, const std::vector<uint8_t> &with,
                     int nth = 0);

// ---- Reading with our decoder ----
// How the bytes reach the decoder: all at once, seven bytes per refill, one
// byte per suspension, or through the standard-file source over a
// temporary file.
enum class feed { whole, chunks_of_7, one_byte_suspending, stdio_file };

struct saved_segment {
  int marker = 0;
  uint32_t total_length = 0;
  std::vector<uint8_t> data;
};

struct read_result {
  int error = 0;  // code of the fatal error, 0 if none
  std::string error_text;
  std::vector<int> warnings;
  int suspensions = 0;
  // Header fields as jpeg_read_header left them.
  uint32_t width = 0, height = 0;
  int component_count = 0;
  color_space coded = CS_UNKNOWN, output = CS_UNKNOWN;
  bool progressive = false, multiple_scans = false;
  bool jfif = false, adobe = false;
  int adobe_transform = 0;
  std::vector<int> component_ids;
  std::vector<saved_segment> saved;
  // The coefficient arrays as jpeg_read_coefficients returned them.
  std::vector<coef_plane> planes;
  std::vector<std::array<uint16_t, 64>> quant;  // per component, as latched
  int scans = 0;
  bool finished = false;  // jpeg_finish_decompress returned true
};

// Runs header reading, coefficient reading and finishing over the bytes.
// `setup` runs after creation (for jpeg_save_markers and the like),
// `after_header` after jpeg_read_header.
read_result read_coefficients(const std::vector<uint8_t> &jpeg, feed how = feed::whole,
                              const std::function<void(jpeg_decompressor *)> &setup = {},
                              const std::function<void(jpeg_decompressor *)> &after_header = {});

// Runs jpeg_read_header alone (require_image set unless told otherwise).
struct header_run {
  int result = -1;  // what jpeg_read_header returned
  int error = 0;    // code of the fatal error, 0 if none
  std::string error_text;
  std::vector<int> warnings;
  std::vector<int> traces;
  std::vector<std::string> texts;  // warnings and traces up to trace_level
};
header_run read_header_only(const std::vector<uint8_t> &jpeg, int trace_level = 0,
                            const std::function<void(jpeg_decompressor *)> &inspect = {},
                            bool require_image = true, feed how = feed::whole);

// A temporary file holding the bytes, positioned at its start.
FILE *temporary_file(const std::vector<uint8_t> &bytes);

// Whether the decoded planes equal the image's, block for block; with
// dummies false only blocks inside the image are compared. On a mismatch
// `where` describes the first difference.
bool same_coefficients(const std::vector<coef_plane> &decoded, const coef_image &expected,
                       bool dummies, std::string *where = nullptr);

}  // namespace testing_support

#endif
