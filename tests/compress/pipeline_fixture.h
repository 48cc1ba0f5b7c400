// A compression record described by hand, for testing the preprocessing and
// coefficient modules one at a time: components, image geometry and scan
// geometry are filled in here the way a compression start fills them.
#ifndef TESSERA_TESTS_COMPRESS_PIPELINE_FIXTURE_H
#define TESSERA_TESTS_COMPRESS_PIPELINE_FIXTURE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <utility>
#include <vector>

#include "frame/internal.h"
#include "support/test_support.h"

namespace pipeline_fixture {

struct factors {
  int h, v;
};

inline uint32_t ceil_div(uint32_t a, uint32_t b) { return (a + b - 1) / b; }

// Owns one compression record with a throwing error handler.
struct compressor {
  testing_support::error_recorder errors;
  jpeg_compressor c{};

  compressor() {
    c.error_handler = &errors.handler;
    jpeg_create_compress(&c);
  }
  ~compressor() { jpeg_destroy_compress(&c); }
  compressor(const compressor &) = delete;
  compressor &operator=(const compressor &) = delete;

  // Image description plus per-component sampling factors; computes the
  // block geometry of every component.
  void describe(uint32_t width, uint32_t height, color_space in_space, int in_count,
                color_space coded_space, std::initializer_list<factors> sampling) {
    c.image_width = width;
    c.image_height = height;
    c.input_color_space = in_space;
    c.input_component_count = in_count;
    c.coded_color_space = coded_space;
    c.data_precision = 8;
    c.component_count = static_cast<int>(sampling.size());
    c.components = static_cast<jpeg_component *>(c.memory->allocate_small(
        tessera::common_of(&c), POOL_PERMANENT, sizeof(jpeg_component) * COMPONENT_LIMIT));
    c.max_h_sampling = c.max_v_sampling = 1;
    int i = 0;
    for (const factors &f : sampling) {
      jpeg_component &comp = c.components[i];
      comp = jpeg_component{};
      comp.component_id = i + 1;
      comp.h_sampling = f.h;
      comp.v_sampling = f.v;
      if (f.h > c.max_h_sampling) c.max_h_sampling = f.h;
      if (f.v > c.max_v_sampling) c.max_v_sampling = f.v;
      i++;
    }
    const uint32_t H = static_cast<uint32_t>(c.max_h_sampling);
    const uint32_t V = static_cast<uint32_t>(c.max_v_sampling);
    for (int ci = 0; ci < c.component_count; ci++) {
      jpeg_component &comp = c.components[ci];
      const uint32_t h = static_cast<uint32_t>(comp.h_sampling);
      const uint32_t v = static_cast<uint32_t>(comp.v_sampling);
      comp.component_index = ci;
      comp.dct_scaled_size = 8;
      comp.width_in_blocks = ceil_div(width * h, 8 * H);
      comp.height_in_blocks = ceil_div(height * v, 8 * V);
      comp.downsampled_width = ceil_div(width * h, H);
      comp.downsampled_height = ceil_div(height * v, V);
      comp.component_needed = 1;
    }
    c.total_imcu_rows = ceil_div(height, 8 * V);
  }

  // Scan of the given components (indexes into the component array).
  void set_scan(std::initializer_list<int> indexes) {
    c.scan_component_count = static_cast<int>(indexes.size());
    int si = 0;
    for (int index : indexes) c.scan_components[si++] = &c.components[index];
    if (c.scan_component_count == 1) {
      jpeg_component *comp = c.scan_components[0];
      c.mcus_per_row = comp->width_in_blocks;
      c.mcu_rows_in_scan = comp->height_in_blocks;
      comp->mcu_width = comp->mcu_height = comp->mcu_blocks = 1;
      comp->mcu_sample_width = 8;
      comp->last_col_width = 1;
      int rows = static_cast<int>(comp->height_in_blocks % comp->v_sampling);
      comp->last_row_height = rows == 0 ? comp->v_sampling : rows;
      c.blocks_in_mcu = 1;
      c.mcu_block_owner[0] = 0;
      return;
    }
    c.mcus_per_row = ceil_div(c.image_width, 8 * c.max_h_sampling);
    c.mcu_rows_in_scan = ceil_div(c.image_height, 8 * c.max_v_sampling);
    c.blocks_in_mcu = 0;
    for (si = 0; si < c.scan_component_count; si++) {
      jpeg_component *comp = c.scan_components[si];
      comp->mcu_width = comp->h_sampling;
      comp->mcu_height = comp->v_sampling;
      comp->mcu_blocks = comp->h_sampling * comp->v_sampling;
      comp->mcu_sample_width = comp->h_sampling * 8;
      int cols = static_cast<int>(comp->width_in_blocks % comp->mcu_width);
      comp->last_col_width = cols == 0 ? comp->mcu_width : cols;
      int rows = static_cast<int>(comp->height_in_blocks % comp->mcu_height);
      comp->last_row_height = rows == 0 ? comp->mcu_height : rows;
      ASSERT_LE(c.blocks_in_mcu + comp->mcu_blocks, MCU_BLOCK_LIMIT) << "test layout";
      for (int b = 0; b < comp->mcu_blocks; b++) c.mcu_block_owner[c.blocks_in_mcu++] = si;
    }
  }

