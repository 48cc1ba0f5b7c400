// Coefficient controller: runs the forward DCT over each iMCU row, a whole
// block row per kernel call, adds dummy blocks at the right and bottom
// edges, and hands the MCUs in scan order to the entropy encoder. Single-pass
// compression keeps one iMCU row of blocks; in multi-pass compression every
// block of the image is also kept, compactly (coef_store.h), and read back
// into that row by later passes.
#include "compress/coef_store.h"
#include "frame/internal.h"

using namespace tessera;

namespace {

struct coef_impl {
  c_coef_controller pub;
  uint32_t imcu_row_number;
  uint32_t mcu_column;
  int mcu_rows_done;
  int mcu_rows_in_imcu_row;
  block_row mcu_blocks[MCU_BLOCK_LIMIT];
  coef_stream *image_buffer[COMPONENT_LIMIT];  // [0] null in single-pass form
  // Each component's block rows of the current iMCU row, and whether they
  // hold it already (a suspension leaves them in place).
  block_array row_buffer[COMPONENT_LIMIT];
  // Multi-pass form: which coefficients of each block in those rows are
  // non-zero, one mask per block.
  uint64_t *held[COMPONENT_LIMIT];
  bool row_transformed;
  // A one-scan file whose output pass the entropy encoder replays from its
  // statistics pass: one iMCU row of blocks serves both passes.
  bool replayed_scan;
  block_row replay_blocks[MCU_BLOCK_LIMIT];  // all one dummy block
};

coef_impl *impl_of(jpeg_compressor *c) { return reinterpret_cast<coef_impl *>(c->coef_buffer); }

bool last_imcu_row(const jpeg_compressor *c, const coef_impl *ctl) {
  return ctl->imcu_row_number + 1 == c->total_imcu_rows;
}

void begin_imcu_row(jpeg_compressor *c) {
  coef_impl *ctl = impl_of(c);
  if (c->scan_component_count > 1) {
    ctl->mcu_rows_in_imcu_row = 1;
  } else {
    const jpeg_component *comp = c->scan_components[0];
    ctl->mcu_rows_in_imcu_row = last_imcu_row(c, ctl) ? comp->last_row_height : comp->v_sampling;
  }
  ctl->mcu_column = 0;
  ctl->mcu_rows_done = 0;
}

// A dummy block codes as cheaply as possible: no AC, and the DC of the
// block before it, so its DC difference is 0.
void make_dummies(block_row blocks, int count, coef dc) {
  jzero_far(blocks, sizeof(coef_block) * static_cast<size_t>(count));
  for (int i = 0; i < count; i++) blocks[i][0] = dc;
}

// The MCUs of the current iMCU row from the arrays' rows, where the dummies
// already are, from where a suspension left off; false on a new suspension.
jbool encode_interleaved(jpeg_compressor *c, coef_impl *ctl, const block_array *buffers) {
  jbool (*const encode_mcu)(jpeg_compressor *, block_row *) = c->entropy_encoder->encode_mcu;
  for (int y = ctl->mcu_rows_done; y < ctl->mcu_rows_in_imcu_row; y++) {
    for (uint32_t x = ctl->mcu_column; x < c->mcus_per_row; x++) {
      int blkn = 0;
      for (int si = 0; si < c->scan_component_count; si++) {
        const jpeg_component *comp = c->scan_components[si];
        const uint32_t start = x * static_cast<uint32_t>(comp->mcu_width);
        for (int r = 0; r < comp->mcu_height; r++) {
          block_row row = buffers[si][y + r] + start;
          for (int b = 0; b < comp->mcu_width; b++) ctl->mcu_blocks[blkn++] = row + b;
        }
      }
      if (!encode_mcu(c, ctl->mcu_blocks)) {
        ctl->mcu_rows_done = y;
        ctl->mcu_column = x;
        return 0;
      }
    }
    ctl->mcu_column = 0;
  }
  return 1;
}

// A scan of one component has one block per MCU: each row walked as it is.
jbool encode_one_component(jpeg_compressor *c, coef_impl *ctl, const block_array *buffers) {
  jbool (*const encode_mcu)(jpeg_compressor *, block_row *) = c->entropy_encoder->encode_mcu;
  for (int y = ctl->mcu_rows_done; y < ctl->mcu_rows_in_imcu_row; y++) {
    const block_row row = buffers[0][y];
    for (uint32_t x = ctl->mcu_column; x < c->mcus_per_row; x++) {
      ctl->mcu_blocks[0] = row + x;
      if (!encode_mcu(c, ctl->mcu_blocks)) {
        ctl->mcu_rows_done = y;
        ctl->mcu_column = x;
        return 0;
      }
    }
    ctl->mcu_column = 0;
  }
  return 1;
}

// The current iMCU row's MCUs from each scan component's block rows; on
// completion, on to the next iMCU row.
jbool encode_imcu_row(jpeg_compressor *c, coef_impl *ctl, const block_array *buffers) {
  const jbool done = c->scan_component_count == 1 ? encode_one_component(c, ctl, buffers)
                                                  : encode_interleaved(c, ctl, buffers);
  if (!done) return 0;
  ctl->imcu_row_number++;
  begin_imcu_row(c);
  return 1;
}

// Transforms one component's share of the current iMCU row into its
// v_sampling block rows (wide enough for whole MCUs): a kernel call per
// block row, then the dummy blocks at the right and bottom edges.
void transform_component(jpeg_compressor *c, coef_impl *ctl, jpeg_component *comp,
                         sample_array input, block_array rows) {
  const int v = comp->v_sampling, h = comp->h_sampling;
  int real_rows = v;
  if (last_imcu_row(c, ctl)) {
    real_rows = static_cast<int>(comp->height_in_blocks % static_cast<uint32_t>(v));
    if (real_rows == 0) real_rows = v;
  }
  const uint32_t blocks = comp->width_in_blocks;
  int dummies = static_cast<int>(blocks % static_cast<uint32_t>(h));
  if (dummies > 0) dummies = h - dummies;
  for (int r = 0; r < real_rows; r++) {
    c->forward_dct->forward_dct(c, comp, input, rows[r], static_cast<uint32_t>(r * BLOCK_SIZE), 0,
                                blocks);
    if (dummies > 0) make_dummies(rows[r] + blocks, dummies, rows[r][blocks - 1][0]);
  }
  // Rows below the image repeat, per MCU, the DC of the bottom-right block
  // of the MCU above.
  const uint32_t total = blocks + static_cast<uint32_t>(dummies);
  for (int r = real_rows; r < v; r++) {
    jzero_far(rows[r], sizeof(coef_block) * total);
    for (uint32_t group = 0; group < total; group += static_cast<uint32_t>(h)) {
      const coef dc = rows[r - 1][group + static_cast<uint32_t>(h) - 1][0];
      for (int b = 0; b < h; b++) rows[r][group + static_cast<uint32_t>(b)][0] = dc;
    }
  }
}

// Single pass: the whole iMCU row of every component transformed first
// (whole block rows per kernel call), then its MCUs encoded.
jbool compress_single_pass(jpeg_compressor *c, sample_image input) {
  coef_impl *ctl = impl_of(c);
  block_array buffers[SCAN_COMPONENT_LIMIT];
  for (int si = 0; si < c->scan_component_count; si++) {
    jpeg_component *comp = c->scan_components[si];
    buffers[si] = ctl->row_buffer[comp->component_index];
    if (!ctl->row_transformed)
      transform_component(c, ctl, comp, input[comp->component_index], buffers[si]);
  }
  ctl->row_transformed = true;
  if (!encode_imcu_row(c, ctl, buffers)) return 0;
  ctl->row_transformed = false;
  return 1;
}

// The output pass of a scan the entropy encoder replays from its tape: the
// MCUs in order, each handed a dummy block the encoder ignores.
jbool replay_imcu_row(jpeg_compressor *c, coef_impl *ctl) {
  jbool (*const encode_mcu)(jpeg_compressor *, block_row *) = c->entropy_encoder->encode_mcu;
  for (int y = ctl->mcu_rows_done; y < ctl->mcu_rows_in_imcu_row; y++) {
    for (uint32_t x = ctl->mcu_column; x < c->mcus_per_row; x++) {
      if (!encode_mcu(c, ctl->replay_blocks)) {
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

// Passes the blocks of the current iMCU row to the entropy encoder straight
// from the virtual arrays (none when it replays them).
jbool output_imcu_row(jpeg_compressor *c) {
  coef_impl *ctl = impl_of(c);
  if (extras_of(common_of(c))->entropy_replaying) return replay_imcu_row(c, ctl);
  // A progressive scan codes only its band (zigzag positions Ss..Se):
  // only those coefficients are brought back.
  const uint64_t band = c->progressive_mode
                            ? (~uint64_t{0} >> (BLOCK_COEFS - 1 - c->spectral_end)) &
                                  (~uint64_t{0} << c->spectral_start)
                            : ~uint64_t{0};
  block_array buffers[SCAN_COMPONENT_LIMIT];
  for (int si = 0; si < c->scan_component_count; si++) {
    const jpeg_component *comp = c->scan_components[si];
    const int ci = comp->component_index;
    buffers[si] = ctl->row_buffer[ci];
    if (ctl->row_transformed) continue;
    const uint32_t width = static_cast<uint32_t>(
        jround_up(static_cast<int32_t>(comp->width_in_blocks), comp->h_sampling));
    for (int r = 0; r < comp->v_sampling; r++)
      get_blocks(c, ctl->image_buffer[ci], buffers[si][r], ctl->held[ci] + size_t{width} * r,
                 width, band);
  }
  ctl->row_transformed = true;
  if (!encode_imcu_row(c, ctl, buffers)) return 0;
  ctl->row_transformed = false;
  return 1;
}

// Main pass of multi-pass compression: transforms every component of the
// image into the current iMCU row, keeps it, then outputs the first scan
// from it.
jbool compress_first_pass(jpeg_compressor *c, sample_image input) {
  coef_impl *ctl = impl_of(c);
  block_array buffers[SCAN_COMPONENT_LIMIT];
  if (!ctl->row_transformed) {
    for (int ci = 0; ci < c->component_count; ci++) {
      jpeg_component *comp = &c->components[ci];
      transform_component(c, ctl, comp, input[ci], ctl->row_buffer[ci]);
      const uint32_t width = static_cast<uint32_t>(
          jround_up(static_cast<int32_t>(comp->width_in_blocks), comp->h_sampling));
      for (int r = 0; r < comp->v_sampling; r++)
        put_blocks(c, ctl->image_buffer[ci], ctl->row_buffer[ci][r],
                   ctl->held[ci] + size_t{width} * r, width);
    }
  }
  for (int si = 0; si < c->scan_component_count; si++)
    buffers[si] = ctl->row_buffer[c->scan_components[si]->component_index];
  ctl->row_transformed = true;
  if (!encode_imcu_row(c, ctl, buffers)) return 0;
  ctl->row_transformed = false;
  return 1;
}

jbool compress_output(jpeg_compressor *c, sample_image) { return output_imcu_row(c); }

jbool compress_replayed(jpeg_compressor *c, sample_image) {
  return replay_imcu_row(c, impl_of(c));
}

void start_pass(jpeg_compressor *c, buffer_mode mode) {
  coef_impl *ctl = impl_of(c);
  ctl->imcu_row_number = 0;
  ctl->row_transformed = false;
  begin_imcu_row(c);
  const bool full = ctl->image_buffer[0] != nullptr || ctl->replayed_scan;
  switch (mode) {
    case BUF_PASS_THRU:
      if (full) fail(c, MSG_BAD_BUFFER_MODE);
      ctl->pub.compress_imcu_row = compress_single_pass;
      break;
    case BUF_SAVE_AND_PASS:
      if (!full) fail(c, MSG_BAD_BUFFER_MODE);
      ctl->pub.compress_imcu_row = ctl->replayed_scan ? compress_single_pass : compress_first_pass;
      if (!ctl->replayed_scan)
        for (int ci = 0; ci < c->component_count; ci++)
          rewind_coef_stream(c, ctl->image_buffer[ci], true);
      break;
    case BUF_CRANK_DEST:
      if (!full) fail(c, MSG_BAD_BUFFER_MODE);
      if (ctl->replayed_scan && !extras_of(common_of(c))->entropy_replaying)
        fail(c, MSG_BAD_BUFFER_MODE);
      ctl->pub.compress_imcu_row = ctl->replayed_scan ? compress_replayed : compress_output;
      if (!ctl->replayed_scan && !extras_of(common_of(c))->entropy_replaying)
        for (int si = 0; si < c->scan_component_count; si++)
          rewind_coef_stream(c, ctl->image_buffer[c->scan_components[si]->component_index], false);
      break;
    default: fail(c, MSG_BAD_BUFFER_MODE);
  }
}

}  // namespace

extern "C" TESSERA_API void jinit_c_coef_controller(jpeg_compressor *c, jbool full_buffer) {
  auto *ctl = alloc_small<coef_impl>(c, POOL_IMAGE);
  ctl->pub.start_pass = start_pass;
  ctl->pub.compress_imcu_row = nullptr;
  ctl->imcu_row_number = 0;
  ctl->mcu_column = 0;
  ctl->mcu_rows_done = 0;
  ctl->mcu_rows_in_imcu_row = 0;
  ctl->row_transformed = false;
  // The tape holds every symbol of a scan: a one-scan file needs no blocks
  // kept past their iMCU row.
  // (The encoder created just before says so; the word is taken, so that a
  // controller created on its own later never relies on it.)
  record_extras *extras = extras_of(common_of(c));
  ctl->replayed_scan = full_buffer && c->scan_count == 1 && extras->entropy_keeps_symbols;
  extras->entropy_keeps_symbols = 0;
  if (ctl->replayed_scan) full_buffer = 0;
  block_row dummy = alloc_small<coef_block>(c, POOL_IMAGE);
  jzero_far(dummy, sizeof(coef_block));
  for (int i = 0; i < MCU_BLOCK_LIMIT; i++) ctl->replay_blocks[i] = dummy;
  for (int i = 0; i < COMPONENT_LIMIT; i++) {
    ctl->image_buffer[i] = nullptr;
    ctl->row_buffer[i] = nullptr;
    ctl->held[i] = nullptr;
  }
  c->coef_buffer = &ctl->pub;

  // One iMCU row per component, rounded up to whole MCUs so the dummy
  // blocks have a place; the multi-pass form keeps every row too.
  for (int ci = 0; ci < c->component_count; ci++) {
    const jpeg_component *comp = &c->components[ci];
    const size_t width = static_cast<size_t>(
        jround_up(static_cast<int32_t>(comp->width_in_blocks), comp->h_sampling));
    const size_t count = width * static_cast<size_t>(comp->v_sampling);
    block_array rows = alloc_small<block_row>(c, POOL_IMAGE, static_cast<size_t>(comp->v_sampling));
    block_row blocks = alloc_large<coef_block>(c, POOL_IMAGE, count);
    for (int r = 0; r < comp->v_sampling; r++) rows[r] = blocks + width * static_cast<size_t>(r);
    ctl->row_buffer[ci] = rows;
    if (full_buffer) {
      jzero_far(blocks, sizeof(coef_block) * count);
      ctl->held[ci] = alloc_large<uint64_t>(c, POOL_IMAGE, count);
      jzero_far(ctl->held[ci], sizeof(uint64_t) * count);
      ctl->image_buffer[ci] = request_coef_stream(
          c, static_cast<uint64_t>(width) *
                 static_cast<uint64_t>(
                     jround_up(static_cast<int32_t>(comp->height_in_blocks), comp->v_sampling)));
    }
  }
}
