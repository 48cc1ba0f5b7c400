// The coefficient controller's single-pass mode, driven with a stand-in
// inverse DCT that records which blocks reach it and where.
#include <gtest/gtest.h>

#include <cstring>

#include "support/jpeg_builder.h"

using namespace testing_support;

namespace {

int transforms = 0;
int blocks_with_ac = 0;

// Fills the output area with the low byte of the block's DC value.
void record_dc(jpeg_decompressor *, jpeg_component *comp, const coef *coefs, sample_array rows,
               uint32_t col) {
  transforms++;
  for (int k = 1; k < 64; k++)
    if (coefs[k] != 0) {
      blocks_with_ac++;
      break;
    }
  int n = comp->dct_scaled_size;
  for (int y = 0; y < n; y++) std::memset(rows[y] + col, coefs[0] & 0xFF, static_cast<size_t>(n));
}

TEST(CoefController, SinglePassTransformsRealBlocksOnly) {
  coef_image img = make_ycc420(50, 35, 17);  // dummy blocks right and below
  for (auto &plane : img.planes)
    for (auto &b : plane.blocks) b[0] = static_cast<int16_t>(b[0] & 0x7F);
  std::vector<uint8_t> jpeg = build_sequential(img);
  struct variant {
    const char *name;
    bool chroma_needed;
    int scale;  // block size of the output
  };
  for (const variant &v : {variant{"all components", true, 8}, variant{"luma only", false, 8},
                           variant{"one eighth", true, 1}}) {
    SCOPED_TRACE(v.name);
    bool chroma_needed = v.chroma_needed;
    const uint32_t n = static_cast<uint32_t>(v.scale);
    for (feed how : {feed::whole, feed::one_byte_suspending}) {
      error_recorder errors;
      jpeg_decompressor d;
      std::memset(&d, 0, sizeof d);
      d.error_handler = &errors.handler;
      jpeg_create_decompress(&d);
      memory_source src(jpeg, how == feed::whole ? SIZE_MAX : 1, how != feed::whole);
      src.install(&d);
      while (jpeg_read_header(&d, 1) == READ_SUSPENDED) {
      }
      ASSERT_FALSE(jpeg_has_multiple_scans(&d));
      for (int ci = 1; ci < 3; ci++) d.components[ci].component_needed = chroma_needed;
      // What the output setup does for a scaled image.
      d.min_dct_scaled_size = v.scale;
      for (int ci = 0; ci < 3; ci++) d.components[ci].dct_scaled_size = v.scale;

      jinit_huff_decoder(&d);
      jinit_d_coef_controller(&d, 0);
      inverse_dct idct{};
      for (auto &fn : idct.inverse_dct_fn) fn = record_dc;
      d.inverse_dct = &idct;
      jpeg_common *common = reinterpret_cast<jpeg_common *>(&d);
      d.memory->realize_virtual_arrays(common);
      d.input_controller->start_input_pass(&d);
      d.coef_buffer->start_output_pass(&d);
      EXPECT_EQ(d.coef_buffer->full_image_arrays, nullptr);
      EXPECT_EQ(d.coef_buffer->absorb_scan_data(&d), READ_SUSPENDED);  // input goes with output

      // One iMCU row of output per call, into buffers as wide as whole MCUs.
      sample_array rows[3];
      for (int ci = 0; ci < 3; ci++)
        rows[ci] = d.memory->alloc_sample_array(common, POOL_IMAGE, img.planes[ci].padded_width * n,
                                                static_cast<uint32_t>(d.components[ci].v_sampling) * n);
      std::vector<std::vector<uint8_t>> pixels(3);
      transforms = 0;
      blocks_with_ac = 0;
      int result = ROW_COMPLETED;
      for (uint32_t row = 0; row < d.total_imcu_rows; row++) {
        for (int ci = 0; ci < 3; ci++)
          for (uint32_t y = 0; y < static_cast<uint32_t>(d.components[ci].v_sampling) * n; y++)
            std::memset(rows[ci][y], 0xEE, img.planes[ci].padded_width * n);
        while ((result = d.coef_buffer->decompress_imcu_row(&d, rows)) == READ_SUSPENDED) {
        }
        for (int ci = 0; ci < 3; ci++)
          for (uint32_t y = 0; y < static_cast<uint32_t>(d.components[ci].v_sampling) * n; y++)
            pixels[ci].insert(pixels[ci].end(), rows[ci][y], rows[ci][y] + img.planes[ci].padded_width * n);
      }
      EXPECT_EQ(result, SCAN_COMPLETED);
      EXPECT_EQ(d.output_imcu_row, d.total_imcu_rows);

      // Real blocks carry their DC; dummy blocks and unneeded components
      // were never transformed.
      int expected_transforms = 0;
      for (int ci = 0; ci < 3; ci++) {
        const coef_plane &p = img.planes[ci];
        bool needed = ci == 0 || chroma_needed;
        uint32_t width = p.padded_width * n;
        for (uint32_t br = 0; br < p.padded_height; br++) {
          for (uint32_t bc = 0; bc < p.padded_width; bc++) {
            bool real = needed && br < p.height_in_blocks && bc < p.width_in_blocks;
            expected_transforms += real;
            uint8_t want = real ? static_cast<uint8_t>(p.at(br, bc)[0] & 0xFF) : 0xEE;
            EXPECT_EQ(pixels[ci][(size_t{br} * n + n / 2) * width + bc * n + n / 2], want)
                << "component " << ci << " block " << br << "," << bc;
          }
        }
      }
      EXPECT_EQ(transforms, expected_transforms);
      // At 1/8 size only the DC coefficients are stored.
      if (v.scale == 1) {
        EXPECT_EQ(blocks_with_ac, 0);
      } else {
        EXPECT_GT(blocks_with_ac, 0);
      }
      EXPECT_TRUE(errors.warnings.empty());
      jpeg_destroy_decompress(&d);
    }
  }
}

TEST(CoefController, FullImageArraysKeepEveryCoefficient) {
  // Multi-pass mode set up as for buffered-image output at 1/8 size with
  // only luma needed: the arrays still get every coefficient, since they
  // may be handed out for transcoding.
  coef_image img = make_ycc420(40, 24, 19);
  std::vector<uint8_t> jpeg = build_sequential(img, {}, {{0}, {1, 2}});
  error_recorder errors;
  jpeg_decompressor d;
  std::memset(&d, 0, sizeof d);
  d.error_handler = &errors.handler;
  jpeg_create_decompress(&d);
  memory_source src(jpeg);
  src.install(&d);
  ASSERT_EQ(jpeg_read_header(&d, 1), READ_HEADER_OK);
  d.min_dct_scaled_size = 1;
  for (int ci = 0; ci < 3; ci++) {
    d.components[ci].dct_scaled_size = 1;
    d.components[ci].component_needed = ci == 0;
  }
  jinit_huff_decoder(&d);
  jinit_d_coef_controller(&d, 1);
  jpeg_common *common = reinterpret_cast<jpeg_common *>(&d);
  d.memory->realize_virtual_arrays(common);
  d.input_controller->start_input_pass(&d);
  int result;
  while ((result = d.input_controller->consume_input(&d)) != REACHED_EOI) ASSERT_NE(result, READ_SUSPENDED);
  for (int ci = 0; ci < 3; ci++) {
    const coef_plane &p = img.planes[ci];
    for (uint32_t r = 0; r < p.height_in_blocks; r++) {
      block_array row = d.memory->access_virtual_block_array(
          common, d.coef_buffer->full_image_arrays[ci], r, 1, 0);
      for (uint32_t c = 0; c < p.width_in_blocks; c++)
        ASSERT_EQ(std::memcmp(row[0][c], p.at(r, c).data(), sizeof(coef_block)), 0)
            << ci << " " << r << "," << c;
    }
  }
  jpeg_destroy_decompress(&d);
}

}  // namespace
