/*
 * Builds a complete compressed datastream from an 8-bit grayscale or RGB test image by calling the
 * forward DCT, marker writer and entropy encoder directly. compress_with_blocks configures a
 * compressor, works out the largest sampling factors and the MCU grid, then gives each component
 * an edge-replicated sample plane (component_plane) and transforms it into a component_blocks grid
 * padded to whole MCUs. It then picks a scan list, sets the per-scan fields on the compressor and
 * hands the grids to run_scan, which feeds MCUs to the encoder. The stream header goes out before
 * any scan, and the frame header only with the first output scan.
 */
#include "compress/block_pipeline.h"

#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

namespace block_tests {
namespace {

using plane = std::vector<std::vector<uint8_t>>;

// Rounds to nearest, then clamps to 0..255; for example 255.5 rounds to 256 and becomes 255, and
// -0.4 rounds to 0.
uint8_t clamp_round(double v) {
  long r = std::lround(v);
  return static_cast<uint8_t>(r < 0 ? 0 : r > 255 ? 255 : r);
}

// One component's samples at its own resolution, edge-replicated out to
// whole MCUs.
plane component_plane(const testing_support::image &img, int ci, int h, int v, int max_h,
                      int max_v, uint32_t padded_w, uint32_t padded_h) {
  uint32_t full_w = img.width, full_h = img.height;
  plane full(full_h, std::vector<uint8_t>(full_w));
  for (uint32_t y = 0; y < full_h; y++)
    for (uint32_t x = 0; x < full_w; x++) {
      // Samples are interleaved per pixel, so pixel x starts at x times the component count.
      const uint8_t *p = img.row(y) + size_t(x) * img.components;
      // A grayscale image gives the same full plane for any ci.
      if (img.components == 1) {
        full[y][x] = p[0];
        continue;
      }
      double r = p[0], g = p[1], b = p[2];
      // ci chooses Y, Cb or Cr from the BT.601 equations, with 128 added to chroma; pure red gives
      // Cr = 127.5 + 128 = 255.5, which clamp_round limits to 255.
      double value = ci == 0   ? 0.299 * r + 0.587 * g + 0.114 * b
                     : ci == 1 ? -0.168736 * r - 0.331264 * g + 0.5 * b + 128
                               : 0.5 * r - 0.418688 * g - 0.081312 * b + 128;
      full[y][x] = clamp_round(value);
    }
  // Downsampling factors by integer division; with max_h 2 and h 1, each output sample covers 2
  // source columns.
  int fx = max_h / h, fy = max_v / v;
  // The component's real size rounded up; 17 columns with fx 2 give 9.
  uint32_t w = (full_w + fx - 1) / fx, hgt = (full_h + fy - 1) / fy;
  plane out(padded_h, std::vector<uint8_t>(padded_w));
  for (uint32_t y = 0; y < padded_h; y++)
    for (uint32_t x = 0; x < padded_w; x++) {
      // Positions past the component's real edge reuse its last real row or column, replicating
      // the edge out to the padded size.
      uint32_t sy = std::min(y, hgt - 1), sx = std::min(x, w - 1);
      int sum = 0, n = 0;
      // Box average over fx by fy source pixels; indexes past the image clamp to its last row or
      // column, so n is always fx * fy.
      for (int dy = 0; dy < fy; dy++)
        for (int dx = 0; dx < fx; dx++) {
          uint32_t yy = std::min(sy * fy + dy, full_h - 1), xx = std::min(sx * fx + dx, full_w - 1);
          sum += full[yy][xx];
          n++;
        }
      // Rounded mean; four samples summing to 10 give (10 + 2) / 4 = 3.
      out[y][x] = static_cast<uint8_t>((sum + n / 2) / n);
    }
  return out;
}

// Coefficient blocks of one component in a row-major grid padded to whole MCUs; width_in_blocks
// and height_in_blocks count only blocks holding real samples.
struct component_blocks {
  uint32_t width_in_blocks, height_in_blocks;  // of the component itself
  uint32_t padded_width, padded_height;        // in blocks, whole MCUs
  std::vector<std::array<coef, 64>> blocks;
  // The row stride is padded_width, not width_in_blocks.
  coef *at(uint32_t row, uint32_t col) { return blocks[size_t(row) * padded_width + col].data(); }
};

// One pass of the entropy encoder over a scan; gather goes to start_pass, and headers are written
// only when output is set.
void run_scan(jpeg_compressor &c, std::vector<component_blocks> &comps, bool gather,
              bool first_output, bool output) {
  entropy_encoder *enc = c.entropy_encoder;
  enc->start_pass(&c, gather);
  if (output) {
    if (first_output) c.marker_writer->emit_frame_header(&c);
    c.marker_writer->emit_scan_header(&c);
  }
  // A single-component scan has one block per MCU and covers only the real blocks, leaving out the
  // MCU padding.
  if (c.scan_component_count == 1) {
    int ci = c.scan_components[0]->component_index;
    component_blocks &cb = comps[size_t(ci)];
    for (uint32_t row = 0; row < cb.height_in_blocks; row++)
      for (uint32_t col = 0; col < cb.width_in_blocks; col++) {
        block_row mcu[1] = {reinterpret_cast<block_row>(cb.at(row, col))};
        EXPECT_TRUE(enc->encode_mcu(&c, mcu));
      }
  } else {
    // An interleaved scan walks the whole MCU grid, padding included; each component adds
    // v_sampling rows of h_sampling blocks in scan order, matching the mcu_block_owner list the
    // caller builds.
    for (uint32_t my = 0; my < c.mcu_rows_in_scan; my++)
      for (uint32_t mx = 0; mx < c.mcus_per_row; mx++) {
        block_row mcu[MCU_BLOCK_LIMIT];
        int b = 0;
        for (int i = 0; i < c.scan_component_count; i++) {
          const jpeg_component *comp = c.scan_components[i];
          component_blocks &cb = comps[size_t(comp->component_index)];
          for (int yy = 0; yy < comp->v_sampling; yy++)
            for (int xx = 0; xx < comp->h_sampling; xx++)
              mcu[b++] = reinterpret_cast<block_row>(
                  cb.at(my * uint32_t(comp->v_sampling) + uint32_t(yy),
                        mx * uint32_t(comp->h_sampling) + uint32_t(xx)));
        }
        EXPECT_TRUE(enc->encode_mcu(&c, mcu));
      }
  }
  enc->finish_pass(&c);
}

}  // namespace

std::vector<uint8_t> compress_with_blocks(const testing_support::image &img,
                                          const pipeline_options &o) {
  bool color = img.components == 3;
  compressor_record r(color ? CS_RGB : CS_GRAYSCALE, img.components);
  jpeg_compressor &c = r.c;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, o.quality, 1);
  c.dct_method = o.method;
  c.image_width = img.width;
  c.image_height = img.height;
  c.restart_interval = o.restart_interval;
  // Forces luma factors to 1 when subsampling is off; the other components keep the factors
  // jpeg_set_defaults left.
  if (color && !o.subsample) c.components[0].h_sampling = c.components[0].v_sampling = 1;

