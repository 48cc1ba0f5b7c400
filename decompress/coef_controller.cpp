// The decompression coefficient controller: one MCU of coefficients decoded
// straight to output (single-pass mode), or full-image arrays filled scan by
// scan (multi-pass mode).
#include "decompress/input_internal.h"
#include "decompress/output_internal.h"

using namespace tessera;

namespace {

struct coef_controller {
  d_coef_controller pub;
  uint32_t mcu_column;        // MCUs done in the current MCU row
  int mcu_rows_done;          // MCU rows done in the current iMCU row
  int mcu_rows_per_imcu_row;  // MCU rows in the current iMCU row
  block_row mcu_block_ptrs[MCU_BLOCK_LIMIT];
  virt_block_array component_arrays[COMPONENT_LIMIT];
  // Block rows of each array written so far: rows past them must be
  // written (zero-filled) in order before any row below them.
  uint32_t written_rows[COMPONENT_LIMIT];
  int *smoothing_bits;
  // Block columns transformed for output, per component: all of them, or
  // those of a crop.
  uint32_t first_block[COMPONENT_LIMIT];
  uint32_t end_block[COMPONENT_LIMIT];
};

coef_controller *controller_of(jpeg_decompressor *d) {
  return reinterpret_cast<coef_controller *>(d->coef_buffer);
}

void reset_row_counters(jpeg_decompressor *d) {
  coef_controller *cc = controller_of(d);
  if (d->scan_component_count > 1) {
    cc->mcu_rows_per_imcu_row = 1;  // an interleaved MCU row is an iMCU row
  } else {
    jpeg_component *comp = d->scan_components[0];
    cc->mcu_rows_per_imcu_row = d->input_imcu_row < d->total_imcu_rows - 1
                                    ? comp->v_sampling
                                    : comp->last_row_height;
  }
  cc->mcu_column = 0;
  cc->mcu_rows_done = 0;
}

void start_input_pass(jpeg_decompressor *d) {
  d->input_imcu_row = 0;
  reset_row_counters(d);
}

// Ends an iMCU row of input: the next one, or the end of the scan.
int finish_imcu_row(jpeg_decompressor *d) {
  d->input_imcu_row++;
  if (d->input_imcu_row < d->total_imcu_rows) {
    reset_row_counters(d);
    return ROW_COMPLETED;
  }
  d->input_controller->finish_input_pass(d);
  return SCAN_COMPLETED;
}

// In single-pass mode input is consumed only with output.
int consume_nothing(jpeg_decompressor *) { return READ_SUSPENDED; }

// Whether every MCU left in the scan would decode to no change: its data
// ended at a marker, and the decoders leave the blocks alone from then on
// (the MCU that met the end took its last bits as zeros and is done). With
// restarts each interval would look for its marker; the built-in recovery
// leaves any marker but RSTn in place, so they would all find the scan over.
bool rest_of_scan_is_empty(jpeg_decompressor *d) {
  if (!d->entropy_decoder->data_exhausted) return false;
  int marker = d->pending_marker;
  if (marker == 0) return false;
  if (d->restart_interval == 0) return true;
  return marker >= M_SOF0 && (marker < M_RST0 || marker > M_RST7) &&
         d->source->resync_to_restart == jpeg_resync_to_restart;
}

// Ends a scan whose remaining MCUs change nothing without visiting them, so
// a scan of a few bytes costs no pass over the image (nor over its spill
// file). The lost restart markers are reported once, not per interval.
int skip_rest_of_scan(jpeg_decompressor *d) {
  if (d->restart_interval != 0)
    warn(d, MSG_WARN_MUST_RESYNC, d->pending_marker, d->marker_reader->restart_index);
  d->input_imcu_row = d->total_imcu_rows;
  d->input_controller->finish_input_pass(d);
  return SCAN_COMPLETED;
}

// The current iMCU row of each component of the scan; writable access
// marks it changed (and written). A progressive DC scan reads and writes
// nothing but DC coefficients, which a spilled array moves on their own.
void access_scan_rows(jpeg_decompressor *d, block_array *rows, bool writable) {
  coef_controller *cc = controller_of(d);
  jpeg_memory_manager *mem = common_of(d)->memory;
  bool dc_only = d->progressive_mode && d->spectral_start == 0;
  for (int ci = 0; ci < d->scan_component_count; ci++) {
    jpeg_component *comp = d->scan_components[ci];
    uint32_t v = static_cast<uint32_t>(comp->v_sampling);
    int index = comp->component_index;
    uint32_t first = d->input_imcu_row * v;
    rows[ci] = dc_only ? access_block_array_dc(common_of(d), cc->component_arrays[index], first,
                                               v, writable)
                       : mem->access_virtual_block_array(common_of(d),
                                                         cc->component_arrays[index], first, v,
                                                         writable ? 1 : 0);
    if (writable && cc->written_rows[index] < (d->input_imcu_row + 1) * v)
      cc->written_rows[index] = (d->input_imcu_row + 1) * v;
  }
}

int consume_scan_row(jpeg_decompressor *d) {
  coef_controller *cc = controller_of(d);
  if (rest_of_scan_is_empty(d)) return skip_rest_of_scan(d);
  // A row inside an end-of-band run changes nothing: once written, leave
  // its blocks (and a spilled array's file) alone. A few bytes of run
  // cover 32767 blocks.
  if (cc->mcu_column == 0 && cc->mcu_rows_done == 0 && d->scan_component_count == 1) {
    uint32_t row_mcus = d->mcus_per_row * static_cast<uint32_t>(cc->mcu_rows_per_imcu_row);
    jpeg_component *comp = d->scan_components[0];
    bool written = (d->input_imcu_row + 1) * static_cast<uint32_t>(comp->v_sampling) <=
                   cc->written_rows[comp->component_index];
    if (written && unchanged_mcus_ahead(d) >= row_mcus) {
      pass_unchanged_mcus(d, row_mcus);
      return finish_imcu_row(d);
    }
  }
  // Rows written before are only read: a progressive scan marks them
  // changed when its decoder changed a coefficient, so a scan that codes
  // little does not rewrite a spilled array.
  bool read_only = d->progressive_mode != 0;
  for (int ci = 0; ci < d->scan_component_count; ci++) {
    jpeg_component *comp = d->scan_components[ci];
    uint32_t end = (d->input_imcu_row + 1) * static_cast<uint32_t>(comp->v_sampling);
    if (cc->written_rows[comp->component_index] < end) read_only = false;
  }
  block_array rows[SCAN_COMPONENT_LIMIT];
  access_scan_rows(d, rows, !read_only);
  if (read_only) blocks_changed(d);  // start counting changes here

  for (int y = cc->mcu_rows_done; y < cc->mcu_rows_per_imcu_row; y++) {
    // Each block of an MCU: its place in the row's first MCU, and how far
    // it moves from one MCU to the next.
    block_row first[MCU_BLOCK_LIMIT];
    uint32_t step[MCU_BLOCK_LIMIT];
    int n = 0;
    for (int ci = 0; ci < d->scan_component_count; ci++) {
      jpeg_component *comp = d->scan_components[ci];
      for (int r = 0; r < comp->mcu_height; r++) {
        for (int s = 0; s < comp->mcu_width; s++) {
          first[n] = rows[ci][y + r] + s;
          step[n++] = static_cast<uint32_t>(comp->mcu_width);
        }
      }
    }
    for (uint32_t x = cc->mcu_column; x < d->mcus_per_row; x++) {
      if (d->scan_component_count == 1) {
        // An MCU is one block, and the row's blocks lie side by side: the
        // decoder takes as many as it can in one go.
        x += decode_block_run(d, rows[0][y] + x, d->mcus_per_row - x);
        if (x == d->mcus_per_row) break;
      }
      for (int b = 0; b < n; b++) cc->mcu_block_ptrs[b] = first[b] + x * step[b];
      if (!d->entropy_decoder->decode_mcu(d, cc->mcu_block_ptrs)) {
        cc->mcu_rows_done = y;
        cc->mcu_column = x;
        if (read_only && blocks_changed(d)) access_scan_rows(d, rows, true);
        return READ_SUSPENDED;
      }
      if (d->entropy_decoder->data_exhausted && rest_of_scan_is_empty(d)) {
        if (read_only && blocks_changed(d)) access_scan_rows(d, rows, true);
        return skip_rest_of_scan(d);
      }
    }
    cc->mcu_column = 0;
  }
  if (read_only && blocks_changed(d)) access_scan_rows(d, rows, true);
  return finish_imcu_row(d);
}

int decompress_single_pass(jpeg_decompressor *d, sample_image output) {
  coef_controller *cc = controller_of(d);
  uint32_t last_mcu_col = d->mcus_per_row - 1;
  uint32_t last_imcu_row = d->total_imcu_rows - 1;

  for (int y = cc->mcu_rows_done; y < cc->mcu_rows_per_imcu_row; y++) {
    for (uint32_t x = cc->mcu_column; x <= last_mcu_col; x++) {
      jzero_far(cc->mcu_block_ptrs[0], sizeof(coef_block) * static_cast<size_t>(d->blocks_in_mcu));
      if (!d->entropy_decoder->decode_mcu(d, cc->mcu_block_ptrs)) {
        cc->mcu_rows_done = y;
        cc->mcu_column = x;
        return READ_SUSPENDED;
      }
      // Dummy blocks past the image edge are decoded but never transformed.
      int b = 0;
      for (int ci = 0; ci < d->scan_component_count; ci++) {
        jpeg_component *comp = d->scan_components[ci];
        if (!comp->component_needed) {
          b += comp->mcu_blocks;
          continue;
        }
        int index = comp->component_index;
        inverse_dct_method idct = d->inverse_dct->inverse_dct_fn[index];
        int width = x < last_mcu_col ? comp->mcu_width : comp->last_col_width;
        sample_array out = output[index] + y * comp->dct_scaled_size;
        // Only the blocks inside the output columns are transformed.
        uint32_t block = x * static_cast<uint32_t>(comp->mcu_width);
        int lo = 0;
        if (block < cc->first_block[index]) lo = static_cast<int>(cc->first_block[index] - block);
        if (block + static_cast<uint32_t>(width) > cc->end_block[index])
          width = block < cc->end_block[index] ? static_cast<int>(cc->end_block[index] - block) : 0;
        uint32_t col = (block + static_cast<uint32_t>(lo) - cc->first_block[index]) *
                       static_cast<uint32_t>(comp->dct_scaled_size);
        for (int r = 0; r < comp->mcu_height; r++) {
          if (d->input_imcu_row < last_imcu_row || y + r < comp->last_row_height) {
            uint32_t c = col;
            for (int i = lo; i < width; i++) {
              idct(d, comp, cc->mcu_block_ptrs[b + i][0], out, c);
              c += static_cast<uint32_t>(comp->dct_scaled_size);
            }
          }
          b += comp->mcu_width;
          out += comp->dct_scaled_size;
        }
      }
    }
    cc->mcu_column = 0;
  }
  d->output_imcu_row++;
  return finish_imcu_row(d);
}

// ---- Output side of multi-pass mode ----

// Transforms the needed components' blocks of the current output iMCU row
// from the full-image arrays.
int output_from_arrays(jpeg_decompressor *d, sample_image output) {
  coef_controller *cc = controller_of(d);
  // The row to show must be complete in the scan being displayed.
  while (d->input_scan_number < d->output_scan_number ||
         (d->input_scan_number == d->output_scan_number &&
          d->input_imcu_row <= d->output_imcu_row)) {
    int r = d->input_controller->consume_input(d);
    if (r == READ_SUSPENDED) return READ_SUSPENDED;
    // After the end of the input nothing more can arrive: show what there is.
    if (r == REACHED_EOI) break;
  }

  jpeg_memory_manager *mem = common_of(d)->memory;
  uint32_t last_imcu_row = d->total_imcu_rows - 1;
  for (int ci = 0; ci < d->component_count; ci++) {
    jpeg_component *comp = &d->components[ci];
    if (!comp->component_needed) continue;
    uint32_t v = static_cast<uint32_t>(comp->v_sampling);
    block_array buffer = mem->access_virtual_block_array(
        common_of(d), cc->component_arrays[ci], d->output_imcu_row * v, v, 0);
    uint32_t block_rows = v;
    if (d->output_imcu_row >= last_imcu_row) {
      block_rows = comp->height_in_blocks % v;
      if (block_rows == 0) block_rows = v;
    }
    inverse_dct_method idct = d->inverse_dct->inverse_dct_fn[ci];
    uint32_t size = static_cast<uint32_t>(comp->dct_scaled_size);
    sample_array out = output[ci];
    for (uint32_t br = 0; br < block_rows; br++) {
      block_row row = buffer[br];
      uint32_t col = 0;
      for (uint32_t bx = cc->first_block[ci]; bx < cc->end_block[ci]; bx++) {
        idct(d, comp, row[bx], out, col);
        col += size;
      }
      out += size;
    }
  }
  d->output_imcu_row++;
  return d->output_imcu_row < d->total_imcu_rows ? ROW_COMPLETED : SCAN_COMPLETED;
}

// Natural positions of the coefficients block smoothing estimates, and of
// the quantizers it divides by (ISO/IEC 10918-1 Annex K.8).
constexpr int Q00 = 0, Q01 = 1, Q10 = 8, Q20 = 16, Q11 = 9, Q02 = 2;
constexpr int SMOOTH_SLOTS = 6;  // entries 1..5 per component, 0 unused

// Whether block smoothing can improve this output pass: a progressive image
// with DC data in every component and some of coefficients 1..5 still
// approximate (or missing) somewhere.
bool smoothing_useful(jpeg_decompressor *d) {
  coef_controller *cc = controller_of(d);
  if (!d->progressive_mode || d->coef_progress == nullptr) return false;
  if (cc->smoothing_bits == nullptr)
    cc->smoothing_bits =
        alloc_small<int>(d, POOL_IMAGE, static_cast<size_t>(d->component_count) * SMOOTH_SLOTS);
  bool useful = false;
  for (int ci = 0; ci < d->component_count; ci++) {
    const jpeg_quant_table *q = d->components[ci].quant_table;
    if (q == nullptr) return false;
    // The quantizers below are divisors.
    if (q->values[Q00] == 0 || q->values[Q01] == 0 || q->values[Q10] == 0 ||
        q->values[Q20] == 0 || q->values[Q11] == 0 || q->values[Q02] == 0)
      return false;
    const int *progress = d->coef_progress[ci];
    if (progress[0] < 0) return false;  // no DC data yet
    int *bits = cc->smoothing_bits + ci * SMOOTH_SLOTS;
    for (int k = 1; k <= 5; k++) {
      bits[k] = progress[k];
      if (progress[k] != 0) useful = true;
    }
  }
  return useful;
}

// Predicted coefficient from a numerator and a quantizer, clamped to what
// Al bits of approximation allow (A = -1: nothing received, no clamp). In 64
// bits: DC differences times quantizers can exceed 32 bits in crafted files.
coef smoothing_prediction(int64_t num, int64_t q, int a) {
  int64_t p = num >= 0 ? (q * 128 + num) / (q * 256) : (q * 128 - num) / (q * 256);
  if (a > 0 && p >= (int64_t{1} << a)) p = (int64_t{1} << a) - 1;
  if (num < 0) p = -p;
  if (p > INT16_MAX) p = INT16_MAX;
  if (p < INT16_MIN) p = INT16_MIN;
  return static_cast<coef>(p);
}

// As output_from_arrays, but low-frequency AC coefficients that have not yet
// arrived are estimated from the DC values of the neighbouring blocks.
int output_smoothed(jpeg_decompressor *d, sample_image output) {
  coef_controller *cc = controller_of(d);
  // Keep input ahead of output; a DC scan must be one row further ahead so
  // the next block row's DC values are final.
  while (d->input_scan_number <= d->output_scan_number && !d->input_controller->eoi_seen) {
    if (d->input_scan_number == d->output_scan_number) {
      uint32_t delta = d->spectral_start == 0 ? 1 : 0;
      if (d->input_imcu_row > d->output_imcu_row + delta) break;
    }
    if (d->input_controller->consume_input(d) == READ_SUSPENDED) return READ_SUSPENDED;
  }

  jpeg_memory_manager *mem = common_of(d)->memory;
  uint32_t last_imcu_row = d->total_imcu_rows - 1;
  for (int ci = 0; ci < d->component_count; ci++) {
    jpeg_component *comp = &d->components[ci];
    if (!comp->component_needed) continue;
    uint32_t v = static_cast<uint32_t>(comp->v_sampling);
    uint32_t block_rows, access_rows;
    bool last_row;
    if (d->output_imcu_row < last_imcu_row) {
      block_rows = v;
      access_rows = 2 * v;  // this iMCU row and the next
      last_row = false;
    } else {
      block_rows = comp->height_in_blocks % v;
      if (block_rows == 0) block_rows = v;
      access_rows = block_rows;
      last_row = true;
    }
    block_array buffer;
    bool first_row;
    if (d->output_imcu_row > 0) {
      access_rows += v;  // and the one above
      buffer = mem->access_virtual_block_array(common_of(d), cc->component_arrays[ci],
                                               (d->output_imcu_row - 1) * v, access_rows, 0);
      buffer += v;
      first_row = false;
    } else {
      buffer = mem->access_virtual_block_array(common_of(d), cc->component_arrays[ci], 0,
                                               access_rows, 0);
      first_row = true;
    }

    const uint16_t *qv = comp->quant_table->values;
    int64_t q00 = qv[Q00], q01 = qv[Q01], q10 = qv[Q10], q20 = qv[Q20], q11 = qv[Q11],
            q02 = qv[Q02];
    const int *bits = cc->smoothing_bits + ci * SMOOTH_SLOTS;
    int a1 = bits[1], a2 = bits[2], a3 = bits[3], a4 = bits[4], a5 = bits[5];
    inverse_dct_method idct = d->inverse_dct->inverse_dct_fn[ci];
    uint32_t size = static_cast<uint32_t>(comp->dct_scaled_size);
    sample_array out = output[ci];
    uint32_t last_col = comp->width_in_blocks - 1;
    uint32_t first = cc->first_block[ci];

    for (uint32_t br = 0; br < block_rows; br++) {
      // Rows are addressed relative to the current iMCU row: -1 is the
      // last block row of the one above (signed, or the index would wrap).
      ptrdiff_t here = static_cast<ptrdiff_t>(br);
      block_row row = buffer[here];
      block_row above = first_row && br == 0 ? row : buffer[here - 1];
      block_row below = last_row && br == block_rows - 1 ? row : buffer[here + 1];
      // DC1..DC3 above-left, above, above-right; DC4..DC6 left, centre,
      // right; DC7..DC9 below. At the left and right edges a missing
      // neighbour is replaced by the block itself.
      int64_t dc1, dc2, dc3, dc4, dc5, dc6, dc7, dc8, dc9;
      uint32_t left = first > 0 ? first - 1 : 0;
      dc1 = above[left][0];
      dc2 = dc3 = above[first][0];
      dc4 = row[left][0];
      dc5 = dc6 = row[first][0];
      dc7 = below[left][0];
      dc8 = dc9 = below[first][0];
      uint32_t col = 0;
      for (uint32_t j = first; j < cc->end_block[ci]; j++) {
        coef work[BLOCK_COEFS];
        std::memcpy(work, row[j], sizeof work);
        if (j < last_col) {
          dc3 = above[j + 1][0];
          dc6 = row[j + 1][0];
          dc9 = below[j + 1][0];
        }
        if (a1 != 0 && work[1] == 0)
          work[1] = smoothing_prediction(36 * q00 * (dc4 - dc6), q01, a1);
        if (a2 != 0 && work[8] == 0)
          work[8] = smoothing_prediction(36 * q00 * (dc2 - dc8), q10, a2);
        if (a3 != 0 && work[16] == 0)
          work[16] = smoothing_prediction(9 * q00 * (dc2 + dc8 - 2 * dc5), q20, a3);
        if (a4 != 0 && work[9] == 0)
          work[9] = smoothing_prediction(5 * q00 * (dc1 - dc3 - dc7 + dc9), q11, a4);
        if (a5 != 0 && work[2] == 0)
          work[2] = smoothing_prediction(9 * q00 * (dc4 + dc6 - 2 * dc5), q02, a5);
        idct(d, comp, work, out, col);
        dc1 = dc2;
        dc2 = dc3;
        dc4 = dc5;
        dc5 = dc6;
        dc7 = dc8;
        dc8 = dc9;
        col += size;
      }
      out += size;
    }
  }
  d->output_imcu_row++;
  return d->output_imcu_row < d->total_imcu_rows ? ROW_COMPLETED : SCAN_COMPLETED;
}

// Passes over one iMCU row without output: a sequential file's MCUs are
// entropy-decoded (nothing else tells where the next row starts), the
// full-image arrays need nothing at all.
int skip_single_pass(jpeg_decompressor *d) {
  coef_controller *cc = controller_of(d);
  for (int y = cc->mcu_rows_done; y < cc->mcu_rows_per_imcu_row; y++) {
    for (uint32_t x = cc->mcu_column; x < d->mcus_per_row; x++) {
      if (!d->entropy_decoder->decode_mcu(d, cc->mcu_block_ptrs)) {
        cc->mcu_rows_done = y;
        cc->mcu_column = x;
        return READ_SUSPENDED;
      }
    }
    cc->mcu_column = 0;
  }
  d->output_imcu_row++;
  return finish_imcu_row(d);
}

void start_output_pass(jpeg_decompressor *d) {
  coef_controller *cc = controller_of(d);
  if (cc->pub.full_image_arrays != nullptr) {
    cc->pub.decompress_imcu_row =
        d->block_smoothing && smoothing_useful(d) ? output_smoothed : output_from_arrays;
  }
  d->output_imcu_row = 0;
}

}  // namespace

