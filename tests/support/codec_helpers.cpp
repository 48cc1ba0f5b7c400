// Whole-image encode and decode through our own library.
#include "support/codec_helpers.h"

#include <algorithm>

#include "frame/internal.h"

namespace codec_helpers {

std::vector<uint8_t> library_encode(const image &img, const encode_options &o) {
  testing_support::error_recorder errors;
  testing_support::memory_destination dest;
  jpeg_compressor c;
  c.error_handler = &errors.handler;
  jpeg_create_compress(&c);
  dest.install(&c);
  // Parameters go on the created record before jpeg_start_compress, and markers after it, as
  // encode_settings.h asks.
  set_parameters(&c, img.width, img.height, img.components, o);
  jpeg_start_compress(&c, 1);
  write_markers(&c, o);
  write_rows(&c, img.pixels.data());
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return dest.bytes();
}

void install_source(testing_support::memory_source &src, jpeg_decompressor *d) {
  src.install(d);
  // Replaces whatever resync routine install set with the library's own.
  src.pub.resync_to_restart = jpeg_resync_to_restart;
}

decoded decode(const std::vector<uint8_t> &jpeg, const decode_options &o) {
  testing_support::error_recorder errors;
  testing_support::memory_source src(jpeg, o.source_chunk, o.suspending);
  jpeg_decompressor d;
  d.error_handler = &errors.handler;
  jpeg_create_decompress(&d);
  install_source(src, &d);
  decoded result;
  // One counter caps the retries of every loop below together, so a source that keeps suspending
  // cannot make decode spin forever.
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
    // With 30 output rows, four per call and 28 rows done, want is 2, so no call asks past the
    // image.
    uint32_t want = std::min(per_call, d.output_height - d.output_scanline);
    // Row pointers aim straight into img and each pass starts at output_scanline, so rows a
    // suspended call did not deliver are asked for again.
    for (uint32_t i = 0; i < want; i++) rows[i] = img.row(d.output_scanline + i);
    jpeg_read_scanlines(&d, rows.data(), want);
  }
  result.peak_memory = tessera::memory_total_allocated(reinterpret_cast<jpeg_common *>(&d));
  while (!jpeg_finish_decompress(&d) && guard++ < 10000000) {
  }
  // Only the count of recorded warnings is kept; the recorder goes away with this call.
  result.warnings = static_cast<int>(errors.warnings.size());
  jpeg_destroy_decompress(&d);
  return result;
}

}  // namespace codec_helpers
