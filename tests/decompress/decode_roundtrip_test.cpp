// End to end: our encoder's files and stb's files decoded to pixels, with
// every output option, checked against the original image, against stb's
// decoder, and against each other.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "pixel_encoder.h"
#include "support/codec_helpers.h"
#include "support/stb_writer.h"

using codec_helpers::decode;
using codec_helpers::decode_options;
using codec_helpers::decoded;
using pixel_encoder::encode;
using encode_options = pixel_encoder::options;
using testing_support::box_downscale;
using testing_support::image;
using testing_support::make_photo;
using testing_support::mean_abs_diff;
using testing_support::psnr;

namespace {

image to_gray(const image &rgb) {
  image g;
  g.width = rgb.width;
  g.height = rgb.height;
  g.components = 1;
  g.pixels.resize(size_t{g.width} * g.height);
  for (size_t i = 0; i < g.pixels.size(); i++) {
    const uint8_t *p = &rgb.pixels[3 * i];
    // The colour image is reduced to luma with the BT.601 weights and rounded, to serve as the
    // reference for grayscale output.
    g.pixels[i] = static_cast<uint8_t>(std::lround(0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2]));
  }
  return g;
}

const image &photo() {
  // Built once and shared by every test, so all of them decode the same 227x149 image.
  static const image img = make_photo(227, 149, 3, 5);
  return img;
}

TEST(DecodeRoundTrip, OwnFilesOverATableOfOptions) {
  struct option_case {
    const char *name;
    encode_options enc;
    decode_options dec;
    bool gray_output;
    double min_psnr;
  };
  encode_options base;
  // Copies base and applies one change, so each case differs from the baseline in one setting
  // only.
  auto with = [&](auto change) {
    encode_options e = base;
    change(e);
    return e;
  };
  decode_options plain;
  plain.fancy = false;
  decode_options gray;
  gray.out = CS_GRAYSCALE;
  decode_options ifast;
  ifast.method = DCT_IFAST;
  decode_options flt;
  flt.method = DCT_FLOAT;
  decode_options one_row;
  one_row.rows_per_call = 1;
  one_row.fancy = false;  // merged upsampler, one row at a time
  decode_options trickle;
  trickle.source_chunk = 7;
  // The source hands over 7 bytes at a time and suspends between chunks, which makes it stop
  // inside markers and entropy data.
  trickle.suspending = true;

  const option_case cases[] = {
      {"4:2:0 baseline", base, {}, false, 38},
      {"4:4:4", with([](encode_options &e) { e.luma_h = e.luma_v = 1; }), {}, false, 39.5},
      {"4:2:2", with([](encode_options &e) { e.luma_v = 1; }), {}, false, 39},
      {"4:4:0", with([](encode_options &e) { e.luma_h = 1; }), {}, false, 38},
      {"4:1:1", with([](encode_options &e) { e.luma_h = 4; e.luma_v = 1; }), {}, false, 36},
      {"3x1 luma", with([](encode_options &e) { e.luma_h = 3; e.luma_v = 1; }), {}, false, 37},
      {"progressive 4:2:0", with([](encode_options &e) { e.progressive = true; }), {}, false, 38},
      {"progressive 4:4:4",
       with([](encode_options &e) { e.progressive = true; e.luma_h = e.luma_v = 1; }), {}, false,
       39.5},
      {"restart every 3 MCUs", with([](encode_options &e) { e.restart_interval = 3; }), {}, false,
       38},
      {"restart every MCU row, progressive",
       with([](encode_options &e) { e.restart_interval = 15; e.progressive = true; }), {}, false,
       38},
      {"optimized tables", with([](encode_options &e) { e.optimize = true; }), {}, false, 38},
      {"fast integer IDCT", base, ifast, false, 37.5},
      {"float IDCT", base, flt, false, 38},
      {"plain upsampling (merged)", base, plain, false, 37.5},
      {"merged, one row per call", base, one_row, false, 37.5},
      {"merged 4:2:2", with([](encode_options &e) { e.luma_v = 1; }), plain, false, 38.5},
      {"plain 4:4:0", with([](encode_options &e) { e.luma_h = 1; }), plain, false, 38},
      {"grayscale from colour", base, gray, true, 44.5},
      {"suspending source, 7-byte chunks", base, trickle, false, 38},
      {"progressive, suspending source",
       with([](encode_options &e) { e.progressive = true; }), trickle, false, 38},
  };
  // Results are keyed by case name for the identity checks below, so the names must be unique.
  std::map<std::string, image> results;
  for (const option_case &c : cases) {
    std::vector<uint8_t> file = encode(photo(), c.enc);
    decoded out = decode(file, c.dec);
    results[c.name] = out.img;
    const image expected = c.gray_output ? to_gray(photo()) : photo();
    ASSERT_EQ(out.img.width, expected.width) << c.name;
    ASSERT_EQ(out.img.height, expected.height) << c.name;
    ASSERT_EQ(out.img.components, expected.components) << c.name;
    double p = psnr(out.img, expected);
    std::printf("round trip %-34s PSNR %.2f dB\n", c.name, p);
    EXPECT_GE(p, c.min_psnr) << c.name;
    // Every option must decode cleanly; a warning fails the case even when the PSNR is high.
    EXPECT_EQ(out.warnings, 0) << c.name;
  }
  // The same coefficients reach the inverse DCT however they were coded or
  // fed, so these decodes are identical.
  const std::pair<const char *, const char *> same[] = {
      {"progressive 4:2:0", "4:2:0 baseline"},
      {"progressive 4:4:4", "4:4:4"},
      {"restart every 3 MCUs", "4:2:0 baseline"},
      {"restart every MCU row, progressive", "4:2:0 baseline"},
      {"optimized tables", "4:2:0 baseline"},
      {"suspending source, 7-byte chunks", "4:2:0 baseline"},
      {"progressive, suspending source", "4:2:0 baseline"},
      {"merged, one row per call", "plain upsampling (merged)"},
  };
  // The samples must match exactly, not just come close.
  for (const auto &pair : same)
    EXPECT_TRUE(results[pair.first].pixels == results[pair.second].pixels)
        << pair.first << " differs from " << pair.second;
}


