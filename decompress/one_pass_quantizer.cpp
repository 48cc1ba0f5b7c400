// One-pass colour quantization: a colormap fixed in advance (the product of
// equally spaced levels per component), applied with no dither, a 16x16
// ordered dither, or Floyd-Steinberg error diffusion in serpentine order.
#include "decompress/output_internal.h"

using namespace tessera;

namespace {

constexpr int MAX_QUANT_COMPONENTS = 4;
constexpr int MAX_COLORS = 256;
constexpr int SAMPLE_VALUES = SAMPLE_MAX + 1;
constexpr int DITHER_SIZE = 16;
constexpr int DITHER_MASK = DITHER_SIZE - 1;
// Extra entries on each side of a padded colour index row.
constexpr int INDEX_PAD = SAMPLE_MAX;

// The 16x16 ordered-dither matrix of the values 0..255 in Bayer order: for
// row j and column k, bit pairs (j_b XOR k_b, k_b) read from the low bits up
// form the base-4 digits from the top down.
struct dither_matrix {
  uint8_t value[DITHER_SIZE][DITHER_SIZE];
};

constexpr dither_matrix make_dither_matrix() {
  dither_matrix m{};
  for (int j = 0; j < DITHER_SIZE; j++) {
    for (int k = 0; k < DITHER_SIZE; k++) {
      int v = 0;
      for (int b = 0; b < 4; b++) {
        int jb = (j >> b) & 1, kb = (k >> b) & 1;
        v += (2 * (jb ^ kb) + kb) << (2 * (3 - b));
      }
      m.value[j][k] = static_cast<uint8_t>(v);
    }
  }
  return m;
}

// Bayer ordered-dither matrix, built from the bit rule above.
constexpr dither_matrix BASE_DITHER = make_dither_matrix();

using dither_table = int[DITHER_SIZE][DITHER_SIZE];

struct one_pass_impl {
  color_quantizer pub;
  sample_array saved_colormap;
  int saved_colormap_size;
  sample_array color_index;
  jbool index_padded;
  int levels[MAX_QUANT_COMPONENTS];
  int dither_row;
  dither_table *dither_tables[MAX_QUANT_COMPONENTS];
  int16_t *fs_errors[MAX_QUANT_COMPONENTS];
  jbool fs_odd_row;
};

one_pass_impl *impl_of(jpeg_decompressor *d) {
  return reinterpret_cast<one_pass_impl *>(d->color_quantizer);
}

// Levels per component for at most `desired` colours; returns the total.
int choose_levels(jpeg_decompressor *d, one_pass_impl *q) {
  int nc = d->output_color_components;
  int desired = d->desired_colors;
  // The largest r with r^nc <= desired (desired is at most 256 here).
  int r = 1;
  for (;;) {
    int64_t power = 1;
    for (int i = 0; i < nc && power <= desired; i++) power *= r + 1;
    if (power > desired || r >= MAX_COLORS) break;
    r++;
  }
  if (r < 2) fail(d, MSG_QUANT_FEW_COLORS, 1 << nc);

  int total = 1;
  for (int i = 0; i < nc; i++) {
    q->levels[i] = r;
    total *= r;
  }
  // Spend what is left one level at a time, green first for RGB output
  // since the eye resolves it best, then red, then blue.
  static constexpr int RGB_ORDER[3] = {1, 0, 2};
  bool rgb = enum_value(d->output_color_space) == CS_RGB && nc == 3;
  bool changed;
  do {
    changed = false;
    for (int i = 0; i < nc; i++) {
      int j = rgb ? RGB_ORDER[i] : i;
      int t = total / q->levels[j] * (q->levels[j] + 1);
      if (t > desired) break;
      q->levels[j]++;
      total = t;
      changed = true;
    }
  } while (changed);
  return total;
}

// The output value of level v out of n (0 and 255 included).
int level_value(int v, int n) { return (v * SAMPLE_MAX + (n - 1) / 2) / (n - 1); }

// The largest input that maps to level v out of n.
int largest_input(int v, int n) { return ((2 * v + 1) * SAMPLE_MAX + (n - 1)) / (2 * (n - 1)); }

void build_colormap(jpeg_decompressor *d, one_pass_impl *q, int total) {
  int nc = d->output_color_components;
  sample_array map = d->memory->alloc_sample_array(common_of(d), POOL_IMAGE,
                                                   static_cast<uint32_t>(total),
                                                   static_cast<uint32_t>(nc));
  // Mixed-radix order: the last component varies fastest.
  int block = total;
  for (int i = 0; i < nc; i++) {
    int n = q->levels[i];
    int step = block / n;
    for (int v = 0; v < n; v++) {
      sample value = static_cast<sample>(level_value(v, n));
      for (int start = v * step; start < total; start += block)
        for (int k = 0; k < step; k++) map[i][start + k] = value;
    }
    block = step;
  }
  q->saved_colormap = map;
  q->saved_colormap_size = total;
}

// Maps each sample value to its level times the component's block size, so
// a pixel's index is the plain sum of its components' entries. Padded rows
// take sample + ordered dither (-255..510) without clamping.
void build_color_index(jpeg_decompressor *d, one_pass_impl *q, bool padded) {
  int nc = d->output_color_components;
  int pad = padded ? INDEX_PAD : 0;
  q->index_padded = padded;
  q->color_index = d->memory->alloc_sample_array(
      common_of(d), POOL_IMAGE, static_cast<uint32_t>(SAMPLE_VALUES + 2 * pad),
      static_cast<uint32_t>(nc));
  int block = q->saved_colormap_size;
  for (int i = 0; i < nc; i++) {
    int n = q->levels[i];
    block /= n;
    sample *row = q->color_index[i] + pad;
    q->color_index[i] = row;
    int v = 0;
    int limit = largest_input(0, n);
    for (int x = 0; x <= SAMPLE_MAX; x++) {
      while (x > limit) limit = largest_input(++v, n);
      row[x] = static_cast<sample>(v * block);
    }
    for (int x = 1; x <= pad; x++) {
      row[-x] = row[0];
      row[SAMPLE_MAX + x] = row[SAMPLE_MAX];
    }
  }
}

void build_dither_tables(jpeg_decompressor *d, one_pass_impl *q) {
  int nc = d->output_color_components;
  for (int i = 0; i < nc; i++) {
    int n = q->levels[i];
    dither_table *table = nullptr;
    for (int j = 0; j < i; j++)
      if (q->levels[j] == n) {
        table = q->dither_tables[j];
        break;
      }
    if (table == nullptr) {
      table = alloc_small<dither_table>(d, POOL_IMAGE);
      // (255 - 2m) / 512 of one level step 255 / (n - 1), truncated.
      int32_t divisor = 2 * SAMPLE_VALUES * (n - 1);
      for (int j = 0; j < DITHER_SIZE; j++)
        for (int k = 0; k < DITHER_SIZE; k++) {
          int32_t m = BASE_DITHER.value[j][k];
          (*table)[j][k] = static_cast<int>((SAMPLE_MAX * (SAMPLE_MAX - 2 * m)) / divisor);
        }
    }
    q->dither_tables[i] = table;
  }
}

void allocate_fs_errors(jpeg_decompressor *d, one_pass_impl *q) {
  for (int i = 0; i < d->output_color_components; i++)
    q->fs_errors[i] = alloc_large<int16_t>(d, POOL_IMAGE, size_t{d->output_width} + 2);
}

void map_plain_3(jpeg_decompressor *d, sample_array input, sample_array output, int rows) {
  one_pass_impl *q = impl_of(d);
  const sample *i0 = q->color_index[0], *i1 = q->color_index[1], *i2 = q->color_index[2];
  uint32_t width = d->output_width;
  for (int row = 0; row < rows; row++) {
    const sample *in = input[row];
    sample *out = output[row];
    for (uint32_t col = 0; col < width; col++, in += 3)
      out[col] = static_cast<sample>(i0[in[0]] + i1[in[1]] + i2[in[2]]);
  }
}

void map_plain(jpeg_decompressor *d, sample_array input, sample_array output, int rows) {
  one_pass_impl *q = impl_of(d);
  int nc = d->output_color_components;
  uint32_t width = d->output_width;
  for (int row = 0; row < rows; row++) {
    const sample *in = input[row];
    sample *out = output[row];
    for (uint32_t col = 0; col < width; col++) {
      int index = 0;
      for (int i = 0; i < nc; i++) index += q->color_index[i][*in++];
      out[col] = static_cast<sample>(index);
    }
  }
}

void map_ordered_3(jpeg_decompressor *d, sample_array input, sample_array output, int rows) {
  one_pass_impl *q = impl_of(d);
  const sample *i0 = q->color_index[0], *i1 = q->color_index[1], *i2 = q->color_index[2];
  uint32_t width = d->output_width;
  for (int row = 0; row < rows; row++) {
    const int *d0 = (*q->dither_tables[0])[q->dither_row];
    const int *d1 = (*q->dither_tables[1])[q->dither_row];
    const int *d2 = (*q->dither_tables[2])[q->dither_row];
    const sample *in = input[row];
    sample *out = output[row];
    int col_index = 0;
    for (uint32_t col = 0; col < width; col++, in += 3) {
      out[col] = static_cast<sample>(i0[in[0] + d0[col_index]] + i1[in[1] + d1[col_index]] +
                                     i2[in[2] + d2[col_index]]);
      col_index = (col_index + 1) & DITHER_MASK;
    }
    q->dither_row = (q->dither_row + 1) & DITHER_MASK;
  }
}

void map_ordered(jpeg_decompressor *d, sample_array input, sample_array output, int rows) {
  one_pass_impl *q = impl_of(d);
  int nc = d->output_color_components;
  uint32_t width = d->output_width;
  for (int row = 0; row < rows; row++) {
    sample *out = output[row];
    std::memset(out, 0, width);
    for (int i = 0; i < nc; i++) {
      const sample *in = input[row] + i;
      const sample *index = q->color_index[i];
      const int *dither = (*q->dither_tables[i])[q->dither_row];
      int col_index = 0;
      for (uint32_t col = 0; col < width; col++, in += nc) {
        out[col] = static_cast<sample>(out[col] + index[*in + dither[col_index]]);
        col_index = (col_index + 1) & DITHER_MASK;
      }
    }
    q->dither_row = (q->dither_row + 1) & DITHER_MASK;
  }
}

// Floyd-Steinberg: 7/16 of a pixel's error to the next pixel in scan order,
// 3/16, 5/16 and 1/16 to the pixels behind, under and ahead in the row below.
// Errors are kept in 1/16 units; the direction alternates row by row.
void map_fs(jpeg_decompressor *d, sample_array input, sample_array output, int rows) {
  one_pass_impl *q = impl_of(d);
  int nc = d->output_color_components;
  uint32_t width = d->output_width;
  const sample *limit = d->range_limit;
  for (int row = 0; row < rows; row++) {
    sample *out_row = output[row];
    std::memset(out_row, 0, width);
    for (int i = 0; i < nc; i++) {
      const sample *in = input[row] + i;
      sample *out = out_row;
      int16_t *errors = q->fs_errors[i];
      int step, in_step;
      if (q->fs_odd_row) {
        in += size_t{width - 1} * static_cast<size_t>(nc);
        out += width - 1;
        errors += width + 1;
        step = -1;
      } else {
        step = 1;
      }
      in_step = step * nc;
      const sample *index = q->color_index[i];
      const sample *map = q->saved_colormap[i];
      int cur = 0, below = 0, below_prev = 0;
      for (uint32_t n = width; n > 0; n--) {
        cur = (cur + errors[step] + 8) >> 4;
        int value = limit[cur + *in];
        int code = index[value];
        *out = static_cast<sample>(*out + code);
        int err = value - map[code];
        errors[0] = static_cast<int16_t>(below_prev + 3 * err);
        below_prev = below + 5 * err;
        below = err;
        cur = 7 * err;
        in += in_step;
        out += step;
        errors += step;
      }
      errors[0] = static_cast<int16_t>(below_prev);
    }
    q->fs_odd_row = !q->fs_odd_row;
  }
}

void start_pass(jpeg_decompressor *d, jbool) {
  one_pass_impl *q = impl_of(d);
  int nc = d->output_color_components;
  d->colormap = q->saved_colormap;
  d->colormap_size = q->saved_colormap_size;
  switch (enum_value(d->dither_mode)) {
    case DITHER_NONE: q->pub.quantize_rows = nc == 3 ? map_plain_3 : map_plain; break;
    case DITHER_ORDERED:
      q->pub.quantize_rows = nc == 3 ? map_ordered_3 : map_ordered;
      q->dither_row = 0;
      if (!q->index_padded) build_color_index(d, q, true);
      if (q->dither_tables[0] == nullptr) build_dither_tables(d, q);
      break;
    case DITHER_FS:
      q->pub.quantize_rows = map_fs;
      q->fs_odd_row = 0;
      if (q->fs_errors[0] == nullptr) allocate_fs_errors(d, q);
      for (int i = 0; i < nc; i++)
        std::memset(q->fs_errors[i], 0, (size_t{d->output_width} + 2) * sizeof(int16_t));
      break;
    default: fail(d, MSG_NOT_COMPILED);
  }
}

void finish_pass(jpeg_decompressor *) {}

// This quantizer's colormap is fixed; an application map needs the other.
void colormap_changed(jpeg_decompressor *d) { fail(d, MSG_MODE_CHANGE); }

}  // namespace

