// The post-processing controller of decompression: runs the upsampler and,
// when colours are quantized, the colour quantizer; for two-pass
// quantization it keeps the upsampled image in a virtual array between the
// scanning pass and the output pass. For a crop it cuts the caller's
// columns out of the wider window the upsampler works on.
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
  // A crop: rows of window_width pixels, of which output_width from pixel
  // crop_lead on go to the caller.
  jbool cropping;
  uint32_t crop_lead;
  uint32_t window_width;
  sample_array window_rows;
  uint32_t full_row_samples;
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

// A crop without quantization: one row group (at most max_v_sampling rows)
// upsampled across the window, then the caller's columns copied out. The
// upsampler and colour deconverter size their rows by output_width, so for
// the call it is the window's.
void post_process_crop(jpeg_decompressor *d, sample_image input, uint32_t *group_counter,
                       uint32_t groups_available, sample_array output, uint32_t *row_counter,
                       uint32_t rows_available) {
  post_impl *p = impl_of(d);
  uint32_t max = rows_available - *row_counter;
  if (max > static_cast<uint32_t>(d->max_v_sampling)) max = static_cast<uint32_t>(d->max_v_sampling);
  uint32_t n = 0;
  uint32_t shown = d->output_width;
  d->output_width = p->window_width;
  d->upsampler->upsample(d, input, group_counter, groups_available, p->window_rows, &n, max);
  d->output_width = shown;
  size_t components = static_cast<size_t>(d->output_components);
  for (uint32_t i = 0; i < n; i++)
    std::memcpy(output[*row_counter + i], p->window_rows[i] + p->crop_lead * components,
                shown * components);
  *row_counter += n;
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
        p->pub.postprocess_rows = p->cropping ? post_process_crop : d->upsampler->upsample;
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

namespace tessera {

bool restrict_post_columns(jpeg_decompressor *d, uint32_t lead, uint32_t window_width) {
  if (d->post_processor == nullptr || d->post_processor->start_pass != start_pass) return false;
  post_impl *p = impl_of(d);
  if (p->window_rows == nullptr) {
    // Sized for the full width, which no window exceeds.
    p->window_rows = d->memory->alloc_sample_array(
        common_of(d), POOL_IMAGE, p->full_row_samples, static_cast<uint32_t>(d->max_v_sampling));
  }
  p->cropping = 1;
  p->crop_lead = lead;
  p->window_width = window_width;
  p->pub.postprocess_rows = post_process_crop;
  return true;
}

}  // namespace tessera

extern "C" TESSERA_API void jinit_d_post_controller(jpeg_decompressor *d, jbool full_buffer) {
  auto *p = alloc_small<post_impl>(d, POOL_IMAGE);
  p->pub.start_pass = start_pass;
  p->pub.postprocess_rows = nullptr;
  p->full_image = nullptr;
  p->strip = nullptr;
  p->strip_height = 0;
  p->strip_first_row = p->strip_next_row = 0;
  p->cropping = 0;
  p->window_rows = nullptr;
  p->full_row_samples = d->output_width * static_cast<uint32_t>(d->output_components);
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