  int max_h = 1, max_v = 1;
  for (int i = 0; i < c.component_count; i++) {
    // component_index is what run_scan uses to find a component's grid in comps.
    c.components[i].component_index = i;
    max_h = std::max(max_h, c.components[i].h_sampling);
    max_v = std::max(max_v, c.components[i].v_sampling);
  }
  // MCU counts round up; width 17 with max_h 2 gives MCUs 16 pixels wide, so 2 of them.
  uint32_t mcus_x = (img.width + 8 * max_h - 1) / (8 * max_h);
  uint32_t mcus_y = (img.height + 8 * max_v - 1) / (8 * max_v);

  // Samples and coefficients of each component.
  std::vector<component_blocks> comps(size_t(c.component_count));
  jinit_forward_dct(&c);
  c.forward_dct->start_pass(&c);
  for (int ci = 0; ci < c.component_count; ci++) {
    jpeg_component &comp = c.components[ci];
    component_blocks &cb = comps[size_t(ci)];
    // Component width scaled by its factor and rounded up; width 17, h 1, max_h 2 gives 9 samples,
    // so 2 blocks.
    uint32_t w = (img.width * comp.h_sampling + max_h - 1) / max_h;
    uint32_t h = (img.height * comp.v_sampling + max_v - 1) / max_v;
    cb.width_in_blocks = (w + 7) / 8;
    cb.height_in_blocks = (h + 7) / 8;
    // Padded to whole MCUs: with 2 MCUs across, a component with h 1 gets 2 blocks and one with h
    // 2 gets 4.
    cb.padded_width = mcus_x * comp.h_sampling;
    cb.padded_height = mcus_y * comp.v_sampling;
    cb.blocks.assign(size_t(cb.padded_width) * cb.padded_height, {});
    // The plane is 8 samples per padded block in each direction, so the DCT can read every padded
    // block.
    plane samples = component_plane(img, ci, comp.h_sampling, comp.v_sampling, max_h, max_v,
                                    cb.padded_width * 8, cb.padded_height * 8);
    std::vector<sample_row> rows;
    for (auto &row : samples) rows.push_back(row.data());
    // One DCT call per block row, starting at sample row br * 8 and column 0 and covering
    // padded_width blocks.
    for (uint32_t br = 0; br < cb.padded_height; br++)
      c.forward_dct->forward_dct(&c, &comp, rows.data(),
                                 reinterpret_cast<block_row>(cb.at(br, 0)), br * 8, 0,
                                 cb.padded_width);
  }

