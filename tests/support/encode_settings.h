// How the tests and the fuzz seed writer set up our compressor for a whole
// image of interleaved 8-bit samples. The public interface alone: the seed
// writer links neither the test support nor GoogleTest.
#ifndef TESSERA_TESTS_SUPPORT_ENCODE_SETTINGS_H
#define TESSERA_TESTS_SUPPORT_ENCODE_SETTINGS_H

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "tessera/jpeg.h"

namespace codec_helpers {

struct encode_options {
  int quality = 90;
  int luma_h = 2, luma_v = 2;  // first component and K; the others 1x1
  bool progressive = false;
  uint32_t restart_interval = 0;
  int restart_rows = 0;
  dct_method method = DCT_ISLOW;
  color_space coded = CS_UNKNOWN;  // CS_UNKNOWN: the default for the input
  bool optimize = false;
  int smoothing = 0;
  bool trellis = false;  // rate-distortion optimized quantization
  const jpeg_scan_entry *script = nullptr;  // own scan script when set
  int scan_count = 0;
  // Segments (marker code, contents) written right after the start.
  std::vector<std::pair<int, std::vector<uint8_t>>> markers;
};

// Describes the input (1, 3 or 4 components: gray, RGB, CMYK) to a created
// compressor and applies the options.
inline void set_parameters(jpeg_compressor *c, uint32_t width, uint32_t height, int components,
                           const encode_options &o) {
  c->image_width = width;
  c->image_height = height;
  c->input_component_count = components;
  c->input_color_space = components == 1 ? CS_GRAYSCALE : components == 4 ? CS_CMYK : CS_RGB;
  jpeg_set_defaults(c);
  if (o.coded != CS_UNKNOWN) jpeg_set_colorspace(c, o.coded);
  jpeg_set_quality(c, o.quality, 1);
  if (c->component_count >= 3) {
    c->components[0].h_sampling = o.luma_h;
    c->components[0].v_sampling = o.luma_v;
    for (int ci = 1; ci < c->component_count; ci++)
      c->components[ci].h_sampling = c->components[ci].v_sampling = 1;
    if (c->component_count == 4) {  // K at full size, like luma
      c->components[3].h_sampling = o.luma_h;
      c->components[3].v_sampling = o.luma_v;
    }
  }
  if (o.progressive) jpeg_simple_progression(c);
  if (o.script != nullptr) {
    c->scan_script = o.script;
    c->scan_count = o.scan_count;
  }
  c->restart_interval = o.restart_interval;
  c->restart_rows = o.restart_rows;
  c->dct_method = o.method;
  c->optimize_huffman = o.optimize;
  c->smoothing_factor = o.smoothing;
  jpeg_set_trellis_quantization(c, o.trellis ? 1 : 0);
}

// The options' segments; call after jpeg_start_compress.
inline void write_markers(jpeg_compressor *c, const encode_options &o) {
  for (const auto &m : o.markers)
    jpeg_write_marker(c, m.first, m.second.data(), static_cast<uint32_t>(m.second.size()));
}

// Every remaining row of an interleaved image, one row per call.
inline void write_rows(jpeg_compressor *c, const uint8_t *pixels) {
  size_t stride = size_t{c->image_width} * static_cast<size_t>(c->input_component_count);
  while (c->next_scanline < c->image_height) {
    sample_row row = const_cast<sample_row>(pixels + c->next_scanline * stride);
    jpeg_write_scanlines(c, &row, 1);
  }
}

}  // namespace codec_helpers

#endif
