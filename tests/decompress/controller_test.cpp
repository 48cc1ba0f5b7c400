// The main and post buffer controllers, driven by a fake coefficient
// controller (and, for two-pass quantization, a fake quantizer).
#include <gtest/gtest.h>

#include "output_fixture.h"

using output_fixture::plane;
using output_fixture::record;
using output_fixture::reference_sample;
using output_fixture::sampling;

namespace {

// Any FILLER that shows up in the output was decoded from outside the plane, so it makes
// count_mismatches fail.
constexpr sample FILLER = 0xA5;  // decoded rows/columns outside the image

// Delivers iMCU rows cut from whole component planes; outside the image's
// real rows and columns it writes FILLER, which must never reach the output.
// With `suspend` set every other call reports a suspension.
struct fake_coef {
  // fake_decompress casts d->coef_buffer back to fake_coef, so pub must stay the first member.
  d_coef_controller pub;
  std::vector<plane> *planes = nullptr;
  // The index of the next iMCU row to deliver; read() resets it to zero so the same chain can be
  // read again.
  uint32_t imcu_row = 0;
  bool suspend = false;
  // Flipped on every call while suspend is set, so the first call suspends, the second delivers,
  // the third suspends, and so on.
  bool refuse_next = false;
  // read() never resets this, so it keeps counting over every suspending pass made on one chain.
  int suspensions = 0;
};

// Each call fills one iMCU row per component. That is v_sampling * dct_scaled_size rows, so with v
// 2 and size 8, call 1 fills plane rows 16 to 31. Each row is width_in_blocks * dct_scaled_size
// samples wide, padded past the plane with FILLER.
int fake_decompress(jpeg_decompressor *d, sample_image out) {
  auto *f = reinterpret_cast<fake_coef *>(d->coef_buffer);
  if (f->suspend) {
    // The flag is toggled before it is tested, so a suspending run refuses alternate calls and
    // never two in a row.
    f->refuse_next = !f->refuse_next;
    if (f->refuse_next) {
      f->suspensions++;
      return READ_SUSPENDED;
    }
  }
  for (int ci = 0; ci < d->component_count; ci++) {
    jpeg_component &c = d->components[ci];
    const plane &p = (*f->planes)[static_cast<size_t>(ci)];
    uint32_t h = static_cast<uint32_t>(c.v_sampling * c.dct_scaled_size);
    uint32_t width = c.width_in_blocks * static_cast<uint32_t>(c.dct_scaled_size);
    for (uint32_t k = 0; k < h; k++) {
      uint32_t row = f->imcu_row * h + k;
      for (uint32_t x = 0; x < width; x++)
        out[ci][k][x] = row < p.height && x < p.width ? p.storage[row][x] : FILLER;
    }
  }
  f->imcu_row++;
  // Completion is judged only after imcu_row is advanced, so the call that delivers row
  // total_imcu_rows - 1 reports SCAN_COMPLETED.
  return f->imcu_row < d->total_imcu_rows ? ROW_COMPLETED : SCAN_COMPLETED;
}

// A chain holds a prepared decompressor whose upsampling and colour stages are real and whose
// coefficient controller is fake_coef. The chain must not be copied or moved: coef.planes points
// into planes, and d.coef_buffer points at coef.pub.
struct chain {
  record r;
  fake_coef coef;
  std::vector<plane> planes;

  chain(uint32_t w, uint32_t h, std::vector<sampling> f, color_space out, uint32_t scale_den,
        bool fancy, bool merged)
      : r(w, h, f, CS_YCBCR, out) {
    r.d.scale_denominator = scale_den;
    r.d.fancy_upsampling = fancy;
    // prepare() runs before any jinit so that component sizes and scaling are known.
    r.prepare();
    // The upsampler is initialised before the main controller, which reads
    // upsampler->wants_context_rows; RefusesBadModes relies on that read happening inside
    // jinit_d_main_controller.
    if (merged) {
      EXPECT_TRUE(tessera::merged_upsampler_applies(&r.d));
      jinit_merged_upsampler(&r.d);
    } else {
      jinit_color_deconverter(&r.d);
      jinit_upsampler(&r.d);
    }
    jinit_d_post_controller(&r.d, 0);
    jinit_d_main_controller(&r.d, 0);
    coef.pub.decompress_imcu_row = fake_decompress;
    // The controllers reach the fake through coef_buffer, and fake_decompress casts it back to the
    // enclosing fake_coef.
    r.d.coef_buffer = &coef.pub;
    for (int ci = 0; ci < r.d.component_count; ci++) {
      jpeg_component &c = r.d.components[ci];
      // One plane per component, sized to that component's downsampled width and height, so every
      // sample outside it comes back as FILLER.
      planes.emplace_back(c.downsampled_width, c.downsampled_height,
                          c.height_in_blocks * 8 + 16, 3 + ci);
    }
    coef.planes = &planes;
  }

