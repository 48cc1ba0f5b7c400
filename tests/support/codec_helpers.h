// Whole-image encode and decode helpers for the decoder's end-to-end tests.
#ifndef TESSERA_TESTS_DECOMPRESS_CODEC_HELPERS_H
#define TESSERA_TESTS_DECOMPRESS_CODEC_HELPERS_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "frame/internal.h"
#include "pixel_encoder.h"
#include "support/test_support.h"

namespace codec_helpers {

using testing_support::image;

struct encode_options {
  int quality = 90;
  int luma_h = 2, luma_v = 2;  // chroma stays 1x1
  bool progressive = false;
  uint32_t restart_interval = 0;
  int restart_rows = 0;
  dct_method method = DCT_ISLOW;
  color_space coded = CS_UNKNOWN;  // CS_UNKNOWN: the default for the input
  bool optimize = false;
};

// Encodes with the library's own compressor an interleaved image (1, 3 or 4
// components: gray, RGB, CMYK).
inline std::vector<uint8_t> library_encode(const image &img, const encode_options &o = {}) {
  testing_support::error_recorder errors;
  testing_support::memory_destination dest;
  jpeg_compressor c;
  c.error_handler = &errors.handler;
  jpeg_create_compress(&c);
  dest.install(&c);
  c.image_width = img.width;
  c.image_height = img.height;
  c.input_component_count = img.components;
  c.input_color_space = img.components == 1 ? CS_GRAYSCALE
                        : img.components == 4 ? CS_CMYK
                                              : CS_RGB;
  jpeg_set_defaults(&c);
  if (o.coded != CS_UNKNOWN) jpeg_set_colorspace(&c, o.coded);
  jpeg_set_quality(&c, o.quality, 1);
  if (c.component_count >= 3) {
    c.components[0].h_sampling = o.luma_h;
    c.components[0].v_sampling = o.luma_v;
    for (int ci = 1; ci < c.component_count; ci++)
      c.components[ci].h_sampling = c.components[ci].v_sampling = 1;
    if (c.component_count == 4) {  // K at full size, like luma
      c.components[3].h_sampling = o.luma_h;
      c.components[3].v_sampling = o.luma_v;
    }
  }
  if (o.progressive) jpeg_simple_progression(&c);
  c.restart_interval = o.restart_interval;
  c.restart_rows = o.restart_rows;
  c.dct_method = o.method;
  c.optimize_huffman = o.optimize;
  jpeg_start_compress(&c, 1);
  while (c.next_scanline < c.image_height) {
    sample_row row = const_cast<sample_row>(img.row(c.next_scanline));
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return dest.bytes();
}

struct decode_options {
  color_space out = CS_UNKNOWN;  // CS_UNKNOWN: the header's default
  uint32_t scale_numerator = 1, scale_denominator = 1;
  dct_method method = DCT_ISLOW;
  bool fancy = true;
  bool smoothing = true;
  uint32_t rows_per_call = 0;  // 0: recommended_rows
  size_t source_chunk = SIZE_MAX;
  bool suspending = false;
};

struct decoded {
  image img;
  int warnings = 0;
  uint32_t recommended_rows = 0;
  int64_t peak_memory = 0;  // bytes held by the record after the last row
};

inline void install_source(testing_support::memory_source &src, jpeg_decompressor *d) {
  src.install(d);
  src.pub.resync_to_restart = jpeg_resync_to_restart;
}

// Decodes a whole datastream; suspensions are retried.
inline decoded decode(const std::vector<uint8_t> &jpeg, const decode_options &o = {}) {
  testing_support::error_recorder errors;
  testing_support::memory_source src(jpeg, o.source_chunk, o.suspending);
  jpeg_decompressor d;
  d.error_handler = &errors.handler;
  jpeg_create_decompress(&d);
  install_source(src, &d);
  decoded result;
  int guard = 0;
  while (jpeg_read_header(&d, 1) == READ_SUSPENDED && guard++ < 1000000) {
  }
  if (o.out != CS_UNKNOWN) d.output_color_space = o.out;
  d.scale_numerator = o.scale_numerator;
  d.scale_denominator = o.scale_denominator;
  d.dct_method = o.method;
  d.fancy_upsampling = o.fancy;
  d.block_smoothing = o.smoothing;
  while (!jpeg_start_decompress(&d) && guard++ < 1000000) {
  }
  result.recommended_rows = static_cast<uint32_t>(d.recommended_rows);
  image &img = result.img;
  img.width = d.output_width;
  img.height = d.output_height;
  img.components = d.output_components;
  img.pixels.assign(size_t{img.width} * img.height * img.components, 0);
  uint32_t per_call = o.rows_per_call ? o.rows_per_call : result.recommended_rows;
  std::vector<sample_row> rows(per_call);
  while (d.output_scanline < d.output_height && guard++ < 10000000) {
    uint32_t want = std::min(per_call, d.output_height - d.output_scanline);
    for (uint32_t i = 0; i < want; i++) rows[i] = img.row(d.output_scanline + i);
    jpeg_read_scanlines(&d, rows.data(), want);
  }
  result.peak_memory = tessera::memory_total_allocated(reinterpret_cast<jpeg_common *>(&d));
  while (!jpeg_finish_decompress(&d) && guard++ < 10000000) {
  }
  result.warnings = static_cast<int>(errors.warnings.size());
  jpeg_destroy_decompress(&d);
  return result;
}

}  // namespace codec_helpers

#endif
