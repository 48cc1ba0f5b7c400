// Two-pass colour quantization: a scanning pass counts the image's colours in
// a coarse histogram, median cut picks a colormap fitted to them, and the
// output pass maps every pixel to its nearest entry (optionally with
// Floyd-Steinberg dithering), using the histogram as an inverse-colormap
// cache filled block by block on demand. Also maps to an application's
// colormap without a scanning pass.
#include "decompress/output_internal.h"

using namespace tessera;

namespace {

constexpr int MAX_COLORS = 256;
constexpr int MIN_TWO_PASS_COLORS = 8;

// Histogram precision: 5 bits of red, 6 of green, 5 of blue.
constexpr int HIST_C0_BITS = 5, HIST_C1_BITS = 6, HIST_C2_BITS = 5;
constexpr int HIST_C0 = 1 << HIST_C0_BITS, HIST_C1 = 1 << HIST_C1_BITS, HIST_C2 = 1 << HIST_C2_BITS;
constexpr int C0_SHIFT = 8 - HIST_C0_BITS, C1_SHIFT = 8 - HIST_C1_BITS, C2_SHIFT = 8 - HIST_C2_BITS;
constexpr int LAYER_CELLS = HIST_C1 * HIST_C2;

// Distance weights of red, green and blue, and a weighted cell step each.
constexpr int C0_SCALE = 2, C1_SCALE = 3, C2_SCALE = 1;
constexpr int STEP_C0 = (1 << C0_SHIFT) * C0_SCALE;  // 16
constexpr int STEP_C1 = (1 << C1_SHIFT) * C1_SCALE;  // 12
constexpr int STEP_C2 = (1 << C2_SHIFT) * C2_SCALE;  // 8

// Inverse-colormap cache blocks: 4 x 8 x 4 cells.
constexpr int BOX_C0_LOG = HIST_C0_BITS - 3, BOX_C1_LOG = HIST_C1_BITS - 3,
              BOX_C2_LOG = HIST_C2_BITS - 3;
constexpr int BOX_C0 = 1 << BOX_C0_LOG, BOX_C1 = 1 << BOX_C1_LOG, BOX_C2 = 1 << BOX_C2_LOG;
constexpr int BOX_CELLS = BOX_C0 * BOX_C1 * BOX_C2;
constexpr int BOX_C0_SHIFT = C0_SHIFT + BOX_C0_LOG;  // block size in samples, log2
constexpr int BOX_C1_SHIFT = C1_SHIFT + BOX_C1_LOG;
constexpr int BOX_C2_SHIFT = C2_SHIFT + BOX_C2_LOG;

constexpr uint16_t COUNT_MAX = 65535;
constexpr int32_t DISTANCE_MAX = INT32_MAX;

using histogram_cell = uint16_t;
using histogram_layer = histogram_cell *;  // HIST_C1 x HIST_C2 cells

struct two_pass_impl {
  color_quantizer pub;
  sample_array built_colormap;
  int colormap_capacity;
  histogram_layer histogram[HIST_C0];
  jbool histogram_dirty;
  int16_t *fs_errors;  // (width + 2) x 3, entries 1..width for the columns
  jbool fs_odd_row;
  int32_t *error_limit;  // indexed -255..255
};

two_pass_impl *impl_of(jpeg_decompressor *d) {
  return reinterpret_cast<two_pass_impl *>(d->color_quantizer);
}

histogram_cell *cell_of(two_pass_impl *q, int c0, int c1, int c2) {
  return &q->histogram[c0][c1 * HIST_C2 + c2];
}

// ---- scanning pass ----

void count_colors(jpeg_decompressor *d, sample_array input, sample_array, int rows) {
  two_pass_impl *q = impl_of(d);
  uint32_t width = d->output_width;
  for (int row = 0; row < rows; row++) {
    const sample *in = input[row];
    for (uint32_t col = 0; col < width; col++, in += 3) {
      histogram_cell *cell = cell_of(q, in[0] >> C0_SHIFT, in[1] >> C1_SHIFT, in[2] >> C2_SHIFT);
      if (*cell != COUNT_MAX) (*cell)++;
    }
  }
}

// ---- colour selection by median cut ----

struct color_box {
  int32_t min0, max0, min1, max1, min2, max2;
  int32_t spread;      // squared weighted diagonal
  int32_t population;  // nonzero cells inside
};

bool layer0_used(two_pass_impl *q, const color_box &b, int c0) {
  for (int c1 = b.min1; c1 <= b.max1; c1++)
    for (int c2 = b.min2; c2 <= b.max2; c2++)
      if (*cell_of(q, c0, c1, c2) != 0) return true;
  return false;
}

bool layer1_used(two_pass_impl *q, const color_box &b, int c1) {
  for (int c0 = b.min0; c0 <= b.max0; c0++)
    for (int c2 = b.min2; c2 <= b.max2; c2++)
      if (*cell_of(q, c0, c1, c2) != 0) return true;
  return false;
}

bool layer2_used(two_pass_impl *q, const color_box &b, int c2) {
  for (int c0 = b.min0; c0 <= b.max0; c0++)
    for (int c1 = b.min1; c1 <= b.max1; c1++)
      if (*cell_of(q, c0, c1, c2) != 0) return true;
  return false;
}

// Shrinks a box to the cells in use, then computes its spread and population.
void update_box(two_pass_impl *q, color_box *b) {
  if (b->max0 > b->min0)
    for (int c0 = b->min0; c0 <= b->max0; c0++)
      if (layer0_used(q, *b, c0)) {
        b->min0 = c0;
        break;
      }
  if (b->max0 > b->min0)
    for (int c0 = b->max0; c0 >= b->min0; c0--)
      if (layer0_used(q, *b, c0)) {
        b->max0 = c0;
        break;
      }
  if (b->max1 > b->min1)
    for (int c1 = b->min1; c1 <= b->max1; c1++)
      if (layer1_used(q, *b, c1)) {
        b->min1 = c1;
        break;
      }
  if (b->max1 > b->min1)
    for (int c1 = b->max1; c1 >= b->min1; c1--)
      if (layer1_used(q, *b, c1)) {
        b->max1 = c1;
        break;
      }
  if (b->max2 > b->min2)
    for (int c2 = b->min2; c2 <= b->max2; c2++)
      if (layer2_used(q, *b, c2)) {
        b->min2 = c2;
        break;
      }
  if (b->max2 > b->min2)
    for (int c2 = b->max2; c2 >= b->min2; c2--)
      if (layer2_used(q, *b, c2)) {
        b->max2 = c2;
        break;
      }

  int32_t l0 = (b->max0 - b->min0) * STEP_C0;
  int32_t l1 = (b->max1 - b->min1) * STEP_C1;
  int32_t l2 = (b->max2 - b->min2) * STEP_C2;
  b->spread = l0 * l0 + l1 * l1 + l2 * l2;

  int32_t used = 0;
  for (int c0 = b->min0; c0 <= b->max0; c0++)
    for (int c1 = b->min1; c1 <= b->max1; c1++)
      for (int c2 = b->min2; c2 <= b->max2; c2++)
        if (*cell_of(q, c0, c1, c2) != 0) used++;
  b->population = used;
}

// The splittable box with the most cells in use; the earliest wins a tie.
color_box *most_populated(color_box *boxes, int count) {
  color_box *best = nullptr;
  int32_t most = 0;
  for (int i = 0; i < count; i++)
    if (boxes[i].population > most && boxes[i].spread > 0) {
      best = &boxes[i];
      most = boxes[i].population;
    }
  return best;
}

color_box *widest(color_box *boxes, int count) {
  color_box *best = nullptr;
  int32_t most = 0;
  for (int i = 0; i < count; i++)
    if (boxes[i].spread > most) {
      best = &boxes[i];
      most = boxes[i].spread;
    }
  return best;
}

// Splits boxes until `desired` exist or none can be split; returns the count.
int median_cut(two_pass_impl *q, color_box *boxes, int count, int desired) {
  while (count < desired) {
    // First spread the colours over the well-populated regions, then
    // refine the widest boxes.
    color_box *b1 = 2 * count <= desired ? most_populated(boxes, count) : widest(boxes, count);
    if (b1 == nullptr) break;
    color_box *b2 = &boxes[count];
    *b2 = *b1;
    int32_t l0 = (b1->max0 - b1->min0) * STEP_C0;
    int32_t l1 = (b1->max1 - b1->min1) * STEP_C1;
    int32_t l2 = (b1->max2 - b1->min2) * STEP_C2;
    // Longest weighted axis; ties go to green, then red.
    if (l2 > l0 && l2 > l1) {
      int32_t mid = (b1->max2 + b1->min2) / 2;
      b1->max2 = mid;
      b2->min2 = mid + 1;
    } else if (l0 > l1) {
      int32_t mid = (b1->max0 + b1->min0) / 2;
      b1->max0 = mid;
      b2->min0 = mid + 1;
    } else {
      int32_t mid = (b1->max1 + b1->min1) / 2;
      b1->max1 = mid;
      b2->min1 = mid + 1;
    }
    update_box(q, b1);
    update_box(q, b2);
    count++;
  }
  return count;
}

// Colormap entry `index` = the box's cell centres weighted by their counts.
// Sums are 64-bit: a box may hold far more than 2^31 / 255 pixels.
void compute_color(jpeg_decompressor *d, two_pass_impl *q, const color_box &b, int index) {
  int64_t total = 0, sum0 = 0, sum1 = 0, sum2 = 0;
  for (int c0 = b.min0; c0 <= b.max0; c0++)
    for (int c1 = b.min1; c1 <= b.max1; c1++)
      for (int c2 = b.min2; c2 <= b.max2; c2++) {
        int64_t count = *cell_of(q, c0, c1, c2);
        if (count == 0) continue;
        total += count;
        sum0 += ((c0 << C0_SHIFT) + ((1 << C0_SHIFT) >> 1)) * count;
        sum1 += ((c1 << C1_SHIFT) + ((1 << C1_SHIFT) >> 1)) * count;
        sum2 += ((c2 << C2_SHIFT) + ((1 << C2_SHIFT) >> 1)) * count;
      }
  if (total == 0) total = 1;  // an empty box (no pixels at all) gives black
  d->colormap[0][index] = static_cast<sample>((sum0 + total / 2) / total);
  d->colormap[1][index] = static_cast<sample>((sum1 + total / 2) / total);
  d->colormap[2][index] = static_cast<sample>((sum2 + total / 2) / total);
}

// End of the scanning pass. The box list and the colormap are sized by the
// capacity allocated at creation, whatever desired_colors says by now.
void select_colors(jpeg_decompressor *d) {
  two_pass_impl *q = impl_of(d);
  int desired = q->colormap_capacity;
  d->colormap = q->built_colormap;
  color_box *boxes = alloc_small<color_box>(d, POOL_IMAGE, static_cast<size_t>(desired));
  boxes[0].min0 = 0;
  boxes[0].max0 = HIST_C0 - 1;
  boxes[0].min1 = 0;
  boxes[0].max1 = HIST_C1 - 1;
  boxes[0].min2 = 0;
  boxes[0].max2 = HIST_C2 - 1;
  update_box(q, &boxes[0]);
  int count = median_cut(q, boxes, 1, desired);
  for (int i = 0; i < count; i++) compute_color(d, q, boxes[i], i);
  d->colormap_size = count;
  trace(d, 1, MSG_TRACE_QUANT_SELECTED, count);
  q->histogram_dirty = 1;
}

// ---- inverse colormap ----

// Colormap entries that may be nearest to some cell of the block whose first
// cell centre is (lo0, lo1, lo2): those whose least distance to the block
// does not exceed the smallest greatest distance of any entry.
int find_nearby_colors(jpeg_decompressor *d, int lo0, int lo1, int lo2, sample *candidates) {
  int colors = d->colormap_size;
  int hi0 = lo0 + ((1 << BOX_C0_SHIFT) - (1 << C0_SHIFT));
  int hi1 = lo1 + ((1 << BOX_C1_SHIFT) - (1 << C1_SHIFT));
  int hi2 = lo2 + ((1 << BOX_C2_SHIFT) - (1 << C2_SHIFT));
  int mid0 = (lo0 + hi0) >> 1, mid1 = (lo1 + hi1) >> 1, mid2 = (lo2 + hi2) >> 1;
  const int lo[3] = {lo0, lo1, lo2}, hi[3] = {hi0, hi1, hi2}, mid[3] = {mid0, mid1, mid2};
  const int scale[3] = {C0_SCALE, C1_SCALE, C2_SCALE};

  int32_t near_dist[MAX_COLORS];
  int32_t bound = DISTANCE_MAX;
  for (int k = 0; k < colors; k++) {
    int32_t nearest = 0, farthest = 0;
    for (int a = 0; a < 3; a++) {
      int x = d->colormap[a][k];
      int32_t t;
      if (x < lo[a]) {
        t = (x - lo[a]) * scale[a];
        nearest += t * t;
        t = (x - hi[a]) * scale[a];
        farthest += t * t;
      } else if (x > hi[a]) {
        t = (x - hi[a]) * scale[a];
        nearest += t * t;
        t = (x - lo[a]) * scale[a];
        farthest += t * t;
      } else {
        t = (x <= mid[a] ? x - hi[a] : x - lo[a]) * scale[a];
        farthest += t * t;
      }
    }
    near_dist[k] = nearest;
    if (farthest < bound) bound = farthest;
  }
  int found = 0;
  for (int k = 0; k < colors; k++)
    if (near_dist[k] <= bound) candidates[found++] = static_cast<sample>(k);
  return found;
}

// For each of the block's cells, the candidate nearest its centre; the
// earliest wins a tie. Distances to successive cells grow by additions.
void find_best_colors(jpeg_decompressor *d, int lo0, int lo1, int lo2, int count,
                      const sample *candidates, sample *best) {
  int32_t best_dist[BOX_CELLS];
  for (int32_t &v : best_dist) v = DISTANCE_MAX;
  for (int i = 0; i < count; i++) {
    int k = candidates[i];
    int32_t inc0 = (lo0 - d->colormap[0][k]) * C0_SCALE;
    int32_t dist0 = inc0 * inc0;
    int32_t inc1 = (lo1 - d->colormap[1][k]) * C1_SCALE;
    dist0 += inc1 * inc1;
    int32_t inc2 = (lo2 - d->colormap[2][k]) * C2_SCALE;
    dist0 += inc2 * inc2;
    // (D + s)^2 - D^2 = 2Ds + s^2, growing by 2s^2 per step.
    inc0 = inc0 * (2 * STEP_C0) + STEP_C0 * STEP_C0;
    inc1 = inc1 * (2 * STEP_C1) + STEP_C1 * STEP_C1;
    inc2 = inc2 * (2 * STEP_C2) + STEP_C2 * STEP_C2;
    int cell = 0;
    for (int a0 = 0; a0 < BOX_C0; a0++) {
      int32_t dist1 = dist0, x1 = inc1;
      for (int a1 = 0; a1 < BOX_C1; a1++) {
        int32_t dist2 = dist1, x2 = inc2;
        for (int a2 = 0; a2 < BOX_C2; a2++, cell++) {
          if (dist2 < best_dist[cell]) {
            best_dist[cell] = dist2;
            best[cell] = static_cast<sample>(k);
          }
          dist2 += x2;
          x2 += 2 * STEP_C2 * STEP_C2;
        }
        dist1 += x1;
        x1 += 2 * STEP_C1 * STEP_C1;
      }
      dist0 += inc0;
      inc0 += 2 * STEP_C0 * STEP_C0;
    }
  }
}

// Fills the cache for the whole 4 x 8 x 4 block holding cell (c0, c1, c2).
void fill_inverse_cmap(jpeg_decompressor *d, int c0, int c1, int c2) {
  two_pass_impl *q = impl_of(d);
  int b0 = c0 >> BOX_C0_LOG, b1 = c1 >> BOX_C1_LOG, b2 = c2 >> BOX_C2_LOG;
  // Centre of the block's first cell, in sample units.
  int lo0 = (b0 << BOX_C0_SHIFT) + ((1 << C0_SHIFT) >> 1);
  int lo1 = (b1 << BOX_C1_SHIFT) + ((1 << C1_SHIFT) >> 1);
  int lo2 = (b2 << BOX_C2_SHIFT) + ((1 << C2_SHIFT) >> 1);

  sample candidates[MAX_COLORS];
  int count = find_nearby_colors(d, lo0, lo1, lo2, candidates);
  sample best[BOX_CELLS];
  find_best_colors(d, lo0, lo1, lo2, count, candidates, best);

  const sample *next = best;
  for (int a0 = 0; a0 < BOX_C0; a0++)
    for (int a1 = 0; a1 < BOX_C1; a1++) {
      histogram_cell *cell = cell_of(q, (b0 << BOX_C0_LOG) + a0, (b1 << BOX_C1_LOG) + a1,
                                     b2 << BOX_C2_LOG);
      for (int a2 = 0; a2 < BOX_C2; a2++) *cell++ = static_cast<histogram_cell>(*next++ + 1);
    }
}

// ---- output pass ----

void map_plain(jpeg_decompressor *d, sample_array input, sample_array output, int rows) {
  two_pass_impl *q = impl_of(d);
  uint32_t width = d->output_width;
  for (int row = 0; row < rows; row++) {
    const sample *in = input[row];
    sample *out = output[row];
    for (uint32_t col = 0; col < width; col++, in += 3) {
      int c0 = in[0] >> C0_SHIFT, c1 = in[1] >> C1_SHIFT, c2 = in[2] >> C2_SHIFT;
      histogram_cell *cell = cell_of(q, c0, c1, c2);
      if (*cell == 0) fill_inverse_cmap(d, c0, c1, c2);
      out[col] = static_cast<sample>(*cell - 1);
    }
  }
}

// Floyd-Steinberg over the three components at once, serpentine, with each
// propagated error passed through the limiting table first.
void map_fs(jpeg_decompressor *d, sample_array input, sample_array output, int rows) {
  two_pass_impl *q = impl_of(d);
  uint32_t width = d->output_width;
  const sample *limit = d->range_limit;
  const int32_t *error_limit = q->error_limit;
  const sample *map0 = d->colormap[0], *map1 = d->colormap[1], *map2 = d->colormap[2];
  for (int row = 0; row < rows; row++) {
    const sample *in = input[row];
    sample *out = output[row];
    int16_t *errors = q->fs_errors;
    int step;
    if (q->fs_odd_row) {
      in += (size_t{width} - 1) * 3;
      out += width - 1;
      errors += (size_t{width} + 1) * 3;
      step = -1;
      q->fs_odd_row = 0;
    } else {
      step = 1;
      q->fs_odd_row = 1;
    }
    int step3 = step * 3;
    int cur0 = 0, cur1 = 0, cur2 = 0;
    int below0 = 0, below1 = 0, below2 = 0;
    int prev0 = 0, prev1 = 0, prev2 = 0;
    for (uint32_t n = width; n > 0; n--) {
      cur0 = error_limit[(cur0 + errors[step3 + 0] + 8) >> 4];
      cur1 = error_limit[(cur1 + errors[step3 + 1] + 8) >> 4];
      cur2 = error_limit[(cur2 + errors[step3 + 2] + 8) >> 4];
      cur0 = limit[cur0 + in[0]];
      cur1 = limit[cur1 + in[1]];
      cur2 = limit[cur2 + in[2]];
      int c0 = cur0 >> C0_SHIFT, c1 = cur1 >> C1_SHIFT, c2 = cur2 >> C2_SHIFT;
      histogram_cell *cell = cell_of(q, c0, c1, c2);
      if (*cell == 0) fill_inverse_cmap(d, c0, c1, c2);
      int code = *cell - 1;
      *out = static_cast<sample>(code);
      cur0 -= map0[code];
      cur1 -= map1[code];
      cur2 -= map2[code];
      errors[0] = static_cast<int16_t>(prev0 + 3 * cur0);
      errors[1] = static_cast<int16_t>(prev1 + 3 * cur1);
      errors[2] = static_cast<int16_t>(prev2 + 3 * cur2);
      prev0 = below0 + 5 * cur0;
      prev1 = below1 + 5 * cur1;
      prev2 = below2 + 5 * cur2;
      below0 = cur0;
      below1 = cur1;
      below2 = cur2;
      cur0 *= 7;
      cur1 *= 7;
      cur2 *= 7;
      in += step3;
      out += step;
      errors += step3;
    }
    errors[0] = static_cast<int16_t>(prev0);
    errors[1] = static_cast<int16_t>(prev1);
    errors[2] = static_cast<int16_t>(prev2);
  }
}

// Errors up to 15 pass unchanged, up to 47 are halved beyond 16, and larger
// ones count as 32, so a big error cannot streak across the image.
void build_error_limit(jpeg_decompressor *d, two_pass_impl *q) {
  int32_t *table = alloc_small<int32_t>(d, POOL_IMAGE, 2 * SAMPLE_MAX + 1) + SAMPLE_MAX;
  for (int e = 0; e <= SAMPLE_MAX; e++) {
    int32_t v = e < 16 ? e : e < 48 ? 16 + (e - 16) / 2 : 32;
    table[e] = v;
    table[-e] = -v;
  }
  q->error_limit = table;
}

size_t fs_error_count(jpeg_decompressor *d) { return (size_t{d->output_width} + 2) * 3; }

void finish_nothing(jpeg_decompressor *) {}

void start_pass(jpeg_decompressor *d, jbool is_pre_scan) {
  two_pass_impl *q = impl_of(d);
  // Ordered dither is not offered here.
  if (enum_value(d->dither_mode) != DITHER_NONE) d->dither_mode = DITHER_FS;
  if (is_pre_scan) {
    // Only a quantizer created for two passes has a colormap to fill.
    if (q->built_colormap == nullptr) fail(d, MSG_MODE_CHANGE);
    q->pub.quantize_rows = count_colors;
    q->pub.finish_pass = select_colors;
    q->histogram_dirty = 1;
  } else {
    bool fs = enum_value(d->dither_mode) == DITHER_FS;
    q->pub.quantize_rows = fs ? map_fs : map_plain;
    q->pub.finish_pass = finish_nothing;
    if (d->colormap_size < 1) fail(d, MSG_QUANT_FEW_COLORS, 1);
    if (d->colormap_size > MAX_COLORS) fail(d, MSG_QUANT_MANY_COLORS, MAX_COLORS);
    if (fs) {
      if (q->fs_errors == nullptr)
        q->fs_errors = alloc_large<int16_t>(d, POOL_IMAGE, fs_error_count(d));
      std::memset(q->fs_errors, 0, fs_error_count(d) * sizeof(int16_t));
      if (q->error_limit == nullptr) build_error_limit(d, q);
      q->fs_odd_row = 0;
    }
  }
  if (q->histogram_dirty) {
    for (histogram_layer layer : q->histogram)
      std::memset(layer, 0, LAYER_CELLS * sizeof(histogram_cell));
    q->histogram_dirty = 0;
  }
}

void colormap_changed(jpeg_decompressor *d) { impl_of(d)->histogram_dirty = 1; }

}  // namespace

