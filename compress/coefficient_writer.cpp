// Writing a datastream straight from quantized coefficient arrays (lossless
// transcoding): copying the parameters that make the coefficients valid,
// starting a cycle without any DCT, and a coefficient controller that feeds
// the entropy encoder from the caller's arrays.
#include "frame/internal.h"

using namespace tessera;

namespace {

struct transcode_impl {
  c_coef_controller pub;
  uint32_t imcu_row_number;
  uint32_t mcu_column;
  int mcu_rows_done;
  int mcu_rows_in_imcu_row;
  virt_block_array *source_arrays;
  // Our own edge blocks, so the caller's arrays are only ever read.
  block_row dummy_blocks[MCU_BLOCK_LIMIT];
};

transcode_impl *impl_of(jpeg_compressor *c) {
  return reinterpret_cast<transcode_impl *>(c->coef_buffer);
}

void begin_imcu_row(jpeg_compressor *c) {
  transcode_impl *ctl = impl_of(c);
  if (c->scan_component_count > 1) {
    ctl->mcu_rows_in_imcu_row = 1;
  } else {
    const jpeg_component *comp = c->scan_components[0];
    ctl->mcu_rows_in_imcu_row = ctl->imcu_row_number + 1 == c->total_imcu_rows
                                    ? comp->last_row_height
                                    : comp->v_sampling;
  }
  ctl->mcu_column = 0;
  ctl->mcu_rows_done = 0;
}

jbool compress_output(jpeg_compressor *c, sample_image) {
  transcode_impl *ctl = impl_of(c);
  const uint32_t last_column = c->mcus_per_row - 1;
  const bool last_row = ctl->imcu_row_number + 1 == c->total_imcu_rows;

  block_array buffers[SCAN_COMPONENT_LIMIT];
  for (int si = 0; si < c->scan_component_count; si++) {
    const jpeg_component *comp = c->scan_components[si];
    const uint32_t v = static_cast<uint32_t>(comp->v_sampling);
    buffers[si] = c->memory->access_virtual_block_array(
        common_of(c), ctl->source_arrays[comp->component_index], ctl->imcu_row_number * v, v,
        0);
  }

  block_row mcu[MCU_BLOCK_LIMIT];
  for (int y = ctl->mcu_rows_done; y < ctl->mcu_rows_in_imcu_row; y++) {
    for (uint32_t x = ctl->mcu_column; x <= last_column; x++) {
      int n = 0;
      for (int si = 0; si < c->scan_component_count; si++) {
        const jpeg_component *comp = c->scan_components[si];
        const int width = x < last_column ? comp->mcu_width : comp->last_col_width;
        const uint32_t start = x * static_cast<uint32_t>(comp->mcu_width);
        for (int r = 0; r < comp->mcu_height; r++) {
          int real = 0;
          if (!last_row || y + r < comp->last_row_height) {
            block_row row = buffers[si][y + r] + start;
            for (; real < width; real++) mcu[n++] = row + real;
          }
          // Padding repeats the DC of the block before it and has no AC,
          // so it costs the fewest bits.
          for (int b = real; b < comp->mcu_width; b++) {
            ctl->dummy_blocks[n][0][0] = mcu[n - 1][0][0];
            mcu[n] = ctl->dummy_blocks[n];
            n++;
          }
        }
      }
      if (!c->entropy_encoder->encode_mcu(c, mcu)) {
        ctl->mcu_rows_done = y;
        ctl->mcu_column = x;
        return 0;
      }
    }
    ctl->mcu_column = 0;
  }
  ctl->imcu_row_number++;
  begin_imcu_row(c);
  return 1;
}

void start_pass(jpeg_compressor *c, buffer_mode mode) {
  if (mode != BUF_CRANK_DEST) fail(c, MSG_BAD_BUFFER_MODE);
  transcode_impl *ctl = impl_of(c);
  ctl->imcu_row_number = 0;
  begin_imcu_row(c);
}

void init_transcode_controller(jpeg_compressor *c, virt_block_array *arrays) {
  auto *ctl = alloc_small<transcode_impl>(c, POOL_IMAGE);
  ctl->pub.start_pass = start_pass;
  ctl->pub.compress_imcu_row = compress_output;
  ctl->imcu_row_number = 0;
  ctl->mcu_column = 0;
  ctl->mcu_rows_done = 0;
  ctl->mcu_rows_in_imcu_row = 0;
  ctl->source_arrays = arrays;
  block_row blocks = alloc_large<coef_block>(c, POOL_IMAGE, MCU_BLOCK_LIMIT);
  jzero_far(blocks, sizeof(coef_block) * MCU_BLOCK_LIMIT);
  for (int i = 0; i < MCU_BLOCK_LIMIT; i++) ctl->dummy_blocks[i] = blocks + i;
  c->coef_buffer = &ctl->pub;
}

// The controller reads whole iMCU rows of every component and every block
// inside the image: an array of another shape would be read past its rows.
void check_arrays_cover_image(jpeg_compressor *c, virt_block_array *arrays) {
  if (arrays == nullptr) fail(c, MSG_BAD_VIRTUAL_ACCESS);
  for (int ci = 0; ci < c->component_count; ci++) {
    const jpeg_component *comp = &c->components[ci];
    if (arrays[ci] == nullptr) fail(c, MSG_BAD_VIRTUAL_ACCESS);
    uint32_t width = 0, rows = 0, access = 0;
    virtual_block_array_shape(arrays[ci], &width, &rows, &access);
    const uint32_t v = static_cast<uint32_t>(comp->v_sampling);
    if (width < comp->width_in_blocks || access < v ||
        uint64_t{rows} < uint64_t{c->total_imcu_rows} * v)
      fail(c, MSG_BAD_VIRTUAL_ACCESS);
  }
}

}  // namespace

