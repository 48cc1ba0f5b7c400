// Memory limits: a tiny file that declares a huge image must not make the
// decoder allocate for the whole image up front, and a large progressive
// image decodes within a small "JPEGMEM" budget.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "frame/internal.h"
#include "support/codec_helpers.h"
#include "support/jpeg_builder.h"
#include "support/test_support.h"

namespace {

using testing_support::error_recorder;
using testing_support::image;

// Resident memory of this process now, in bytes (Linux; 0 elsewhere).
int64_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      int64_t kb = 0;
      status >> kb;
      return kb * 1024;
    }
    status.ignore(4096, '\n');
  }
  return 0;
}

// A progress monitor that samples the record's memory at every call and,
// past a call limit, stops the decoder by throwing through it.
struct sampling_monitor {
  jpeg_progress_monitor pub;  // must stay first
  int64_t peak_allocated = 0;
  int64_t peak_resident = 0;
  int calls = 0;
  int stop_after = 0;  // 0: never
};

struct stopped {};

void sample_memory(jpeg_common *common) {
  auto *m = reinterpret_cast<sampling_monitor *>(common->progress);
  m->peak_allocated = std::max(m->peak_allocated, tessera::memory_total_allocated(common));
  if (m->calls % 64 == 0) m->peak_resident = std::max(m->peak_resident, resident_bytes());
  if (++m->calls == m->stop_after) throw stopped{};
}

// A decompressor over a file with the monitor installed, its header read.
struct monitored_decoder {
  error_recorder errors;
  sampling_monitor monitor;
  jpeg_decompressor d;
  int header;  // what jpeg_read_header returned

  explicit monitored_decoder(const std::vector<uint8_t> &jpeg) {
    d.error_handler = &errors.handler;
    jpeg_create_decompress(&d);
    monitor.pub = {};
    monitor.pub.on_progress = sample_memory;
    d.progress = &monitor.pub;
    jpeg_memory_src(&d, jpeg.data(), jpeg.size());
    header = jpeg_read_header(&d, 1);
  }
  ~monitored_decoder() { jpeg_destroy_decompress(&d); }
  monitored_decoder(const monitored_decoder &) = delete;
  monitored_decoder &operator=(const monitored_decoder &) = delete;
};

// A valid 16x16 file whose frame header is rewritten to declare 65500 x
// 65500: a few hundred bytes that claim four gigapixels.
std::vector<uint8_t> huge_declaration(bool progressive) {
  image img = testing_support::make_photo(16, 16, 3);
  codec_helpers::encode_options o;
  o.progressive = progressive;
  std::vector<uint8_t> jpeg = codec_helpers::library_encode(img, o);
  long sof = testing_support::find_marker(jpeg, progressive ? 0xC2 : 0xC0);
  EXPECT_GT(sof, 0);
  // Marker, length, precision, then height and width.
  jpeg[sof + 5] = 0xFF;
  jpeg[sof + 6] = 0xDC;
  jpeg[sof + 7] = 0xFF;
  jpeg[sof + 8] = 0xDC;
  return jpeg;
}

constexpr int64_t MB = 1 << 20;

TEST(Limits, HugeSequentialDeclarationAllocatesRowsNotTheImage) {
  std::vector<uint8_t> jpeg = huge_declaration(false);
  EXPECT_LT(jpeg.size(), 1000u);
  monitored_decoder m(jpeg);
  jpeg_decompressor &d = m.d;
  ASSERT_EQ(m.header, READ_HEADER_OK);
  EXPECT_EQ(d.image_width, 65500u);
  EXPECT_EQ(d.image_height, 65500u);
  int64_t resident_before = resident_bytes();
  jpeg_start_decompress(&d);
  // A normal scanline buffer: one row.
  std::vector<uint8_t> row(size_t{d.output_width} * d.output_components);
  sample_row r = row.data();
  for (int y = 0; y < 256; y++) ASSERT_EQ(jpeg_read_scanlines(&d, &r, 1), 1u);
  int64_t resident_growth = resident_bytes() - resident_before;
  std::printf("65500x65500 sequential (%zu bytes): %lld bytes held by the record, "
              "resident growth %lld bytes after 256 rows\n",
              jpeg.size(), static_cast<long long>(m.monitor.peak_allocated),
              static_cast<long long>(resident_growth));
  EXPECT_LT(m.monitor.peak_allocated, 8 * MB);
  EXPECT_LT(resident_growth, 32 * MB);
  // The data ran out: the decoder said so and went on with zeros.
  EXPECT_TRUE(m.errors.warned(tessera::MSG_WARN_HIT_MARKER));
  // Giving up half way is allowed, and releases everything.
  jpeg_abort_decompress(&d);
  EXPECT_LT(tessera::memory_total_allocated(reinterpret_cast<jpeg_common *>(&d)), 64 * 1024);
}

