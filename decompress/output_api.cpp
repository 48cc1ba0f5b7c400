// The application's calls that start decompression and fetch output rows:
// start, scanlines, raw data, and the output passes of buffered-image mode.
#include "decompress/output_internal.h"

using namespace tessera;

namespace {

void report_progress(jpeg_decompressor *d, uint32_t done, uint32_t total) {
  if (d->progress == nullptr) return;
  d->progress->units_done = static_cast<int32_t>(done);
  d->progress->units_total = static_cast<int32_t>(total);
  d->progress->on_progress(common_of(d));
}

// Prepares an output pass, running the scanning pass of two-pass
// quantization first when the master asks for one. False: suspended (the
// state stays D_PRESCAN and the same call resumes).
bool setup_output_pass(jpeg_decompressor *d) {
  if (d->global_state != D_PRESCAN) {
    d->output_scanline = 0;  // before the modules start counting from it
    d->master->begin_output_pass(d);
    d->global_state = D_PRESCAN;
  }
  while (d->master->in_dummy_pass) {
    while (d->output_scanline < d->output_height) {
      report_progress(d, d->output_scanline, d->output_height);
      uint32_t before = d->output_scanline;
      d->main_buffer->process_rows(d, nullptr, &d->output_scanline, 0);
      if (d->output_scanline == before) return false;
    }
    d->master->end_output_pass(d);
    d->output_scanline = 0;
    d->master->begin_output_pass(d);
  }
  d->global_state = d->raw_output ? D_RAW_OK : D_SCANNING;
  return true;
}

}  // namespace

