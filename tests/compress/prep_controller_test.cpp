// The preprocessing and main controllers together, with the real colour
// converter and downsampler and a recording stand-in for the coefficient
// controller: every strip handed on is checked against a reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "compress/pipeline_fixture.h"

using pipeline_fixture::compressor;
using pipeline_fixture::factors;
using testing_support::codec_error;
using testing_support::image;

namespace {

// Records the strips it receives, one plane per component (strips stacked),
// and can refuse a strip once to act out a suspending destination.
struct strip_recorder {
  c_coef_controller pub;
  std::vector<std::vector<std::vector<uint8_t>>> planes;  // [component][row][column]
  int strips = 0;
  bool refuse_each_once = false;
  bool refused_current = false;
  int refusals = 0;
};

jbool record_strip(jpeg_compressor *c, sample_image input) {
  auto *rec = reinterpret_cast<strip_recorder *>(c->coef_buffer);
  if (rec->refuse_each_once && !rec->refused_current) {
    rec->refused_current = true;
    rec->refusals++;
    return 0;
  }
  rec->refused_current = false;
  for (int ci = 0; ci < c->component_count; ci++) {
    const jpeg_component &comp = c->components[ci];
    for (int r = 0; r < comp.v_sampling * 8; r++)
      rec->planes[ci].emplace_back(input[ci][r], input[ci][r] + comp.width_in_blocks * 8);
  }
  rec->strips++;
  return 1;
}

struct pipeline {
  compressor f;
  strip_recorder recorder;

  pipeline(uint32_t width, uint32_t height, std::initializer_list<factors> sampling,
           int smoothing) {
    const int n = static_cast<int>(sampling.size());
    f.describe(width, height, CS_UNKNOWN, n, CS_UNKNOWN, sampling);
    f.c.smoothing_factor = smoothing;
    recorder.pub.compress_imcu_row = record_strip;
    recorder.planes.resize(n);
    f.c.coef_buffer = &recorder.pub;
    jinit_color_converter(&f.c);
    jinit_downsampler(&f.c);
    jinit_c_prep_controller(&f.c, 0);
    jinit_c_main_controller(&f.c, 0);
    f.c.color_converter->start_pass(&f.c);
    f.c.downsampler->start_pass(&f.c);
    f.c.prep_buffer->start_pass(&f.c, BUF_PASS_THRU);
    f.c.main_buffer->start_pass(&f.c, BUF_PASS_THRU);
  }

