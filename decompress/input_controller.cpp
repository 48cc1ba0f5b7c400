// The input controller: lets the marker reader run between scans, sets up
// the frame geometry at the first SOS and the MCU layout of every scan, and
// hands scan data to the coefficient controller.
#include "decompress/input_internal.h"

using namespace tessera;

namespace {

// pub must stay first, because controller_of casts d->input_controller back to this struct.
struct input_controller_impl {
  input_controller pub;
  jbool awaiting_first_sos;  // still reading the header markers
};

input_controller_impl *controller_of(jpeg_decompressor *d) {
  return reinterpret_cast<input_controller_impl *>(d->input_controller);
}

void setup_image(jpeg_decompressor *d) {
  // These checks run once, at the first SOS, before any geometry is computed.
  if (d->image_height > DIMENSION_LIMIT || d->image_width > DIMENSION_LIMIT)
    fail(d, MSG_IMAGE_TOO_BIG, DIMENSION_LIMIT);
  if (d->data_precision != 8) fail(d, MSG_BAD_PRECISION, d->data_precision);
  if (d->component_count > COMPONENT_LIMIT)
    fail(d, MSG_COMPONENT_COUNT, d->component_count, COMPONENT_LIMIT);

  // The maxima cover every frame component, not only those in the first scan.
  d->max_h_sampling = 1;
  d->max_v_sampling = 1;
  for (int ci = 0; ci < d->component_count; ci++) {
    jpeg_component *comp = &d->components[ci];
    if (comp->h_sampling < 1 || comp->h_sampling > SAMPLING_FACTOR_LIMIT ||
        comp->v_sampling < 1 || comp->v_sampling > SAMPLING_FACTOR_LIMIT)
      fail(d, MSG_BAD_SAMPLING);
    if (comp->h_sampling > d->max_h_sampling) d->max_h_sampling = comp->h_sampling;
    if (comp->v_sampling > d->max_v_sampling) d->max_v_sampling = comp->v_sampling;
  }

  set_full_size_geometry(d);
  // Cleared so that copy_scan_quant_tables takes a snapshot the first time each component appears
  // in a scan.
  for (int ci = 0; ci < d->component_count; ci++) d->components[ci].quant_table = nullptr;
  // Rounded up, so a partial bottom band of blocks still counts as one iMCU row.
  d->total_imcu_rows = static_cast<uint32_t>(div_round_up(
      static_cast<int32_t>(d->image_height), d->max_v_sampling * BLOCK_SIZE));

  // The image needs multiple scans when the first scan lacks some components, or when the frame is
  // progressive.
  controller_of(d)->pub.has_multiple_scans =
      (d->scan_component_count < d->component_count || d->progressive_mode) ? 1 : 0;
}

void setup_scan(jpeg_decompressor *d) {
  // In a non-interleaved scan each MCU is a single block, so the MCU counts equal the component's
  // own block dimensions.
  if (d->scan_component_count == 1) {
    jpeg_component *comp = d->scan_components[0];
    d->mcus_per_row = comp->width_in_blocks;
    d->mcu_rows_in_scan = comp->height_in_blocks;
    comp->mcu_width = 1;
    comp->mcu_height = 1;
    comp->mcu_blocks = 1;
    comp->mcu_sample_width = comp->dct_scaled_size;
    comp->last_col_width = 1;
    // Block rows present in the last iMCU row of this non-interleaved scan.
    int rows = static_cast<int>(comp->height_in_blocks % static_cast<uint32_t>(comp->v_sampling));
    // For example, 5 block rows with v_sampling 2 leave 1 row; 4 block rows leave the full 2.
    comp->last_row_height = rows == 0 ? comp->v_sampling : rows;
    d->blocks_in_mcu = 1;
    d->mcu_block_owner[0] = 0;
    return;
  }

  // This limit is checked only for interleaved scans.
  if (d->scan_component_count < 1 || d->scan_component_count > SCAN_COMPONENT_LIMIT)
    fail(d, MSG_COMPONENT_COUNT, d->scan_component_count, SCAN_COMPONENT_LIMIT);
  d->mcus_per_row = static_cast<uint32_t>(
      div_round_up(static_cast<int32_t>(d->image_width), d->max_h_sampling * BLOCK_SIZE));
  d->mcu_rows_in_scan = static_cast<uint32_t>(
      div_round_up(static_cast<int32_t>(d->image_height), d->max_v_sampling * BLOCK_SIZE));
  d->blocks_in_mcu = 0;
  for (int ci = 0; ci < d->scan_component_count; ci++) {
    jpeg_component *comp = d->scan_components[ci];
    comp->mcu_width = comp->h_sampling;
    comp->mcu_height = comp->v_sampling;
    comp->mcu_blocks = comp->mcu_width * comp->mcu_height;
    comp->mcu_sample_width = comp->mcu_width * comp->dct_scaled_size;
    int cols = static_cast<int>(comp->width_in_blocks % static_cast<uint32_t>(comp->mcu_width));
    // For example, 7 block columns with mcu_width 2 leave 1 column in the last MCU.
    comp->last_col_width = cols == 0 ? comp->mcu_width : cols;
    int rows = static_cast<int>(comp->height_in_blocks % static_cast<uint32_t>(comp->mcu_height));
    comp->last_row_height = rows == 0 ? comp->mcu_height : rows;
    // Checked before the owner entries below are written, so that array cannot overrun.
    if (d->blocks_in_mcu + comp->mcu_blocks > MCU_BLOCK_LIMIT) fail(d, MSG_BAD_MCU_SIZE);
    // Each component's blocks are contiguous, in scan order. start_pass reads this map.
    for (int b = 0; b < comp->mcu_blocks; b++) d->mcu_block_owner[d->blocks_in_mcu++] = ci;
  }
}

// A component keeps the table in force when it first appears in a scan.
void copy_scan_quant_tables(jpeg_decompressor *d) {
  for (int ci = 0; ci < d->scan_component_count; ci++) {
    jpeg_component *comp = d->scan_components[ci];
    if (comp->quant_table != nullptr) continue;
    int n = comp->quant_table_index;
    if (n < 0 || n >= QUANT_TABLE_SLOTS || d->quant_tables[n] == nullptr)
      fail(d, MSG_NO_QUANT_TABLE, n);
    auto *table = alloc_small<jpeg_quant_table>(d, POOL_IMAGE);
    // A private copy, so a later DQT does not change a component whose table is already latched.
    std::memcpy(table, d->quant_tables[n], sizeof(jpeg_quant_table));
    comp->quant_table = table;
  }
}

void start_input_pass(jpeg_decompressor *d) {
  // The MCU layout has to exist before the entropy decoder's start_pass reads blocks_in_mcu and
  // mcu_block_owner.
  setup_scan(d);
  copy_scan_quant_tables(d);
  d->entropy_decoder->start_pass(d);
  d->coef_buffer->start_input_pass(d);
  // From here on, consume_input decodes scan data until finish_input_pass switches it back.
  d->input_controller->consume_input = d->coef_buffer->absorb_scan_data;
}

int read_between_scans(jpeg_decompressor *d);

void finish_input_pass(jpeg_decompressor *d) {
  d->input_controller->consume_input = read_between_scans;
}

int read_between_scans(jpeg_decompressor *d) {
  input_controller_impl *ic = controller_of(d);
  if (ic->pub.eoi_seen) return REACHED_EOI;
  int result = d->marker_reader->read_until_scan(d);
  if (result == REACHED_SOS) {
    // The first SOS only sets up the image; no input pass is started here.
    if (ic->awaiting_first_sos) {
      setup_image(d);
      ic->awaiting_first_sos = 0;
    } else {
      // A second scan is an error when the first scan already covered the whole image
      // sequentially.
      if (!ic->pub.has_multiple_scans) fail(d, MSG_EOI_EXPECTED);
      // Each scan may cost a pass over the image however few bytes it
      // holds, so a caller's limit stops a file that repeats them.
      int32_t limit = extras_of(common_of(d))->max_scans;
      // The limit applies only when max_scans is positive.
      if (limit > 0 && d->input_scan_number > limit) fail(d, MSG_SCAN_LIMIT, limit);
      start_input_pass(d);
    }
  } else if (result == REACHED_EOI) {
    ic->pub.eoi_seen = 1;
    if (ic->awaiting_first_sos) {
      // EOI without any SOS fails only when a frame header was seen.
      if (d->marker_reader->seen_sof) fail(d, MSG_SOF_NO_SOS);
    } else if (d->output_scan_number > d->input_scan_number) {
      // The output cannot be ahead of the last scan that was read.
      d->output_scan_number = d->input_scan_number;
    }
  }
  return result;
}

// Returns the controller to reading header markers, with the error handler and marker reader reset
// as well.
void reset_input(jpeg_decompressor *d) {
  input_controller_impl *ic = controller_of(d);
  ic->pub.consume_input = read_between_scans;
  ic->pub.has_multiple_scans = 0;
  ic->pub.eoi_seen = 0;
  ic->awaiting_first_sos = 1;
  common_of(d)->error_handler->reset_error_handler(common_of(d));
  d->marker_reader->reset_reader(d);
  d->coef_progress = nullptr;
}

}  // namespace