extern "C" {

TESSERA_API jbool jpeg_start_decompress(jpeg_decompressor *d) {
  if (d->global_state == D_HEADER_READY) {
    jinit_master_decompress(d);
    if (d->buffered_image) {
      d->global_state = D_BUFFERED_IMAGE;
      return 1;
    }
    d->global_state = D_PRELOAD;
  }
  if (d->global_state == D_PRELOAD) {
    // A multi-scan file is read completely before any output.
    if (d->input_controller->has_multiple_scans) {
      for (;;) {
        if (d->progress != nullptr) d->progress->on_progress(common_of(d));
        int r = d->input_controller->consume_input(d);
        if (r == READ_SUSPENDED) return 0;
        if (r == REACHED_EOI) break;
        if (d->progress != nullptr && (r == ROW_COMPLETED || r == REACHED_SOS)) {
          jpeg_progress_monitor *p = d->progress;
          if (++p->units_done >= p->units_total)
            p->units_total += static_cast<int32_t>(d->total_imcu_rows);
        }
      }
    }
    d->output_scan_number = d->input_scan_number;
  } else if (d->global_state != D_PRESCAN) {
    fail(d, MSG_BAD_STATE, d->global_state);
  }
  return setup_output_pass(d) ? 1 : 0;
}

TESSERA_API uint32_t jpeg_read_scanlines(jpeg_decompressor *d, sample_array rows,
                                         uint32_t max_lines) {
  check_state(d, D_SCANNING);
  if (d->output_scanline >= d->output_height) {
    warn(d, MSG_WARN_TOO_MUCH_DATA);
    return 0;
  }
  report_progress(d, d->output_scanline, d->output_height);
  uint32_t n = 0;
  d->main_buffer->process_rows(d, rows, &n, max_lines);
  d->output_scanline += n;
  return n;
}

TESSERA_API uint32_t jpeg_read_raw_data(jpeg_decompressor *d, sample_image data,
                                        uint32_t max_lines) {
  check_state(d, D_RAW_OK);
  if (d->output_scanline >= d->output_height) {
    warn(d, MSG_WARN_TOO_MUCH_DATA);
    return 0;
  }
  report_progress(d, d->output_scanline, d->output_height);
  uint32_t n = static_cast<uint32_t>(d->max_v_sampling * d->min_dct_scaled_size);
  if (max_lines < n) fail(d, MSG_BUFFER_SIZE);
  if (!d->coef_buffer->decompress_imcu_row(d, data)) return 0;  // suspended
  d->output_scanline += n;
  return n;
}

TESSERA_API uint32_t jpeg_skip_scanlines(jpeg_decompressor *d, uint32_t row_count) {
  check_state(d, D_SCANNING);
  uint32_t left = d->output_height - d->output_scanline;
  if (row_count > left) row_count = left;
  if (row_count == 0) return 0;
  report_progress(d, d->output_scanline, d->output_height);
  return skip_output_rows(d, row_count);
}

TESSERA_API void jpeg_crop_scanline(jpeg_decompressor *d, uint32_t *x_offset, uint32_t *width) {
  // Before the first row of a pass: nothing has been cut to the old width.
  bool before_rows = d->global_state == D_SCANNING && d->output_scanline == 0;
  if (!before_rows && d->global_state != D_BUFFERED_IMAGE) fail(d, MSG_BAD_STATE, d->global_state);
  if (d->quantize_colors || d->raw_output) fail(d, MSG_CROP_NOTIMPL);

  // Columns count in the full scaled output, whatever an earlier crop chose.
  uint32_t divisor = static_cast<uint32_t>(BLOCK_SIZE / d->min_dct_scaled_size);
  uint32_t full_width = div_round_up_u32(d->image_width, divisor);
  uint32_t x = *x_offset, w = *width;
  if (w == 0 || x >= full_width || w > full_width - x) fail(d, MSG_BAD_CROP, w, x, full_width);

  // Output starts at an iMCU column (there every component starts a block);
  // one more column each side, where the image has one, is decoded as well:
  // fancy upsampling reads a sample across the edge of the output.
  uint32_t column = static_cast<uint32_t>(d->max_h_sampling * d->min_dct_scaled_size);
  uint32_t columns = div_round_up_u32(full_width, column);
  uint32_t shown_first = x / column;
  uint32_t shown_end = div_round_up_u32(x + w, column);
  uint32_t first = shown_first > 0 ? shown_first - 1 : 0;
  uint32_t end = shown_end < columns ? shown_end + 1 : columns;
  uint32_t window_start = first * column;
  uint32_t window_width = (end < columns ? end * column : full_width) - window_start;

  uint32_t first_block[COMPONENT_LIMIT], end_block[COMPONENT_LIMIT];
  for (int ci = 0; ci < d->component_count; ci++) {
    jpeg_component *c = &d->components[ci];
    uint32_t h = static_cast<uint32_t>(c->h_sampling);
    uint32_t size = static_cast<uint32_t>(c->dct_scaled_size);
    first_block[ci] = first * h;
    end_block[ci] = end * h < c->width_in_blocks ? end * h : c->width_in_blocks;
    // The upsampler's width of this component: the window's samples, up to
    // the image's edge where the window reaches it.
    uint32_t full_samples = div_round_up_u32(
        d->image_width * h * size, static_cast<uint32_t>(d->max_h_sampling * BLOCK_SIZE));
    c->downsampled_width =
        (end < columns ? end * h * size : full_samples) - first_block[ci] * size;
  }
  if (!coef_controller_is_builtin(d) ||
      !restrict_post_columns(d, shown_first * column - window_start, window_width))
    fail(d, MSG_CROP_NOTIMPL);
  restrict_coef_columns(d, first_block, end_block);

  *x_offset = shown_first * column;
  *width = x + w - *x_offset;
  d->output_width = *width;
}

TESSERA_API jbool jpeg_start_output(jpeg_decompressor *d, int scan_number) {
  if (d->global_state != D_BUFFERED_IMAGE && d->global_state != D_PRESCAN)
    fail(d, MSG_BAD_STATE, d->global_state);
  if (scan_number <= 0) scan_number = 1;
  if (d->input_controller->eoi_seen && scan_number > d->input_scan_number)
    scan_number = d->input_scan_number;
  d->output_scan_number = scan_number;
  return setup_output_pass(d) ? 1 : 0;
}

TESSERA_API jbool jpeg_finish_output(jpeg_decompressor *d) {
  if ((d->global_state == D_SCANNING || d->global_state == D_RAW_OK) && d->buffered_image) {
    // The pass need not have been read to its end.
    d->master->end_output_pass(d);
    d->global_state = D_BUFFERED_POST;
  } else if (d->global_state != D_BUFFERED_POST) {
    fail(d, MSG_BAD_STATE, d->global_state);
  }
  // Read on until the next scan has started or the file has ended, so the
  // caller can tell whether there is more to show.
  while (d->input_scan_number <= d->output_scan_number && !d->input_controller->eoi_seen) {
    if (d->input_controller->consume_input(d) == READ_SUSPENDED) return 0;
  }
  d->global_state = D_BUFFERED_IMAGE;
  return 1;
}

}  // extern "C"
