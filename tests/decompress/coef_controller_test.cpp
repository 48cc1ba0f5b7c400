// The coefficient controller's single-pass mode, driven with a stand-in
// inverse DCT that records which blocks reach it and where.
#include <gtest/gtest.h>

#include <cstring>

#include "support/jpeg_builder.h"

using namespace testing_support;

namespace {

int transforms = 0;

// Fills the 8x8 output area with the low byte of the block's DC value.
void record_dc(jpeg_decompressor *, jpeg_component *, const coef *coefs, sample_array rows,
               uint32_t col) {
  transforms++;
  for (int y = 0; y < 8; y++) std::memset(rows[y] + col, coefs[0] & 0xFF, 8);
}

TEST(CoefController, SinglePassTransformsRealBlocksOnly) {
  coef_image img = make_ycc420(50, 35, 17);  // dummy blocks right and below
  for (auto &plane : img.planes)
    for (auto &b : plane.blocks) b[0] = static_cast<int16_t>(b[0] & 0x7F);
  std::vector<uint8_t> jpeg = build_sequential(img);
  for (bool chroma_needed : {true, false}) {
    SCOPED_TRACE(chroma_needed ? "all components" : "luma only");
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
        rows[ci] = d.memory->alloc_sample_array(common, POOL_IMAGE, img.planes[ci].padded_width * 8,
                                                static_cast<uint32_t>(d.components[ci].v_sampling) * 8);
      std::vector<std::vector<uint8_t>> pixels(3);
      transforms = 0;
      int result = ROW_COMPLETED;
      for (uint32_t row = 0; row < d.total_imcu_rows; row++) {
        for (int ci = 0; ci < 3; ci++)
          for (uint32_t y = 0; y < static_cast<uint32_t>(d.components[ci].v_sampling) * 8; y++)
            std::memset(rows[ci][y], 0xEE, img.planes[ci].padded_width * 8);
        while ((result = d.coef_buffer->decompress_imcu_row(&d, rows)) == READ_SUSPENDED) {
        }
        for (int ci = 0; ci < 3; ci++)
          for (uint32_t y = 0; y < static_cast<uint32_t>(d.components[ci].v_sampling) * 8; y++)
            pixels[ci].insert(pixels[ci].end(), rows[ci][y], rows[ci][y] + img.planes[ci].padded_width * 8);
      }
      EXPECT_EQ(result, SCAN_COMPLETED);
      EXPECT_EQ(d.output_imcu_row, d.total_imcu_rows);

      // Real blocks carry their DC; dummy blocks and unneeded components
      // were never transformed.
      int expected_transforms = 0;
      for (int ci = 0; ci < 3; ci++) {
        const coef_plane &p = img.planes[ci];
        bool needed = ci == 0 || chroma_needed;
        uint32_t width = p.padded_width * 8;
        for (uint32_t br = 0; br < p.padded_height; br++) {
          for (uint32_t bc = 0; bc < p.padded_width; bc++) {
            bool real = needed && br < p.height_in_blocks && bc < p.width_in_blocks;
            expected_transforms += real;
            uint8_t want = real ? static_cast<uint8_t>(p.at(br, bc)[0] & 0xFF) : 0xEE;
            EXPECT_EQ(pixels[ci][(size_t{br} * 8 + 3) * width + bc * 8 + 4], want)
                << "component " << ci << " block " << br << "," << bc;
          }
        }
      }
      EXPECT_EQ(transforms, expected_transforms);
      EXPECT_TRUE(errors.warnings.empty());
      jpeg_destroy_decompress(&d);
    }
  }
}

}  // namespace