extern "C" TESSERA_API void jinit_1pass_quantizer(jpeg_decompressor *d) {
  auto *q = alloc_small<one_pass_impl>(d, POOL_IMAGE);
  std::memset(q, 0, sizeof *q);
  q->pub.start_pass = start_pass;
  q->pub.quantize_rows = map_plain;
  q->pub.finish_pass = finish_pass;
  q->pub.colormap_changed = colormap_changed;
  d->color_quantizer = &q->pub;

  if (d->output_color_components > MAX_QUANT_COMPONENTS)
    fail(d, MSG_QUANT_COMPONENTS, MAX_QUANT_COMPONENTS);
  if (d->desired_colors > MAX_COLORS) fail(d, MSG_QUANT_MANY_COLORS, MAX_COLORS);

  int total = choose_levels(d, q);
  if (d->output_color_components == 3)
    trace(d, 1, MSG_TRACE_QUANT_3_NCOLORS, total, q->levels[0], q->levels[1], q->levels[2]);
  else
    trace(d, 1, MSG_TRACE_QUANT_NCOLORS, total);
  build_colormap(d, q, total);
  build_color_index(d, q, enum_value(d->dither_mode) == DITHER_ORDERED);
  if (enum_value(d->dither_mode) == DITHER_FS) allocate_fs_errors(d, q);
}
