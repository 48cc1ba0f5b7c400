// The output side of the coefficient controller over hand-filled
// full-image arrays: which blocks reach the inverse DCT, and the block
// smoothing predictions, exactly.
#include <gtest/gtest.h>

#include <map>

#include "output_fixture.h"

using output_fixture::record;

namespace {

// An inverse DCT that records the coefficients it is handed, by block row
// (counted across calls) and column.
struct capture {
  std::map<std::pair<int, int>, std::array<int, 64>> blocks;
  int row_base = 0;
};
capture *captured = nullptr;

void capture_idct(jpeg_decompressor *, jpeg_component *c, const coef *coefs, sample_array,
                  uint32_t col) {
  std::array<int, 64> b;
  for (int i = 0; i < 64; i++) b[static_cast<size_t>(i)] = coefs[i];
  int bx = static_cast<int>(col) / c->dct_scaled_size;
  int by = captured->row_base;
  while (captured->blocks.count({by, bx})) by++;
  captured->blocks[{by, bx}] = b;
}

struct arrays_env {
  record r;
  input_controller input{};
  inverse_dct idct{};
  jpeg_quant_table quant{};
  int progress[1][64];  // by zigzag position, as the progressive decoder keeps it
  capture cap;
  std::vector<std::vector<sample>> out_rows;
  std::vector<sample_row> out_pointers;
  sample_array out_array = nullptr;