  std::vector<jpeg_scan_entry> scans;
  if (o.script != nullptr) {
    scans = *o.script;
  } else if (o.progressive) {
    // The simple progression fills c.scan_script, which is copied into scans.
    jpeg_simple_progression(&c);
    scans.assign(c.scan_script, c.scan_script + c.scan_count);
  } else {
    // Without a script or progression: one sequential scan of all components over coefficients 0
    // to 63 with no successive approximation.
    jpeg_scan_entry all{};
    all.component_count = c.component_count;
    for (int i = 0; i < c.component_count; i++) all.component_indexes[i] = i;
    all.spectral_end = 63;
    scans.push_back(all);
  }

  testing_support::memory_destination dest;
  dest.install(&c);
  // The destination is opened before the marker writer emits the stream header into it.
  c.destination->open_output(&c);
  jinit_marker_writer(&c);
  c.marker_writer->emit_stream_header(&c);
  c.progressive_mode = o.progressive ? 1 : 0;
  if (o.progressive)
    jinit_phuff_encoder(&c);
  else
    jinit_huff_encoder(&c);

  for (size_t s = 0; s < scans.size(); s++) {
    const jpeg_scan_entry &e = scans[s];
    c.scan_component_count = e.component_count;
    // mcu_block_owner maps each block of the MCU to its place in scan_components; a 2x2 luma and
    // two 1x1 chroma components give owners 0,0,0,0,1,2.
    c.blocks_in_mcu = 0;
    for (int i = 0; i < e.component_count; i++) {
      jpeg_component *comp = &c.components[e.component_indexes[i]];
      c.scan_components[i] = comp;
      int blocks = e.component_count == 1 ? 1 : comp->h_sampling * comp->v_sampling;
      for (int b = 0; b < blocks; b++) c.mcu_block_owner[c.blocks_in_mcu++] = i;
    }
    // A single-component scan counts its MCUs in the component's real blocks, matching run_scan's
    // loop.
    if (e.component_count == 1) {
      const component_blocks &cb = comps[size_t(e.component_indexes[0])];
      c.mcus_per_row = cb.width_in_blocks;
      c.mcu_rows_in_scan = cb.height_in_blocks;
    } else {
      c.mcus_per_row = mcus_x;
      c.mcu_rows_in_scan = mcus_y;
    }
    c.spectral_start = e.spectral_start;
    c.spectral_end = e.spectral_end;
    c.approx_high = e.approx_high;
    c.approx_low = e.approx_low;

    // DC refinement scans get no gathering pass; every other progressive scan, and every scan when
    // optimize is set, first runs a gathering pass that writes nothing.
    bool dc_refine = o.progressive && e.spectral_start == 0 && e.approx_high != 0;
    if ((o.optimize || o.progressive) && !dc_refine) run_scan(c, comps, true, false, false);
    // The output pass; only the first scan emits the frame header.
    run_scan(c, comps, false, s == 0, true);
  }
  // The end marker is written before the destination is closed, and the collected bytes are
  // returned.
  c.marker_writer->emit_stream_end(&c);
  c.destination->close_output(&c);
  return dest.bytes();
}

}  // namespace block_tests
