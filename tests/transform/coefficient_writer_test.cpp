// Coefficient-level transcoding: rewriting a file as progressive, with
// optimized tables or with restarts keeps every coefficient; the copied
// parameters, the passes run, the edge padding and the refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <iostream>

#include "support/codec_helpers.h"
#include "transcode_helpers.h"

using namespace testing_support;
using transcode_helpers::options;
using transcode_helpers::transcode;

namespace {

// One source to encode: components selects the colour layout noted beside it, luma_h and luma_v
// the luminance sampling factors, and progressive whether the source itself is progressive.
struct source_case {
  const char *name;
  uint32_t width, height;
  int components;  // 1 gray, 3 YCbCr from RGB, 4 CMYK
  int luma_h, luma_v;
  bool progressive;
};

// Most sizes are off the MCU grid; for example 101 x 67 in 4:2:0 is 6 whole 16-pixel MCU columns
// plus 5 pixels, so partial edge MCUs get copied. The last case reads from a progressive source.
const source_case SOURCES[] = {
    {"4:2:0 101x67", 101, 67, 3, 2, 2, false},
    {"4:2:2 75x43", 75, 43, 3, 2, 1, false},
    {"4:4:4 40x24", 40, 24, 3, 1, 1, false},
    {"gray 61x37", 61, 37, 1, 1, 1, false},
    {"CMYK 35x20", 35, 20, 4, 1, 1, false},
    {"progressive 4:2:0 57x83", 57, 83, 3, 2, 2, true},
};

std::vector<uint8_t> make_source(const source_case &s) {
  codec_helpers::encode_options o;
  o.quality = 85;
  o.luma_h = s.luma_h;
  o.luma_v = s.luma_v;
  o.progressive = s.progressive;
  return codec_helpers::library_encode(make_photo(s.width, s.height, s.components, 5), o);
}

// restart_interval and restart_rows are passed straight through to the options; expect_progressive
// is what the rewritten file must report.
struct mode_case {
  const char *name;
  bool progressive, optimize;
  uint32_t restart_interval;
  int restart_rows;
  bool expect_progressive;
};

const mode_case MODES[] = {
    {"standard tables", false, false, 0, 0, false},
    {"optimized", false, true, 0, 0, false},
    {"progressive", true, false, 0, 0, true},
    {"restart interval 5", false, false, 5, 0, false},
    {"restart every row", false, true, 0, 1, false},
    {"progressive with restarts", true, false, 3, 0, true},
};

TEST(Transcoding, EveryModeKeepsEveryCoefficient) {
  for (const source_case &s : SOURCES) {
    std::vector<uint8_t> source = make_source(s);
    // before is the reference: every mode must reproduce its size, coded colour space, component
    // ids, tables and blocks exactly.
    read_result before = transcode_helpers::coefficients_of(source);
    image stb_before;
    // The pixel comparison with the independent decoder runs only for sources it can decode.
    const bool stb_reads = stb_decode(source, &stb_before);
    for (const mode_case &m : MODES) {
      SCOPED_TRACE(std::string(s.name) + ", " + m.name);
      options o;
      o.progressive = m.progressive;
      o.optimize = m.optimize;
      o.restart_interval = m.restart_interval;
      o.restart_rows = m.restart_rows;
      auto out = transcode(source, o);
      ASSERT_EQ(out.error, 0) << out.error_text;
      read_result after = transcode_helpers::coefficients_of(out.bytes);
      EXPECT_EQ(after.progressive, m.expect_progressive);
      EXPECT_EQ(after.width, before.width);
      EXPECT_EQ(after.height, before.height);
      EXPECT_EQ(after.coded, before.coded);
      EXPECT_EQ(after.component_ids, before.component_ids);
      EXPECT_EQ(after.quant, before.quant);
      ASSERT_EQ(after.planes.size(), before.planes.size());
      for (size_t ci = 0; ci < after.planes.size(); ci++) {
        std::string where;
        EXPECT_EQ(after.planes[ci].width_in_blocks, before.planes[ci].width_in_blocks);
        EXPECT_EQ(after.planes[ci].height_in_blocks, before.planes[ci].height_in_blocks);
        EXPECT_TRUE(transcode_helpers::same_blocks(after.planes[ci], before.planes[ci], &where))
            << "component " << ci << ": " << where;
      }
      // Either restart setting must put at least one restart marker into the output.
      if (m.restart_interval != 0 || m.restart_rows != 0) {
        EXPECT_FALSE(find_restart_markers(out.bytes).empty());
      }
      // The independent decoder sees the very same picture.
      if (stb_reads) {
        image stb_after;
        ASSERT_TRUE(stb_decode(out.bytes, &stb_after));
        EXPECT_EQ(stb_after.pixels, stb_before.pixels);
      }
    }
  }
}

// Passes: one output pass for a plain copy, statistics and output for
// optimized tables, two per scan for a progressive script.
TEST(Transcoding, RunsTheExpectedPasses) {
  std::vector<uint8_t> source = make_source(SOURCES[0]);
  struct {
    bool progressive, optimize;
    int passes;
  } cases[] = {{false, false, 1}, {false, true, 2}, {true, false, 20}};
  for (const auto &k : cases) {
    options o;
    o.progressive = k.progressive;
    o.optimize = k.optimize;
    auto out = transcode(source, o);
    ASSERT_EQ(out.error, 0) << out.error_text;
    EXPECT_EQ(out.passes_total, k.passes);
  }
}

TEST(Transcoding, ProgressiveAndOptimizedFilesAreSmallerThanStandardTables) {
  codec_helpers::encode_options e;
  e.quality = 75;
  std::vector<uint8_t> baseline =
      codec_helpers::library_encode(make_photo(640, 480, 3, 11), e);
  options optimized;
  optimized.optimize = true;
  options progressive;
  progressive.progressive = true;
  auto opt = transcode(baseline, optimized);
  auto prog = transcode(baseline, progressive);
  ASSERT_EQ(opt.error, 0);
  ASSERT_EQ(prog.error, 0);
  std::cout << "640x480 4:2:0 quality 75: standard-table baseline " << baseline.size()
            << " bytes, optimized baseline " << opt.bytes.size() << ", progressive "
            << prog.bytes.size() << "\n";
  // The sizes are recorded in the test report as well as printed. The test asserts only that each
  // rewrite is smaller than the standard-table file, not how the two rewrites compare.
  RecordProperty("baseline_bytes", static_cast<int>(baseline.size()));
  RecordProperty("optimized_bytes", static_cast<int>(opt.bytes.size()));
  RecordProperty("progressive_bytes", static_cast<int>(prog.bytes.size()));
  EXPECT_LT(opt.bytes.size(), baseline.size());
  EXPECT_LT(prog.bytes.size(), baseline.size());
}

// Width 17 and height 7 in 4:2:0: luminance has 3 x 1 real blocks in 4 x 2
// MCU places. The padding written is the writer's own (the DC of the block
// before it in the MCU, no AC) whatever the caller's arrays hold there, and
// the caller's arrays are left as they were.
TEST(Transcoding, EdgePaddingIsTheWritersOwnAndSourceArraysStayUntouched) {
  coef_image img = make_ycc420(17, 7, 9, false);
  std::vector<uint8_t> source = build_sequential(img);
  // Walks each component's blocks out to whole multiples of its sampling factors and skips the
  // real blocks. On the padding it either writes 77 into every coefficient or, with check set,
  // expects 77 still there; the array is opened writable only when filling.
  auto fill_padding = [](jpeg_decompressor *d, virt_block_array *arrays, bool check) {
    for (int ci = 0; ci < d->component_count; ci++) {
      const jpeg_component *comp = &d->components[ci];
      // For luminance, a height of 1 block rounded up to v_sampling 2 gives 2 rows, and a width of
      // 3 rounded up to 2 gives 4 columns, so 5 of the 8 blocks are padding.
      const uint32_t rows =
          static_cast<uint32_t>(jround_up(static_cast<int32_t>(comp->height_in_blocks), comp->v_sampling));
      const uint32_t cols =
          static_cast<uint32_t>(jround_up(static_cast<int32_t>(comp->width_in_blocks), comp->h_sampling));
      for (uint32_t r = 0; r < rows; r++) {
        block_array row = d->memory->access_virtual_block_array(
            reinterpret_cast<jpeg_common *>(d), arrays[ci], r, 1, check ? 0 : 1);
        for (uint32_t c = 0; c < cols; c++) {
          if (r < comp->height_in_blocks && c < comp->width_in_blocks) continue;
          for (int k = 0; k < BLOCK_COEFS; k++) {
            if (check)
              EXPECT_EQ(row[0][c][k], 77) << "component " << ci << " row " << r << " col " << c;
            else
              row[0][c][k] = 77;
          }
        }
      }
    }
  };
  virt_block_array *arrays = nullptr;
  options o;
  // 77 is planted in the source arrays before the writer starts. after_finish must get the same
  // array list back and still find 77 there, so the padding in the file did not come from these
  // arrays and they were left unchanged.
  o.before_write = [&](jpeg_decompressor *d, jpeg_compressor *) {
    arrays = d->coef_buffer->full_image_arrays;
    fill_padding(d, arrays, false);
  };
  o.after_finish = [&](jpeg_decompressor *d, virt_block_array *a) {
    EXPECT_EQ(a, arrays);
    fill_padding(d, a, true);
  };
  auto out = transcode(source, o);
  ASSERT_EQ(out.error, 0) << out.error_text;

  read_result r = transcode_helpers::coefficients_of(out.bytes);
  const coef_plane &y = r.planes[0];
  ASSERT_EQ(y.padded_width, 4u);
  ASSERT_EQ(y.padded_height, 2u);
  auto padding = [](int16_t dc) {
    coef_block8 b{};
    b[0] = dc;
    return b;
  };
  // Traced in MCU order: the first MCU holds (0,0), (0,1), (1,0), (1,1), so (1,0) takes dc1 from
  // (0,1) and (1,1) takes it from (1,0). In the second MCU, (0,3) takes dc2 from (0,2), and the
  // row below inherits it.
  const int16_t dc1 = img.planes[0].at(0, 1)[0], dc2 = img.planes[0].at(0, 2)[0];
  EXPECT_EQ(y.at(0, 3), padding(dc2));  // right of the last real block
  EXPECT_EQ(y.at(1, 0), padding(dc1));  // below: the MCU's block before it
  EXPECT_EQ(y.at(1, 1), padding(dc1));
  EXPECT_EQ(y.at(1, 2), padding(dc2));
  EXPECT_EQ(y.at(1, 3), padding(dc2));
  std::string where;
  // The real blocks still equal the generated image.
  EXPECT_TRUE(same_coefficients(r.planes, img, false, &where)) << where;
}

// A source that redefined a quantization slot after a component's scan had
// used it cannot be carried over; a redefinition nothing had used yet, or
// one with the same values, can.
TEST(Transcoding, QuantizationTablesRedefinedBetweenScans) {
  coef_image img = make_ycc420(32, 32, 4, false);
  std::array<uint16_t, 64> other = img.quant_tables[0];
  // Every entry is raised by 3, so other differs from the original luminance table everywhere.
  for (auto &v : other) v = static_cast<uint16_t>(v + 3);
  struct {
    const char *name;
    int slot;
    bool same_values;
    int error;
  } cases[] = {
      {"luminance slot changed after its scan", 0, false, 44},
      {"luminance slot resent unchanged", 0, true, 0},
      {"chroma slot changed before its scan", 1, false, 0},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    // Luminance goes in the first scan and both chroma components in the second. A DQT inserted
    // before occurrence 1 of the SOS marker therefore comes after slot 0 was used and before slot
    // 1 was.
    std::vector<uint8_t> source = build_sequential(img, {}, {{0}, {1, 2}});
    const long second_scan = find_marker(source, 0xDA, 1);
    ASSERT_GT(second_scan, 0);
    byte_writer dqt;
    dqt.dqt(k.slot, k.same_values ? img.quant_tables[static_cast<size_t>(k.slot)] : other);
    source.insert(source.begin() + second_scan, dqt.bytes.begin(), dqt.bytes.end());
    auto out = transcode(source);
    EXPECT_EQ(out.error, k.error) << out.error_text;
    if (k.error == 44) {
      EXPECT_EQ(out.error_text, "Cannot transcode due to multiple use of quantization table 0");
      continue;
    }
    read_result r = transcode_helpers::coefficients_of(out.bytes);
    // The component checked is one whose slot the inserted DQT touched, and its table must be the
    // last one defined for that slot.
    EXPECT_EQ(r.quant[static_cast<size_t>(k.slot == 1 ? 1 : 0)],
              k.same_values ? img.quant_tables[static_cast<size_t>(k.slot)] : other);
    std::string where;
    EXPECT_TRUE(same_coefficients(r.planes, img, false, &where)) << where;
  }
}

// Refusals of the two calls and of the controller, each with its code.
TEST(Transcoding, RefusalsCarryTheirCodes) {
  std::vector<uint8_t> source = make_source(SOURCES[0]);
  struct {
    const char *name;
    options o;
    int error;
  } cases[] = {
      {"too many components", {}, 26},
      {"missing table", {}, 52},
      {"destination not idle", {}, 20},
      {"written twice", {}, 20},
      {"arithmetic coding", {}, 1},
      {"arrays smaller than the image", {}, 22},
      {"arrays of the wrong component", {}, 22},
      {"pass mode other than crank", {}, 4},
      {"bad scan script", {}, 19},
      {"destination that suspends", {}, 24},
  };
  // Eleven components are refused with 26.
  cases[0].o.after_read = [](jpeg_decompressor *d) { d->component_count = 11; };
  cases[1].o.after_read = [](jpeg_decompressor *d) {
    // Points a chroma component at slot 3, which the source never defined; the message is checked
    // after the loop.
    d->components[1].quant_table_index = 3;
  };
  cases[2].o.after_write = [](jpeg_decompressor *d, jpeg_compressor *c) {
    jpeg_copy_critical_parameters(d, c);
  };
  cases[3].o.after_write = [](jpeg_decompressor *d, jpeg_compressor *c) {
    jpeg_write_coefficients(c, d->coef_buffer->full_image_arrays);
  };
  cases[4].o.before_write = [](jpeg_decompressor *, jpeg_compressor *c) { c->arith_coding = 1; };
  cases[5].o.before_write = [](jpeg_decompressor *, jpeg_compressor *c) {
    // A destination wider than the arrays were sized for fails with 22, the same code as arrays of
    // the wrong component.
    c->image_width += 16;
  };
  // Chroma arrays for the luminance component: half as wide as needed.
  cases[6].o.before_write = [](jpeg_decompressor *d, jpeg_compressor *) {
    virt_block_array *a = d->coef_buffer->full_image_arrays;
    a[0] = a[1];
  };
  cases[7].o.after_write = [](jpeg_decompressor *, jpeg_compressor *c) {
    c->coef_buffer->start_pass(c, BUF_PASS_THRU);
  };
  // Two scans that both code component 0's full band, which the script check rejects with 19.
  static const jpeg_scan_entry twice[2] = {{1, {0}, 0, 63, 0, 0}, {1, {0}, 0, 63, 0, 0}};
  cases[8].o.before_write = [](jpeg_decompressor *, jpeg_compressor *c) {
    c->scan_script = twice;
    c->scan_count = 2;
  };
  // Every pass runs inside jpeg_finish_compress, which cannot suspend.
  cases[9].o.suspending_destination = true;
  for (auto &k : cases) {
    SCOPED_TRACE(k.name);
    auto out = transcode(source, k.o);
    EXPECT_EQ(out.error, k.error) << out.error_text;
  }
  // Case 1 is run again only to check its message text.
  auto out = transcode(source, cases[1].o);
  EXPECT_EQ(out.error_text, "Quantization table 0x03 was not defined");
}

TEST(Transcoding, NullArrayListIsRefused) {
  options o;
  // With the transform path switched off, the hook passes a null array list to
  // jpeg_write_coefficients itself, which must fail with 22.
  o.use_transform = false;
  o.before_write = [](jpeg_decompressor *, jpeg_compressor *c) {
    jpeg_write_coefficients(c, nullptr);
  };
  auto out = transcode(make_source(SOURCES[3]), o);
  EXPECT_EQ(out.error, 22);
}

// JFIF fields: version 1.x and the density are carried; another major
// version keeps 1.1 but still carries the density.
TEST(Transcoding, JfifVersionAndDensity) {
  coef_image img = make_gray(16, 16, 2, false);
  struct {
    int major, minor;
    int expect_major, expect_minor;
  } cases[] = {{1, 2, 1, 2}, {2, 1, 1, 1}, {1, 0, 1, 0}};
  for (const auto &k : cases) {
    build_options b;
    // The default JFIF header is turned off, so the hand-made APP0 is the only one in the source.
    b.jfif = false;
    b.extra_segments.push_back(
        byte_writer()
            .segment(0xE0, {'J', 'F', 'I', 'F', 0, static_cast<uint8_t>(k.major),
                            static_cast<uint8_t>(k.minor), 2, 0x01, 0x2C, 0x00, 0x96, 0, 0})
            .bytes);
    auto out = transcode(build_sequential(img, b));
    ASSERT_EQ(out.error, 0) << out.error_text;
    auto segments = transcode_helpers::leading_segments(out.bytes);
    // Exactly one leading segment: the writer's APP0, carrying the source's fields.
    ASSERT_EQ(segments.size(), 1u);
    const std::vector<uint8_t> expected = {'J', 'F', 'I', 'F', 0,
                                           static_cast<uint8_t>(k.expect_major),
                                           static_cast<uint8_t>(k.expect_minor),
                                           2, 0x01, 0x2C, 0x00, 0x96, 0, 0};
    EXPECT_EQ(segments[0].marker, 0xE0);
    EXPECT_EQ(segments[0].data, expected);
  }
}

// Markers written after jpeg_write_coefficients follow the writer's own
// APP0 and precede the tables.
TEST(Transcoding, MarkersMayBeAddedAfterStarting) {
  options o;
  const std::vector<uint8_t> comment = {'h', 'e', 'l', 'l', 'o'};
  o.after_write = [&](jpeg_decompressor *, jpeg_compressor *c) {
    jpeg_write_marker(c, 0xFE, comment.data(), static_cast<uint32_t>(comment.size()));
  };
  auto out = transcode(make_source(SOURCES[0]), o);
  ASSERT_EQ(out.error, 0) << out.error_text;
  auto segments = transcode_helpers::leading_segments(out.bytes);
  // The comment written after starting comes right after the writer's APP0, ahead of every other
  // leading segment.
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].marker, 0xE0);
  EXPECT_EQ(segments[1].marker, 0xFE);
  EXPECT_EQ(segments[1].data, comment);
}

// An RGB-coded source stays RGB (with its Adobe marker), not converted.
TEST(Transcoding, CodedColorSpaceIsKept) {
  codec_helpers::encode_options e;
  e.coded = CS_RGB;
  // 1 x 1 sampling on the first component, with the coded colour space RGB instead of YCbCr.
  e.luma_h = e.luma_v = 1;
  std::vector<uint8_t> source = codec_helpers::library_encode(make_photo(24, 16, 3, 3), e);
  auto out = transcode(source);
  ASSERT_EQ(out.error, 0) << out.error_text;
  read_result r = transcode_helpers::coefficients_of(out.bytes);
  EXPECT_EQ(r.coded, CS_RGB);
  EXPECT_TRUE(r.adobe);
  EXPECT_FALSE(r.jfif);
  EXPECT_EQ(r.component_ids, (std::vector<int>{'R', 'G', 'B'}));
}

}  // namespace