namespace tessera {

bool coef_controller_is_builtin(jpeg_decompressor *d) {
  return d->coef_buffer != nullptr && d->coef_buffer->start_output_pass == start_output_pass;
}

bool skip_coef_imcu_row(jpeg_decompressor *d) {
  if (controller_of(d)->pub.full_image_arrays == nullptr) return skip_single_pass(d) != 0;
  d->output_imcu_row++;
  return true;
}

void restrict_coef_columns(jpeg_decompressor *d, const uint32_t *first_block,
                           const uint32_t *end_block) {
  coef_controller *cc = controller_of(d);
  for (int ci = 0; ci < d->component_count; ci++) {
    cc->first_block[ci] = first_block[ci];
    cc->end_block[ci] = end_block[ci];
  }
}

}  // namespace tessera

extern "C" TESSERA_API void jinit_d_coef_controller(jpeg_decompressor *decompressor,
                                                    jbool full_buffer) {
  auto *cc = alloc_small<coef_controller>(decompressor, POOL_IMAGE);
  decompressor->coef_buffer = &cc->pub;
  cc->pub.start_input_pass = start_input_pass;
  cc->pub.start_output_pass = start_output_pass;
  cc->smoothing_bits = nullptr;
  for (int ci = 0; ci < decompressor->component_count; ci++) {
    cc->written_rows[ci] = 0;
    cc->first_block[ci] = 0;
    cc->end_block[ci] = decompressor->components[ci].width_in_blocks;
  }

  if (full_buffer) {
    jpeg_memory_manager *mem = common_of(decompressor)->memory;
    for (int ci = 0; ci < decompressor->component_count; ci++) {
      jpeg_component *comp = &decompressor->components[ci];
      uint32_t access = static_cast<uint32_t>(comp->v_sampling);
      // Block smoothing reads the rows above and below as well.
      if (decompressor->progressive_mode) access *= 3;
      cc->component_arrays[ci] = mem->request_virtual_block_array(
          common_of(decompressor), POOL_IMAGE, 1,
          static_cast<uint32_t>(jround_up(static_cast<int32_t>(comp->width_in_blocks),
                                          comp->h_sampling)),
          static_cast<uint32_t>(jround_up(static_cast<int32_t>(comp->height_in_blocks),
                                          comp->v_sampling)),
          access);
      if (decompressor->progressive_mode)
        split_block_array_dc(common_of(decompressor), cc->component_arrays[ci]);
    }
    cc->pub.absorb_scan_data = consume_scan_row;
    cc->pub.decompress_imcu_row = output_from_arrays;
    cc->pub.full_image_arrays = cc->component_arrays;
  } else {
    auto *blocks = alloc_large<coef_block>(decompressor, POOL_IMAGE, MCU_BLOCK_LIMIT);
    for (int i = 0; i < MCU_BLOCK_LIMIT; i++) cc->mcu_block_ptrs[i] = blocks + i;
    cc->pub.absorb_scan_data = consume_nothing;
    cc->pub.decompress_imcu_row = decompress_single_pass;
    cc->pub.full_image_arrays = nullptr;
  }
}
