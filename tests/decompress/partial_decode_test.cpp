// Partial decoding: rows skipped without output and output cut to a range of
// columns give, sample for sample, what a full decode gives at the same
// positions, on every kind of file, scale and upsampling mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "frame/internal.h"
#include "support/codec_helpers.h"

using codec_helpers::decode_options;
using codec_helpers::encode_options;
using codec_helpers::library_encode;
using testing_support::codec_error;
using testing_support::error_recorder;
using testing_support::image;
using testing_support::make_photo;
using testing_support::memory_source;

namespace {

const image &photo() {
  static const image img = make_photo(203, 131, 3, 11);
  return img;
}

struct file_case {
  const char *name;
  encode_options options;
  int components = 3;
};

encode_options sampled(int h, int v, bool progressive = false, uint32_t restarts = 0) {
  encode_options o;
  o.luma_h = h;
  o.luma_v = v;
  o.progressive = progressive;
  o.restart_interval = restarts;
  return o;
}

const std::vector<file_case> &files() {
  static const std::vector<file_case> cases = {
      {"baseline 4:2:0", sampled(2, 2)},
      {"restarts 4:2:0", sampled(2, 2, false, 3)},
      {"progressive 4:2:0", sampled(2, 2, true)},
      {"baseline 4:4:4", sampled(1, 1)},
      {"progressive 4:4:4", sampled(1, 1, true)},
      {"baseline 4:2:2", sampled(2, 1)},
      {"gray", sampled(1, 1), 1},
  };
  return cases;
}

std::vector<uint8_t> file_of(const file_case &fc) {
  static std::vector<std::vector<uint8_t>> cache(files().size());
  size_t i = static_cast<size_t>(&fc - files().data());
  if (cache[i].empty()) {
    image img = fc.components == 3 ? photo() : make_photo(203, 131, 1, 11);
    cache[i] = library_encode(img, fc.options);
  }
  return cache[i];
}

struct output_case {
  const char *name;
  uint32_t denominator;
  bool fancy;
  bool smoothing = true;
};

// Fancy and plain upsampling (plain 4:2:0 and 4:2:2 to RGB take the merged
// upsampler), at every scale.
const output_case outputs[] = {
    {"1/1 fancy", 1, true}, {"1/1 plain", 1, false}, {"1/2 fancy", 2, true},
    {"1/4 fancy", 4, true}, {"1/4 plain", 4, false}, {"1/8", 8, true},
};

image reference(const std::vector<uint8_t> &file, const output_case &oc) {
  decode_options o;
  o.scale_denominator = oc.denominator;
  o.fancy = oc.fancy;
  o.smoothing = oc.smoothing;
  o.rows_per_call = 1;
  return codec_helpers::decode(file, o).img;
}

// One step of reading: skip or read `rows` rows.
struct step {
  bool skip;
  uint32_t rows;
};

struct partial_result {
  uint32_t x_offset = 0, width = 0, output_width = 0;
  int components = 0;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> rows;  // (row, samples)
  std::vector<uint32_t> skipped;  // what each skip step returned in all
  std::vector<int> warnings;
};

struct crop_request {
  bool crop = false;
  uint32_t x = 0, width = 0;
};

// Decodes with the given crop and steps; rows left after the steps are read.
partial_result run_partial(const std::vector<uint8_t> &file, const output_case &oc,
                           crop_request crop, const std::vector<step> &steps,
                           size_t chunk = SIZE_MAX, bool suspending = false) {
  error_recorder errors;
  memory_source src(file, chunk, suspending);
  jpeg_decompressor d;
  d.error_handler = &errors.handler;
  jpeg_create_decompress(&d);
  codec_helpers::install_source(src, &d);
  while (jpeg_read_header(&d, 1) == READ_SUSPENDED) {
  }
  d.scale_numerator = 1;
  d.scale_denominator = oc.denominator;
  d.fancy_upsampling = oc.fancy;
  d.block_smoothing = oc.smoothing;
  while (!jpeg_start_decompress(&d)) {
  }
  partial_result r;
  r.x_offset = 0;
  r.width = d.output_width;
  if (crop.crop) {
    r.x_offset = crop.x;
    r.width = crop.width;
    jpeg_crop_scanline(&d, &r.x_offset, &r.width);
  }
  r.output_width = d.output_width;
  r.components = d.output_components;
  std::vector<uint8_t> row(size_t{d.output_width} * static_cast<size_t>(d.output_components));
  auto read_rows = [&](uint32_t count) {
    uint32_t end = std::min(d.output_scanline + count, d.output_height);
    while (d.output_scanline < end) {
      uint32_t y = d.output_scanline;
      sample_row p = row.data();
      if (jpeg_read_scanlines(&d, &p, 1) == 1) r.rows.push_back({y, row});
    }
  };
  for (const step &s : steps) {
    if (s.skip) {
      uint32_t total = 0;
      int idle = 0;
      while (total < s.rows && d.output_scanline < d.output_height && idle < 1000000) {
        uint32_t n = jpeg_skip_scanlines(&d, s.rows - total);
        total += n;
        idle = n == 0 ? idle + 1 : 0;
      }
      r.skipped.push_back(total);
    } else {
      read_rows(s.rows);
    }
  }
  read_rows(d.output_height);
  while (!jpeg_finish_decompress(&d)) {
  }
  r.warnings = errors.warnings;
  jpeg_destroy_decompress(&d);
  return r;
}

// Every row read equals the full decode's row at the same place and columns.
void expect_rows_match(const partial_result &r, const image &full, const std::string &what) {
  ASSERT_EQ(r.components, full.components) << what;
  size_t bytes = size_t{r.width} * static_cast<size_t>(r.components);
  ASSERT_LE(r.x_offset + r.width, full.width) << what;
  for (const auto &row : r.rows) {
    const uint8_t *expected = full.row(row.first) + size_t{r.x_offset} * full.components;
    if (std::memcmp(row.second.data(), expected, bytes) != 0) {
      ADD_FAILURE() << what << ": row " << row.first << " differs";
      return;
    }
  }
}

TEST(SkipScanlines, RowsAfterASkipEqualTheFullDecode) {
  // Skips at the start, within an iMCU row, across several, right after a
  // partly read row group, back to back, and to the end of the image.
  const struct {
    const char *name;
    std::vector<step> steps;
  } scripts[] = {
      {"from the start into a row", {{true, 37}}},
      {"within the first iMCU row", {{false, 3}, {true, 5}}},
      {"across several iMCU rows", {{false, 17}, {true, 50}, {false, 9}, {true, 1}}},
      {"after one row of a group", {{false, 1}, {true, 33}}},
      {"back to back", {{true, 16}, {true, 15}, {true, 2}, {false, 4}, {true, 64}}},
      {"to the end", {{false, 20}, {true, 1000}}},
  };
  for (const file_case &fc : files()) {
    std::vector<uint8_t> file = file_of(fc);
    for (const output_case &oc : outputs) {
      image full = reference(file, oc);
      for (const auto &sc : scripts) {
        std::string what = std::string(fc.name) + ", " + oc.name + ", " + sc.name;
        partial_result r = run_partial(file, oc, {}, sc.steps);
        expect_rows_match(r, full, what);
        EXPECT_TRUE(r.warnings.empty()) << what;
        // Every skip is complete unless the image ended first.
        uint32_t position = 0;
        size_t k = 0;
        for (const step &s : sc.steps) {
          uint32_t expected = std::min(s.rows, full.height - position);
          if (s.skip) {
            EXPECT_EQ(r.skipped[k++], expected) << what;
          }
          position += expected;
        }
      }
    }
  }
}

TEST(CropScanline, KeptColumnsEqualTheFullDecode) {
  // Ranges at the left and right edges, one column wide, inside one iMCU
  // column, across many, and the whole width.
  const struct {
    uint32_t x, width;  // in 1/8 of the output width, then clamped
  } ranges[] = {{0, 1}, {0, 8}, {3, 2}, {7, 1}, {1, 5}};
  for (const file_case &fc : files()) {
    std::vector<uint8_t> file = file_of(fc);
    for (const output_case &oc : outputs) {
      image full = reference(file, oc);
      std::vector<crop_request> crops;
      for (const auto &range : ranges) {
        uint32_t x = full.width * range.x / 8;
        uint32_t w = std::max<uint32_t>(1, full.width * range.width / 8);
        crops.push_back({true, std::min(x, full.width - 1), 0});
        crops.back().width = std::min(w, full.width - crops.back().x);
      }
      crops.push_back({true, full.width - 1, 1});  // the last column alone
      crops.push_back({true, 17, 1});             // one column, mid-block
      for (const crop_request &crop : crops) {
        std::string what = std::string(fc.name) + ", " + oc.name + ", crop " +
                           std::to_string(crop.x) + "+" + std::to_string(crop.width);
        partial_result r = run_partial(file, oc, crop, {});
        // The start moves left to an iMCU column; the end stays.
        EXPECT_LE(r.x_offset, crop.x) << what;
        EXPECT_EQ(r.x_offset + r.width, crop.x + crop.width) << what;
        EXPECT_EQ(r.output_width, r.width) << what;
        EXPECT_EQ(r.rows.size(), full.height) << what;
        expect_rows_match(r, full, what);
      }
    }
  }
}

TEST(CropScanline, StartsAtAnIMcuColumn) {
  // 4:2:0 at full size: iMCU columns of 16 pixels; at 1/4, of 4.
  const struct {
    uint32_t denominator, x, width, x_offset, kept;
  } cases[] = {{1, 70, 50, 64, 56}, {1, 16, 1, 16, 1}, {1, 15, 2, 0, 17}, {4, 13, 10, 12, 11}};
  std::vector<uint8_t> file = file_of(files()[0]);
  for (const auto &tc : cases) {
    output_case oc{"", tc.denominator, true};
    partial_result r = run_partial(file, oc, {true, tc.x, tc.width}, {{false, 1}});
    EXPECT_EQ(r.x_offset, tc.x_offset);
    EXPECT_EQ(r.width, tc.kept);
  }
}

TEST(PartialDecoding, CropAndSkipTogetherFromASuspendingSource) {
  // One byte per suspension: skips return what they managed and resume.
  for (size_t f : {size_t{1}, size_t{2}}) {  // restarts 4:2:0, progressive 4:2:0
    const file_case &fc = files()[f];
    std::vector<uint8_t> file = file_of(fc);
    const output_case oc{"1/1 fancy", 1, true};
    image full = reference(file, oc);
    partial_result r =
        run_partial(file, oc, {true, 50, 60}, {{true, 40}, {false, 20}, {true, 30}}, 1, true);
    expect_rows_match(r, full, fc.name);
    EXPECT_EQ(r.skipped, (std::vector<uint32_t>{40, 30}));
    EXPECT_EQ(r.rows.size(), full.height - 70);
  }
}

TEST(PartialDecoding, BufferedImageOutputPassesCropAndSkip) {
  std::vector<uint8_t> file = file_of(files()[2]);  // progressive 4:2:0
  const output_case oc{"1/1 fancy", 1, true};
  image full = reference(file, oc);
  error_recorder errors;
  memory_source src(file);
  jpeg_decompressor d;
  d.error_handler = &errors.handler;
  jpeg_create_decompress(&d);
  codec_helpers::install_source(src, &d);
  jpeg_read_header(&d, 1);
  d.buffered_image = 1;
  jpeg_start_decompress(&d);
  uint32_t x = 40, width = 100;
  jpeg_crop_scanline(&d, &x, &width);  // between passes: kept for all of them
  partial_result r;
  r.x_offset = x;
  r.width = width;
  r.components = d.output_components;
  while (!jpeg_input_complete(&d)) jpeg_consume_input(&d);
  // Output passes of the first scan and of the last; only the last compares.
  for (int scan : {1, d.input_scan_number}) {
    jpeg_start_output(&d, scan);
    EXPECT_EQ(jpeg_skip_scanlines(&d, 45), 45u);
    std::vector<uint8_t> row(size_t{d.output_width} * static_cast<size_t>(d.output_components));
    r.rows.clear();
    while (d.output_scanline < d.output_height) {
      uint32_t y = d.output_scanline;
      sample_row p = row.data();
      jpeg_read_scanlines(&d, &p, 1);
      r.rows.push_back({y, row});
    }
    jpeg_finish_output(&d);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  expect_rows_match(r, full, "buffered");
  EXPECT_EQ(r.rows.size(), full.height - 45);
}

TEST(PartialDecoding, QuantizedRowsAfterASkipEqualTheFullDecode) {
  // Dithering carries from row to row: the skipped rows are still quantized.
  std::vector<uint8_t> file = file_of(files()[0]);
  auto decode_quantized = [&](uint32_t skip, image *out) {
    error_recorder errors;
    memory_source src(file);
    jpeg_decompressor d;
    d.error_handler = &errors.handler;
    jpeg_create_decompress(&d);
    codec_helpers::install_source(src, &d);
    jpeg_read_header(&d, 1);
    d.quantize_colors = 1;
    d.desired_colors = 40;
    d.two_pass_quantize = 0;
    jpeg_start_decompress(&d);
    EXPECT_EQ(jpeg_skip_scanlines(&d, skip), skip);
    out->width = d.output_width;
    out->height = d.output_height;
    out->components = 1;
    out->pixels.assign(size_t{d.output_width} * d.output_height, 0);
    while (d.output_scanline < d.output_height) {
      sample_row p = out->row(d.output_scanline);
      jpeg_read_scanlines(&d, &p, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
  };
  image full, skipped;
  decode_quantized(0, &full);
  decode_quantized(57, &skipped);
  for (uint32_t y = 57; y < full.height; y++)
    ASSERT_EQ(std::memcmp(full.row(y), skipped.row(y), full.width), 0) << "row " << y;
}

TEST(PartialDecoding, RefusalsAndBadRequests) {
  std::vector<uint8_t> file = file_of(files()[0]);
  struct reader {
    error_recorder errors;
    memory_source src;
    jpeg_decompressor d;
    explicit reader(const std::vector<uint8_t> &f) : src(f) {
      d.error_handler = &errors.handler;
      jpeg_create_decompress(&d);
      codec_helpers::install_source(src, &d);
      jpeg_read_header(&d, 1);
    }
    ~reader() { jpeg_destroy_decompress(&d); }
    int error_of(const std::function<void()> &fn) {
      try {
        fn();
      } catch (const codec_error &e) {
        return e.code;
      }
      return 0;
    }
  };
  const struct {
    const char *name;
    std::function<void(jpeg_decompressor *)> setup;  // before the start
    uint32_t x, width;
    int expected;
  } crops[] = {
      {"empty", nullptr, 10, 0, tessera::MSG_BAD_CROP},
      {"past the right edge", nullptr, 200, 4, tessera::MSG_BAD_CROP},
      {"starting past the edge", nullptr, 203, 1, tessera::MSG_BAD_CROP},
      {"quantized", [](jpeg_decompressor *d) { d->quantize_colors = 1; }, 0, 8,
       tessera::MSG_CROP_NOTIMPL},
      {"raw", [](jpeg_decompressor *d) { d->raw_output = 1; }, 0, 8, tessera::MSG_BAD_STATE},
  };
  for (const auto &tc : crops) {
    SCOPED_TRACE(tc.name);
    reader r(file);
    if (tc.setup) tc.setup(&r.d);
    jpeg_start_decompress(&r.d);
    uint32_t x = tc.x, w = tc.width;
    EXPECT_EQ(r.error_of([&] { jpeg_crop_scanline(&r.d, &x, &w); }), tc.expected);
  }
  {
    SCOPED_TRACE("crop after the first row");
    reader r(file);
    jpeg_start_decompress(&r.d);
    std::vector<uint8_t> row(size_t{r.d.output_width} * 3);
    sample_row p = row.data();
    jpeg_read_scanlines(&r.d, &p, 1);
    uint32_t x = 0, w = 16;
    EXPECT_EQ(r.error_of([&] { jpeg_crop_scanline(&r.d, &x, &w); }), tessera::MSG_BAD_STATE);
  }
  {
    SCOPED_TRACE("skip before the start, and of raw data");
    reader r(file);
    EXPECT_EQ(r.error_of([&] { jpeg_skip_scanlines(&r.d, 1); }), tessera::MSG_BAD_STATE);
    r.d.raw_output = 1;
    jpeg_start_decompress(&r.d);
    EXPECT_EQ(r.error_of([&] { jpeg_skip_scanlines(&r.d, 1); }), tessera::MSG_BAD_STATE);
  }
  {
    SCOPED_TRACE("skip past the end");
    reader r(file);
    jpeg_start_decompress(&r.d);
    EXPECT_EQ(jpeg_skip_scanlines(&r.d, 500), 131u);
    EXPECT_EQ(jpeg_skip_scanlines(&r.d, 5), 0u);
    EXPECT_TRUE(jpeg_finish_decompress(&r.d));
    EXPECT_TRUE(r.errors.warnings.empty());
  }
}

TEST(PartialDecoding, TruncatedFilesEndInAWarning) {
  // Skipping over the missing part of a file, and reading after it, ends in
  // the warning of a data segment cut short, with the rows filled in.
  for (size_t f : {size_t{0}, size_t{2}}) {
    std::vector<uint8_t> file = file_of(files()[f]);
    file.resize(file.size() * 2 / 5);
    const output_case oc{"1/1 fancy", 1, true};
    partial_result r = run_partial(file, oc, {true, 30, 90}, {{true, 100}});
    EXPECT_EQ(r.skipped, std::vector<uint32_t>{100});
    EXPECT_EQ(r.rows.size(), 31u);
    EXPECT_EQ(r.warnings, std::vector<int>{tessera::MSG_WARN_HIT_MARKER}) << files()[f].name;
  }
}

}  // namespace
