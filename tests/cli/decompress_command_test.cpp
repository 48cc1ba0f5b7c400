// tessera decompress, run as a program: each output format holds the pixels
// the library decodes, each option changes them as it promises, damaged
// input still gives a full image with exit status 2, and failures leave no
// output behind.
#include <cstdio>
#include <cstring>
#include <functional>

#include "cli/cli_harness.h"
#include "support/codec_helpers.h"
#include "support/image_files.h"

using namespace cli_testing;
using testing_support::make_photo;
using testing_support::mean_abs_diff;
using testing_support::psnr;

namespace {

// The 64x48 colour source from which every test JPEG in this file is made.
const image photo = make_photo(64, 48, 3, 31);

// Decodes any image file to three channels with the stb reader. The shown callers use it for GIF
// output. On failure it records the reason as a test failure and returns an empty image.
image rgb_of(const std::vector<uint8_t> &file) {
  image out;
  std::string reason;
  EXPECT_TRUE(testing_support::stb_decode_image(file, &out, 3, &reason)) << reason;
  return out;
}

// Takes `args` by value and returns it with `more` appended. Nesting two calls builds
// "decompress", the options and the file names in that order.
std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string> &more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

class DecompressCommand : public tool_test {
 protected:
  // The base setup runs first. If it skipped the test, the setup stops before any file is written.
  void SetUp() override {
    tool_test::SetUp();
    if (IsSkipped()) return;
    // A default-options JPEG written as in.jpg. reference_ is the library's decode of it: the
    // exact pixels the tool's lossless outputs must hold.
    jpeg_ = make_jpeg(photo, {});
    put("in.jpg", jpeg_);
    reference_ = library_decode(jpeg_);
  }
  std::vector<uint8_t> jpeg_;
  image reference_;
};

TEST_F(DecompressCommand, EveryOutputFormatHoldsTheDecodedPixels) {
  using check = std::function<void(const std::vector<uint8_t> &)>;
  // Checks full size and exact equality with the library's decode, so the writer must not alter a
  // single sample.
  const check same_pixels = [&](const std::vector<uint8_t> &f) {
    image got = decode_image(f);
    EXPECT_EQ(got.width, 64u);
    EXPECT_EQ(got.height, 48u);
    EXPECT_EQ(got.pixels, reference_.pixels);
  };
  // "P5" is the binary PGM magic. The output must hold a single channel.
  const check gray = [&](const std::vector<uint8_t> &f) {
    EXPECT_EQ(std::string(f.begin(), f.begin() + 2), "P5");
    EXPECT_EQ(decode_image(f).components, 1);
  };
  const struct {
    const char *name;
    std::vector<std::string> options;
    std::string output;
    check expect;
  } cases[] = {
      {"PPM by extension", {}, "out.ppm",
       [&](const std::vector<uint8_t> &f) {
         EXPECT_EQ(std::string(f.begin(), f.begin() + 2), "P6");
         same_pixels(f);
       }},
      {"PNM by extension", {}, "out.pnm", same_pixels},
      {"PGM by extension", {}, "out.PGM", gray},
      {"--format pgm", {"--format", "pgm"}, "out.img", gray},
      {"BMP by extension", {}, "out.bmp",
       [&](const std::vector<uint8_t> &f) {
         EXPECT_EQ(f[14], 40);  // Windows info header
         same_pixels(f);
       }},
      {"--format os2-bmp", {"--format", "os2-bmp"}, "out.img",
       [&](const std::vector<uint8_t> &f) {
         EXPECT_EQ(f[14], 12);  // OS/2 info header
         same_pixels(f);
       }},
      {"Targa by extension", {}, "out.tga",
       [&](const std::vector<uint8_t> &f) {
         EXPECT_EQ(f[2], 2);  // true colour
         same_pixels(f);
       }},
      {"-f targa", {"-f", "targa"}, "out.img", same_pixels},
      {"GIF by extension", {}, "out.gif",
       [&](const std::vector<uint8_t> &f) {
         // GIF stores palette indices, so the check decodes to RGB, allows at most 256 colours,
         // and accepts a looser 25 dB.
         EXPECT_EQ(std::string(f.begin(), f.begin() + 6), "GIF87a");
         image got = rgb_of(f);
         EXPECT_LE(distinct_colors(got), 256u);
         EXPECT_GT(psnr(got, reference_), 25.0);
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(path(c.output).c_str());  // an existing image of another kind is kept
    // Options come before the input and output names.
    run_result r = run(with(with({"decompress"}, c.options), {"in.jpg", c.output}));
    ASSERT_EQ(r.status, 0) << r.err;
    // A successful run must write nothing to stderr.
    EXPECT_EQ(r.err, "");
    c.expect(get(c.output));
  }
}

TEST_F(DecompressCommand, EveryOptionChangesThePixelsAsPromised) {
  // A 2x2 PPM whose four pixels are the only colours --map may produce: near red, near green, near
  // blue and mid gray.
  put("map.ppm", ppm_file(image{2, 2, 3, {250, 10, 10, 10, 250, 10, 10, 10, 250, 128, 128, 128}}));
  using check = std::function<void(const image &)>;
  // Returns a check that counts the distinct colours in the decoded output.
  const auto colors_at_most = [](size_t n) {
    return [n](const image &got) { EXPECT_LE(distinct_colors(got), n); };
  };
  // Returns a check that the output differs from the reference yet stays above `floor` dB.
  const auto close_but_not_equal = [&](double floor) {
    return [this, floor](const image &got) {
      EXPECT_NE(got.pixels, reference_.pixels);
      EXPECT_GT(psnr(got, reference_), floor);
    };
  };
  // Returns a check for a 1/n decode. Sizes use integer division, so n=8 gives 8x6. The result is
  // compared against a box-downscaled reference.
  const auto scaled = [&](uint32_t n) {
    return [this, n](const image &got) {
      EXPECT_EQ(got.width, 64 / n);
      EXPECT_EQ(got.height, 48 / n);
      EXPECT_GT(psnr(got, testing_support::box_downscale(reference_, n)), 24.0);
    };
  };
  const struct {
    const char *name;
    std::vector<std::string> options;
    check expect;
  } cases[] = {
      {"--scale 1/2", {"--scale", "1/2"}, scaled(2)},
      {"--scale 1/4", {"--scale", "1/4"}, scaled(4)},
      {"--scale 1/8", {"--scale", "1/8"}, scaled(8)},
      {"--scale 3/8 takes 1/2", {"--scale", "3/8"}, scaled(2)},
      {"--grayscale", {"--grayscale"},
       [&](const image &got) {
         EXPECT_EQ(got.components, 1);
         EXPECT_EQ(got.width, 64u);
       }},
      {"--colors", {"--colors", "8"}, colors_at_most(8)},
      {"--dither none", {"--colors", "8", "--dither", "none"}, colors_at_most(8)},
      // Ordered dithering is a one-pass matter: two passes diffuse errors.
      {"--dither ordered", {"--colors", "8", "--one-pass", "--dither", "ordered"},
       colors_at_most(8)},
      {"--one-pass", {"--colors", "27", "--one-pass"}, colors_at_most(27)},
      {"--map", {"--map", "map.ppm"},
       [&](const image &got) {
         // Steps one RGB pixel at a time. The loop stops at the first colour outside the map, so a
         // bad image gives one failure rather than thousands.
         for (size_t i = 0; i < got.pixels.size(); i += 3) {
           int r = got.pixels[i], g = got.pixels[i + 1], b = got.pixels[i + 2];
           bool in_map = (r == 250 && g == 10 && b == 10) || (r == 10 && g == 250 && b == 10) ||
                         (r == 10 && g == 10 && b == 250) || (r == 128 && g == 128 && b == 128);
           if (!in_map) {
             ADD_FAILURE() << "colour " << r << "," << g << "," << b << " is not in the map";
             break;
           }
         }
       }},
      {"--dct fast", {"--dct", "fast"}, close_but_not_equal(35.0)},
      {"--dct float", {"--dct", "float"},
       [&](const image &got) { EXPECT_GT(psnr(got, reference_), 40.0); }},
      {"--fast", {"--fast"}, close_but_not_equal(28.0)},
      {"--no-fancy-upsampling", {"--no-fancy-upsampling"}, close_but_not_equal(28.0)},
  };
  // The files from the three quantizing cases named "--colors", "--dither none" and "--dither
  // ordered", kept in table order as indices 0, 1 and 2.
  std::vector<std::vector<uint8_t>> quantized;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    run_result r = run(with(with({"decompress"}, c.options), {"in.jpg", "out.ppm"}));
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<uint8_t> file = get("out.ppm");
    c.expect(decode_image(file));
    // The name test picks exactly those three cases. "--one-pass" and "--map" do not match.
    if (std::string(c.name).find("--dither") == 0 || std::string(c.name) == "--colors")
      quantized.push_back(file);
  }
  // Floyd-Steinberg (the default), no dithering and ordered dithering differ.
  ASSERT_EQ(quantized.size(), 3u);
  EXPECT_NE(quantized[0], quantized[1]);
  EXPECT_NE(quantized[1], quantized[2]);
  // All three pairs must differ, so each dither mode has a visible effect.
  EXPECT_NE(quantized[0], quantized[2]);
  // Ordered dithering alone implies one pass.
  run_result ordered = run({"decompress", "--colors", "8", "--dither", "ordered", "in.jpg", "o.ppm"});
  ASSERT_EQ(ordered.status, 0) << ordered.err;
  // Without --one-pass, ordered dithering must give exactly the bytes of the --one-pass run at
  // index 2.
  EXPECT_TRUE(get("o.ppm") == quantized[2]);
}

// Standard input and output in every format: the same bytes as a file.
TEST_F(DecompressCommand, StandardInputAndOutput) {
  const struct {
    const char *format;
    const char *file;
  } cases[] = {{"ppm", "ref.ppm"}, {"bmp", "ref.bmp"}, {"os2-bmp", "ref-os2.bmp"},
               {"targa", "ref.tga"}, {"gif", "ref.gif"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.format);
    // The same format written to a named file is the reference that both stdout runs must match.
    ASSERT_EQ(run({"decompress", "--format", c.format, "in.jpg", c.file}).status, 0);
    // Piped standard input with no file names at all.
    run_result piped = run({"decompress", "--format", c.format}, &jpeg_, true);
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_TRUE(piped.out == get(c.file));
    // Dashes for both names, with the JPEG on a redirected standard input rather than a pipe.
    run_result dashes = run({"decompress", "-f", c.format, "-", "-"}, &jpeg_);
    EXPECT_EQ(dashes.status, 0) << dashes.err;
    EXPECT_TRUE(dashes.out == get(c.file));
  }
  // Standard output without --format gets PPM.
  run_result plain = run({"decompress", "in.jpg"});
  // Only the bytes are compared here: with no output name and no --format the result must be the
  // PPM reference.
  EXPECT_TRUE(plain.out == get("ref.ppm"));
}

// A truncated file decodes with a warning, exit status 2 and a full-size
// image; block smoothing then makes a difference.
TEST_F(DecompressCommand, TruncatedInputGivesFullImageAndStatusTwo) {
  // Cut inside the entropy-coded data.
  size_t scan = 0;
  // Finds the first SOS marker, FF DA. The loop ends once `scan` is set; offset 0 holds the SOI
  // marker, so 0 can mean "not found".
  for (size_t i = 0; i + 1 < jpeg_.size() && scan == 0; i++)
    if (jpeg_[i] == 0xFF && jpeg_[i + 1] == 0xDA) scan = i;
  // Keeps the bytes up to halfway between the scan start and the file end, so the cut falls inside
  // the entropy-coded data. With the scan at 600 in a 3000-byte file, 1800 bytes are kept.
  std::vector<uint8_t> half(jpeg_.begin(), jpeg_.begin() + (scan + jpeg_.size()) / 2);
  jpeg_options progressive_options;
  progressive_options.progressive = true;
  std::vector<uint8_t> progressive = make_jpeg(photo, progressive_options);
  // A third of a progressive file, so only some of its scans remain.
  progressive.resize(progressive.size() / 3);
  put("half.jpg", half);
  put("early.jpg", progressive);
  const struct {
    const char *name;
    std::vector<std::string> args;
    const char *output;
  } cases[] = {
      {"baseline", {"decompress", "half.jpg", "half.ppm"}, "half.ppm"},
      {"progressive", {"decompress", "early.jpg", "early.ppm"}, "early.ppm"},
      {"progressive, no block smoothing",
       {"decompress", "--no-block-smoothing", "early.jpg", "rough.ppm"}, "rough.ppm"},
      {"to BMP", {"decompress", "half.jpg", "half.bmp"}, "half.bmp"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    run_result r = run(c.args);
    // Status 2 marks a warning: the image is written but damaged.
    EXPECT_EQ(r.status, 2);
    // Every truncated case must still name the premature end.
    EXPECT_NE(r.err.find("warning: Premature end of JPEG file"), std::string::npos) << r.err;
    image got = decode_image(get(c.output));
    EXPECT_EQ(got.width, 64u);
    EXPECT_EQ(got.height, 48u);
  }
  image smooth = decode_image(get("early.ppm")), rough = decode_image(get("rough.ppm"));
  // On the same truncated progressive file, block smoothing must change at least some pixels.
  EXPECT_GT(mean_abs_diff(smooth, rough), 0.0);
  // The top of the truncated baseline image is intact (the first MCU row,
  // less its last pixel row, which upsampling blends with the next).
  image top = decode_image(get("half.ppm"));
  top.height = 15;
  // 64 pixels by 15 rows by 3 channels is 2880 bytes, the intact part that is compared.
  top.pixels.resize(size_t{64} * 15 * 3);
  image ref_top = reference_;
  ref_top.height = 15;
  ref_top.pixels.resize(top.pixels.size());
  EXPECT_EQ(top.pixels, ref_top.pixels);
}

TEST_F(DecompressCommand, FailuresLeaveNoOutput) {
  // A progressive file whose second scan header is invalid fails after the
  // output file was opened.
  jpeg_options progressive_options;
  progressive_options.progressive = true;
  std::vector<uint8_t> bad_scan = make_jpeg(photo, progressive_options);
  size_t first = 0, second = 0;
  // Finds the first two SOS markers. The break at the second leaves `second` pointing at the scan
  // whose header is altered.
  for (size_t i = 0; i + 1 < bad_scan.size(); i++)
    if (bad_scan[i] == 0xFF && bad_scan[i + 1] == 0xDA) {
      if (first == 0) {
        first = i;
      } else {
        second = i;
        break;
      }
    }
  // A progressive file has more than one scan, so a second SOS must be found.
  ASSERT_GT(second, 0u);
  // After FF DA come a two-byte length and the component count at +4, then two bytes per
  // component, and then Ss. With one component, Ss sits at second+7.
  size_t ss = second + 5 + 2 * bad_scan[second + 4];
  bad_scan[ss] = 9;       // Ss
  bad_scan[ss + 1] = 3;   // Se below Ss
  put("bad-scan.jpg", bad_scan);
  put("photo.ppm", ppm_file(photo));
  // Only a header with no samples after it.
  put("bad-map.ppm", std::string("P6\n2 2\n15\n"));
  // Must survive a failed run into this name, as the last case checks.
  put("kept.ppm", std::string("an older file"));
  const struct {
    const char *name;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {"not a JPEG", {"decompress", "photo.ppm", "out.ppm"},
       "tessera: photo.ppm: Not a JPEG file: starts with 0x50 0x36"},
      {"missing file", {"decompress", "absent.jpg", "out.ppm"},
       "tessera: absent.jpg: No such file or directory"},
      {"fatal error after the output was opened", {"decompress", "bad-scan.jpg", "out.ppm"},
       "tessera: bad-scan.jpg: Invalid progressive parameters Ss=9 Se=3"},
      {"an existing output is kept", {"decompress", "bad-scan.jpg", "kept.ppm"},
       "Invalid progressive parameters"},
      {"bad colour map", {"decompress", "--map", "bad-map.ppm", "in.jpg", "out.ppm"},
       "tessera: bad-map.ppm: Invalid colour-map file"},
      {"unknown extension", {"decompress", "in.jpg", "out.webp"},
       "tessera: decompress: cannot tell the output format from the name 'out.webp'"},
      {"output directory missing", {"decompress", "in.jpg", "no/such/dir/out.ppm"},
       "tessera: no/such/dir/out.ppm: No such file or directory"},
      {"--scale syntax", {"decompress", "--scale", "2", "in.jpg", "out.ppm"},
       "invalid value '2' for --scale"},
      {"--scale enlarging", {"decompress", "--scale", "2/1", "in.jpg", "out.ppm"},
       "tessera: decompress: --scale 2/1 would enlarge the image"},
      {"--colors range", {"decompress", "--colors", "300", "in.jpg", "out.ppm"},
       "invalid value '300' for --colors (expected 2..256)"},
      {"--dither choice", {"decompress", "--dither", "random", "in.jpg", "out.ppm"},
       "invalid value 'random' for --dither"},
      {"--format choice", {"decompress", "--format", "webp", "in.jpg", "out.ppm"},
       "invalid value 'webp' for --format"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Any file the failing run creates, or any it deletes, changes the listing.
    std::vector<std::string> before = listing();
    run_result r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // One line, ending with its newline.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(listing(), before);
  }
  // A failure must not truncate or replace an existing output.
  std::vector<uint8_t> kept = get("kept.ppm");
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "an older file");
}

}  // namespace

// --crop writes exactly the region, in every format, cut at the image's edges.
TEST_F(DecompressCommand, CropWritesTheRegionOnly) {
  // Copies the w by h region at (x, y) from `full`, taking w*components bytes from each of h rows.
  auto region = [](const image &full, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    image out{w, h, full.components, {}};
    for (uint32_t r = 0; r < h; r++) {
      const uint8_t *row = full.row(y + r) + size_t{x} * full.components;
      out.pixels.insert(out.pixels.end(), row, row + size_t{w} * full.components);
    }
    return out;
  };
  const struct {
    const char *crop;
    std::string output;
    std::vector<std::string> options;
    uint32_t x, y, w, h;
  } cases[] = {
      {"30x20+21+9", "out.ppm", {}, 21, 9, 30, 20},
      {"30x20+21+9", "out.bmp", {}, 21, 9, 30, 20},
      {"30x20+21+9", "out.tga", {}, 21, 9, 30, 20},
      {"1x1+63+47", "out.pgm", {}, 63, 47, 1, 1},
      {"100x100+40+30", "out.ppm", {}, 40, 30, 24, 18},  // cut at the edges
      {"64x48", "out.ppm", {}, 0, 0, 64, 48},
      {"10x7+5+3", "out.ppm", {"--scale", "1/2"}, 5, 3, 10, 7},
  };
  for (const auto &c : cases) {
    // The trace names both the crop spec and the output, since several cases share a spec.
    SCOPED_TRACE(std::string(c.crop) + " " + c.output);
    run_result r =
        run(with(with({"decompress", "--crop", c.crop}, c.options), {"in.jpg", c.output}));
    ASSERT_EQ(r.status, 0) << r.err;
    image got = decode_image(get(c.output));
    ASSERT_EQ(got.width, c.w);
    ASSERT_EQ(got.height, c.h);
    // The whole image decoded with the same options, for reference.
    std::string whole = c.output == "out.pgm" ? "whole.pgm" : "whole.ppm";
    ASSERT_EQ(run(with(with({"decompress"}, c.options), {"in.jpg", whole})).status, 0);
    image full = decode_image(get(whole));
    // A crop must equal the same region of the whole image decoded with the same options. With
    // --scale 1/2 the region is measured on the 32x24 result.
    EXPECT_EQ(got.pixels, region(full, c.x, c.y, c.w, c.h).pixels);
  }

  // Quantized output (GIF) is cut by the tool from whole rows.
  ASSERT_EQ(run({"decompress", "--crop", "30x20+21+9", "in.jpg", "out.gif"}).status, 0);
  // Read back through stb because the GIF holds palette indices.
  image gif = rgb_of(get("out.gif"));
  EXPECT_EQ(gif.width, 30u);
  EXPECT_EQ(gif.height, 20u);
  // Quantized pixels can only be close to the region, not equal to it.
  EXPECT_GT(psnr(gif, region(reference_, 21, 9, 30, 20)), 22.0);

  // A region starting outside the image, or written wrongly, is refused.
  run_result outside = run({"decompress", "--crop", "10x10+64+0", "in.jpg", "o.ppm"});
  // x=64 is one past the last column of a 64-pixel-wide image.
  EXPECT_EQ(outside.status, 1);
  EXPECT_NE(outside.err.find("outside"), std::string::npos) << outside.err;
  // Each spec is malformed in some way: a missing height, a zero width, a missing offset, negative
  // offsets, or letters. Each must be refused with a message naming --crop.
  for (const char *bad : {"10x", "0x5+1+1", "10x10+1", "10x10-1-1", "axb"}) {
    run_result r = run({"decompress", "--crop", bad, "in.jpg", "o.ppm"});
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_NE(r.err.find("--crop"), std::string::npos) << r.err;
  }
}

// CMYK and YCCK files (Adobe's inverted inks) decode to RGB, or gray with
// --grayscale, in every format that cannot hold four channels; colour
// quantization of them is refused.
TEST_F(DecompressCommand, CmykFilesDecodeToViewableImages) {
  // Inverted inks: C, M, Y hold R, G, B and K holds 255 (no black ink), so
  // the picture seen is the photo's.
  const image source = make_photo(48, 32, 3, 33);
  // One more channel per pixel: K at 255, as the comment above describes.
  image inks{source.width, source.height, 4, {}};
  for (size_t i = 0; i < source.pixels.size(); i += 3)
    inks.pixels.insert(inks.pixels.end(),
                       {source.pixels[i], source.pixels[i + 1], source.pixels[i + 2], 255});
  codec_helpers::encode_options cmyk;
  cmyk.coded = CS_CMYK;
  // No subsampling, so the four channels keep their full resolution.
  cmyk.luma_h = cmyk.luma_v = 1;
  // The YCCK options copy the CMYK ones and change only the coded colour space.
  codec_helpers::encode_options ycck = cmyk;
  ycck.coded = CS_YCCK;
  put("cmyk.jpg", codec_helpers::library_encode(inks, cmyk));
  put("ycck.jpg", codec_helpers::library_encode(inks, ycck));
  image gray_source{source.width, source.height, 1, {}};
  // The gray reference uses weights 0.299, 0.587 and 0.114 with rounding. For (200, 100, 50):
  // (59800+58700+5700+500)/1000 = 124.
  for (size_t i = 0; i < source.pixels.size(); i += 3)
    gray_source.pixels.push_back(uint8_t(
        (299 * source.pixels[i] + 587 * source.pixels[i + 1] + 114 * source.pixels[i + 2] + 500) / 1000));
  // The PNG case only runs when --version reports libpng.
  const bool png = run({"--version"}).text().find("PNG: libpng") != std::string::npos;
  const struct {
    const char *input;
    std::vector<std::string> options;
    std::string output;
    int components;
  } cases[] = {
      {"cmyk.jpg", {}, "out.ppm", 3},  {"ycck.jpg", {}, "out.ppm", 3},
      {"cmyk.jpg", {}, "out.bmp", 3},  {"cmyk.jpg", {}, "out.tga", 3},
      {"cmyk.jpg", {}, "out.png", 3},  {"ycck.jpg", {"--grayscale"}, "out.pgm", 1},
      {"cmyk.jpg", {}, "out.pgm", 1},  {"cmyk.jpg", {"--crop", "20x10+5+7"}, "out.ppm", 3},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.input) + " " + c.output);
    if (c.output == "out.png" && !png) continue;
    run_result r = run(with(with({"decompress"}, c.options), {c.input, c.output}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    image got = decode_image(get(c.output));
    ASSERT_EQ(got.components, c.components);
    const image &expected = c.components == 3 ? source : gray_source;
    // Only the crop case has these two options. Its reference region starts at row 7 and column 5:
    // bytes 15 to 75 of each row, which is 20 pixels.
    if (c.options.size() == 2 && c.options[0] == "--crop") {
      ASSERT_EQ(got.width, 20u);
      image region{20, 10, 3, {}};
      for (uint32_t y = 0; y < 10; y++)
        region.pixels.insert(region.pixels.end(), expected.row(7 + y) + 15, expected.row(7 + y) + 75);
      EXPECT_GT(psnr(got, region), 30.0);
    } else {
      EXPECT_GT(psnr(got, expected), 30.0);
    }
  }
  // A GIF needs colour quantization, which CMYK input must refuse.
  run_result gif = run({"decompress", "cmyk.jpg", "out.gif"});
  EXPECT_EQ(gif.status, 1);
  EXPECT_NE(gif.err.find("tessera: cmyk.jpg: colour quantization (GIF output, --colors, --map) "
                         "is not supported for CMYK files"),
            std::string::npos)
      << gif.err;
}

// --auto-orient writes the picture upright for each Exif orientation:
// the decoded source turned as the tag says; a crop is taken from the
// upright picture. Without the option the stored picture is written.
TEST_F(DecompressCommand, AutoOrientTurnsThePictureUpright) {
  // Names indexed by Exif orientation value. Index 0 is unused and 1 needs no turn.
  const char *upright[] = {"", "none", "flip-h", "rot180", "flip-v",
                           "transpose", "rot90", "transverse", "rot270"};
  for (int orientation = 1; orientation <= 8; orientation++) {
    SCOPED_TRACE(orientation);
    jpeg_options options;
    options.app1 = make_exif(orientation, 64, 48, false).data;
    put("tagged.jpg", make_jpeg(photo, options));
    const image stored = library_decode(get("tagged.jpg"));
    // Orientation 1 is already upright, so the stored decode is the expected picture.
    const image expected = orientation == 1 ? stored : turned(stored, upright[orientation]);
    run_result r = run({"decompress", "--auto-orient", "tagged.jpg", "out.ppm"});
    ASSERT_EQ(r.status, 0) << r.err;
    image got = decode_image(get("out.ppm"));
    ASSERT_EQ(got.width, expected.width);
    EXPECT_EQ(got.pixels, expected.pixels);
    // A crop of the upright picture, from a quantized GIF as well.
    ASSERT_EQ(run({"decompress", "--auto-orient", "--crop", "20x12+5+9", "tagged.jpg", "crop.ppm"}).status, 0);
    image crop = decode_image(get("crop.ppm"));
    ASSERT_EQ(crop.width, 20u);
    ASSERT_EQ(crop.height, 12u);
    for (uint32_t y = 0; y < 12; y++)
      EXPECT_EQ(0, std::memcmp(crop.row(y), expected.row(9 + y) + 15, 60)) << "row " << y;
    run_result plain = run({"decompress", "tagged.jpg", "plain.ppm"});
    // Without --auto-orient the tag is ignored and the stored pixels are written.
    EXPECT_EQ(decode_image(get("plain.ppm")).pixels, stored.pixels);
  }
  jpeg_options options;
  options.app1 = make_exif(6, 64, 48, false).data;
  put("tagged.jpg", make_jpeg(photo, options));
  // Orientation 6 turns the 64x48 picture a quarter turn, so the GIF must be 48 pixels wide.
  ASSERT_EQ(run({"decompress", "--auto-orient", "tagged.jpg", "out.gif"}).status, 0);
  image gif = rgb_of(get("out.gif"));
  EXPECT_EQ(gif.width, 48u);
  EXPECT_GT(psnr(gif, turned(library_decode(get("tagged.jpg")), "rot90")), 25.0);
}

// PAM holds what it is given: CMYK files' four channels as ink amounts,
// RGB and gray as decoded.
TEST_F(DecompressCommand, PamHoldsFourChannels) {
  const image source = make_photo(48, 32, 3, 34);
  image inks{source.width, source.height, 4, {}};
  for (size_t i = 0; i < source.pixels.size(); i += 3)  // inverted, as Adobe's files store them
    inks.pixels.insert(inks.pixels.end(), {source.pixels[i], source.pixels[i + 1], source.pixels[i + 2], 200});
  codec_helpers::encode_options cmyk;
  cmyk.coded = CS_CMYK;
  cmyk.luma_h = cmyk.luma_v = 1;
  put("cmyk.jpg", codec_helpers::library_encode(inks, cmyk));
  // The header, then the samples.
  auto read_pam = [](const std::vector<uint8_t> &file, std::string *header) {
    std::string text(file.begin(), file.end());
    // The header runs through "ENDHDR\n", 7 bytes, and the samples start right after it.
    size_t end = text.find("ENDHDR\n");
    EXPECT_NE(end, std::string::npos);
    *header = text.substr(0, end + 7);
    return std::vector<uint8_t>(file.begin() + long(end + 7), file.end());
  };
  const struct {
    const char *input;
    std::vector<std::string> options;
    std::string header;
    std::function<void(const std::vector<uint8_t> &)> expect;
  } cases[] = {
      {"cmyk.jpg", {}, "P7\nWIDTH 48\nHEIGHT 32\nDEPTH 4\nMAXVAL 255\nTUPLTYPE CMYK\nENDHDR\n",
       [&](const std::vector<uint8_t> &samples) {
         image got{48, 32, 4, samples}, expected{48, 32, 4, {}};
         // PAM holds ink amounts, so the expected samples are the stored inverted values flipped
         // back: 255 - v.
         for (uint8_t v : inks.pixels) expected.pixels.push_back(uint8_t(255 - v));
         EXPECT_GT(psnr(got, expected), 30.0);
       }},
      {"cmyk.jpg", {"--grayscale"}, "P7\nWIDTH 48\nHEIGHT 32\nDEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR\n",
       [&](const std::vector<uint8_t> &samples) { EXPECT_EQ(samples.size(), 48u * 32u); }},
      {"in.jpg", {}, "P7\nWIDTH 64\nHEIGHT 48\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n",
       [&](const std::vector<uint8_t> &samples) { EXPECT_EQ(samples, reference_.pixels); }},
      {"in.jpg", {"--colors", "8"}, "P7\nWIDTH 64\nHEIGHT 48\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n",
       [&](const std::vector<uint8_t> &samples) {
         // Quantization still applies to PAM RGB output.
         EXPECT_LE(distinct_colors(image{64, 48, 3, samples}), 8u);
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.input) + (c.options.empty() ? "" : " " + c.options[0]));
    run_result r = run(with(with({"decompress"}, c.options), {c.input, "out.pam"}));
    ASSERT_EQ(r.status, 0) << r.err;
    std::string header;
    std::vector<uint8_t> samples = read_pam(get("out.pam"), &header);
    EXPECT_EQ(header, c.header);
    c.expect(samples);
  }
}