  // One component, blocks_wide x blocks_high blocks, all quantizers q.
  arrays_env(uint32_t blocks_wide, uint32_t blocks_high, uint16_t q)
      : r(blocks_wide * 8, blocks_high * 8, {{1, 1}}, CS_GRAYSCALE, CS_GRAYSCALE) {
    r.prepare();
    r.d.progressive_mode = 1;
    r.d.block_smoothing = 1;
    for (auto &v : quant.values) v = q;
    r.d.components[0].quant_table = &quant;
    for (int &p : progress[0]) p = 0;
    r.d.coef_progress = progress;
    input.eoi_seen = 1;  // everything has arrived
    r.d.input_controller = &input;
    idct.inverse_dct_fn[0] = capture_idct;
    r.d.inverse_dct = &idct;
    r.d.input_scan_number = r.d.output_scan_number = 1;
    r.d.input_imcu_row = r.d.total_imcu_rows;
    jinit_d_coef_controller(&r.d, 1);
    r.d.memory->realize_virtual_arrays(r.common());
    out_rows.assign(8, std::vector<sample>(blocks_wide * 8));
    for (auto &row : out_rows) out_pointers.push_back(row.data());
    out_array = out_pointers.data();
    captured = &cap;
  }
  ~arrays_env() { captured = nullptr; }
  coef_block &block(uint32_t row, uint32_t col) {
    block_array rows = r.d.memory->access_virtual_block_array(
        r.common(), r.d.coef_buffer->full_image_arrays[0], row, 1, 1);
    return rows[0][col];
  }
  // Runs one output pass; returns what each block looked like at the IDCT.
  void run_pass() {
    cap.blocks.clear();
    r.d.coef_buffer->start_output_pass(&r.d);
    for (uint32_t row = 0; row < r.d.total_imcu_rows; row++) {
      cap.row_base = static_cast<int>(row);
      int result = r.d.coef_buffer->decompress_imcu_row(&r.d, &out_array);
      EXPECT_EQ(result, row + 1 < r.d.total_imcu_rows ? ROW_COMPLETED : SCAN_COMPLETED);
    }
  }
  int at(int row, int col, int k) { return cap.blocks.at({row, col})[static_cast<size_t>(k)]; }
};

TEST(BlockSmoothingPredictions, FollowTheDcNeighbourhood) {
  arrays_env env(3, 3, 16);
  // DC values, block rows top to bottom.
  const int dc[3][3] = {{0, 0, 0}, {20, 0, 10}, {100, 0, 0}};
  for (uint32_t y = 0; y < 3; y++)
    for (uint32_t x = 0; x < 3; x++) env.block(y, x)[0] = static_cast<coef>(dc[y][x]);
  env.block(0, 1)[1] = -7;  // already received: never replaced
  env.progress[0][1] = 2;   // AC01 known to Al = 2: predictions clamp to 3
  env.progress[0][2] = -1;  // AC10 (zigzag 2) not received at all: no clamp
  env.run_pass();

  // AC01 from the left and right DC: p = (16*128 + 36*16*(left - right)) / (16*256).
  EXPECT_EQ(env.at(1, 1, 1), 1);   // 20 - 10 = 10 gives 1
  EXPECT_EQ(env.at(1, 0, 1), 3);   // left edge: 20 - 0 = 20 gives 3
  EXPECT_EQ(env.at(1, 2, 1), -1);  // right edge: 0 - 10
  EXPECT_EQ(env.at(2, 0, 1), 3);   // 100 - 0 gives 14, clamped to 2^2 - 1
  EXPECT_EQ(env.at(0, 1, 1), -7);
  EXPECT_EQ(env.at(0, 0, 1), 0);
  // AC10 from the DC above and below, unclamped: bottom row uses itself
  // below. Block (2,0): 36*16*(20 - 100) = -46080 -> -(2048 + 46080) / 4096.
  EXPECT_EQ(env.at(2, 0, 8), -11);
  EXPECT_EQ(env.at(1, 0, 8), -14);  // above 0, below 100: -(2048 + 57600) / 4096
  // Coefficients already exact (A = 0) are left alone.
  EXPECT_EQ(env.at(1, 1, 16), 0);
  EXPECT_EQ(env.at(1, 1, 9), 0);
  EXPECT_EQ(env.at(1, 1, 2), 0);
  // The stored block is untouched: a second pass without smoothing sees it.
  env.r.d.block_smoothing = 0;
  env.run_pass();
  EXPECT_EQ(env.at(1, 1, 1), 0);
  EXPECT_EQ(env.at(2, 0, 8), 0);
}

TEST(BlockSmoothingPredictions, OnlyWhenUseful) {
  struct condition {
    const char *name;
    int progress_dc, progress_ac1;
    bool progressive;
    uint16_t q_at_9;
    bool smoothed;
  } conditions[] = {
      {"all of 1..5 exact", 0, 0, true, 16, false},
      {"no DC yet", -1, 2, true, 16, false},
      {"sequential image", 0, 2, false, 16, false},
      {"a zero quantizer", 0, 2, true, 0, false},
      {"AC01 approximate", 0, 2, true, 16, true},
  };
  for (const condition &c : conditions) {
    arrays_env env(2, 1, 16);
    env.quant.values[9] = c.q_at_9;
    env.r.d.progressive_mode = c.progressive;
    env.progress[0][0] = c.progress_dc;
    env.progress[0][1] = c.progress_ac1;
    env.block(0, 0)[0] = 50;
    env.run_pass();
    EXPECT_EQ(env.at(0, 0, 1) != 0, c.smoothed) << c.name;
  }
}

TEST(BlockSmoothingPredictions, ExtremeValuesStayDefined) {
  // Products of DC differences and quantizers beyond 32 bits: computed in
  // 64 bits, the prediction saturates at the coefficient range.
  arrays_env env(2, 2, 65535);
  env.quant.values[1] = 1;
  env.progress[0][1] = -1;
  env.progress[0][2] = -1;
  env.block(0, 0)[0] = 32767;
  env.block(0, 1)[0] = -32768;
  env.block(1, 0)[0] = -32768;
  env.run_pass();
  EXPECT_EQ(env.at(0, 0, 1), 32767);
  EXPECT_EQ(env.at(0, 1, 1), 32767);  // its left neighbour is far above it
  // AC10: (65535 * 128 + 36 * 65535 * 65535) / (65535 * 256) = 9216.
  EXPECT_EQ(env.at(0, 0, 8), (65535 * 128 + int64_t{36} * 65535 * 65535) / (65535 * 256));
}

TEST(CoefficientOutput, OnlyNeededComponentsAndRealBlocksAreTransformed) {
  arrays_env env(3, 3, 1);
  env.r.d.block_smoothing = 0;
  env.run_pass();
  EXPECT_EQ(env.cap.blocks.size(), 9u);
  env.r.d.components[0].component_needed = 0;
  env.run_pass();
  EXPECT_TRUE(env.cap.blocks.empty());
}

}  // namespace
