// Suspension torture: every reading path through a source that suspends
// before every single byte, and through one that suspends once at each
// possible offset, gives exactly what an unsuspended run gives; compression
// through a destination that refuses every flush once writes the same bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "frame/internal.h"
#include "support/codec_helpers.h"
#include "support/jpeg_builder.h"
#include "support/test_support.h"

namespace {

using bytes = std::vector<uint8_t>;
using codec_helpers::library_encode;
using testing_support::error_recorder;
using testing_support::image;

// ---- A source that suspends at chosen offsets ----
// Each refill suspends and makes the data up to the next cut visible after
// the bytes not yet consumed; at the end it supplies EOI. With no cuts it
// hands out everything at the first refill and never suspends.
struct cut_source {
  jpeg_source pub;  // must stay first
  const bytes *data = nullptr;
  std::vector<size_t> cuts;  // ascending offsets
  size_t next_cut = 0;
  size_t visible = 0;  // bytes made visible so far
  int suspensions = 0;
};

cut_source *cut_source_of(jpeg_decompressor *d) { return reinterpret_cast<cut_source *>(d->source); }

void cs_noop(jpeg_decompressor *) {}

jbool cs_refill(jpeg_decompressor *d) {
  cut_source *s = cut_source_of(d);
  const bytes &data = *s->data;
  if (s->visible >= data.size()) {
    static const uint8_t eoi[2] = {0xFF, 0xD9};
    s->pub.next_byte = eoi;
    s->pub.bytes_left = 2;
    return 1;
  }
  size_t end = s->next_cut < s->cuts.size() ? s->cuts[s->next_cut++] : data.size();
  end = std::max(end, s->visible + 1);
  if (s->pub.bytes_left == 0) s->pub.next_byte = data.data() + s->visible;
  s->pub.bytes_left += end - s->visible;
  s->visible = end;
  if (s->cuts.empty()) return 1;
  s->suspensions++;
  return 0;
}

void cs_skip(jpeg_decompressor *d, int64_t count) {
  cut_source *s = cut_source_of(d);
  while (static_cast<uint64_t>(count) > s->pub.bytes_left) {
    // Skipping is done within the data at hand plus what follows at once.
    count -= static_cast<int64_t>(s->pub.bytes_left);
    s->pub.bytes_left = 0;
    size_t end = std::min(s->data->size(), s->visible + static_cast<size_t>(count));
    s->pub.next_byte = s->data->data() + s->visible;
    s->pub.bytes_left = end - s->visible;
    s->visible = end;
    while (s->next_cut < s->cuts.size() && s->cuts[s->next_cut] <= s->visible) s->next_cut++;
    if (s->pub.bytes_left == 0) return;
  }
  s->pub.next_byte += count;
  s->pub.bytes_left -= static_cast<size_t>(count);
}

void install(cut_source *s, jpeg_decompressor *d) {
  std::memset(&s->pub, 0, sizeof(s->pub));
  s->pub.open_input = cs_noop;
  s->pub.refill = cs_refill;
  s->pub.skip_bytes = cs_skip;
  s->pub.resync_to_restart = jpeg_resync_to_restart;
  s->pub.close_input = cs_noop;
  d->source = &s->pub;
}

std::vector<size_t> every_byte(size_t size) {
  std::vector<size_t> cuts;
  for (size_t i = 1; i <= size; i++) cuts.push_back(i);
  return cuts;
}

// ---- What a reading path produces, as one byte string ----
struct recorder {
  bytes out;
  void add(const void *p, size_t n) {
    const auto *b = static_cast<const uint8_t *>(p);
    out.insert(out.end(), b, b + n);
  }
  template <typename T>
  void value(T v) {
    add(&v, sizeof v);
  }
};

constexpr int RETRY_LIMIT = 10000000;

// Repeats a call that may suspend until it proceeds.
template <typename F>
void retry(F call) {
  for (int i = 0; i < RETRY_LIMIT; i++)
    if (call()) return;
  FAIL() << "no progress";
}

void header(jpeg_decompressor *d, recorder &r) {
  jpeg_save_markers(d, 0xFE, 0xFFFF);
  for (int m = 0xE0; m <= 0xEF; m++) jpeg_save_markers(d, m, 0xFFFF);
  retry([&] { return jpeg_read_header(d, 1) != READ_SUSPENDED; });
  r.value(d->image_width);
  r.value(d->image_height);
  r.value(d->component_count);
  r.value(static_cast<int>(d->coded_color_space));
  r.value(d->progressive_mode);
  r.value(d->seen_jfif_marker);
  r.value(d->seen_adobe_marker);
  r.value(d->adobe_transform);
  r.value(d->restart_interval);
  for (int ci = 0; ci < d->component_count; ci++) {
    const jpeg_component &c = d->components[ci];
    r.value(c.component_id);
    r.value(c.h_sampling);
    r.value(c.v_sampling);
    r.value(c.quant_table_index);
  }
  for (const jpeg_saved_marker *m = d->saved_markers; m != nullptr; m = m->next) {
    r.value(m->marker);
    r.value(m->total_length);
    r.add(m->data, m->data_length);
  }
}

void rows(jpeg_decompressor *d, recorder &r, uint32_t per_call) {
  std::vector<uint8_t> buffer(size_t{d->output_width} * d->output_components * per_call);
  std::vector<sample_row> pointers(per_call);
  for (uint32_t i = 0; i < per_call; i++)
    pointers[i] = buffer.data() + size_t{i} * d->output_width * d->output_components;
  while (d->output_scanline < d->output_height) {
    uint32_t got = 0;
    retry([&] { return (got = jpeg_read_scanlines(d, pointers.data(), per_call)) != 0; });
    r.add(buffer.data(), size_t{got} * d->output_width * d->output_components);
  }
}

void scanlines(jpeg_decompressor *d, recorder &r) {
  header(d, r);
  retry([&] { return jpeg_start_decompress(d) != 0; });
  rows(d, r, 3);
  retry([&] { return jpeg_finish_decompress(d) != 0; });
}

void raw_data(jpeg_decompressor *d, recorder &r) {
  header(d, r);
  d->raw_output = 1;
  retry([&] { return jpeg_start_decompress(d) != 0; });
  uint32_t lines = static_cast<uint32_t>(d->max_v_sampling * d->min_dct_scaled_size);
  std::vector<std::vector<uint8_t>> planes(d->component_count);
  std::vector<std::vector<sample_row>> pointers(d->component_count);
  std::vector<sample_array> arrays(d->component_count);
  for (int ci = 0; ci < d->component_count; ci++) {
    const jpeg_component &c = d->components[ci];
    uint32_t width = c.width_in_blocks * static_cast<uint32_t>(c.dct_scaled_size);
    uint32_t height = static_cast<uint32_t>(c.v_sampling * c.dct_scaled_size);
    planes[ci].assign(size_t{width} * height, 0);
    for (uint32_t y = 0; y < height; y++) pointers[ci].push_back(planes[ci].data() + y * width);
    arrays[ci] = pointers[ci].data();
  }
  while (d->output_scanline < d->output_height) {
    retry([&] { return jpeg_read_raw_data(d, arrays.data(), lines) != 0; });
    for (const auto &plane : planes) r.add(plane.data(), plane.size());
  }
  retry([&] { return jpeg_finish_decompress(d) != 0; });
}

// Consumes input until scan `scan` is complete: the next scan's header has
// been read, or the input has ended. The coefficients then hold the same
// data however the bytes arrived.
void complete_scan(jpeg_decompressor *d, int scan) {
  for (int i = 0; i < RETRY_LIMIT; i++) {
    if (jpeg_input_complete(d) || d->input_scan_number > scan) return;
    jpeg_consume_input(d);
  }
  FAIL() << "input never completed scan " << scan;
}

void buffered_passes(jpeg_decompressor *d, recorder &r) {
  header(d, r);
  d->buffered_image = 1;
  retry([&] { return jpeg_start_decompress(d) != 0; });
  for (int scan = 1;; scan++) {
    complete_scan(d, scan);
    retry([&] { return jpeg_start_output(d, scan) != 0; });
    r.value(d->output_scan_number);
    rows(d, r, 1);
    retry([&] { return jpeg_finish_output(d) != 0; });
    if (jpeg_input_complete(d) && d->input_scan_number <= scan) break;
  }
  retry([&] { return jpeg_finish_decompress(d) != 0; });
}

// One output pass after the first scan, then finish: finishing reads (and
// skips) all the later scans through the suspending source.
void finish_after_first_pass(jpeg_decompressor *d, recorder &r) {
  header(d, r);
  d->buffered_image = 1;
  retry([&] { return jpeg_start_decompress(d) != 0; });
  complete_scan(d, 1);
  retry([&] { return jpeg_start_output(d, 1) != 0; });
  rows(d, r, 2);
  retry([&] { return jpeg_finish_output(d) != 0; });
  retry([&] { return jpeg_finish_decompress(d) != 0; });
  r.value(d->input_scan_number);
}

void coefficients(jpeg_decompressor *d, recorder &r) {
  header(d, r);
  virt_block_array *arrays = nullptr;
  retry([&] { return (arrays = jpeg_read_coefficients(d)) != nullptr; });
  for (int ci = 0; ci < d->component_count; ci++) {
    const jpeg_component &c = d->components[ci];
    for (uint32_t row = 0; row < c.height_in_blocks; row++) {
      block_array b = d->memory->access_virtual_block_array(reinterpret_cast<jpeg_common *>(d),
                                                            arrays[ci], row, 1, 0);
      r.add(b[0], sizeof(coef_block) * c.width_in_blocks);
    }
  }
  retry([&] { return jpeg_finish_decompress(d) != 0; });
}

using path_fn = void (*)(jpeg_decompressor *, recorder &);

struct run_result {
  bytes out;
  std::vector<int> warnings;
  int suspensions = 0;
};

run_result run(const bytes &file, path_fn path, std::vector<size_t> cuts) {
  error_recorder errors;
  cut_source source;
  source.data = &file;
  source.cuts = std::move(cuts);
  jpeg_decompressor d;
  d.error_handler = &errors.handler;
  jpeg_create_decompress(&d);
  install(&source, &d);
  recorder r;
  path(&d, r);
  jpeg_destroy_decompress(&d);
  return {r.out, errors.warnings, source.suspensions};
}

// ---- Test files, all made by our encoder ----
struct encoding : codec_helpers::encode_options {
  encoding() { quality = 80; }
  // A comment and an APP1 segment, long enough to cross several refills.
  void add_markers() {
    const std::string comment = "a comment long enough to cross several refills";
    markers.push_back({0xFE, bytes(comment.begin(), comment.end())});
    markers.push_back({0xE1, {'E', 'x', 'i', 'f', 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}});
  }
};

// Three sequential scans, one per component: a multi-scan file that is
// not progressive.
const jpeg_scan_entry COMPONENT_SCANS[] = {
    {1, {0}, 0, 63, 0, 0}, {1, {1}, 0, 63, 0, 0}, {1, {2}, 0, 63, 0, 0}};

struct named_file {
  const char *name;
  bytes data;
};

const std::vector<named_file> &files() {
  static const std::vector<named_file> all = [] {
    image photo = testing_support::make_photo(37, 29, 3, 5);
    image gray = testing_support::make_photo(23, 17, 1, 6);
    encoding sequential;
    sequential.restart_interval = 3;
    sequential.add_markers();
    encoding progressive;
    progressive.progressive = true;
    progressive.add_markers();
    encoding component_scans;
    component_scans.luma_h = 1;
    component_scans.luma_v = 1;
    component_scans.script = COMPONENT_SCANS;
    component_scans.scan_count = 3;
    encoding gray_progressive;
    gray_progressive.progressive = true;
    gray_progressive.optimize = true;
    gray_progressive.restart_interval = 2;
    return std::vector<named_file>{
        {"sequential 4:2:0 with restarts and markers", library_encode(photo, sequential)},
        {"progressive 4:2:0 with markers", library_encode(photo, progressive)},
        {"three single-component scans", library_encode(photo, component_scans)},
        {"grey progressive, optimized, with restarts", library_encode(gray, gray_progressive)},
    };
  }();
  return all;
}

struct path_case {
  const char *name;
  path_fn fn;
  bool multi_scan_only;
};

const path_case PATHS[] = {
    {"header", header, false},
    {"scanlines (with the multi-scan preload)", scanlines, false},
    {"raw data", raw_data, false},
    {"buffered-image passes", buffered_passes, true},
    {"finish after the first pass", finish_after_first_pass, true},
    {"coefficients", coefficients, false},
};

bool multi_scan(const bytes &file) {
  return testing_support::find_marker(file, 0xDA, 1) >= 0;
}

TEST(Suspension, EveryReadingPathSuspendingBeforeEveryByte) {
  for (const named_file &f : files()) {
    for (const path_case &p : PATHS) {
      if (p.multi_scan_only && !multi_scan(f.data)) continue;
      run_result whole = run(f.data, p.fn, {});
      run_result torn = run(f.data, p.fn, every_byte(f.data.size()));
      EXPECT_FALSE(whole.out.empty());
      EXPECT_EQ(torn.out, whole.out) << p.name << " of " << f.name;
      EXPECT_EQ(torn.warnings, whole.warnings) << p.name << " of " << f.name;
      // The header alone is a few hundred bytes; every other path reads all.
      int least = p.fn == header ? 100 : static_cast<int>(f.data.size()) - 2;
      EXPECT_GE(torn.suspensions, least) << p.name << " of " << f.name;
    }
  }
}

TEST(Suspension, OneSuspensionAtEachOffset) {
  for (const named_file &f : files()) {
    for (const path_case &p : PATHS) {
      if (p.multi_scan_only && !multi_scan(f.data)) continue;
      run_result whole = run(f.data, p.fn, {});
      int mismatches = 0;
      size_t first_mismatch = 0;
      for (size_t k = 1; k < f.data.size(); k++) {
        run_result split = run(f.data, p.fn, {k});
        if (split.out != whole.out || split.warnings != whole.warnings) {
          if (mismatches++ == 0) first_mismatch = k;
        }
      }
      EXPECT_EQ(mismatches, 0) << p.name << " of " << f.name << ", first at offset "
                               << first_mismatch;
    }
  }
}

// ---- Compression through a destination that refuses every flush once ----
struct write_result {
  bytes data;
  int flushes = 0;
};

// Writes rows (or raw data) retrying whatever the destination refused. The
// window must exceed the largest MCU, as the sequential encoder requires.
write_result compress(const image &img, const codec_helpers::encode_options &e, bool raw, size_t window,
                      bool suspend) {
  error_recorder errors;
  testing_support::memory_destination dest(window);
  dest.suspend = suspend;
  jpeg_compressor c;
  c.error_handler = &errors.handler;
  jpeg_create_compress(&c);
  dest.install(&c);
  codec_helpers::set_parameters(&c, img.width, img.height, img.components, e);
  c.raw_input = raw;
  jpeg_start_compress(&c, 1);
  if (!raw) {
    while (c.next_scanline < c.image_height) {
      // Up to five rows per call; a suspended call takes fewer.
      sample_row rows[5];
      uint32_t n = std::min<uint32_t>(5, c.image_height - c.next_scanline);
      for (uint32_t i = 0; i < n; i++) rows[i] = const_cast<sample_row>(img.row(c.next_scanline + i));
      jpeg_write_scanlines(&c, rows, n);
    }
  } else {
    // Planes of smooth made-up samples at each component's size.
    uint32_t lines = static_cast<uint32_t>(c.max_v_sampling) * BLOCK_SIZE;
    std::vector<std::vector<uint8_t>> planes(c.component_count);
    std::vector<std::vector<sample_row>> pointers(c.component_count);
    std::vector<sample_array> arrays(c.component_count);
    while (c.next_scanline < c.image_height) {
      for (int ci = 0; ci < c.component_count; ci++) {
        const jpeg_component &comp = c.components[ci];
        uint32_t width = comp.width_in_blocks * BLOCK_SIZE;
        uint32_t height = static_cast<uint32_t>(comp.v_sampling) * BLOCK_SIZE;
        planes[ci].assign(size_t{width} * height, 0);
        pointers[ci].clear();
        for (uint32_t y = 0; y < height; y++) {
          for (uint32_t x = 0; x < width; x++)
            planes[ci][y * width + x] =
                static_cast<uint8_t>(x * 3 + (y + c.next_scanline) * 5 + ci * 40 + (x * y) % 7);
          pointers[ci].push_back(planes[ci].data() + y * width);
        }
        arrays[ci] = pointers[ci].data();
      }
      retry([&] { return jpeg_write_raw_data(&c, arrays.data(), lines) != 0; });
    }
  }
  jpeg_finish_compress(&c);
  EXPECT_TRUE(errors.warnings.empty());
  jpeg_destroy_compress(&c);
  return {dest.bytes(), dest.flushes};
}

TEST(Suspension, CompressionThroughARefusingDestination) {
  image photo = testing_support::make_photo(331, 241, 3, 8);
  image gray = testing_support::make_photo(257, 160, 1, 9);
  struct comp_case {
    const char *name;
    const image *img;
    codec_helpers::encode_options e;
    bool raw;
  };
  codec_helpers::encode_options base;
  base.quality = 85;
  codec_helpers::encode_options with_restarts = base;
  with_restarts.restart_interval = 5;
  codec_helpers::encode_options h2v1 = base;
  h2v1.luma_v = 1;
  const comp_case cases[] = {
      {"4:2:0 scanlines", &photo, base, false},
      {"4:2:0 scanlines with restarts", &photo, with_restarts, false},
      {"4:2:2 raw data", &photo, h2v1, true},
      {"grey scanlines", &gray, base, false},
  };
  for (const comp_case &c : cases) {
    write_result plain = compress(*c.img, c.e, c.raw, 4096, false);
    for (size_t window : {700u, 1500u, 4096u}) {
      write_result refused = compress(*c.img, c.e, c.raw, window, true);
      EXPECT_EQ(refused.data, plain.data) << c.name << ", window " << window;
      EXPECT_GE(refused.flushes, 1) << c.name << ", window " << window;
    }
    // What was written reads back.
    codec_helpers::decoded back = codec_helpers::decode(plain.data);
    EXPECT_EQ(back.img.width, c.img->width);
    EXPECT_EQ(back.warnings, 0);
  }
}

// A window smaller than one MCU: without suspension the bytes are the same
// as through a large window; a refusal once part of an MCU has gone out
// cannot be undone, so it is an error rather than repeated bytes.
TEST(Suspension, WindowSmallerThanAnMcu) {
  image noisy = testing_support::make_photo(64, 48, 3, 11);
  codec_helpers::encode_options e;
  e.quality = 100;
  write_result plain = compress(noisy, e, false, 4096, false);
  write_result tiny = compress(noisy, e, false, 16, false);
  EXPECT_EQ(tiny.data, plain.data);
  error_recorder errors;
  testing_support::memory_destination dest(16);
  jpeg_compressor c;
  c.error_handler = &errors.handler;
  jpeg_create_compress(&c);
  dest.install(&c);
  codec_helpers::set_parameters(&c, noisy.width, noisy.height, noisy.components, e);
  int code = 0;
  try {
    jpeg_start_compress(&c, 1);
    while (c.next_scanline < c.image_height) {
      sample_row row = const_cast<sample_row>(noisy.row(c.next_scanline));
      jpeg_write_scanlines(&c, &row, 1);
      dest.suspend = true;  // the headers, which cannot suspend, are out
    }
  } catch (const testing_support::codec_error &error) {
    code = error.code;
  }
  EXPECT_EQ(code, 24);
  EXPECT_LT(c.next_scanline, c.image_height) << "the rows went through";
  jpeg_destroy_compress(&c);
}

}  // namespace
