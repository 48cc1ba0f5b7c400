// The coefficient controller with stand-ins for the forward DCT (which
// copies samples into blocks so every block shows where it came from) and
// the entropy encoder (which records MCUs and can refuse one to act out a
// suspending destination).
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "compress/pipeline_fixture.h"

using pipeline_fixture::compressor;
using pipeline_fixture::factors;
using testing_support::codec_error;

namespace {

using block = std::array<int16_t, 64>;
using mcu = std::vector<block>;

// Samples of component ci at image-wide row y and column x.
uint8_t sample_at(int ci, uint32_t y, uint32_t x) {
  return static_cast<uint8_t>((y * 7 + x * 13 + uint32_t(ci) * 50 + (x * y) % 11) & 0xFF);
}

// A real block holds its samples plus 1 (no AC is ever 0) and 300 per
// component index, so it differs from every dummy and every other block.
void copying_dct(jpeg_compressor *, jpeg_component *comp, sample_array rows, block_row out,
                 uint32_t start_row, uint32_t start_col, uint32_t count) {
  for (uint32_t b = 0; b < count; b++)
    for (int k = 0; k < 64; k++)
      out[b][k] = int16_t(rows[start_row + k / 8][start_col + 8 * b + k % 8] + 1 +
                          300 * comp->component_index);
}

struct recording_encoder {
  entropy_encoder pub;
  std::vector<mcu> mcus;
  long calls = 0;
  std::vector<long> refuse_calls;  // call numbers (from 1) that return false
};

jbool record_mcu(jpeg_compressor *c, block_row *blocks) {
  auto *enc = reinterpret_cast<recording_encoder *>(c->entropy_encoder);
  enc->calls++;
  for (long n : enc->refuse_calls)
    if (n == enc->calls) return 0;
  mcu m(c->blocks_in_mcu);
  for (int i = 0; i < c->blocks_in_mcu; i++)
    for (int k = 0; k < 64; k++) m[i][k] = (*blocks[i])[k];
  enc->mcus.push_back(m);
  return 1;
}

struct harness {
  compressor f;
  forward_dct fdct{};
  recording_encoder encoder{};

  harness(uint32_t width, uint32_t height, std::initializer_list<factors> sampling,
          bool full_buffer) {
    f.describe(width, height, CS_UNKNOWN, int(sampling.size()), CS_UNKNOWN, sampling);
    fdct.forward_dct = copying_dct;
    encoder.pub.encode_mcu = record_mcu;
    f.c.forward_dct = &fdct;
    f.c.entropy_encoder = &encoder.pub;
    jinit_c_coef_controller(&f.c, full_buffer);
    f.c.memory->realize_virtual_arrays(tessera::common_of(&f.c));
  }

  // The strips of iMCU row i, as the main controller would pass them.
  std::vector<sample_array> strips(uint32_t imcu_row) {
    std::vector<sample_array> input(f.c.component_count);
    for (int ci = 0; ci < f.c.component_count; ci++) {
      const jpeg_component &comp = f.c.components[ci];
      const uint32_t rows = uint32_t(comp.v_sampling) * 8, width = comp.width_in_blocks * 8;
      input[ci] = f.alloc_rows(width, rows);
      for (uint32_t r = 0; r < rows; r++)
        for (uint32_t x = 0; x < width; x++)
          input[ci][r][x] = sample_at(ci, imcu_row * rows + r, x);
    }
    return input;
  }

