// Preprocessing controller: colour-converts the caller's rows into a small
// full-resolution buffer, pads the bottom of the image, and downsamples each
// complete row group. With smoothing, the buffer keeps a row group above and
// below as context and wraps around by aliased row pointers.
#include "frame/internal.h"

using namespace tessera;

namespace {

struct prep_impl {
  c_prep_controller pub;
  sample_array color_buffers[COMPONENT_LIMIT];
  uint32_t rows_to_go;
  int next_buffer_row;
  int this_row_group;    // context form only
  int next_buffer_stop;  // context form only
};

prep_impl *impl_of(jpeg_compressor *c) {
  return reinterpret_cast<prep_impl *>(c->prep_buffer);
}

// Fills rows first..end-1 with copies of row first-1.
void pad_bottom_rows(sample_array rows, uint32_t width, int first, int end) {
  for (int r = first; r < end; r++) jcopy_sample_rows(rows, first - 1, rows, r, 1, width);
}

uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }

void start_pass(jpeg_compressor *c, buffer_mode mode) {
  prep_impl *prep = impl_of(c);
  if (mode != BUF_PASS_THRU) fail(c, MSG_BAD_BUFFER_MODE);
  prep->rows_to_go = c->image_height;
  prep->next_buffer_row = 0;
  prep->this_row_group = 0;
  prep->next_buffer_stop = 2 * c->max_v_sampling;
}

void preprocess_simple(jpeg_compressor *c, sample_array input, uint32_t *in_counter,
                       uint32_t in_available, sample_image output, uint32_t *out_counter,
                       uint32_t out_available) {
  prep_impl *prep = impl_of(c);
  const int group_rows = c->max_v_sampling;
  while (*in_counter < in_available && *out_counter < out_available) {
    uint32_t n = min_u32(static_cast<uint32_t>(group_rows - prep->next_buffer_row),
                         in_available - *in_counter);
    c->color_converter->convert_rows(c, input + *in_counter, prep->color_buffers,
                                     static_cast<uint32_t>(prep->next_buffer_row),
                                     static_cast<int>(n));
    *in_counter += n;
    prep->next_buffer_row += static_cast<int>(n);
    prep->rows_to_go -= n;
    // The image's last rows stand in for the missing rows of its last group.
    if (prep->rows_to_go == 0 && prep->next_buffer_row < group_rows) {
      for (int ci = 0; ci < c->component_count; ci++)
        pad_bottom_rows(prep->color_buffers[ci], c->image_width, prep->next_buffer_row,
                        group_rows);
      prep->next_buffer_row = group_rows;
    }
    if (prep->next_buffer_row == group_rows) {
      c->downsampler->downsample(c, prep->color_buffers, 0, output, *out_counter);
      prep->next_buffer_row = 0;
      (*out_counter)++;
    }
    // At the bottom, complete the iMCU row from the last downsampled rows.
    if (prep->rows_to_go == 0 && *out_counter < out_available) {
      for (int ci = 0; ci < c->component_count; ci++) {
        const jpeg_component *comp = &c->components[ci];
        pad_bottom_rows(output[ci], comp->width_in_blocks * BLOCK_SIZE,
                        static_cast<int>(*out_counter * comp->v_sampling),
                        static_cast<int>(out_available * comp->v_sampling));
      }
      *out_counter = out_available;
      break;
    }
  }
}

