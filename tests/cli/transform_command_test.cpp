// tessera transform, run as a program: every block transform turns the
// picture as promised, recoding keeps the pixels, markers are copied as
// asked, and the output may replace the input.
#include <functional>

#include "cli/cli_harness.h"

using namespace cli_testing;
using testing_support::make_photo;
using testing_support::mean_abs_diff;
using testing_support::psnr;

namespace {

const image photo = make_photo(64, 48, 3, 41);
const std::vector<uint8_t> exif = {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42};

class TransformCommand : public tool_test {
 protected:
  void SetUp() override {
    tool_test::SetUp();
    if (IsSkipped()) return;
    jpeg_options options;
    options.comment = "a comment";
    options.app1 = exif;
    jpeg_ = make_jpeg(photo, options);
    put("in.jpg", jpeg_);
    reference_ = library_decode(jpeg_);
  }
  std::vector<uint8_t> transform(const std::vector<std::string> &options,
                                 const char *input = "in.jpg") {
    std::vector<std::string> args = {"transform"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(input);
    args.push_back("out.jpg");
    run_result r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return exists("out.jpg") ? get("out.jpg") : std::vector<uint8_t>{};
  }
  std::vector<uint8_t> jpeg_;
  image reference_;
};

// The picture of every transformed file is the turned picture of the
// source (blocks move whole, so only rounding differs).
TEST_F(TransformCommand, BlockTransformsTurnThePicture) {
  const struct {
    std::vector<std::string> options;
    const char *how;
  } cases[] = {
      {{"--rotate", "90"}, "rot90"},
      {{"--rotate", "180"}, "rot180"},
      {{"--rotate", "270"}, "rot270"},
      {{"--flip", "horizontal"}, "flip-h"},
      {{"--flip", "vertical"}, "flip-v"},
      {{"--transpose"}, "transpose"},
      {{"--transverse"}, "transverse"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.how);
    std::vector<uint8_t> out = transform(c.options);
    image got = decode_jpeg(out), expected = turned(reference_, c.how);
    ASSERT_EQ(got.width, expected.width);
    ASSERT_EQ(got.height, expected.height);
    EXPECT_GT(psnr(got, expected), 40.0);
    EXPECT_LT(mean_abs_diff(got, expected), 1.0);
  }
}

// Trimming drops the edge blocks a transform cannot move; without it they
// stay in place and the size is kept.
TEST_F(TransformCommand, TrimCutsToWholeMcus) {
  put("odd.jpg", make_jpeg(make_photo(61, 45, 3, 42), {}));
  const struct {
    std::vector<std::string> options;
    uint32_t width, height;
  } cases[] = {
      {{"--flip", "horizontal"}, 61, 45},
      {{"--flip", "horizontal", "--trim"}, 48, 45},
      {{"--rotate", "90"}, 45, 61},
      {{"--rotate", "90", "--trim"}, 32, 61},
      {{"--rotate", "180", "--trim"}, 48, 32},
      {{"--transpose", "--trim"}, 45, 61},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.options.size() > 1 ? c.options[1] : c.options[0]);
    jpeg_facts f = facts(transform(c.options, "odd.jpg"));
    EXPECT_EQ(f.width, c.width);
    EXPECT_EQ(f.height, c.height);
  }
}

// Recoding options change the coding, never the pixels.
TEST_F(TransformCommand, RecodingKeepsThePixels) {
  put("script.txt", "0 1 2: 0 0 0 1;\n0 1 2: 0 0 1 0;\n0: 1 63 0 0;\n1: 1 63 0 0;\n2: 1 63 0 0;\n");
  const std::vector<uint8_t> plain = transform({});
  EXPECT_EQ(decode_jpeg(plain).pixels, decode_jpeg(jpeg_).pixels);
  using check = std::function<void(const std::vector<uint8_t> &, const jpeg_facts &)>;
  const struct {
    const char *name;
    std::vector<std::string> options;
    check expect;
  } cases[] = {
      {"--optimize", {"--optimize"},
       [&](const std::vector<uint8_t> &j, const jpeg_facts &) { EXPECT_LT(j.size(), plain.size()); }},
      {"--progressive", {"--progressive"},
       [&](const std::vector<uint8_t> &, const jpeg_facts &f) {
         EXPECT_EQ(f.frame_marker, 0xC2);
         EXPECT_EQ(f.scans, 10);
       }},
      {"--restart", {"--restart", "2"},
       [&](const std::vector<uint8_t> &, const jpeg_facts &f) { EXPECT_EQ(f.restart_interval, 2u); }},
      {"--scans", {"--scans", "script.txt"},
       [&](const std::vector<uint8_t> &, const jpeg_facts &f) {
         EXPECT_EQ(f.scans, 5);
         EXPECT_TRUE(f.progressive);
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> out = transform(c.options);
    c.expect(out, facts(out));
    EXPECT_EQ(decode_jpeg(out).pixels, decode_jpeg(jpeg_).pixels);
  }
}

// Dropping the colour keeps the luminance exactly.
TEST_F(TransformCommand, GrayscaleKeepsTheLuminance) {
  std::vector<uint8_t> out = transform({"--grayscale"});
  jpeg_facts f = facts(out);
  EXPECT_EQ(f.components, 1);
  EXPECT_EQ(f.space, CS_GRAYSCALE);
  run_result gray = run({"decompress", "--grayscale", "in.jpg", "gray.ppm"});
  ASSERT_EQ(gray.status, 0);
  EXPECT_EQ(library_decode(out).pixels, decode_image(get("gray.ppm")).pixels);
  // With a rotation as well.
  jpeg_facts turned_gray = facts(transform({"--grayscale", "--rotate", "270"}));
  EXPECT_EQ(turned_gray.components, 1);
  EXPECT_EQ(turned_gray.width, 48u);
}

TEST_F(TransformCommand, CopyChoosesTheSegmentsKept) {
  const struct {
    std::vector<std::string> options;
    bool comment, exif_kept;
  } cases[] = {
      {{}, true, false},  // comments by default
      {{"--copy", "none"}, false, false},
      {{"--copy", "comments"}, true, false},
      {{"--copy", "all"}, true, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.options.empty() ? "default" : c.options[1]);
    jpeg_facts f = facts(transform(c.options));
    EXPECT_EQ(f.comments(), c.comment ? std::vector<std::string>{"a comment"}
                                      : std::vector<std::string>{});
    EXPECT_EQ(f.has_segment(0xE1), c.exif_kept);
    int jfif = 0;
    for (const auto &s : f.segments) jfif += s.first == 0xE0;
    EXPECT_EQ(jfif, 1);  // the source's JFIF segment is not doubled
  }
}

TEST_F(TransformCommand, OutputMayReplaceTheInputAndStreamsWork) {
  const std::vector<uint8_t> expected = transform({"--rotate", "90"});
  std::vector<std::string> before = listing();
  run_result in_place = run({"transform", "--rotate", "90", "in.jpg", "in.jpg"});
  EXPECT_EQ(in_place.status, 0) << in_place.err;
  EXPECT_TRUE(get("in.jpg") == expected);
  EXPECT_EQ(listing(), before);  // no temporary file left

  run_result piped = run({"transform", "--rotate", "90"}, &jpeg_, true);
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_TRUE(piped.out == expected);
  run_result dashes = run({"transform", "--rotate", "90", "-", "-"}, &jpeg_);
  EXPECT_TRUE(dashes.out == expected);
}

TEST_F(TransformCommand, BadRequestsAreRefused) {
  put("photo.ppm", ppm_file(photo));
  std::vector<uint8_t> header_only(jpeg_.begin(), jpeg_.begin() + 100);
  put("stub.jpg", header_only);
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"transform", "--rotate", "90", "--flip", "vertical", "in.jpg", "out.jpg"},
       "tessera: transform: give at most one of --rotate, --flip, --transpose and --transverse"},
      {{"transform", "--rotate", "45", "in.jpg", "out.jpg"},
       "invalid value '45' for --rotate (expected one of: 90, 180, 270)"},
      {{"transform", "--copy", "some", "in.jpg", "out.jpg"}, "invalid value 'some' for --copy"},
      {{"transform", "photo.ppm", "out.jpg"}, "tessera: photo.ppm: Not a JPEG file"},
      {{"transform", "stub.jpg", "out.jpg"}, "tessera: stub.jpg: "},
      {{"transform", "absent.jpg", "out.jpg"}, "tessera: absent.jpg: No such file or directory"},
      {{"transform", "in.jpg", "a", "b"}, "several inputs would each be rewritten in place"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> before = listing();
    run_result r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(listing(), before);
  }
}

}  // namespace