extern "C" TESSERA_API void jpeg_write_coefficients(jpeg_compressor *c,
                                                    virt_block_array *arrays) {
  check_state(c, C_IDLE);
  jpeg_suppress_tables(c, 0);
  c->error_handler->reset_error_handler(common_of(c));
  c->destination->open_output(c);

  // No input pixels are read, but the image checks want at least one.
  c->input_component_count = 1;
  jinit_c_master_control(c, 1);
  check_arrays_cover_image(c, arrays);
  if (c->arith_coding) fail(c, MSG_ARITH_RESTRICTED);
  if (c->progressive_mode)
    jinit_phuff_encoder(c);
  else
    jinit_huff_encoder(c);
  init_transcode_controller(c, arrays);
  jinit_marker_writer(c);
  c->memory->realize_virtual_arrays(common_of(c));
  c->marker_writer->emit_stream_header(c);

  c->next_scanline = 0;  // markers may follow
  c->global_state = C_WRITING_COEFS;
}

extern "C" TESSERA_API void jpeg_copy_critical_parameters(const jpeg_decompressor *source,
                                                          jpeg_compressor *dest) {
  check_state(dest, C_IDLE);

  dest->image_width = source->image_width;
  dest->image_height = source->image_height;
  dest->input_component_count = source->component_count;
  dest->input_color_space = source->coded_color_space;
  jpeg_set_defaults(dest);
  // Keep the source's coded colour space rather than converting it.
  jpeg_set_colorspace(dest, source->coded_color_space);
  dest->data_precision = source->data_precision;
  dest->ccir601_sampling = source->ccir601_sampling;

  for (int slot = 0; slot < QUANT_TABLE_SLOTS; slot++) {
    const jpeg_quant_table *from = source->quant_tables[slot];
    if (from == nullptr) continue;
    if (dest->quant_tables[slot] == nullptr)
      dest->quant_tables[slot] = jpeg_alloc_quant_table(common_of(dest));
    std::memcpy(dest->quant_tables[slot]->values, from->values, sizeof from->values);
    dest->quant_tables[slot]->sent = 0;
  }

  dest->component_count = source->component_count;
  if (dest->component_count < 1 || dest->component_count > COMPONENT_LIMIT)
    fail(dest, MSG_COMPONENT_COUNT, dest->component_count, COMPONENT_LIMIT);
  for (int ci = 0; ci < dest->component_count; ci++) {
    const jpeg_component *from = &source->components[ci];
    jpeg_component *to = &dest->components[ci];
    to->component_id = from->component_id;
    to->h_sampling = from->h_sampling;
    to->v_sampling = from->v_sampling;
    to->quant_table_index = from->quant_table_index;
    const int slot = from->quant_table_index;
    if (slot < 0 || slot >= QUANT_TABLE_SLOTS || source->quant_tables[slot] == nullptr)
      fail(dest, MSG_NO_QUANT_TABLE, slot);
    // The slot was redefined after this component's scans latched it: one
    // output table cannot serve both.
    const jpeg_quant_table *used = from->quant_table;
    if (used != nullptr) {
      const jpeg_quant_table *now = source->quant_tables[slot];
      for (int k = 0; k < BLOCK_COEFS; k++)
        if (used->values[k] != now->values[k]) fail(dest, MSG_MISMATCHED_QUANT_TABLE, slot);
    }
  }

  if (source->seen_jfif_marker) {
    // A revision this writer does not know keeps the 1.1 defaults.
    if (source->jfif_major_version == 1) {
      dest->jfif_major_version = source->jfif_major_version;
      dest->jfif_minor_version = source->jfif_minor_version;
    }
    dest->density_unit = source->density_unit;
    dest->x_density = source->x_density;
    dest->y_density = source->y_density;
  }
}
