/*
 * Exercises tessera::encode and tessera::decode end to end: round trips under several option sets,
 * scaled and gray decoding, pixel byte orders with filler or alpha bytes, failures reported as
 * tessera::error with a code and message, warnings on truncated input, and the pixel, memory and
 * scan limits. photo and psnr convert between tessera::image and testing_support::image, so the
 * shared photo generator and quality measure serve both types. On Linux without address or thread
 * sanitizers, allocation failure is checked inside a child process with a capped address space.
 */
#include <gtest/gtest.h>
#if defined(__linux__)
#include <sys/resource.h>
#endif

#include <cstdlib>

#include "frame/internal.h"
#include "support/test_support.h"
#include "tessera/jpeg.hpp"

namespace {

// Makes the photo generator's image with seed 3 and copies its pixels into the wrapper's image
// type, leaving space at its default.
tessera::image photo(uint32_t w, uint32_t h, int components) {
  testing_support::image src = testing_support::make_photo(w, h, components, 3);
  tessera::image img;
  img.width = w;
  img.height = h;
  img.components = components;
  img.pixels = src.pixels;
  return img;
}

double psnr(const tessera::image &a, const tessera::image &b) {
  testing_support::image x, y;
  x.width = a.width, x.height = a.height, x.components = a.components, x.pixels = a.pixels;
  y.width = b.width, y.height = b.height, y.components = b.components, y.pixels = b.pixels;
  return testing_support::psnr(x, y);
}

TEST(Wrapper, EncodeDecodeRoundTrips) {
  struct Case {
    int components;
    tessera::encode_options options;
    // The lowest PSNR accepted for that option set, in dB.
    double floor;
  } cases[] = {
      {3, {}, 33.0},
      {3, {95, tessera::chroma::full, true, true, 0, DCT_ISLOW, true, "made by a test"}, 38.0},
      {3, {85, tessera::chroma::half_horizontal, false, false, 4, DCT_FLOAT, true, std::string()}, 34.0},
      {1, tessera::encode_options{}, 36.0},
      {3, {75, tessera::chroma::half_both, false, true, 0, DCT_ISLOW, true, std::string(), true}, 32.5},
  };
  for (const Case &k : cases) {
    tessera::image img = photo(97, 61, k.components);
    std::vector<uint8_t> file = tessera::encode(img, k.options);
    tessera::image back = tessera::decode(file);
    EXPECT_EQ(back.width, img.width);
    EXPECT_EQ(back.height, img.height);
    EXPECT_EQ(back.components, k.components);
    // By default one-component files decode as grayscale and three-component files as RGB.
    EXPECT_EQ(back.space, k.components == 1 ? CS_GRAYSCALE : CS_RGB);
    EXPECT_GT(psnr(back, img), k.floor);
    EXPECT_TRUE(back.warnings.empty());
  }
}

TEST(Wrapper, ScaledAndGrayDecode) {
  std::vector<uint8_t> file = tessera::encode(photo(80, 48, 3));
  tessera::decode_options half;
  half.scale_denominator = 2;
  tessera::image small = tessera::decode(file, half);
  // Scale denominator 2 halves each dimension: 80 x 48 gives 40 x 24.
  EXPECT_EQ(small.width, 40u);
  EXPECT_EQ(small.height, 24u);
  tessera::decode_options gray;
  gray.output = CS_GRAYSCALE;
  EXPECT_EQ(tessera::decode(file, gray).components, 1);
}

// RGB pixels in another byte order; the filler byte holds `filler`.
struct pixel_order {
  color_space space;
  // size is bytes per pixel; red, green and blue are each colour's byte offset inside a pixel,
  // e.g. CS_XRGB puts the filler at 0 and red at 1.
  int size, red, green, blue;
};
const pixel_order orders[] = {
    {CS_BGR, 3, 2, 1, 0},  {CS_RGBX, 4, 0, 1, 2}, {CS_BGRX, 4, 2, 1, 0},
    {CS_XRGB, 4, 1, 2, 3}, {CS_XBGR, 4, 3, 2, 1}, {CS_RGBA, 4, 0, 1, 2},
    {CS_BGRA, 4, 2, 1, 0}, {CS_ARGB, 4, 1, 2, 3}, {CS_ABGR, 4, 3, 2, 1},
};

// Reads rgb as three bytes per pixel, so the source must hold RGB; every byte no colour lands on
// keeps `filler`. E.g. under CS_BGRA a pixel (10, 20, 30) becomes 30, 20, 10, filler.
tessera::image reordered(const tessera::image &rgb, const pixel_order &o, uint8_t filler) {
  tessera::image out = rgb;
  out.components = o.size;
  out.space = o.space;
  out.pixels.assign(size_t{rgb.width} * rgb.height * o.size, filler);
  for (size_t i = 0; i < size_t{rgb.width} * rgb.height; i++) {
    uint8_t *p = &out.pixels[i * o.size];
    p[o.red] = rgb.pixels[i * 3];
    p[o.green] = rgb.pixels[i * 3 + 1];
    p[o.blue] = rgb.pixels[i * 3 + 2];
  }
  return out;
}

// Encoding from each order writes the RGB image's file; decoding to it
// gives the RGB pixels moved to their places, 0xFF in the filler byte, from
// colour and from grey files.
TEST(Wrapper, PixelOrdersEncodeAndDecodeLikeRgb) {
  tessera::image rgb = photo(61, 37, 3);
  rgb.space = CS_RGB;
  tessera::encode_options options;
  options.subsampling = tessera::chroma::half_horizontal;
  const std::vector<uint8_t> file = tessera::encode(rgb, options);
  // gray_file is later decoded into each order, so expansion from gray to the colour orders is
  // checked as well.
  const std::vector<uint8_t> gray_file = tessera::encode(photo(61, 37, 1));
  const tessera::image decoded = tessera::decode(file);
  tessera::decode_options as_rgb;
  as_rgb.output = CS_RGB;
  const tessera::image gray_decoded = tessera::decode(gray_file, as_rgb);
  for (const pixel_order &o : orders) {
    SCOPED_TRACE(o.space);
    // Filler 0x5A in the input must leave the compressed bytes unchanged.
    EXPECT_EQ(tessera::encode(reordered(rgb, o, 0x5A), options), file);
    tessera::decode_options to;
    to.output = o.space;
    const tessera::image back = tessera::decode(file, to);
    EXPECT_EQ(back.components, o.size);
    EXPECT_EQ(back.space, o.space);
    // On decoding, filler and alpha bytes alike come out as 0xFF.
    EXPECT_EQ(back.pixels, reordered(decoded, o, 0xFF).pixels);
    EXPECT_EQ(tessera::decode(gray_file, to).pixels, reordered(gray_decoded, o, 0xFF).pixels);
  }
  // A 4-byte order described with three samples a pixel is refused.
  tessera::image wrong = reordered(rgb, orders[5], 0);
  wrong.components = 3;
  wrong.pixels.resize(size_t{wrong.width} * wrong.height * 3);
  EXPECT_THROW(tessera::encode(wrong), tessera::error);
}

TEST(Wrapper, ErrorsThrowWithCodeAndText) {
  std::vector<uint8_t> junk = {0x89, 0x50, 0x4E, 0x47, 0, 0, 0, 0};
  try {
    tessera::decode(junk);
    FAIL();
  } catch (const tessera::error &e) {
    EXPECT_EQ(e.code(), 53);
    EXPECT_STREQ(e.what(), "Not a JPEG file: starts with 0x89 0x50");
  }
  tessera::image bad = photo(10, 10, 3);
  bad.pixels.pop_back();
  // A pixel buffer one byte short is rejected as std::invalid_argument, not as tessera::error.
  EXPECT_THROW(tessera::encode(bad), std::invalid_argument);
  tessera::image empty;
  empty.components = 3;
  try {
    tessera::encode(empty);
    FAIL();
  } catch (const tessera::error &e) {
    EXPECT_EQ(e.code(), 32);  // an image of zero size
  }
}

TEST(Wrapper, TruncatedFileDecodesWithWarning) {
  std::vector<uint8_t> file = tessera::encode(photo(256, 128, 3));
  file.resize(file.size() * 3 / 4);
  tessera::image back = tessera::decode(file);
  EXPECT_EQ(back.height, 128u);
  bool premature_end = false;
  for (const std::string &w : back.warnings) premature_end |= w == "Premature end of JPEG file";
  EXPECT_TRUE(premature_end);
}

// A file whose frame header claims another size than its data holds.
std::vector<uint8_t> declaring(std::vector<uint8_t> file, uint32_t width, uint32_t height) {
  // Finds the first 0xFF 0xC0 or 0xFF 0xC2 frame marker; a 2-byte length and a precision byte
  // follow it, so the big-endian height sits at i + 5..i + 6 and the width at i + 7..i + 8. The
  // bound i + 8 < size keeps all four writes in range.
  for (size_t i = 0; i + 8 < file.size(); i++) {
    if (file[i] == 0xFF && (file[i + 1] == 0xC0 || file[i + 1] == 0xC2)) {
      file[i + 5] = uint8_t(height >> 8);
      file[i + 6] = uint8_t(height);
      file[i + 7] = uint8_t(width >> 8);
      file[i + 8] = uint8_t(width);
      return file;
    }
  }
  ADD_FAILURE() << "no frame header";
  return file;
}

// Returns the tessera::error code, or 0 when decoding succeeds.
int error_code_of(const std::vector<uint8_t> &file, const tessera::decode_options &options) {
  try {
    tessera::decode(file, options);
  } catch (const tessera::error &e) {
    return e.code();
  }
  return 0;
}

// The limits refuse what a file declares before the work it would cost,
// with codes of their own kind.
TEST(Wrapper, LimitsRefuseBeforeTheWork) {
  // The wrapper's named error codes equal the library's message codes.
  EXPECT_EQ(tessera::error::too_many_scans, tessera::MSG_SCAN_LIMIT);
  EXPECT_EQ(tessera::error::too_big, tessera::MSG_IMAGE_TOO_BIG);
  EXPECT_EQ(tessera::error::out_of_memory, tessera::MSG_OUT_OF_MEMORY);

  tessera::encode_options progressive;
  progressive.progressive = true;
  const std::vector<uint8_t> small = tessera::encode(photo(256, 128, 3), progressive);
  // 60000 * 60000 = 3.6e9 pixels, above the default pixel limit of 268435456 quoted in the message
  // checked below.
  const std::vector<uint8_t> huge = declaring(small, 60000, 60000);  // 3.6 gigapixels
  // A zero turns that limit off, as the cases' names and the unlimited options elsewhere read.
  auto with = [](uint64_t pixels, uint64_t memory, int scans) {
    tessera::decode_options o;
    o.max_pixels = pixels;
    o.max_memory = memory;
    o.max_scans = scans;
    return o;
  };
  const tessera::decode_options defaults;
  struct {
    const char *name;
    const std::vector<uint8_t> &file;
    tessera::decode_options options;
    int code;
  } cases[] = {
      {"declared 60000 x 60000, default limits", huge, defaults, tessera::error::too_big},
      {"no pixel limit: memory still refuses", huge, with(0, uint64_t{1} << 30, 0),
       tessera::error::too_big},
      {"output over the memory limit", small, with(0, 256 * 128 * 3 - 1, 0),
       tessera::error::too_big},
      {"more scans than allowed", small, with(0, 0, 3), tessera::error::too_many_scans},
      {"within every limit", small, with(256 * 128, 256 * 128 * 3 + 20000, 20), 0},
  };
  // 256 * 128 * 3 - 1 = 98303 bytes is one short of the RGB output; the huge file's RGB output
  // would need about 10.8 GB, past 1 GiB; the last case's pixel limit equals the image's 32768
  // pixels, so reaching a limit exactly is allowed.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_code_of(c.file, c.options), c.code);
  }
  try {
    tessera::decode(huge);
    FAIL();
  } catch (const tessera::error &e) {
    EXPECT_STREQ(e.what(),
                 "Image of 60000 x 60000 pixels is over the limit of 268435456 pixels");
  }
}

