// ICC profiles: written as a sequence of APP2 segments, reassembled from the
// saved segments, and refused with a warning when the set is inconsistent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "frame/internal.h"
#include "support/codec_helpers.h"
#include "support/jpeg_builder.h"

using testing_support::codec_error;
using testing_support::error_recorder;
using testing_support::image;
using testing_support::make_photo;
using testing_support::memory_source;

namespace {

constexpr int APP2 = 0xE2;

// Deterministic filler: each byte takes the top 8 bits of a 32-bit linear congruential step, so a
// given size and seed always give the same bytes. Tests rely on this to rebuild expected content
// later instead of storing it.
std::vector<uint8_t> profile_bytes(size_t size, uint32_t seed) {
  std::vector<uint8_t> p(size);
  uint32_t state = seed;
  for (uint8_t &b : p) {
    state = state * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(state >> 24);
  }
  return p;
}

// A function-local static, built on the first call, so the encoder and the PSNR check both see the
// same pixels.
const image &photo() {
  static const image img = make_photo(48, 32, 3, 5);
  return img;
}

// A small colour image with the profile written after the start.
std::vector<uint8_t> encode_with_profile(const std::vector<uint8_t> &profile) {
  error_recorder errors;
  testing_support::memory_destination dest;
  jpeg_compressor c;
  c.error_handler = &errors.handler;
  jpeg_create_compress(&c);
  dest.install(&c);
  codec_helpers::set_parameters(&c, photo().width, photo().height, 3, {});
  jpeg_start_compress(&c, 1);
  // An empty profile is passed as a null pointer with length 0. The round-trip test expects no
  // APP2 segment to be written in that case.
  jpeg_write_icc_profile(&c, profile.empty() ? nullptr : profile.data(),
                         static_cast<uint32_t>(profile.size()));
  codec_helpers::write_rows(&c, photo().pixels.data());
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return dest.bytes();
}

// found is the return value of jpeg_read_icc_profile, data_null records whether the output pointer
// came back null, and warnings copies the recorder's warning codes in order.
struct icc_result {
  bool found = false;
  std::vector<uint8_t> profile;
  bool data_null = false;
  std::vector<int> warnings;
};

// Reads the header with APP2 saved (whole, or up to `save_limit` bytes)
// and asks for the profile; the image is then decoded to its end.
icc_result read_profile(const std::vector<uint8_t> &file, size_t chunk = SIZE_MAX,
                        bool suspending = false, uint32_t save_limit = 0xFFFF) {
  error_recorder errors;
  memory_source src(file, chunk, suspending);
  jpeg_decompressor d;
  d.error_handler = &errors.handler;
  jpeg_create_decompress(&d);
  codec_helpers::install_source(src, &d);
  jpeg_save_markers(&d, APP2, save_limit);
  // With a suspending source the header read can return READ_SUSPENDED before enough bytes have
  // arrived. Each retry resumes it until the header is complete.
  while (jpeg_read_header(&d, 1) == READ_SUSPENDED) {
  }
  icc_result r;
  // data and length start at non-null and non-zero values, so data_null and the zero-length check
  // below prove the call itself wrote them rather than leaving caller values in place.
  uint8_t *data = reinterpret_cast<uint8_t *>(&r);  // must be overwritten
  uint32_t length = 12345;
  r.found = jpeg_read_icc_profile(&d, &data, &length) != 0;
  r.data_null = data == nullptr;
  if (data != nullptr) r.profile.assign(data, data + length);
  if (!r.found) {
    EXPECT_EQ(length, 0u);
  }
  // Releases the buffer returned by the reader. When no profile is found data is null, and
  // std::free(nullptr) does nothing.
  std::free(data);
  jpeg_abort_decompress(&d);
  r.warnings = errors.warnings;
  jpeg_destroy_decompress(&d);
  return r;
}

TEST(IccProfile, RoundTripsByteIdentical) {
  const struct {
    size_t size;
    int segments;
  } cases[] = {{0, 0}, {1, 1}, {65519, 1}, {65520, 2}, {200000, 4}};
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.size);
    // The seed is size + 1, so each case gets different content.
    std::vector<uint8_t> profile = profile_bytes(tc.size, static_cast<uint32_t>(tc.size) + 1);
    std::vector<uint8_t> file = encode_with_profile(profile);
    int segments = 0;
    while (testing_support::find_marker(file, APP2, segments) >= 0) segments++;
    EXPECT_EQ(segments, tc.segments);

    icc_result r = read_profile(file);
    EXPECT_TRUE(r.warnings.empty());
    if (tc.size == 0) {
      // Nothing was written, so there is no profile to read back.
      EXPECT_FALSE(r.found);
      EXPECT_TRUE(r.data_null);
    } else {
      EXPECT_TRUE(r.found);
      EXPECT_TRUE(r.profile == profile);
    }
  }
}

