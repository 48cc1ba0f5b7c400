// Decompression master control: output dimensions and scaling, the shared
// range-limit table, module selection, and the sequence of output passes.
#include "decompress/output_internal.h"
#include "kernels/pixel_formats.h"

using namespace tessera;

namespace tessera {

void prepare_range_limit(jpeg_decompressor *d) {
  // Indexes -256..1151 relative to range_limit: -256..-1 give 0, 0..255
  // themselves, 256..639 give 255, 640..1023 give 0 and 1024..1151 repeat
  // 0..127. The inverse DCT reads 128 + (x & 1023), which clamps x in
  // -512..511 to a sample around the centre value.
  sample *table = alloc_small<sample>(d, POOL_IMAGE, 5 * 256 + 128);
  table += 256;
  d->range_limit = table;
  std::memset(table - 256, 0, 256);
  for (int i = 0; i < 256; i++) table[i] = static_cast<sample>(i);
  std::memset(table + 256, SAMPLE_MAX, 384);
  std::memset(table + 640, 0, 384);
  std::memcpy(table + 1024, table, 128);
}

bool merged_upsampler_applies(const jpeg_decompressor *d) {
  if (d->fancy_upsampling || d->ccir601_sampling) return false;
  if (enum_value(d->coded_color_space) != CS_YCBCR || d->component_count != 3) return false;
  int layout = rgb_layout_of(enum_value(d->output_color_space));
  if (layout < 0 || d->output_color_components != rgb_layout_size(layout)) return false;
  const jpeg_component *c = d->components;
  if (c[0].h_sampling != 2 || c[0].v_sampling > 2) return false;
  for (int ci = 1; ci < 3; ci++)
    if (c[ci].h_sampling != 1 || c[ci].v_sampling != 1) return false;
  for (int ci = 0; ci < 3; ci++)
    if (c[ci].dct_scaled_size != d->min_dct_scaled_size) return false;
  return true;
}

}  // namespace tessera

extern "C" TESSERA_API void jpeg_calc_output_dimensions(jpeg_decompressor *d) {
  check_state(d, D_HEADER_READY);

  uint32_t num = d->scale_numerator, den = d->scale_denominator;
  int32_t width = static_cast<int32_t>(d->image_width);
  int32_t height = static_cast<int32_t>(d->image_height);
  // The smallest of 1/8, 1/4, 1/2 and 1/1 not below num/den; products are
  // taken in 64 bits so a large numerator cannot wrap into a small scale.
  uint64_t n = num;
  int size;
  if (n * 8 <= den)
    size = 1;
  else if (n * 4 <= den)
    size = 2;
  else if (n * 2 <= den)
    size = 4;
  else
    size = 8;
  int32_t divisor = 8 / size;
  d->output_width = static_cast<uint32_t>(div_round_up(width, divisor));
  d->output_height = static_cast<uint32_t>(div_round_up(height, divisor));
  d->min_dct_scaled_size = size;

  for (int ci = 0; ci < d->component_count; ci++) {
    jpeg_component *c = &d->components[ci];
    int s = size;
    while (s < BLOCK_SIZE && c->h_sampling * s * 2 <= d->max_h_sampling * size &&
           c->v_sampling * s * 2 <= d->max_v_sampling * size)
      s *= 2;
    c->dct_scaled_size = s;
  }
  for (int ci = 0; ci < d->component_count; ci++) {
    jpeg_component *c = &d->components[ci];
    // Dimensions are at most 65500 and factors at most 4 and 8: no overflow.
    c->downsampled_width = static_cast<uint32_t>(
        div_round_up(width * c->h_sampling * c->dct_scaled_size, d->max_h_sampling * BLOCK_SIZE));
    c->downsampled_height = static_cast<uint32_t>(div_round_up(
        height * c->v_sampling * c->dct_scaled_size, d->max_v_sampling * BLOCK_SIZE));
  }

  int layout = rgb_layout_of(enum_value(d->output_color_space));
  switch (enum_value(d->output_color_space)) {
    case CS_GRAYSCALE: d->output_color_components = 1; break;
    case CS_YCBCR: d->output_color_components = 3; break;
    case CS_CMYK:
    case CS_YCCK: d->output_color_components = 4; break;
    default:
      d->output_color_components = layout >= 0 ? rgb_layout_size(layout) : d->component_count;
      break;
  }
  d->output_components = d->quantize_colors ? 1 : d->output_color_components;
  d->recommended_rows = merged_upsampler_applies(d) ? d->max_v_sampling : 1;
}

