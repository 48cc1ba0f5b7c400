// The entropy decoders give the same coefficients, warnings and stopping
// points whichever path decodes an MCU: the fast one, reading several bytes
// at a time from the source's buffer, or the byte-wise one, which finishes
// every MCU when input arrives a byte per suspension and which a record can
// be held to. Sound, truncated and corrupted scans of sequential and
// progressive files, with and without restart intervals.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "decompress/fast_entropy.h"
#include "support/codec_helpers.h"
#include "support/jpeg_builder.h"

using namespace testing_support;

namespace {

read_result read_byte_wise(const std::vector<uint8_t> &jpeg, feed how) {
  return read_coefficients(jpeg, how, [](jpeg_decompressor *d) { tessera::use_byte_wise_entropy(d, true); });
}

struct named_file {
  std::string name;
  std::vector<uint8_t> bytes;
  coef_image source;  // what the file codes
};

std::vector<named_file> sample_files() {
  std::vector<named_file> files;
  auto add = [&](const std::string &name, const coef_image &img, std::vector<uint8_t> bytes) {
    files.push_back({name, std::move(bytes), img});
  };
  coef_image ycc = make_ycc420(96, 64, 21);
  coef_image gray = make_gray(72, 40, 22);
  // No APP0: the prefix reader below has no use for segments it skips.
  build_options plain;
  plain.jfif = false;
  build_options optimized = plain;
  optimized.optimize = true;  // long codes of up to 16 bits
  build_options restart1 = plain, restart5 = plain;
  restart1.restart_interval = 1;
  restart5.restart_interval = 5;
  add("baseline 4:2:0", ycc, build_sequential(ycc, plain));
  add("optimized tables", ycc, build_sequential(ycc, optimized));
  add("restart every MCU", ycc, build_sequential(ycc, restart1));
  add("restart every 5 MCUs", gray, build_sequential(gray, restart5));
  add("one scan per component", ycc, build_sequential(ycc, plain, {{0}, {1}, {2}}));
  add("progressive", ycc, build_progressive(ycc, standard_progression(3), plain));
  add("progressive, optimized", ycc, build_progressive(ycc, standard_progression(3), optimized));
  add("progressive with restarts", gray, build_progressive(gray, standard_progression(1), restart5));
  add("progressive spectral bands", gray, build_progressive(gray, spectral_only_progression(1), plain));
  return files;
}

// Everything the reader reports, for comparing two runs. Feeding input a
// byte per suspension repeats the warnings of an MCU decoded again, so runs
// fed differently compare without them.
void expect_same_result(const read_result &got, const read_result &want, bool warnings = true) {
  ASSERT_EQ(got.error, want.error) << got.error_text;
  EXPECT_EQ(got.error_text, want.error_text);
  if (warnings) {
    EXPECT_EQ(got.warnings, want.warnings);
  }
  ASSERT_EQ(got.planes.size(), want.planes.size());
  for (size_t c = 0; c < got.planes.size(); c++) {
    ASSERT_EQ(got.planes[c].blocks.size(), want.planes[c].blocks.size());
    for (size_t b = 0; b < got.planes[c].blocks.size(); b++)
      ASSERT_EQ(got.planes[c].blocks[b], want.planes[c].blocks[b]) << "component " << c << " block " << b;
  }
}

// Offset of the first byte after the first SOS segment.
size_t first_scan_data(const std::vector<uint8_t> &bytes) {
  long sos = find_marker(bytes, 0xDA);
  EXPECT_GT(sos, 0);
  size_t length = size_t{bytes[static_cast<size_t>(sos) + 2]} << 8 | bytes[static_cast<size_t>(sos) + 3];
  return static_cast<size_t>(sos) + 2 + length;
}

TEST(EntropyFeeding, EveryFeedGivesTheCodedCoefficients) {
  for (const named_file &f : sample_files()) {
    SCOPED_TRACE(f.name);
    read_result whole = read_coefficients(f.bytes, feed::whole);
    ASSERT_EQ(whole.error, 0) << whole.error_text;
    EXPECT_TRUE(whole.warnings.empty());
    std::string where;
    EXPECT_TRUE(same_coefficients(whole.planes, f.source, true, &where)) << where;
    for (feed how : {feed::one_byte_suspending, feed::chunks_of_7, feed::stdio_file}) {
      SCOPED_TRACE(static_cast<int>(how));
      expect_same_result(read_coefficients(f.bytes, how), whole);
    }
  }
}

TEST(EntropyFeeding, LibraryFilesDecodeAlikeWholeAndByteByByte) {
  // Photo-like content at a high and a low quality, 4:2:0 and 4:4:4.
  struct photo_case {
    int quality, h, v;
    bool progressive;
    uint32_t restart;
  };
  const photo_case cases[] = {
      {98, 2, 2, false, 0}, {35, 2, 2, false, 0}, {90, 1, 1, false, 7},
      {95, 2, 1, true, 0},  {60, 2, 2, true, 3},  {80, 2, 2, true, 0},
  };
  for (const photo_case &c : cases) {
    SCOPED_TRACE(c.quality);
    // The last, larger one has long end-of-band runs.
    image photo = c.quality == 80 ? make_photo(320, 240, 3, 10) : make_photo(80, 56, 3, 9);
    codec_helpers::encode_options o;
    o.quality = c.quality;
    o.luma_h = c.h;
    o.luma_v = c.v;
    o.progressive = c.progressive;
    o.restart_interval = c.restart;
    std::vector<uint8_t> jpeg = codec_helpers::library_encode(photo, o);
    read_result whole = read_coefficients(jpeg);
    ASSERT_EQ(whole.error, 0);
    EXPECT_TRUE(whole.warnings.empty());
    expect_same_result(read_coefficients(jpeg, feed::one_byte_suspending), whole);

    // And the samples, through the output path's own buffering.
    codec_helpers::decode_options bulk, trickle;
    trickle.source_chunk = 1;
    trickle.suspending = true;
    codec_helpers::decoded a = codec_helpers::decode(jpeg, bulk);
    codec_helpers::decoded b = codec_helpers::decode(jpeg, trickle);
    EXPECT_EQ(a.img.pixels, b.img.pixels);
    EXPECT_EQ(a.warnings, 0);
    EXPECT_EQ(b.warnings, 0);
  }
}

// A source over a prefix of the data that suspends whenever it runs out,
// handing over more bytes only when the test raises its limit.
struct prefix_source {
  jpeg_source pub;
  const uint8_t *data = nullptr;
  size_t limit = 0;  // bytes the test allows
  size_t shown = 0;  // bytes handed to the library so far

