// The main buffer controller of decompression: holds one iMCU row of
// decoded component rows and hands it on one row group at a time. When the
// upsampler needs the rows above and below each row group it keeps two
// rotated lists of row pointers, so the neighbouring iMCU rows serve as
// context without copying samples.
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

void process_simple(jpeg_decompressor *d, sample_array output, uint32_t *row_counter,
                    uint32_t rows_available) {
  main_impl *m = impl_of(d);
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

void process_context(jpeg_decompressor *d, sample_array output, uint32_t *row_counter,
                     uint32_t rows_available) {
  main_impl *m = impl_of(d);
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
      if (m->imcu_rows_received == 1) set_wraparound_pointers(d);
      m->current_list ^= 1;
      m->buffer_full = 0;
      m->groups_done = M + 1;
      m->groups_available = M + 2;
      m->context_state = CONTEXT_POSTPONED;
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
      } else {
        m->pub.process_rows = process_simple;
      }
      m->buffer_full = 0;
      m->groups_done = 0;
      break;
    case BUF_CRANK_DEST: m->pub.process_rows = process_crank; break;
    default: fail(d, MSG_BAD_BUFFER_MODE);
  }
}

}  // namespace

extern "C" TESSERA_API void jinit_d_main_controller(jpeg_decompressor *d, jbool full_buffer) {
  auto *m = alloc_small<main_impl>(d, POOL_IMAGE);
  m->pub.start_pass = start_pass;
  m->pub.process_rows = process_simple;
  m->context_lists[0] = m->context_lists[1] = nullptr;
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