  sample_array alloc_rows(uint32_t width, uint32_t rows) {
    return c.memory->alloc_sample_array(tessera::common_of(&c), POOL_IMAGE, width, rows);
  }
};

// Row pointers into an interleaved test image, as a caller passes them.
inline std::vector<sample_row> row_pointers(testing_support::image &img) {
  std::vector<sample_row> rows(img.height);
  for (uint32_t y = 0; y < img.height; y++) rows[y] = img.row(y);
  return rows;
}

// Independent statement of each downsampling method for output row r and
// column x of component ci of one row group. `s(row, col)` gives the
// full-resolution sample at a row relative to the group (from -1) and any
// column; it does the edge replication itself.
inline int reference_downsample(const jpeg_compressor &c, int ci, int r, uint32_t x,
                                const std::function<int(int, long)> &s) {
  const jpeg_component &comp = c.components[ci];
  const int h = comp.h_sampling, v = comp.v_sampling;
  const int H = c.max_h_sampling, V = c.max_v_sampling;
  const int S = c.smoothing_factor;
  const long X = long(x);
  if (h == H && v == V) {
    if (S == 0) return s(r, X);
    int neighbours = 0;
    for (int dr = -1; dr <= 1; dr++)
      for (int dx = -1; dx <= 1; dx++)
        if (dr != 0 || dx != 0) neighbours += s(r + dr, X + dx);
    return (s(r, X) * (65536 - 512 * S) + neighbours * 64 * S + 32768) >> 16;
  }
  if (2 * h == H && v == V) return (s(r, 2 * X) + s(r, 2 * X + 1) + int(x & 1)) >> 1;
  if (2 * h == H && 2 * v == V) {
    const int a = 2 * r, b = 2 * r + 1;
    const int members = s(a, 2 * X) + s(a, 2 * X + 1) + s(b, 2 * X) + s(b, 2 * X + 1);
    if (S == 0) return (members + 1 + int(x & 1)) >> 2;
    const int edges = s(a - 1, 2 * X) + s(a - 1, 2 * X + 1) + s(b + 1, 2 * X) +
                      s(b + 1, 2 * X + 1) + s(a, 2 * X - 1) + s(a, 2 * X + 2) +
                      s(b, 2 * X - 1) + s(b, 2 * X + 2);
    const int corners =
        s(a - 1, 2 * X - 1) + s(a - 1, 2 * X + 2) + s(b + 1, 2 * X - 1) + s(b + 1, 2 * X + 2);
    return (members * (16384 - 80 * S) + (2 * edges + corners) * 16 * S + 32768) >> 16;
  }
  const int p = H / h, q = V / v;
  int sum = 0;
  for (int dy = 0; dy < q; dy++)
    for (int dx = 0; dx < p; dx++) sum += s(r * q + dy, X * p + dx);
  return (sum + p * q / 2) / (p * q);
}

// The expected plane of component ci: each row group downsampled from the
// image with its edges replicated. Without smoothing, groups wholly below
// the image repeat the last downsampled row instead.
inline std::vector<std::vector<uint8_t>> reference_plane(const jpeg_compressor &c,
                                                        const testing_support::image &img,
                                                        int ci, bool context) {
  const jpeg_component &comp = c.components[ci];
  const int v = comp.v_sampling, V = c.max_v_sampling;
  const uint32_t rows = c.total_imcu_rows * uint32_t(v) * 8;
  const uint32_t width = comp.width_in_blocks * 8;
  const long last_row = long(img.height) - 1, last_col = long(img.width) - 1;
  const uint32_t last_real_group = (img.height - 1) / uint32_t(V);
  std::vector<std::vector<uint8_t>> plane(rows, std::vector<uint8_t>(width));
  for (uint32_t R = 0; R < rows; R++) {
    const uint32_t group = R / uint32_t(v);
    if (!context && group > last_real_group) {
      plane[R] = plane[(last_real_group + 1) * uint32_t(v) - 1];
      continue;
    }
    auto s = [&](int row, long col) -> int {
      long y = std::clamp<long>(long(group) * V + row, 0, last_row);
      long x = std::clamp<long>(col, 0, last_col);
      return img.row(uint32_t(y))[size_t(x) * img.components + ci];
    };
    for (uint32_t x = 0; x < width; x++)
      plane[R][x] = uint8_t(reference_downsample(c, ci, int(R % v), x, s));
  }
  return plane;
}

}  // namespace pipeline_fixture

#endif
