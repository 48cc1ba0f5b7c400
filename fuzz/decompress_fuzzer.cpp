// Decompression to pixels. The first four input bytes choose the output
// parameters and the way of reading; the rest is the datastream.
//
//   byte 0: scale (2 bits), IDCT method (2), fancy upsampling, block
//           smoothing, raw output, buffered-image mode
//   byte 1: output colour space (3 bits: 6 keeps the header's, 7 stores
//           an arbitrary integer there and in the IDCT method), quantize,
//           two-pass, dither (2), save markers
//   byte 2: colours for quantization
//   byte 3: source chunk (0: all at once, else suspend every n bytes) (4
//           bits), rows per call (2), read coefficients instead (1), small
//           memory budget (1)
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_support.h"

namespace {

// Decoding work grows with the coded image; larger declarations are read up
// to the frame header only.
constexpr uint64_t PIXEL_CAP = 1u << 19;
constexpr int PASS_CAP = 12;
constexpr uint32_t CALL_CAP = 1u << 22;  // guards loops that a bug could make endless

struct session {
  fuzz::error_handler errors;
  fuzz::suspending_source source;
  jpeg_decompressor d;
  uint8_t option[4];
  const uint8_t *data;
  size_t size;
  sample *row_memory;  // output rows, malloc'd before any library call that uses them
  sample_row rows[32];
  sample_array raw_planes[COMPONENT_LIMIT];
  sample_row raw_rows[COMPONENT_LIMIT][32];
  uint32_t checksum;
  uint32_t calls;
};

bool guard(session *s) { return ++s->calls < CALL_CAP; }

void read_rows(session *s, uint32_t rows_per_call) {
  jpeg_decompressor *d = &s->d;
  uint32_t stride = d->output_width * static_cast<uint32_t>(d->output_components);
  while (d->output_scanline < d->output_height && guard(s)) {
    for (uint32_t i = 0; i < rows_per_call; i++) s->rows[i] = s->row_memory + size_t{i} * stride;
    uint32_t got = jpeg_read_scanlines(d, s->rows, rows_per_call);
    for (uint32_t i = 0; i < got; i++) s->checksum = fuzz::fold(s->checksum, s->rows[i], stride);
  }
}

// Raw data comes one iMCU row at a time: v_sampling x scaled block size
// rows per component, each as wide as the component's blocks.
void read_raw(session *s) {
  jpeg_decompressor *d = &s->d;
  uint32_t rows = static_cast<uint32_t>(d->max_v_sampling * d->min_dct_scaled_size);
  sample *next = s->row_memory;
  for (int ci = 0; ci < d->component_count; ci++) {
    const jpeg_component *c = &d->components[ci];
    uint32_t width = c->width_in_blocks * static_cast<uint32_t>(c->dct_scaled_size);
    for (uint32_t r = 0; r < rows; r++) {
      s->raw_rows[ci][r] = next;
      next += width;
    }
    s->raw_planes[ci] = s->raw_rows[ci];
  }
  while (d->output_scanline < d->output_height && guard(s)) {
    if (jpeg_read_raw_data(d, s->raw_planes, rows) != 0)
      s->checksum = fuzz::fold(s->checksum, s->row_memory, static_cast<size_t>(next - s->row_memory));
  }
}

// Row memory for the larger of a scanline batch and one raw iMCU row.
size_t row_bytes_needed(session *s, uint32_t rows_per_call) {
  jpeg_decompressor *d = &s->d;
  size_t scan = size_t{d->output_width} * static_cast<size_t>(d->output_components) * rows_per_call;
  size_t raw = 0;
  for (int ci = 0; ci < d->component_count; ci++) {
    const jpeg_component *c = &d->components[ci];
    raw += size_t{c->width_in_blocks} * static_cast<size_t>(c->dct_scaled_size) *
           static_cast<size_t>(d->max_v_sampling * d->min_dct_scaled_size);
  }
  return (scan > raw ? scan : raw) + 64;
}

void read_coefficients(session *s) {
  jpeg_decompressor *d = &s->d;
  virt_block_array *arrays = jpeg_read_coefficients(d);
  if (arrays == nullptr) return;  // suspension is not expected from this source mode
  for (int ci = 0; ci < d->component_count; ci++) {
    const jpeg_component *c = &d->components[ci];
    for (uint32_t row = 0; row < c->height_in_blocks; row++) {
      block_array blocks =
          d->memory->access_virtual_block_array(reinterpret_cast<jpeg_common *>(d), arrays[ci], row, 1, 0);
      s->checksum = fuzz::fold(s->checksum, reinterpret_cast<const uint8_t *>(blocks[0]),
                               sizeof(coef_block) * c->width_in_blocks);
    }
  }
  while (!jpeg_finish_decompress(d) && guard(s)) {
  }
}

void read_output(session *s, uint32_t rows_per_call) {
  if (s->d.raw_output)
    read_raw(s);
  else
    read_rows(s, rows_per_call);
}

// One buffered-image output pass over the scans that have arrived.
void output_pass(session *s, uint32_t rows_per_call) {
  jpeg_decompressor *d = &s->d;
  while (!jpeg_start_output(d, d->input_scan_number) && guard(s)) {
  }
  read_output(s, rows_per_call);
  while (!jpeg_finish_output(d) && guard(s)) {
  }
}

void run(session *s) {
  jpeg_decompressor *d = &s->d;
  const uint8_t *o = s->option;
  if (setjmp(s->errors.jump)) return;

  if (o[3] & 0x80) d->memory->memory_budget = 20000;
  fuzz::install_source(d, &s->source, s->data, s->size, o[3] & 0x0F);
  if (o[1] & 0x80) {
    jpeg_save_markers(d, 0xFE, 0xFFFF);
    for (int m = 0; m < 16; m++) jpeg_save_markers(d, 0xE0 + m, o[2] * 8u);
  }

  int header;
  while ((header = jpeg_read_header(d, 0)) == READ_SUSPENDED && guard(s)) {
  }
  if (header != READ_HEADER_OK) return;
  if (uint64_t{d->image_width} * d->image_height > PIXEL_CAP) return;

  static const uint32_t denominators[4] = {1, 2, 4, 8};
  d->scale_numerator = 1;
  d->scale_denominator = denominators[o[0] & 3];
  d->dct_method = static_cast<dct_method>((o[0] >> 2) & 3);  // 3 is out of range on purpose
  d->fancy_upsampling = (o[0] >> 4) & 1;
  d->block_smoothing = (o[0] >> 5) & 1;
  d->raw_output = (o[0] >> 6) & 1;
  d->buffered_image = (o[0] >> 7) & 1;
  int space = o[1] & 7;
  if (space < 6) {
    d->output_color_space = static_cast<color_space>(space);
  } else if (space == 7) {
    // Any integer at all, as a C caller may store in an enumeration field.
    int any = o[2] * 3 - 200;
    std::memcpy(&d->output_color_space, &any, sizeof any);
    std::memcpy(&d->dct_method, &any, sizeof any);
  }
  d->quantize_colors = (o[1] >> 3) & 1;
  d->two_pass_quantize = (o[1] >> 4) & 1;
  d->dither_mode = static_cast<dither_mode>((o[1] >> 5) & 3);
  d->desired_colors = o[2] + 2;

  if ((o[3] >> 6) & 1) {
    read_coefficients(s);
    return;
  }

  static const uint32_t per_call[4] = {1, 2, 5, 32};
  uint32_t rows_per_call = per_call[(o[3] >> 4) & 3];
  jpeg_calc_output_dimensions(d);
  s->row_memory = static_cast<sample *>(std::malloc(row_bytes_needed(s, rows_per_call)));
  if (s->row_memory == nullptr) return;

  while (!jpeg_start_decompress(d) && guard(s)) {
  }
  if (d->buffered_image) {
    int passes = 0;
    while (!jpeg_input_complete(d) && passes < PASS_CAP && guard(s)) {
      int r;
      do {
        r = jpeg_consume_input(d);
      } while (r != REACHED_EOI && r != SCAN_COMPLETED && r != REACHED_SOS && guard(s));
      output_pass(s, rows_per_call);
      passes++;
    }
    output_pass(s, rows_per_call);  // a last pass over whatever arrived
  } else {
    read_output(s, rows_per_call);
  }
  while (!jpeg_finish_decompress(d) && guard(s)) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4 + 2) return 0;
  static session s;  // large; reset for every input
  std::memset(&s, 0, sizeof(s));
  std::memcpy(s.option, data, 4);
  s.data = data + 4;
  s.size = size - 4;
  fuzz::install(&s.errors);
  s.d.error_handler = &s.errors.pub;
  if (setjmp(s.errors.jump) == 0) {
    jpeg_create_decompress(&s.d);
    run(&s);
  }
  // After an error the record is still sound: destroy it the ordinary way.
  if (setjmp(s.errors.jump) == 0) jpeg_destroy_decompress(&s.d);
  std::free(s.row_memory);
  return 0;
}