extern "C" TESSERA_API void jinit_2pass_quantizer(jpeg_decompressor *d) {
  auto *q = alloc_small<two_pass_impl>(d, POOL_IMAGE);
  std::memset(q, 0, sizeof *q);
  q->pub.start_pass = start_pass;
  q->pub.quantize_rows = map_plain;
  q->pub.finish_pass = finish_nothing;
  q->pub.colormap_changed = colormap_changed;
  d->color_quantizer = &q->pub;

  if (d->output_color_components != 3) fail(d, MSG_NOTIMPL);
  for (histogram_layer &layer : q->histogram)
    layer = alloc_large<histogram_cell>(d, POOL_IMAGE, LAYER_CELLS);
  q->histogram_dirty = 1;

  if (d->enable_two_pass_quant) {
    int desired = d->desired_colors;
    if (desired < MIN_TWO_PASS_COLORS) fail(d, MSG_QUANT_FEW_COLORS, MIN_TWO_PASS_COLORS);
    if (desired > MAX_COLORS) fail(d, MSG_QUANT_MANY_COLORS, MAX_COLORS);
    q->built_colormap = d->memory->alloc_sample_array(common_of(d), POOL_IMAGE,
                                                      static_cast<uint32_t>(desired), 3);
    q->colormap_capacity = desired;
  }

  if (enum_value(d->dither_mode) != DITHER_NONE) d->dither_mode = DITHER_FS;
  if (enum_value(d->dither_mode) == DITHER_FS) {
    q->fs_errors = alloc_large<int16_t>(d, POOL_IMAGE, fs_error_count(d));
    build_error_limit(d, q);
  }
}
