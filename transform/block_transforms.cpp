// Lossless transforms of coefficient arrays: flips, transposition,
// transverse and rotations move whole 8x8 blocks and change the signs of
// some coefficients inside each block; optional trimming of partial edge
// iMCUs and reduction of YCbCr to its luminance.
//
// A block's coefficient (i, j), at index 8i + j, has vertical frequency i
// and horizontal frequency j: mirroring the block left-right negates odd j,
// top-bottom negates odd i, transposing moves (i, j) to (j, i).
#include "frame/internal.h"

using namespace tessera;

namespace {

bool transposes(int transform) {
  return transform == TRANSFORM_TRANSPOSE || transform == TRANSFORM_TRANSVERSE ||
         transform == TRANSFORM_ROT_90 || transform == TRANSFORM_ROT_270;
}

bool needs_workspace(int transform) {
  return transform == TRANSFORM_FLIP_V || transform == TRANSFORM_ROT_180 || transposes(transform);
}

// d = s, or s transposed, then odd columns and/or odd rows of d negated.
void transform_block(const coef *s, coef *d, bool transpose, bool negate_odd_columns,
                     bool negate_odd_rows) {
  for (int i = 0; i < BLOCK_SIZE; i++) {
    for (int j = 0; j < BLOCK_SIZE; j++) {
      const coef value = transpose ? s[BLOCK_SIZE * j + i] : s[BLOCK_SIZE * i + j];
      const bool negate = (negate_odd_columns && (j & 1)) != (negate_odd_rows && (i & 1));
      d[BLOCK_SIZE * i + j] = negate ? static_cast<coef>(-value) : value;
    }
  }
}

// Exchanges two blocks of a row while mirroring both left-right; a block
// exchanged with itself just has its odd columns negated.
void exchange_mirrored(coef *a, coef *b) {
  for (int k = 0; k < BLOCK_COEFS; k++) {
    const coef first = a[k], second = b[k];
    if (k & 1) {
      a[k] = static_cast<coef>(-second);
      b[k] = static_cast<coef>(-first);
    } else {
      a[k] = second;
      b[k] = first;
    }
  }
}

// One destination component's geometry. CW and CH count the block columns
// and rows inside complete iMCUs: only those can be mirrored.
struct plane {
  uint32_t width, height;  // W, H in blocks
  uint32_t h, v;
  uint32_t mirror_width, mirror_height;  // CW, CH
};

plane plane_of(const jpeg_compressor *dst, int ci) {
  const jpeg_component *comp = &dst->components[ci];
  plane p;
  p.width = comp->width_in_blocks;
  p.height = comp->height_in_blocks;
  p.h = static_cast<uint32_t>(comp->h_sampling);
  p.v = static_cast<uint32_t>(comp->v_sampling);
  const uint32_t mcu_columns =
      dst->image_width / (BLOCK_SIZE * static_cast<uint32_t>(dst->max_h_sampling));
  const uint32_t mcu_rows =
      dst->image_height / (BLOCK_SIZE * static_cast<uint32_t>(dst->max_v_sampling));
  p.mirror_width = mcu_columns * p.h;
  p.mirror_height = mcu_rows * p.v;
  return p;
}

uint32_t round_up(uint32_t value, uint32_t multiple) {
  return div_round_up_u32(value, multiple) * multiple;
}

// Every block a transform reads or writes must lie inside its array; the
// destination geometry comes from the file, so check before moving blocks.
void check_shape(jpeg_decompressor *src, virt_block_array array, uint32_t width,
                 uint32_t rows, uint32_t access) {
  if (array == nullptr) fail(src, MSG_BAD_VIRTUAL_ACCESS);
  uint32_t have_width = 0, have_rows = 0, have_access = 0;
  virtual_block_array_shape(array, &have_width, &have_rows, &have_access);
  if (have_width < width || have_rows < rows || have_access < access)
    fail(src, MSG_BAD_VIRTUAL_ACCESS);
}

void check_arrays(jpeg_decompressor *src, int transform, const plane &p,
                  virt_block_array from, virt_block_array to) {
  const uint32_t rows = round_up(p.height, p.v);
  if (transposes(transform)) {
    check_shape(src, from, round_up(p.height, p.v), round_up(p.width, p.h), p.h);
    check_shape(src, to, round_up(p.width, p.h), rows, p.v);
  } else {
    check_shape(src, from, p.width, rows, p.v);
    if (to != nullptr) check_shape(src, to, p.width, rows, p.v);
  }
}

block_array access(jpeg_decompressor *src, virt_block_array array, uint32_t first,
                   uint32_t count, bool writable) {
  return src->memory->access_virtual_block_array(common_of(src), array, first, count,
                                                 writable ? 1 : 0);
}

// In place: mirrored columns are exchanged pairwise, the rest stay.
void flip_h(jpeg_decompressor *src, const plane &p, virt_block_array array) {
  for (uint32_t y0 = 0; y0 < p.height; y0 += p.v) {
    block_array rows = access(src, array, y0, p.v, true);
    for (uint32_t dy = 0; dy < p.v; dy++) {
      block_row row = rows[dy];
      for (uint32_t x = 0; 2 * x < p.mirror_width; x++)
        exchange_mirrored(row[x], row[p.mirror_width - 1 - x]);
    }
  }
}

// Flip-vertical and rotate-180: the same row groups, mirrored below CH.
void flip_rows(jpeg_decompressor *src, const plane &p, virt_block_array from,
               virt_block_array to, bool mirror_columns) {
  for (uint32_t y0 = 0; y0 < p.height; y0 += p.v) {
    block_array out = access(src, to, y0, p.v, true);
    const bool mirror_rows = y0 < p.mirror_height;
    block_array in = access(src, from, mirror_rows ? p.mirror_height - y0 - p.v : y0, p.v, false);
    for (uint32_t dy = 0; dy < p.v; dy++) {
      block_row in_row = mirror_rows ? in[p.v - 1 - dy] : in[dy];
      block_row out_row = out[dy];
      if (!mirror_rows && !mirror_columns) {
        jcopy_block_row(in_row, out_row, p.width);
        continue;
      }
      for (uint32_t x = 0; x < p.width; x++) {
        const bool mirror_x = mirror_columns && x < p.mirror_width;
        transform_block(in_row[mirror_x ? p.mirror_width - 1 - x : x], out_row[x], false,
                        mirror_x, mirror_rows);
      }
    }
  }
}

// transform_block transposing, with the negations fixed at compile time:
// one of these serves a whole tile.
template <bool negate_odd_columns, bool negate_odd_rows>
void transpose_block(const coef *s, coef *d) {
  coef in[BLOCK_COEFS];  // a copy the compiler knows d cannot overlap
  std::memcpy(in, s, sizeof in);
  for (int i = 0; i < BLOCK_SIZE; i++) {
    for (int j = 0; j < BLOCK_SIZE; j++) {
      const coef value = in[BLOCK_SIZE * j + i];
      const bool negate = (negate_odd_columns && (j & 1)) != (negate_odd_rows && (i & 1));
      d[BLOCK_SIZE * i + j] = negate ? static_cast<coef>(-value) : value;
    }
  }
}

using block_mover = void (*)(const coef *, coef *);

block_mover transposer(bool negate_odd_columns, bool negate_odd_rows) {
  if (negate_odd_columns) return negate_odd_rows ? transpose_block<true, true> : transpose_block<true, false>;
  return negate_odd_rows ? transpose_block<false, true> : transpose_block<false, false>;
}

// The edge of the transposing transforms' square tiles, in blocks: a tile
// takes at most a quarter of the memory budget, 8 to 64 blocks a side.
uint32_t tile_edge(const jpeg_decompressor *src) {
  const int64_t budget = src->memory->memory_budget;
  uint32_t edge = 8;
  while (edge < 64 && int64_t{2 * edge} * (2 * edge) * int64_t{sizeof(coef_block)} * 4 <= budget)
    edge *= 2;
  return edge;
}

// The source range a destination range [start, end) reads: mirrored below
// `mirror_end` when `mirror`, else the same.
uint32_t source_start(uint32_t start, uint32_t end, bool mirror, uint32_t mirror_end) {
  return mirror ? mirror_end - end : start;
}

// Transpose, transverse, rotate-90 and rotate-270: destination columns run
// along source rows; afterwards columns below CW and/or rows below CH are
// mirrored. A destination row needs one block from every source row, so
// the image goes tile by tile, each read from the source as a rectangle
// and written out row by row: every block is read and written once
// whatever the memory budget, and a spilled array is never reloaded whole
// rows at a time for a few blocks.
void transpose_blocks(jpeg_decompressor *src, const plane &p, virt_block_array from,
                      virt_block_array to, bool mirror_columns, bool mirror_rows,
                      uint32_t edge, coef_block *tile, coef_block *out_row) {
  jpeg_common *common = common_of(src);
  const uint32_t rows = round_up(p.height, p.v);
  const uint32_t columns = round_up(p.width, p.h);
  // Tiles never straddle CH or CW, so each one reads a plain rectangle.
  const uint32_t row_split = mirror_rows ? p.mirror_height : 0;
  const uint32_t column_split = mirror_columns ? p.mirror_width : 0;
  for (uint32_t y0 = 0; y0 < rows;) {
    uint32_t y1 = rows - y0 > edge ? y0 + edge : rows;
    if (y0 < row_split && y1 > row_split) y1 = row_split;
    const bool mirror_y = y0 < row_split;
    const uint32_t tile_rows = y1 - y0;
    for (uint32_t x0 = 0; x0 < columns;) {
      uint32_t x1 = columns - x0 > edge ? x0 + edge : columns;
      if (x0 < column_split && x1 > column_split) x1 = column_split;
      const bool mirror_x = x0 < column_split;
      const uint32_t tile_columns = x1 - x0;
      // Source rows are destination columns: tile_columns rows of
      // tile_rows blocks.
      copy_block_rectangle(common, from, source_start(x0, x1, mirror_x, column_split),
                           tile_columns, source_start(y0, y1, mirror_y, row_split), tile_rows,
                           tile, tile_rows, false);
      const block_mover move = transposer(mirror_x, mirror_y);
      for (uint32_t dy = 0; dy < tile_rows; dy++) {
        const uint32_t sc = mirror_y ? tile_rows - 1 - dy : dy;
        for (uint32_t dx = 0; dx < tile_columns; dx++) {
          const uint32_t sr = mirror_x ? tile_columns - 1 - dx : dx;
          move(tile[size_t{sr} * tile_rows + sc], out_row[dx]);
        }
        copy_block_rectangle(common, to, y0 + dy, 1, x0, tile_columns, out_row, tile_columns,
                             true);
      }
      x0 = x1;
    }
    y0 = y1;
  }
}

// Dropping chroma leaves the luminance array as the whole image; if the
// luminance was subsampled its array is narrower and shorter than a
// full-size grayscale image needs, so such a source is refused.
bool luminance_full_size(const jpeg_decompressor *src) {
  const jpeg_component *luma = &src->components[0];
  for (int ci = 1; ci < src->component_count; ci++) {
    if (src->components[ci].h_sampling > luma->h_sampling ||
        src->components[ci].v_sampling > luma->v_sampling)
      return false;
  }
  return true;
}

bool reduces_to_luminance(const jpeg_decompressor *src, const jpeg_transform_request *request) {
  return request->force_grayscale && src->coded_color_space == CS_YCBCR &&
         src->component_count == 3;
}

void trim_right(jpeg_compressor *dst) {
  int widest = 1;
  for (int ci = 0; ci < dst->component_count; ci++)
    if (dst->components[ci].h_sampling > widest) widest = dst->components[ci].h_sampling;
  const uint32_t imcu = BLOCK_SIZE * static_cast<uint32_t>(widest);
  const uint32_t columns = dst->image_width / imcu;
  if (columns > 0) dst->image_width = columns * imcu;
}

void trim_bottom(jpeg_compressor *dst) {
  int tallest = 1;
  for (int ci = 0; ci < dst->component_count; ci++)
    if (dst->components[ci].v_sampling > tallest) tallest = dst->components[ci].v_sampling;
  const uint32_t imcu = BLOCK_SIZE * static_cast<uint32_t>(tallest);
  const uint32_t rows = dst->image_height / imcu;
  if (rows > 0) dst->image_height = rows * imcu;
}

}  // namespace

