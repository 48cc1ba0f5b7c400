// Lossless transforms at the coefficient level: every transform against the
// block mapping it promises (partial edge blocks included), the algebra of
// the transforms over whole files, trimming, forced grayscale and the
// refusals.
#include <gtest/gtest.h>

#include <cstring>

#include "frame/internal.h"
#include "transcode_helpers.h"

using transcode_helpers::mirrors_x;
using transcode_helpers::mirrors_y;
using transcode_helpers::transposes;

using namespace testing_support;
using transcode_helpers::options;
using transcode_helpers::transcode;

namespace {

constexpr int ALL_TRANSFORMS[] = {TRANSFORM_FLIP_H,     TRANSFORM_FLIP_V,  TRANSFORM_TRANSPOSE,
                                  TRANSFORM_TRANSVERSE, TRANSFORM_ROT_90,  TRANSFORM_ROT_180,
                                  TRANSFORM_ROT_270};

const char *name_of(int t) {
  static const char *const names[] = {"none",       "flip-h", "flip-v",  "transpose",
                                      "transverse", "rot-90", "rot-180", "rot-270"};
  return t >= 0 && t <= 7 ? names[t] : "other";
}


std::vector<component_spec> sampling(int luma_h, int luma_v, int count = 3) {
  std::vector<component_spec> c = {{1, luma_h, luma_v, 0, 0, 0}};
  for (int i = 1; i < count; i++) c.push_back({i + 1, 1, 1, 1, 1, 1});
  return c;
}

std::vector<uint8_t> transformed(const std::vector<uint8_t> &jpeg, int t, bool trim,
                                 bool gray = false) {
  options o;
  o.transform = t;
  o.trim = trim;
  o.force_grayscale = gray;
  auto out = transcode(jpeg, o);
  EXPECT_EQ(out.error, 0) << name_of(t) << ": " << out.error_text;
  return out.bytes;
}

std::array<uint16_t, 64> transposed(const std::array<uint16_t, 64> &q) {
  std::array<uint16_t, 64> t{};
  for (int r = 0; r < 8; r++)
    for (int c = 0; c < 8; c++) t[size_t(8 * c + r)] = q[size_t(8 * r + c)];
  return t;
}

// The destination block at (X, Y) as the transform defines it: columns
// below CW and rows below CH are mirrored, the others keep their place
// (transposed where the transform transposes).
coef_block8 expected_block(const coef_plane &src, int t, uint32_t x, uint32_t y, uint32_t cw,
                           uint32_t ch) {
  const bool mx = mirrors_x(t) && x < cw;
  const bool my = mirrors_y(t) && y < ch;
  const uint32_t ux = mx ? cw - 1 - x : x;
  const uint32_t uy = my ? ch - 1 - y : y;
  const coef_block8 &s = transposes(t) ? src.at(ux, uy) : src.at(uy, ux);
  coef_block8 d{};
  for (int i = 0; i < 8; i++) {
    for (int j = 0; j < 8; j++) {
      int v = transposes(t) ? s[size_t(8 * j + i)] : s[size_t(8 * i + j)];
      if (mx && (j & 1)) v = -v;
      if (my && (i & 1)) v = -v;
      d[size_t(8 * i + j)] = static_cast<int16_t>(v);
    }
  }
  return d;
}

struct layout {
  const char *name;
  uint32_t width, height;
  std::vector<component_spec> components;
};

// Untrimmed and trimmed, each transform moves exactly the blocks it
// promises; partial edge blocks of 4:2:0 and 4:2:2 images stay in place or
// are dropped, never mirrored across the image.
TEST(BlockTransforms, EveryTransformMovesBlocksAsDefined) {
  const layout layouts[] = {
      {"4:2:0 100x60", 100, 60, sampling(2, 2)},
      {"4:2:2 75x43", 75, 43, sampling(2, 1)},
      {"4:4:0 43x75", 43, 75, sampling(1, 2)},
      {"gray 61x37", 61, 37, sampling(1, 1, 1)},
      {"4:2:0 64x48", 64, 48, sampling(2, 2)},
      // Wider and taller than the transposing transforms' tiles, with the
      // mirrored width and height off their boundaries.
      {"4:2:2 700x390", 700, 390, sampling(2, 1)},
  };
  for (const layout &l : layouts) {
    coef_image img = make_coef_image(l.width, l.height, l.components, 21, true);
    std::vector<uint8_t> source = build_sequential(img);
    for (int t : ALL_TRANSFORMS) {
      for (bool trim : {false, true}) {
        SCOPED_TRACE(std::string(l.name) + ", " + name_of(t) + (trim ? ", trimmed" : ""));
        read_result r = transcode_helpers::coefficients_of(transformed(source, t, trim));
        ASSERT_EQ(r.planes.size(), l.components.size());
        int max_h = 1, max_v = 1;
        for (const auto &c : l.components) {
          max_h = std::max(max_h, transposes(t) ? c.v : c.h);
          max_v = std::max(max_v, transposes(t) ? c.h : c.v);
        }
        // Trimming cuts to whole iMCUs exactly where an edge would be mirrored.
        uint32_t w = transposes(t) ? l.height : l.width;
        uint32_t h = transposes(t) ? l.width : l.height;
        const uint32_t imcu_w = 8u * static_cast<uint32_t>(max_h);
        const uint32_t imcu_h = 8u * static_cast<uint32_t>(max_v);
        if (trim && mirrors_x(t) && w >= imcu_w) w -= w % imcu_w;
        if (trim && mirrors_y(t) && h >= imcu_h) h -= h % imcu_h;
        EXPECT_EQ(r.width, w);
        EXPECT_EQ(r.height, h);
        for (size_t ci = 0; ci < r.planes.size(); ci++) {
          const component_spec &c = l.components[ci];
          const uint32_t ch_ = transposes(t) ? static_cast<uint32_t>(c.h) : static_cast<uint32_t>(c.v);
          const uint32_t cw_ = transposes(t) ? static_cast<uint32_t>(c.v) : static_cast<uint32_t>(c.h);
          const uint32_t cw = w / imcu_w * cw_;
          const uint32_t ch = h / imcu_h * ch_;
          const coef_plane &p = r.planes[ci];
          bool ok = true;
          for (uint32_t y = 0; y < p.height_in_blocks && ok; y++) {
            for (uint32_t x = 0; x < p.width_in_blocks && ok; x++) {
              if (p.at(y, x) != expected_block(img.planes[ci], t, x, y, cw, ch)) {
                ADD_FAILURE() << "component " << ci << " block row " << y << " column " << x;
                ok = false;
              }
            }
          }
          const std::array<uint16_t, 64> &q = img.quant_tables[size_t(c.quant_slot)];
          EXPECT_EQ(r.quant[ci], transposes(t) ? transposed(q) : q);
        }
      }
    }
  }
}

// The worked example: 100 x 60 in 4:2:0 has 13 luminance block columns of
// which 12 lie in whole iMCUs; flip-horizontal leaves the 13th in place,
// and trimmed it is dropped with the last 4 pixel columns.
TEST(BlockTransforms, FlipHorizontalOfThePartialExample) {
  coef_image img = make_ycc420(100, 60, 8, false);
  std::vector<uint8_t> source = build_sequential(img);
  read_result plain = transcode_helpers::coefficients_of(transformed(source, TRANSFORM_FLIP_H, false));
  EXPECT_EQ(plain.width, 100u);
  EXPECT_EQ(plain.planes[0].width_in_blocks, 13u);
  for (uint32_t y = 0; y < 8; y++) EXPECT_EQ(plain.planes[0].at(y, 12), img.planes[0].at(y, 12));
  read_result trimmed = transcode_helpers::coefficients_of(transformed(source, TRANSFORM_FLIP_H, true));
  EXPECT_EQ(trimmed.width, 96u);
  EXPECT_EQ(trimmed.height, 60u);
  EXPECT_EQ(trimmed.planes[0].width_in_blocks, 12u);
  EXPECT_EQ(trimmed.planes[1].width_in_blocks, 6u);
}

// Compositions over whole files: the inverse pairs, four quarter turns, and
// the rotations as products of a transpose and flips. With partial edges
// every step trims, so the result is the source's top-left whole-iMCU part.
TEST(BlockTransforms, CompositionsOverFilesAreExact) {
  struct relation {
    const char *name;
    std::vector<int> left, right;
  };
  const relation relations[] = {
      {"flip-h twice", {TRANSFORM_FLIP_H, TRANSFORM_FLIP_H}, {}},
      {"flip-v twice", {TRANSFORM_FLIP_V, TRANSFORM_FLIP_V}, {}},
      {"transpose twice", {TRANSFORM_TRANSPOSE, TRANSFORM_TRANSPOSE}, {}},
      {"transverse twice", {TRANSFORM_TRANSVERSE, TRANSFORM_TRANSVERSE}, {}},
      {"rot-180 twice", {TRANSFORM_ROT_180, TRANSFORM_ROT_180}, {}},
      {"rot-90 four times",
       {TRANSFORM_ROT_90, TRANSFORM_ROT_90, TRANSFORM_ROT_90, TRANSFORM_ROT_90},
       {}},
      {"rot-90 then rot-270", {TRANSFORM_ROT_90, TRANSFORM_ROT_270}, {}},
      {"rot-90 is transpose then flip-h", {TRANSFORM_ROT_90}, {TRANSFORM_TRANSPOSE, TRANSFORM_FLIP_H}},
      {"rot-270 is transpose then flip-v", {TRANSFORM_ROT_270}, {TRANSFORM_TRANSPOSE, TRANSFORM_FLIP_V}},
      {"rot-180 is flip-h then flip-v", {TRANSFORM_ROT_180}, {TRANSFORM_FLIP_H, TRANSFORM_FLIP_V}},
      {"transverse is rot-90 then flip-v", {TRANSFORM_TRANSVERSE}, {TRANSFORM_ROT_90, TRANSFORM_FLIP_V}},
      {"rot-180 is rot-90 twice", {TRANSFORM_ROT_180}, {TRANSFORM_ROT_90, TRANSFORM_ROT_90}},
  };
  const layout layouts[] = {
      {"gray 64x48", 64, 48, sampling(1, 1, 1)},
      {"4:2:0 64x48", 64, 48, sampling(2, 2)},
      {"4:2:2 48x32", 48, 32, sampling(2, 1)},
      {"4:2:0 101x67, trimmed", 101, 67, sampling(2, 2)},
      {"4:2:2 75x43, trimmed", 75, 43, sampling(2, 1)},
  };
  for (const layout &l : layouts) {
    coef_image img = make_coef_image(l.width, l.height, l.components, 33, true);
    std::vector<uint8_t> source = build_sequential(img);
    const bool trim = (l.width % 16) != 0 || (l.height % 16) != 0;
    auto apply = [&](const std::vector<int> &steps) {
      std::vector<uint8_t> bytes = source;
      for (int t : steps) bytes = transformed(bytes, t, trim);
      return transcode_helpers::coefficients_of(bytes);
    };
    for (const relation &rel : relations) {
      SCOPED_TRACE(std::string(l.name) + ": " + rel.name);
      read_result a = apply(rel.left);
      read_result b = apply(rel.right);
      ASSERT_EQ(a.planes.size(), b.planes.size());
      if (rel.right.empty()) {
        // The identity over the kept part of the source.
        EXPECT_LE(a.width, l.width);
        EXPECT_LE(a.height, l.height);
        EXPECT_EQ(a.quant, b.quant);
      } else {
        EXPECT_EQ(a.width, b.width);
        EXPECT_EQ(a.height, b.height);
        EXPECT_EQ(a.quant, b.quant);
      }
      if (trim && rel.right.empty() && rel.left.size() == 4) {
        EXPECT_LT(a.width, l.width);
        EXPECT_LT(a.height, l.height);
      }
      for (size_t ci = 0; ci < a.planes.size(); ci++) {
        std::string where;
        if (!rel.right.empty()) {
          EXPECT_EQ(a.planes[ci].width_in_blocks, b.planes[ci].width_in_blocks);
        }
        EXPECT_TRUE(transcode_helpers::same_blocks(a.planes[ci], b.planes[ci], &where))
            << "component " << ci << ": " << where;
      }
    }
  }
}

// An image narrower than one iMCU has nothing whole to mirror: trimming
// keeps its width and flip-horizontal moves no block.
TEST(BlockTransforms, ImageNarrowerThanAnImcuIsLeftAlone) {
  coef_image img = make_ycc420(12, 40, 4, true);
  read_result r = transcode_helpers::coefficients_of(
      transformed(build_sequential(img), TRANSFORM_FLIP_H, true));
  EXPECT_EQ(r.width, 12u);
  std::string where;
  EXPECT_TRUE(same_coefficients(r.planes, img, false, &where)) << where;
}

TEST(BlockTransforms, CodesOutsideTheRangeActAsNone) {
  coef_image img = make_ycc420(40, 24, 6, true);
  for (int t : {-1, 8, 1000}) {
    options o;
    o.transform = t;
    o.trim = 1;
    auto out = transcode(build_sequential(img), o);
    ASSERT_EQ(out.error, 0) << out.error_text;
    read_result r = transcode_helpers::coefficients_of(out.bytes);
    EXPECT_EQ(r.width, 40u);
    std::string where;
    EXPECT_TRUE(same_coefficients(r.planes, img, false, &where)) << where;
  }
}

// Rotating 4:2:2 gives 4:4:0: the sampling factors and the quantization
// tables are transposed in the frame written.
TEST(BlockTransforms, RotationTransposesSamplingAndTables) {
  coef_image img = make_coef_image(48, 32, sampling(2, 1), 5, false);
  std::vector<uint8_t> out = transformed(build_sequential(img), TRANSFORM_ROT_90, false);
  std::vector<int> h, v;
  header_run run = read_header_only(out, 0, [&](jpeg_decompressor *d) {
    for (int ci = 0; ci < d->component_count; ci++) {
      h.push_back(d->components[ci].h_sampling);
      v.push_back(d->components[ci].v_sampling);
    }
  });
  ASSERT_EQ(run.error, 0);
  EXPECT_EQ(h, (std::vector<int>{1, 1, 1}));
  EXPECT_EQ(v, (std::vector<int>{2, 1, 1}));
  read_result r = transcode_helpers::coefficients_of(out);
  EXPECT_EQ(r.width, 32u);
  EXPECT_EQ(r.height, 48u);
  EXPECT_EQ(r.quant[0], transposed(img.quant_tables[0]));
  EXPECT_EQ(r.quant[1], transposed(img.quant_tables[1]));
}

// Forced grayscale keeps the luminance component alone, with the table slot
// it had, as a JFIF grayscale file; on whole-iMCU sizes its blocks are the
// luminance blocks of the colour result, for every transform.
TEST(BlockTransforms, ForcedGrayscaleWritesTheLuminanceAlone) {
  std::vector<component_spec> comps = {{1, 2, 2, 1, 0, 0}, {2, 1, 1, 0, 1, 1}, {3, 1, 1, 0, 1, 1}};
  coef_image img = make_coef_image(64, 48, comps, 12, true);
  img.quant_tables = {standard_chroma_quant(), standard_luma_quant()};
  std::vector<uint8_t> source = build_sequential(img);
  for (int t = TRANSFORM_NONE; t <= TRANSFORM_ROT_270; t++) {
    SCOPED_TRACE(name_of(t));
    std::vector<uint8_t> gray = transformed(source, t, false, true);
    read_result g = transcode_helpers::coefficients_of(gray);
    read_result colour = transcode_helpers::coefficients_of(transformed(source, t, false));
    ASSERT_EQ(g.planes.size(), 1u);
    EXPECT_EQ(g.coded, CS_GRAYSCALE);
    EXPECT_TRUE(g.jfif);
    EXPECT_FALSE(g.adobe);
    EXPECT_EQ(g.component_ids, std::vector<int>{1});
    EXPECT_EQ(g.quant[0], colour.quant[0]);
    int slot = -1;
    read_header_only(gray, 0, [&](jpeg_decompressor *d) { slot = d->components[0].quant_table_index; });
    EXPECT_EQ(slot, 1);
    std::string where;
    EXPECT_EQ(g.planes[0].width_in_blocks, colour.planes[0].width_in_blocks);
    EXPECT_EQ(g.planes[0].height_in_blocks, colour.planes[0].height_in_blocks);
    EXPECT_TRUE(transcode_helpers::same_blocks(g.planes[0], colour.planes[0], &where)) << where;
  }
}

// Forced grayscale with partial edges: the grayscale iMCU is one block, so
// only the last, partial block column and row stay in place.
TEST(BlockTransforms, ForcedGrayscaleOnOddSizesUsesOneBlockImcus) {
  coef_image img = make_ycc420(101, 67, 13, true);
  std::vector<uint8_t> source = build_sequential(img);
  for (int t : ALL_TRANSFORMS) {
    SCOPED_TRACE(name_of(t));
    read_result r = transcode_helpers::coefficients_of(transformed(source, t, false, true));
    ASSERT_EQ(r.planes.size(), 1u);
    const coef_plane &p = r.planes[0];
    EXPECT_EQ(p.width_in_blocks, transposes(t) ? 9u : 13u);
    EXPECT_EQ(p.height_in_blocks, transposes(t) ? 13u : 9u);
    for (uint32_t y = 0; y < p.height_in_blocks; y++)
      for (uint32_t x = 0; x < p.width_in_blocks; x++)
        ASSERT_EQ(p.at(y, x), expected_block(img.planes[0], t, x, y, r.width / 8, r.height / 8))
            << "row " << y << " column " << x;
  }
}

TEST(BlockTransforms, WorkspaceHoldsOnlyTheComponentsWritten) {
  coef_image img = make_ycc420(101, 67, 13, true);
  std::vector<uint8_t> source = build_sequential(img);
  for (bool gray : {false, true}) {
    options o;
    o.transform = TRANSFORM_ROT_90;
    o.force_grayscale = gray;
    o.before_write = [&](jpeg_decompressor *, jpeg_compressor *c) {
      EXPECT_EQ(c->component_count, gray ? 1 : 3);
    };
    jpeg_transform_request seen{};
    o.after_header = [&](jpeg_decompressor *d) {
      seen.transform = TRANSFORM_ROT_90;
      seen.force_grayscale = gray;
      jtransform_request_workspace(d, &seen);
      ASSERT_NE(seen.workspace, nullptr);
      EXPECT_EQ(seen.component_count, gray ? 1 : 3);
      uint32_t width, rows, access;
      tessera::virtual_block_array_shape(seen.workspace[0], &width, &rows, &access);
      // Luminance of 101 x 67 in 4:2:0: 13 x 9 blocks, rounded to 14 x 10.
      EXPECT_EQ(width, 10u);
      EXPECT_EQ(rows, 14u);
      EXPECT_EQ(access, 2u);
    };
    auto out = transcode(source, o);
    EXPECT_EQ(out.error, 0) << out.error_text;
  }
}

// The refusals: grayscale from a colour space other than YCbCr, from a
// source whose luminance is subsampled (its array would be too small for a
// full-size grayscale image), and once the destination has started.
TEST(BlockTransforms, RefusalsCarryTheirCodes) {
  // Luminance at half size, chroma at full size.
  coef_image small_luma = make_coef_image(
      40, 40, {{1, 1, 1, 0, 0, 0}, {2, 2, 2, 1, 1, 1}, {3, 2, 2, 1, 1, 1}}, 3, false);
  coef_image cmyk = make_coef_image(
      24, 24, {{'C', 1, 1, 0, 0, 0}, {'M', 1, 1, 0, 0, 0}, {'Y', 1, 1, 0, 0, 0}, {'K', 1, 1, 0, 0, 0}},
      3, false);
  build_options adobe;
  adobe.jfif = false;
  adobe.extra_segments.push_back(byte_writer().adobe(0).bytes);
  std::vector<uint8_t> cmyk_file = build_sequential(cmyk, adobe);
  std::vector<uint8_t> ycc_file = build_sequential(make_ycc420(32, 32, 3, false));

  options gray_cmyk;
  gray_cmyk.force_grayscale = true;
  gray_cmyk.transform = TRANSFORM_FLIP_H;
  auto out = transcode(cmyk_file, gray_cmyk);
  EXPECT_EQ(out.error, 27);
  EXPECT_EQ(out.error_text, "Unsupported color conversion request");

  for (int t : {int(TRANSFORM_NONE), int(TRANSFORM_FLIP_H), int(TRANSFORM_ROT_90)}) {
    options gray_small;
    gray_small.force_grayscale = true;
    gray_small.transform = t;
    EXPECT_EQ(transcode(build_sequential(small_luma), gray_small).error, 27) << name_of(t);
  }

  // The same source reaching the parameter adjustment without having asked
  // for grayscale when the workspace was requested.
  {
    error_recorder errors;
    memory_source src(build_sequential(small_luma));
    jpeg_decompressor d{};
    jpeg_compressor c{};
    d.error_handler = &errors.handler;
    c.error_handler = &errors.handler;
    jpeg_create_decompress(&d);
    jpeg_create_compress(&c);
    src.install(&d);
    int code = 0;
    try {
      jpeg_read_header(&d, 1);
      jpeg_transform_request request{};
      request.transform = TRANSFORM_FLIP_V;
      jtransform_request_workspace(&d, &request);
      virt_block_array *arrays = jpeg_read_coefficients(&d);
      jpeg_copy_critical_parameters(&d, &c);
      request.force_grayscale = 1;
      jtransform_adjust_parameters(&d, &c, arrays, &request);
    } catch (const codec_error &e) {
      code = e.code;
    }
    EXPECT_EQ(code, 27);
    jpeg_destroy_compress(&c);
    jpeg_destroy_decompress(&d);
  }

  options late;
  late.after_write = [](jpeg_decompressor *d, jpeg_compressor *c) {
    jpeg_transform_request request{};
    request.force_grayscale = 1;
    jtransform_adjust_parameters(d, c, d->coef_buffer->full_image_arrays, &request);
  };
  out = transcode(ycc_file, late);
  EXPECT_EQ(out.error, 20);
  EXPECT_EQ(out.error_text, "Improper call to JPEG library in state 103");

  // A destination reshaped after writing started no longer fits the arrays.
  options reshaped;
  reshaped.transform = TRANSFORM_ROT_90;
  reshaped.after_write = [](jpeg_decompressor *, jpeg_compressor *c) {
    c->components[0].width_in_blocks += 8;
  };
  EXPECT_EQ(transcode(ycc_file, reshaped).error, 22);
}

// With a memory budget far below the arrays' size the source and workspace
// arrays live in a temporary file; every transform gives the same bytes,
// from sequential and progressive sources (one whose last scan refines the
// DC coefficients alone).
TEST(BlockTransforms, BackingStoreGivesTheSameResult) {
  struct {
    uint32_t width, height;
    int64_t array_bytes;  // luminance alone, twice
  } sizes[] = {{203, 141, int64_t{26} * 18 * 128 * 2}, {611, 389, int64_t{78} * 50 * 128 * 2}};
  const std::vector<scan_spec> dc_refined_last = {{{0, 1, 2}, 0, 0, 0, 1},
                                                  {{0}, 1, 63, 0, 0},
                                                  {{1}, 1, 63, 0, 0},
                                                  {{2}, 1, 63, 0, 0},
                                                  {{0, 1, 2}, 0, 0, 1, 0}};
  for (const auto &size : sizes) {
    coef_image img = make_ycc420(size.width, size.height, 17, true);
    for (int kind = 0; kind < 3; kind++) {
      std::vector<uint8_t> source =
          kind == 0   ? build_sequential(img)
          : kind == 1 ? build_progressive(img, standard_progression(3))
                      : build_progressive(img, dc_refined_last);
      for (int t : ALL_TRANSFORMS) {
        for (bool trim : {false, true}) {
          SCOPED_TRACE(std::to_string(size.width) + ", " + name_of(t) + (trim ? ", trimmed" : "") +
                       ", source " + std::to_string(kind));
          options o;
          o.transform = t;
          o.trim = trim;
          auto in_memory = transcode(source, o);
          o.source_memory_budget = 40000;
          auto spilled = transcode(source, o);
          ASSERT_EQ(spilled.error, 0) << spilled.error_text;
          EXPECT_LT(spilled.source_memory, size.array_bytes);
          EXPECT_EQ(spilled.bytes, in_memory.bytes);
        }
      }
    }
  }
}

// A transposing transform of a spilled image reads each source block once
// and writes each destination block once, whatever the budget: a large
// frame whose scans code nothing but end-of-band runs (a small file)
// moves at most a small multiple of its array through the spill files.
TEST(BlockTransforms, SpilledTranspositionsAreLinear) {
  coef_image img = make_coef_image(4096, 2048, {{1, 1, 1, 0, 0, 0}}, 1, false);
  for (coef_block8 &b : img.planes[0].blocks) b.fill(0);
  build_options zero_runs;
  zero_runs.optimize = true;
  std::vector<uint8_t> source = build_progressive(
      img, {{{0}, 0, 0, 0, 0}, {{0}, 1, 63, 0, 1}, {{0}, 1, 63, 1, 0}}, zero_runs);
  ASSERT_LT(source.size(), 20000u);
  const int64_t array_bytes = int64_t{512} * 256 * 128;
  for (int t : {TRANSFORM_TRANSPOSE, TRANSFORM_TRANSVERSE, TRANSFORM_ROT_90, TRANSFORM_ROT_270}) {
    SCOPED_TRACE(name_of(t));
    int64_t before_read = 0, before_written = 0, after_read = 0, after_written = 0;
    options o;
    o.transform = t;
    o.after_write = [&](jpeg_decompressor *d, jpeg_compressor *) {
      tessera::backing_store_traffic(reinterpret_cast<jpeg_common *>(d), &before_read,
                                     &before_written);
    };
    o.after_finish = [&](jpeg_decompressor *d, virt_block_array *) {
      tessera::backing_store_traffic(reinterpret_cast<jpeg_common *>(d), &after_read,
                                     &after_written);
    };
    auto out = transcode(source, o);
    ASSERT_EQ(out.error, 0) << out.error_text;
    // The source array went to its spill file while decoding.
    EXPECT_GT(before_written, 0);
    EXPECT_LE(after_read - before_read, 2 * array_bytes);
    EXPECT_LE(after_written - before_written, 2 * array_bytes);
    read_result r = transcode_helpers::coefficients_of(out.bytes);
    EXPECT_EQ(r.width, 2048u);
    EXPECT_EQ(r.height, 4096u);
  }
}

}  // namespace