  // One pass over the image; a refused row is offered again, as the main
  // controller and the raw-data call do. Returns the refusals seen.
  int pass(buffer_mode mode) {
    f.c.coef_buffer->start_pass(&f.c, mode);
    int refusals = 0;
    for (uint32_t row = 0; row < f.c.total_imcu_rows; row++) {
      std::vector<sample_array> input;
      if (mode != BUF_CRANK_DEST) input = strips(row);
      while (!f.c.coef_buffer->compress_imcu_row(&f.c, input.empty() ? nullptr : input.data())) {
        if (++refusals > 1000) return refusals;
      }
    }
    return refusals;
  }
};

// What the scan must contain: real blocks copied from the samples, and for
// every position outside the component, a dummy with zero AC and the DC of
// the block before it in the MCU.
std::vector<mcu> expected_mcus(const jpeg_compressor &c) {
  std::vector<mcu> result;
  for (uint32_t my = 0; my < c.mcu_rows_in_scan; my++)
    for (uint32_t mx = 0; mx < c.mcus_per_row; mx++) {
      mcu m;
      for (int si = 0; si < c.scan_component_count; si++) {
        const jpeg_component &comp = *c.scan_components[si];
        for (int r = 0; r < comp.mcu_height; r++)
          for (int b = 0; b < comp.mcu_width; b++) {
            const uint32_t by = my * uint32_t(comp.mcu_height) + uint32_t(r);
            const uint32_t bx = mx * uint32_t(comp.mcu_width) + uint32_t(b);
            block blk{};
            if (by < comp.height_in_blocks && bx < comp.width_in_blocks) {
              for (int k = 0; k < 64; k++)
                blk[k] = int16_t(sample_at(comp.component_index, by * 8 + k / 8, bx * 8 + k % 8) +
                                 1 + 300 * comp.component_index);
            } else {
              blk[0] = m.back()[0];  // never the first block of an MCU
            }
            m.push_back(blk);
          }
      }
      result.push_back(m);
    }
  return result;
}

struct layout {
  uint32_t width, height;
  std::initializer_list<factors> sampling;
};

const layout layouts[] = {
    {24, 24, {{2, 2}, {1, 1}, {1, 1}}},  // one real and one dummy luma block per edge MCU
    {17, 9, {{2, 2}, {1, 1}, {1, 1}}},
    {1, 1, {{2, 2}, {1, 1}, {1, 1}}},
    {9, 9, {{1, 1}}},
    {41, 70, {{4, 2}, {1, 1}, {1, 1}}},  // ten blocks per MCU, the limit
    {50, 33, {{1, 3}, {1, 1}}},
    {100, 3, {{4, 1}, {2, 1}, {1, 1}, {2, 1}}},  // nine blocks per MCU
};

void set_interleaved_scan(jpeg_compressor &c, pipeline_fixture::compressor &f) {
  switch (c.component_count) {
    case 1: f.set_scan({0}); break;
    case 2: f.set_scan({0, 1}); break;
    case 3: f.set_scan({0, 1, 2}); break;
    default: f.set_scan({0, 1, 2, 3}); break;
  }
}

TEST(CoefController, SinglePassBuildsMcusWithDummies) {
  for (const layout &l : layouts) {
    SCOPED_TRACE(testing::Message() << l.width << "x" << l.height);
    harness h(l.width, l.height, l.sampling, false);
    set_interleaved_scan(h.f.c, h.f);
    EXPECT_EQ(h.pass(BUF_PASS_THRU), 0);
    EXPECT_EQ(h.encoder.mcus, expected_mcus(h.f.c));
  }
}

// The main pass of multi-pass compression saves every block and outputs the
// first scan exactly as single-pass compression does; later passes replay
// the saved blocks for any scan, coding only real blocks when a scan holds
// one component.
TEST(CoefController, FullBufferSavesAndReplays) {
  for (const layout &l : layouts) {
    SCOPED_TRACE(testing::Message() << l.width << "x" << l.height);
    harness h(l.width, l.height, l.sampling, true);
    set_interleaved_scan(h.f.c, h.f);
    h.pass(BUF_SAVE_AND_PASS);
    const std::vector<mcu> first = expected_mcus(h.f.c);
    EXPECT_EQ(h.encoder.mcus, first);

    // Replaying the interleaved scan gives the same MCUs again.
    h.encoder.mcus.clear();
    h.pass(BUF_CRANK_DEST);
    EXPECT_EQ(h.encoder.mcus, first);

    for (int ci = 0; ci < h.f.c.component_count; ci++) {
      SCOPED_TRACE(ci);
      h.f.set_scan({ci});
      h.encoder.mcus.clear();
      h.pass(BUF_CRANK_DEST);
      const jpeg_component &comp = h.f.c.components[ci];
      EXPECT_EQ(h.encoder.mcus.size(), size_t(comp.width_in_blocks) * comp.height_in_blocks);
      EXPECT_EQ(h.encoder.mcus, expected_mcus(h.f.c));
    }
  }
}

// A lone component with vertical factor 2 whose last iMCU row holds one
// block row: a non-interleaved single-pass scan codes just the real rows.
TEST(CoefController, NonInterleavedSinglePassStopsAtLastBlockRow) {
  harness h(20, 23, {{1, 2}}, false);
  h.f.set_scan({0});
  EXPECT_EQ(h.f.c.components[0].height_in_blocks, 3u);
  EXPECT_EQ(h.f.c.components[0].last_row_height, 1);
  h.pass(BUF_PASS_THRU);
  EXPECT_EQ(h.encoder.mcus.size(), 3u * 3u);
  EXPECT_EQ(h.encoder.mcus, expected_mcus(h.f.c));
}

// Refusals anywhere (first MCU, inside an MCU row, at row ends, in the last
// iMCU row, twice in a row) resume at the refused MCU with identical output.
TEST(CoefController, ResumesAfterSuspensionWithIdenticalOutput) {
  for (buffer_mode mode : {BUF_PASS_THRU, BUF_SAVE_AND_PASS}) {
    for (const layout &l : layouts) {
      SCOPED_TRACE(testing::Message() << l.width << "x" << l.height << " mode " << mode);
      harness plain(l.width, l.height, l.sampling, mode != BUF_PASS_THRU);
      set_interleaved_scan(plain.f.c, plain.f);
      plain.pass(mode);

      harness refusing(l.width, l.height, l.sampling, mode != BUF_PASS_THRU);
      set_interleaved_scan(refusing.f.c, refusing.f);
      const long total = long(plain.encoder.mcus.size());
      refusing.encoder.refuse_calls = {1, 2, 4, total / 2 + 3, total + 2};
      int refusals = refusing.pass(mode);
      EXPECT_GE(refusals, 2);
      EXPECT_EQ(refusing.encoder.mcus, plain.encoder.mcus);
    }
  }
}

TEST(CoefController, RefusesModesThatDoNotFitItsForm) {
  struct Case {
    bool full;
    buffer_mode mode;
  } cases[] = {
      {true, BUF_PASS_THRU},   {false, BUF_SAVE_AND_PASS}, {false, BUF_CRANK_DEST},
      {false, BUF_SAVE_SOURCE}, {true, BUF_SAVE_SOURCE},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(testing::Message() << "full " << k.full << " mode " << k.mode);
    harness h(16, 16, {{1, 1}}, k.full);
    h.f.set_scan({0});
    try {
      h.f.c.coef_buffer->start_pass(&h.f.c, k.mode);
      ADD_FAILURE() << "accepted";
    } catch (const codec_error &e) {
      EXPECT_EQ(e.code, 4);
    }
  }
}

}  // namespace