extern "C" TESSERA_API void jtransform_request_workspace(jpeg_decompressor *src,
                                                         jpeg_transform_request *request) {
  if (reduces_to_luminance(src, request)) {
    if (!luminance_full_size(src)) fail(src, MSG_CONVERSION_NOTIMPL);
    request->component_count = 1;
  } else {
    request->component_count = src->component_count;
  }
  request->workspace = nullptr;
  if (!needs_workspace(request->transform)) return;

  const bool transposed = transposes(request->transform);
  auto *arrays = alloc_small<virt_block_array>(src, POOL_IMAGE,
                                               static_cast<size_t>(request->component_count));
  // Only the components that are written get an array.
  for (int ci = 0; ci < request->component_count; ci++) {
    const jpeg_component *comp = &src->components[ci];
    const uint32_t h = static_cast<uint32_t>(comp->h_sampling);
    const uint32_t v = static_cast<uint32_t>(comp->v_sampling);
    const uint32_t width = round_up(comp->width_in_blocks, h);
    const uint32_t height = round_up(comp->height_in_blocks, v);
    arrays[ci] = src->memory->request_virtual_block_array(
        common_of(src), POOL_IMAGE, 0, transposed ? height : width, transposed ? width : height,
        transposed ? h : v);
  }
  request->workspace = arrays;
}

