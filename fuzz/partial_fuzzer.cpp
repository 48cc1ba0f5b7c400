// Partial decoding: decodes the input in full, then again keeping a range
// of columns and skipping rows, and stops when a row both decodes give
// differs where both succeed. The second decode may write another RGB byte
// order, which must hold the full decode's RGB samples moved to their
// places, with 0xFF in the filler byte. The first five input bytes choose
// the parameters; the rest is the datastream.
//
//   byte 0: scale (2 bits), IDCT method (2 bits, 3 reads as accurate),
//           fancy upsampling, block smoothing, buffered-image mode for the
//           second decode (one output pass once all input is in)
//   byte 1: output colour space (4 bits: 0 the header's, 1 grey, 2 RGB,
//           3..11 the other RGB orders, above the header's), source chunk
//           of the second decode (4 bits: 0 all at once, else suspend
//           every n bytes)
//   byte 2: columns kept: first at n / 16 of the width (low 4 bits), as
//           many as (m + 1) / 16 of the rest (high 4 bits); 0 keeps all
//   byte 3: rows read between skips
//   byte 4: rows skipped each time
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "kernels/pixel_formats.h"

namespace {

constexpr uint64_t PIXEL_CAP = 1u << 19;
constexpr uint32_t CALL_CAP = 1u << 22;

struct outcome {
  int fatal;  // message code of the fatal error, or -1
  uint32_t width, height;
  int components;
  uint32_t x_offset;  // of the kept columns in the full output
  sample *pixels;     // height rows of width x components, malloc'd
  uint8_t *row_read;  // per row: 1 once it was read
};

struct session {
  fuzz::error_handler errors;
  fuzz::suspending_source source;
  jpeg_decompressor d;
  uint8_t option[5];
  const uint8_t *data;
  size_t size;
  uint32_t calls;
  outcome *out;
};

bool guard(session *s) { return ++s->calls < CALL_CAP; }

// The colour space the option byte asks for, or CS_UNKNOWN for the
// header's.
color_space asked_space(const session *s) {
  int n = s->option[1] & 0x0F;
  if (n == 1) return CS_GRAYSCALE;
  if (n == 2) return CS_RGB;
  if (n >= 3 && n <= 11) return static_cast<color_space>(CS_BGR + (n - 3));
  return CS_UNKNOWN;
}

void run(session *s, bool partial) {
  jpeg_decompressor *d = &s->d;
  const uint8_t *o = s->option;
  outcome *out = s->out;
  fuzz::install_source(d, &s->source, s->data, s->size, partial ? o[1] >> 4 : 0);
  int header;
  while ((header = jpeg_read_header(d, 0)) == READ_SUSPENDED && guard(s)) {
  }
  if (header != READ_HEADER_OK) return;
  if (uint64_t{d->image_width} * d->image_height > PIXEL_CAP) return;

  static const uint32_t denominators[4] = {1, 2, 4, 8};
  static const dct_method methods[4] = {DCT_ISLOW, DCT_IFAST, DCT_FLOAT, DCT_ISLOW};
  d->scale_numerator = 1;
  d->scale_denominator = denominators[o[0] & 3];
  d->dct_method = methods[(o[0] >> 2) & 3];
  d->fancy_upsampling = (o[0] >> 4) & 1;
  d->block_smoothing = (o[0] >> 5) & 1;
  color_space space = asked_space(s);
  // The full decode writes RGB for every RGB order.
  if (!partial && tessera::rgb_layout_of(space) >= 0) space = CS_RGB;
  if (space != CS_UNKNOWN) d->output_color_space = space;
  const bool buffered = partial && ((o[0] >> 6) & 1);
  d->buffered_image = buffered;

  while (!jpeg_start_decompress(d) && guard(s)) {
  }
  if (buffered) {
    while (!jpeg_input_complete(d) && guard(s)) jpeg_consume_input(d);
    while (!jpeg_start_output(d, d->input_scan_number) && guard(s)) {
    }
  }
  out->height = d->output_height;
  out->components = d->output_components;
  if (partial && o[2] != 0) {
    const uint32_t full = d->output_width;
    uint32_t x = full * (o[2] & 0x0F) / 16;
    uint32_t width = (full - x) * ((o[2] >> 4) + 1u) / 16;
    if (width == 0) width = 1;
    const uint32_t asked_x = x, asked_end = x + width;
    jpeg_crop_scanline(d, &x, &width);
    // The range only grows, and stays within the output.
    if (x > asked_x || x + width < asked_end || x + width > full || d->output_width != width) {
      std::fprintf(stderr, "partial: columns %u..%u asked, %u..%u given of %u\n", asked_x,
                   asked_end, x, x + width, full);
      __builtin_trap();
    }
    out->x_offset = x;
  }
  out->width = d->output_width;
  const size_t stride = size_t{out->width} * static_cast<size_t>(out->components);
  out->pixels = static_cast<sample *>(std::calloc(size_t{out->height} * stride + 1, 1));
  out->row_read = static_cast<uint8_t *>(std::calloc(size_t{out->height} + 1, 1));
  if (out->pixels == nullptr || out->row_read == nullptr) return;

  const uint32_t read_run = partial ? o[3] : UINT32_MAX, skip_run = partial ? o[4] : 0;
  while (d->output_scanline < d->output_height && guard(s)) {
    for (uint32_t i = 0; i < read_run && d->output_scanline < d->output_height && guard(s);) {
      const uint32_t y = d->output_scanline;
      sample_row row = out->pixels + y * stride;
      if (jpeg_read_scanlines(d, &row, 1) == 1) {
        out->row_read[y] = 1;
        i++;
      }
    }
    for (uint32_t left = skip_run; left > 0 && d->output_scanline < d->output_height && guard(s);)
      left -= jpeg_skip_scanlines(d, left);
  }
  if (buffered) {
    while (!jpeg_finish_output(d) && guard(s)) {
    }
  }
  while (!jpeg_finish_decompress(d) && guard(s)) {
  }
}

void decode(session *s, bool partial, outcome *out) {
  std::memset(out, 0, sizeof(*out));
  out->fatal = -1;
  s->out = out;
  s->calls = 0;
  fuzz::install(&s->errors);
  s->d.error_handler = &s->errors.pub;
  if (setjmp(s->errors.jump) == 0) {
    jpeg_create_decompress(&s->d);
    run(s, partial);
  } else {
    out->fatal = s->errors.pub.message_code;
  }
  if (setjmp(s->errors.jump) == 0) jpeg_destroy_decompress(&s->d);
}

[[noreturn]] void differ(const char *what, uint32_t row) {
  std::fprintf(stderr, "partial: %s differs from the full decode at row %u\n", what, row);
  __builtin_trap();
}

// Where red, green and blue sit in a pixel of the partial decode's space
// (-1 in place[0]: the samples are the full decode's as they are).
struct places {
  int size;
  int place[3];
  int filler;
};

struct place_finder {
  places *p;
  int wanted;
  template <typename L>
  void apply(int index) {
    if (index != wanted) return;
    *p = {L::size, {L::red, L::green, L::blue}, L::filler};
  }
};

places places_of(color_space space) {
  places p = {0, {-1, -1, -1}, -1};
  const int layout = tessera::rgb_layout_of(space);
  if (layout >= 0) tessera::for_each_rgb_layout(place_finder{&p, layout});
  return p;
}

void compare(const outcome &full, const outcome &part, color_space space) {
  if (part.height != full.height) differ("the height", 0);
  const places p = places_of(space);
  const bool reorder = p.place[0] >= 0 && full.components == 3;
  if (!reorder && part.components != full.components) differ("the pixel size", 0);
  if (reorder && part.components != p.size) differ("the pixel size", 0);
  const size_t full_stride = size_t{full.width} * static_cast<size_t>(full.components);
  const size_t part_stride = size_t{part.width} * static_cast<size_t>(part.components);
  for (uint32_t y = 0; y < part.height; y++) {
    if (!part.row_read[y] || !full.row_read[y]) continue;
    const sample *want = full.pixels + y * full_stride + size_t{part.x_offset} * full.components;
    const sample *got = part.pixels + y * part_stride;
    if (!reorder) {
      if (std::memcmp(want, got, part_stride) != 0) differ("a kept row", y);
      continue;
    }
    for (uint32_t x = 0; x < part.width; x++, want += 3, got += p.size) {
      for (int c = 0; c < 3; c++)
        if (got[p.place[c]] != want[c]) differ("a reordered pixel", y);
      if (p.filler >= 0 && got[p.filler] != 0xFF) differ("a filler byte", y);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 5 + 2) return 0;
  static session s;
  static outcome full, part;
  std::memset(&s, 0, sizeof(s));
  std::memcpy(s.option, data, 5);
  s.data = data + 5;
  s.size = size - 5;
  decode(&s, false, &full);
  if (full.fatal == -1 && full.pixels != nullptr) {
    decode(&s, true, &part);
    if (part.fatal == -1 && part.pixels != nullptr) compare(full, part, asked_space(&s));
  }
  std::free(full.pixels);
  std::free(full.row_read);
  std::free(part.pixels);
  std::free(part.row_read);
  full.pixels = part.pixels = nullptr;
  full.row_read = part.row_read = nullptr;
  return 0;
}