TEST(DecodeRoundTrip, IndependentDecoderAgrees) {
  struct file_case {
    const char *name;
    std::vector<uint8_t> bytes;
    int components;
  };
  encode_options e444;
  e444.luma_h = e444.luma_v = 1;
  encode_options prog;
  prog.progressive = true;
  image gray = to_gray(photo());
  const file_case files[] = {
      {"ours 4:2:0", encode(photo()), 3},
      {"ours 4:4:4", encode(photo(), e444), 3},
      {"ours progressive 4:2:0", encode(photo(), prog), 3},
      {"ours grayscale", encode(gray), 1},
      {"stb quality 75 (4:2:0)", testing_support::stb_encode(photo(), 75), 3},
      {"stb quality 95 (4:4:4)", testing_support::stb_encode(photo(), 95), 3},
      {"stb grayscale", testing_support::stb_encode(gray, 85), 1},
  };
  for (const file_case &f : files) {
    ASSERT_FALSE(f.bytes.empty()) << f.name;
    image theirs;
    ASSERT_TRUE(testing_support::stb_decode(f.bytes, &theirs, f.components)) << f.name;
    decode_options opt;
    if (f.components == 1) opt.out = CS_GRAYSCALE;  // stb writes gray as YCbCr
    decoded ours = decode(f.bytes, opt);
    ASSERT_EQ(ours.img.components, f.components) << f.name;
    ASSERT_EQ(ours.img.width, theirs.width) << f.name;
    ASSERT_EQ(ours.img.height, theirs.height) << f.name;
    // Each decoder is also compared with the original, but those figures are only printed; the
    // bounds apply to the two decodes.
    double mad = mean_abs_diff(ours.img, theirs), p = psnr(ours.img, theirs);
    const image &original = f.components == 1 ? gray : photo();
    std::printf("stb agreement %-24s mean |diff| %.3f, PSNR %.2f dB (ours vs original %.2f, "
                "stb vs original %.2f)\n",
                f.name, mad, p, psnr(ours.img, original), psnr(theirs, original));
    EXPECT_LE(mad, 0.3) << f.name;
    EXPECT_GE(p, 50.0) << f.name;
  }
}

