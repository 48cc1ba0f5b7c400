// The separate upsampler: brings each component's row group to full size
// (by replication or by the triangle filter) and hands the full-size rows to
// the colour deconverter.
#include "decompress/output_internal.h"
#include "kernels/kernels.h"

using namespace tessera;

namespace {

// Per-component method: input rows of one row group in, the full-size rows
// (a buffer, the input itself, or nothing) stored through `output`.
using component_method = void (*)(jpeg_decompressor *, jpeg_component *, sample_array input,
                                  sample_array *output);

// Per-decompressor upsampler state. jinit_upsampler allocates it from the image pool and publishes
// only `pub`, which impl_of casts back, so `pub` must stay the first member.
struct upsampler_impl {
  upsampler pub;
  // The full-size rows the colour deconverter reads for each component. This is a pool buffer of
  // max_v_sampling rows, or the input group itself (rewritten every group), or null for an
  // unneeded component.
  sample_array upsampled_rows[COMPONENT_LIMIT];
  component_method component_upsample[COMPONENT_LIMIT];
  // Index in upsampled_rows of the next row to hand over. At max_v_sampling the rows are used up,
  // and the next call upsamples a new group.
  int next_output_row;
  // Output rows still to emit, so the padding rows of the last group never reach the output.
  uint32_t rows_remaining;
  int group_height[COMPONENT_LIMIT];
  uint8_t h_factor[COMPONENT_LIMIT];
  uint8_t v_factor[COMPONENT_LIMIT];
  const output_kernels *kernels;
};

upsampler_impl *impl_of(jpeg_decompressor *d) {
  return reinterpret_cast<upsampler_impl *>(d->upsampler);
}

void start_pass(jpeg_decompressor *d) {
  upsampler_impl *up = impl_of(d);
  // Starting at max_v_sampling marks the buffer as empty, so the first upsample call fills it.
  up->next_output_row = d->max_v_sampling;
  up->rows_remaining = d->output_height - d->output_scanline;  // a skip may resume mid-image
}

// Emits as many rows of the current group as fit. With max_v_sampling 2 and room for one row, the
// first call upsamples the group and emits row 0, leaving next_output_row at 1. The next call
// skips upsampling, emits row 1 and advances the group counter.
void upsample(jpeg_decompressor *d, sample_image input, uint32_t *group_counter,
              uint32_t /*groups_available*/, sample_array output, uint32_t *row_counter,
              uint32_t rows_available) {
  upsampler_impl *up = impl_of(d);
  if (up->next_output_row >= d->max_v_sampling) {
    for (int ci = 0; ci < d->component_count; ci++) {
      jpeg_component *comp = &d->components[ci];
      // With group_height 1 and group counter 3, this starts at input row 3 of the component.
      sample_array rows =
          input[ci] + static_cast<size_t>(*group_counter) * static_cast<size_t>(up->group_height[ci]);
      up->component_upsample[ci](d, comp, rows, &up->upsampled_rows[ci]);
    }
    up->next_output_row = 0;
  }
  uint32_t n = static_cast<uint32_t>(d->max_v_sampling - up->next_output_row);
  if (n > up->rows_remaining) n = up->rows_remaining;
  uint32_t room = rows_available - *row_counter;
  if (n > room) n = room;
  d->color_deconverter->convert_rows(d, up->upsampled_rows,
                                     static_cast<uint32_t>(up->next_output_row),
                                     output + *row_counter, static_cast<int>(n));
  *row_counter += n;
  up->rows_remaining -= n;
  up->next_output_row += static_cast<int>(n);
  // The group advances only once all its rows are out, so a call with little room gets the same
  // group again without upsampling it twice.
  if (up->next_output_row >= d->max_v_sampling) (*group_counter)++;
}

void upsample_none(jpeg_decompressor *, jpeg_component *, sample_array, sample_array *output) {
  *output = nullptr;
}

// Hands over the input rows themselves without copying, so no buffer is allocated for this
// component.
void upsample_fullsize(jpeg_decompressor *, jpeg_component *, sample_array input,
                       sample_array *output) {
  *output = input;
}

// Repeats each input sample h times across, writes input row r to output row r*v and copies it
// into the v-1 rows below. With v 2 and max_v_sampling 4, input rows 0 and 1 fill output rows 0-1
// and 2-3.
void upsample_integral(jpeg_decompressor *d, jpeg_component *comp, sample_array input,
                       sample_array *output) {
  upsampler_impl *up = impl_of(d);
  sample_array out = *output;
  int h = up->h_factor[comp->component_index];
  int v = up->v_factor[comp->component_index];
  uint32_t width = d->output_width;
  for (int r = 0, o = 0; o < d->max_v_sampling; r++, o += v) {
    const sample *in = input[r];
    sample *dst = out[o];
    sample *end = dst + width;
    // Writes whole runs of h, so up to h-1 samples land past width. The buffer width is a multiple
    // of h_out, and therefore of h, so it holds them.
    while (dst < end) {
      sample s = *in++;
      for (int i = 0; i < h; i++) *dst++ = s;
    }
    if (v > 1) jcopy_sample_rows(out, o, out, o + 1, v - 1, width);
  }
}

void upsample_h2v1(jpeg_decompressor *d, jpeg_component *, sample_array input,
                   sample_array *output) {
  replicate_row_kernel kernel = impl_of(d)->kernels->h2v1;
  sample_array out = *output;
  // Input samples per row: half the output width, rounded up, so 7 gives 4.
  uint32_t count = (d->output_width + 1) / 2;
  for (int r = 0; r < d->max_v_sampling; r++) kernel(input[r], out[r], count);
}

void upsample_h2v2(jpeg_decompressor *d, jpeg_component *, sample_array input,
                   sample_array *output) {
  // Uses the same replicate kernel as h2v1. The vertical doubling is the row copy below, so input
  // row r fills output rows 2r and 2r+1.
  replicate_row_kernel kernel = impl_of(d)->kernels->h2v1;
  sample_array out = *output;
  uint32_t count = (d->output_width + 1) / 2;
  for (int r = 0; 2 * r < d->max_v_sampling; r++) {
    kernel(input[r], out[2 * r], count);
    jcopy_sample_rows(out, 2 * r, out, 2 * r + 1, 1, d->output_width);
  }
}

// Triangle filter across (kernels/output.h).
void upsample_h2v1_fancy(jpeg_decompressor *d, jpeg_component *comp, sample_array input,
                         sample_array *output) {
  fancy_h2v1_kernel kernel = impl_of(d)->kernels->fancy_h2v1;
  sample_array out = *output;
  for (int r = 0; r < d->max_v_sampling; r++)
    kernel(input[r], out[r], comp->downsampled_width);
}

// The triangle filter both ways. The rows above and below the group are
// context rows the main controller provides (input[-1] and input[group
// height]); each input row gives two output rows.
void upsample_h2v2_fancy(jpeg_decompressor *d, jpeg_component *comp, sample_array input,
                         sample_array *output) {
  fancy_h2v2_kernel kernel = impl_of(d)->kernels->fancy_h2v2;
  sample_array out = *output;
  uint32_t w = comp->downsampled_width;
  // With max_v_sampling 2 this makes a single kernel call that reads input[-1], input[0] and
  // input[1].
  for (int r = 0, o_row = 0; o_row < d->max_v_sampling; r++, o_row += 2)
    kernel(input[r - 1], input[r], input[r + 1], out[o_row], out[o_row + 1], w);
}

}  // namespace