namespace {

struct master_impl {
  decomp_master pub;
  int pass_number;
  jbool uses_merged_upsampler;
  color_quantizer *one_pass_quantizer;
  color_quantizer *two_pass_quantizer;
  // What was set up at the start: later passes may only choose among these.
  jbool quantizing;
  jbool two_pass_scanning;
};

master_impl *impl_of(jpeg_decompressor *d) { return reinterpret_cast<master_impl *>(d->master); }

void begin_output_pass(jpeg_decompressor *d) {
  master_impl *m = impl_of(d);
  // The buffers and modules for colormapped output exist only if asked for
  // before the start.
  if ((d->quantize_colors != 0) != (m->quantizing != 0)) fail(d, MSG_MODE_CHANGE);
  if (m->pub.in_dummy_pass) {
    // The scanning pass of two-pass quantization is over: replay the saved
    // image through the quantizer.
    m->pub.in_dummy_pass = 0;
    d->color_quantizer->start_pass(d, 0);
    d->post_processor->start_pass(d, BUF_CRANK_DEST);
    d->main_buffer->start_pass(d, BUF_CRANK_DEST);
  } else {
    if (d->quantize_colors && d->colormap == nullptr) {
      if (d->two_pass_quantize && d->enable_two_pass_quant && m->two_pass_scanning) {
        d->color_quantizer = m->two_pass_quantizer;
        m->pub.in_dummy_pass = 1;
      } else if (d->enable_one_pass_quant && m->one_pass_quantizer != nullptr) {
        d->color_quantizer = m->one_pass_quantizer;
      } else {
        fail(d, MSG_MODE_CHANGE);
      }
    }
    d->inverse_dct->start_pass(d);
    d->coef_buffer->start_output_pass(d);
    if (!d->raw_output) {
      if (!m->uses_merged_upsampler) d->color_deconverter->start_pass(d);
      d->upsampler->start_pass(d);
      if (d->quantize_colors) d->color_quantizer->start_pass(d, m->pub.in_dummy_pass);
      d->post_processor->start_pass(d, m->pub.in_dummy_pass ? BUF_SAVE_AND_PASS : BUF_PASS_THRU);
      d->main_buffer->start_pass(d, BUF_PASS_THRU);
    }
  }
  if (d->progress != nullptr) {
    jpeg_progress_monitor *p = d->progress;
    p->passes_done = m->pass_number;
    p->passes_total = m->pass_number + (m->pub.in_dummy_pass ? 2 : 1);
    // While input continues in buffered-image mode, assume one more pass.
    if (d->buffered_image && !d->input_controller->eoi_seen)
      p->passes_total += d->enable_two_pass_quant ? 2 : 1;
  }
}

void end_output_pass(jpeg_decompressor *d) {
  master_impl *m = impl_of(d);
  if (m->quantizing) d->color_quantizer->finish_pass(d);
  m->pass_number++;
}

void select_modules(jpeg_decompressor *d) {
  master_impl *m = impl_of(d);
  jpeg_calc_output_dimensions(d);
  prepare_range_limit(d);

  m->pass_number = 0;
  m->uses_merged_upsampler = merged_upsampler_applies(d);
  m->one_pass_quantizer = nullptr;
  m->two_pass_quantizer = nullptr;
  m->quantizing = d->quantize_colors != 0;
  m->two_pass_scanning = 0;

  // Only buffered-image mode may switch quantizers between passes.
  if (!d->quantize_colors || !d->buffered_image) {
    d->enable_one_pass_quant = 0;
    d->enable_external_quant = 0;
    d->enable_two_pass_quant = 0;
  }
  if (d->quantize_colors) {
    // Colour maps index RGB triples; other byte orders have no map to match.
    if (d->raw_output || (enum_value(d->output_color_space) != CS_RGB &&
                          rgb_layout_of(enum_value(d->output_color_space)) >= 0))
      fail(d, MSG_NOTIMPL);
    if (d->output_color_components != 3) {
      d->enable_one_pass_quant = 1;
      d->enable_external_quant = 0;
      d->enable_two_pass_quant = 0;
      d->colormap = nullptr;
    } else if (d->colormap != nullptr) {
      d->enable_external_quant = 1;
    } else if (d->two_pass_quantize) {
      d->enable_two_pass_quant = 1;
    } else {
      d->enable_one_pass_quant = 1;
    }
    if (d->enable_one_pass_quant) {
      jinit_1pass_quantizer(d);
      m->one_pass_quantizer = d->color_quantizer;
    }
    if (d->enable_two_pass_quant || d->enable_external_quant) {
      jinit_2pass_quantizer(d);
      m->two_pass_quantizer = d->color_quantizer;
    }
    m->two_pass_scanning = d->enable_two_pass_quant;
  }

  if (!d->raw_output) {
    if (m->uses_merged_upsampler) {
      jinit_merged_upsampler(d);
    } else {
      jinit_color_deconverter(d);
      jinit_upsampler(d);
    }
    jinit_d_post_controller(d, d->enable_two_pass_quant);
  }
  jinit_inverse_dct(d);
  if (d->arith_coding) fail(d, MSG_ARITH_RESTRICTED);
  if (d->progressive_mode)
    jinit_phuff_decoder(d);
  else
    jinit_huff_decoder(d);
  jinit_d_coef_controller(d, d->input_controller->has_multiple_scans || d->buffered_image);
  if (!d->raw_output) jinit_d_main_controller(d, 0);
  d->memory->realize_virtual_arrays(common_of(d));
  d->input_controller->start_input_pass(d);

  // The whole file is read before the first output pass: count that as a
  // pass of its own.
  if (d->progress != nullptr && !d->buffered_image && d->input_controller->has_multiple_scans) {
    int scans = d->progressive_mode ? 2 + 3 * d->component_count : d->component_count;
    jpeg_progress_monitor *p = d->progress;
    p->units_done = 0;
    p->units_total = static_cast<int32_t>(d->total_imcu_rows) * scans;
    p->passes_done = 0;
    p->passes_total = d->enable_two_pass_quant ? 3 : 2;
    m->pass_number++;
  }
}

}  // namespace

extern "C" TESSERA_API void jinit_master_decompress(jpeg_decompressor *d) {
  auto *m = alloc_small<master_impl>(d, POOL_IMAGE);
  m->pub.begin_output_pass = begin_output_pass;
  m->pub.end_output_pass = end_output_pass;
  m->pub.in_dummy_pass = 0;
  d->master = &m->pub;
  select_modules(d);
}

extern "C" TESSERA_API void jpeg_new_colormap(jpeg_decompressor *d) {
  check_state(d, D_BUFFERED_IMAGE);
  master_impl *m = impl_of(d);
  if (d->quantize_colors && d->enable_external_quant && d->colormap != nullptr &&
      m->two_pass_quantizer != nullptr) {
    d->color_quantizer = m->two_pass_quantizer;
    d->color_quantizer->colormap_changed(d);
    m->pub.in_dummy_pass = 0;
  } else {
    fail(d, MSG_MODE_CHANGE);
  }
}
