// Compression of a small image whose size, colour spaces, sampling, tables,
// scan script and destination come from the input; the rest of the input is
// the pixel data, repeated as needed. Whatever the compressor accepts must
// read back through our own decoder without a single warning, and the best
// kernel level must write the scalar reference's bytes, or fail as it does.
//
//   bytes 0-1: width and height (low bits)
//   byte 2:    width/height high bits (2), input space (3), raw input (1),
//              abbreviated stream (1), write markers (1)
//   byte 3:    coded space (3 bits: 0 default, 6 unknown, 7 an arbitrary
//              integer stored there and in the DCT method), DCT method (2), optimize (1),
//              simple progression (1), own scan script (1)
//   byte 4:    quality (below 128) or linear scale (above), force baseline
//   bytes 5-8: per component: h (2 bits), v (2), quant slot (2), DC/AC slot (2)
//   byte 9:    smoothing factor
//   byte 10:   restart interval (6 bits) or restart rows (2)
//   byte 11:   destination window (7 bits, in units of 32 bytes), suspend (1)
//   byte 12:   input components for an unknown space, or the RGB byte
//              order for input space 6 (4 bits), quant slot (2),
//              trellis quantization (1), own quant table (1)
//   then, for an own scan script: a count and per scan a byte of
//              components, Ss, Se, and Ah/Al; for an own
//   quant table: 64 values
//   then a byte of quantization target (0-2; 255 an unknown one)
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "kernels/kernels.h"

