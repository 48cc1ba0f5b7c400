// Downsampling of full-resolution component rows to each component's
// sampling factors, with right-edge expansion and optional smoothing.
#include <cstring>

#include "frame/internal.h"
#include "kernels/kernels.h"

using namespace tessera;

namespace {

// Upper bound for smoothing_factor, checked in jinit_downsampler. At 100 the full-size weights are
// 14336 for the sample and 6400 for each neighbour, and 14336 + 8 * 6400 = 65536.
constexpr int SMOOTHING_LIMIT = 100;

// One method per component: reads max_v_sampling input rows, writes
// v_sampling output rows of width_in_blocks * 8 samples.
using downsample_fn = void (*)(jpeg_compressor *, jpeg_component *, sample_array input,
                               sample_array output);

// pub must stay the first member: c->downsampler points at pub, and impl_of casts that pointer
// back to the whole struct. methods is indexed by component number and filled once at init.
struct downsampler_impl {
  downsampler pub;
  downsample_fn methods[COMPONENT_LIMIT];
  h2v1_down_kernel h2v1;
  h2v2_down_kernel h2v2;
};

downsampler_impl *impl_of(jpeg_compressor *c) {
  return reinterpret_cast<downsampler_impl *>(c->downsampler);
}

// Always a multiple of 8. With width_in_blocks = 5 this is 40, which can exceed the component's
// real width, so rows need padding out to it.
uint32_t output_width(const jpeg_component *comp) {
  return comp->width_in_blocks * BLOCK_SIZE;
}

// Replicates each row's last real sample up to padded_width, so the loops
// below never test for the edge.
void pad_right_columns(sample_array rows, int first_row, int row_count, uint32_t width,
                       uint32_t padded_width) {
  // Reads row[width - 1], so any row padded here needs at least one real sample.
  if (padded_width <= width) return;
  for (int r = first_row; r < first_row + row_count; r++) {
    sample *row = rows[r];
    std::memset(row + width, row[width - 1], padded_width - width);
  }
}

void downsample_fullsize(jpeg_compressor *c, jpeg_component *comp, sample_array input,
                         sample_array output) {
  // A full-size component has v == max_v_sampling, so every input row maps to exactly one output
  // row.
  jcopy_sample_rows(input, 0, output, 0, c->max_v_sampling, c->image_width);
  pad_right_columns(output, 0, c->max_v_sampling, c->image_width, output_width(comp));
}

void downsample_h2v1(jpeg_compressor *c, jpeg_component *comp, sample_array input,
                     sample_array output) {
  const uint32_t out_width = output_width(comp);
  // Each output sample reads two input columns. With out_width 40 the input is padded to 80
  // columns even when image_width is, say, 75.
  pad_right_columns(input, 0, c->max_v_sampling, c->image_width, out_width * 2);
  const h2v1_down_kernel kernel = impl_of(c)->h2v1;
  for (int r = 0; r < comp->v_sampling; r++) kernel(input[r], output[r], out_width);
}

void downsample_h2v2(jpeg_compressor *c, jpeg_component *comp, sample_array input,
                     sample_array output) {
  const uint32_t out_width = output_width(comp);
  pad_right_columns(input, 0, c->max_v_sampling, c->image_width, out_width * 2);
  const h2v2_down_kernel kernel = impl_of(c)->h2v2;
  // Output row r averages input rows 2r and 2r+1, so all max_v_sampling input rows are consumed.
  for (int r = 0; r < comp->v_sampling; r++)
    kernel(input[2 * r], input[2 * r + 1], output[r], out_width);
}

void downsample_integral(jpeg_compressor *c, jpeg_component *comp, sample_array input,
                         sample_array output) {
  // The init checks make both ratios exact integers. For example, hmax 4 and h 1 give p = 4.
  const int p = c->max_h_sampling / comp->h_sampling;
  const int q = c->max_v_sampling / comp->v_sampling;
  const int32_t area = p * q;
  const uint32_t out_width = output_width(comp);
  pad_right_columns(input, 0, c->max_v_sampling, c->image_width, out_width * p);
  for (int r = 0; r < comp->v_sampling; r++) {
    sample *out = output[r];
    for (uint32_t x = 0; x < out_width; x++) {
      int32_t sum = 0;
      for (int dy = 0; dy < q; dy++) {
        const sample *in = input[r * q + dy] + size_t{x} * p;
        for (int dx = 0; dx < p; dx++) sum += in[dx];
      }
      // Adding area / 2 rounds to nearest. With area 4 and sum 10: (10 + 2) / 4 = 3.
      out[x] = static_cast<sample>((sum + area / 2) / area);
    }
  }
}

// Each of the eight neighbours weighs S/1024 and the sample itself
// 1 - 8S/1024, in 16-bit fixed point.
void downsample_fullsize_smooth(jpeg_compressor *c, jpeg_component *comp, sample_array input,
                                sample_array output) {
  // Both weights sum to 65536. With s = 10: member 65536 - 5120 = 60416, and eight neighbours at
  // 640 each add 5120.
  const int32_t s = c->smoothing_factor;
  const int32_t member_weight = 65536 - s * 512;
  const int32_t neighbour_weight = s * 64;
  const uint32_t out_width = output_width(comp);
  // Rows -1 and max_v_sampling are the context above and below.
  pad_right_columns(input, -1, c->max_v_sampling + 2, c->image_width, out_width);
  for (int r = 0; r < c->max_v_sampling; r++) {
    // Row -1 and row max_v_sampling exist only when context rows were requested, which init does
    // whenever a smoothing method is chosen.
    const sample *above = input[r - 1];
    const sample *row = input[r];
    const sample *below = input[r + 1];
    sample *out = output[r];
    for (uint32_t x = 0; x < out_width; x++) {
      // At the block-padded edges the missing neighbour is replaced by the sample itself.
      const uint32_t left = x == 0 ? 0 : x - 1;
      const uint32_t right = x + 1 == out_width ? x : x + 1;
      int32_t neighbours = above[left] + above[x] + above[right] + row[left] + row[right] +
                           below[left] + below[x] + below[right];
      // Adding 32768 rounds the 16-bit fixed-point result to nearest before the shift.
      int32_t value = row[x] * member_weight + neighbours * neighbour_weight + 32768;
      out[x] = static_cast<sample>(value >> 16);
    }
  }
}

// In 16-bit fixed point each of the four members weighs 16384 - 80S, each of
// the eight edge neighbours 32S and each of the four corners 16S: 65536 in all.
void downsample_h2v2_smooth(jpeg_compressor *c, jpeg_component *comp, sample_array input,
                            sample_array output) {
  const int32_t s = c->smoothing_factor;
  // Sum check: 4(16384 - 80s) + 8 * 32s + 4 * 16s = 65536. Edges count twice in 2 * edges, giving
  // 32s against 16s for corners.
  const int32_t member_weight = 16384 - s * 80;
  const int32_t neighbour_weight = s * 16;
  const uint32_t out_width = output_width(comp);
  const uint32_t in_width = out_width * 2;
  pad_right_columns(input, -1, c->max_v_sampling + 2, c->image_width, in_width);
  for (int r = 0; r < comp->v_sampling; r++) {
    // u is the row above the pair (a, b) and d the row below, so r = 0 reads context row -1.
    const sample *u = input[2 * r - 1];
    const sample *a = input[2 * r];
    const sample *b = input[2 * r + 1];
    const sample *d = input[2 * r + 2];
    sample *out = output[r];
    for (uint32_t x = 0; x < out_width; x++) {
      const uint32_t c0 = 2 * x, c1 = 2 * x + 1;
      // At the first and last output column the outer neighbour column is clamped to the pair's
      // own column.
      const uint32_t left = x == 0 ? c0 : c0 - 1;
      const uint32_t right = x + 1 == out_width ? c1 : c1 + 1;
      int32_t members = a[c0] + a[c1] + b[c0] + b[c1];
      int32_t edges = u[c0] + u[c1] + d[c0] + d[c1] + a[left] + a[right] + b[left] + b[right];
      int32_t corners = u[left] + u[right] + d[left] + d[right];
      int32_t value =
          members * member_weight + (2 * edges + corners) * neighbour_weight + 32768;
      out[x] = static_cast<sample>(value >> 16);
    }
  }
}

// No per-pass work: each component's method is fixed in jinit_downsampler.
void start_pass(jpeg_compressor *) {}

void downsample(jpeg_compressor *c, sample_image input, uint32_t input_row,
                sample_image output, uint32_t output_group) {
  downsampler_impl *ds = impl_of(c);
  for (int ci = 0; ci < c->component_count; ci++) {
    jpeg_component *comp = &c->components[ci];
    // Each call fills v_sampling output rows, so a row group starts at output_group * v_sampling.
    ds->methods[ci](c, comp, input[ci] + input_row,
                    output[ci] + size_t{output_group} * comp->v_sampling);
  }
}

}  // namespace

