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
    // Named with -o: a second JPEG operand that exists is refused.
    args.insert(args.end(), {"-o", "out.jpg", input});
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

// Trimming drops the edge blocks a transform cannot move; with --keep-edges
// they stay in place and the size is kept.
TEST_F(TransformCommand, TrimCutsToWholeMcus) {
  put("odd.jpg", make_jpeg(make_photo(61, 45, 3, 42), {}));
  const struct {
    std::vector<std::string> options;
    uint32_t width, height;
  } cases[] = {
      {{"--flip", "horizontal", "--keep-edges"}, 61, 45},
      {{"--flip", "horizontal", "--trim"}, 48, 45},
      {{"--rotate", "90", "--keep-edges"}, 45, 61},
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
      {{}, true, true},  // everything by default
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

// A transform that cannot move the partial edge blocks is refused unless
// --trim or --keep-edges says what to do with them; a transform that can
// is exact without either.
TEST_F(TransformCommand, ImperfectTransformsAreRefused) {
  // 61x45 at 4:2:0: neither size is a whole number of 16-pixel MCUs.
  const image odd = make_photo(61, 45, 3, 43);
  put("odd.jpg", make_jpeg(odd, {}));
  // 64x45: whole MCUs across, a partial row at the bottom.
  put("wide.jpg", make_jpeg(make_photo(64, 45, 3, 44), {}));
  put("tiny.jpg", make_jpeg(make_photo(12, 12, 3, 45), {}));
  // 56 pixels: not whole 16-pixel MCUs, but whole 8-pixel luminance blocks.
  put("narrow.jpg", make_jpeg(make_photo(56, 48, 3, 46), {}));
  const struct {
    std::vector<std::string> options;
    const char *input;
    std::string refusal;  // empty: succeeds
  } cases[] = {
      {{"--flip", "horizontal"}, "odd.jpg", "--flip horizontal cannot move the partial blocks at the right edge of this 61x45 image: add --trim to drop them, or --keep-edges to leave them unmoved"},
      {{"--flip", "vertical"}, "odd.jpg", "--flip vertical cannot move the partial blocks at the bottom edge"},
      {{"--rotate", "90"}, "odd.jpg", "--rotate 90 cannot move the partial blocks at the bottom edge"},
      {{"--rotate", "180"}, "odd.jpg", "--rotate 180 cannot move the partial blocks at the right and bottom edges"},
      {{"--rotate", "270"}, "odd.jpg", "--rotate 270 cannot move the partial blocks at the right edge"},
      {{"--transverse"}, "odd.jpg", "--transverse cannot move the partial blocks at the right and bottom edges"},
      {{"--transpose"}, "odd.jpg", ""},
      {{"--flip", "horizontal"}, "wide.jpg", ""},
      {{"--rotate", "270"}, "wide.jpg", ""},
      {{"--rotate", "90"}, "wide.jpg", "--rotate 90 cannot move"},
      {{"--flip", "horizontal", "--trim"}, "tiny.jpg", "--trim would leave nothing: add --keep-edges"},
      {{"--flip", "horizontal", "--keep-edges"}, "tiny.jpg", ""},
      {{"--flip", "horizontal"}, "narrow.jpg", "--flip horizontal cannot move"},
      {{"--grayscale", "--flip", "horizontal"}, "narrow.jpg", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.input + (" " + c.options[0]) + " " + c.options.back());
    std::vector<std::string> args = {"transform"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {c.input, "out.jpg"});
    std::remove(path("out.jpg").c_str());
    run_result r = run(args);
    if (c.refusal.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(exists("out.jpg"));
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err.rfind(std::string("tessera: ") + c.input + ": ", 0), 0u) << r.err;
      EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
      EXPECT_FALSE(exists("out.jpg"));
    }
  }
  // Trimmed, every pixel kept is turned: the result is the trimmed picture turned.
  const image source = library_decode(get("odd.jpg"));
  const struct {
    std::vector<std::string> options;
    const char *how;
  } trims[] = {{{"--rotate", "180", "--trim"}, "rot180"}, {{"--flip", "vertical", "--trim"}, "flip-v"}};
  for (const auto &c : trims) {
    SCOPED_TRACE(c.how);
    image got = library_decode(transform(c.options, "odd.jpg"));
    ASSERT_EQ(got.width, c.how == std::string("rot180") ? 48u : 61u);
    ASSERT_EQ(got.height, 32u);
    image kept;
    kept.width = got.width;
    kept.height = got.height;
    kept.components = 3;
    for (uint32_t y = 0; y < kept.height; y++)
      kept.pixels.insert(kept.pixels.end(), source.row(y), source.row(y) + kept.width * 3);
    EXPECT_GT(psnr(got, turned(kept, c.how)), 30.0);
  }
}

// After a rotation or flip the picture is upright as stored: the Exif
// orientation becomes 1, the Exif pixel dimensions follow the new picture
// and a thumbnail that cannot be turned with it (here not even a JPEG
// file) is unlinked.
TEST_F(TransformCommand, ExifFollowsTheTurnedPicture) {
  for (bool big_endian : {false, true}) {
    SCOPED_TRACE(big_endian ? "big-endian" : "little-endian");
    const exif_block exif = make_exif(6, 64, 48, big_endian);
    jpeg_options options;
    options.app1 = exif.data;
    put("tagged.jpg", make_jpeg(photo, options));
    const struct {
      std::vector<std::string> options;
      uint32_t width, height;
      int orientation;
      bool thumbnail;
    } cases[] = {
        {{"--rotate", "90"}, 48, 64, 1, false},
        {{"--flip", "horizontal"}, 64, 48, 1, false},
        {{"--optimize"}, 64, 48, 6, true},  // recoding alone keeps the tag
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.options[0]);
      std::vector<uint8_t> out = transform(c.options, "tagged.jpg");
      std::vector<uint8_t> kept = segment_data(out, 0xE1, std::string("Exif\0\0", 6));
      ASSERT_EQ(kept.size(), exif.data.size());
      EXPECT_EQ(exif.read16(kept, exif.orientation_at), uint32_t(c.orientation));
      EXPECT_EQ(exif.read16(kept, exif.pixel_width_at), c.width);
      EXPECT_EQ(exif.read32(kept, exif.pixel_height_at), c.height);
      EXPECT_EQ(exif.read32(kept, exif.thumbnail_link_at) != 0, c.thumbnail);
      // Everything else as it was.
      EXPECT_TRUE(std::equal(kept.begin(), kept.begin() + long(exif.orientation_at), exif.data.begin()));
    }
  }
}