// Memory beyond the decoded pixels serves the library's whole-image
// buffers, which spill to temporary files past it: the pixels stay the same.
TEST(Wrapper, TightMemoryLimitGivesTheSamePixels) {
  tessera::encode_options progressive;
  progressive.progressive = true;
  const std::vector<uint8_t> file = tessera::encode(photo(512, 384, 3), progressive);
  tessera::decode_options unlimited;
  unlimited.max_memory = 0;
  tessera::decode_options tight;
  // Allows the decoded output plus only 100000 bytes for everything else.
  tight.max_memory = 512 * 384 * 3 + 100000;
  EXPECT_EQ(tessera::decode(file, tight).pixels, tessera::decode(file, unlimited).pixels);
}

#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// With the limits off, running out of memory is still a tessera::error: a
// child process with 1 GB of address space decodes a file that declares
// 4.3 GB of gray pixels.
[[noreturn]] void decode_in_one_gigabyte(const std::vector<uint8_t> &file) {
  // The cap binds only the calling process; EXPECT_EXIT runs this function in a child, so the test
  // process keeps its address space.
  struct rlimit limit;
  limit.rlim_cur = limit.rlim_max = rlim_t{1} << 30;
  setrlimit(RLIMIT_AS, &limit);
  tessera::decode_options none;
  none.max_pixels = 0;
  none.max_memory = 0;
  none.max_scans = 0;
  // 65500 x 65500 gray needs about 4.29 GB, far beyond the 1 GiB cap, and every limit is off.
  int code = error_code_of(file, none);
  // Exit status 0 only for the out-of-memory code; any other code, including 0 for success, exits
  // with 1.
  std::exit(code == tessera::error::out_of_memory ? 0 : 1);
}

TEST(Wrapper, AllocationFailureIsATesseraError) {
  const std::vector<uint8_t> file = declaring(tessera::encode(photo(64, 64, 1)), 65500, 65500);
  EXPECT_EXIT(decode_in_one_gigabyte(file), ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
