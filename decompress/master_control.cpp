// Decompression master control: output dimensions and scaling, the shared
// range-limit table, module selection, and the sequence of output passes.
#include "decompress/output_internal.h"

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
  if (d->coded_color_space != CS_YCBCR || d->component_count != 3) return false;
  if (d->output_color_space != CS_RGB || d->output_color_components != 3) return false;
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

  switch (d->output_color_space) {
    case CS_GRAYSCALE: d->output_color_components = 1; break;
    case CS_RGB:
    case CS_YCBCR: d->output_color_components = 3; break;
    case CS_CMYK:
    case CS_YCCK: d->output_color_components = 4; break;
    default: d->output_color_components = d->component_count; break;
  }
  d->output_components = d->quantize_colors ? 1 : d->output_color_components;
  d->recommended_rows = merged_upsampler_applies(d) ? d->max_v_sampling : 1;
}