void preprocess_context(jpeg_compressor *c, sample_array input, uint32_t *in_counter,
                        uint32_t in_available, sample_image output, uint32_t *out_counter,
                        uint32_t out_available) {
  prep_impl *prep = impl_of(c);
  const int group_rows = c->max_v_sampling;
  const int buffer_rows = 3 * group_rows;
  while (*out_counter < out_available) {
    if (*in_counter < in_available) {
      uint32_t n = min_u32(static_cast<uint32_t>(prep->next_buffer_stop - prep->next_buffer_row),
                           in_available - *in_counter);
      c->color_converter->convert_rows(c, input + *in_counter, prep->color_buffers,
                                       static_cast<uint32_t>(prep->next_buffer_row),
                                       static_cast<int>(n));
      // The image's first row is the context above it.
      if (prep->rows_to_go == c->image_height) {
        for (int ci = 0; ci < c->component_count; ci++)
          for (int r = 1; r <= group_rows; r++)
            jcopy_sample_rows(prep->color_buffers[ci], 0, prep->color_buffers[ci], -r, 1,
                              c->image_width);
      }
      *in_counter += n;
      prep->next_buffer_row += static_cast<int>(n);
      prep->rows_to_go -= n;
    } else {
      if (prep->rows_to_go != 0) break;  // wait for more input
      if (prep->next_buffer_row < prep->next_buffer_stop) {
        for (int ci = 0; ci < c->component_count; ci++)
          pad_bottom_rows(prep->color_buffers[ci], c->image_width, prep->next_buffer_row,
                          prep->next_buffer_stop);
        prep->next_buffer_row = prep->next_buffer_stop;
      }
    }
    if (prep->next_buffer_row == prep->next_buffer_stop) {
      c->downsampler->downsample(c, prep->color_buffers,
                                 static_cast<uint32_t>(prep->this_row_group), output,
                                 *out_counter);
      (*out_counter)++;
      prep->this_row_group += group_rows;
      if (prep->this_row_group >= buffer_rows) prep->this_row_group = 0;
      if (prep->next_buffer_row >= buffer_rows) prep->next_buffer_row = 0;
      prep->next_buffer_stop = prep->next_buffer_row + group_rows;
    }
  }
}

// Wide enough for the downsampler to expand the right edge in place.
uint32_t buffer_width(const jpeg_compressor *c, const jpeg_component *comp) {
  return comp->width_in_blocks * BLOCK_SIZE * static_cast<uint32_t>(c->max_h_sampling) /
         static_cast<uint32_t>(comp->h_sampling);
}

// Three groups of real rows behind five groups of pointers: the first group
// aliases the last real group and the last group the first, so indexes
// -group_rows .. 4 * group_rows - 1 are all valid around the middle three.
sample_array create_context_buffer(jpeg_compressor *c, const jpeg_component *comp) {
  const int group_rows = c->max_v_sampling;
  sample_row *pointers = alloc_small<sample_row>(c, POOL_IMAGE, size_t(5) * group_rows);
  sample_array real = c->memory->alloc_sample_array(common_of(c), POOL_IMAGE,
                                                    buffer_width(c, comp),
                                                    static_cast<uint32_t>(3 * group_rows));
  for (int r = 0; r < 3 * group_rows; r++) pointers[group_rows + r] = real[r];
  for (int r = 0; r < group_rows; r++) {
    pointers[r] = real[2 * group_rows + r];
    pointers[4 * group_rows + r] = real[r];
  }
  return pointers + group_rows;
}

}  // namespace

// The downsampler must exist already: its wants_context_rows picks the form.
extern "C" TESSERA_API void jinit_c_prep_controller(jpeg_compressor *c, jbool full_buffer) {
  if (full_buffer) fail(c, MSG_BAD_BUFFER_MODE);
  auto *prep = alloc_small<prep_impl>(c, POOL_IMAGE);
  prep->pub.start_pass = start_pass;
  c->prep_buffer = &prep->pub;

  const bool context = c->downsampler->wants_context_rows != 0;
  prep->pub.preprocess_rows = context ? preprocess_context : preprocess_simple;
  for (int ci = 0; ci < c->component_count; ci++) {
    const jpeg_component *comp = &c->components[ci];
    prep->color_buffers[ci] =
        context ? create_context_buffer(c, comp)
                : c->memory->alloc_sample_array(common_of(c), POOL_IMAGE, buffer_width(c, comp),
                                                static_cast<uint32_t>(c->max_v_sampling));
  }
}