TEST(Limits, HugeProgressiveDeclarationKeepsCoefficientsWithinTheBudget) {
  // The whole-image coefficient arrays would take 25 GB; the default budget
  // of a million bytes sends them to a temporary file a few block rows at a
  // time. The preload of the truncated file is stopped after a while, if it
  // has not ended by then (each scan's data ends within the first rows, and
  // the rest of a scan costs nothing): what matters is what was allocated
  // before and during it.
  std::vector<uint8_t> jpeg = huge_declaration(true);
  EXPECT_LT(jpeg.size(), 1000u);
  monitored_decoder m(jpeg);
  m.monitor.stop_after = 200;
  ASSERT_EQ(m.header, READ_HEADER_OK);
  int64_t resident_before = resident_bytes();
  try {
    jpeg_start_decompress(&m.d);
  } catch (const stopped &) {
  }
  int64_t resident_growth = std::max(m.monitor.peak_resident, resident_bytes()) - resident_before;
  std::printf("65500x65500 progressive (%zu bytes): at most %lld bytes held by the record, "
              "resident growth %lld bytes during the preload\n",
              jpeg.size(), static_cast<long long>(m.monitor.peak_allocated),
              static_cast<long long>(resident_growth));
  EXPECT_LT(m.monitor.peak_allocated, 16 * MB);
  EXPECT_LT(resident_growth, 48 * MB);
}

struct budget_run {
  image img;
  int64_t peak_allocated = 0;
};

// Decodes with "JPEGMEM" set while the record is created: the memory
// manager reads it then.
budget_run decode_with_budget(const std::vector<uint8_t> &jpeg, const char *jpegmem) {
  testing_support::set_env("JPEGMEM", jpegmem);
  monitored_decoder m(jpeg);
  testing_support::unset_env("JPEGMEM");
  jpeg_start_decompress(&m.d);
  budget_run run;
  run.img = testing_support::read_all_rows(&m.d);
  jpeg_finish_decompress(&m.d);
  EXPECT_TRUE(m.errors.warnings.empty());
  run.peak_allocated = m.monitor.peak_allocated;
  return run;
}

TEST(Limits, LargeProgressiveImageDecodesUnderASmallBudget) {
  image img = testing_support::make_photo(2048, 1536, 3, 7);
  codec_helpers::encode_options o;
  o.progressive = true;
  o.quality = 85;
  std::vector<uint8_t> jpeg = codec_helpers::library_encode(img, o);
  // 4:2:0: 256x192 luma blocks and two 128x96 chroma planes, 128 bytes each.
  const int64_t whole_arrays = (256 * 192 + 2 * 128 * 96) * 128;

  budget_run roomy = decode_with_budget(jpeg, "100m");
  budget_run small = decode_with_budget(jpeg, "500");
  std::printf("2048x1536 progressive: whole coefficient arrays %lld bytes; peak held with "
              "JPEGMEM=100m %lld, with JPEGMEM=500 %lld\n",
              static_cast<long long>(whole_arrays), static_cast<long long>(roomy.peak_allocated),
              static_cast<long long>(small.peak_allocated));
  EXPECT_GT(roomy.peak_allocated, whole_arrays);
  EXPECT_LT(small.peak_allocated, 1500 * 1000);
  // The temporary file changes nothing in the result.
  EXPECT_EQ(small.img.pixels, roomy.img.pixels);
  EXPECT_GT(testing_support::psnr(small.img, img), 34.0);
}

}  // namespace
