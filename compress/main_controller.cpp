// Main controller: gathers one iMCU row of downsampled data per component
// and hands each finished strip to the coefficient controller.
#include "frame/internal.h"

using namespace tessera;

namespace {

constexpr uint32_t ROW_GROUPS_PER_STRIP = BLOCK_SIZE;

struct main_impl {
  c_main_controller pub;
  uint32_t imcu_row;
  uint32_t row_groups_filled;
  bool suspended;
  buffer_mode pass_mode;
  sample_array strips[COMPONENT_LIMIT];
};

main_impl *impl_of(jpeg_compressor *c) {
  return reinterpret_cast<main_impl *>(c->main_buffer);
}

void process_strips(jpeg_compressor *c, sample_array input, uint32_t *in_counter,
                    uint32_t in_available) {
  main_impl *m = impl_of(c);
  while (m->imcu_row < c->total_imcu_rows) {
    if (m->row_groups_filled < ROW_GROUPS_PER_STRIP)
      c->prep_buffer->preprocess_rows(c, input, in_counter, in_available, m->strips,
                                      &m->row_groups_filled, ROW_GROUPS_PER_STRIP);
    if (m->row_groups_filled != ROW_GROUPS_PER_STRIP) return;  // needs more rows
    if (!c->coef_buffer->compress_imcu_row(c, m->strips)) {
      // Hold one row back so the caller cannot take the image for complete
      // while this strip is still pending.
      if (!m->suspended) {
        (*in_counter)--;
        m->suspended = true;
      }
      return;
    }
    if (m->suspended) {
      (*in_counter)++;
      m->suspended = false;
    }
    m->row_groups_filled = 0;
    m->imcu_row++;
  }
}

void start_pass(jpeg_compressor *c, buffer_mode mode) {
  if (c->raw_input) return;
  main_impl *m = impl_of(c);
  m->imcu_row = 0;
  m->row_groups_filled = 0;
  m->suspended = false;
  m->pass_mode = mode;
  if (mode != BUF_PASS_THRU) fail(c, MSG_BAD_BUFFER_MODE);
  m->pub.process_rows = process_strips;
}

}  // namespace

extern "C" TESSERA_API void jinit_c_main_controller(jpeg_compressor *c, jbool full_buffer) {
  auto *m = alloc_small<main_impl>(c, POOL_IMAGE);
  m->pub.start_pass = start_pass;
  m->pub.process_rows = nullptr;
  c->main_buffer = &m->pub;
  if (c->raw_input) return;  // the caller hands over downsampled data itself
  if (full_buffer) fail(c, MSG_BAD_BUFFER_MODE);
  for (int ci = 0; ci < c->component_count; ci++) {
    const jpeg_component *comp = &c->components[ci];
    m->strips[ci] = c->memory->alloc_sample_array(
        common_of(c), POOL_IMAGE, comp->width_in_blocks * BLOCK_SIZE,
        static_cast<uint32_t>(comp->v_sampling * BLOCK_SIZE));
  }
}