TEST(DecodeRoundTrip, ScaledOutputIsABoxDownscale) {
  for (bool progressive : {false, true}) {
    encode_options o;
    o.progressive = progressive;
    std::vector<uint8_t> file = encode(photo(), o);
    decoded full = decode(file);
    struct scale_case {
      uint32_t num, den, factor;
    } scales[] = {{1, 2, 2}, {1, 4, 4}, {1, 8, 8}, {3, 8, 2}, {1, 3, 2}, {1, 9, 8}, {2, 1, 1}};
    for (const scale_case &s : scales) {
      for (bool fancy : {true, false}) {
        decode_options opt;
        opt.scale_numerator = s.num;
        opt.scale_denominator = s.den;
        opt.fancy = fancy;
        decoded small = decode(file, opt);
        // Sizes round up. At 1/8 the 227x149 image becomes (227 + 7) / 8 = 29 by (149 + 7) / 8 =
        // 19.
        EXPECT_EQ(small.img.width, (photo().width + s.factor - 1) / s.factor);
        EXPECT_EQ(small.img.height, (photo().height + s.factor - 1) / s.factor);
        // A factor of 1 is checked only for exact equality with an unscaled decode.
        if (s.factor == 1) {  // fractions above 1 give full size
          decode_options same = opt;
          same.scale_numerator = same.scale_denominator = 1;
          EXPECT_TRUE(small.img.pixels == decode(file, same).img.pixels);
          continue;
        }
        image box = box_downscale(full.img, s.factor);
        double p = psnr(small.img, box);
        // Only one combination is printed, to keep the log short; every combination is still
        // checked against the bound.
        if (fancy && !progressive)
          std::printf("scaled 1/%u (asked %u/%u): %ux%u, PSNR against box-downscaled full decode "
                      "%.2f dB\n",
                      s.factor, s.num, s.den, small.img.width, small.img.height, p);
        EXPECT_GE(p, 44.0) << s.num << "/" << s.den << (fancy ? " fancy" : " plain");
      }
    }
  }
}

TEST(DecodeRoundTrip, CmykAndYcckFromAdobeFiles) {
  // This is a four-component image, so it goes through CMYK or YCCK.
  image cmyk = make_photo(97, 61, 4, 9);
  for (bool ycck : {false, true}) {
    encode_options o;
    o.ycck = ycck;
    // YCCK is encoded with 2x2 luma sampling and CMYK with 1x1, so YCCK loses more and gets the
    // lower bound below.
    o.luma_h = o.luma_v = ycck ? 2 : 1;
    for (bool progressive : {false, true}) {
      o.progressive = progressive;
      decoded out = decode(encode(cmyk, o));
      ASSERT_EQ(out.img.components, 4);
      double p = psnr(out.img, cmyk);
      std::printf("%s%s: PSNR %.2f dB\n", ycck ? "YCCK" : "CMYK",
                  progressive ? " progressive" : "", p);
      EXPECT_GE(p, ycck ? 36.0 : 38.0);
    }
  }
}

}  // namespace

