// Copying the source's COM and APPn segments into a transcoded file: which
// segments each option keeps, their order and bytes, and the JFIF and
// Adobe segments the destination writes itself.
#include <gtest/gtest.h>

#include "transcode_helpers.h"

using namespace testing_support;
using transcode_helpers::options;
using transcode_helpers::segment;
using transcode_helpers::transcode;

namespace {

segment seg(int marker, const std::string &text) {
  return {marker, std::vector<uint8_t>(text.begin(), text.end())};
}

std::vector<uint8_t> whole(const segment &s) {
  return byte_writer().segment(s.marker, s.data).bytes;
}

// The source's JFIF APP0 (version 1.02, 72 dots per inch, a 1 x 1
// thumbnail) and the one the destination writes from the copied fields.
const segment SOURCE_JFIF = {
    0xE0, {'J', 'F', 'I', 'F', 0, 1, 2, 1, 0, 72, 0, 72, 1, 1, 0xFF, 0x00, 0x00}};
const segment OWN_JFIF = {0xE0, {'J', 'F', 'I', 'F', 0, 1, 2, 1, 0, 72, 0, 72, 0, 0}};
// What the destination writes for a source with the default JFIF fields.
const segment DEFAULT_JFIF = {0xE0, {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0}};
const segment OWN_ADOBE = {0xEE, {'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, 1}};

const segment JFXX = {0xE0, {'J', 'F', 'X', 'X', 0, 0x10, 0xFF, 0xD8, 0xFF, 0xD9}};
const segment EXIF = seg(0xE1, std::string("Exif\0\0 some camera data", 24));
const segment COMMENT = seg(0xFE, "first comment");
const segment SOURCE_ADOBE = {0xEE, {'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, 1}};
const segment SHORT_APP0 = seg(0xE0, "JFIF");  // four bytes: not a JFIF segment
const segment APP2 = seg(0xE2, std::string(3000, 'i'));
const segment COMMENT2 = seg(0xFE, "second comment, after the others");

std::vector<uint8_t> source_file() {
  build_options b;
  b.jfif = false;
  for (const segment *s : {&SOURCE_JFIF, &JFXX, &EXIF, &COMMENT, &SOURCE_ADOBE, &SHORT_APP0,
                           &APP2, &COMMENT2})
    b.extra_segments.push_back(whole(*s));
  return build_sequential(make_ycc420(32, 24, 2, false), b);
}

TEST(MarkerCopy, EachOptionKeepsItsSegmentsInOrder) {
  std::vector<uint8_t> source = source_file();
  struct {
    const char *name;
    unsigned option;
    int jfif, adobe;  // destination flags; -1 leaves the copied defaults
    std::vector<segment> expected;
  } cases[] = {
      {"none", COPY_NONE, -1, -1, {OWN_JFIF}},
      {"comments", COPY_COMMENTS, -1, -1, {OWN_JFIF, COMMENT, COMMENT2}},
      {"unknown option acts as comments", 7, -1, -1, {OWN_JFIF, COMMENT, COMMENT2}},
      {"all",
       COPY_ALL,
       -1,
       -1,
       {OWN_JFIF, JFXX, EXIF, COMMENT, SOURCE_ADOBE, SHORT_APP0, APP2, COMMENT2}},
      {"all, destination writes Adobe",
       COPY_ALL,
       -1,
       1,
       {OWN_JFIF, OWN_ADOBE, JFXX, EXIF, COMMENT, SHORT_APP0, APP2, COMMENT2}},
      {"all, destination writes no JFIF",
       COPY_ALL,
       0,
       -1,
       {SOURCE_JFIF, JFXX, EXIF, COMMENT, SOURCE_ADOBE, SHORT_APP0, APP2, COMMENT2}},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    options o;
    o.copy = k.option;
    o.before_write = [&](jpeg_decompressor *, jpeg_compressor *c) {
      if (k.jfif >= 0) c->write_jfif_marker = static_cast<jbool>(k.jfif);
      if (k.adobe >= 0) c->write_adobe_marker = static_cast<jbool>(k.adobe);
    };
    auto out = transcode(source, o);
    ASSERT_EQ(out.error, 0) << out.error_text;
    auto got = transcode_helpers::leading_segments(out.bytes);
    ASSERT_EQ(got.size(), k.expected.size());
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].marker, k.expected[i].marker) << "segment " << i;
      EXPECT_EQ(got[i].data, k.expected[i].data) << "segment " << i;
    }
    // The picture itself is carried unchanged.
    read_result r = transcode_helpers::coefficients_of(out.bytes);
    EXPECT_EQ(r.width, 32u);
  }
}

// Without the execute call, or with a source that saved nothing, nothing
// is copied.
TEST(MarkerCopy, NothingSavedOrNotExecutedCopiesNothing) {
  options not_executed;
  not_executed.copy = COPY_ALL;
  not_executed.copy_markers = false;
  auto out = transcode(source_file(), not_executed);
  ASSERT_EQ(out.error, 0);
  EXPECT_EQ(transcode_helpers::leading_segments(out.bytes), std::vector<segment>{OWN_JFIF});

  options plain;
  plain.copy = COPY_ALL;
  out = transcode(build_sequential(make_ycc420(16, 16, 1, false)), plain);
  ASSERT_EQ(out.error, 0);
  EXPECT_EQ(transcode_helpers::leading_segments(out.bytes), std::vector<segment>{DEFAULT_JFIF});
}

// Comments only: the source's Adobe segment still tells the reader its
// colour space (RGB), which the destination keeps and marks itself.
TEST(MarkerCopy, CommentsOnlyStillReadsTheColourHints) {
  build_options b;
  b.jfif = false;
  b.extra_segments.push_back(byte_writer().adobe(0).bytes);
  b.extra_segments.push_back(whole(COMMENT));
  coef_image img = make_coef_image(16, 16, {{'R', 1, 1, 0, 0, 0}, {'G', 1, 1, 0, 0, 0},
                                            {'B', 1, 1, 0, 0, 0}},
                                   4, false);
  options o;
  o.copy = COPY_COMMENTS;
  auto out = transcode(build_sequential(img, b), o);
  ASSERT_EQ(out.error, 0) << out.error_text;
  auto got = transcode_helpers::leading_segments(out.bytes);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].marker, 0xEE);
  EXPECT_EQ(got[0].data[11], 0);  // the destination's own Adobe, no transform
  EXPECT_EQ(got[1], COMMENT);
  EXPECT_EQ(transcode_helpers::coefficients_of(out.bytes).coded, CS_RGB);
}

// Writing saved segments is allowed only before any image data.
TEST(MarkerCopy, OutsideTheWritingStatesIsRefused) {
  options o;
  o.copy = COPY_COMMENTS;
  o.after_finish = [](jpeg_decompressor *d, virt_block_array *) {
    jpeg_compressor c{};
    error_recorder errors;
    c.error_handler = &errors.handler;
    jpeg_create_compress(&c);
    int code = 0;
    try {
      jcopy_markers_execute(d, &c);
    } catch (const codec_error &e) {
      code = e.code;
    }
    EXPECT_EQ(code, 20);
    jpeg_destroy_compress(&c);
  };
  auto out = transcode(source_file(), o);
  EXPECT_EQ(out.error, 0) << out.error_text;
}

}  // namespace