extern "C" TESSERA_API void jinit_upsampler(jpeg_decompressor *d) {
  // Allocated from the image pool, which jpeg_abort releases, so this runs again for each image.
  auto *up = alloc_small<upsampler_impl>(d, POOL_IMAGE);
  up->pub.start_pass = start_pass;
  up->pub.upsample = upsample;
  up->pub.wants_context_rows = 0;
  d->upsampler = &up->pub;
  up->kernels = &kernels_of(d)->output;

  if (d->ccir601_sampling) fail(d, MSG_CCIR601_NOTIMPL);
  bool fancy = d->fancy_upsampling && d->min_dct_scaled_size > 1;
  int M = d->min_dct_scaled_size;
  int h_out = d->max_h_sampling, v_out = d->max_v_sampling;

  for (int ci = 0; ci < d->component_count; ci++) {
    jpeg_component *comp = &d->components[ci];
    // With scaled DCT sizes, h_sampling 1, dct_scaled_size 16 and M 8 give h_in 2, which against
    // h_out 2 takes the full-size path.
    int h_in = comp->h_sampling * comp->dct_scaled_size / M;
    int v_in = comp->v_sampling * comp->dct_scaled_size / M;
    up->group_height[ci] = v_in;
    up->upsampled_rows[ci] = nullptr;
    bool needs_buffer = true;
    component_method method;
    if (!comp->component_needed) {
      method = upsample_none;
      needs_buffer = false;
    } else if (h_in == h_out && v_in == v_out) {
      method = upsample_fullsize;
      needs_buffer = false;
    } else if (2 * h_in == h_out && v_in == v_out) {
      // The triangle filter needs more than two input samples per row; narrower components
      // replicate instead.
      method = fancy && comp->downsampled_width > 2 ? upsample_h2v1_fancy : upsample_h2v1;
    } else if (2 * h_in == h_out && 2 * v_in == v_out) {
      if (fancy && comp->downsampled_width > 2) {
        method = upsample_h2v2_fancy;
        up->pub.wants_context_rows = 1;
      } else {
        method = upsample_h2v2;
      }
    } else if (h_in > 0 && v_in > 0 && h_out % h_in == 0 && v_out % v_in == 0) {
      method = upsample_integral;
      up->h_factor[ci] = static_cast<uint8_t>(h_out / h_in);
      up->v_factor[ci] = static_cast<uint8_t>(v_out / v_in);
    } else {
      // fail never returns, so `method` is always set when it is stored below.
      fail(d, MSG_FRACT_SAMPLE_NOTIMPL);
    }
    up->component_upsample[ci] = method;
    if (needs_buffer) {
      // Rounded up to a multiple of h_out so whole replicated runs fit; output_width 7 with h_out
      // 2 gives 8.
      uint32_t width = static_cast<uint32_t>(
          jround_up(static_cast<int32_t>(d->output_width), static_cast<int32_t>(h_out)));
      up->upsampled_rows[ci] = d->memory->alloc_sample_array(
          common_of(d), POOL_IMAGE, width, static_cast<uint32_t>(v_out));
    }
  }
}
