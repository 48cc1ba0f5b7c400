// Upsampling (separate and merged) and colour deconversion.
#include <gtest/gtest.h>

#include <cmath>

#include "output_fixture.h"

using output_fixture::plane;
using output_fixture::record;
using output_fixture::reference_sample;
using output_fixture::sampling;

namespace {

// Pulls every output row through the upsampler's `upsample`, feeding whole
// planes and advancing the row-group counter as the upsampler asks. Reads
// `chunk` rows per call at most.
std::vector<std::vector<sample>> run_upsampler(record &r, std::vector<plane> &planes,
                                               uint32_t chunk) {
  jpeg_decompressor &d = r.d;
  std::vector<sample_array> image;
  for (plane &p : planes) image.push_back(p.rows);
  uint32_t row_bytes = d.output_width * static_cast<uint32_t>(d.output_components);
  // Two spare rows and eight spare bytes per row are allocated and trimmed before returning. Only
  // the output_height by row_bytes area reaches the comparison.
  std::vector<std::vector<sample>> out(d.output_height + 2, std::vector<sample>(row_bytes + 8, 0));
  std::vector<sample_row> rows;
  for (auto &o : out) rows.push_back(o.data());
  uint32_t group = 0, produced = 0;
  int guard = 0;
  // guard caps the loop at 100000 calls. An upsampler that stops making progress then fails the
  // check below instead of hanging the test.
  while (produced < d.output_height && guard++ < 100000) {
    // Lets at most chunk new rows in per call. For example, chunk 3 with 27 of 29 rows produced
    // gives min(30, 29) = 29.
    uint32_t available = std::min(produced + chunk, d.output_height);
    // A row-group limit of 1000000 means the whole planes are always offered, so only `available`
    // limits each call.
    d.upsampler->upsample(&d, image.data(), &group, 1000000, rows.data(), &produced, available);
  }
  EXPECT_EQ(produced, d.output_height);
  out.resize(d.output_height);
  for (auto &o : out) o.resize(row_bytes);
  return out;
}

// Makes one plane per component at its downsampled size, with room for 16 rows past the
// block-aligned height; two block rows, for example, give 32 rows. The last argument, 7 + ci,
// differs for each component.
std::vector<plane> planes_for(record &r) {
  std::vector<plane> planes;
  for (int ci = 0; ci < r.d.component_count; ci++) {
    jpeg_component &c = r.d.components[ci];
    uint32_t padded = c.height_in_blocks * 8 + 16;
    planes.emplace_back(c.downsampled_width, c.downsampled_height, padded, 7 + ci);
  }
  return planes;
}

TEST(Upsampler, EverySamplingCombinationMatchesTheReference) {
  struct combo {
    std::vector<sampling> factors;
    uint32_t width, height;
    bool fancy;
    bool wants_context;
  } combos[] = {
      {{{2, 2}, {1, 1}, {1, 1}}, 37, 29, true, true},    // 4:2:0, h2v2 triangle
      {{{2, 2}, {1, 1}, {1, 1}}, 37, 29, false, false},  // 4:2:0 replicated
      {{{2, 1}, {1, 1}, {1, 1}}, 33, 17, true, false},   // 4:2:2, h2v1 triangle
      {{{2, 1}, {1, 1}, {1, 1}}, 33, 17, false, false},
      {{{1, 2}, {1, 1}, {1, 1}}, 20, 21, true, false},   // vertical only: integral
      {{{3, 1}, {1, 1}, {1, 1}}, 40, 9, true, false},    // 3:1 integral
      {{{4, 4}, {2, 2}, {1, 1}}, 45, 38, true, true},    // mixed: h2v2 and integral 4x4
      {{{1, 1}, {1, 1}, {1, 1}}, 13, 11, true, false},   // no upsampling at all
      {{{2, 2}, {1, 1}, {1, 1}}, 3, 5, true, false},     // chroma 2 wide: replication
  };
  for (const combo &c : combos) {
    record r(c.width, c.height, c.factors, CS_YCBCR, CS_YCBCR);
    // The fancy flag must be set before prepare and before either module is created, since
    // wants_context_rows is checked right after creation.
    r.d.fancy_upsampling = c.fancy;
    r.prepare();
    jinit_color_deconverter(&r.d);
    jinit_upsampler(&r.d);
    EXPECT_EQ(r.d.upsampler->wants_context_rows, c.wants_context) << c.width;
    std::vector<plane> planes = planes_for(r);
    // The same planes are rerun after restarting both passes. Chunk sizes 1 and 3 split row groups
    // across calls, while 1000 takes each call whole.
    for (uint32_t chunk : {1u, 3u, 1000u}) {
      r.d.color_deconverter->start_pass(&r.d);
      r.d.upsampler->start_pass(&r.d);
      auto out = run_upsampler(r, planes, chunk);
      int mismatches = 0;
      for (int ci = 0; ci < 3; ci++) {
        // These are the per-component expansion factors. In 4:2:0, luma gets 1x1 and chroma 2x2;
        // in the mixed combo, component 1 gets 2x2 and component 2 gets 4x4.
        int hf = r.d.max_h_sampling / c.factors[ci].h;
        int vf = r.d.max_v_sampling / c.factors[ci].v;
        // The reference uses the triangle filter only for horizontal factor 2, planes wider than 2
        // and vertical factor 1 or 2. The 3x5 combo has 2-wide chroma, so it expects replication,
        // and the 4x4 component expects integral expansion.
        bool fancy = c.fancy && hf == 2 && planes[ci].width > 2 && (vf == 1 || vf == 2);
        for (uint32_t y = 0; y < r.d.output_height; y++)
          for (uint32_t x = 0; x < r.d.output_width; x++)
            if (out[y][3 * x + ci] != reference_sample(planes[ci], hf, vf, fancy, x, y))
              mismatches++;
      }
      EXPECT_EQ(mismatches, 0) << "width " << c.width << " fancy " << c.fancy << " chunk "
                               << chunk;
    }
  }
}

TEST(Upsampler, TriangleFilterOnAShortRow) {
  // Width 6 at 2:1 horizontally gives chroma rows 3 samples wide. Only the first Cb row is
  // overwritten with known values.
  record r(6, 1, {{2, 1}, {1, 1}, {1, 1}}, CS_YCBCR, CS_YCBCR);
  r.prepare();
  jinit_color_deconverter(&r.d);
  jinit_upsampler(&r.d);
  std::vector<plane> planes = planes_for(r);
  const sample row[3] = {10, 20, 30};
  std::memcpy(planes[1].rows[0], row, 3);
  r.d.color_deconverter->start_pass(&r.d);
  r.d.upsampler->start_pass(&r.d);
  auto out = run_upsampler(r, planes, 1);
  std::vector<int> got;
  for (int x = 0; x < 6; x++) got.push_back(out[0][3 * x + 1]);
  // Interior outputs are (3*near + far + bias)/4, with the bias alternating 2 and 1. For example,
  // (3*10+20+2)/4 = 13 and (3*20+10+1)/4 = 17, while the two ends copy 10 and 30.
  EXPECT_EQ(got, (std::vector<int>{10, 13, 17, 23, 27, 30}));
}

TEST(Upsampler, RefusesWhatItCannotDo) {
  {
    // Luma 3 against Cb 2 horizontally is a 3:2 ratio with no whole-number factor, and
    // jinit_upsampler refuses it with code 38.
    record r(30, 30, {{3, 1}, {2, 1}, {1, 1}}, CS_YCBCR, CS_YCBCR);  // 3:2
    r.prepare();
    jinit_color_deconverter(&r.d);
    EXPECT_EQ(r.error_of([&] { jinit_upsampler(&r.d); }), 38);
  }
  {
    record r(30, 30, {{2, 2}, {1, 1}, {1, 1}}, CS_YCBCR, CS_YCBCR);
    // With ccir601_sampling set, jinit_upsampler fails with code 25 even though no colour
    // deconverter was created first.
    r.d.ccir601_sampling = 1;
    r.prepare();
    EXPECT_EQ(r.error_of([&] { jinit_upsampler(&r.d); }), 25);
  }
  {
    // At 1/8 scale there is no room for context rows: plain replication.
    record r(64, 64, {{2, 2}, {1, 1}, {1, 1}}, CS_YCBCR, CS_RGB);
    // A denominator of 8 selects 1/8 scaling, where the expectation is that no context rows are
    // requested.
    r.d.scale_denominator = 8;
    r.prepare();
    jinit_color_deconverter(&r.d);
    jinit_upsampler(&r.d);
    EXPECT_EQ(r.d.upsampler->wants_context_rows, 0);
  }
}

// ---- colour deconversion ----

TEST(ColorDeconverter, PairingsAndComponentCounts) {
  // Rows with error 0 must succeed. output_components is checked only for those, and chroma_needed
  // only when there are three components.
  struct pairing {
    color_space coded, out;
    int components;
    int error;             // fatal code, or 0
    int output_components;
    bool chroma_needed;
  } pairings[] = {
      {CS_YCBCR, CS_RGB, 3, 0, 3, true},         {CS_YCBCR, CS_GRAYSCALE, 3, 0, 1, false},
      {CS_GRAYSCALE, CS_GRAYSCALE, 1, 0, 1, true}, {CS_GRAYSCALE, CS_RGB, 1, 0, 3, true},
      {CS_RGB, CS_RGB, 3, 0, 3, true},           {CS_YCCK, CS_CMYK, 4, 0, 4, true},
      {CS_CMYK, CS_CMYK, 4, 0, 4, true},         {CS_YCBCR, CS_YCBCR, 3, 0, 3, true},
      {CS_UNKNOWN, CS_UNKNOWN, 2, 0, 2, true},   {CS_CMYK, CS_RGB, 4, 27, 0, true},
      {CS_RGB, CS_GRAYSCALE, 3, 27, 0, true},    {CS_YCBCR, CS_CMYK, 3, 27, 0, true},
      {CS_YCBCR, CS_RGB, 4, 10, 0, true},        {CS_GRAYSCALE, CS_GRAYSCALE, 3, 10, 0, true},
      {CS_CMYK, CS_CMYK, 3, 10, 0, true},
  };
  // Every pairing uses all-1x1 sampling, so only the colour spaces and component count vary.
  for (const pairing &p : pairings) {
    std::vector<sampling> f(static_cast<size_t>(p.components), sampling{1, 1});
    record r(8, 8, f, p.coded, p.out);
    r.prepare();
    int err = r.error_of([&] { jinit_color_deconverter(&r.d); });
    EXPECT_EQ(err, p.error) << p.coded << "->" << p.out << " n=" << p.components;
    if (err != 0) continue;
    EXPECT_EQ(r.d.output_color_components, p.output_components);
    if (p.components == 3) {
      // Only YCbCr to grayscale leaves component 1 unneeded, since that output uses luma alone;
      // every other 3-component pairing keeps it.
      EXPECT_EQ(r.d.components[1].component_needed != 0, p.chroma_needed);
    }
  }
}

// Converts one row of n pixels given as component planes.
std::vector<int> convert(color_space coded, color_space out,
                         const std::vector<std::vector<sample>> &components) {
  // Each component becomes a one-row array, copied so its rows can be passed as mutable pointers.
  // The output row holds n * output_color_components interleaved samples.
  std::vector<sampling> f(components.size(), sampling{1, 1});
  uint32_t n = static_cast<uint32_t>(components[0].size());
  record r(n, 1, f, coded, out);
  r.prepare();
  jinit_color_deconverter(&r.d);
  std::vector<std::vector<sample>> copies = components;
  std::vector<sample_row> rows;
  for (auto &c : copies) rows.push_back(c.data());
  std::vector<sample_array> image;
  for (auto &row : rows) image.push_back(&row);
  std::vector<sample> pixels(n * static_cast<uint32_t>(r.d.output_color_components));
  sample_row out_row = pixels.data();
  r.d.color_deconverter->convert_rows(&r.d, image.data(), 0, &out_row, 1);
  return std::vector<int>(pixels.begin(), pixels.end());
}

TEST(ColorDeconverter, YccToRgbFollowsTheJfifEquations) {
  // All (cb, cr) pairs on a grid, three luma levels.
  std::vector<std::vector<sample>> ycc(3);
  // Three luma levels times 52 Cb values times 86 Cr values make 13416 pixels, all in one row.
  for (int y : {0, 128, 255})
    for (int cb = 0; cb < 256; cb += 5)
      for (int cr = 0; cr < 256; cr += 3) {
        ycc[0].push_back(static_cast<sample>(y));
        ycc[1].push_back(static_cast<sample>(cb));
        ycc[2].push_back(static_cast<sample>(cr));
      }
  std::vector<int> rgb = convert(CS_YCBCR, CS_RGB, ycc);
  // The YCCK input reuses Cb as K, so the value K must pass through as is known.
  std::vector<int> cmyk = convert(CS_YCCK, CS_CMYK, {ycc[0], ycc[1], ycc[2], ycc[1]});
  int worst = 0;
  for (size_t i = 0; i < ycc[0].size(); i++) {
    double y = ycc[0][i], cb = ycc[1][i] - 128.0, cr = ycc[2][i] - 128.0;
    double expect[3] = {y + 1.402 * cr, y - 0.344136 * cb - 0.714136 * cr, y + 1.772 * cb};
    for (int c = 0; c < 3; c++) {
      // The float reference is rounded and clamped to 0..255, and the converter may differ from it
      // by at most 1.
      double e = std::min(255.0, std::max(0.0, std::round(expect[c])));
      worst = std::max(worst, static_cast<int>(std::fabs(rgb[3 * i + c] - e)));
      // YCCK: the same conversion, inverted; K passes through.
      EXPECT_EQ(cmyk[4 * i + c], 255 - rgb[3 * i + c]) << i;
    }
    EXPECT_EQ(cmyk[4 * i + 3], ycc[1][i]);
  }
  EXPECT_LE(worst, 1);
  // Neutral chroma: R = G = B = Y exactly.
  std::vector<int> grey = convert(CS_YCBCR, CS_RGB, {{0, 77, 255}, {128, 128, 128}, {128, 128, 128}});
  EXPECT_EQ(grey, (std::vector<int>{0, 0, 0, 77, 77, 77, 255, 255, 255}));
}

TEST(ColorDeconverter, CopiesAndInterleaves) {
  EXPECT_EQ(convert(CS_GRAYSCALE, CS_RGB, {{5, 200}}), (std::vector<int>{5, 5, 5, 200, 200, 200}));
  EXPECT_EQ(convert(CS_YCBCR, CS_GRAYSCALE, {{9, 99}, {1, 2}, {3, 4}}), (std::vector<int>{9, 99}));
  // Planar input comes out pixel-interleaved: planes {1,2}, {3,4} and {5,6} give 1,3,5 then 2,4,6.
  EXPECT_EQ(convert(CS_RGB, CS_RGB, {{1, 2}, {3, 4}, {5, 6}}),
            (std::vector<int>{1, 3, 5, 2, 4, 6}));
  EXPECT_EQ(convert(CS_CMYK, CS_CMYK, {{1}, {2}, {3}, {4}}), (std::vector<int>{1, 2, 3, 4}));
}

// ---- merged upsampler ----

TEST(MergedUpsampler, MatchesReplicationPlusConversionAtEveryShape) {
  struct shape {
    int v;
    uint32_t width, height, chunk;
  } shapes[] = {{2, 37, 29, 1000}, {2, 37, 29, 1}, {2, 36, 30, 3}, {1, 35, 9, 1}, {1, 16, 8, 5}};
  for (const shape &s : shapes) {
    std::vector<sampling> f = {{2, s.v}, {1, 1}, {1, 1}};
    record merged(s.width, s.height, f, CS_YCBCR, CS_RGB);
    merged.d.fancy_upsampling = 0;
    merged.prepare();
    ASSERT_TRUE(tessera::merged_upsampler_applies(&merged.d));
    // recommended_rows equals the luma vertical factor, so a full group of 1 or 2 rows is meant to
    // be produced per call.
    EXPECT_EQ(merged.d.recommended_rows, s.v);
    jinit_merged_upsampler(&merged.d);
    merged.d.upsampler->start_pass(&merged.d);

    record plain(s.width, s.height, f, CS_YCBCR, CS_RGB);
    plain.d.fancy_upsampling = 0;
    plain.prepare();
    jinit_color_deconverter(&plain.d);
    jinit_upsampler(&plain.d);
    plain.d.color_deconverter->start_pass(&plain.d);
    plain.d.upsampler->start_pass(&plain.d);

    // Both records share one set of planes, sized from merged. Both records have the same shape,
    // so the planes also fit plain.
    std::vector<plane> planes = planes_for(merged);
    auto a = run_upsampler(merged, planes, s.chunk);
    auto b = run_upsampler(plain, planes, 1000);
    // With fancy upsampling off on both sides, merged output must equal replication plus
    // conversion byte for byte.
    EXPECT_EQ(a, b) << s.width << "x" << s.height << " v" << s.v << " chunk " << s.chunk;
  }
}

TEST(MergedUpsampler, OneRowAtATimeUsesTheSpareRow) {
  record r(8, 4, {{2, 2}, {1, 1}, {1, 1}}, CS_YCBCR, CS_RGB);
  r.d.fancy_upsampling = 0;
  r.prepare();
  jinit_merged_upsampler(&r.d);
  r.d.upsampler->start_pass(&r.d);
  std::vector<plane> planes = planes_for(r);
  std::vector<sample_array> image;
  for (plane &p : planes) image.push_back(p.rows);
  // Four output rows of 24 samples each, that is 8 pixels times 3 components.
  std::vector<sample> rows_storage(4 * 24);
  sample_row rows[4];
  for (int i = 0; i < 4; i++) rows[i] = &rows_storage[24 * i];
  uint32_t group = 0, produced = 0;
  // A limit of 2 row groups with room for only 1 row means only the first row of the two-row group
  // can be emitted.
  r.d.upsampler->upsample(&r.d, image.data(), &group, 2, rows, &produced, 1);
  EXPECT_EQ(produced, 1u);
  EXPECT_EQ(group, 0u);  // the pair's second row waits in the spare row
  // Once there is room, the second row is emitted from the spare row and the row-group counter
  // finally advances.
  r.d.upsampler->upsample(&r.d, image.data(), &group, 2, rows, &produced, 2);
  EXPECT_EQ(produced, 2u);
  EXPECT_EQ(group, 1u);
}

TEST(MergedUpsampler, NoRoomMeansNoRows) {
  // A caller asking for 0 rows gets none, with or without a spare row.
  for (int v : {1, 2}) {
    record r(8, 4, {{2, v}, {1, 1}, {1, 1}}, CS_YCBCR, CS_RGB);
    r.d.fancy_upsampling = 0;
    r.prepare();
    jinit_merged_upsampler(&r.d);
    r.d.upsampler->start_pass(&r.d);
    std::vector<plane> planes = planes_for(r);
    std::vector<sample_array> image;
    for (plane &p : planes) image.push_back(p.rows);
    // The 0x77 fill shows whether any sample was written.
    std::vector<sample> storage(24, 0x77);
    sample_row rows[1] = {storage.data()};
    uint32_t group = 0, produced = 0;
    r.d.upsampler->upsample(&r.d, image.data(), &group, 2, rows, &produced, 0);
    EXPECT_EQ(produced, 0u);
    EXPECT_EQ(group, 0u);
    if (v == 2) {  // now with the pair's second row waiting in the spare row
      r.d.upsampler->upsample(&r.d, image.data(), &group, 2, rows, &produced, 1);
      // Setting produced back to 1 with available 1 leaves no room, so the waiting spare row must
      // not be emitted and produced must stay 1.
      produced = 1;
      r.d.upsampler->upsample(&r.d, image.data(), &group, 2, rows, &produced, 1);
      EXPECT_EQ(produced, 1u);
    } else {
      // With no spare row and no room, not one sample may be written.
      EXPECT_EQ(storage, std::vector<sample>(24, 0x77));
    }
  }
}

}  // namespace
