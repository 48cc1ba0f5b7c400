// The compression calls: start a cycle, feed scanlines or raw downsampled
// data, add application markers, finish; plus tables-only datastreams.
#include "frame/internal.h"

using namespace tessera;

namespace {

// Progress reporting is optional. Counts are stored as int32_t before the callback runs.
void report_progress(jpeg_compressor *c, uint32_t done, uint32_t total) {
  if (c->progress == nullptr) return;
  c->progress->units_done = static_cast<int32_t>(done);
  c->progress->units_total = static_cast<int32_t>(total);
  c->progress->on_progress(common_of(c));
}

// The three states that lie between starting a datastream and finishing it.
bool in_cycle(const jpeg_compressor *c) {
  const int state = c->global_state;
  return state == C_SCANNING || state == C_RAW_OK || state == C_WRITING_COEFS;
}

// Markers go between the start of the datastream and the first rows.
void check_marker_state(jpeg_compressor *c) {
  // A non-zero next_scanline means rows have already gone out, so markers would land after image
  // data.
  if (c->next_scanline != 0 || !in_cycle(c)) fail(c, MSG_BAD_STATE, c->global_state);
}

}  // namespace

extern "C" {

// Sets the sent flag of every allocated quantization and Huffman table to suppress; unallocated
// slots are skipped.
TESSERA_API void jpeg_suppress_tables(jpeg_compressor *c, jbool suppress) {
  for (int i = 0; i < QUANT_TABLE_SLOTS; i++)
    if (c->quant_tables[i] != nullptr) c->quant_tables[i]->sent = suppress;
  for (int i = 0; i < HUFF_TABLE_SLOTS; i++) {
    if (c->dc_huff_tables[i] != nullptr) c->dc_huff_tables[i]->sent = suppress;
    if (c->ac_huff_tables[i] != nullptr) c->ac_huff_tables[i]->sent = suppress;
  }
}

TESSERA_API void jpeg_set_trellis_quantization(jpeg_compressor *c, int on) {
  jpeg_common *common = common_of(c);
  // Allowed only on a compressor and outside a cycle; any non-zero on is stored as 1.
  if (common->is_decompressor || in_cycle(c)) fail(common, MSG_BAD_STATE, common->global_state);
  extras_of(common)->rd_quantization = on != 0 ? 1 : 0;
}

TESSERA_API void jpeg_start_compress(jpeg_compressor *c, jbool write_all_tables) {
  // The order matters: errors are reset and the destination opened before the master builds the
  // modules, and setup_pass prepares the first pass. raw_input chooses which write call the new
  // state accepts.
  check_state(c, C_IDLE);
  if (write_all_tables) jpeg_suppress_tables(c, 0);
  c->error_handler->reset_error_handler(common_of(c));
  c->destination->open_output(c);
  jinit_compress_master(c);
  c->master->setup_pass(c);
  c->next_scanline = 0;
  c->global_state = c->raw_input ? C_RAW_OK : C_SCANNING;
}

TESSERA_API uint32_t jpeg_write_scanlines(jpeg_compressor *c, sample_array rows,
                                          uint32_t row_count) {
  check_state(c, C_SCANNING);
  // Too many rows only warns: rows_left becomes 0 and the call accepts nothing.
  if (c->next_scanline >= c->image_height) warn(c, MSG_WARN_TOO_MUCH_DATA);
  report_progress(c, c->next_scanline, c->image_height);
  // Deferred to here so the caller may add markers after starting.
  if (c->master->headers_pending) c->master->emit_pass_headers(c);
  // With image_height 100, next_scanline 90 and row_count 16, only 10 rows are offered.
  const uint32_t rows_left =
      c->next_scanline < c->image_height ? c->image_height - c->next_scanline : 0;
  if (row_count > rows_left) row_count = rows_left;
  uint32_t accepted = 0;
  // process_rows may accept fewer rows than offered when output suspends, and next_scanline
  // advances only by what was accepted.
  c->main_buffer->process_rows(c, rows, &accepted, row_count);
  c->next_scanline += accepted;
  return accepted;
}

TESSERA_API uint32_t jpeg_write_raw_data(jpeg_compressor *c, sample_image data,
                                         uint32_t row_count) {
  check_state(c, C_RAW_OK);
  if (c->next_scanline >= c->image_height) {
    warn(c, MSG_WARN_TOO_MUCH_DATA);
    return 0;
  }
  report_progress(c, c->next_scanline, c->image_height);
  if (c->master->headers_pending) c->master->emit_pass_headers(c);
  // One call is exactly one iMCU row.
  const uint32_t imcu_rows = static_cast<uint32_t>(c->max_v_sampling) * BLOCK_SIZE;
  if (row_count < imcu_rows) fail(c, MSG_BUFFER_SIZE);
  // next_scanline does not move, so the caller must offer the same iMCU row again.
  if (!c->coef_buffer->compress_imcu_row(c, data)) return 0;  // suspended: offer it again
  c->next_scanline += imcu_rows;
  return imcu_rows;
}

TESSERA_API void jpeg_finish_compress(jpeg_compressor *c) {
  const int state = c->global_state;
  // Scanline and raw cycles must have written every row before the current pass can finish. Every
  // state other than these and coefficient writing is an error.
  if (state == C_SCANNING || state == C_RAW_OK) {
    if (c->next_scanline < c->image_height) fail(c, MSG_TOO_LITTLE_DATA);
    c->master->finish_pass(c);
  } else if (state != C_WRITING_COEFS) {
    fail(c, MSG_BAD_STATE, state);
  }
  // Later passes replay the saved coefficients; nothing may suspend here.
  while (!c->master->on_last_pass) {
    c->master->setup_pass(c);
    for (uint32_t row = 0; row < c->total_imcu_rows; row++) {
      report_progress(c, row, c->total_imcu_rows);
      if (!c->coef_buffer->compress_imcu_row(c, nullptr)) fail(c, MSG_CANT_SUSPEND);
    }
    c->master->finish_pass(c);
  }
  c->marker_writer->emit_stream_end(c);
  c->destination->close_output(c);
  // Ends the datastream, closes the destination, then jpeg_abort releases the per-image state.
  jpeg_abort(common_of(c));
}

TESSERA_API void jpeg_write_marker(jpeg_compressor *c, int marker, const uint8_t *data,
                                   uint32_t length) {
  check_marker_state(c);
  c->marker_writer->begin_marker(c, marker, length);
  // Sends the payload one byte at a time after a header that declares length bytes.
  for (uint32_t i = 0; i < length; i++) c->marker_writer->put_marker_byte(c, data[i]);
}

TESSERA_API void jpeg_write_icc_profile(jpeg_compressor *c, const uint8_t *data,
                                        uint32_t length) {
  check_marker_state(c);
  // An empty profile is no profile: a reader finds nothing either way.
  if (length == 0) return;
  // With length equal to 2 * ICC_CHUNK_BYTES + 1 there are 3 segments, and the last one carries 1
  // byte.
  uint32_t segments = div_round_up_u32(length, ICC_CHUNK_BYTES);
  if (data == nullptr || segments > ICC_SEGMENT_LIMIT) fail(c, MSG_BAD_ICC_PROFILE, length);
  for (uint32_t seq = 1; seq <= segments; seq++) {
    uint32_t first = (seq - 1) * ICC_CHUNK_BYTES;
    uint32_t bytes = length - first < ICC_CHUNK_BYTES ? length - first : ICC_CHUNK_BYTES;
    c->marker_writer->begin_marker(c, ICC_MARKER, ICC_HEADER_BYTES + bytes);
    // Each segment carries the signature, its 1-based sequence number, the segment total, and then
    // its slice of the profile.
    for (uint8_t ch : ICC_SIGNATURE) c->marker_writer->put_marker_byte(c, ch);
    c->marker_writer->put_marker_byte(c, static_cast<int>(seq));
    c->marker_writer->put_marker_byte(c, static_cast<int>(segments));
    for (uint32_t i = 0; i < bytes; i++) c->marker_writer->put_marker_byte(c, data[first + i]);
  }
}

TESSERA_API void jpeg_write_m_header(jpeg_compressor *c, int marker, uint32_t length) {
  check_marker_state(c);
  // Writes only the header; the caller supplies the length bytes through jpeg_write_m_byte.
  c->marker_writer->begin_marker(c, marker, length);
}

// Outside a cycle the marker writer belongs to a released image pool.
TESSERA_API void jpeg_write_m_byte(jpeg_compressor *c, int value) {
  // Checks only the cycle state, not next_scanline, since it continues a marker that
  // jpeg_write_m_header has already opened.
  if (!in_cycle(c)) fail(c, MSG_BAD_STATE, c->global_state);
  c->marker_writer->put_marker_byte(c, value);
}

TESSERA_API void jpeg_write_tables(jpeg_compressor *c) {
  // Builds only a marker writer, writes the tables stream and closes the output, so the compressor
  // stays idle.
  check_state(c, C_IDLE);
  c->error_handler->reset_error_handler(common_of(c));
  c->destination->open_output(c);
  jinit_marker_writer(c);
  c->marker_writer->emit_tables_stream(c);
  c->destination->close_output(c);
}

}  // extern "C"
