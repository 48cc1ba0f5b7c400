// The merged upsampler: 2:1 horizontal (and optionally 2:1 vertical) chroma
// replication and YCbCr-to-RGB conversion in one step, computing the chroma
// terms once per 2 or 4 pixels.
#include "decompress/output_internal.h"
#include "kernels/kernels.h"

using namespace tessera;

namespace {

struct merged_impl {
  upsampler pub;
  merged_row_kernel row_kernel;     // one pixel row per row group
  merged_2row_kernel two_row_kernel;  // two pixel rows per row group
  sample_row spare_output_row;
  jbool spare_row_full;
  uint32_t output_row_samples;
  uint32_t rows_remaining;
};

merged_impl *impl_of(jpeg_decompressor *d) { return reinterpret_cast<merged_impl *>(d->upsampler); }

void start_pass(jpeg_decompressor *d) {
  merged_impl *up = impl_of(d);
  up->spare_row_full = 0;
  up->rows_remaining = d->output_height - d->output_scanline;  // a skip may resume mid-image
}

// One pixel row per row group; the caller stops at the image bottom.
void merged_upsample_1row(jpeg_decompressor *d, sample_image input, uint32_t *group_counter,
                          uint32_t, sample_array output, uint32_t *row_counter,
                          uint32_t rows_available) {
  if (*row_counter >= rows_available) return;  // no room (a call for 0 rows)
  uint32_t group = *group_counter;
  impl_of(d)->row_kernel(input[0][group], input[1][group], input[2][group],
                         output[*row_counter], d->output_width);
  (*row_counter)++;
  (*group_counter)++;
}

// Two pixel rows per row group; the second goes to the spare row when the
// caller has room for only one (or the image ends after the first).
void merged_upsample_2rows(jpeg_decompressor *d, sample_image input, uint32_t *group_counter,
                           uint32_t, sample_array output, uint32_t *row_counter,
                           uint32_t rows_available) {
  merged_impl *up = impl_of(d);
  if (*row_counter >= rows_available) return;  // no room (a call for 0 rows)
  uint32_t n;
  if (up->spare_row_full) {
    std::memcpy(output[*row_counter], up->spare_output_row, up->output_row_samples);
    n = 1;
    up->spare_row_full = 0;
  } else {
    n = 2;
    if (n > up->rows_remaining) n = up->rows_remaining;
    uint32_t room = rows_available - *row_counter;
    if (n > room) n = room;
    sample_row targets[2];
    targets[0] = output[*row_counter];
    if (n > 1) {
      targets[1] = output[*row_counter + 1];
    } else {
      targets[1] = up->spare_output_row;
      up->spare_row_full = 1;
    }
    uint32_t group = *group_counter;
    up->two_row_kernel(input[0][2 * group], input[0][2 * group + 1], input[1][group],
                       input[2][group], targets[0], targets[1], d->output_width);
  }
  *row_counter += n;
  up->rows_remaining -= n;
  if (!up->spare_row_full) (*group_counter)++;
}

}  // namespace

extern "C" TESSERA_API void jinit_merged_upsampler(jpeg_decompressor *d) {
  auto *up = alloc_small<merged_impl>(d, POOL_IMAGE);
  up->pub.start_pass = start_pass;
  up->pub.wants_context_rows = 0;
  up->output_row_samples = d->output_width * static_cast<uint32_t>(d->output_color_components);
  up->spare_row_full = 0;
  d->upsampler = &up->pub;
  const output_kernels &kernels = kernels_of(d)->output;
  const rgb_layout_kernels &layout =
      kernels.layouts[rgb_layout_of(enum_value(d->output_color_space))];
  up->row_kernel = layout.merged_h2v1;
  up->two_row_kernel = layout.merged_h2v2;
  if (d->max_v_sampling == 2) {
    up->pub.upsample = merged_upsample_2rows;
    up->spare_output_row = alloc_large<sample>(d, POOL_IMAGE, up->output_row_samples);
  } else {
    up->pub.upsample = merged_upsample_1row;
    up->spare_output_row = nullptr;
  }
}
