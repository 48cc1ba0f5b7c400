// The post-processing controller of decompression: runs the upsampler and,
// when colours are quantized, the colour quantizer; for two-pass
// quantization it keeps the upsampled image in a virtual array between the
// scanning pass and the output pass.
#include "decompress/output_internal.h"

using namespace tessera;

namespace {

struct post_impl {
  d_post_controller pub;
  virt_sample_array full_image;
  sample_array strip;
  uint32_t strip_height;
  uint32_t strip_first_row;
  uint32_t strip_next_row;
};

post_impl *impl_of(jpeg_decompressor *d) {
  return reinterpret_cast<post_impl *>(d->post_processor);
}

sample_array access_strip(jpeg_decompressor *d, post_impl *p, jbool writable) {
  return d->memory->access_virtual_sample_array(common_of(d), p->full_image, p->strip_first_row,
                                                p->strip_height, writable);
}

// Quantize in one pass: upsample at most one strip, then map it.
void post_process_1pass(jpeg_decompressor *d, sample_image input, uint32_t *group_counter,
                        uint32_t groups_available, sample_array output, uint32_t *row_counter,
                        uint32_t rows_available) {
  post_impl *p = impl_of(d);
  uint32_t max = rows_available - *row_counter;
  if (max > p->strip_height) max = p->strip_height;
  uint32_t n = 0;
  d->upsampler->upsample(d, input, group_counter, groups_available, p->strip, &n, max);
  d->color_quantizer->quantize_rows(d, p->strip, output + *row_counter, static_cast<int>(n));
  *row_counter += n;
}

// Scanning pass of two-pass quantization: save the upsampled rows and let the
// quantizer gather statistics; no rows are emitted, but they are counted.
void post_process_prepass(jpeg_decompressor *d, sample_image input, uint32_t *group_counter,
                          uint32_t groups_available, sample_array, uint32_t *row_counter,
                          uint32_t) {
  post_impl *p = impl_of(d);
  if (p->strip_next_row == 0) p->strip = access_strip(d, p, 1);
  uint32_t old = p->strip_next_row;
  d->upsampler->upsample(d, input, group_counter, groups_available, p->strip, &p->strip_next_row,
                         p->strip_height);
  if (p->strip_next_row > old) {
    uint32_t added = p->strip_next_row - old;
    d->color_quantizer->quantize_rows(d, p->strip + old, nullptr, static_cast<int>(added));
    *row_counter += added;
  }
  if (p->strip_next_row >= p->strip_height) {
    p->strip_first_row += p->strip_height;
    p->strip_next_row = 0;
  }
}

// Output pass of two-pass quantization: map the saved rows. The bound at the
// image bottom counts the rows of this strip already delivered, so a caller
// that varies its row count never gets rows past the image.
void post_process_2pass(jpeg_decompressor *d, sample_image, uint32_t *, uint32_t,
                        sample_array output, uint32_t *row_counter, uint32_t rows_available) {
  post_impl *p = impl_of(d);
  if (p->strip_next_row == 0) p->strip = access_strip(d, p, 0);
  uint32_t n = p->strip_height - p->strip_next_row;
  uint32_t room = rows_available - *row_counter;
  if (n > room) n = room;
  uint32_t done = p->strip_first_row + p->strip_next_row;
  uint32_t left = d->output_height > done ? d->output_height - done : 0;
  if (n > left) n = left;
  d->color_quantizer->quantize_rows(d, p->strip + p->strip_next_row, output + *row_counter,
                                    static_cast<int>(n));
  *row_counter += n;
  p->strip_next_row += n;
  if (p->strip_next_row >= p->strip_height) {
    p->strip_first_row += p->strip_height;
    p->strip_next_row = 0;
  }
}

void start_pass(jpeg_decompressor *d, buffer_mode mode) {
  post_impl *p = impl_of(d);
  switch (mode) {
    case BUF_PASS_THRU:
      if (d->quantize_colors) {
        p->pub.postprocess_rows = post_process_1pass;
        // A two-pass buffer exists but this pass quantizes in one: its first
        // strip serves as the strip buffer.
        if (p->strip == nullptr) p->strip = access_strip(d, p, 1);
      } else {
        p->pub.postprocess_rows = d->upsampler->upsample;
      }
      break;
    case BUF_SAVE_AND_PASS:
      if (p->full_image == nullptr) fail(d, MSG_BAD_BUFFER_MODE);
      p->pub.postprocess_rows = post_process_prepass;
      break;
    case BUF_CRANK_DEST:
      if (p->full_image == nullptr) fail(d, MSG_BAD_BUFFER_MODE);
      p->pub.postprocess_rows = post_process_2pass;
      break;
    default: fail(d, MSG_BAD_BUFFER_MODE);
  }
  p->strip_first_row = p->strip_next_row = 0;
}

}  // namespace

extern "C" TESSERA_API void jinit_d_post_controller(jpeg_decompressor *d, jbool full_buffer) {
  auto *p = alloc_small<post_impl>(d, POOL_IMAGE);
  p->pub.start_pass = start_pass;
  p->pub.postprocess_rows = nullptr;
  p->full_image = nullptr;
  p->strip = nullptr;
  p->strip_height = 0;
  p->strip_first_row = p->strip_next_row = 0;
  d->post_processor = &p->pub;
  if (!d->quantize_colors) return;

  p->strip_height = static_cast<uint32_t>(d->max_v_sampling);
  uint32_t row_samples = d->output_width * static_cast<uint32_t>(d->output_color_components);
  if (full_buffer) {
    uint32_t rows = static_cast<uint32_t>(jround_up(static_cast<int32_t>(d->output_height),
                                                    static_cast<int32_t>(p->strip_height)));
    p->full_image = d->memory->request_virtual_sample_array(common_of(d), POOL_IMAGE, 0,
                                                            row_samples, rows, p->strip_height);
  } else {
    p->strip = d->memory->alloc_sample_array(common_of(d), POOL_IMAGE, row_samples,
                                             p->strip_height);
  }
}