// A thumbnail that is a whole JPEG file is turned with the picture and
// stays linked; its new length is written in its directory.
TEST_F(TransformCommand, ExifThumbnailTurnsWithThePicture) {
  const std::vector<uint8_t> small = make_jpeg(make_photo(32, 16, 3, 47), {});
  const image small_pixels = library_decode(small);
  const exif_block exif = make_exif(1, 64, 48, true, small);
  jpeg_options options;
  options.app1 = exif.data;
  put("tagged.jpg", make_jpeg(photo, options));
  const struct {
    std::vector<std::string> options;
    const char *how;
  } cases[] = {{{"--rotate", "90"}, "rot90"}, {{"--flip", "vertical"}, "flip-v"}, {{"--transverse"}, "transverse"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.how);
    std::vector<uint8_t> kept =
        segment_data(transform(c.options, "tagged.jpg"), 0xE1, std::string("Exif\0\0", 6));
    ASSERT_GT(kept.size(), exif.thumbnail_at);
    EXPECT_NE(exif.read32(kept, exif.thumbnail_link_at), 0u);
    EXPECT_EQ(exif.read32(kept, exif.thumbnail_length_at), kept.size() - exif.thumbnail_at);
    std::vector<uint8_t> thumbnail(kept.begin() + long(exif.thumbnail_at), kept.end());
    image got = library_decode(thumbnail);
    image expected = turned(small_pixels, c.how);
    ASSERT_EQ(got.width, expected.width);
    ASSERT_EQ(got.height, expected.height);
    EXPECT_GT(psnr(got, expected), 40.0);
  }
}