TEST(IccProfile, SegmentsFollowJfifAndPrecedeTheFrameWithTheStandardHeader) {
  std::vector<uint8_t> profile = profile_bytes(70000, 9);
  std::vector<uint8_t> file = encode_with_profile(profile);
  long jfif = testing_support::find_marker(file, 0xE0);
  long first = testing_support::find_marker(file, APP2, 0);
  long second = testing_support::find_marker(file, APP2, 1);
  long frame = testing_support::find_marker(file, 0xDB);
  ASSERT_GE(jfif, 0);
  EXPECT_LT(jfif, first);
  EXPECT_LT(second, frame);
  // FF E2, length 65535, "ICC_PROFILE\0", segment 1 of 2, then the profile.
  const uint8_t head[] = {0xFF, 0xE2, 0xFF, 0xFF, 'I', 'C', 'C', '_', 'P', 'R', 'O', 'F',
                          'I',  'L',  'E',  0,    1,   2};
  // A 70000-byte profile needs two segments, so the first one is full (length 0xFFFF) and is
  // numbered 1 of 2.
  EXPECT_EQ(std::memcmp(file.data() + first, head, sizeof head), 0);
  EXPECT_EQ(file[static_cast<size_t>(first) + sizeof head], profile[0]);
  // The second segment holds the remaining 4481 bytes: length 4481 + 16.
  const uint8_t head2[] = {0xFF, 0xE2, (4481 + 16) >> 8, (4481 + 16) & 0xFF};
  EXPECT_EQ(std::memcmp(file.data() + second, head2, sizeof head2), 0);
  // Offset 16 past the marker is 2 marker bytes + 2 length bytes + 12 signature bytes, so bytes 16
  // and 17 hold the sequence number and the count, both 2.
  EXPECT_EQ(file[static_cast<size_t>(second) + 16], 2);
  EXPECT_EQ(file[static_cast<size_t>(second) + 17], 2);

  // An independent decoder still reads the image.
  image back;
  ASSERT_TRUE(testing_support::stb_decode(file, &back, 3));
  EXPECT_GT(testing_support::psnr(back, photo()), 30.0);
}

TEST(IccProfile, ReassembledWhenFedOneByteAtATime) {
  std::vector<uint8_t> profile = profile_bytes(140000, 3);
  // Feeding one byte per read with suspension makes the header read stop and resume many times
  // inside the three segments that 140000 bytes need.
  icc_result r = read_profile(encode_with_profile(profile), 1, true);
  EXPECT_TRUE(r.found);
  EXPECT_TRUE(r.profile == profile);
}

// One APP2 "ICC_PROFILE" segment: sequence number, count, then the bytes.
std::vector<uint8_t> icc_segment(int seq, int count, const std::vector<uint8_t> &chunk) {
  // The payload starts with the library's own signature constant; byte_writer adds the marker and
  // length. seq and count are truncated to one byte each.
  std::vector<uint8_t> payload(tessera::ICC_SIGNATURE,
                               tessera::ICC_SIGNATURE + sizeof tessera::ICC_SIGNATURE);
  payload.push_back(static_cast<uint8_t>(seq));
  payload.push_back(static_cast<uint8_t>(count));
  payload.insert(payload.end(), chunk.begin(), chunk.end());
  return testing_support::byte_writer().segment(APP2, payload).bytes;
}

std::vector<uint8_t> file_with_segments(const std::vector<std::pair<int, int>> &seq_count) {
  std::vector<std::vector<uint8_t>> segments;
  for (const auto &sc : seq_count)
    segments.push_back(icc_segment(sc.first, sc.second, profile_bytes(100, 7 + sc.first)));
  testing_support::component_spec gray;
  return testing_support::header_only({gray}, segments);
}

TEST(IccProfile, SegmentsInAnyOrderReassembleBySequenceNumber) {
  // The segments appear in file order 3, 1, 2.
  icc_result r = read_profile(file_with_segments({{3, 3}, {1, 3}, {2, 3}}));
  ASSERT_TRUE(r.found);
  std::vector<uint8_t> expected;
  for (int seq = 1; seq <= 3; seq++) {
    std::vector<uint8_t> chunk = profile_bytes(100, 7 + static_cast<uint32_t>(seq));
    expected.insert(expected.end(), chunk.begin(), chunk.end());
  }
  EXPECT_TRUE(r.profile == expected);
  EXPECT_TRUE(r.warnings.empty());
}