namespace tessera {

void set_full_size_geometry(jpeg_decompressor *d) {
  d->min_dct_scaled_size = BLOCK_SIZE;
  int32_t width = static_cast<int32_t>(d->image_width);
  int32_t height = static_cast<int32_t>(d->image_height);
  for (int ci = 0; ci < d->component_count; ci++) {
    jpeg_component *comp = &d->components[ci];
    comp->dct_scaled_size = BLOCK_SIZE;
    comp->width_in_blocks = static_cast<uint32_t>(
        div_round_up(width * comp->h_sampling, d->max_h_sampling * BLOCK_SIZE));
    comp->height_in_blocks = static_cast<uint32_t>(
        div_round_up(height * comp->v_sampling, d->max_v_sampling * BLOCK_SIZE));
    comp->downsampled_width =
        static_cast<uint32_t>(div_round_up(width * comp->h_sampling, d->max_h_sampling));
    comp->downsampled_height =
        static_cast<uint32_t>(div_round_up(height * comp->v_sampling, d->max_v_sampling));
    // Every component starts as needed.
    comp->component_needed = 1;
  }
}

}  // namespace tessera

// Same starting state as reset_input, but the error handler and marker reader are left untouched.
extern "C" TESSERA_API void jinit_input_controller(jpeg_decompressor *decompressor) {
  auto *ic = alloc_small<input_controller_impl>(decompressor, POOL_PERMANENT);
  decompressor->input_controller = &ic->pub;
  ic->pub.consume_input = read_between_scans;
  ic->pub.reset_input = reset_input;
  ic->pub.start_input_pass = start_input_pass;
  ic->pub.finish_input_pass = finish_input_pass;
  ic->pub.has_multiple_scans = 0;
  ic->pub.eoi_seen = 0;
  ic->awaiting_first_sos = 1;
}