  // Reads the whole image as jpeg_read_scanlines would, `chunk` rows asked
  // per call. Rows written past the image bottom are reported.
  std::vector<std::vector<sample>> read(uint32_t chunk, bool suspend) {
    jpeg_decompressor &d = r.d;
    // Every stage is restarted in pipeline order before each read, so one chain can be read with
    // many chunk sizes and suspension settings.
    coef.imcu_row = 0;
    coef.suspend = suspend;
    // The merged upsampler does the colour conversion itself and leaves color_deconverter null, so
    // there is nothing to start.
    if (!merged_in_use()) d.color_deconverter->start_pass(&d);
    d.upsampler->start_pass(&d);
    d.post_processor->start_pass(&d, BUF_PASS_THRU);
    d.main_buffer->start_pass(&d, BUF_PASS_THRU);
    uint32_t row_bytes = d.output_width * static_cast<uint32_t>(d.output_components);
    // There are chunk + 4 guard rows past the bottom and 8 guard bytes past each row, all preset
    // to 0x5A, so an overrun stays inside the vector and can be detected.
    std::vector<std::vector<sample>> out(d.output_height + chunk + 4,
                                         std::vector<sample>(row_bytes + 8, 0x5A));
    std::vector<sample_row> rows;
    for (auto &o : out) rows.push_back(o.data());
    uint32_t scanline = 0;
    int idle = 0;
    // idle counts consecutive calls that return no rows. Suspended calls return none, so 50 in a
    // row means the pipeline has stalled rather than merely suspended.
    while (scanline < d.output_height && idle < 50) {
      uint32_t n = 0;
      // The output pointer is advanced by the rows already delivered, as jpeg_read_scanlines does,
      // so each call writes below the previous call's rows.
      d.main_buffer->process_rows(&d, rows.data() + scanline, &n, chunk);
      EXPECT_LE(n, chunk);
      idle = n == 0 ? idle + 1 : 0;
      scanline += n;
    }
    EXPECT_EQ(scanline, d.output_height);
    // Only the first byte of each guard row is checked.
    for (size_t y = d.output_height; y < out.size(); y++)
      EXPECT_EQ(out[y][0], 0x5A) << "row " << y << " written past the image";
    // Guard rows and bytes are trimmed so that results can be compared directly between reads.
    out.resize(d.output_height);
    for (auto &o : out) o.resize(row_bytes);
    return out;
  }
  // The merged path is recognised by the null colour deconverter that it leaves behind.
  bool merged_in_use() const { return r.d.color_deconverter == nullptr; }
};

// Every output sample against the reference upsampling of its plane.
int count_mismatches(chain &c, const std::vector<std::vector<sample>> &out) {
  jpeg_decompressor &d = c.r.d;
  int M = d.min_dct_scaled_size;
  int mismatches = 0;
  for (int ci = 0; ci < d.component_count; ci++) {
    jpeg_component &comp = d.components[ci];
    // This is the expansion factor from the component grid to output pixels. For 4:2:0 chroma at
    // full scale it is 2 * 8 / (1 * 8) = 2 horizontally, and vf comes out as 2 the same way.
    int hf = d.max_h_sampling * M / (comp.h_sampling * comp.dct_scaled_size);
    int vf = d.max_v_sampling * M / (comp.v_sampling * comp.dct_scaled_size);
    // The reference filters with triangles only under these conditions and replicates samples
    // otherwise.
    bool fancy = d.fancy_upsampling && M > 1 && hf == 2 && vf <= 2 && comp.downsampled_width > 2;
    for (uint32_t y = 0; y < d.output_height; y++)
      for (uint32_t x = 0; x < d.output_width; x++)
        if (out[y][x * d.output_components + ci] !=
            reference_sample(c.planes[static_cast<size_t>(ci)], hf, vf, fancy, x, y))
          mismatches++;
  }
  return mismatches;
}

// For each shape the test checks whether context rows are requested. It then reads the same chain
// with four chunk sizes, each with and without suspension, so start_pass must fully reset state
// from the previous pass.
TEST(MainController, RowGroupsAndContextRowsOverEveryShape) {
  struct shape {
    std::vector<sampling> factors;
    uint32_t width, height, scale_den;
    bool fancy, context;
  } shapes[] = {
      {{{2, 2}, {1, 1}, {1, 1}}, 37, 29, 1, true, true},   // two iMCU rows, last partial
      {{{2, 2}, {1, 1}, {1, 1}}, 37, 70, 1, true, true},   // several, 6 rows in the last
      {{{2, 2}, {1, 1}, {1, 1}}, 24, 16, 1, true, true},   // exactly one iMCU row
      {{{2, 2}, {1, 1}, {1, 1}}, 24, 3, 1, true, true},    // one partial iMCU row
      {{{2, 2}, {1, 1}, {1, 1}}, 40, 48, 1, true, true},   // whole iMCU rows
      {{{2, 2}, {1, 1}, {1, 1}}, 37, 29, 1, false, false}, // replication, simple mode
      {{{2, 1}, {1, 1}, {1, 1}}, 33, 40, 1, true, false},  // h2v1: no context needed
      {{{4, 4}, {1, 1}, {1, 1}}, 50, 70, 2, true, true},   // 1/2 scale, context at M = 4
      {{{2, 2}, {1, 1}, {1, 1}}, 61, 45, 4, true, false},  // 1/4: chroma needs nothing
      {{{2, 2}, {1, 1}, {1, 1}}, 61, 45, 8, true, false},  // 1/8: replication only
      {{{1, 2}, {1, 1}, {2, 1}}, 30, 35, 1, true, true},   // h2v1, h2v2 and v2 together
  };
  for (const shape &s : shapes) {
    chain c(s.width, s.height, s.factors, CS_YCBCR, s.scale_den, s.fancy, false);
    ASSERT_EQ(c.r.d.upsampler->wants_context_rows != 0, s.context) << s.width << "x" << s.height;
    for (uint32_t chunk : {1u, 2u, 5u, 64u}) {
      for (bool suspend : {false, true}) {
        auto out = c.read(chunk, suspend);
        EXPECT_EQ(count_mismatches(c, out), 0)
            << s.width << "x" << s.height << " 1/" << s.scale_den << " chunk " << chunk
            << (suspend ? " suspending" : "");
        if (suspend) {
          // This covers all suspending reads so far on this chain, since the counter is never
          // cleared.
          EXPECT_GT(c.coef.suspensions, 0);
        }
      }
    }
  }
}

// Odd and even heights check the last single row of a merged pair, and chunks of 1 and 3 ask for
// counts that split a pair.
TEST(MainController, MergedUpsamplerThroughTheSimplePath) {
  for (uint32_t height : {29u, 30u}) {
    chain merged(37, height, {{2, 2}, {1, 1}, {1, 1}}, CS_RGB, 1, false, true);
    chain plain(37, height, {{2, 2}, {1, 1}, {1, 1}}, CS_RGB, 1, false, false);
    // The merged upsampler makes two output rows per group with v sampling 2.
    EXPECT_EQ(merged.r.d.recommended_rows, 2);
    // The non-merged, non-suspending read at chunk 64 is the reference that every merged read must
    // match byte for byte.
    auto expected = plain.read(64, false);
    for (uint32_t chunk : {1u, 2u, 3u, 64u}) EXPECT_EQ(merged.read(chunk, true), expected) << chunk;
  }
}

TEST(MainController, RefusesBadModes) {
  record r(16, 16, {{1, 1}}, CS_GRAYSCALE, CS_GRAYSCALE);
  r.prepare();
  jinit_color_deconverter(&r.d);
  jinit_upsampler(&r.d);
  // Both a nonzero second argument to jinit_d_main_controller and a start_pass in
  // BUF_SAVE_AND_PASS end in error 4.
  EXPECT_EQ(r.error_of([&] { jinit_d_main_controller(&r.d, 1); }), 4);
  jinit_d_main_controller(&r.d, 0);
  EXPECT_EQ(r.error_of([&] { r.d.main_buffer->start_pass(&r.d, BUF_SAVE_AND_PASS); }), 4);

  // Context rows cannot be had at 1/8 scale.
  record small(16, 16, {{1, 1}}, CS_GRAYSCALE, CS_GRAYSCALE);
  small.d.scale_denominator = 8;
  small.prepare();
  // The callbacks are null, so the expected error must be raised within jinit_d_main_controller
  // before any callback runs.
  upsampler wants_context = {nullptr, nullptr, 1};
  small.d.upsampler = &wants_context;
  EXPECT_EQ(small.error_of([&] { jinit_d_main_controller(&small.d, 0); }), 47);
}

// ---- post controller, two-pass quantization ----

// A fake upsampler producing rows whose samples carry the row number, and a
// fake quantizer that copies the first component.
struct fake_upsampler {
  // fake_upsample casts d->upsampler back to fake_upsampler, so pub must stay first.
  upsampler pub;
  // The next image row to produce; it is never reset within a test, so the rows come out in order
  // across all calls.
  uint32_t next_row = 0;
};

// Every byte of row n is set to n * 3 mod 256, so a misplaced or duplicated row can be seen from
// its first byte.
void fake_upsample(jpeg_decompressor *d, sample_image, uint32_t *group_counter, uint32_t,
                   sample_array output, uint32_t *row_counter, uint32_t rows_available) {
  auto *u = reinterpret_cast<fake_upsampler *>(d->upsampler);
  // One row group of max_v_sampling rows at a time, cut at the image bottom.
  uint32_t group_left = static_cast<uint32_t>(d->max_v_sampling) - u->next_row % d->max_v_sampling;
  while (*row_counter < rows_available && group_left > 0 && u->next_row < d->output_height) {
    std::memset(output[*row_counter], static_cast<int>(u->next_row * 3 % 256),
                d->output_width * static_cast<uint32_t>(d->output_color_components));
    (*row_counter)++;
    u->next_row++;
    group_left--;
  }
  // The counter is advanced only when a group completes, and it is left alone when the caller
  // passes null.
  if (group_left == 0 && group_counter) (*group_counter)++;
}

struct fake_quantizer {
  color_quantizer pub;
  int scanned_rows = 0;
};

// A null output marks the scanning pass, where rows are only counted. Otherwise output_width bytes
// of each input row are copied, which is enough because every byte in a row is equal.
void fake_quantize(jpeg_decompressor *d, sample_array input, sample_array output, int count) {
  auto *q = reinterpret_cast<fake_quantizer *>(d->color_quantizer);
  if (output == nullptr) {
    q->scanned_rows += count;
    return;
  }
  for (int i = 0; i < count; i++) std::memcpy(output[i], input[i], d->output_width);
}

TEST(PostController, TwoPassOutputNeverPassesTheImageBottom) {
  // Vertical sampling 4 and 3: the last strip holds fewer real rows than a
  // strip; a caller that first takes one row and then asks for more must get
  // only the rows that remain.
  struct shape {
    int v;
    uint32_t height;
  } shapes[] = {{4, 11}, {4, 9}, {3, 10}, {3, 8}, {2, 7}, {4, 12}};
  for (const shape &s : shapes) {
    record r(6, s.height, {{1, s.v}, {1, 1}, {1, 1}}, CS_YCBCR, CS_RGB);
    r.d.quantize_colors = 1;
    r.prepare();
    fake_upsampler up;
    up.pub = {nullptr, fake_upsample, 0};
    fake_quantizer quant;
    quant.pub = {nullptr, fake_quantize, nullptr, nullptr};
    r.d.upsampler = &up.pub;
    r.d.color_quantizer = &quant.pub;
    // The second argument 1 makes the controller request a whole-image buffer. The buffer has to
    // be realized before the first start_pass uses it.
    jinit_d_post_controller(&r.d, 1);
    r.d.memory->realize_virtual_arrays(r.common());

    // Scanning pass: rows are saved and counted, none emitted.
    d_post_controller *post = r.d.post_processor;
    post->start_pass(&r.d, BUF_SAVE_AND_PASS);
    uint32_t counted = 0, group = 0;
    while (counted < s.height) {
      uint32_t before = counted;
      // The row limit is the image height, and the output is null during scanning.
      post->postprocess_rows(&r.d, nullptr, &group, 1, nullptr, &counted, s.height);
      // Each scanning call must move the counter forward, or the loop would never end.
      ASSERT_GT(counted, before);
    }
    EXPECT_EQ(quant.scanned_rows, static_cast<int>(s.height));

    // Output pass, as jpeg_read_scanlines drives it: a fresh counter per call.
    post->start_pass(&r.d, BUF_CRANK_DEST);
    std::vector<std::vector<sample>> rows(s.height + 8, std::vector<sample>(6, 0xEE));
    std::vector<sample_row> pointers;
    for (auto &row : rows) pointers.push_back(row.data());
    uint32_t scanline = 0;
    // The first ask is a single row and later asks reach 4, so some call asks for more rows than
    // the last strip still holds.
    const uint32_t asks[] = {1, 4, 2, 4, 1, 3, 4, 4, 4, 4};
    for (int call = 0; scanline < s.height && call < 40; call++) {
      uint32_t n = 0;
      post->postprocess_rows(&r.d, nullptr, nullptr, 0, pointers.data() + scanline, &n,
                             asks[call % 10]);
      scanline += n;
      // This is an ASSERT, so the test stops at the first overrun instead of writing further into
      // the guard rows.
      ASSERT_LE(scanline, s.height) << "v" << s.v << " height " << s.height;
    }
    EXPECT_EQ(scanline, s.height);
    for (uint32_t y = 0; y < s.height + 8; y++)
      EXPECT_EQ(rows[y][0], y < s.height ? y * 3 % 256 : 0xEE) << y;
  }
}

TEST(PostController, ModesAndBuffers) {
  record r(8, 8, {{1, 1}, {1, 1}, {1, 1}}, CS_YCBCR, CS_RGB);
  r.prepare();
  jinit_color_deconverter(&r.d);
  jinit_upsampler(&r.d);
  jinit_d_post_controller(&r.d, 0);
  // Without quantization the post controller is the upsampler itself.
  r.d.post_processor->start_pass(&r.d, BUF_PASS_THRU);
  // After a pass-through start, the post controller's entry point is the upsampler's own function
  // pointer.
  EXPECT_EQ(r.d.post_processor->postprocess_rows, r.d.upsampler->upsample);
  EXPECT_EQ(r.error_of([&] { r.d.post_processor->start_pass(&r.d, BUF_SAVE_AND_PASS); }), 4);
  EXPECT_EQ(r.error_of([&] { r.d.post_processor->start_pass(&r.d, BUF_CRANK_DEST); }), 4);
  EXPECT_EQ(r.error_of([&] { r.d.post_processor->start_pass(&r.d, BUF_SAVE_SOURCE); }), 4);
}

TEST(PostController, OnePassQuantizationThroughTheStrip) {
  // Each buffer choice must behave the same under BUF_PASS_THRU, with one-pass quantization going
  // through the strip.
  for (jbool two_pass_buffer : {0, 1}) {
    record r(6, 11, {{1, 4}, {1, 1}, {1, 1}}, CS_YCBCR, CS_RGB);
    r.d.quantize_colors = 1;
    r.prepare();
    fake_upsampler up;
    up.pub = {nullptr, fake_upsample, 0};
    fake_quantizer quant;
    quant.pub = {nullptr, fake_quantize, nullptr, nullptr};
    r.d.upsampler = &up.pub;
    r.d.color_quantizer = &quant.pub;
    jinit_d_post_controller(&r.d, two_pass_buffer);
    r.d.memory->realize_virtual_arrays(r.common());
    r.d.post_processor->start_pass(&r.d, BUF_PASS_THRU);
    std::vector<std::vector<sample>> rows(11, std::vector<sample>(6, 0xEE));
    std::vector<sample_row> pointers;
    for (auto &row : rows) pointers.push_back(row.data());
    uint32_t scanline = 0, group = 0;
    for (int call = 0; scanline < 11 && call < 40; call++) {
      uint32_t n = 0;
      // Each ask is at most 3 rows and never more than the rows left, so asks cross the strip
      // boundaries of 4 rows.
      r.d.post_processor->postprocess_rows(&r.d, nullptr, &group, 1, pointers.data() + scanline,
                                           &n, std::min<uint32_t>(3, 11 - scanline));
      scanline += n;
    }
    EXPECT_EQ(scanline, 11u);
    for (uint32_t y = 0; y < 11; y++) EXPECT_EQ(rows[y][0], y * 3 % 256) << y;
  }
}

}  // namespace