TEST(IccProfile, InconsistentSetsAreIgnoredWithAWarning) {
  const struct {
    const char *name;
    std::vector<std::pair<int, int>> seq_count;  // per segment, in file order
  } cases[] = {
      {"missing segment", {{1, 3}, {3, 3}}},
      {"duplicate sequence number", {{1, 3}, {2, 3}, {2, 3}, {3, 3}}},
      {"count mismatch", {{1, 3}, {2, 3}, {3, 4}}},
      {"sequence 0", {{0, 3}, {1, 3}, {2, 3}, {3, 3}}},
      {"sequence past the count", {{1, 2}, {2, 2}, {3, 2}}},
      {"count 0", {{1, 0}}},
  };
  // Every case must give no profile, a null pointer and exactly one warning.
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.name);
    icc_result r = read_profile(file_with_segments(tc.seq_count));
    EXPECT_FALSE(r.found);
    EXPECT_TRUE(r.data_null);
    EXPECT_EQ(r.warnings, std::vector<int>{tessera::MSG_WARN_BAD_ICC_SEGMENTS});
  }
}

TEST(IccProfile, SegmentsSavedShortAreIgnoredWithAWarning) {
  // A 3000-byte profile fits one segment, but only its first 1000 bytes are saved. The truncated
  // segment is refused with a warning instead of yielding a short profile.
  icc_result r = read_profile(encode_with_profile(profile_bytes(3000, 2)), SIZE_MAX, false, 1000);
  EXPECT_FALSE(r.found);
  EXPECT_EQ(r.warnings, std::vector<int>{tessera::MSG_WARN_BAD_ICC_SEGMENTS});
}

TEST(IccProfile, NoProfileWithoutSavedSegmentsOrWithOtherApp2Data) {
  std::vector<uint8_t> file = encode_with_profile(profile_bytes(500, 4));
  // A save limit of 0 keeps no APP2 data, so nothing is found and, unlike the truncated case, no
  // warning is raised.
  icc_result unsaved = read_profile(file, SIZE_MAX, false, 0);
  EXPECT_FALSE(unsaved.found);
  EXPECT_TRUE(unsaved.warnings.empty());

  // An APP2 segment of another kind (FlashPix data, say) is no profile.
  testing_support::component_spec gray;
  std::vector<uint8_t> other = testing_support::header_only(
      {gray}, {testing_support::byte_writer().segment(APP2, {'F', 'P', 'X', 'R', 0, 0}).bytes});
  icc_result r = read_profile(other);
  EXPECT_FALSE(r.found);
  EXPECT_TRUE(r.warnings.empty());
}

TEST(IccProfile, WritingRefusesWhatCannotBeWritten) {
  error_recorder errors;
  testing_support::memory_destination dest;
  jpeg_compressor c;
  c.error_handler = &errors.handler;
  jpeg_create_compress(&c);
  dest.install(&c);
  codec_helpers::set_parameters(&c, 16, 16, 1, {});
  // Returns the code of the codec_error thrown by the recorder's handler, or 0 if the call
  // returned normally.
  auto code_of = [](auto fn) {
    try {
      fn();
    } catch (const codec_error &e) {
      return e.code;
    }
    return 0;
  };
  std::vector<uint8_t> small(10, 1);
  // Before the start there is no datastream to write into.
  EXPECT_EQ(code_of([&] { jpeg_write_icc_profile(&c, small.data(), 10); }),
            tessera::MSG_BAD_STATE);
  jpeg_start_compress(&c, 1);
  // 255 full segments hold 16,707,345 bytes; one more does not fit.
  std::vector<uint8_t> huge(size_t{255} * 65519 + 1, 7);
  EXPECT_EQ(code_of([&] {
              jpeg_write_icc_profile(&c, huge.data(), static_cast<uint32_t>(huge.size()));
            }),
            tessera::MSG_BAD_ICC_PROFILE);
  // A null pointer with a nonzero length is refused with the same code as an oversized profile.
  EXPECT_EQ(code_of([&] { jpeg_write_icc_profile(&c, nullptr, 10); }),
            tessera::MSG_BAD_ICC_PROFILE);
  jpeg_destroy_compress(&c);
}

TEST(IccProfile, ReadingBeforeTheHeaderIsAStateError) {
  error_recorder errors;
  jpeg_decompressor d;
  d.error_handler = &errors.handler;
  jpeg_create_decompress(&d);
  uint8_t *data = nullptr;
  uint32_t length = 0;
  int code = 0;
  try {
    // Called straight after creation, with no source and no header read.
    jpeg_read_icc_profile(&d, &data, &length);
  } catch (const codec_error &e) {
    code = e.code;
  }
  EXPECT_EQ(code, tessera::MSG_BAD_STATE);
  jpeg_destroy_decompress(&d);
}

}  // namespace
