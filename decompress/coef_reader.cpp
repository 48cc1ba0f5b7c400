// Reading a whole datastream into arrays of quantized DCT coefficients, the
// input half of lossless transcoding.
#include "decompress/input_internal.h"

using namespace tessera;

namespace {

void setup_coefficient_reading(jpeg_decompressor *d) {
  // With this flag set, the check at the end of jpeg_read_coefficients hands back the coefficient
  // arrays instead of failing with MSG_BAD_STATE.
  d->buffered_image = 1;
  // Every coefficient of every component is read, whatever output size or
  // color conversion was asked for before: transcoding must lose nothing.
  set_full_size_geometry(d);

  // Arithmetic-coded data is refused here, so only the two Huffman decoders are ever set up for
  // transcoding.
  if (d->arith_coding) fail(d, MSG_ARITH_RESTRICTED);
  if (d->progressive_mode)
    jinit_phuff_decoder(d);
  else
    jinit_huff_decoder(d);

  jinit_d_coef_controller(d, 1);
  // The virtual arrays are realized after the coefficient controller is set up and before the
  // input pass starts.
  common_of(d)->memory->realize_virtual_arrays(common_of(d));
  d->input_controller->start_input_pass(d);

  if (jpeg_progress_monitor *progress = d->progress) {
    int scans = 1;
    // The scan count is an estimate. For a progressive image with 3 components it is 2 + 3*3 = 11,
    // so units_total becomes total_imcu_rows * 11.
    if (d->progressive_mode)
      scans = 2 + 3 * d->component_count;
    else if (d->input_controller->has_multiple_scans)
      scans = d->component_count;
    progress->units_done = 0;
    progress->units_total = static_cast<int32_t>(d->total_imcu_rows) * scans;
    progress->passes_done = 0;
    progress->passes_total = 1;
  }
}

}  // namespace

extern "C" TESSERA_API virt_block_array *jpeg_read_coefficients(
    jpeg_decompressor *decompressor) {
  jpeg_decompressor *d = decompressor;
  // Only the first call does the setup. A call made after suspension finds D_READING_COEFS and
  // goes straight back to consuming input.
  if (d->global_state == D_HEADER_READY) {
    setup_coefficient_reading(d);
    d->global_state = D_READING_COEFS;
  }
  if (d->global_state == D_READING_COEFS) {
    for (;;) {
      if (d->progress != nullptr) d->progress->on_progress(common_of(d));
      int result = d->input_controller->consume_input(d);
      // On suspension the caller gets null and calls again once more data is available.
      if (result == READ_SUSPENDED) return nullptr;
      if (result == REACHED_EOI) break;
      if (d->progress != nullptr && (result == ROW_COMPLETED || result == REACHED_SOS)) {
        // When the estimate runs out, the total grows by one scan's rows, so units_done stays
        // below units_total.
        if (++d->progress->units_done >= d->progress->units_total)
          d->progress->units_total += static_cast<int32_t>(d->total_imcu_rows);
      }
    }
    d->global_state = D_STOPPING;
  }
  if ((d->global_state == D_STOPPING || d->global_state == D_BUFFERED_IMAGE) &&
      d->buffered_image)
    return d->coef_buffer->full_image_arrays;
  fail(d, MSG_BAD_STATE, d->global_state);
}