// --auto-orient turns the stored picture upright, losslessly, for each of
// the eight orientations, alone or before another transform.
TEST_F(TransformCommand, AutoOrientTurnsThePictureUpright) {
  const char *upright[] = {"", "none", "flip-h", "rot180", "flip-v",
                           "transpose", "rot90", "transverse", "rot270"};
  for (int orientation = 1; orientation <= 8; orientation++) {
    SCOPED_TRACE(orientation);
    jpeg_options options;
    options.app1 = make_exif(orientation, 64, 48, orientation % 2 == 0).data;
    put("tagged.jpg", make_jpeg(photo, options));
    std::vector<uint8_t> out = transform({"--auto-orient"}, "tagged.jpg");
    image got = library_decode(out);
    image expected = orientation == 1 ? reference_ : turned(reference_, upright[orientation]);
    ASSERT_EQ(got.width, expected.width);
    ASSERT_EQ(got.height, expected.height);
    EXPECT_GT(psnr(got, expected), 40.0);
    run_result info = run({"info", "--json", "out.jpg"});
    EXPECT_NE(info.text().find("\"orientation\":1,"), std::string::npos) << info.text();
  }
  // Orientation 6 (rotate 90 to view), then --rotate 270: the stored picture.
  jpeg_options options;
  options.app1 = make_exif(6, 64, 48, false).data;
  put("tagged.jpg", make_jpeg(photo, options));
  std::vector<uint8_t> back = transform({"--auto-orient", "--rotate", "270"}, "tagged.jpg");
  EXPECT_EQ(library_decode(back).pixels, reference_.pixels);
  run_result info = run({"info", "--json", "out.jpg"});
  EXPECT_NE(info.text().find("\"orientation\":1,"), std::string::npos) << info.text();
  // Without the tag there is nothing to do.
  EXPECT_EQ(library_decode(transform({"--auto-orient"})).pixels, reference_.pixels);
}

// The ICC profile is kept with the other segments, but not once the colour
// is dropped: it describes colours no longer there.
TEST_F(TransformCommand, ColourProfileGoesOnlyWithTheColour) {
  std::vector<uint8_t> profile = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, 1, 1};
  std::vector<uint8_t> body = icc_profile("RGB ", 200);
  profile.insert(profile.end(), body.begin(), body.end());
  put("profiled.jpg", with_segment(jpeg_, 0xE2, profile));
  const struct {
    std::vector<std::string> options;
    bool kept;
  } cases[] = {{{}, true}, {{"--rotate", "90"}, true}, {{"--grayscale"}, false}, {{"--copy", "comments"}, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.options.empty() ? "default" : c.options[0]);
    std::vector<uint8_t> out = transform(c.options, "profiled.jpg");
    EXPECT_EQ(segment_data(out, 0xE2, "ICC_PROFILE") == profile, c.kept);
    EXPECT_EQ(segment_data(out, 0xE2, "ICC_PROFILE").empty(), !c.kept);
  }
}

// Exif data cut short or with offsets and counts pointing anywhere is read
// as far as it is whole, never beyond: every command still succeeds.
TEST_F(TransformCommand, DamagedExifIsHarmless) {
  const exif_block exif = make_exif(6, 64, 48, false);
  std::vector<std::vector<uint8_t>> variants;
  for (size_t cut = 6; cut < exif.data.size(); cut += 9)
    variants.emplace_back(exif.data.begin(), exif.data.begin() + long(cut));
  auto put32 = [](std::vector<uint8_t> &d, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) d[at + i] = uint8_t(v >> (8 * i));
  };
  const size_t tiff = 6, ifd0 = tiff + 8;
  for (uint32_t wild : {0xFFFFFFFFu, 0x7FFFFFF0u, 0x10000u, 0u, 7u}) {
    std::vector<uint8_t> d = exif.data;
    put32(d, tiff + 4, wild);  // where IFD0 is
    variants.push_back(d);
    d = exif.data;
    d[ifd0] = uint8_t(wild);  // how many entries
    d[ifd0 + 1] = uint8_t(wild >> 8);
    variants.push_back(d);
    d = exif.data;
    put32(d, ifd0 + 2 + 4 * 12 + 8, wild);  // where the Exif directory is
    variants.push_back(d);
    d = exif.data;
    put32(d, ifd0 + 2 + 4, wild);  // how long the make is
    variants.push_back(d);
    d = exif.data;
    put32(d, exif.thumbnail_link_at, wild);  // where the thumbnail directory is
    variants.push_back(d);
  }
  for (size_t i = 0; i < variants.size(); i++) {
    SCOPED_TRACE(i);
    jpeg_options options;
    options.app1 = variants[i];
    put("odd.jpg", make_jpeg(photo, options));
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"info", "odd.jpg"},
          std::vector<std::string>{"transform", "--auto-orient", "--rotate", "90", "odd.jpg", "-o", "out.jpg"},
          std::vector<std::string>{"decompress", "--auto-orient", "odd.jpg", "out.ppm"}}) {
      run_result r = run(args);
      EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    }
    jpeg_facts f = facts(get("out.jpg"));
    EXPECT_TRUE((f.width == 64 && f.height == 48) || (f.width == 48 && f.height == 64));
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
      {{"transform", "--trim", "--keep-edges", "in.jpg", "out.jpg"},
       "--trim and --keep-edges exclude each other"},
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
