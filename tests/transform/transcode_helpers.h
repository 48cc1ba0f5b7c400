// Runs a whole coefficient-level transcoding (read coefficients, copy the
// parameters, optionally transform and copy markers, write) over memory
// buffers, and compares coefficient planes.
#ifndef TESSERA_TESTS_TRANSFORM_TRANSCODE_HELPERS_H
#define TESSERA_TESTS_TRANSFORM_TRANSCODE_HELPERS_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/jpeg_builder.h"

namespace transcode_helpers {

struct options {
  int transform = TRANSFORM_NONE;
  bool trim = false;
  bool force_grayscale = false;
  bool use_transform = true;  // call the jtransform_ functions at all
  unsigned copy = COPY_NONE;
  bool copy_markers = true;  // call jcopy_markers_execute
  bool progressive = false;  // jpeg_simple_progression on the destination
  bool optimize = false;
  uint32_t restart_interval = 0;
  int restart_rows = 0;
  int32_t source_memory_budget = 0;  // > 0: forces backing store on the source
  bool suspending_destination = false;  // its every other flush refuses
  // After the destination's parameters are set, before jpeg_write_coefficients.
  std::function<void(jpeg_decompressor *, jpeg_compressor *)> before_write;
  // After jpeg_write_coefficients and marker copying.
  std::function<void(jpeg_decompressor *, jpeg_compressor *)> after_write;
  // After jpeg_read_header on the source.
  std::function<void(jpeg_decompressor *)> after_header;
  // After jpeg_read_coefficients, before the parameters are copied.
  std::function<void(jpeg_decompressor *)> after_read;
  // After jpeg_finish_compress, before the source is finished.
  std::function<void(jpeg_decompressor *, virt_block_array *)> after_finish;
};

struct result {
  int error = 0;  // code of the fatal error, 0 if none
  std::string error_text;
  std::vector<uint8_t> bytes;
  std::vector<int> warnings;
  int passes_total = 0;  // as the destination's progress monitor last saw it
  int64_t source_memory = 0;  // bytes the source record held after the transform
};

result transcode(const std::vector<uint8_t> &jpeg, const options &o = {});

// Reads a file's coefficients; fails the calling test on a decoding error.
testing_support::read_result coefficients_of(const std::vector<uint8_t> &jpeg);

// Whether the blocks inside the image of `a` equal the blocks at the same
// positions of `b` (b may be larger: a cropped copy compares equal).
bool same_blocks(const testing_support::coef_plane &a, const testing_support::coef_plane &b,
                 std::string *where);

// Marker segments between SOI and the first SOF/DHT/DQT/SOS of a file.
struct segment {
  int marker = 0;
  std::vector<uint8_t> data;
  bool operator==(const segment &o) const { return marker == o.marker && data == o.data; }
};
std::vector<segment> leading_segments(const std::vector<uint8_t> &jpeg);

// What each transform does to the picture: swap the axes, then mirror.
inline bool transposes(int t) {
  return t == TRANSFORM_TRANSPOSE || t == TRANSFORM_TRANSVERSE || t == TRANSFORM_ROT_90 ||
         t == TRANSFORM_ROT_270;
}
inline bool mirrors_x(int t) {
  return t == TRANSFORM_FLIP_H || t == TRANSFORM_ROT_180 || t == TRANSFORM_TRANSVERSE ||
         t == TRANSFORM_ROT_90;
}
inline bool mirrors_y(int t) {
  return t == TRANSFORM_FLIP_V || t == TRANSFORM_ROT_180 || t == TRANSFORM_TRANSVERSE ||
         t == TRANSFORM_ROT_270;
}

}  // namespace transcode_helpers

#endif