extern "C" TESSERA_API void jinit_downsampler(jpeg_compressor *c) {
  auto *ds = alloc_small<downsampler_impl>(c, POOL_IMAGE);
  ds->pub.start_pass = start_pass;
  ds->pub.downsample = downsample;
  // Set only when some component gets a smoothing method; the other methods never read rows
  // outside the group.
  ds->pub.wants_context_rows = 0;
  ds->h2v1 = kernels_of(c)->input.h2v1;
  ds->h2v2 = kernels_of(c)->input.h2v2;
  c->downsampler = &ds->pub;

  if (c->ccir601_sampling) fail(c, MSG_CCIR601_NOTIMPL);
  // Beyond 100 the member weight turns negative; below 0 the neighbours do.
  if (c->smoothing_factor < 0 || c->smoothing_factor > SMOOTHING_LIMIT) fail(c, MSG_NOTIMPL);

  // Cases are tried in order: full size, horizontal halving, halving both ways, then any integral
  // ratio. For example, hmax 2 and vmax 2 with h 1 and v 1 selects h2v2, while hmax 3 with h 2 is
  // fractional and fails.
  const int hmax = c->max_h_sampling, vmax = c->max_v_sampling;
  const bool smoothing = c->smoothing_factor != 0;
  bool unsmoothable = false;
  for (int ci = 0; ci < c->component_count; ci++) {
    const jpeg_component *comp = &c->components[ci];
    const int h = comp->h_sampling, v = comp->v_sampling;
    downsample_fn method;
    if (h == hmax && v == vmax) {
      method = smoothing ? downsample_fullsize_smooth : downsample_fullsize;
      if (smoothing) ds->pub.wants_context_rows = 1;
    } else if (2 * h == hmax && v == vmax) {
      method = downsample_h2v1;
      // No smoothing variant exists for this ratio, so the plain method is used even when
      // smoothing is requested.
      unsmoothable = true;
    } else if (2 * h == hmax && 2 * v == vmax) {
      method = smoothing ? downsample_h2v2_smooth : downsample_h2v2;
      if (smoothing) ds->pub.wants_context_rows = 1;
    } else if (hmax % h == 0 && vmax % v == 0) {
      method = downsample_integral;
      unsmoothable = true;
    } else {
      fail(c, MSG_FRACT_SAMPLE_NOTIMPL);
    }
    ds->methods[ci] = method;
  }
  // Only a trace, not a failure: components marked unsmoothable are downsampled without smoothing
  // while the rest still smooth.
  if (smoothing && unsmoothable) trace(c, 0, MSG_SMOOTH_NOTIMPL);
}
