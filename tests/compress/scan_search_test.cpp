// The progressive scan script chosen for size: off, or where it does not
// apply, today's bytes; on, a file no larger that decodes to exactly the
// same picture and that stb reads.
#include <gtest/gtest.h>

#include "compress/compress_helpers.h"
#include "support/codec_helpers.h"
#include "support/test_support.h"

using testing_support::image;

namespace {

// Holds what one encoding produced, plus the compressor's scan script pointer and count before and
// after compressing. Tests use these to check that the search leaves the caller's script
// untouched.
struct written {
  std::vector<uint8_t> file;
  const jpeg_scan_entry *script_after = nullptr;
  int scan_count_after = 0;
  const jpeg_scan_entry *script_before = nullptr;
  int scan_count_before = 0;
};

written encode(const image &src, compress_helpers::options o, bool search) {
  compress_helpers::session s;
  image img = src;
  // Set on a fresh session before configure, so the search switch is the only difference between
  // the on and off files.
  jpeg_set_scan_search(&s.c, search ? 1 : 0);
  s.configure(img.width, img.height, o);
  written w;
  // Recorded after configure, once any script the options ask for is in place, and compared with
  // the values after finishing.
  w.script_before = s.c.scan_script;
  w.scan_count_before = s.c.scan_count;
  jpeg_start_compress(&s.c, 1);
  s.write_all(img, 16);
  jpeg_finish_compress(&s.c);
  w.file = s.dest.data;
  w.script_after = s.c.scan_script;
  w.scan_count_after = s.c.scan_count;
  return w;
}

TEST(ScanSearch, SmallerOrEqualFilesOfTheSamePicture) {
  struct probe {
    uint32_t width, height, seed;
    int quality;
  };
  // Qualities 40, 75 and 90 at differing sizes, each with progressive on.
  const probe probes[] = {{160, 120, 3, 75}, {97, 61, 5, 90}, {64, 200, 8, 40}};
  size_t total_off = 0, total_on = 0;
  for (const probe &p : probes) {
    SCOPED_TRACE(std::to_string(p.width) + "x" + std::to_string(p.height) + " q" +
                 std::to_string(p.quality));
    const image img = testing_support::make_photo(p.width, p.height, 3, p.seed);
    compress_helpers::options o;
    o.quality = p.quality;
    o.progressive = true;
    const written off = encode(img, o, false);
    const written on = encode(img, o, true);
    // For each image the searched file may tie but must not grow; only the total below must be
    // strictly smaller.
    EXPECT_LE(on.file.size(), off.file.size());
    total_off += off.file.size();
    total_on += on.file.size();
    // The same coefficients in other scans: the same pixels.
    EXPECT_EQ(codec_helpers::decode(on.file).img.pixels, codec_helpers::decode(off.file).img.pixels);
    image by_stb;
    ASSERT_TRUE(testing_support::stb_decode(on.file, &by_stb, 3));
    // The floor is 35 dB at quality 75 and above, and 30 dB at quality 40.
    EXPECT_GT(testing_support::psnr(img, by_stb), p.quality >= 75 ? 35.0 : 30.0);
    // The caller's script is left as it was set.
    EXPECT_EQ(on.script_after, on.script_before);
    EXPECT_EQ(on.scan_count_after, on.scan_count_before);
  }
  EXPECT_LT(total_on, total_off);
}

// Each case is compressed with and without the search, and the two files must be byte-identical.
TEST(ScanSearch, WhereItDoesNotApplyTheBytesAreTodays) {
  struct off_case {
    const char *name;
    compress_helpers::options o;
  };
  std::vector<off_case> cases;
  compress_helpers::options o;
  cases.push_back({"baseline", o});
  o.optimize = true;
  cases.push_back({"baseline optimized", o});
  // o is reset between cases so settings from one case do not leak into the next.
  o = {};
  o.progressive = true;
  o.restart_rows = 1;
  cases.push_back({"progressive with restart rows", o});
  o = {};
  o.progressive = true;
  o.in_space = CS_GRAYSCALE;
  o.in_components = 1;
  cases.push_back({"greyscale progressive", o});
  // Luma 4x4: the three components' blocks do not fit one MCU, so the
  // script sends DC one component at a time.
  o = {};
  // Luma is sampled 4x4 against 1x1 chroma. The explicit script sends each component's DC
  // (coefficients 0..0) in a scan of its own, then each component's AC 1..63.
  o.sampling = {{4, 4}, {1, 1}, {1, 1}};
  for (int ci = 0; ci < 3; ci++) o.script.push_back({1, {ci, 0, 0, 0}, 0, 0, 0, 0});
  for (int ci = 0; ci < 3; ci++) o.script.push_back({1, {ci, 0, 0, 0}, 1, 63, 0, 0});
  cases.push_back({"progressive, luma 4x4, DC of each component alone", o});
  for (const off_case &k : cases) {
    // The component count comes from the case, so the greyscale case gets a one-component photo.
    const image img = testing_support::make_photo(80, 48, k.o.in_components, 4);
    EXPECT_EQ(encode(img, k.o, true).file, encode(img, k.o, false).file) << k.name;
  }
}

// Rewriting the coefficients of a file as progressive (transcoding) takes
// the search too.
std::vector<uint8_t> to_progressive(const std::vector<uint8_t> &jpeg, bool search) {
  // The reader and the writer get separate error handlers.
  jpeg_error_handler derr, cerr;
  jpeg_decompressor d;
  jpeg_compressor c;
  d.error_handler = jpeg_std_error(&derr);
  c.error_handler = jpeg_std_error(&cerr);
  jpeg_create_decompress(&d);
  jpeg_create_compress(&c);
  jpeg_memory_src(&d, jpeg.data(), jpeg.size());
  jpeg_read_header(&d, 1);
  virt_block_array *coefs = jpeg_read_coefficients(&d);
  // Copying the critical parameters carries over the sampling and quantization tables, so the read
  // coefficients stay valid. Simple progression then sets the scan script, and the search choice
  // is made after that.
  jpeg_copy_critical_parameters(&d, &c);
  jpeg_simple_progression(&c);
  jpeg_set_scan_search(&c, search ? 1 : 0);
  uint8_t *buffer = nullptr;
  size_t size = 0;
  jpeg_memory_dest(&c, &buffer, &size);
  // Writing coefficients skips the DCT and quantization, so only the scan script and entropy
  // coding can change the size.
  jpeg_write_coefficients(&c, coefs);
  jpeg_finish_compress(&c);
  // The compressor is finished and destroyed before the decompressor, since the coefficient arrays
  // come from the decompressor and must last until they are written.
  jpeg_destroy_compress(&c);
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  std::vector<uint8_t> out(buffer, buffer + size);
  // The bytes are copied into the vector before the buffer is handed back through
  // jpeg_memory_free.
  jpeg_memory_free(buffer);
  return out;
}

TEST(ScanSearch, TranscodingToProgressive) {
  const image img = testing_support::make_photo(120, 90, 3, 6);
  compress_helpers::options o;
  o.quality = 85;
  // Both transcodes carry the baseline file's coefficients. The searched one must therefore be
  // strictly smaller and decode to exactly the baseline's pixels.
  const std::vector<uint8_t> baseline = encode(img, o, false).file;
  const std::vector<uint8_t> plain = to_progressive(baseline, false);
  const std::vector<uint8_t> searched = to_progressive(baseline, true);
  EXPECT_LT(searched.size(), plain.size());
  EXPECT_EQ(codec_helpers::decode(searched).img.pixels, codec_helpers::decode(baseline).img.pixels);
}

}  // namespace
