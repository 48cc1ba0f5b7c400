// Reading coefficients: sequential and progressive files of the same
// coefficients, with restarts and optimized tables, fed whole, in chunks and
// one byte per suspension, must all give back exactly those coefficients.
#include <gtest/gtest.h>

#include <cstring>

#include "support/jpeg_builder.h"

using namespace testing_support;

namespace {

struct layout_case {
  const char *name;
  coef_image (*make)(uint32_t, uint32_t, uint32_t, bool);
  uint32_t width, height;
};

const layout_case LAYOUTS[] = {
    {"gray 61x37", make_gray, 61, 37},
    {"ycc420 50x35", make_ycc420, 50, 35},
    {"ycc420 16x16", make_ycc420, 16, 16},
};

struct file_case {
  const char *name;
  bool progressive;
  bool successive;  // successive approximation in the progression
  uint32_t restart_interval;
  bool optimize;
};

const file_case FILES[] = {
    {"baseline", false, false, 0, false},
    {"baseline restarts", false, false, 3, false},
    {"baseline optimized", false, false, 0, true},
    {"progressive spectral", true, false, 0, true},
    {"progressive successive", true, true, 0, true},
    {"progressive successive standard tables", true, true, 0, false},
    {"progressive successive restarts", true, true, 2, true},
    {"progressive restarts of one MCU", true, true, 1, true},
};

std::vector<uint8_t> build(const coef_image &img, const file_case &f) {
  build_options o;
  o.restart_interval = f.restart_interval;
  o.optimize = f.optimize;
  if (!f.progressive) return build_sequential(img, o);
  int n = static_cast<int>(img.components.size());
  return build_progressive(
      img, f.successive ? standard_progression(n) : spectral_only_progression(n), o);
}

// Each layout is built as each file kind, and every file must read with no error or warning, reach
// the end, report progressive mode exactly when it was built that way, and return the coded
// coefficients.
TEST(CoefficientReading, EveryFileKindGivesTheCodedCoefficients) {
  for (const layout_case &l : LAYOUTS) {
    coef_image img = l.make(l.width, l.height, 7, true);
    for (const file_case &f : FILES) {
      SCOPED_TRACE(std::string(l.name) + ", " + f.name);
      std::vector<uint8_t> jpeg = build(img, f);
      read_result r = read_coefficients(jpeg);
      ASSERT_EQ(r.error, 0) << r.error_text;
      EXPECT_TRUE(r.warnings.empty());
      EXPECT_TRUE(r.finished);
      EXPECT_EQ(r.progressive, f.progressive);
      std::string where;
      EXPECT_TRUE(same_coefficients(r.planes, img, true, &where)) << where;
    }
  }
}

TEST(CoefficientReading, FeedingByteBySuspendingByteGivesTheSameResult) {
  coef_image img = make_ycc420(50, 35, 3);
  std::vector<uint8_t> app1(300);
  for (size_t i = 0; i < app1.size(); i++) app1[i] = static_cast<uint8_t>(i * 3);
  // Comments are saved up to 0xFFFF bytes but APP1 only up to 100, so the 300-byte APP1 below is
  // saved in part.
  auto save = [](jpeg_decompressor *d) {
    jpeg_save_markers(d, 0xFE, 0xFFFF);
    jpeg_save_markers(d, 0xE1, 100);
  };
  for (const file_case &f : FILES) {
    SCOPED_TRACE(f.name);
    std::vector<uint8_t> jpeg = build(img, f);
    // Comments and an APP1 before the frame; one of them is saved in part.
    std::vector<uint8_t> extra = byte_writer()
                                     .segment(0xFE, {'f', 'i', 'r', 's', 't'})
                                     .segment(0xE1, app1)
                                     .segment(0xFE, {})
                                     .bytes;
    // Inserted just before the first DQT, so these markers come ahead of the frame and are met
    // while the header is read.
    jpeg.insert(jpeg.begin() + find_marker(jpeg, 0xDB), extra.begin(), extra.end());

    read_result whole = read_coefficients(jpeg, feed::whole, save);
    read_result chunks = read_coefficients(jpeg, feed::chunks_of_7, save);
    read_result trickle = read_coefficients(jpeg, feed::one_byte_suspending, save);
    ASSERT_EQ(whole.error, 0) << whole.error_text;
    ASSERT_EQ(chunks.error, 0) << chunks.error_text;
    ASSERT_EQ(trickle.error, 0) << trickle.error_text;
    // One suspension per byte, except those skipped unread.
    EXPECT_GT(trickle.suspensions, static_cast<int>(jpeg.size()) - 210);
    std::string where;
    EXPECT_TRUE(same_coefficients(whole.planes, img, true, &where)) << where;
    EXPECT_TRUE(same_coefficients(chunks.planes, img, true, &where)) << where;
    EXPECT_TRUE(same_coefficients(trickle.planes, img, true, &where)) << where;
    for (const read_result *r : {&chunks, &trickle}) {
      EXPECT_EQ(r->warnings, whole.warnings);
      EXPECT_EQ(r->scans, whole.scans);
      EXPECT_EQ(r->width, whole.width);
      EXPECT_EQ(r->height, whole.height);
      EXPECT_EQ(r->component_ids, whole.component_ids);
      EXPECT_EQ(r->coded, whole.coded);
      EXPECT_EQ(r->jfif, whole.jfif);
      EXPECT_EQ(r->quant, whole.quant);
      // In order: the "first" comment, the APP1 and the empty comment; each feed must save the
      // same markers with the same contents.
      ASSERT_EQ(r->saved.size(), 3u);
      for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(r->saved[i].marker, whole.saved[i].marker);
        EXPECT_EQ(r->saved[i].total_length, whole.saved[i].total_length);
        EXPECT_EQ(r->saved[i].data, whole.saved[i].data);
      }
    }
    // The total length records the whole 300-byte payload, while the data keeps only the first 100
    // bytes asked for.
    EXPECT_EQ(whole.saved[1].total_length, 300u);
    EXPECT_EQ(whole.saved[1].data, std::vector<uint8_t>(app1.begin(), app1.begin() + 100));
  }
}

}  // namespace