extern "C" TESSERA_API virt_block_array *jtransform_adjust_parameters(
    jpeg_decompressor *src, jpeg_compressor *dst, virt_block_array *source_arrays,
    jpeg_transform_request *request) {
  if (request->force_grayscale) {
    const bool ycc = dst->coded_color_space == CS_YCBCR && dst->component_count == 3;
    const bool gray = dst->coded_color_space == CS_GRAYSCALE && dst->component_count == 1;
    if (!ycc && !gray) fail(dst, MSG_CONVERSION_NOTIMPL);
    check_state(dst, C_IDLE);
    if (ycc && !luminance_full_size(src)) fail(dst, MSG_CONVERSION_NOTIMPL);
    const int luma_table = dst->components[0].quant_table_index;
    jpeg_set_colorspace(dst, CS_GRAYSCALE);
    dst->components[0].quant_table_index = luma_table;
  }

  if (transposes(request->transform)) {
    const uint32_t width = dst->image_width;
    dst->image_width = dst->image_height;
    dst->image_height = width;
    for (int ci = 0; ci < dst->component_count; ci++) {
      jpeg_component *comp = &dst->components[ci];
      const int h = comp->h_sampling;
      comp->h_sampling = comp->v_sampling;
      comp->v_sampling = h;
    }
    for (int slot = 0; slot < QUANT_TABLE_SLOTS; slot++) {
      jpeg_quant_table *table = dst->quant_tables[slot];
      if (table == nullptr) continue;
      for (int r = 0; r < BLOCK_SIZE; r++) {
        for (int c = r + 1; c < BLOCK_SIZE; c++) {
          const uint16_t value = table->values[BLOCK_SIZE * r + c];
          table->values[BLOCK_SIZE * r + c] = table->values[BLOCK_SIZE * c + r];
          table->values[BLOCK_SIZE * c + r] = value;
        }
      }
    }
  }

  if (request->trim) {
    switch (request->transform) {
      case TRANSFORM_FLIP_H:
      case TRANSFORM_ROT_90:
        trim_right(dst);
        break;
      case TRANSFORM_FLIP_V:
      case TRANSFORM_ROT_270:
        trim_bottom(dst);
        break;
      case TRANSFORM_TRANSVERSE:
      case TRANSFORM_ROT_180:
        trim_right(dst);
        trim_bottom(dst);
        break;
      default:
        break;
    }
  }

  return request->workspace != nullptr ? request->workspace : source_arrays;
}

