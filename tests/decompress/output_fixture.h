// A decompression record set up by hand as the header reader would leave it,
// so the output modules can be tested without any compressed data.
#ifndef TESSERA_TESTS_DECOMPRESS_OUTPUT_FIXTURE_H
#define TESSERA_TESTS_DECOMPRESS_OUTPUT_FIXTURE_H

#include <algorithm>
#include <cstring>
#include <vector>

#include "decompress/output_internal.h"
#include "support/test_support.h"

namespace output_fixture {

struct sampling {
  int h, v;
};

struct record {
  testing_support::error_recorder errors;
  jpeg_decompressor d;

  record(uint32_t width, uint32_t height, std::vector<sampling> factors, color_space coded,
         color_space out) {
    d.error_handler = &errors.handler;
    jpeg_create_decompress(&d);
    d.image_width = width;
    d.image_height = height;
    d.component_count = static_cast<int>(factors.size());
    d.coded_color_space = coded;
    d.output_color_space = out;
    d.scale_numerator = d.scale_denominator = 1;
    d.fancy_upsampling = 1;
    d.data_precision = 8;
    d.components = static_cast<jpeg_component *>(
        d.memory->allocate_small(common(), POOL_IMAGE, sizeof(jpeg_component) * factors.size()));
    std::memset(d.components, 0, sizeof(jpeg_component) * factors.size());
    d.max_h_sampling = d.max_v_sampling = 1;
    for (size_t i = 0; i < factors.size(); i++) {
      d.max_h_sampling = std::max(d.max_h_sampling, factors[i].h);
      d.max_v_sampling = std::max(d.max_v_sampling, factors[i].v);
    }
    for (size_t i = 0; i < factors.size(); i++) {
      jpeg_component &c = d.components[i];
      c.component_id = static_cast<int>(i + 1);
      c.component_index = static_cast<int>(i);
      c.h_sampling = factors[i].h;
      c.v_sampling = factors[i].v;
      c.width_in_blocks = tessera::div_round_up_u32(width * factors[i].h, d.max_h_sampling * 8);
      c.height_in_blocks = tessera::div_round_up_u32(height * factors[i].v, d.max_v_sampling * 8);
      c.component_needed = 1;
      c.dct_scaled_size = 8;
    }
    d.min_dct_scaled_size = 8;
    d.total_imcu_rows = tessera::div_round_up_u32(height, d.max_v_sampling * 8);
    d.global_state = D_HEADER_READY;
  }
  ~record() { jpeg_destroy_decompress(&d); }
  record(const record &) = delete;
  record &operator=(const record &) = delete;

  jpeg_common *common() { return reinterpret_cast<jpeg_common *>(&d); }

  // Output dimensions and the range-limit table, as the master prepares them.
  void prepare() {
    jpeg_calc_output_dimensions(&d);
    tessera::prepare_range_limit(&d);
  }

  // Runs fn and returns the fatal error code it raised, or 0.
  template <typename Fn>
  int error_of(Fn fn) {
    try {
      fn();
    } catch (const testing_support::codec_error &e) {
      return e.code;
    }
    return 0;
  }
};

// A component plane with one replicated context row above and `below`
// replicated rows beneath, addressed through a row-pointer list.
struct plane {
  uint32_t width = 0, height = 0;
  std::vector<std::vector<sample>> storage;
  std::vector<sample_row> pointers;
  sample_array rows = nullptr;  // row 0 of the plane

  plane() = default;
  plane(uint32_t w, uint32_t h, uint32_t padded_rows, uint32_t seed) : width(w), height(h) {
    storage.assign(padded_rows, std::vector<sample>(w + 16, 0));
    uint32_t state = seed * 747796405u + 1u;
    for (uint32_t y = 0; y < padded_rows; y++)
      for (uint32_t x = 0; x < w + 16; x++) {
        state = state * 1664525u + 1013904223u;
        // Smooth ramps plus a little noise: every sample value differs.
        int v = static_cast<int>((x * 37 + y * 23 + seed * 11) % 256);
        v = (v + static_cast<int>(state >> 28)) % 256;
        storage[y][x] = static_cast<sample>(v);
      }
    // Rows below the real ones repeat the last real row, like the decoder's
    // bottom padding.
    for (uint32_t y = h; y < padded_rows; y++) storage[y] = storage[h - 1];
    pointers.push_back(storage[0].data());  // context above row 0
    for (auto &r : storage) pointers.push_back(r.data());
    pointers.push_back(storage[padded_rows - 1].data());
    rows = pointers.data() + 1;
  }
  int at(int64_t x, int64_t y) const {  // edge-replicated read
    x = std::min<int64_t>(std::max<int64_t>(x, 0), width - 1);
    y = std::min<int64_t>(std::max<int64_t>(y, 0), height - 1);
    return storage[static_cast<size_t>(y)][static_cast<size_t>(x)];
  }
};

// Reference upsampling of one plane by (hf, vf): replication, or the
// triangle filter (3/4 nearer, 1/4 farther, alternating rounding bias) when
// fancy is set and the factor is 2.
inline int reference_sample(const plane &p, int hf, int vf, bool fancy, uint32_t x, uint32_t y) {
  if (!fancy) return p.at(x / hf, y / vf);
  int64_t j = x / 2, r = y / vf;
  auto column = [&](int64_t col) {
    if (vf == 1) return p.at(col, r);
    int64_t far_row = (y % 2 == 0) ? r - 1 : r + 1;
    return 3 * p.at(col, r) + p.at(col, far_row);
  };
  int64_t far_col = (x % 2 == 0) ? j - 1 : j + 1;
  int sum = 3 * column(j) + column(far_col);
  if (vf == 1) return (sum + ((x % 2 == 0) ? 1 : 2)) >> 2;
  return (sum + ((x % 2 == 0) ? 8 : 7)) >> 4;
}

}  // namespace output_fixture

#endif
