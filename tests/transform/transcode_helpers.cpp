/*
 * Runs one coefficient-level transcode between memory buffers: a decompressor and a compressor
 * share one error recorder, the source's header and coefficients are read, the parameters are
 * copied, an optional lossless transform is set up and run, and the coefficients are written and
 * saved markers copied, with test hooks between the stages. A fatal codec_error is caught and its
 * code and text returned; both records are destroyed either way. The other helpers read a file's
 * coefficients, compare coefficient planes block by block and list a file's leading marker
 * segments.
 */
#include "transcode_helpers.h"

#include <gtest/gtest.h>

#include <cstring>

#include "frame/internal.h"

namespace transcode_helpers {

using namespace testing_support;

namespace {
void ignore_progress(jpeg_common *) {}
}  // namespace

result transcode(const std::vector<uint8_t> &jpeg, const options &o) {
  result out;
  error_recorder errors;
  memory_source src(jpeg);
  // When suspending, a 64-byte buffer makes flushes, and so refused flushes, frequent.
  memory_destination dest(o.suspending_destination ? 64 : 4096);
  dest.suspend = o.suspending_destination;
  jpeg_decompressor d;
  jpeg_compressor c;
  // Both records are zeroed before the try because the destroy calls after the catch run on every
  // path, including a failure inside creation.
  std::memset(&d, 0, sizeof d);
  std::memset(&c, 0, sizeof c);
  jpeg_progress_monitor progress{};
  progress.on_progress = ignore_progress;
  d.error_handler = &errors.handler;
  c.error_handler = &errors.handler;
  try {
    jpeg_create_decompress(&d);
    jpeg_create_compress(&c);
    src.install(&d);
    src.pub.resync_to_restart = jpeg_resync_to_restart;
    dest.install(&c);
    c.progress = &progress;
    // Marker saving is set up before the header is read, so the segments parsed there are kept for
    // jcopy_markers_execute.
    jcopy_markers_setup(&d, o.copy);
    jpeg_read_header(&d, 1);
    if (o.after_header) o.after_header(&d);
    if (o.source_memory_budget > 0) d.memory->memory_budget = o.source_memory_budget;
    jpeg_transform_request request{};
    request.transform = o.transform;
    request.trim = o.trim;
    request.force_grayscale = o.force_grayscale;
    // The workspace is requested before jpeg_read_coefficients, which is where the requested
    // virtual arrays come into being.
    if (o.use_transform) jtransform_request_workspace(&d, &request);
    virt_block_array *source_arrays = jpeg_read_coefficients(&d);
    if (o.after_read) o.after_read(&d);
    jpeg_copy_critical_parameters(&d, &c);
    virt_block_array *arrays = source_arrays;
    // The result is the workspace when the transform needs one, else the source arrays; this is
    // what gets written.
    if (o.use_transform) arrays = jtransform_adjust_parameters(&d, &c, source_arrays, &request);
    if (o.progressive) jpeg_simple_progression(&c);
    if (o.optimize) c.optimize_huffman = 1;
    c.restart_interval = o.restart_interval;
    c.restart_rows = o.restart_rows;
    if (o.before_write) o.before_write(&d, &c);
    jpeg_write_coefficients(&c, arrays);
    // Saved markers go out after SOI and the destination's own JFIF/Adobe segments, but before any
    // image data.
    if (o.copy_markers) jcopy_markers_execute(&d, &c);
    if (o.after_write) o.after_write(&d, &c);
    if (o.use_transform) jtransform_execute_transformation(&d, &c, source_arrays, &request);
    // Measured before finishing, while the source still holds its arrays.
    out.source_memory = tessera::memory_total_allocated(reinterpret_cast<jpeg_common *>(&d));
    jpeg_finish_compress(&c);
    if (o.after_finish) o.after_finish(&d, source_arrays);
    jpeg_finish_decompress(&d);
    out.bytes = dest.bytes();
    out.passes_total = progress.passes_total;
  } catch (const codec_error &e) {
    out.error = e.code;
    out.error_text = e.what();
  }
  out.warnings = errors.warnings;
  jpeg_destroy_compress(&c);
  jpeg_destroy_decompress(&d);
  return out;
}

read_result coefficients_of(const std::vector<uint8_t> &jpeg) {
  read_result r = read_coefficients(jpeg);
  EXPECT_EQ(r.error, 0) << r.error_text;
  EXPECT_TRUE(r.warnings.empty());
  return r;
}

bool same_blocks(const coef_plane &a, const coef_plane &b, std::string *where) {
  // Only a's blocks are compared, so b's padded size must cover them.
  if (a.width_in_blocks > b.padded_width || a.height_in_blocks > b.padded_height) {
    if (where) *where = "plane larger than the one compared with";
    return false;
  }
  for (uint32_t r = 0; r < a.height_in_blocks; r++) {
    for (uint32_t c = 0; c < a.width_in_blocks; c++) {
      if (a.at(r, c) != b.at(r, c)) {
        if (where) *where = "block row " + std::to_string(r) + ", column " + std::to_string(c);
        return false;
      }
    }
  }
  return true;
}

std::vector<segment> leading_segments(const std::vector<uint8_t> &jpeg) {
  std::vector<segment> out;
  size_t pos = 2;  // after SOI
  while (pos + 4 <= jpeg.size() && jpeg[pos] == 0xFF) {
    const int code = jpeg[pos + 1];
    if ((code >= 0xC0 && code <= 0xCF) || code == 0xDA || code == 0xDB || code == 0xDD) break;
    // The length counts its own two bytes: a length of 16 gives 14 data bytes, from pos + 4 to pos
    // + 18.
    const size_t length = size_t{jpeg[pos + 2]} << 8 | jpeg[pos + 3];
    if (length < 2 || pos + 2 + length > jpeg.size()) break;
    segment s;
    s.marker = code;
    s.data.assign(jpeg.begin() + static_cast<long>(pos + 4),
                  jpeg.begin() + static_cast<long>(pos + 2 + length));
    out.push_back(std::move(s));
    pos += 2 + length;
  }
  return out;
}

}  // namespace transcode_helpers
