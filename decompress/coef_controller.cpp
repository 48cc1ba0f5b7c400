// The decompression coefficient controller: one MCU of coefficients decoded
// straight to output (single-pass mode), or full-image arrays filled scan by
// scan (multi-pass mode).
#include "decompress/input_internal.h"

using namespace tessera;

namespace {

struct coef_controller {
  d_coef_controller pub;
  uint32_t mcu_column;        // MCUs done in the current MCU row
  int mcu_rows_done;          // MCU rows done in the current iMCU row
  int mcu_rows_per_imcu_row;  // MCU rows in the current iMCU row
  block_row mcu_block_ptrs[MCU_BLOCK_LIMIT];
  virt_block_array component_arrays[COMPONENT_LIMIT];
  int *smoothing_bits;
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

int consume_scan_row(jpeg_decompressor *d) {
  coef_controller *cc = controller_of(d);
  jpeg_memory_manager *mem = common_of(d)->memory;
  block_array rows[SCAN_COMPONENT_LIMIT];
  for (int ci = 0; ci < d->scan_component_count; ci++) {
    jpeg_component *comp = d->scan_components[ci];
    uint32_t v = static_cast<uint32_t>(comp->v_sampling);
    rows[ci] = mem->access_virtual_block_array(common_of(d),
                                               cc->component_arrays[comp->component_index],
                                               d->input_imcu_row * v, v, 1);
  }

  for (int y = cc->mcu_rows_done; y < cc->mcu_rows_per_imcu_row; y++) {
    for (uint32_t x = cc->mcu_column; x < d->mcus_per_row; x++) {
      int n = 0;
      for (int ci = 0; ci < d->scan_component_count; ci++) {
        jpeg_component *comp = d->scan_components[ci];
        uint32_t first_col = x * static_cast<uint32_t>(comp->mcu_width);
        for (int r = 0; r < comp->mcu_height; r++) {
          block_row row = rows[ci][y + r] + first_col;
          for (int s = 0; s < comp->mcu_width; s++) cc->mcu_block_ptrs[n++] = row + s;
        }
      }
      if (!d->entropy_decoder->decode_mcu(d, cc->mcu_block_ptrs)) {
        cc->mcu_rows_done = y;
        cc->mcu_column = x;
        return READ_SUSPENDED;
      }
    }
    cc->mcu_column = 0;
  }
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
        inverse_dct_method idct = d->inverse_dct->inverse_dct_fn[comp->component_index];
        int width = x < last_mcu_col ? comp->mcu_width : comp->last_col_width;
        sample_array out = output[comp->component_index] + y * comp->dct_scaled_size;
        uint32_t col = x * static_cast<uint32_t>(comp->mcu_sample_width);
        for (int r = 0; r < comp->mcu_height; r++) {
          if (d->input_imcu_row < last_imcu_row || y + r < comp->last_row_height) {
            uint32_t c = col;
            for (int i = 0; i < width; i++) {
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

// ---- Output side of multi-pass mode (built with the output modules) ----

// Placeholder until the output side lands.
int output_from_arrays(jpeg_decompressor *d, sample_image) { fail(d, MSG_NOTIMPL); }

// Placeholder until the output side lands.
int output_smoothed(jpeg_decompressor *d, sample_image) { fail(d, MSG_NOTIMPL); }

// Placeholder until the output side lands.
bool smoothing_useful(jpeg_decompressor *d) { fail(d, MSG_NOTIMPL); }

void start_output_pass(jpeg_decompressor *d) {
  coef_controller *cc = controller_of(d);
  if (cc->pub.full_image_arrays != nullptr) {
    cc->pub.decompress_imcu_row =
        d->block_smoothing && smoothing_useful(d) ? output_smoothed : output_from_arrays;
  }
  d->output_imcu_row = 0;
}

}  // namespace

extern "C" TESSERA_API void jinit_d_coef_controller(jpeg_decompressor *decompressor,
                                                    jbool full_buffer) {
  auto *cc = alloc_small<coef_controller>(decompressor, POOL_IMAGE);
  decompressor->coef_buffer = &cc->pub;
  cc->pub.start_input_pass = start_input_pass;
  cc->pub.start_output_pass = start_output_pass;
  cc->smoothing_bits = nullptr;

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
