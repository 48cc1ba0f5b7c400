// The main buffer controller of decompression: holds one iMCU row of
// decoded component rows and hands it on one row group at a time. When the
// upsampler needs the rows above and below each row group it keeps two
// rotated lists of row pointers, so the neighbouring iMCU rows serve as
// context without copying samples. Skipping rows moves the coefficient
// controller past whole iMCU rows and resumes at a row group whose context
// is exact.
#include "decompress/output_internal.h"

using namespace tessera;

namespace {

constexpr int CONTEXT_PREPARE = 0;
constexpr int CONTEXT_PROCESS = 1;
constexpr int CONTEXT_POSTPONED = 2;

struct main_impl {
  d_main_controller pub;
  sample_array group_buffer[COMPONENT_LIMIT];
  jbool buffer_full;
  uint32_t groups_done;
  sample_image context_lists[2];
  int current_list;
  int context_state;
  uint32_t groups_available;
  uint32_t imcu_rows_received;
  jbool wraparound_done;
  // A skip in progress: output_scanline already counts the skipped rows,
  // but iMCU rows before skip_end are still to be passed over.
  jbool skip_pending;
  uint32_t skip_end;
  uint32_t row_samples;  // samples in a full output row
  sample_array scratch;  // where skipped rows that must be decoded go
};

main_impl *impl_of(jpeg_decompressor *d) { return reinterpret_cast<main_impl *>(d->main_buffer); }

// Sample rows per row group of a component.
int rgroup_of(const jpeg_decompressor *d, const jpeg_component *c) {
  return c->v_sampling * c->dct_scaled_size / d->min_dct_scaled_size;
}

// Both lists start as the buffer's rows in order; list 1 then swaps groups
// M-2, M-1 with M, M+1, so decoding the next iMCU row through it leaves the
// previous row's last two groups in place. The image's first row serves as
// its own upper context.
void fill_context_lists(jpeg_decompressor *d) {
  main_impl *m = impl_of(d);
  int M = d->min_dct_scaled_size;
  for (int ci = 0; ci < d->component_count; ci++) {
    int rg = rgroup_of(d, &d->components[ci]);
    sample_array list0 = m->context_lists[0][ci];
    sample_array list1 = m->context_lists[1][ci];
    sample_array buf = m->group_buffer[ci];
    for (int i = 0; i < rg * (M + 2); i++) list0[i] = list1[i] = buf[i];
    for (int i = 0; i < rg * 2; i++) {
      list1[rg * (M - 2) + i] = buf[rg * M + i];
      list1[rg * M + i] = buf[rg * (M - 2) + i];
    }
    for (int i = 0; i < rg; i++) list0[i - rg] = buf[0];
  }
}

// After the first iMCU row: the group above group 0 becomes the previous
// row's last group, and the group below group M+1 becomes group 0.
void set_wraparound_pointers(jpeg_decompressor *d) {
  main_impl *m = impl_of(d);
  int M = d->min_dct_scaled_size;
  for (int ci = 0; ci < d->component_count; ci++) {
    int rg = rgroup_of(d, &d->components[ci]);
    for (int l = 0; l < 2; l++) {
      sample_array list = m->context_lists[l][ci];
      for (int i = 0; i < rg; i++) {
        list[i - rg] = list[rg * (M + 1) + i];
        list[rg * (M + 2) + i] = list[i];
      }
    }
  }
}

// In the last iMCU row the last real row serves as lower context and fills
// the rows below the image; only the groups holding real rows are offered.
void set_bottom_pointers(jpeg_decompressor *d) {
  main_impl *m = impl_of(d);
  for (int ci = 0; ci < d->component_count; ci++) {
    jpeg_component *c = &d->components[ci];
    int rg = rgroup_of(d, c);
    uint32_t h = static_cast<uint32_t>(c->v_sampling * c->dct_scaled_size);
    uint32_t r = c->downsampled_height % h;
    if (r == 0) r = h;
    if (ci == 0) m->groups_available = (r - 1) / static_cast<uint32_t>(rg) + 1;
    sample_array list = m->context_lists[m->current_list][ci];
    for (uint32_t i = 0; i < 2 * static_cast<uint32_t>(rg); i++) list[r + i] = list[r - 1];
  }
}

bool finish_skip(jpeg_decompressor *d);

void process_simple(jpeg_decompressor *d, sample_array output, uint32_t *row_counter,
                    uint32_t rows_available) {
  main_impl *m = impl_of(d);
  if (m->skip_pending && !finish_skip(d)) return;  // suspended
  uint32_t M = static_cast<uint32_t>(d->min_dct_scaled_size);
  if (!m->buffer_full) {
    if (!d->coef_buffer->decompress_imcu_row(d, m->group_buffer)) return;  // suspended
    m->buffer_full = 1;
  }
  d->post_processor->postprocess_rows(d, m->group_buffer, &m->groups_done, M, output,
                                      row_counter, rows_available);
  if (m->groups_done >= M) {
    m->buffer_full = 0;
    m->groups_done = 0;
  }
}

// Ends the processing of an iMCU row in the context lists: its last group
// waits for the next row, its lower context.
void postpone_last_group(jpeg_decompressor *d) {
  main_impl *m = impl_of(d);
  uint32_t M = static_cast<uint32_t>(d->min_dct_scaled_size);
  if (!m->wraparound_done) {
    set_wraparound_pointers(d);
    m->wraparound_done = 1;
  }
  m->current_list ^= 1;
  m->buffer_full = 0;
  m->groups_done = M + 1;
  m->groups_available = M + 2;
  m->context_state = CONTEXT_POSTPONED;
}

void process_context(jpeg_decompressor *d, sample_array output, uint32_t *row_counter,
                     uint32_t rows_available) {
  main_impl *m = impl_of(d);
  if (m->skip_pending && !finish_skip(d)) return;  // suspended
  uint32_t M = static_cast<uint32_t>(d->min_dct_scaled_size);
  if (!m->buffer_full) {
    if (!d->coef_buffer->decompress_imcu_row(d, m->context_lists[m->current_list])) return;
    m->buffer_full = 1;
    m->imcu_rows_received++;
  }
  switch (m->context_state) {
    case CONTEXT_POSTPONED:
      // The previous iMCU row's last group, now that its lower context exists.
      d->post_processor->postprocess_rows(d, m->context_lists[m->current_list], &m->groups_done,
                                          m->groups_available, output, row_counter,
                                          rows_available);
      if (m->groups_done < m->groups_available) return;
      m->context_state = CONTEXT_PREPARE;
      if (*row_counter >= rows_available) return;
      [[fallthrough]];
    case CONTEXT_PREPARE:
      m->groups_done = 0;
      m->groups_available = M - 1;
      if (m->imcu_rows_received == d->total_imcu_rows) set_bottom_pointers(d);
      m->context_state = CONTEXT_PROCESS;
      [[fallthrough]];
    case CONTEXT_PROCESS:
      d->post_processor->postprocess_rows(d, m->context_lists[m->current_list], &m->groups_done,
                                          m->groups_available, output, row_counter,
                                          rows_available);
      if (m->groups_done < m->groups_available) return;
      postpone_last_group(d);
      break;
    default: break;
  }
}

// Second pass of two-pass quantization: the rows come from the post
// controller's saved image.
void process_crank(jpeg_decompressor *d, sample_array output, uint32_t *row_counter,
                   uint32_t rows_available) {
  d->post_processor->postprocess_rows(d, nullptr, nullptr, 0, output, row_counter,
                                      rows_available);
}

void start_pass(jpeg_decompressor *d, buffer_mode mode) {
  main_impl *m = impl_of(d);
  switch (mode) {
    case BUF_PASS_THRU:
      if (d->upsampler->wants_context_rows) {
        m->pub.process_rows = process_context;
        fill_context_lists(d);
        m->current_list = 0;
        m->context_state = CONTEXT_PREPARE;
        m->imcu_rows_received = 0;
        m->wraparound_done = 0;
      } else {
        m->pub.process_rows = process_simple;
      }
      m->buffer_full = 0;
      m->groups_done = 0;
      m->skip_pending = 0;
      break;
    case BUF_CRANK_DEST: m->pub.process_rows = process_crank; break;
    default: fail(d, MSG_BAD_BUFFER_MODE);
  }
}

// Passes over the iMCU rows a skip left pending, then sets the buffers up as
// reading would have left them at the skip's end. False when suspended.
bool finish_skip(jpeg_decompressor *d) {
  main_impl *m = impl_of(d);
  while (d->output_imcu_row < m->skip_end) {
    if (!skip_coef_imcu_row(d)) return false;
    m->imcu_rows_received++;
  }
  if (m->pub.process_rows == process_context) {
    // The row before the resuming group is decoded in full: its rows are
    // the upper context of what follows.
    if (!d->coef_buffer->decompress_imcu_row(d, m->context_lists[m->current_list])) return false;
    m->imcu_rows_received++;
    postpone_last_group(d);
  } else {
    m->buffer_full = 0;
    m->groups_done = 0;
  }
  m->skip_pending = 0;
  return true;
}

// Plans the cheap part of a skip to row `target`: whole iMCU rows passed
// over without output. A simple buffer resumes at the start of an iMCU row;
// with context rows it resumes at the last row group of the iMCU row before,
// which is decoded, so every row from there on is exact. Sets
// output_scanline to where reading resumes.
void plan_skip(jpeg_decompressor *d, uint32_t target) {
  main_impl *m = impl_of(d);
  if (d->quantize_colors || !coef_controller_is_builtin(d)) return;
  uint32_t group_rows = static_cast<uint32_t>(d->max_v_sampling);
  uint32_t imcu_rows = group_rows * static_cast<uint32_t>(d->min_dct_scaled_size);
  uint32_t decoded = d->output_imcu_row;
  // Reading resumes in the last iMCU row at the latest: there the input of
  // a sequential file ends as it does after reading (and with context rows
  // that row has no lower context to wait for).
  uint32_t last = d->total_imcu_rows - 1;
  uint32_t resume_row, skip_end;
  if (m->pub.process_rows == process_context) {
    uint32_t k = (target + group_rows) / imcu_rows;
    if (k > last) k = last;
    if (k < decoded + 1) return;
    resume_row = k * imcu_rows - group_rows;
    skip_end = k - 1;
  } else if (m->pub.process_rows == process_simple) {
    uint32_t k = target / imcu_rows;
    if (k > last) k = last;
    if (k < decoded) return;
    resume_row = k * imcu_rows;
    skip_end = k;
  } else {
    return;
  }
  if (resume_row <= d->output_scanline) return;
  m->skip_pending = 1;
  m->skip_end = skip_end;
  d->output_scanline = resume_row;
  // The upsampler restarts at a row group, counting rows from here.
  d->upsampler->start_pass(d);
}

bool main_controller_is_builtin(jpeg_decompressor *d) {
  return d->main_buffer != nullptr && d->main_buffer->start_pass == start_pass;
}

}  // namespace

