// The output calls: buffered-image mode, raw data, state and buffer errors,
// the progress monitor, and memory use.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "frame/internal.h"
#include "pixel_encoder.h"
#include "support/codec_helpers.h"

using codec_helpers::decode;
using codec_helpers::decode_options;
using codec_helpers::decoded;
using pixel_encoder::encode;
using testing_support::codec_error;
using testing_support::error_recorder;
using testing_support::image;
using testing_support::make_photo;
using testing_support::memory_source;
using testing_support::psnr;

namespace {

const image &photo() {
  // A 203 by 131 image built once on first use and shared by every test in this file.
  static const image img = make_photo(203, 131, 3, 3);
  return img;
}

const std::vector<uint8_t> &progressive_file() {
  // Progressive encoding of the shared photo, done once; tests that need a multi-scan file share
  // it.
  static const std::vector<uint8_t> file = [] {
    pixel_encoder::options o;
    o.progressive = true;
    return encode(photo(), o);
  }();
  return file;
}

// A decompression record over a memory source, header read.
struct reader {
  error_recorder errors;
  memory_source src;
  jpeg_decompressor d;
  explicit reader(const std::vector<uint8_t> &file, size_t chunk = SIZE_MAX, bool suspend = false)
      : src(file, chunk, suspend) {
    // The handler is set before jpeg_create_decompress so errors during creation already reach the
    // throwing recorder.
    d.error_handler = &errors.handler;
    jpeg_create_decompress(&d);
    codec_helpers::install_source(src, &d);
    // The header is read in the constructor, retrying suspensions, so each test starts with a
    // record in the header-read state.
    while (jpeg_read_header(&d, 1) == READ_SUSPENDED) {
    }
  }
  ~reader() { jpeg_destroy_decompress(&d); }
  template <typename Fn>
  int error_of(Fn fn) {
    try {
      fn();
    } catch (const codec_error &e) {
      return e.code;
    }
    return 0;
  }
  // Reads every row of the current pass, retrying suspensions.
  image read_pass() {
    image img;
    img.width = d.output_width;
    img.height = d.output_height;
    img.components = d.output_components;
    // One zeroed buffer of width x height x components samples; rows are written into it at
    // output_scanline.
    img.pixels.assign(size_t{img.width} * img.height * img.components, 0);
    int idle = 0;
    // idle counts consecutive calls that return no rows. After 100000 of them a pass that never
    // advances ends instead of looping forever; a returned row resets it.
    while (d.output_scanline < d.output_height && idle < 100000) {
      sample_row row = img.row(d.output_scanline);
      idle = jpeg_read_scanlines(&d, &row, 1) == 0 ? idle + 1 : 0;
    }
    return img;
  }
};

int scans_in(const std::vector<uint8_t> &file) {
  int n = 0;
  while (testing_support::find_marker(file, 0xDA, n) >= 0) n++;
  return n;
}

TEST(BufferedImage, OnePassPerScanTheLastEqualToANormalDecode) {
  const std::vector<uint8_t> &file = progressive_file();
  image normal = decode(file).img;
  int scans = scans_in(file);
  ASSERT_GT(scans, 3);

  // A suspending source refilled 61 bytes at a time, so both input and output calls suspend and
  // must be retried.
  reader r(file, 61, true);  // suspending source, 61-byte refills
  r.d.buffered_image = 1;
  ASSERT_TRUE(jpeg_start_decompress(&r.d));
  EXPECT_EQ(r.d.global_state, D_BUFFERED_IMAGE);
  std::vector<double> quality;
  image last;
  for (int scan = 1; scan <= scans; scan++) {
    // Input runs ahead of output until this scan is complete.
    while (!jpeg_input_complete(&r.d) && r.d.input_scan_number <= scan) jpeg_consume_input(&r.d);
    // jpeg_start_output returns false when it suspends, so it is called again until it succeeds;
    // the same holds for jpeg_finish_output below.
    while (!jpeg_start_output(&r.d, scan)) {
    }
    EXPECT_EQ(r.d.output_scan_number, scan);
    last = r.read_pass();
    EXPECT_EQ(r.d.output_scanline, r.d.output_height);
    while (!jpeg_finish_output(&r.d)) {
    }
    quality.push_back(psnr(last, photo()));
  }
  EXPECT_TRUE(jpeg_input_complete(&r.d));
  EXPECT_GT(r.src.suspensions, 0);
  while (!jpeg_finish_decompress(&r.d)) {
  }
  // The last pass, with every scan in, must match a normal one-pass decode sample for sample.
  EXPECT_TRUE(last.pixels == normal.pixels);
  std::printf("buffered passes, PSNR by scan:");
  for (double q : quality) std::printf(" %.1f", q);
  std::printf("\n");
  // The final pass must be at least 5 dB closer to the photo than the first.
  EXPECT_LT(quality.front() + 5, quality.back());
}

TEST(BufferedImage, OutputWhileTheScanIsStillArriving) {
  // Show whatever has arrived after each burst of input; output passes ask
  // the coefficient controller for rows of a scan still being read and wait
  // (suspend) with the source.
  const std::vector<uint8_t> &file = progressive_file();
  image normal = decode(file).img;
  reader r(file, 97, true);
  r.d.buffered_image = 1;
  ASSERT_TRUE(jpeg_start_decompress(&r.d));
  int passes = 0;
  bool final_pass = false;
  image last;
  while (!final_pass && passes < 200) {
    int result;
    // Input is taken until the source runs dry or EOI is reached, so each pass follows one burst
    // of input.
    do {
      result = jpeg_consume_input(&r.d);
    } while (result != READ_SUSPENDED && result != REACHED_EOI);
    // The loop ends after the pass that starts once input is complete; that pass is the final one.
    final_pass = jpeg_input_complete(&r.d);
    while (!jpeg_start_output(&r.d, r.d.input_scan_number)) {
    }
    last = r.read_pass();
    while (!jpeg_finish_output(&r.d)) {
    }
    passes++;
  }
  EXPECT_TRUE(final_pass);
  EXPECT_GT(passes, 2);
  while (!jpeg_finish_decompress(&r.d)) {
  }
  EXPECT_TRUE(last.pixels == normal.pixels);
}

// The passes of buffered-image mode over input arriving in bursts, each
// pass read in full.
std::vector<image> buffered_passes(const std::vector<uint8_t> &file, int32_t budget) {
  reader r(file, 211, true);
  // A positive budget replaces the memory manager's budget before start, and 0 keeps the default.
  if (budget > 0) r.d.memory->memory_budget = budget;
  r.d.buffered_image = 1;
  EXPECT_TRUE(jpeg_start_decompress(&r.d));
  std::vector<image> passes;
  bool final_pass = false;
  // The pass count is capped at 400 so a decoder that never completes input cannot loop forever.
  while (!final_pass && passes.size() < 400) {
    int result;
    do {
      result = jpeg_consume_input(&r.d);
    } while (result != READ_SUSPENDED && result != REACHED_EOI);
    final_pass = jpeg_input_complete(&r.d);
    while (!jpeg_start_output(&r.d, r.d.input_scan_number)) {
    }
    passes.push_back(r.read_pass());
    while (!jpeg_finish_output(&r.d)) {
    }
  }
  while (!jpeg_finish_decompress(&r.d)) {
  }
  return passes;
}

// With the coefficients in a temporary file, output passes move the
// arrays' windows between bursts of a scan that is still arriving: every
// pass still shows exactly what the arrays in memory show.
TEST(BufferedImage, SpilledArraysGiveTheSamePasses) {
  image big = make_photo(480, 360, 3, 6);
  for (uint32_t restart : {0u, 5u}) {
    SCOPED_TRACE(restart);
    pixel_encoder::options o;
    o.progressive = true;
    o.restart_interval = restart;
    std::vector<uint8_t> file = encode(big, o);
    std::vector<image> in_memory = buffered_passes(file, 0);
    std::vector<image> spilled = buffered_passes(file, 60000);
    // Both runs get the same 211-byte bursts, so they must make the same number of passes, each
    // with identical pixels.
    ASSERT_EQ(spilled.size(), in_memory.size());
    ASSERT_GT(spilled.size(), 3u);
    for (size_t i = 0; i < spilled.size(); i++)
      EXPECT_TRUE(spilled[i].pixels == in_memory[i].pixels) << "pass " << i;
    EXPECT_TRUE(spilled.back().pixels == decode(file).img.pixels);
  }
}

TEST(BufferedImage, ScanNumbersAreClamped) {
  reader r(progressive_file());
  r.d.buffered_image = 1;
  ASSERT_TRUE(jpeg_start_decompress(&r.d));
  // Scan 0 is raised to scan 1.
  ASSERT_TRUE(jpeg_start_output(&r.d, 0));
  EXPECT_EQ(r.d.output_scan_number, 1);
  r.read_pass();
  ASSERT_TRUE(jpeg_finish_output(&r.d));
  // All input is consumed first, so input_scan_number holds the last scan when 99 is clamped down
  // to it.
  while (jpeg_consume_input(&r.d) != REACHED_EOI) {
  }
  ASSERT_TRUE(jpeg_start_output(&r.d, 99));
  EXPECT_EQ(r.d.output_scan_number, r.d.input_scan_number);
  EXPECT_EQ(r.error_of([&] { jpeg_start_output(&r.d, 1); }), 20);  // pass still open
  r.read_pass();
  ASSERT_TRUE(jpeg_finish_output(&r.d));
  EXPECT_TRUE(jpeg_finish_decompress(&r.d));
}

TEST(BlockSmoothing, ImprovesAnEarlyProgressivePass) {
  // The first pass shows only the DC scan: smoothing estimates the lowest
  // AC coefficients from neighbouring DC values.
  double with_smoothing = 0, without = 0;
  image a, b;
  for (bool smoothing : {true, false}) {
    reader r(progressive_file());
    r.d.buffered_image = 1;
    r.d.block_smoothing = smoothing;
    ASSERT_TRUE(jpeg_start_decompress(&r.d));
    while (r.d.input_scan_number <= 1) jpeg_consume_input(&r.d);
    ASSERT_TRUE(jpeg_start_output(&r.d, 1));
    image pass = r.read_pass();
    (smoothing ? with_smoothing : without) = psnr(pass, photo());
    (smoothing ? a : b) = pass;
    // Only the first pass is needed, so the decompression is abandoned there.
    jpeg_abort_decompress(&r.d);
  }
  std::printf("DC-only pass: PSNR %.2f dB with block smoothing, %.2f dB without\n",
              with_smoothing, without);
  EXPECT_FALSE(a.pixels == b.pixels);
  // Smoothing must change pixels and gain more than 0.5 dB.
  EXPECT_GT(with_smoothing, without + 0.5);
}

TEST(RawOutput, ComponentsEqualANormalDecodeBeforeUpsampling) {
  std::vector<uint8_t> file = encode(photo());  // 4:2:0
  decode_options o;
  o.out = CS_YCBCR;  // plain interleave of the upsampled components
  o.fancy = false;   // replication: each chroma sample covers a 2x2 square
  image full = decode(file, o).img;

  reader r(file);
  r.d.raw_output = 1;
  ASSERT_TRUE(jpeg_start_decompress(&r.d));
  EXPECT_EQ(r.d.global_state, D_RAW_OK);
  // One iMCU row per call: 16 luma rows and 8 chroma rows.
  std::vector<std::vector<std::vector<sample>>> planes(3);
  std::vector<std::vector<sample_row>> pointers(3);
  std::vector<sample_array> data(3);
  for (int ci = 0; ci < 3; ci++) {
    jpeg_component &c = r.d.components[ci];
    // Rows delivered per call for this component: luma 2 x 8 = 16, chroma 1 x 8 = 8.
    uint32_t rows = static_cast<uint32_t>(c.v_sampling * c.dct_scaled_size);
    // Luma has ceil(131/8) = 17 block rows, 136 rows, but 9 iMCU rows of 16 write 144. The 16
    // spare rows take that excess.
    planes[ci].assign(c.height_in_blocks * 8 + 16, std::vector<sample>(c.width_in_blocks * 8));
    pointers[ci].resize(rows);
    (void)rows;
  }
  sample_row small_rows[8];
  sample_array small[3] = {small_rows, small_rows, small_rows};
  // 15 lines is less than the 16 of one iMCU row, which is error 23.
  EXPECT_EQ(r.error_of([&] { jpeg_read_raw_data(&r.d, small, 15); }), 23);
  uint32_t imcu = 0;
  while (r.d.output_scanline < r.d.output_height) {
    for (int ci = 0; ci < 3; ci++) {
      for (size_t k = 0; k < pointers[ci].size(); k++)
        pointers[ci][k] = planes[ci][imcu * pointers[ci].size() + k].data();
      data[ci] = pointers[ci].data();
    }
    ASSERT_EQ(jpeg_read_raw_data(&r.d, data.data(), 16), 16u);
    imcu++;
  }
  // Once every row is out, another call returns 0 and warns with code 123 instead of failing.
  EXPECT_EQ(jpeg_read_raw_data(&r.d, data.data(), 16), 0u);  // too many
  EXPECT_TRUE(r.errors.warned(123));
  EXPECT_TRUE(jpeg_finish_decompress(&r.d));

  int mismatches = 0;
  for (uint32_t y = 0; y < full.height; y++)
    for (uint32_t x = 0; x < full.width; x++) {
      const sample *p = full.row(y) + 3 * x;
      // With replication, a chroma sample at (x/2, y/2) covers the 2x2 square of output pixels.
      // Every channel must match exactly.
      if (planes[0][y][x] != p[0]) mismatches++;
      if (planes[1][y / 2][x / 2] != p[1]) mismatches++;
      if (planes[2][y / 2][x / 2] != p[2]) mismatches++;
    }
  EXPECT_EQ(mismatches, 0);
}

TEST(OutputCalls, StateAndBufferErrors) {
  std::vector<uint8_t> file = encode(photo());
  {
    reader r(file);
    // Reading scanlines before jpeg_start_decompress is error 20, and jpeg_finish_output outside
    // buffered-image mode is too.
    EXPECT_EQ(r.error_of([&] {
      sample_row row = nullptr;
      jpeg_read_scanlines(&r.d, &row, 1);
    }),
              20);
    EXPECT_EQ(r.error_of([&] { jpeg_finish_output(&r.d); }), 20);
    ASSERT_TRUE(jpeg_start_decompress(&r.d));
    // Output dimensions can no longer be recomputed once decompression has started.
    EXPECT_EQ(r.error_of([&] { jpeg_calc_output_dimensions(&r.d); }), 20);
    EXPECT_EQ(r.error_of([&] { jpeg_start_output(&r.d, 1); }), 20);  // not buffered
    r.read_pass();
    std::vector<sample> spare(3 * r.d.output_width);
    sample_row row = spare.data();
    // A row read past the end returns 0 with warning 123.
    EXPECT_EQ(jpeg_read_scanlines(&r.d, &row, 1), 0u);
    EXPECT_TRUE(r.errors.warned(123));
    EXPECT_TRUE(jpeg_finish_decompress(&r.d));
  }
  {
    reader r(file);
    ASSERT_TRUE(jpeg_start_decompress(&r.d));
    // Finishing with no rows read is error 67.
    EXPECT_EQ(r.error_of([&] { jpeg_finish_decompress(&r.d); }), 67);
  }
  for (jbool fancy : {0, 1}) {
    // Asking for 0 rows returns none, whichever upsampler runs.
    reader r(file);
    r.d.fancy_upsampling = fancy;
    ASSERT_TRUE(jpeg_start_decompress(&r.d));
    // A request for 0 rows returns 0 and leaves output_scanline at 0, with either upsampler.
    EXPECT_EQ(jpeg_read_scanlines(&r.d, nullptr, 0), 0u);
    EXPECT_EQ(r.d.output_scanline, 0u);
    image img = r.read_pass();
    EXPECT_TRUE(img.pixels == decode(file, [&] {
                                 decode_options o;
                                 o.fancy = fancy;
                                 return o;
                               }())
                                  .img.pixels);
    EXPECT_TRUE(jpeg_finish_decompress(&r.d));
  }
  {
    reader r(file);
    r.d.quantize_colors = 1;
    r.d.raw_output = 1;
    // Color quantization together with raw output is error 47.
    EXPECT_EQ(r.error_of([&] { jpeg_start_decompress(&r.d); }), 47);
  }
  {
    reader r(file);
    r.d.output_color_space = CS_CMYK;
    // CMYK output from this three-component file is error 27.
    EXPECT_EQ(r.error_of([&] { jpeg_start_decompress(&r.d); }), 27);
  }
}

TEST(OutputCalls, DimensionsBeforeStarting) {
  struct scale_case {
    uint32_t num, den, width, height, min_size;
  } cases[] = {{1, 1, 203, 131, 8}, {1, 2, 102, 66, 4}, {3, 8, 102, 66, 4},
               {1, 4, 51, 33, 2},   {1, 8, 26, 17, 1},  {1, 9, 26, 17, 1},
               {2, 1, 203, 131, 8},
               // Just above 1/4: served at 1/2 (no 32-bit wrap of num x 8 into 1/8).
               {0x40000000u, 0xFFFFFFFFu, 102, 66, 4}};
  std::vector<uint8_t> file = encode(photo());
  for (const scale_case &c : cases) {
    reader r(file);
    r.d.scale_numerator = c.num;
    r.d.scale_denominator = c.den;
    jpeg_calc_output_dimensions(&r.d);
    EXPECT_EQ(r.d.output_width, c.width) << c.num << "/" << c.den;
    EXPECT_EQ(r.d.output_height, c.height) << c.num << "/" << c.den;
    EXPECT_EQ(r.d.min_dct_scaled_size, c.min_size) << c.num << "/" << c.den;
  }
  // 4:2:0 at 1/2: luma at 4x4, chroma at 8x8 (no upsampling needed).
  reader r(file);
  r.d.scale_denominator = 2;
  jpeg_calc_output_dimensions(&r.d);
  EXPECT_EQ(r.d.components[0].dct_scaled_size, 4);
  EXPECT_EQ(r.d.components[1].dct_scaled_size, 8);
  EXPECT_EQ(r.d.recommended_rows, 1);
  // calc_output_dimensions may be called again before start; each call recomputes from the current
  // request.
  r.d.scale_denominator = 1;
  r.d.fancy_upsampling = 0;
  jpeg_calc_output_dimensions(&r.d);
  EXPECT_EQ(r.d.recommended_rows, 2);  // merged upsampler
}

struct progress_log {
  jpeg_progress_monitor pub;
  // One entry per callback: units done, units total, passes done, passes total.
  std::vector<std::array<int32_t, 4>> calls;
};

void on_progress(jpeg_common *common) {
  auto *log = reinterpret_cast<progress_log *>(common->progress);
  log->calls.push_back({log->pub.units_done, log->pub.units_total, log->pub.passes_done,
                        log->pub.passes_total});
}

TEST(OutputCalls, ProgressMonitorCountsPreloadAndOutput) {
  progress_log log{};
  log.pub.on_progress = on_progress;
  reader r(progressive_file());
  r.d.progress = &log.pub;
  ASSERT_TRUE(jpeg_start_decompress(&r.d));
  ASSERT_FALSE(log.calls.empty());
  // Preload: total_imcu_rows x (2 + 3 x components) units, two passes.
  EXPECT_EQ(log.calls.front()[1], static_cast<int32_t>(r.d.total_imcu_rows) * 11);
  EXPECT_EQ(log.calls.front()[3], 2);
  EXPECT_EQ(log.calls.front()[2], 0);
  size_t preload_calls = log.calls.size();
  r.read_pass();
  ASSERT_GT(log.calls.size(), preload_calls);
  // Output pass: rows against output_height, pass 1 of 2.
  EXPECT_EQ(log.calls.back()[1], static_cast<int32_t>(r.d.output_height));
  // The last report comes before the final row, so done ends one below output_height.
  EXPECT_EQ(log.calls.back()[0], static_cast<int32_t>(r.d.output_height) - 1);
  EXPECT_EQ(log.calls.back()[2], 1);
  EXPECT_EQ(log.calls.back()[3], 2);
  EXPECT_TRUE(jpeg_finish_decompress(&r.d));
}

TEST(Memory, TallBaselineDecodeUsesMemoryForItsWidthOnly) {
  image short_img = make_photo(160, 64, 3, 2);
  image tall_img = make_photo(160, 2048, 3, 2);
  image wide_img = make_photo(320, 64, 3, 2);
  int64_t short_mem = decode(encode(short_img)).peak_memory;
  int64_t tall_mem = decode(encode(tall_img)).peak_memory;
  int64_t wide_mem = decode(encode(wide_img)).peak_memory;
  std::printf("peak memory: 160x64 %lld bytes, 160x2048 %lld bytes, 320x64 %lld bytes\n",
              static_cast<long long>(short_mem), static_cast<long long>(tall_mem),
              static_cast<long long>(wide_mem));
  // The 2048-row image needs no more peak memory than the 64-row one of the same width, while
  // doubling the width does raise it.
  EXPECT_EQ(tall_mem, short_mem);
  EXPECT_GT(wide_mem, short_mem);
}

TEST(Memory, LargeProgressiveImageThroughTheBackingStore) {
  image big = make_photo(640, 480, 3, 4);
  pixel_encoder::options o;
  o.progressive = true;
  std::vector<uint8_t> file = encode(big, o);
  decoded unlimited = decode(file);
  // The decode reads the budget from JPEGMEM. It is unset right after so later decodes run without
  // it.
  testing_support::set_env("JPEGMEM", "200");  // 200 000 bytes for virtual arrays
  decoded limited = decode(file);
  testing_support::unset_env("JPEGMEM");
  std::printf("640x480 progressive: %lld bytes held without a budget, %lld with JPEGMEM=200\n",
              static_cast<long long>(unlimited.peak_memory),
              static_cast<long long>(limited.peak_memory));
  // The coefficients alone take 640x480x1.5x2 bytes (921 600): with the
  // budget most of them live in the temporary file.
  EXPECT_LT(limited.peak_memory, 600000);
  // Going through the temporary file must not change a single pixel.
  EXPECT_TRUE(limited.img.pixels == unlimited.img.pixels);
  EXPECT_GT(psnr(limited.img, big), 35.0);
}

// Progressive files whose coefficients spill to a temporary file (DC scans
// move DC values alone, AC scans decode rows of blocks at once) decode to
// exactly the in-memory pixels, input whole or a byte per suspension.
TEST(Memory, SpilledProgressiveDecodesEqualInMemoryWhateverTheFeed) {
  image big = make_photo(333, 250, 3, 7);
  struct {
    int luma_h, luma_v;
    uint32_t restart;
  } cases[] = {{2, 2, 0}, {2, 2, 7}, {2, 1, 0}, {1, 1, 3}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.luma_h) + "x" + std::to_string(c.luma_v) + " restart " +
                 std::to_string(c.restart));
    pixel_encoder::options o;
    o.progressive = true;
    o.luma_h = c.luma_h;
    o.luma_v = c.luma_v;
    o.restart_interval = c.restart;
    std::vector<uint8_t> file = encode(big, o);
    image in_memory = decode(file).img;
    // Input arrives one byte per suspension or all at once.
    for (size_t chunk : {size_t{1}, SIZE_MAX}) {
      SCOPED_TRACE(chunk);
      reader r(file, chunk, true);
      r.d.memory->memory_budget = 30000;
      // Start is retried because a progressive decode reads its input while starting, and that
      // read suspends.
      while (!jpeg_start_decompress(&r.d)) {
      }
      image spilled = r.read_pass();
      while (!jpeg_finish_decompress(&r.d)) {
      }
      EXPECT_TRUE(spilled.pixels == in_memory.pixels);
      int64_t read = 0, written = 0;
      // The backing-store counters report bytes moved to and from the temporary file for this
      // record.
      tessera::backing_store_traffic(reinterpret_cast<jpeg_common *>(&r.d), &read, &written);
      EXPECT_GT(written, 0);  // the arrays did spill
    }
  }
}

}  // namespace