extern "C" TESSERA_API void jtransform_execute_transformation(
    jpeg_decompressor *src, jpeg_compressor *dst, virt_block_array *source_arrays,
    jpeg_transform_request *request) {
  const int transform = request->transform;
  if (transform < TRANSFORM_FLIP_H || transform > TRANSFORM_ROT_270) return;
  virt_block_array *workspace = request->workspace;
  // The array lists hold one handle per component they were made for.
  if (source_arrays == nullptr || dst->component_count > src->component_count)
    fail(src, MSG_BAD_VIRTUAL_ACCESS);
  if (transform != TRANSFORM_FLIP_H &&
      (workspace == nullptr || dst->component_count > request->component_count))
    fail(src, MSG_BAD_VIRTUAL_ACCESS);

  const uint32_t edge = tile_edge(src);
  coef_block *tile = nullptr, *out_row = nullptr;
  if (transposes(transform)) {
    tile = alloc_large<coef_block>(src, POOL_IMAGE, size_t{edge} * edge);
    out_row = alloc_large<coef_block>(src, POOL_IMAGE, edge);
  }
  for (int ci = 0; ci < dst->component_count; ci++) {
    const plane p = plane_of(dst, ci);
    virt_block_array from = source_arrays[ci];
    virt_block_array to = transform == TRANSFORM_FLIP_H ? nullptr : workspace[ci];
    check_arrays(src, transform, p, from, to);
    switch (transform) {
      case TRANSFORM_FLIP_H:
        flip_h(src, p, from);
        break;
      case TRANSFORM_FLIP_V:
        flip_rows(src, p, from, to, false);
        break;
      case TRANSFORM_ROT_180:
        flip_rows(src, p, from, to, true);
        break;
      case TRANSFORM_TRANSPOSE:
        transpose_blocks(src, p, from, to, false, false, edge, tile, out_row);
        break;
      case TRANSFORM_TRANSVERSE:
        transpose_blocks(src, p, from, to, true, true, edge, tile, out_row);
        break;
      case TRANSFORM_ROT_90:
        transpose_blocks(src, p, from, to, true, false, edge, tile, out_row);
        break;
      case TRANSFORM_ROT_270:
        transpose_blocks(src, p, from, to, false, true, edge, tile, out_row);
        break;
    }
  }
}
