// Compression master control: checks the image description and the scan
// script, creates the module chain, and sequences the passes of a cycle
// (main pass, Huffman optimization passes, output passes of later scans).
#include "frame/internal.h"

using namespace tessera;

namespace {

// The DRI segment carries the interval in 16 bits (ITU-T T.81 B.2.4.4).
constexpr uint32_t RESTART_INTERVAL_LIMIT = 65535;
// This is the largest Ah or Al accepted in a progressive script entry.
constexpr int APPROX_LIMIT = 10;

// pass_type is the kind of pass setup_pass prepares next. pass_number counts the passes already
// finished, pass_count is the planned total, and scan_number indexes the script entry written
// next.
struct master_impl {
  comp_master pub;
  int pass_type;
  int pass_number;
  int pass_count;
  int scan_number;
};

master_impl *impl_of(jpeg_compressor *c) { return reinterpret_cast<master_impl *>(c->master); }

void check_image_and_setup(jpeg_compressor *c) {
  // Zero dimensions or component counts are rejected before any geometry is derived, because they
  // would make the block counts below zero or meaningless.
  if (c->image_height == 0 || c->image_width == 0 || c->component_count < 1 ||
      c->input_component_count < 1)
    fail(c, MSG_EMPTY_IMAGE);
  if (c->image_height > DIMENSION_LIMIT || c->image_width > DIMENSION_LIMIT)
    fail(c, MSG_IMAGE_TOO_BIG, static_cast<unsigned>(DIMENSION_LIMIT));
  if (c->data_precision != 8) fail(c, MSG_BAD_PRECISION, c->data_precision);
  if (c->component_count > COMPONENT_LIMIT)
    fail(c, MSG_COMPONENT_COUNT, c->component_count, COMPONENT_LIMIT);
  // An interval the DRI marker cannot hold would be written truncated.
  if (c->restart_rows <= 0 && c->restart_interval > RESTART_INTERVAL_LIMIT)
    fail(c, MSG_BAD_LENGTH);

  c->max_h_sampling = 1;
  c->max_v_sampling = 1;
  for (int ci = 0; ci < c->component_count; ci++) {
    const jpeg_component *comp = &c->components[ci];
    if (comp->h_sampling < 1 || comp->h_sampling > SAMPLING_FACTOR_LIMIT ||
        comp->v_sampling < 1 || comp->v_sampling > SAMPLING_FACTOR_LIMIT)
      fail(c, MSG_BAD_SAMPLING);
    if (comp->h_sampling > c->max_h_sampling) c->max_h_sampling = comp->h_sampling;
    if (comp->v_sampling > c->max_v_sampling) c->max_v_sampling = comp->v_sampling;
  }

  // Each component's size is the image size scaled by its sampling over the maximum, rounded up.
  // For a 100x50 image with Y at 2x2 and Cb at 1x1, Y is 13 blocks wide (ceil(200/16)) and Cb 7
  // (ceil(100/16)). Cb's downsampled width is 50, and total_imcu_rows is ceil(50/16) = 4.
  const uint32_t hmax = static_cast<uint32_t>(c->max_h_sampling);
  const uint32_t vmax = static_cast<uint32_t>(c->max_v_sampling);
  for (int ci = 0; ci < c->component_count; ci++) {
    jpeg_component *comp = &c->components[ci];
    const uint32_t h = static_cast<uint32_t>(comp->h_sampling);
    const uint32_t v = static_cast<uint32_t>(comp->v_sampling);
    comp->component_index = ci;
    comp->dct_scaled_size = BLOCK_SIZE;
    comp->width_in_blocks = div_round_up_u32(c->image_width * h, BLOCK_SIZE * hmax);
    comp->height_in_blocks = div_round_up_u32(c->image_height * v, BLOCK_SIZE * vmax);
    comp->downsampled_width = div_round_up_u32(c->image_width * h, hmax);
    comp->downsampled_height = div_round_up_u32(c->image_height * v, vmax);
    comp->component_needed = 1;
  }
  c->total_imcu_rows = div_round_up_u32(c->image_height, BLOCK_SIZE * vmax);
}

void check_progressive_entry(jpeg_compressor *c, const jpeg_scan_entry &entry, int number,
                             int (*last_bit)[BLOCK_COEFS]) {
  const int ss = entry.spectral_start, se = entry.spectral_end;
  const int ah = entry.approx_high, al = entry.approx_low;
  if (ss < 0 || ss >= BLOCK_COEFS || se < ss || se >= BLOCK_COEFS || ah < 0 ||
      ah > APPROX_LIMIT || al < 0 || al > APPROX_LIMIT)
    fail(c, MSG_BAD_PROG_SCRIPT, number);
  if (ss == 0) {
    if (se != 0) fail(c, MSG_BAD_PROG_SCRIPT, number);  // DC and AC never share a scan
  } else if (entry.component_count != 1) {
    fail(c, MSG_BAD_PROG_SCRIPT, number);  // AC scans are never interleaved
  }
  for (int i = 0; i < entry.component_count; i++) {
    int *bits = last_bit[entry.component_indexes[i]];
    if (ss != 0 && bits[0] < 0) fail(c, MSG_BAD_PROG_SCRIPT, number);  // AC before DC
    // The first scan to touch a coefficient must have Ah 0. Every later scan must refine by
    // exactly one bit, with Ah equal to the last Al and Al equal to Ah - 1. So Ah0 Al2 may be
    // followed by Ah2 Al1, then Ah1 Al0.
    for (int k = ss; k <= se; k++) {
      if (bits[k] < 0) {
        if (ah != 0) fail(c, MSG_BAD_PROG_SCRIPT, number);
      } else if (ah != bits[k] || al != ah - 1) {
        fail(c, MSG_BAD_PROG_SCRIPT, number);
      }
      bits[k] = al;
    }
  }
}

void check_scan_script(jpeg_compressor *c) {
  if (c->scan_count < 1) fail(c, MSG_BAD_SCAN_SCRIPT, 0);
  const jpeg_scan_entry *script = c->scan_script;
  // Only the first entry decides the mode. A script whose first entry spans 0..63 with no
  // approximation is sequential, and then every later entry must do the same.
  c->progressive_mode =
      (script[0].spectral_start != 0 || script[0].spectral_end != BLOCK_COEFS - 1) ? 1 : 0;

  // Progressive: the last successive-approximation bit sent per component
  // and coefficient (-1 nothing yet). Sequential: sent or not.
  int last_bit[COMPONENT_LIMIT][BLOCK_COEFS];
  bool sent[COMPONENT_LIMIT];
  for (int ci = 0; ci < COMPONENT_LIMIT; ci++) {
    sent[ci] = false;
    for (int k = 0; k < BLOCK_COEFS; k++) last_bit[ci][k] = -1;
  }

  for (int n = 0; n < c->scan_count; n++) {
    const jpeg_scan_entry &entry = script[n];
    const int number = n + 1;
    if (entry.component_count < 1 || entry.component_count > SCAN_COMPONENT_LIMIT)
      fail(c, MSG_COMPONENT_COUNT, entry.component_count, SCAN_COMPONENT_LIMIT);
    for (int i = 0; i < entry.component_count; i++) {
      const int index = entry.component_indexes[i];
      if (index < 0 || index >= c->component_count) fail(c, MSG_BAD_SCAN_SCRIPT, number);
      // Indexes must strictly increase within an entry, which also rules out naming a component
      // twice.
      if (i > 0 && index <= entry.component_indexes[i - 1])
        fail(c, MSG_BAD_SCAN_SCRIPT, number);
    }
    if (c->progressive_mode) {
      check_progressive_entry(c, entry, number, last_bit);
    } else {
      if (entry.spectral_start != 0 || entry.spectral_end != BLOCK_COEFS - 1 ||
          entry.approx_high != 0 || entry.approx_low != 0)
        fail(c, MSG_BAD_PROG_SCRIPT, number);
      for (int i = 0; i < entry.component_count; i++) {
        const int index = entry.component_indexes[i];
        // In sequential mode each component appears in exactly one scan. A second appearance
        // fails, and the loop below fails for a component that never appears.
        if (sent[index]) fail(c, MSG_BAD_SCAN_SCRIPT, number);
        sent[index] = true;
      }
    }
  }

  // A progressive script may leave AC bits unsent, but never a DC.
  for (int ci = 0; ci < c->component_count; ci++) {
    if (c->progressive_mode ? last_bit[ci][0] < 0 : !sent[ci]) fail(c, MSG_MISSING_DATA);
  }
}

// With a script, the entry at scan_number is copied into the compressor. Without one, a single
// interleaved full-spectrum scan of all components is used, which must respect
// SCAN_COMPONENT_LIMIT.
void select_scan(jpeg_compressor *c) {
  master_impl *master = impl_of(c);
  if (c->scan_script != nullptr) {
    const jpeg_scan_entry &entry = c->scan_script[master->scan_number];
    c->scan_component_count = entry.component_count;
    for (int i = 0; i < entry.component_count; i++)
      c->scan_components[i] = &c->components[entry.component_indexes[i]];
    c->spectral_start = entry.spectral_start;
    c->spectral_end = entry.spectral_end;
    c->approx_high = entry.approx_high;
    c->approx_low = entry.approx_low;
  } else {
    if (c->component_count > SCAN_COMPONENT_LIMIT)
      fail(c, MSG_COMPONENT_COUNT, c->component_count, SCAN_COMPONENT_LIMIT);
    c->scan_component_count = c->component_count;
    for (int ci = 0; ci < c->component_count; ci++) c->scan_components[ci] = &c->components[ci];
    c->spectral_start = 0;
    c->spectral_end = BLOCK_COEFS - 1;
    c->approx_high = 0;
    c->approx_low = 0;
  }
}

void compute_scan_geometry(jpeg_compressor *c) {
  // A single-component scan is non-interleaved: its MCU is one block, and the MCU grid follows
  // that component's own blocks rather than the iMCU grid.
  if (c->scan_component_count == 1) {
    jpeg_component *comp = c->scan_components[0];
    c->mcus_per_row = comp->width_in_blocks;
    c->mcu_rows_in_scan = comp->height_in_blocks;
    comp->mcu_width = 1;
    comp->mcu_height = 1;
    comp->mcu_blocks = 1;
    comp->mcu_sample_width = BLOCK_SIZE;
    comp->last_col_width = 1;
    // In a non-interleaved scan: the block rows present in the last iMCU row.
    int rows = static_cast<int>(comp->height_in_blocks % static_cast<uint32_t>(comp->v_sampling));
    comp->last_row_height = rows == 0 ? comp->v_sampling : rows;
    c->blocks_in_mcu = 1;
    c->mcu_block_owner[0] = 0;
  } else {
    if (c->scan_component_count < 1 || c->scan_component_count > SCAN_COMPONENT_LIMIT)
      fail(c, MSG_COMPONENT_COUNT, c->scan_component_count, SCAN_COMPONENT_LIMIT);
    c->mcus_per_row =
        div_round_up_u32(c->image_width, BLOCK_SIZE * static_cast<uint32_t>(c->max_h_sampling));
    c->mcu_rows_in_scan = div_round_up_u32(
        c->image_height, BLOCK_SIZE * static_cast<uint32_t>(c->max_v_sampling));
    c->blocks_in_mcu = 0;
    for (int si = 0; si < c->scan_component_count; si++) {
      jpeg_component *comp = c->scan_components[si];
      comp->mcu_width = comp->h_sampling;
      comp->mcu_height = comp->v_sampling;
      comp->mcu_blocks = comp->mcu_width * comp->mcu_height;
      comp->mcu_sample_width = comp->mcu_width * BLOCK_SIZE;
      // Edge MCUs may be partly outside the component. With 13 blocks across and mcu_width 2, the
      // last MCU column holds 1 block.
      int cols = static_cast<int>(comp->width_in_blocks % static_cast<uint32_t>(comp->mcu_width));
      comp->last_col_width = cols == 0 ? comp->mcu_width : cols;
      int rows =
          static_cast<int>(comp->height_in_blocks % static_cast<uint32_t>(comp->mcu_height));
      comp->last_row_height = rows == 0 ? comp->mcu_height : rows;
      // The running total is checked before writing, so mcu_block_owner is never filled past
      // MCU_BLOCK_LIMIT.
      if (c->blocks_in_mcu + comp->mcu_blocks > MCU_BLOCK_LIMIT) fail(c, MSG_BAD_MCU_SIZE);
      // This maps each block position in the MCU to its scan component. Y at 2x2 with Cb and Cr at
      // 1x1 gives 0,0,0,0,1,2.
      for (int b = 0; b < comp->mcu_blocks; b++) c->mcu_block_owner[c->blocks_in_mcu++] = si;
    }
  }
  // restart_rows, when positive, overrides any direct interval. It is recomputed per scan because
  // mcus_per_row differs between interleaved and single-component scans. For example, 2 rows of 7
  // MCUs give 14.
  if (c->restart_rows > 0) {
    // In 64 bits: rows times MCUs per row can pass 2^32 before the clamp.
    uint64_t interval = uint64_t(static_cast<uint32_t>(c->restart_rows)) * c->mcus_per_row;
    c->restart_interval = static_cast<uint32_t>(
        interval < RESTART_INTERVAL_LIMIT ? interval : RESTART_INTERVAL_LIMIT);
  }
}

void prepare_scan(jpeg_compressor *c) {
  select_scan(c);
  compute_scan_geometry(c);
}

void setup_pass(jpeg_compressor *c) {
  // Each pass first selects its scan, then starts the modules that pass uses. The input side
  // (color conversion, downsampling, preprocessing) runs only in the main pass.
  master_impl *master = impl_of(c);
  switch (master->pass_type) {
    case PASS_MAIN:
      prepare_scan(c);
      if (!c->raw_input) {
        c->color_converter->start_pass(c);
        c->downsampler->start_pass(c);
        c->prep_buffer->start_pass(c, BUF_PASS_THRU);
      }
      c->forward_dct->start_pass(c);
      c->entropy_encoder->start_pass(c, c->optimize_huffman);
      // The coefficient controller saves coefficients whenever a later pass has to read them
      // again.
      c->coef_buffer->start_pass(c, master->pass_count > 1 ? BUF_SAVE_AND_PASS : BUF_PASS_THRU);
      c->main_buffer->start_pass(c, BUF_PASS_THRU);
      // While statistics are gathered nothing is written; the headers wait.
      master->pub.headers_pending = c->optimize_huffman ? 0 : 1;
      break;
    case PASS_HUFF_OPT:
      prepare_scan(c);
      // An AC scan, or a DC first scan, gathers symbol statistics. The coefficient controller
      // replays saved coefficients, and no header is written.
      if (c->spectral_start != 0 || c->approx_high == 0) {
        c->entropy_encoder->start_pass(c, 1);
        c->coef_buffer->start_pass(c, BUF_CRANK_DEST);
        master->pub.headers_pending = 0;
        break;
      }
      // A DC refinement scan codes raw bits and needs no table: its
      // statistics pass counts as done and the output pass follows at once.
      master->pass_number++;
      master->pass_type = PASS_OUTPUT;
      [[fallthrough]];
    case PASS_OUTPUT:
      // With optimization the statistics pass before chose the scan.
      if (!c->optimize_huffman) prepare_scan(c);
      c->entropy_encoder->start_pass(c, 0);
      c->coef_buffer->start_pass(c, BUF_CRANK_DEST);
      // The frame header precedes only the first scan. For a three-scan script, DQT and SOF come
      // before scan 0's DHT and SOS only.
      if (master->scan_number == 0) c->marker_writer->emit_frame_header(c);
      c->marker_writer->emit_scan_header(c);
      master->pub.headers_pending = 0;
      break;
    default:
      fail(c, MSG_NOT_COMPILED);
  }
  // For example, with pass_count 6 this becomes 1 only in the setup of pass number 5.
  master->pub.on_last_pass = master->pass_number == master->pass_count - 1 ? 1 : 0;
  if (c->progress != nullptr) {
    c->progress->passes_done = master->pass_number;
    c->progress->passes_total = master->pass_count;
  }
}

// This writes the headers that a non-optimizing main pass deferred via headers_pending: the frame
// header, then scan 0's header.
void emit_pass_headers(jpeg_compressor *c) {
  master_impl *master = impl_of(c);
  master->pub.headers_pending = 0;
  c->marker_writer->emit_frame_header(c);
  c->marker_writer->emit_scan_header(c);
}

// With optimization and three scans, the passes run MAIN (scan 0 statistics), OUTPUT 0, HUFF_OPT
// 1, OUTPUT 1, HUFF_OPT 2, OUTPUT 2, six in all. Without optimization, MAIN writes scan 0 and each
// OUTPUT writes one further scan.
void finish_pass(jpeg_compressor *c) {
  master_impl *master = impl_of(c);
  c->entropy_encoder->finish_pass(c);
  switch (master->pass_type) {
    case PASS_MAIN:
      // Without optimization the main pass wrote scan 0; with it, the next
      // pass writes scan 0.
      master->pass_type = PASS_OUTPUT;
      if (!c->optimize_huffman) master->scan_number++;
      break;
    case PASS_HUFF_OPT:
      master->pass_type = PASS_OUTPUT;
      break;
    case PASS_OUTPUT:
      if (c->optimize_huffman) master->pass_type = PASS_HUFF_OPT;
      master->scan_number++;
      break;
  }
  master->pass_number++;
}

}  // namespace

