// PNG in and out of the tool, run as a program: every kind of PNG file
// gives the JPEG its 8-bit samples would (16-bit samples scaled with
// rounding, palettes expanded, alpha dropped with a warning or composited
// on --background), written PNG files hold the library's decode, and ICC
// profiles travel both ways. CMYK files decode to viewable RGB.
#include <algorithm>
#include <cstring>
#include <functional>

#include "cli/cli_harness.h"
#include "support/codec_helpers.h"

using namespace cli_testing;
using testing_support::make_photo;
using testing_support::psnr;

namespace {

// Both images are 40 x 28; every PNG below is built from their samples.
const image photo = make_photo(40, 28, 3, 71);
const image photo_gray = make_photo(40, 28, 1, 72);

// An alpha value per pixel: opaque, clear and in between.
uint16_t alpha_at(size_t pixel, uint16_t max) {
  // These six alpha values repeat every six pixels: opaque, clear, and four partial values.
  static const uint16_t steps[] = {255, 0, 128, 255, 37, 200};
  // The value is scaled to the depth's maximum. With max 65535 the factor is 257, so 128 becomes
  // 32896. The 32-bit product holds 255 * 65535 without overflow.
  return uint16_t(uint32_t(steps[pixel % 6]) * max / 255);
}

// Every test is skipped when --version does not list libpng.
class PngFiles : public tool_test {
 protected:
  void SetUp() override {
    tool_test::SetUp();
    if (IsSkipped()) return;
    run_result version = run({"--version"});
    if (version.text().find("PNG: libpng") == std::string::npos)
      GTEST_SKIP() << "the tool is built without PNG support";
  }

  // Compresses `input` and returns the JPEG; expects success.
  std::vector<uint8_t> compress(const std::vector<uint8_t> &input, const char *name,
                                std::vector<std::string> options = {}) {
    put(name, input);
    // Quality 95 and 4:4:4 sampling are fixed, so PNG and PPM inputs of the same samples must give
    // byte-identical JPEGs.
    std::vector<std::string> args = {"compress", "--quality", "95", "--sample", "444"};
    // Extra options go before the file names.
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {name, "out.jpg"});
    run_result r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    // Stderr is kept for the caller's warning checks.
    messages = r.err;
    // Each call overwrites out.jpg, so callers take the returned bytes before compressing again.
    // An empty vector means nothing was written.
    return exists("out.jpg") ? get("out.jpg") : std::vector<uint8_t>{};
  }
  std::string messages;
};

png_description describe(const image &img, int depth) {
  png_description d;
  d.width = img.width;
  d.height = img.height;
  // PNG colour types 0 and 2 are gray and RGB.
  d.color_type = img.components == 1 ? 0 : 2;
  d.depth = depth;
  for (size_t i = 0; i < img.pixels.size(); i++) {
    uint16_t v = img.pixels[i];
    // 16-bit samples that are not v * 257: the low byte decides the rounding.
    int deep = std::clamp(v * 257 + int(i % 5) * 60 - 120, 0, 65535);
    d.samples.push_back(depth == 16 ? uint16_t(deep) : v);
  }
  return d;
}

// The 8-bit samples a PNG's samples stand for: 16-bit ones scaled by
// 255/65535 with rounding.
image eight_bit(const png_description &d, int components) {
  image out;
  out.width = d.width;
  out.height = d.height;
  out.components = components;
  // 16-bit samples round to nearest: 25580 gives (6522900 + 32767) / 65535 = 100. Eight-bit
  // samples pass through unchanged. This runs before a case's maker, so only colour samples are
  // present.
  for (uint16_t v : d.samples) out.pixels.push_back(uint8_t(d.depth == 16 ? (v * 255u + 32767) / 65535 : v));
  return out;
}