namespace {

// Files from the library's own compressor.
TEST(DecodeRoundTrip, LibraryEncoderFiles) {
  using lib_options = codec_helpers::encode_options;
  struct lib_case {
    const char *name;
    lib_options enc;
    decode_options dec;
    double max_mad;
  };
  lib_options base;
  lib_options e444 = base;
  e444.luma_h = e444.luma_v = 1;
  lib_options e422 = base;
  e422.luma_v = 1;
  lib_options prog = base;
  prog.progressive = true;
  lib_options restarts = base;
  restarts.restart_interval = 5;
  // rows is copied from prog, so this case is progressive with restart rows of 1.
  lib_options rows = prog;
  rows.restart_rows = 1;
  lib_options optimized = base;
  optimized.optimize = true;
  lib_options fast = base;
  fast.method = DCT_IFAST;
  decode_options plain;
  plain.fancy = false;
  decode_options flt;
  flt.method = DCT_FLOAT;
  decode_options ifast;
  ifast.method = DCT_IFAST;
  decode_options half;
  // Only the denominator is set.
  half.scale_denominator = 2;
  // Bounds on the mean difference from stb's decode: our default output
  // (accurate IDCT, triangle upsampling) is within a few tenths; the other
  // methods differ by their own rounding (ifast truncates, about -0.5).
  const lib_case cases[] = {
      {"4:2:0", base, {}, 0.3},
      {"4:4:4", e444, {}, 0.3},
      {"4:2:2", e422, {}, 0.3},
      {"progressive", prog, {}, 0.3},
      {"restart interval 5", restarts, {}, 0.3},
      {"progressive, restart rows", rows, {}, 0.3},
      {"optimized", optimized, {}, 0.3},
      {"encoded with ifast", fast, {}, 0.3},
      {"merged upsampler", base, plain, 1.0},
      {"float IDCT", base, flt, 0.4},
      {"ifast IDCT", base, ifast, 1.3},
  };
  for (const lib_case &c : cases) {
    std::vector<uint8_t> file = codec_helpers::library_encode(photo(), c.enc);
    // Each library file is checked against the original and against stb's decode of the same
    // bytes.
    decoded out = decode(file, c.dec);
    ASSERT_EQ(out.img.width, photo().width) << c.name;
    double p = psnr(out.img, photo());
    image theirs;
    ASSERT_TRUE(testing_support::stb_decode(file, &theirs, 3)) << c.name;
    double mad = mean_abs_diff(out.img, theirs);
    std::printf("library file %-26s PSNR %.2f dB, against stb mean |diff| %.3f\n", c.name, p, mad);
    EXPECT_GE(p, 37.0) << c.name;
    EXPECT_LE(mad, c.max_mad) << c.name;
    // Like this repository's own files, the library's files must decode without a single warning.
    EXPECT_EQ(out.warnings, 0) << c.name;
  }
  // Scaled output of a library file: dimensions rounded up, close to a box
  // average of the full decode.
  std::vector<uint8_t> file = codec_helpers::library_encode(photo(), base);
  decoded full = decode(file);
  for (uint32_t den : {2u, 4u, 8u}) {
    decode_options o;
    o.scale_denominator = den;
    decoded small = decode(file, o);
    EXPECT_EQ(small.img.width, (photo().width + den - 1) / den);
    EXPECT_EQ(small.img.height, (photo().height + den - 1) / den);
    EXPECT_GE(psnr(small.img, box_downscale(full.img, den)), 44.0) << den;
  }
}

TEST(DecodeRoundTrip, LibraryCmykAndYcckFiles) {
  image cmyk = make_photo(97, 61, 4, 9);
  for (color_space coded : {CS_CMYK, CS_YCCK}) {
    for (bool progressive : {false, true}) {
      codec_helpers::encode_options o;
      o.coded = coded;
      o.progressive = progressive;
      // Both coded spaces use 1x1 sampling, and each must still reach 36 dB against the original
      // four-component image.
      o.luma_h = o.luma_v = 1;
      decoded out = decode(codec_helpers::library_encode(cmyk, o));
      ASSERT_EQ(out.img.components, 4);
      double p = psnr(out.img, cmyk);
      std::printf("library %s%s: PSNR %.2f dB\n", coded == CS_YCCK ? "YCCK" : "CMYK",
                  progressive ? " progressive" : "", p);
      EXPECT_GE(p, 36.0);
    }
  }
}

}  // namespace