namespace tessera {

// From the whole-image buffer again, with the scan script now set: its
// first scan's statistics pass comes next.
void restart_scan_passes(jpeg_compressor *c) {
  // Two passes are planned per scan, statistics then output. A DC refinement scan uses up its
  // statistics pass in setup_pass by advancing pass_number.
  master_impl *master = impl_of(c);
  check_scan_script(c);
  master->pass_type = PASS_HUFF_OPT;
  master->scan_number = 0;
  master->pass_number = 0;
  master->pass_count = 2 * c->scan_count;
  master->pub.on_last_pass = 0;
}

}  // namespace tessera

// Checks run here so that every later initializer sees validated geometry and a settled
// progressive_mode and scan_count.
extern "C" TESSERA_API void jinit_c_master_control(jpeg_compressor *c, jbool transcode_only) {
  auto *master = alloc_small<master_impl>(c, POOL_IMAGE);
  master->pub.setup_pass = setup_pass;
  master->pub.emit_pass_headers = emit_pass_headers;
  master->pub.finish_pass = finish_pass;
  master->pub.headers_pending = 0;
  master->pub.on_last_pass = 0;
  c->master = &master->pub;

  check_image_and_setup(c);
  if (c->scan_script != nullptr) {
    check_scan_script(c);
  } else {
    c->progressive_mode = 0;
    c->scan_count = 1;
  }
  if (c->progressive_mode) c->optimize_huffman = 1;  // no standard tables fit progressive AC

  // Transcoding has no main pass and starts directly with scan 0's statistics or output pass.
  if (transcode_only)
    master->pass_type = c->optimize_huffman ? PASS_HUFF_OPT : PASS_OUTPUT;
  else
    master->pass_type = PASS_MAIN;
  master->scan_number = 0;
  master->pass_number = 0;
  // This must agree with finish_pass: two passes per scan with optimization, one otherwise.
  master->pass_count = c->optimize_huffman ? 2 * c->scan_count : c->scan_count;
}

// Master control runs first because it derives the geometry and mode the other modules are sized
// from. Virtual arrays are realized only after every module has requested its own, and SOI goes
// out last.
extern "C" TESSERA_API void jinit_compress_master(jpeg_compressor *c) {
  jinit_c_master_control(c, 0);
  if (!c->raw_input) {
    jinit_color_converter(c);
    jinit_downsampler(c);
    jinit_c_prep_controller(c, 0);
  }
  jinit_forward_dct(c);
  if (c->arith_coding) fail(c, MSG_ARITH_RESTRICTED);
  if (c->progressive_mode)
    jinit_phuff_encoder(c);
  else
    jinit_huff_encoder(c);
  // A whole-image coefficient buffer is needed when later passes reread coefficients, that is,
  // with several scans or with optimization.
  jinit_c_coef_controller(c, c->scan_count > 1 || c->optimize_huffman);
  jinit_c_main_controller(c, 0);
  jinit_marker_writer(c);
  c->memory->realize_virtual_arrays(common_of(c));
  c->marker_writer->emit_stream_header(c);
}