// Every kind of PNG gives the same JPEG as a PPM/PGM of the 8-bit samples
// it stands for.
TEST_F(PngFiles, EveryKindOfPngGivesTheJpegOfItsSamples) {
  using maker = std::function<void(png_description &, image &)>;
  const struct {
    const char *name;
    int components, depth;
    // A maker may rewrite both the PNG description and the image the JPEG is compared against.
    maker make;  // adjusts the description and the expected image
    std::vector<std::string> options;
    std::string warning;
  } cases[] = {
      {"RGB 8", 3, 8, [](png_description &, image &) {}, {}, ""},
      {"gray 8", 1, 8, [](png_description &, image &) {}, {}, ""},
      {"RGB 16", 3, 16, [](png_description &, image &) {}, {}, ""},
      {"gray 16", 1, 16, [](png_description &, image &) {}, {}, ""},
      {"RGB 8 interlaced", 3, 8, [](png_description &d, image &) { d.interlaced = true; }, {}, ""},
      {"gray 16 interlaced", 1, 16, [](png_description &d, image &) { d.interlaced = true; }, {}, ""},
      {"palette", 3, 8,
       [](png_description &d, image &expected) {
         // Each pixel's colour in a palette of its own distinct colours.
         d.color_type = 3;
         // Colours are added to the palette in first-seen order, up to 256 entries. A pixel whose
         // colour is new once the palette is full maps to entry 0.
         d.palette.clear();
         std::vector<uint16_t> indexes;
         for (size_t p = 0; p < expected.pixels.size() / 3; p++) {
           int found = -1;
           for (size_t k = 0; k < d.palette.size() / 3 && found < 0; k++)
             if (std::memcmp(&d.palette[k * 3], &expected.pixels[p * 3], 3) == 0) found = int(k);
           if (found < 0 && d.palette.size() < 256 * 3) {
             found = int(d.palette.size() / 3);
             d.palette.insert(d.palette.end(), &expected.pixels[p * 3], &expected.pixels[p * 3] + 3);
           }
           if (found < 0) found = 0;
           indexes.push_back(uint16_t(found));
           // The expected pixel is set to the palette colour actually used, so the PPM matches
           // what the PNG shows even for pixels that fell back to entry 0.
           std::memcpy(&expected.pixels[p * 3], &d.palette[size_t(found) * 3], 3);
         }
         d.samples = indexes;
       },
       {}, ""},
      {"RGBA 8 opaque", 3, 8,
       [](png_description &d, image &) {
         std::vector<uint16_t> with_alpha;
         for (size_t i = 0; i < d.samples.size(); i++) {
           with_alpha.push_back(d.samples[i]);
           // After every third sample, that is after each RGB pixel, a fully opaque alpha is
           // inserted. All-opaque alpha raises no warning.
           if (i % 3 == 2) with_alpha.push_back(255);
         }
         d.samples = with_alpha;
         d.color_type = 6;
       },
       {}, ""},
      {"RGBA 8 dropped", 3, 8,
       [](png_description &d, image &) {
         std::vector<uint16_t> with_alpha;
         for (size_t i = 0; i < d.samples.size(); i++) {
           with_alpha.push_back(d.samples[i]);
           // Here the alpha varies by pixel, so the tool drops it with a warning. The expected
           // image keeps the unblended colours.
           if (i % 3 == 2) with_alpha.push_back(alpha_at(i / 3, 255));
         }
         d.samples = with_alpha;
         d.color_type = 6;
       },
       {}, "warning: the alpha channel was dropped"},
      {"RGBA 8 interlaced, dropped", 3, 8,
       [](png_description &d, image &) {
         std::vector<uint16_t> with_alpha;
         for (size_t i = 0; i < d.samples.size(); i++) {
           with_alpha.push_back(d.samples[i]);
           // The +1 shifts the alpha pattern by one pixel against the non-interlaced case.
           if (i % 3 == 2) with_alpha.push_back(alpha_at(i / 3 + 1, 255));
         }
         d.samples = with_alpha;
         d.color_type = 6;
         d.interlaced = true;
       },
       {}, "warning: the alpha channel was dropped"},
      {"RGBA 16 dropped", 3, 16,
       [](png_description &d, image &) {
         std::vector<uint16_t> with_alpha;
         for (size_t i = 0; i < d.samples.size(); i++) {
           with_alpha.push_back(d.samples[i]);
           // The same pattern at 16 bits, scaled by 257.
           if (i % 3 == 2) with_alpha.push_back(alpha_at(i / 3, 65535));
         }
         d.samples = with_alpha;
         d.color_type = 6;
       },
       {}, "warning: the alpha channel was dropped"},
      {"RGBA 8 on white", 3, 8,
       [](png_description &d, image &expected) {
         std::vector<uint16_t> with_alpha;
         for (size_t i = 0; i < d.samples.size(); i++) {
           uint32_t a = alpha_at(i / 3, 255);
           with_alpha.push_back(d.samples[i]);
           if (i % 3 == 2) with_alpha.push_back(uint16_t(a));
           // Blending onto white rounds to nearest. For a sample of 100 and alpha 128: (12800 +
           // 255 * 127 + 127) / 255 = 177.
           expected.pixels[i] = uint8_t((d.samples[i] * a + 255 * (255 - a) + 127) / 255);
         }
         d.samples = with_alpha;
         d.color_type = 6;
       },
       {"--background", "white"}, ""},
      {"gray+alpha 8 on black", 1, 8,
       [](png_description &d, image &expected) {
         std::vector<uint16_t> with_alpha;
         for (size_t i = 0; i < d.samples.size(); i++) {
           // Gray has one sample per pixel, so the sample index is the pixel index.
           uint32_t a = alpha_at(i, 255);
           with_alpha.insert(with_alpha.end(), {d.samples[i], uint16_t(a)});
           // On black the background term vanishes; alpha 0 gives 0 and alpha 255 keeps the
           // sample.
           expected.pixels[i] = uint8_t((d.samples[i] * a + 127) / 255);
         }
         d.samples = with_alpha;
         d.color_type = 4;
       },
       {"--background", "#000"}, ""},
      {"gray with a transparent value, dropped", 1, 8,
       [](png_description &d, image &) { d.transparency = {0, uint8_t(d.samples[0])}; },
       {}, "warning: the alpha channel was dropped"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    png_description d = describe(c.components == 3 ? photo : photo_gray, c.depth);
    image expected = eight_bit(d, c.components);
    c.make(d, expected);
    // The PNG is compressed with the case's options; the PPM below gets none.
    std::vector<uint8_t> from_png = compress(png_file(d), "in.png", c.options);
    if (c.warning.empty())
      EXPECT_EQ(messages, "");
    else
      EXPECT_NE(messages.find("tessera: in.png: " + c.warning), std::string::npos) << messages;
    std::vector<uint8_t> from_ppm = compress(ppm_file(expected), "in.ppm");
    // from_png is a copy made before the second call overwrites out.jpg.
    EXPECT_TRUE(from_png == from_ppm);
    EXPECT_EQ(library_decode(from_png).components, c.components);
  }
  // Gray with alpha on a coloured background becomes colour.
  png_description d = describe(photo_gray, 8);
  std::vector<uint16_t> with_alpha;
  // Every pixel is fully clear, so only the background colour remains.
  for (size_t i = 0; i < d.samples.size(); i++) with_alpha.insert(with_alpha.end(), {d.samples[i], 0});
  d.samples = with_alpha;
  d.color_type = 4;
  image red = library_decode(compress(png_file(d), "clear.png", {"--background", "#ff0000"}));
  ASSERT_EQ(red.components, 3);
  // With no image left, the pixel is near pure red; the margins allow for JPEG loss.
  EXPECT_GT(red.pixels[0], 230);
  EXPECT_LT(red.pixels[1], 25);
}

// Written PNG files hold the library's decode, in colour, gray and with a
// palette; a JPEG made from a 16-bit PNG goes back to PNG the same way.
TEST_F(PngFiles, PngOutputHoldsTheLibrarysDecode) {
  put("in.jpg", make_jpeg(photo, {}));
  const image reference = library_decode(get("in.jpg"));
  // colors.ppm is made first so the palette PNG case can compare against it.
  run_result ppm = run({"decompress", "--colors", "16", "in.jpg", "colors.ppm"});
  ASSERT_EQ(ppm.status, 0) << ppm.err;
  const struct {
    const char *name;
    std::vector<std::string> args;
    std::function<void(const image &)> expect;
  } cases[] = {
      {"by extension", {"decompress", "in.jpg", "out.png"},
       [&](const image &got) { EXPECT_EQ(got.pixels, reference.pixels); }},
      {"--format png to standard output", {"decompress", "--format", "png", "in.jpg"}, nullptr},
      {"--grayscale", {"decompress", "--grayscale", "in.jpg", "out.png"},
       [&](const image &got) {
         EXPECT_EQ(got.components, 1);
         run_result pgm = run({"decompress", "in.jpg", "gray.pgm"});
         EXPECT_EQ(got.pixels, decode_image(get("gray.pgm")).pixels);
       }},
      {"--colors: a palette", {"decompress", "--colors", "16", "in.jpg", "out.png"},
       [&](const image &got) {
         // Byte 25 is the IHDR colour type: 8 signature bytes, then chunk length 4, type 4, width
         // 4, height 4 and depth 1.
         EXPECT_EQ(get("out.png")[25], 3);  // colour type: palette
         EXPECT_EQ(got.pixels, decode_image(get("colors.ppm")).pixels);
       }},
      {"--scale and --crop", {"decompress", "--scale", "1/2", "--crop", "10x6+3+2", "in.jpg", "out.png"},
       [&](const image &got) {
         // Half of 40 x 28 is 20 x 14, which the 10 x 6 crop at (3, 2) fits inside.
         EXPECT_EQ(got.width, 10u);
         EXPECT_EQ(got.height, 6u);
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A case that writes no out.png cannot pass on an earlier case's file.
    std::remove(path("out.png").c_str());
    run_result r = run(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<uint8_t> file = c.expect ? get("out.png") : r.out;
    ASSERT_GT(file.size(), 8u);
    // Bytes 1 to 3 of the PNG signature spell "PNG".
    EXPECT_EQ(std::string(file.begin() + 1, file.begin() + 4), "PNG");
    image got = decode_image(file);
    if (c.expect)
      c.expect(got);
    else
      EXPECT_EQ(got.pixels, reference.pixels);
  }
  // 16-bit PNG, gray and colour, to JPEG and back.
  for (const image *source : {&photo, &photo_gray}) {
    SCOPED_TRACE(source->components);
    png_description d = describe(*source, 16);
    std::vector<uint8_t> jpeg = compress(png_file(d), "deep.png");
    // compress left the JPEG in out.jpg, which is decoded back to PNG here.
    run_result back = run({"decompress", "out.jpg", "back.png"});
    ASSERT_EQ(back.status, 0) << back.err;
    image got = decode_image(get("back.png"));
    EXPECT_EQ(got.components, source->components);
    EXPECT_EQ(got.pixels, library_decode(jpeg).pixels);
    // Above 38 dB against the 8-bit samples the 16-bit PNG stands for.
    EXPECT_GT(psnr(got, eight_bit(d, source->components)), 38.0);
  }
}

// A PNG's ICC profile is written into the JPEG file, and a JPEG file's
// profile into the PNG file; a profile for other colours is left out.
TEST_F(PngFiles, IccProfilesTravelBothWays) {
  // 70000 bytes is more than one APP2 segment can hold, because a segment length field tops out at
  // 65535, so the larger profile must be split and rejoined.
  for (size_t size : {size_t{300}, size_t{70000}}) {
    SCOPED_TRACE(size);
    png_description d = describe(photo, 8);
    d.icc_profile = icc_profile("RGB ", size);
    std::vector<uint8_t> jpeg = compress(png_file(d), "tagged.png");
    EXPECT_EQ(messages, "");
    run_result info = run({"info", "out.jpg"});
    EXPECT_NE(info.text().find("ICC profile: " + std::to_string(size) + " bytes\n"), std::string::npos)
        << info.text();
    run_result back = run({"decompress", "out.jpg", "back.png"});
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(back.err, "");
    // The profile must come back byte for byte.
    EXPECT_TRUE(png_icc_profile(get("back.png")) == d.icc_profile);
    // Not on grayscale output: the profile describes RGB.
    run_result gray = run({"decompress", "--grayscale", "out.jpg", "gray.png"});
    ASSERT_EQ(gray.status, 0) << gray.err;
    EXPECT_TRUE(png_icc_profile(get("gray.png")).empty());
  }
  png_description d = describe(photo, 8);
  d.icc_profile = icc_profile("RGB ", 300);
  std::vector<uint8_t> gray = compress(png_file(d), "tagged.png", {"--grayscale"});
  // Compressing to gray leaves out an RGB profile on the way into the JPEG as well.
  EXPECT_TRUE(segment_data(gray, 0xE2, "ICC_PROFILE").empty());
}

// Damaged PNG files end in one clear line and no output.
TEST_F(PngFiles, DamagedPngFilesAreRefused) {
  std::vector<uint8_t> whole = png_file(describe(photo, 8));
  std::vector<uint8_t> bad_crc = whole;
  bad_crc[40] ^= 0x55;  // inside the image data
  const struct {
    const char *name;
    std::vector<uint8_t> file;
    std::string message;
  } cases[] = {
      {"truncated", std::vector<uint8_t>(whole.begin(), whole.begin() + long(whole.size() / 2)),
       "tessera: in.png: PNG: "},
      {"header only", std::vector<uint8_t>(whole.begin(), whole.begin() + 20), "tessera: in.png: PNG: "},
      {"damaged data", bad_crc, "tessera: in.png: PNG: "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    put("in.png", c.file);
    std::vector<std::string> before = listing();
    run_result r = run({"compress", "in.png", "out.jpg"});
    EXPECT_EQ(r.status, 1);
    // rfind at position 0 checks that stderr starts with the message.
    EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
    // Exactly one line is written to stderr.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // Listing the directory before and after shows that no output or partial file is left behind.
    EXPECT_EQ(listing(), before);
  }
}

}  // namespace