  static jbool refill(jpeg_decompressor *d) {
    auto *s = reinterpret_cast<prefix_source *>(d->source);
    if (s->pub.bytes_left == 0) s->pub.next_byte = s->data + s->shown;
    s->pub.bytes_left += s->limit - s->shown;
    s->shown = s->limit;
    return 0;
  }
  static void skip(jpeg_decompressor *d, int64_t count) {
    auto *s = reinterpret_cast<prefix_source *>(d->source);
    size_t n = std::min(static_cast<size_t>(count), s->pub.bytes_left);
    s->pub.next_byte += n;
    s->pub.bytes_left -= n;
  }
  static void nothing(jpeg_decompressor *) {}

  void install(jpeg_decompressor *d, const std::vector<uint8_t> &bytes) {
    std::memset(&pub, 0, sizeof pub);
    data = bytes.data();
    pub.refill = refill;
    pub.skip_bytes = skip;
    pub.resync_to_restart = jpeg_resync_to_restart;
    pub.open_input = nothing;
    pub.close_input = nothing;
    d->source = &pub;
  }
};

// Where a reader of coefficients stands: bytes committed, scan, iMCU row.
struct stop_point {
  size_t committed;
  int scan;
  uint32_t row;
  bool operator==(const stop_point &o) const {
    return committed == o.committed && scan == o.scan && row == o.row;
  }
};

// Drives header and coefficient reading until the source's limit stops it.
struct prefix_reader {
  error_recorder errors;
  prefix_source src;
  jpeg_decompressor d;
  bool header_done = false, done = false;

  prefix_reader(const std::vector<uint8_t> &bytes, bool byte_wise) {
    std::memset(&d, 0, sizeof d);
    d.error_handler = &errors.handler;
    jpeg_create_decompress(&d);
    src.install(&d, bytes);
    tessera::use_byte_wise_entropy(&d, byte_wise);
  }
  ~prefix_reader() { jpeg_destroy_decompress(&d); }