namespace {

constexpr uint32_t PIXEL_CAP = 1u << 16;
constexpr uint32_t CALL_CAP = 1u << 20;

struct session {
  fuzz::error_handler errors;
  fuzz::suspending_destination dest;
  fuzz::suspending_destination tables;  // tables-only stream, when abbreviated
  jpeg_compressor c;
  fuzz::byte_reader in;
  jpeg_scan_entry script[32];
  uint32_t quant[BLOCK_COEFS];
  const uint8_t *pixels;
  size_t pixel_bytes;
  sample *row_memory;
  sample_row rows[COMPONENT_LIMIT * 32];
  sample_array planes[COMPONENT_LIMIT];
  bool finished;
  bool abbreviated;
  uint32_t calls;
};

bool guard(session *s) { return ++s->calls < CALL_CAP; }

// Fills rows from the input's pixel bytes, cycling through them.
void fill(session *s, sample *to, size_t n, size_t *cursor) {
  for (size_t i = 0; i < n; i++) {
    to[i] = s->pixel_bytes ? s->pixels[*cursor % s->pixel_bytes] : static_cast<sample>(*cursor * 7);
    ++*cursor;
  }
}

void write_scanlines(session *s) {
  jpeg_compressor *c = &s->c;
  size_t stride = size_t{c->image_width} * static_cast<size_t>(c->input_component_count);
  size_t cursor = 0;
  while (c->next_scanline < c->image_height && guard(s)) {
    uint32_t want = c->image_height - c->next_scanline;
    if (want > 7) want = 7;
    for (uint32_t i = 0; i < want; i++) {
      s->rows[i] = s->row_memory + i * stride;
      fill(s, s->rows[i], stride, &cursor);
    }
    cursor -= stride * want;
    uint32_t done = jpeg_write_scanlines(c, s->rows, want);
    cursor += stride * done;
  }
}

// Raw data: one iMCU row per call, each component at its own size.
void write_raw(session *s) {
  jpeg_compressor *c = &s->c;
  uint32_t rows = static_cast<uint32_t>(c->max_v_sampling) * BLOCK_SIZE;
  sample *next = s->row_memory;
  size_t cursor = 0;
  for (int ci = 0; ci < c->component_count; ci++) {
    const jpeg_component *comp = &c->components[ci];
    uint32_t height = static_cast<uint32_t>(comp->v_sampling) * BLOCK_SIZE;
    uint32_t width = comp->width_in_blocks * BLOCK_SIZE;
    s->planes[ci] = s->rows + ci * 32;
    for (uint32_t r = 0; r < height; r++) {
      s->planes[ci][r] = next;
      fill(s, next, width, &cursor);
      next += width;
    }
  }
  while (c->next_scanline < c->image_height && guard(s)) jpeg_write_raw_data(c, s->planes, rows);
}

size_t raw_bytes(const jpeg_compressor *c) {
  size_t total = 0;
  for (int ci = 0; ci < c->component_count; ci++) {
    const jpeg_component *comp = &c->components[ci];
    total += size_t{comp->width_in_blocks} * BLOCK_SIZE * static_cast<size_t>(comp->v_sampling) * BLOCK_SIZE;
  }
  return total;
}

void run(session *s) {
  jpeg_compressor *c = &s->c;
  fuzz::byte_reader &in = s->in;
  if (setjmp(s->errors.jump)) return;

  uint8_t o[13];
  for (uint8_t &b : o) b = in.next();
  uint32_t width = 1 + o[0] + ((o[2] & 1u) << 8);
  uint32_t height = 1 + o[1] + ((o[2] & 2u) << 7);
  if (width * height > PIXEL_CAP) height = PIXEL_CAP / width;

  // Space 6 stands for the other RGB byte orders (BGR, RGBX ... ABGR).
  static const color_space spaces[8] = {CS_GRAYSCALE, CS_RGB, CS_YCBCR, CS_CMYK,
                                        CS_YCCK,      CS_UNKNOWN, CS_BGR, CS_GRAYSCALE};
  static const int counts[8] = {1, 3, 3, 4, 4, 0, 3, 1};
  int space_index = (o[2] >> 2) & 7;
  c->image_width = width;
  c->image_height = height;
  c->input_color_space = spaces[space_index];
  c->input_component_count = counts[space_index] ? counts[space_index] : 1 + (o[12] & 0x0F) % COMPONENT_LIMIT;
  if (space_index == 6) {
    const int order = CS_BGR + (o[12] & 0x0F) % (CS_ABGR - CS_BGR + 1);
    c->input_color_space = static_cast<color_space>(order);
    c->input_component_count = tessera::rgb_layout_size(tessera::rgb_layout_of(order));
  }
  jpeg_set_defaults(c);

  int coded = o[3] & 7;
  if (coded == 6) jpeg_set_colorspace(c, CS_UNKNOWN);
  else if (coded != 0 && coded != 7) jpeg_set_colorspace(c, static_cast<color_space>(coded));

  auto quality_tables = [&] {
    if (o[4] < 128)
      jpeg_set_quality(c, o[4] % 101, o[4] & 1);
    else
      jpeg_set_linear_quality(c, (o[4] & 0x7F) * 40, o[4] & 1);
  };
  quality_tables();
  if (o[12] & 0x80) {
    for (uint32_t &q : s->quant) q = in.next();
    jpeg_add_quant_table(c, (o[12] >> 4) & 3, s->quant, 10 + o[9], o[4] & 1);
  }

  for (int ci = 0; ci < c->component_count && ci < 4; ci++) {
    jpeg_component *comp = &c->components[ci];
    uint8_t b = o[5 + ci];
    comp->h_sampling = 1 + (b & 3);
    comp->v_sampling = 1 + ((b >> 2) & 3);
    comp->quant_table_index = (b >> 4) & 3;
    comp->dc_table_index = comp->ac_table_index = (b >> 6) & 1;
  }
  c->dct_method = static_cast<dct_method>((o[3] >> 3) & 3);
  if (coded == 7) {
    // Any integer at all, as a C caller may store in enumeration fields.
    int any = o[9] * 5 - 300;
    std::memcpy(&c->dct_method, &any, sizeof any);
    std::memcpy(&c->coded_color_space, &any, sizeof any);
  }
  c->optimize_huffman = (o[3] >> 5) & 1;
  jpeg_set_trellis_quantization(c, (o[12] >> 6) & 1);
  c->smoothing_factor = o[9] % 101;
  if (o[10] & 0xC0)
    c->restart_rows = o[10] >> 6;
  else
    c->restart_interval = o[10] & 0x3F;
  c->raw_input = (o[2] >> 5) & 1;
  if (c->raw_input) c->smoothing_factor = 0;

  if ((o[3] >> 6) & 1) jpeg_simple_progression(c);
  if ((o[3] >> 7) & 1) {
    int scans = 1 + in.next() % 32;
    for (int i = 0; i < scans; i++) {
      jpeg_scan_entry &e = s->script[i];
      // Mostly consecutive components; now and then any index at all.
      uint8_t packed = in.next();
      e.component_count = 1 + (packed & 3);
      for (int k = 0; k < e.component_count; k++)
        e.component_indexes[k] = (packed & 0x80) ? in.next() % 11 : ((packed >> 2) & 3) + k;
      e.spectral_start = in.next() & 63;
      e.spectral_end = in.next() & 63;
      uint8_t a = in.next();
      e.approx_high = a >> 4;
      e.approx_low = a & 15;
    }
    c->scan_script = s->script;
    c->scan_count = scans;
  }

  // The target's tables, scaled again (an own table stays in its slot).
  const uint8_t target = in.next();
  if (target % 3 != 0 || target == 255) {
    jpeg_set_quant_target(c, target == 255 ? 3 : target % 3);
    quality_tables();
    if (o[12] & 0x80) jpeg_add_quant_table(c, (o[12] >> 4) & 3, s->quant, 10 + o[9], o[4] & 1);
  }

  // A suspending destination needs a window larger than any MCU (ten blocks
  // of at most about 420 bytes each); without suspension any size will do.
  bool suspend = (o[11] >> 7) & 1;
  size_t window = (suspend ? 4608 : 1) + static_cast<size_t>(o[11] & 0x7F) * 32;
  fuzz::install_destination(c, &s->dest, window, suspend);
  s->pixels = in.data;
  s->pixel_bytes = in.size;

  s->abbreviated = (o[2] >> 6) & 1;
  if (s->abbreviated) {
    fuzz::install_destination(c, &s->tables, 4096, false);
    jpeg_write_tables(c);
    fuzz::install_destination(c, &s->dest, window, suspend);
  }
  jpeg_start_compress(c, s->abbreviated ? 0 : 1);
  if ((o[2] >> 7) & 1) {
    size_t n = in.size < 300 ? in.size : 300;
    jpeg_write_marker(c, 0xFE, in.data, static_cast<uint32_t>(n));
    jpeg_write_m_header(c, 0xE1, 5);
    for (int i = 0; i < 5; i++) jpeg_write_m_byte(c, "Exif"[i]);
  }
  size_t need = c->raw_input ? raw_bytes(c)
                             : size_t{width} * static_cast<size_t>(c->input_component_count) * 7;
  s->row_memory = static_cast<sample *>(std::malloc(need + 64));
  if (s->row_memory == nullptr) return;
  if (c->raw_input)
    write_raw(s);
  else
    write_scanlines(s);
  jpeg_finish_compress(c);
  s->finished = true;
}

// Everything we write must read back cleanly.
void read_back(session *s) {
  static fuzz::strict_reader r;
  jpeg_decompressor *d = fuzz::strict_create(&r);
  if (s->abbreviated) {
    jpeg_memory_src(d, s->tables.data, s->tables.size);
    if (jpeg_read_header(d, 0) != READ_TABLES_ONLY) __builtin_trap();
  }
  jpeg_memory_src(d, s->dest.data, s->dest.size);
  jpeg_read_header(d, 1);
  if (d->image_width != s->c.image_width || d->image_height != s->c.image_height) __builtin_trap();
  // Raw data may come in any sampling; the decoder makes pixels only of
  // integral ratios, and reads the coefficients of the others.
  bool integral = true;
  for (int ci = 0; ci < d->component_count; ci++) {
    const jpeg_component &comp = d->components[ci];
    if (d->max_h_sampling % comp.h_sampling != 0 || d->max_v_sampling % comp.v_sampling != 0)
      integral = false;
  }
  if (integral) {
    fuzz::strict_read_rows(&r);
  } else {
    if (!s->c.raw_input) __builtin_trap();
    jpeg_read_coefficients(d);
  }
  fuzz::strict_finish(&r);
}

// One compression of the input with the kernels of `level`.
void compress_at(session *s, const uint8_t *data, size_t size, int level) {
  std::memset(s, 0, sizeof(*s));
  s->in = fuzz::byte_reader{data, size};
  fuzz::install(&s->errors);
  s->c.error_handler = &s->errors.pub;
  if (setjmp(s->errors.jump) == 0) {
    jpeg_create_compress(&s->c);
    tessera::pin_kernel_level(reinterpret_cast<jpeg_common *>(&s->c), level);
    run(s);
  }
  if (setjmp(s->errors.jump) == 0) jpeg_destroy_compress(&s->c);
}

bool same_bytes(const fuzz::suspending_destination &a, const fuzz::suspending_destination &b) {
  return a.size == b.size && (a.size == 0 || std::memcmp(a.data, b.data, a.size) == 0);
}

void release(session *s) {
  fuzz::release_destination(&s->dest);
  fuzz::release_destination(&s->tables);
  std::free(s->row_memory);
  s->row_memory = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static session best, reference;
  const int level = tessera::best_simd_level();
  compress_at(&best, data, size, level);
  if (level > tessera::SIMD_NONE) {
    compress_at(&reference, data, size, tessera::SIMD_NONE);
    if (reference.finished != best.finished) __builtin_trap();
    if (best.finished && (!same_bytes(best.dest, reference.dest) || !same_bytes(best.tables, reference.tables)))
      __builtin_trap();
    release(&reference);
  }
  if (best.finished) read_back(&best);
  release(&best);
  return 0;
}