  // Offers the rows as a caller of the scanline call does: `chunk` at a
  // time, each call starting at the caller's count of accepted rows.
  void feed(image &img, uint32_t chunk) {
    std::vector<sample_row> rows = pipeline_fixture::row_pointers(img);
    uint32_t next = 0;
    int calls = 0;
    while (next < img.height) {
      uint32_t offered = std::min(chunk, img.height - next);
      uint32_t accepted = 0;
      f.c.main_buffer->process_rows(&f.c, rows.data() + next, &accepted, offered);
      next += accepted;
      ASSERT_LT(++calls, 100000) << "no progress";
    }
    // A strip refused at the very end is still pending; one more call with
    // nothing new completes it.
    while (recorder.strips < static_cast<int>(f.c.total_imcu_rows)) {
      uint32_t accepted = 0;
      f.c.main_buffer->process_rows(&f.c, rows.data() + next, &accepted, 0);
      ASSERT_LT(++calls, 100000) << "no progress";
    }
  }
};

struct layout {
  uint32_t width, height;
  std::initializer_list<factors> sampling;
  int smoothing;
};

const layout layouts[] = {
    {17, 9, {{2, 2}, {1, 1}, {1, 1}}, 0},
    {1, 1, {{2, 2}, {1, 1}, {1, 1}}, 0},  // one pixel fills a whole 16x16 iMCU
    {1, 300, {{1, 1}}, 0},
    {2049, 3, {{2, 1}, {1, 1}, {1, 1}}, 0},
    {37, 45, {{4, 2}, {2, 1}, {1, 2}}, 0},
    {30, 70, {{1, 4}, {1, 1}}, 0},
    {17, 9, {{2, 2}, {1, 1}, {1, 1}}, 30},  // both smoothing methods, context rows
    {1, 1, {{2, 2}, {1, 1}, {1, 1}}, 10},
    {40, 37, {{1, 1}}, 100},
    {23, 70, {{2, 2}, {1, 1}, {2, 1}}, 50},  // 2x1 of 2x2 cannot be smoothed
    {33, 150, {{2, 4}, {1, 2}}, 75},         // h2v2 smoothing with two output rows
};

TEST(PrepController, StripsMatchReferenceForEveryFeeding) {
  for (const layout &l : layouts) {
    for (uint32_t chunk : {1u, 7u, 100000u}) {
      SCOPED_TRACE(testing::Message() << l.width << "x" << l.height << " smoothing "
                                      << l.smoothing << " chunk " << chunk);
      const int n = static_cast<int>(l.sampling.size());
      image img = testing_support::make_photo(l.width, l.height, n, 7);
      pipeline p(l.width, l.height, l.sampling, l.smoothing);
      p.feed(img, chunk);
      EXPECT_EQ(p.recorder.strips, static_cast<int>(p.f.c.total_imcu_rows));
      const bool context = p.f.c.downsampler->wants_context_rows != 0;
      EXPECT_EQ(context, l.smoothing != 0);
      for (int ci = 0; ci < n; ci++) {
        auto want = pipeline_fixture::reference_plane(p.f.c, img, ci, context);
        ASSERT_EQ(p.recorder.planes[ci].size(), want.size()) << "component " << ci;
        for (size_t r = 0; r < want.size(); r++)
          ASSERT_EQ(p.recorder.planes[ci][r], want[r]) << "component " << ci << " row " << r;
      }
    }
  }
}

// A refused strip holds the caller's count one row back until it goes
// through; the strips delivered are the same as without refusals.
TEST(MainController, RefusedStripHoldsOneRowBack) {
  for (int smoothing : {0, 40}) {
    SCOPED_TRACE(smoothing);
    image img = testing_support::make_photo(21, 53, 3, 3);
    pipeline plain(21, 53, {{2, 2}, {1, 1}, {1, 1}}, smoothing);
    plain.feed(img, 5);
    pipeline refusing(21, 53, {{2, 2}, {1, 1}, {1, 1}}, smoothing);
    refusing.recorder.refuse_each_once = true;

    // The first refusal, looked at closely: 16 rows (18 with context)
    // complete the first strip, which is refused, so one row less counts.
    std::vector<sample_row> rows = pipeline_fixture::row_pointers(img);
    uint32_t accepted = 0;
    const uint32_t first = smoothing ? 18 : 16;  // context needs the next group too
    refusing.f.c.main_buffer->process_rows(&refusing.f.c, rows.data(), &accepted, first);
    EXPECT_EQ(refusing.recorder.refusals, 1);
    EXPECT_EQ(refusing.recorder.strips, 0);
    EXPECT_EQ(accepted, first - 1);
    // Offered again from there: the pending strip goes through and the
    // held-back row is counted without being converted twice.
    uint32_t again = 0;
    refusing.f.c.main_buffer->process_rows(&refusing.f.c, rows.data() + accepted, &again, 1);
    EXPECT_EQ(again, 1u);
    EXPECT_EQ(refusing.recorder.strips, 1);

    // Then the rest in small calls, each strip refused once.
    pipeline rest(21, 53, {{2, 2}, {1, 1}, {1, 1}}, smoothing);
    rest.recorder.refuse_each_once = true;
    rest.feed(img, 5);
    EXPECT_EQ(rest.recorder.refusals, static_cast<int>(rest.f.c.total_imcu_rows));
    EXPECT_EQ(rest.recorder.planes, plain.recorder.planes);
  }
}

TEST(MainController, RefusesBufferModesAndStaysIdleForRawInput) {
  compressor f;
  f.describe(16, 16, CS_UNKNOWN, 1, CS_UNKNOWN, {{1, 1}});
  jinit_downsampler(&f.c);
  for (auto make : {jinit_c_prep_controller, jinit_c_main_controller}) {
    try {
      make(&f.c, 1);
      ADD_FAILURE() << "full buffer accepted";
    } catch (const codec_error &e) {
      EXPECT_EQ(e.code, 4);
    }
    make(&f.c, 0);
  }
  for (buffer_mode mode : {BUF_SAVE_SOURCE, BUF_CRANK_DEST, BUF_SAVE_AND_PASS}) {
    for (int which = 0; which < 2; which++) {
      try {
        if (which == 0)
          f.c.prep_buffer->start_pass(&f.c, mode);
        else
          f.c.main_buffer->start_pass(&f.c, mode);
        ADD_FAILURE() << "mode " << mode << " accepted";
      } catch (const codec_error &e) {
        EXPECT_EQ(e.code, 4);
      }
    }
  }

  // With raw input the main controller allocates nothing and its start
  // does nothing, whatever the mode.
  compressor raw;
  raw.describe(16, 16, CS_UNKNOWN, 1, CS_UNKNOWN, {{1, 1}});
  raw.c.raw_input = 1;
  jinit_c_main_controller(&raw.c, 1);
  raw.c.main_buffer->start_pass(&raw.c, BUF_CRANK_DEST);
  EXPECT_EQ(raw.c.main_buffer->process_rows, nullptr);
}

}  // namespace