  stop_point advance_to(size_t limit) {
    src.limit = limit;
    // Each call either finishes or suspends; two suspensions in a row with
    // nothing new handed over and nothing committed mean it is stuck.
    for (int stuck = 0; stuck < 2 && !done;) {
      const uint8_t *before = src.pub.next_byte;
      size_t shown = src.shown;
      if (!header_done) {
        header_done = jpeg_read_header(&d, 1) != READ_SUSPENDED;
      } else {
        done = jpeg_read_coefficients(&d) != nullptr;
      }
      stuck = src.pub.next_byte == before && src.shown == shown ? stuck + 1 : 0;
    }
    return {static_cast<size_t>(src.pub.next_byte - src.data), d.input_scan_number,
            d.input_imcu_row};
  }
};

TEST(EntropyFeeding, SuspensionStopsAtTheSameMcuWhateverWasRead) {
  // With n bytes available, the reader that got them one at a time and the
  // one that got them at once must stop at the same place: the same MCU
  // committed, the same bytes left in the source.
  std::vector<named_file> files = sample_files();
  for (const named_file &f : files) {
    if (f.name != "baseline 4:2:0" && f.name != "optimized tables" &&
        f.name != "restart every 5 MCUs" && f.name != "progressive")
      continue;
    SCOPED_TRACE(f.name);
    size_t data = first_scan_data(f.bytes);
    prefix_reader trickle(f.bytes, false);
    for (size_t n = 1; n <= f.bytes.size(); n++) {
      stop_point expected = trickle.advance_to(n);
      if (n < data || (n % 3 != 0 && n + 64 < f.bytes.size())) continue;
      for (bool byte_wise : {false, true}) {
        prefix_reader at_once(f.bytes, byte_wise);
        stop_point got = at_once.advance_to(n);
        ASSERT_TRUE(got == expected) << "prefix " << n << (byte_wise ? ", byte-wise" : "")
                                     << ": committed " << got.committed << " vs " << expected.committed
                                     << ", row " << got.row << " vs " << expected.row;
        EXPECT_EQ(at_once.errors.warnings, trickle.errors.warnings) << "prefix " << n;
      }
    }
  }
}

TEST(EntropyFeeding, TruncatedFilesDecodeAlikeOnBothPaths) {
  for (const named_file &f : sample_files()) {
    SCOPED_TRACE(f.name);
    size_t data = first_scan_data(f.bytes);
    size_t step = std::max<size_t>(1, (f.bytes.size() - data) / 60);
    for (size_t cut = data; cut < f.bytes.size(); cut += step) {
      SCOPED_TRACE(cut);
      std::vector<uint8_t> truncated(f.bytes.begin(), f.bytes.begin() + static_cast<long>(cut));
      read_result whole = read_coefficients(truncated, feed::whole);
      expect_same_result(read_byte_wise(truncated, feed::whole), whole);
      for (feed how : {feed::one_byte_suspending, feed::chunks_of_7}) {
        read_result fast = read_coefficients(truncated, how);
        expect_same_result(read_byte_wise(truncated, how), fast);
        expect_same_result(fast, whole, false);
      }
    }
  }
}

TEST(EntropyFeeding, CorruptScansDecodeAlikeOnBothPaths) {
  // Random damage inside the entropy-coded data: changed bytes, marker
  // codes and fill bytes dropped in, bytes removed.
  std::mt19937 random(17);
  const uint8_t inserts[][2] = {{0xFF, 0xD3}, {0xFF, 0xFF}, {0xFF, 0xD9}, {0xFF, 0x00}, {0xFF, 0xC4}};
  for (const named_file &f : sample_files()) {
    SCOPED_TRACE(f.name);
    size_t data = first_scan_data(f.bytes);
    for (int round = 0; round < 40; round++) {
      std::vector<uint8_t> bad = f.bytes;
      size_t end = bad.size() - 2;  // the EOI
      for (int hits = 1 + round % 3; hits > 0; hits--) {
        size_t at = data + random() % (end - data);
        switch (random() % 3) {
          case 0:
            bad[at] = static_cast<uint8_t>(random());
            break;
          case 1: {
            const uint8_t *m = inserts[random() % 5];
            bad.insert(bad.begin() + static_cast<long>(at), m, m + 2);
            end += 2;
            break;
          }
          default:
            bad.erase(bad.begin() + static_cast<long>(at));
            end--;
            break;
        }
      }
      SCOPED_TRACE(round);
      read_result whole = read_coefficients(bad, feed::whole);
      expect_same_result(read_byte_wise(bad, feed::whole), whole);
      read_result trickle = read_coefficients(bad, feed::one_byte_suspending);
      expect_same_result(read_byte_wise(bad, feed::one_byte_suspending), trickle);
      expect_same_result(trickle, whole, false);
    }
  }
}

}  // namespace
