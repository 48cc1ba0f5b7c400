// The standard-file source: empty and truncated files, skipping, several
// datastreams in one stream, and switching streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "support/jpeg_builder.h"

using namespace testing_support;

namespace {

int count_of(const std::vector<int> &v, int code) {
  return static_cast<int>(std::count(v.begin(), v.end(), code));
}

// Owns a decompressor wired to an error_recorder. The handler is set before
// jpeg_create_decompress, so problems during creation are recorded too. The destructor releases
// the decompressor even when an ASSERT ends the test early.
struct stdio_decoder {
  error_recorder errors;
  jpeg_decompressor d;
  stdio_decoder() {
    // Zeroing first leaves every field not set here as null or zero before creation.
    std::memset(&d, 0, sizeof d);
    d.error_handler = &errors.handler;
    jpeg_create_decompress(&d);
  }
  ~stdio_decoder() { jpeg_destroy_decompress(&d); }
};

TEST(StdioSource, EmptyFileIsAnError) {
  // An empty input is fatal, with code 42 and this message, rather than a warning.
  read_result r = read_coefficients({}, feed::stdio_file);
  EXPECT_EQ(r.error, 42);
  EXPECT_EQ(r.error_text, "Empty input file");
}

TEST(StdioSource, EndOfFileGivesAWarningAndAnEndMarker) {
  coef_image img = make_gray(64, 32, 3);
  std::vector<uint8_t> jpeg = build_sequential(img);
  long sof = find_marker(jpeg, 0xC0);
  long sos = find_marker(jpeg, 0xDA);

  // Cut between markers: the reader meets the inserted EOI.
  std::vector<uint8_t> header_cut(jpeg.begin(), jpeg.begin() + sof);
  // A file that stops before the frame header still reads as tables only. It gives a single
  // warning, code 120, and no error.
  header_run h = read_header_only(header_cut, 0, {}, false, feed::stdio_file);
  EXPECT_EQ(h.error, 0) << h.error_text;
  EXPECT_EQ(h.result, READ_TABLES_ONLY);
  EXPECT_EQ(h.warnings, std::vector<int>{120});

  // Cut in the entropy-coded data: the rest of the image is empty.
  size_t cut = static_cast<size_t>(sos) + (jpeg.size() - static_cast<size_t>(sos)) / 2;
  std::vector<uint8_t> data_cut(jpeg.begin(), jpeg.begin() + static_cast<long>(cut));
  read_result r = read_coefficients(data_cut, feed::stdio_file);
  ASSERT_EQ(r.error, 0) << r.error_text;
  EXPECT_TRUE(r.finished);
  // The cut gives one warning of each code. The first block still decodes as built, while the last
  // block, which lies past the cut, is all zero.
  EXPECT_EQ(count_of(r.warnings, 120), 1);
  EXPECT_EQ(count_of(r.warnings, 117), 1);
  EXPECT_EQ(r.planes[0].blocks[0], img.planes[0].blocks[0]);
  EXPECT_EQ(r.planes[0].blocks.back(), coef_block8{});

  // Only the EOI missing: nothing lost.
  std::vector<uint8_t> no_eoi(jpeg.begin(), jpeg.end() - 2);
  r = read_coefficients(no_eoi, feed::stdio_file);
  ASSERT_EQ(r.error, 0) << r.error_text;
  EXPECT_EQ(r.warnings, std::vector<int>{120});
  std::string where;
  EXPECT_TRUE(same_coefficients(r.planes, img, true, &where)) << where;
}

TEST(StdioSource, SkippingAcrossBuffersAndPastTheEnd) {
  std::vector<uint8_t> bytes(5000);
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<uint8_t>(i * 7);
  FILE *f = temporary_file(bytes);
  stdio_decoder dec;
  jpeg_stdio_src(&dec.d, f);
  jpeg_source *src = dec.d.source;
  // open_input must run before refill. The first refill of this 5000-byte file fills 4096 bytes,
  // leaving 904 in the file.
  src->open_input(&dec.d);
  ASSERT_TRUE(src->refill(&dec.d));
  EXPECT_EQ(src->bytes_left, 4096u);
  // Skips of zero or of a negative count leave both the position and the count unchanged.
  src->skip_bytes(&dec.d, 0);
  src->skip_bytes(&dec.d, -5);
  EXPECT_EQ(src->bytes_left, 4096u);
  EXPECT_EQ(*src->next_byte, bytes[0]);
  // The 4096 buffered bytes are discarded and a refill brings the remaining 904. Then 404 more are
  // skipped, so 500 are left, starting at offset 4500.
  src->skip_bytes(&dec.d, 4500);  // into the second buffer
  EXPECT_EQ(*src->next_byte, bytes[4500]);
  EXPECT_EQ(src->bytes_left, 500u);
  EXPECT_TRUE(dec.errors.warnings.empty());
  // 500 bytes remain; skipping 503 reads two inserted EOIs and lands on
  // the second one's code.
  src->skip_bytes(&dec.d, 503);
  // Worked: the 500 real bytes are skipped, and each end-of-file refill supplies a two-byte
  // marker. The first marker is skipped whole and one byte of the second, 500 + 2 + 1 = 503.
  EXPECT_EQ(*src->next_byte, 0xD9);
  EXPECT_EQ(src->bytes_left, 1u);
  EXPECT_EQ(dec.errors.warnings, (std::vector<int>{120, 120}));
  std::fclose(f);
}

TEST(StdioSource, DatastreamsBackToBackAndSwitchingStreams) {
  coef_image first = make_gray(24, 16, 1), second = make_ycc420(40, 24, 2);
  std::vector<uint8_t> a = build_sequential(first);
  std::vector<uint8_t> b = build_progressive(second, standard_progression(3));
  std::vector<uint8_t> both = a;
  both.insert(both.end(), b.begin(), b.end());

  FILE *f = temporary_file(both);
  stdio_decoder dec;
  jpeg_stdio_src(&dec.d, f);
  // Both headers come from one FILE through one decoder. Bytes buffered past the first
  // datastream's end must therefore still be there for the second jpeg_read_header.
  for (const coef_image *img : {&first, &second}) {
    ASSERT_EQ(jpeg_read_header(&dec.d, 1), READ_HEADER_OK);
    EXPECT_EQ(dec.d.image_width, img->width);
    virt_block_array *arrays = jpeg_read_coefficients(&dec.d);
    ASSERT_NE(arrays, nullptr);
    // Reads block row 1 of the first component without write access. Its second block is compared
    // with the builder's block at (1, 1).
    block_array row = dec.d.memory->access_virtual_block_array(
        reinterpret_cast<jpeg_common *>(&dec.d), arrays[0], 1, 1, 0);
    EXPECT_EQ(std::memcmp(row[0][1], img->planes[0].at(1, 1).data(), sizeof(coef_block)), 0);
    ASSERT_TRUE(jpeg_finish_decompress(&dec.d));
  }
  EXPECT_TRUE(dec.errors.warnings.empty());
  std::fclose(f);

  // A new stream drops whatever was buffered from the old one.
  FILE *fa = temporary_file(a);
  FILE *fb = temporary_file(b);
  jpeg_source *before = dec.d.source;
  jpeg_stdio_src(&dec.d, fa);
  ASSERT_EQ(jpeg_read_header(&dec.d, 1), READ_HEADER_OK);
  EXPECT_EQ(dec.d.image_width, first.width);
  // Aborting returns the decoder to a state where a header can be read again after the source
  // changes.
  jpeg_abort_decompress(&dec.d);
  jpeg_stdio_src(&dec.d, fb);
  EXPECT_EQ(dec.d.source, before);  // the record is reused
  // Reading the second image's width here shows that none of fa's buffered bytes were carried over
  // to fb.
  ASSERT_EQ(jpeg_read_header(&dec.d, 1), READ_HEADER_OK);
  EXPECT_EQ(dec.d.image_width, second.width);
  std::fclose(fa);
  std::fclose(fb);
}

TEST(StdioSource, ReplacesASourceItDidNotMake) {
  // A caller's own source record may be smaller than ours: it is never
  // written as ours.
  coef_image img = make_gray(16, 16, 5);
  std::vector<uint8_t> jpeg = build_sequential(img);
  memory_source mine({0x00});
  stdio_decoder dec;
  mine.install(&dec.d);
  // A snapshot of the caller's record. It is compared byte for byte after jpeg_stdio_src to show
  // the record was not written.
  memory_source untouched = mine;
  FILE *f = temporary_file(jpeg);
  jpeg_stdio_src(&dec.d, f);
  // jpeg_stdio_src allocates its own record instead of reusing one that some other code installed.
  EXPECT_NE(dec.d.source, &mine.pub);
  EXPECT_EQ(std::memcmp(&mine.pub, &untouched.pub, sizeof mine.pub), 0);
  ASSERT_EQ(jpeg_read_header(&dec.d, 1), READ_HEADER_OK);
  EXPECT_EQ(dec.d.image_width, 16u);
  std::fclose(f);
}

}  // namespace