namespace tessera {

uint32_t skip_output_rows(jpeg_decompressor *d, uint32_t count) {
  // The plan works on this module's own state.
  if (!main_controller_is_builtin(d)) fail(d, MSG_NOTIMPL);
  main_impl *m = impl_of(d);
  uint32_t start = d->output_scanline;
  uint32_t target = start + count;
  // A skip a suspension left pending ends first; then the plan for this one.
  if (m->skip_pending && !finish_skip(d)) return 0;
  plan_skip(d, target);
  if (m->skip_pending && !finish_skip(d)) return d->output_scanline - start;
  // What the plan leaves (rows of a partial iMCU row, or every row when
  // colours are quantized: dithering carries from row to row) is read.
  if (m->scratch == nullptr)
    m->scratch = d->memory->alloc_sample_array(common_of(d), POOL_IMAGE, m->row_samples, 1);
  while (d->output_scanline < target) {
    uint32_t n = 0;
    d->main_buffer->process_rows(d, m->scratch, &n, 1);
    if (n == 0) break;  // suspended
    d->output_scanline += n;
  }
  return d->output_scanline - start;
}

}  // namespace tessera

extern "C" TESSERA_API void jinit_d_main_controller(jpeg_decompressor *d, jbool full_buffer) {
  auto *m = alloc_small<main_impl>(d, POOL_IMAGE);
  m->pub.start_pass = start_pass;
  m->pub.process_rows = process_simple;
  m->context_lists[0] = m->context_lists[1] = nullptr;
  m->skip_pending = 0;
  m->scratch = nullptr;
  m->row_samples = d->output_width * static_cast<uint32_t>(d->output_components);
  d->main_buffer = &m->pub;
  if (full_buffer) fail(d, MSG_BAD_BUFFER_MODE);

  int M = d->min_dct_scaled_size;
  int ngroups = M;
  if (d->upsampler->wants_context_rows) {
    if (M < 2) fail(d, MSG_NOTIMPL);
    // One allocation for the per-component list pointers of both sets, one
    // per component for both of its lists (rgroup * (M + 4) entries each,
    // addressed from -rgroup).
    int n = d->component_count;
    sample_array *sets = alloc_small<sample_array>(d, POOL_IMAGE, 2 * static_cast<size_t>(n));
    m->context_lists[0] = sets;
    m->context_lists[1] = sets + n;
    for (int ci = 0; ci < n; ci++) {
      int rg = rgroup_of(d, &d->components[ci]);
      sample_row *rows =
          alloc_small<sample_row>(d, POOL_IMAGE, 2 * static_cast<size_t>(rg) * (M + 4));
      m->context_lists[0][ci] = rows + rg;
      m->context_lists[1][ci] = rows + rg * (M + 5);
    }
    ngroups = M + 2;
  }
  for (int ci = 0; ci < d->component_count; ci++) {
    jpeg_component *c = &d->components[ci];
    int rg = rgroup_of(d, c);
    m->group_buffer[ci] = d->memory->alloc_sample_array(
        common_of(d), POOL_IMAGE, c->width_in_blocks * static_cast<uint32_t>(c->dct_scaled_size),
        static_cast<uint32_t>(rg * ngroups));
  }
}
