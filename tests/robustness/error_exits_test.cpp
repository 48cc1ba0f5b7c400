// Fatal errors left by longjmp from as many sites as the tests can reach:
// corrupt files, bad parameters, calls in the wrong state, and failures of
// the caller's own source, destination and progress monitor at every call.
// After each jump the record is either reused for a clean cycle, which must
// give exactly what a fresh record gives, or destroyed. Under the sanitizer
// build LeakSanitizer checks that nothing was left behind either way.
//
// The code between each setjmp and the library calls owns nothing with a
// destructor: the jump skips those frames.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "frame/internal.h"
#include "support/codec_helpers.h"
#include "support/jpeg_builder.h"
#include "support/test_support.h"
#include "tessera/adapters.h"

namespace {

using namespace tessera;
using bytes = std::vector<uint8_t>;
using testing_support::image;

// ---- The jumping error handler ----
struct jump_handler {
  // jump_out casts the record's error_handler pointer back to jump_handler, and that lands on pub
  // only while pub sits at offset zero.
  jpeg_error_handler pub;  // must stay first
  // Armed by setjmp in each attempt function; a fatal error before any setjmp would jump through
  // an unset buffer.
  std::jmp_buf jump;
  // The message code of the fatal error, read by attempt after the jump.
  int code;
};

// Replaces fatal_error. It stores the code and never returns, so control resumes at the matching
// setjmp and the library code after the report never runs.
void jump_out(jpeg_common *common) {
  auto *h = reinterpret_cast<jump_handler *>(common->error_handler);
  h->code = common->error_handler->message_code;
  std::longjmp(h->jump, 1);
}

// Negative levels are warnings and are only counted; nothing is printed, and other messages are
// dropped.
void keep_quiet(jpeg_common *common, int level) {
  if (level < 0) common->error_handler->warning_count++;
}

// jpeg_std_error fills every field, so the overrides must come after it; code is reset so no stale
// value survives.
void install(jump_handler *h) {
  jpeg_std_error(&h->pub);
  h->pub.fatal_error = jump_out;
  h->pub.report_message = keep_quiet;
  h->code = 0;
}

// ---- Clean cycles on a record that may have failed before ----
void reuse_settings(jpeg_compressor *c, const image &img) {
  c->image_width = img.width;
  c->image_height = img.height;
  c->input_component_count = img.components;
  c->input_color_space = CS_RGB;
  jpeg_set_defaults(c);
  // Quality 80 with the baseline flag set, the same on fresh and reused records, so their files
  // can be compared byte for byte.
  jpeg_set_quality(c, 80, 1);
}

// A throwing handler is swapped in for the cycle and the caller's restored.
bytes compress_clean(jpeg_compressor *c, const image &img) {
  testing_support::error_recorder errors;
  // The caller's jumping handler is saved, so the record points back at it after the clean cycle.
  jpeg_error_handler *saved = c->error_handler;
  c->error_handler = &errors.handler;
  // A progress monitor left behind by a failing-monitor test would otherwise fire during the clean
  // cycle.
  c->progress = nullptr;
  uint8_t *buffer = nullptr;
  size_t size = 0;
  // jpeg_memory_dest sets buffer and size; the bytes are copied out below and the buffer is then
  // freed.
  jpeg_memory_dest(c, &buffer, &size);
  reuse_settings(c, img);
  jpeg_start_compress(c, 1);
  codec_helpers::write_rows(c, img.pixels.data());
  jpeg_finish_compress(c);
  bytes out(buffer, buffer + size);
  jpeg_memory_free(buffer);
  c->error_handler = saved;
  return out;
}

// Same pattern as compress_clean: a throwing handler stands in for the caller's, so errors surface
// as codec_error exceptions.
image decompress_clean(jpeg_decompressor *d, const bytes &jpeg) {
  testing_support::error_recorder errors;
  jpeg_error_handler *saved = d->error_handler;
  d->error_handler = &errors.handler;
  d->progress = nullptr;
  jpeg_memory_src(d, jpeg.data(), jpeg.size());
  jpeg_read_header(d, 1);
  jpeg_start_decompress(d);
  image img = testing_support::read_all_rows(d);
  jpeg_finish_decompress(d);
  d->error_handler = saved;
  return img;
}

struct references {
  image photo;
  bytes baseline, progressive, tables_only;
  image baseline_pixels;
  bytes compressed;     // a fresh record's file of `photo` with the reuse settings
  // Measured on a record that ran one clean cycle, before destroy; the reuse checks allow 2048
  // bytes above it.
  int64_t decompressor_after_cycle = 0;  // bytes a record holds after a clean cycle
  int64_t compressor_after_cycle = 0;
};

const references &refs() {
  // Built once on the first call and shared by every test in the file; all the files derive from
  // one 40 x 24 RGB photo.
  static const references r = [] {
    references out;
    out.photo = testing_support::make_photo(40, 24, 3, 3);
    out.baseline = codec_helpers::library_encode(out.photo, {});
    codec_helpers::encode_options p;
    p.progressive = true;
    out.progressive = codec_helpers::library_encode(out.photo, p);
    // The offset of the FF C0 frame header; everything before it is SOI plus the table segments.
    long sof = testing_support::find_marker(out.baseline, 0xC0);
    out.tables_only.assign(out.baseline.begin(), out.baseline.begin() + sof);
    // Appending EOI after the tables gives a stream with tables and no image, which the decoder
    // refuses when an image is required.
    out.tables_only.push_back(0xFF);
    out.tables_only.push_back(0xD9);

    testing_support::error_recorder errors;
    jpeg_decompressor d;
    d.error_handler = &errors.handler;
    jpeg_create_decompress(&d);
    out.baseline_pixels = decompress_clean(&d, out.baseline);
    // Read before destroy, while the record still holds whatever a finished cycle keeps.
    out.decompressor_after_cycle = memory_total_allocated(common_of(&d));
    jpeg_destroy_decompress(&d);

    jpeg_compressor c;
    c.error_handler = &errors.handler;
    jpeg_create_compress(&c);
    out.compressed = compress_clean(&c, out.photo);
    out.compressor_after_cycle = memory_total_allocated(common_of(&c));
    jpeg_destroy_compress(&c);
    return out;
  }();
  return r;
}

// ---- Decompression ----
struct decode_context {
  // The record's error handler points here, and attempt arms its jump buffer.
  jump_handler errors;
  jpeg_decompressor d;
  const uint8_t *file;
  size_t size;
  // 32 rows of 40 * 4 bytes, one per row_pointers entry; every scanline read writes into the first
  // of them.
  sample rows[40 * 4 * 32];
  sample_row row_pointers[32];
  // Every component's plane points at the same row_pointers, so a raw read finds 32 rows for each
  // component.
  sample_array planes[COMPONENT_LIMIT];
  jpeg_source source;
  // The index of the next file byte that the failing source hands out.
  size_t source_offset;
  // Calls are counted from 1. calloc leaves fail_at_refill at 0, which ++refill_calls never
  // equals, so a context with no target never fails.
  int refill_calls, fail_at_refill;
  jpeg_progress_monitor progress;
  // The same scheme, for the progress monitor.
  int progress_calls, fail_at_progress;
  bool created;
};

// client_data holds the context, set when the context is created.
decode_context *context_of(jpeg_common *common) {
  return static_cast<decode_context *>(common->client_data);
}

// A source handing out one byte per refill that reports a read error on
// the chosen call, as a failing device would.
void src_noop(jpeg_decompressor *) {}
// Handing out one byte per call gives every byte of the file its own refill. Failing at call k
// fails before anything is handed out, so the decoder stops having received k - 1 bytes.
jbool src_refill(jpeg_decompressor *d) {
  decode_context *x = context_of(common_of(d));
  if (++x->refill_calls == x->fail_at_refill) fail(d, MSG_FILE_READ);
  if (x->source_offset >= x->size) {
    // Past the end, every call hands out a two-byte EOI, so a decoder that still asks for data
    // meets an end marker.
    static const uint8_t eoi[2] = {0xFF, 0xD9};
    d->source->next_byte = eoi;
    d->source->bytes_left = 2;
    return 1;
  }
  d->source->next_byte = x->file + x->source_offset++;
  d->source->bytes_left = 1;
  return 1;
}
// Skipping goes through src_refill one byte at a time, so skipped bytes also count toward
// fail_at_refill.
void src_skip(jpeg_decompressor *d, int64_t count) {
  for (; count > 0; count--) {
    if (d->source->bytes_left == 0) src_refill(d);
    d->source->next_byte++;
    d->source->bytes_left--;
  }
}

void install_failing_source(decode_context *x) {
  // The source is zeroed first, so no field of an earlier source survives; resync uses the
  // library's own routine.
  x->source = jpeg_source{};
  x->source.open_input = src_noop;
  x->source.refill = src_refill;
  x->source.skip_bytes = src_skip;
  x->source.resync_to_restart = jpeg_resync_to_restart;
  x->source.close_input = src_noop;
  x->source_offset = 0;
  x->d.source = &x->source;
}

void fail_on_progress(jpeg_common *common) {
  decode_context *x = context_of(common);
  // The monitor raises MSG_NOTIMPL on the chosen call, which is the code the progress sweep
  // expects.
  if (++x->progress_calls == x->fail_at_progress) fail(common, MSG_NOTIMPL);
}

// Every row lands in the same buffer, and the pixels are not kept.
void read_rows(decode_context *x) {
  jpeg_decompressor *d = &x->d;
  while (d->output_scanline < d->output_height) {
    sample_row row = x->rows;
    jpeg_read_scanlines(d, &row, 1);
  }
}

void open_memory(decode_context *x) { jpeg_memory_src(&x->d, x->file, x->size); }

// A source must be installed first: open_memory does that, or install_failing_source in the
// sweeps.
void decode(decode_context *x) {
  jpeg_read_header(&x->d, 1);
  jpeg_start_decompress(&x->d);
  read_rows(x);
  jpeg_finish_decompress(&x->d);
}

void decode_memory(decode_context *x) {
  open_memory(x);
  decode(x);
}

void decode_buffered(decode_context *x) {
  jpeg_decompressor *d = &x->d;
  jpeg_read_header(d, 1);
  d->buffered_image = 1;
  d->memory->memory_budget = 10000;  // too little: the arrays go to a temporary file
  jpeg_start_decompress(d);
  for (;;) {
    // Each output pass shows the scans read so far. The loop ends once input is complete, so a
    // progressive file gives several passes.
    jpeg_start_output(d, d->input_scan_number);
    read_rows(x);
    jpeg_finish_output(d);
    if (jpeg_input_complete(d)) break;
  }
  jpeg_finish_decompress(d);
}

void decode_coefficients(decode_context *x) {
  jpeg_decompressor *d = &x->d;
  jpeg_read_header(d, 1);
  // The same small budget as the buffered case.
  d->memory->memory_budget = 10000;
  virt_block_array *arrays = jpeg_read_coefficients(d);
  // Every block row of every component is accessed once, so the arrays kept under the small budget
  // are read back.
  for (int ci = 0; ci < d->component_count; ci++)
    for (uint32_t row = 0; row < d->components[ci].height_in_blocks; row++)
      d->memory->access_virtual_block_array(common_of(d), arrays[ci], row, 1, 0);
  jpeg_finish_decompress(d);
}

// Reading the header succeeds; the case expects the failure inside jpeg_start_decompress.
void start_only(decode_context *x) {
  open_memory(x);
  jpeg_read_header(&x->d, 1);
  jpeg_start_decompress(&x->d);
}

// Scanlines are requested after the header but before start, a state the case expects the library
// to refuse.
void rows_before_start(decode_context *x) {
  open_memory(x);
  jpeg_read_header(&x->d, 1);
  sample_row row = x->rows;
  jpeg_read_scanlines(&x->d, &row, 1);
}

// One row of the 24 is read before finishing, so the decoder ends with rows still owed.
void finish_too_early(decode_context *x) {
  open_memory(x);
  jpeg_read_header(&x->d, 1);
  jpeg_start_decompress(&x->d);
  sample_row row = x->rows;
  jpeg_read_scanlines(&x->d, &row, 1);
  jpeg_finish_decompress(&x->d);
}

// One row is too few for a raw call, which the case expects to fail with MSG_BUFFER_SIZE.
void raw_too_few_rows(decode_context *x) {
  open_memory(x);
  jpeg_read_header(&x->d, 1);
  x->d.raw_output = 1;
  jpeg_start_decompress(&x->d);
  jpeg_read_raw_data(&x->d, x->planes, 1);
}

// Enumeration fields hold whatever a C caller stores in them.
void store_int(void *field, int value) { std::memcpy(field, &value, sizeof value); }

// store_int writes 565 straight into the field, bypassing the enum type.
void output_space_565(decode_context *x) {
  open_memory(x);
  jpeg_read_header(&x->d, 1);
  store_int(&x->d.output_color_space, 565);
  jpeg_start_decompress(&x->d);
}

// The baseline file is YCbCr, and the case expects no conversion from it to CMYK.
void cmyk_from_ycc(decode_context *x) {
  open_memory(x);
  jpeg_read_header(&x->d, 1);
  x->d.output_color_space = CS_CMYK;
  jpeg_start_decompress(&x->d);
}

// At 8 rows per block, the 24-row photo has 3 block rows, so row 1000 lies far past the array.
void access_past_array(decode_context *x) {
  open_memory(x);
  jpeg_read_header(&x->d, 1);
  virt_block_array *arrays = jpeg_read_coefficients(&x->d);
  x->d.memory->access_virtual_block_array(common_of(&x->d), arrays[0], 1000, 1, 0);
}

// Buffered mode without colour quantizing, so a request for a new colormap asks for a mode the
// record was not started in.
void colormap_without_quantizing(decode_context *x) {
  open_memory(x);
  jpeg_read_header(&x->d, 1);
  x->d.buffered_image = 1;
  jpeg_start_decompress(&x->d);
  jpeg_new_colormap(&x->d);
}

// The second call finds the record already past the header.
void header_twice(decode_context *x) {
  open_memory(x);
  jpeg_read_header(&x->d, 1);
  jpeg_read_header(&x->d, 1);
}

// A zero length is refused while the source is set up, before any header is read.
void empty_memory_source(decode_context *x) { jpeg_memory_src(&x->d, x->file, 0); }

// Pool id 7 names no pool.
void bad_pool(decode_context *x) {
  x->d.memory->allocate_small(common_of(&x->d), 7, 16);
}

// 2,000,000,000 bytes is expected to fail as out of memory here and in the large allocator below.
void huge_small_object(decode_context *x) {
  x->d.memory->allocate_small(common_of(&x->d), POOL_IMAGE, size_t{2000000000});
}

void huge_large_object(decode_context *x) {
  x->d.memory->allocate_large(common_of(&x->d), POOL_IMAGE, size_t{2000000000});
}

// 4,000,000,000 blocks per row; the case expects the row width check to refuse it.
void too_wide_array(decode_context *x) {
  x->d.memory->alloc_block_array(common_of(&x->d), POOL_IMAGE, 4000000000u, 1);
}

// The case expects a virtual array to be refused in the permanent pool.
void virtual_array_in_permanent_pool(decode_context *x) {
  x->d.memory->request_virtual_block_array(common_of(&x->d), POOL_PERMANENT, 1, 4, 4, 1);
}

// fail jumps out through the handler, so the function never reaches its end.
jbool failing_marker_handler(jpeg_decompressor *d) { fail(d, MSG_NOTIMPL); }

// The handler stays with the record; the clean cycles' files have no APP15.
void marker_handler_fails(decode_context *x) {
  // 0xEF is APP15; this case's file has one inserted after SOI.
  jpeg_set_marker_processor(&x->d, 0xEF, failing_marker_handler);
  decode_memory(x);
}

void save_then_fail_late(decode_context *x) {
  // Saved markers live in the image pool until the error.
  jpeg_save_markers(&x->d, 0xE0, 0xFFFF);
  // 0xE0 is APP0 and 0xFE is COM, each saved up to 0xFFFF bytes.
  jpeg_save_markers(&x->d, 0xFE, 0xFFFF);
  finish_too_early(x);
}

// ---- Mutations of valid files ----
long offset_of(const bytes &b, int marker) { return testing_support::find_marker(b, marker); }

// offset counts from the FF of the first such marker, so 1 is the marker code and 4 is the first
// payload byte. When the marker is missing, the check fails and the file comes back unchanged.
bytes with_byte(bytes b, int marker, int offset, uint8_t value) {
  long at = offset_of(b, marker);
  EXPECT_GE(at, 0) << "no marker " << marker;
  if (at >= 0) b[at + offset] = value;
  return b;
}

// Position 2 is just after FF D8.
bytes inserted_after_soi(bytes b, const bytes &segment) {
  b.insert(b.begin() + 2, segment.begin(), segment.end());
  return b;
}

bytes without_segment(bytes b, int marker) {
  testing_support::replace_segment(b, marker, {});
  return b;
}

// file builds the input when the test runs; act drives the record, and expected is the message
// code it must end with.
struct decode_case {
  const char *name;
  std::function<bytes()> file;
  void (*act)(decode_context *);
  int expected;
};

// The lambdas capture base and r by reference into the static references, which outlive the
// returned cases.
std::vector<decode_case> decode_cases() {
  const references &r = refs();
  const bytes &base = r.baseline;
  // Frame header: FF C0, length (2), precision, height (2), width (2),
  // count, then id / sampling / table for each component.
  return {
      {"no SOI", [&] { bytes b = base; b[1] = 0xD7; return b; }, decode_memory, MSG_NO_SOI},
      {"second SOI", [&] { return inserted_after_soi(base, {0xFF, 0xD8}); }, decode_memory,
       MSG_SOI_DUPLICATE},
      {"lossless frame", [&] { return with_byte(base, 0xC0, 1, 0xC3); }, decode_memory,
       MSG_SOF_UNSUPPORTED},
      {"arithmetic frame", [&] { return with_byte(base, 0xC0, 1, 0xC9); }, decode_memory,
       MSG_ARITH_RESTRICTED},
      {"12-bit samples", [&] { return with_byte(base, 0xC0, 4, 12); }, decode_memory,
       MSG_BAD_PRECISION},
      {"zero width", [&] { bytes b = with_byte(base, 0xC0, 7, 0); return with_byte(b, 0xC0, 8, 0); },
       decode_memory, MSG_EMPTY_IMAGE},
      {"frame length", [&] { return with_byte(base, 0xC0, 3, 20); }, decode_memory, MSG_BAD_LENGTH},
      {"sampling 5", [&] { return with_byte(base, 0xC0, 11, 0x52); }, decode_memory,
       MSG_BAD_SAMPLING},
      {"scan names a missing component", [&] { return with_byte(base, 0xDA, 5, 9); }, decode_memory,
       MSG_BAD_COMPONENT_ID},
      {"table class 5", [&] { return with_byte(base, 0xC4, 4, 0x05); }, decode_memory, MSG_DHT_INDEX},
      {"quant slot 7", [&] { return with_byte(base, 0xDB, 4, 0x07); }, decode_memory, MSG_DQT_INDEX},
      {"Huffman counts past 256",
       [&] { bytes b = with_byte(base, 0xC4, 5, 0xFF); return with_byte(b, 0xC4, 6, 0xFF); },
       decode_memory, MSG_BAD_HUFF_TABLE},
      {"scan before frame", [&] { return without_segment(base, 0xC0); }, decode_memory,
       MSG_SOS_NO_SOF},
      {"second frame",
       [&] {
         // The frame header is the 2 marker bytes plus a length of 8 + 3 * 3 = 17 for three
         // components; the copy goes in just before the original.
         long at = offset_of(base, 0xC0);
         bytes sof(base.begin() + at, base.begin() + at + 2 + 17);
         bytes b = base;
         b.insert(b.begin() + at, sof.begin(), sof.end());
         return b;
       },
       decode_memory, MSG_SOF_DUPLICATE},
      {"frame without scan",
       [&] { return bytes(base.begin(), base.begin() + offset_of(base, 0xDA)); }, decode_memory,
       MSG_SOF_NO_SOS},
      {"missing quant table", [&] { return with_byte(base, 0xC0, 12, 0x03); }, decode_memory,
       MSG_NO_QUANT_TABLE},
      {"missing Huffman table", [&] { return with_byte(base, 0xDA, 6, 0x33); }, decode_memory,
       MSG_NO_HUFF_TABLE},
      {"reserved marker", [&] { return inserted_after_soi(base, {0xFF, 0x02}); }, decode_memory,
       MSG_UNKNOWN_MARKER},
      {"comment length 1", [&] { return inserted_after_soi(base, {0xFF, 0xFE, 0x00, 0x01}); },
       decode_memory, MSG_BAD_LENGTH},
      {"bad progression",
       [&] { return with_byte(r.progressive, 0xDA, 5 + 2 * 3 + 1, 0x05); },  // DC scan, Se 5
       decode_memory, MSG_BAD_PROGRESSION},
      {"tables only, image required", [&] { return r.tables_only; }, decode_memory, MSG_NO_IMAGE},
      {"empty memory source", [&] { return base; }, empty_memory_source, MSG_INPUT_EMPTY},
      {"rows before start", [&] { return base; }, rows_before_start, MSG_BAD_STATE},
      {"finish before the last row", [&] { return base; }, finish_too_early, MSG_TOO_LITTLE_DATA},
      {"finish early with saved markers", [&] { return base; }, save_then_fail_late,
       MSG_TOO_LITTLE_DATA},
      {"header twice", [&] { return base; }, header_twice, MSG_BAD_STATE},
      {"raw data, too few rows", [&] { return base; }, raw_too_few_rows, MSG_BUFFER_SIZE},
      {"CMYK from YCbCr", [&] { return base; }, cmyk_from_ycc, MSG_CONVERSION_NOTIMPL},
      {"output space field 565", [&] { return base; }, output_space_565, MSG_CONVERSION_NOTIMPL},
      {"coefficient row past the end", [&] { return r.progressive; }, access_past_array,
       MSG_BAD_VIRTUAL_ACCESS},
      {"colormap without quantizing", [&] { return r.progressive; }, colormap_without_quantizing,
       MSG_MODE_CHANGE},
      {"marker handler fails",
       [&] { return inserted_after_soi(base, {0xFF, 0xEF, 0x00, 0x04, 'h', 'i'}); },
       marker_handler_fails, MSG_NOTIMPL},
      {"pool 7", [&] { return base; }, bad_pool, MSG_BAD_POOL_ID},
      {"huge small object", [&] { return base; }, huge_small_object, MSG_OUT_OF_MEMORY},
      {"huge large object", [&] { return base; }, huge_large_object, MSG_OUT_OF_MEMORY},
      {"array row too wide", [&] { return base; }, too_wide_array, MSG_WIDTH_OVERFLOW},
      {"virtual array in the permanent pool", [&] { return base; }, virtual_array_in_permanent_pool,
       MSG_BAD_POOL_ID},
      {"header of a big frame, then start", [&] {
         // Offsets 5 and 6 hold the height. The header still reads, and start_only expects the
         // failure in jpeg_start_decompress.
         bytes b = with_byte(base, 0xC0, 5, 0xFF);
         return with_byte(b, 0xC0, 6, 0xFF);  // 65535 rows
       }, start_only, MSG_IMAGE_TOO_BIG},
  };
}

// Runs act under the jumping handler; the code of the error, or 0.
int attempt(decode_context *x, void (*act)(decode_context *)) {
  // setjmp returns 0 when armed and nonzero after jump_out. x lives on the heap, so whatever the
  // library stored in it before the jump is still there.
  if (setjmp(x->errors.jump)) return x->errors.code;
  act(x);
  return 0;
}

// calloc zeroes every field, which leaves the failure targets at 0 and no progress monitor. The
// handler and client_data are set before create, so errors and callbacks can find the context.
decode_context *new_decode_context(const bytes &file) {
  auto *x = static_cast<decode_context *>(std::calloc(1, sizeof(decode_context)));
  install(&x->errors);
  x->d.error_handler = &x->errors.pub;
  x->d.client_data = x;
  jpeg_create_decompress(&x->d);
  x->file = file.data();
  x->size = file.size();
  // row_pointers[i] points at row i of rows, 40 * 4 bytes apart.
  for (int i = 0; i < 32; i++) x->row_pointers[i] = x->rows + i * 40 * 4;
  for (auto &plane : x->planes) plane = x->row_pointers;
  return x;
}

enum class after { reuse, destroy };

// The record after an error: everything of the cycle is released by abort,
// and a clean cycle then gives what a fresh record gives. Returns a
// description of what went wrong, empty if nothing.
std::string check_reuse(decode_context *x) {
  // Abort comes first: it releases what the failed cycle allocated before the byte count is taken.
  jpeg_abort_decompress(&x->d);
  int64_t held = memory_total_allocated(common_of(&x->d));
  // 2048 bytes of slack over a record's count after one clean cycle.
  if (held > refs().decompressor_after_cycle + 2048)
    return "holds " + std::to_string(held) + " bytes after abort";
  try {
    // The clean cycle must give the pixels that a fresh record decoded.
    image img = decompress_clean(&x->d, refs().baseline);
    if (img.pixels != refs().baseline_pixels.pixels) return "reuse decoded different pixels";
  } catch (const testing_support::codec_error &e) {
    return std::string("reuse failed: ") + e.what();
  }
  return {};
}

// The reuse check runs first; the record is destroyed in both cases, and the memory is freed only
// after destroy.
void finish(decode_context *x, after how) {
  if (how == after::reuse) {
    std::string problem = check_reuse(x);
    EXPECT_TRUE(problem.empty()) << problem;
  }
  jpeg_destroy_decompress(&x->d);
  std::free(x);
}

TEST(ErrorExits, CorruptFilesBadCallsAndWrongStatesInDecompression) {
  for (const decode_case &c : decode_cases()) {
    // The file is built once per case and shared by the reuse run and the destroy run.
    bytes file = c.file();
    for (after how : {after::reuse, after::destroy}) {
      decode_context *x = new_decode_context(file);
      EXPECT_EQ(attempt(x, c.act), c.expected) << c.name;
      finish(x, how);
    }
  }
}

// A read error at every byte of the file: each one leaves from wherever
// the decoder happened to be.
void sweep_failing_source(const bytes &file, void (*act)(decode_context *), const char *what) {
  // k rises from 1 until a run finishes without error, which happens at the first k past the
  // decode's last refill.
  int exits = 0;
  for (int k = 1;; k++) {
    bool completed = false;
    // Both ways of leaving are tried at each k, and each failing run counts one exit.
    for (after how : {after::reuse, after::destroy}) {
      decode_context *x = new_decode_context(file);
      install_failing_source(x);
      x->fail_at_refill = k;
      int code = attempt(x, act);
      if (code == 0) {
        completed = true;
      } else {
        EXPECT_EQ(code, MSG_FILE_READ) << what << " at refill " << k;
        exits++;
      }
      finish(x, how);
    }
    if (completed) break;
  }
  // Each byte has its own refill and each failing k counts twice, so the exits must exceed the
  // file's size.
  EXPECT_GT(exits, static_cast<int>(file.size()));
}

TEST(ErrorExits, ReadErrorAtEveryByteOfASequentialFile) {
  sweep_failing_source(refs().baseline, decode, "sequential scanlines");
}

TEST(ErrorExits, ReadErrorAtEveryByteOfABufferedImageWithATemporaryFile) {
  sweep_failing_source(refs().progressive, decode_buffered, "buffered image");
}

TEST(ErrorExits, ReadErrorAtEveryByteWhileReadingCoefficients) {
  sweep_failing_source(refs().progressive, decode_coefficients, "coefficients");
}

TEST(ErrorExits, ProgressMonitorFailingAtEveryCall) {
  int exits = 0;
  // k picks the failing progress call; odd k reuse the record and even k destroy it.
  for (int k = 1;; k++) {
    decode_context *x = new_decode_context(refs().progressive);
    x->progress.on_progress = fail_on_progress;
    x->d.progress = &x->progress;
    x->fail_at_progress = k;
    int code = attempt(x, decode_memory);
    finish(x, k % 2 ? after::reuse : after::destroy);
    // A decode that never reaches call k has passed the monitor's last call, which ends the sweep.
    if (code == 0) break;
    EXPECT_EQ(code, MSG_NOTIMPL);
    exits++;
  }
  EXPECT_GT(exits, 10);
}

// ---- Compression ----
struct encode_context {
  jump_handler errors;
  jpeg_compressor c;
  const image *img;
  jpeg_destination dest;
  // The destination's whole buffer: each flush hands back the same 64 bytes, so the written data
  // is discarded.
  uint8_t window[64];
  // Counted from 1, like the source; the 0 left by calloc never fails.
  int flush_calls, fail_at_flush;
  // When set, every flush that passes the failure check returns 0, asking the library to suspend.
  bool suspend;
  jpeg_progress_monitor progress;
  int progress_calls, fail_at_progress;
  void (*set)(jpeg_compressor *);  // the parameter of set_then_encode
  // Null pointers from calloc; every plane points at this one array.
  sample_row rows[16];
  sample_array planes[COMPONENT_LIMIT];
  // Allocated through the memory destination and owned by the caller, which frees it in finish.
  uint8_t *memory_buffer;
  size_t memory_size;
};

encode_context *encode_context_of(jpeg_common *common) {
  return static_cast<encode_context *>(common->client_data);
}

// The window is handed over whole, here and at each flush.
void dest_open(jpeg_compressor *c) {
  encode_context *x = encode_context_of(common_of(c));
  c->destination->next_out = x->window;
  c->destination->space_left = sizeof(x->window);
}
jbool dest_flush(jpeg_compressor *c) {
  encode_context *x = encode_context_of(common_of(c));
  // The failure check comes before the suspend check, so the chosen flush fails even in a
  // suspending run.
  if (++x->flush_calls == x->fail_at_flush) fail(c, MSG_FILE_WRITE);
  if (x->suspend) return 0;
  c->destination->next_out = x->window;
  c->destination->space_left = sizeof(x->window);
  return 1;
}
void dest_close(jpeg_compressor *) {}

void install_failing_destination(encode_context *x) {
  // Zeroed first, so only these three callbacks are set.
  x->dest = jpeg_destination{};
  x->dest.open_output = dest_open;
  x->dest.flush_full = dest_flush;
  x->dest.close_output = dest_close;
  x->c.destination = &x->dest;
}

void fail_on_compress_progress(jpeg_common *common) {
  encode_context *x = encode_context_of(common);
  if (++x->progress_calls == x->fail_at_progress) fail(common, MSG_NOTIMPL);
}

// The dimensions come from the shared photo, always as three RGB components.
void describe(encode_context *x) {
  jpeg_compressor *c = &x->c;
  c->image_width = x->img->width;
  c->image_height = x->img->height;
  c->input_component_count = 3;
  c->input_color_space = CS_RGB;
  jpeg_set_defaults(c);
}

void write_rows(encode_context *x) {
  jpeg_compressor *c = &x->c;
  while (c->next_scanline < c->image_height) {
    // const_cast only to fit the library's row type.
    sample_row row = const_cast<sample_row>(x->img->row(c->next_scanline));
    jpeg_write_scanlines(c, &row, 1);
  }
}

void encode(encode_context *x) {
  jpeg_start_compress(&x->c, 1);
  write_rows(x);
  jpeg_finish_compress(&x->c);
}

void encode_to_memory(encode_context *x) {
  // The library puts its buffer into memory_buffer, and finish frees it.
  jpeg_memory_dest(&x->c, &x->memory_buffer, &x->memory_size);
  encode(x);
}

void described_encode(encode_context *x) {
  describe(x);
  encode_to_memory(x);
}

// 17 is forced into the enum, and jpeg_set_defaults is expected to refuse it.
void bad_input_space(encode_context *x) {
  x->c.input_color_space = static_cast<color_space>(17);
  x->c.input_component_count = 3;
  jpeg_set_defaults(&x->c);
}
void bad_coded_space(encode_context *x) {
  describe(x);
  jpeg_set_colorspace(&x->c, static_cast<color_space>(42));
}
// Eleven components with an unknown space; the case expects the count to be refused.
void eleven_components(encode_context *x) {
  x->c.input_color_space = CS_UNKNOWN;
  x->c.input_component_count = 11;
  jpeg_set_defaults(&x->c);
}
void rows_before_starting(encode_context *x) {
  describe(x);
  sample_row row = const_cast<sample_row>(x->img->row(0));
  jpeg_write_scanlines(&x->c, &row, 1);
}
void finish_before_rows(encode_context *x) {
  described_encode(x);  // a first, complete cycle on the same record
  // The first buffer is freed and nulled before the destination is pointed at memory_buffer again.
  jpeg_memory_free(x->memory_buffer);
  x->memory_buffer = nullptr;
  jpeg_memory_dest(&x->c, &x->memory_buffer, &x->memory_size);
  jpeg_start_compress(&x->c, 1);
  sample_row row = const_cast<sample_row>(x->img->row(0));
  // One of the 24 rows is written, then finish is called.
  jpeg_write_scanlines(&x->c, &row, 1);
  jpeg_finish_compress(&x->c);
}
void quant_slot_nine(encode_context *x) {
  describe(x);
  // Only the first of the 64 entries is 16 and the rest are 0; the case expects slot 9 to be
  // refused.
  static const uint32_t table[64] = {16};
  jpeg_add_quant_table(&x->c, 9, table, 100, 1);
}
void raw_too_few_rows(encode_context *x) {
  describe(x);
  x->c.raw_input = 1;
  jpeg_memory_dest(&x->c, &x->memory_buffer, &x->memory_size);
  jpeg_start_compress(&x->c, 1);
  // Eight rows are passed to the raw writer, which the case expects to be too few.
  jpeg_write_raw_data(&x->c, x->planes, 8);
}
void marker_after_rows(encode_context *x) {
  describe(x);
  jpeg_memory_dest(&x->c, &x->memory_buffer, &x->memory_size);
  jpeg_start_compress(&x->c, 1);
  sample_row row = const_cast<sample_row>(x->img->row(0));
  jpeg_write_scanlines(&x->c, &row, 1);
  static const uint8_t text[] = "late";
  // A COM marker written after a scanline, which the case expects to be refused as the wrong
  // state.
  jpeg_write_marker(&x->c, 0xFE, text, 4);
}
void marker_byte_outside_cycle(encode_context *x) {
  describe(x);
  // A marker byte with no compression cycle started and no marker header written.
  jpeg_write_m_byte(&x->c, 0x41);
}
void suspending_multipass(encode_context *x) {
  describe(x);
  // optimize_huffman needs a later pass over the data; with every flush suspending, the case
  // expects the library to refuse suspension there.
  x->c.optimize_huffman = 1;
  install_failing_destination(x);
  x->suspend = true;
  encode(x);
}

// A parameter the library refuses once compression starts: set on a
// described record, then a whole image is written to memory.
void set_then_encode(encode_context *x) {
  // describe runs first, so set overrides the defaults; the whole image then goes to memory, where
  // the library meets the value.
  describe(x);
  x->set(&x->c);
  encode_to_memory(x);
}

struct encode_case {
  const char *name;
  void (*act)(encode_context *);
  int expected;
  // Null for the cases that do not use set_then_encode.
  void (*set)(jpeg_compressor *) = nullptr;  // for set_then_encode
};

// As the case name says, Ss 5 comes after Se 2 in this single scan.
const jpeg_scan_entry SS_AFTER_SE[] = {{3, {0, 1, 2, 0}, 5, 2, 0, 0}};
// The scan's third component index is 7, with only three components described.
const jpeg_scan_entry COMPONENT_SEVEN[] = {{3, {0, 1, 7, 0}, 0, 63, 0, 0}};


const encode_case ENCODE_CASES[] = {
    {"input space 17", bad_input_space, MSG_BAD_IN_COLORSPACE},
    {"coded space 42", bad_coded_space, MSG_BAD_J_COLORSPACE},
    {"eleven components", eleven_components, MSG_COMPONENT_COUNT},
    {"DCT method 9", set_then_encode, MSG_NOT_COMPILED,
     [](jpeg_compressor *c) { store_int(&c->dct_method, 9); }},
    {"coded space field 42", set_then_encode, MSG_CONVERSION_NOTIMPL,
     [](jpeg_compressor *c) { store_int(&c->coded_color_space, 42); }},
    {"sampling 5", set_then_encode, MSG_BAD_SAMPLING,
     [](jpeg_compressor *c) { c->components[0].h_sampling = 5; }},
    {"progression Ss after Se", set_then_encode, MSG_BAD_PROG_SCRIPT,
     [](jpeg_compressor *c) {
       // scan_count tells the library how many entries of scan_script to read.
       c->scan_script = SS_AFTER_SE;
       c->scan_count = 1;
     }},
    {"script names component 7", set_then_encode, MSG_BAD_SCAN_SCRIPT,
     [](jpeg_compressor *c) {
       c->scan_script = COMPONENT_SEVEN;
       c->scan_count = 1;
     }},
    {"zero width", set_then_encode, MSG_EMPTY_IMAGE,
     [](jpeg_compressor *c) { c->image_width = 0; }},
    {"width 70000", set_then_encode, MSG_IMAGE_TOO_BIG,
     [](jpeg_compressor *c) { c->image_width = 70000; }},
    {"rows before start", rows_before_starting, MSG_BAD_STATE},
    {"finish before the last row", finish_before_rows, MSG_TOO_LITTLE_DATA},
    {"quant slot 9", quant_slot_nine, MSG_DQT_INDEX},
    {"quant value 0", set_then_encode, MSG_NO_QUANT_TABLE,
     [](jpeg_compressor *c) { c->quant_tables[0]->values[5] = 0; }},
    {"missing Huffman table", set_then_encode, MSG_NO_HUFF_TABLE,
     [](jpeg_compressor *c) { c->components[1].dc_table_index = 3; }},
    {"Huffman counts past 256", set_then_encode, MSG_BAD_HUFF_TABLE,
     [](jpeg_compressor *c) {
       // 200 + 200 = 400 codes at two lengths, more than the 256 a table holds.
       c->ac_huff_tables[0]->counts[3] = 200;
       c->ac_huff_tables[0]->counts[4] = 200;
     }},
    {"smoothing 200", set_then_encode, MSG_NOTIMPL,
     [](jpeg_compressor *c) { c->smoothing_factor = 200; }},
    {"restart interval 70000", set_then_encode, MSG_BAD_LENGTH,
     [](jpeg_compressor *c) { c->restart_interval = 70000; }},
    {"raw data, too few rows", raw_too_few_rows, MSG_BUFFER_SIZE},
    {"marker after rows", marker_after_rows, MSG_BAD_STATE},
    {"marker byte outside a cycle", marker_byte_outside_cycle, MSG_BAD_STATE},
    {"12-bit samples", set_then_encode, MSG_BAD_PRECISION,
     [](jpeg_compressor *c) { c->data_precision = 12; }},
    {"arithmetic coding", set_then_encode, MSG_ARITH_RESTRICTED,
     [](jpeg_compressor *c) { c->arith_coding = 1; }},
    {"MCU of twelve blocks", set_then_encode, MSG_BAD_MCU_SIZE,
     [](jpeg_compressor *c) {
       // Every component at 2 x 2 gives 4 blocks each, so 12 blocks in one MCU.
       for (int ci = 0; ci < 3; ci++)
         c->components[ci].h_sampling = c->components[ci].v_sampling = 2;
     }},
    {"suspension in a later pass", suspending_multipass, MSG_CANT_SUSPEND},
};

// The same as the decoding attempt, on the compressor's jump buffer.
int attempt(encode_context *x, void (*act)(encode_context *)) {
  if (setjmp(x->errors.jump)) return x->errors.code;
  act(x);
  return 0;
}

// calloc zeroes every field, including memory_buffer and the failure targets.
encode_context *new_encode_context() {
  auto *x = static_cast<encode_context *>(std::calloc(1, sizeof(encode_context)));
  install(&x->errors);
  x->c.error_handler = &x->errors.pub;
  x->c.client_data = x;
  jpeg_create_compress(&x->c);
  // Every context encodes the same 40 x 24 photo from refs.
  x->img = &refs().photo;
  for (auto &plane : x->planes) plane = x->rows;
  return x;
}

void finish(encode_context *x, after how) {
  // The memory destination's buffer belongs to the caller, also after an
  // error.
  jpeg_memory_free(x->memory_buffer);
  x->memory_buffer = nullptr;
  if (how == after::reuse) {
    // Abort comes before the byte count, as in check_reuse for the decoder.
    jpeg_abort_compress(&x->c);
    int64_t held = memory_total_allocated(common_of(&x->c));
    EXPECT_LE(held, refs().compressor_after_cycle + 2048) << "bytes held after abort";
    try {
      // The clean cycle must write the same bytes that a fresh record wrote.
      EXPECT_EQ(compress_clean(&x->c, *x->img), refs().compressed) << "reuse wrote other bytes";
    } catch (const testing_support::codec_error &e) {
      ADD_FAILURE() << "reuse failed: " << e.what();
    }
  }
  jpeg_destroy_compress(&x->c);
  std::free(x);
}

TEST(ErrorExits, BadParametersAndWrongStatesInCompression) {
  for (const encode_case &c : ENCODE_CASES) {
    for (after how : {after::reuse, after::destroy}) {
      encode_context *x = new_encode_context();
      // Copied before attempt, so set_then_encode can call it.
      x->set = c.set;
      EXPECT_EQ(attempt(x, c.act), c.expected) << c.name;
      finish(x, how);
    }
  }
}

void encode_through_failing_destination(encode_context *x) {
  // The failing destination is installed after setup, so nothing in setup writes through it.
  install_failing_destination(x);
  encode(x);
}

void optimized_progressive_setup(encode_context *x) {
  describe(x);
  // Simple progression with optimized tables makes several passes over the data, and each writes
  // through the window.
  jpeg_simple_progression(&x->c);
  x->c.optimize_huffman = 1;
}

void sequential_restart_setup(encode_context *x) {
  describe(x);
  // A restart marker every 2 MCUs.
  x->c.restart_interval = 2;
}

// A write error at every flush of a 64-byte window: headers, MCUs of the
// first pass, the later passes and the trailer each fail somewhere.
void sweep_failing_destination(void (*setup)(encode_context *), const char *what) {
  int exits = 0;
  for (int k = 1;; k++) {
    bool completed = false;
    for (after how : {after::reuse, after::destroy}) {
      encode_context *x = new_encode_context();
      x->fail_at_flush = k;
      // Setup itself must not fail, and only the encode counts toward the sweep.
      int code = attempt(x, setup);
      EXPECT_EQ(code, 0) << what;
      code = attempt(x, encode_through_failing_destination);
      if (code == 0)
        completed = true;
      else {
        EXPECT_EQ(code, MSG_FILE_WRITE) << what << " at flush " << k;
        exits++;
      }
      finish(x, how);
    }
    if (completed) break;
  }
  // exits counts both runs of each failing k, so more than 10 means more than five flushes fail
  // before a run completes.
  EXPECT_GT(exits, 10) << what;
}

TEST(ErrorExits, WriteErrorAtEveryFlush) {
  sweep_failing_destination(sequential_restart_setup, "sequential with restarts");
  sweep_failing_destination(optimized_progressive_setup, "optimized progressive");
}

TEST(ErrorExits, CompressionProgressMonitorFailingAtEveryCall) {
  int exits = 0;
  for (int k = 1;; k++) {
    encode_context *x = new_encode_context();
    x->progress.on_progress = fail_on_compress_progress;
    x->c.progress = &x->progress;
    // The monitor is installed before setup, so every library call from then on can reach it.
    x->fail_at_progress = k;
    attempt(x, optimized_progressive_setup);
    int code = attempt(x, encode_to_memory);
    finish(x, k % 2 ? after::reuse : after::destroy);
    if (code == 0) break;
    EXPECT_EQ(code, MSG_NOTIMPL);
    exits++;
  }
  // One exit per k, so at least 21 progress calls must fail before a run completes.
  EXPECT_GT(exits, 20);
}

// ---- Transcoding ----
// Reading, transforming and writing coefficients between two records,
// through a destination that fails on the chosen flush.
void transcode(encode_context *x, decode_context *y) {
  // Order matters here. Markers are set up before the header so they get saved, and the workspace
  // is requested before the coefficients are read. The parameters are copied before the transform
  // adjusts them, and the arrays are written before the markers and the transformed data.
  jpeg_decompressor *d = &y->d;
  jpeg_compressor *c = &x->c;
  open_memory(y);
  jcopy_markers_setup(d, COPY_ALL);
  jpeg_read_header(d, 1);
  d->memory->memory_budget = 10000;  // the workspace and arrays on a temporary file
  jpeg_transform_request request{};
  // A 90-degree rotation, with trim set.
  request.transform = TRANSFORM_ROT_90;
  request.trim = 1;
  jtransform_request_workspace(d, &request);
  virt_block_array *source = jpeg_read_coefficients(d);
  jpeg_copy_critical_parameters(d, c);
  virt_block_array *arrays = jtransform_adjust_parameters(d, c, source, &request);
  c->optimize_huffman = 1;
  // The failing destination is installed just before the first write, so only the output side
  // fails.
  install_failing_destination(x);
  jpeg_write_coefficients(c, arrays);
  jcopy_markers_execute(d, c);
  jtransform_execute_transformation(d, c, source, &request);
  jpeg_finish_compress(c);
  jpeg_finish_decompress(d);
}

int attempt_transcode(encode_context *x, decode_context *y) {
  // Both records report to the compressor's handler.
  if (setjmp(x->errors.jump)) return x->errors.code;
  transcode(x, y);
  return 0;
}

TEST(ErrorExits, WriteErrorAtEveryFlushWhileTranscoding) {
  int exits = 0;
  for (int k = 1;; k++) {
    after how = k % 2 ? after::reuse : after::destroy;
    encode_context *x = new_encode_context();
    decode_context *y = new_decode_context(refs().progressive);
    // y reports to x's handler, so a failure in either record jumps to the one buffer that
    // attempt_transcode armed.
    y->d.error_handler = &x->errors.pub;
    x->fail_at_flush = k;
    int code = attempt_transcode(x, y);
    // y's own handler is restored before finish, so its reuse check and destroy no longer go
    // through x's buffer.
    y->d.error_handler = &y->errors.pub;
    finish(y, how);
    finish(x, how);
    if (code == 0) break;
    EXPECT_EQ(code, MSG_FILE_WRITE) << "at flush " << k;
    exits++;
  }
  EXPECT_GT(exits, 5);  // a file of about 500 bytes through a 64-byte window
}

// ---- Image readers ----
struct reader_context {
  jump_handler errors;
  jpeg_compressor c;
  // A temporary file holding the first `length` bytes of the case's file.
  FILE *file;
  // The memory destination's buffer, freed after each run.
  uint8_t *out;
  size_t out_size;
};

void read_image(reader_context *x, image_reader *(*make)(jpeg_compressor *)) {
  jpeg_compressor *c = &x->c;
  jpeg_memory_dest(c, &x->out, &x->out_size);
  c->input_color_space = CS_RGB;
  jpeg_set_defaults(c);
  // make builds the reader for one format. begin_read must set image_height, which the loop below
  // reads and which is otherwise zero from calloc.
  image_reader *reader = make(c);
  reader->image_file = x->file;
  reader->begin_read(c, reader);
  // Called after begin_read, so the JPEG colour space follows the input space the reader set.
  jpeg_default_colorspace(c);
  jpeg_start_compress(c, 1);
  while (c->next_scanline < c->image_height) {
    uint32_t n = reader->read_rows(c, reader);
    // Writes the n rows that the reader just placed in its buffer.
    jpeg_write_scanlines(c, reader->buffer, n);
  }
  reader->end_read(c, reader);
  jpeg_finish_compress(c);
}

int attempt_read(reader_context *x, image_reader *(*make)(jpeg_compressor *)) {
  if (setjmp(x->errors.jump)) return x->errors.code;
  read_image(x, make);
  return 0;
}

bytes ppm_file() {
  // P6 with width 3, height 2 and maxval 255: an 11-byte header.
  std::string header = "P6\n3 2\n255\n";
  bytes b(header.begin(), header.end());
  // 3 x 2 pixels x 3 bytes = 18 samples, from 0 to 238 in steps of 14.
  for (int i = 0; i < 18; i++) b.push_back(static_cast<uint8_t>(i * 14));
  return b;
}

void put32(bytes &b, uint32_t v) {
  // Little-endian: 78 goes out as 4E 00 00 00.
  for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A 14-byte file header plus a 40-byte info header puts the pixels at offset 54, and 54 + 24 = 78
// bytes in all.
bytes bmp_file() {
  bytes b = {'B', 'M'};
  put32(b, 54 + 24);
  put32(b, 0);
  put32(b, 54);
  put32(b, 40);
  // Width 3, height 2, one plane, 24 bits per pixel.
  put32(b, 3);
  put32(b, 2);
  b.push_back(1);
  b.push_back(0);
  b.push_back(24);
  b.push_back(0);
  // Six more info fields; the second one, the image size, is 24 = 2 rows of 12 bytes.
  for (int i = 0; i < 6; i++) put32(b, i == 1 ? 24 : 0);
  for (int row = 0; row < 2; row++) {
    for (int i = 0; i < 9; i++) b.push_back(static_cast<uint8_t>(row * 40 + i * 20));
    for (int i = 0; i < 3; i++) b.push_back(0);  // rows padded to four bytes
  }
  return b;
}

bytes targa_file() {
  // An 18-byte header: image type 2 at byte 2, width 3 at byte 12, height 2 at byte 14 and 24 bits
  // per pixel at byte 16, all little-endian.
  bytes b = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 2, 0, 24, 0};
  // 18 samples for 3 x 2 pixels, counting down from 200 in steps of 9.
  for (int i = 0; i < 18; i++) b.push_back(static_cast<uint8_t>(200 - i * 9));
  return b;
}

// Every truncation of a small valid file, through each reader: the file
// ends at each point of the header and of the samples.
TEST(ErrorExits, TruncatedImageFilesThroughEachReader) {
  struct reader_case {
    const char *name;
    image_reader *(*make)(jpeg_compressor *);
    bytes file;
  };
  const reader_case cases[] = {{"PPM", jinit_read_ppm, ppm_file()},
                               {"BMP", jinit_read_bmp, bmp_file()},
                               {"Targa", jinit_read_targa, targa_file()}};
  for (const reader_case &r : cases) {
    int exits = 0;
    // Every prefix length from 0 to the whole file, each on a fresh record and a fresh temporary
    // file.
    for (size_t length = 0; length <= r.file.size(); length++) {
      auto *x = static_cast<reader_context *>(std::calloc(1, sizeof(reader_context)));
      install(&x->errors);
      // The image readers' messages are added to the table, so their codes report.
      adapter_install_messages(&x->errors.pub);
      x->c.error_handler = &x->errors.pub;
      jpeg_create_compress(&x->c);
      x->file = std::tmpfile();
      ASSERT_NE(x->file, nullptr);
      // A zero-length run writes nothing, which leaves an empty file.
      if (length > 0) std::fwrite(r.file.data(), 1, length, x->file);
      std::rewind(x->file);
      int code = attempt_read(x, r.make);
      // Only the whole file must succeed; a shorter prefix that still succeeds is simply not
      // counted.
      if (length == r.file.size())
        EXPECT_EQ(code, 0) << r.name << " whole file";
      else if (code != 0)
        exits++;
      std::fclose(x->file);
      jpeg_memory_free(x->out);
      // Even lengths reuse the record after abort; odd lengths go straight to destroy.
      if (length % 2 == 0) {
        jpeg_abort_compress(&x->c);
        try {
          // The reused record must write the same bytes as a fresh one, even after a reader
          // failure.
          EXPECT_EQ(compress_clean(&x->c, refs().photo), refs().compressed) << r.name;
        } catch (const testing_support::codec_error &e) {
          ADD_FAILURE() << r.name << ": reuse failed: " << e.what();
        }
      }
      jpeg_destroy_compress(&x->c);
      std::free(x);
    }
    // PPM is 11 + 18 = 29 bytes, so at least 14 of its truncations must fail.
    EXPECT_GE(exits, static_cast<int>(r.file.size()) / 2) << r.name;
  }
}

// A failed create leaves nothing to release; destroying is still safe.
int try_create(jpeg_decompressor *d, int version, size_t size) {
  // The handler must already be on the record before create, so a failed create can jump here.
  auto *h = reinterpret_cast<jump_handler *>(d->error_handler);
  if (setjmp(h->jump)) return h->code;
  // The explicit entry point takes the version and struct size the caller was built with.
  jpeg_CreateDecompress(d, version, size);
  return 0;
}

int try_create(jpeg_compressor *c, int version, size_t size) {
  auto *h = reinterpret_cast<jump_handler *>(c->error_handler);
  if (setjmp(h->jump)) return h->code;
  jpeg_CreateCompress(c, version, size);
  return 0;
}

TEST(ErrorExits, FailedCreateThenDestroy) {
  struct create_case {
    int version;
    size_t extra_size;
    int expected;
  };
  // A version the library refuses, then the right version with a struct 8 bytes larger than the
  // library's.
  const create_case cases[] = {{61, 0, MSG_BAD_LIB_VERSION},
                               {LIBRARY_VERSION, 8, MSG_BAD_STRUCT_SIZE}};
  for (const create_case &c : cases) {
    // Each record is zeroed by calloc and gets the jumping handler before create.
    auto *x = static_cast<decode_context *>(std::calloc(1, sizeof(decode_context)));
    install(&x->errors);
    x->d.error_handler = &x->errors.pub;
    EXPECT_EQ(try_create(&x->d, c.version, sizeof(jpeg_decompressor) + c.extra_size), c.expected);
    jpeg_destroy_decompress(&x->d);
    std::free(x);

    // The compressor faces the same two cases on its own record.
    auto *y = static_cast<encode_context *>(std::calloc(1, sizeof(encode_context)));
    install(&y->errors);
    y->c.error_handler = &y->errors.pub;
    EXPECT_EQ(try_create(&y->c, c.version, sizeof(jpeg_compressor) + c.extra_size), c.expected);
    jpeg_destroy_compress(&y->c);
    std::free(y);
  }
}

}  // namespace