namespace {

TEST(CoefficientReading, BufferedImageArraysAreCompleteAtAnyOutputSize) {
  // Decoding for 1/8-size gray output in buffered-image mode, then asking
  // for the arrays: every coefficient of every component is there.
  coef_image img = make_ycc420(50, 35, 23, false);
  // The sequential file puts luma in one scan and both chroma components in a second, so like the
  // progressive file it has several scans.
  for (bool progressive : {false, true}) {
    SCOPED_TRACE(progressive ? "progressive" : "sequential in two scans");
    std::vector<uint8_t> jpeg = progressive ? build_progressive(img, standard_progression(3))
                                            : build_sequential(img, {}, {{0}, {1, 2}});
    error_recorder errors;
    jpeg_decompressor d;
    std::memset(&d, 0, sizeof d);
    d.error_handler = &errors.handler;
    jpeg_create_decompress(&d);
    memory_source src(jpeg);
    src.install(&d);
    ASSERT_EQ(jpeg_read_header(&d, 1), READ_HEADER_OK);
    // Buffered-image mode at 1/8 scale with gray output: only luma and DC terms matter for the
    // pixels, yet the arrays must still hold everything.
    d.buffered_image = 1;
    d.scale_numerator = 1;
    d.scale_denominator = 8;
    d.output_color_space = CS_GRAYSCALE;
    ASSERT_TRUE(jpeg_start_decompress(&d));
    // Buffered-image output works from full-image arrays, so the state must show that mode was
    // entered.
    ASSERT_EQ(d.global_state, D_BUFFERED_IMAGE);
    // All scans are consumed before the arrays are requested, so every coefficient has arrived;
    // the empty loop relies on the whole-buffer source never suspending.
    while (jpeg_consume_input(&d) != REACHED_EOI) {
    }
    // Asked for in buffered-image mode, the arrays come from the same decode; one is indexed per
    // component below.
    virt_block_array *arrays = jpeg_read_coefficients(&d);
    ASSERT_NE(arrays, nullptr);
    jpeg_common *common = reinterpret_cast<jpeg_common *>(&d);
    for (int ci = 0; ci < 3; ci++) {
      const coef_plane &p = img.planes[ci];
      for (uint32_t r = 0; r < p.height_in_blocks; r++) {
        // One block row at a time, read-only; only real blocks are compared, not the padding up to
        // whole MCUs.
        block_array row = d.memory->access_virtual_block_array(common, arrays[ci], r, 1, 0);
        for (uint32_t c = 0; c < p.width_in_blocks; c++)
          ASSERT_EQ(std::memcmp(row[0][c], p.at(r, c).data(), sizeof(coef_block)), 0)
              << ci << " " << r << "," << c;
      }
    }
    // Finishing after the arrays were taken must still succeed and leave no warnings.
    EXPECT_TRUE(jpeg_finish_decompress(&d));
    EXPECT_TRUE(errors.warnings.empty());
    jpeg_destroy_decompress(&d);
  }
}

}  // namespace
