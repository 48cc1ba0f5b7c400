// Decodes the input twice, with the scalar kernels and with the best vector
// level the machine runs, and stops on any difference: in the samples, in
// the warnings, or in the fatal error. The first two input bytes choose the
// output parameters; the rest is the datastream.
//
//   byte 0: scale (2 bits), IDCT method (2 bits, 3 reads as accurate),
//           fancy upsampling, block smoothing, output colour space (2 bits:
//           the header's, grey, RGB, the header's)
//   byte 1: source chunk (0: all at once, else suspend every n bytes)
//           (4 bits), rows per call (2 bits)
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "kernels/kernels.h"

namespace {

constexpr uint64_t PIXEL_CAP = 1u << 19;
constexpr uint32_t CALL_CAP = 1u << 22;

struct outcome {
  int fatal;  // message code of the fatal error, or -1
  int32_t warnings;
  uint32_t width, height, rows;
  int components;
  sample *pixels;  // rows x width x components, malloc'd
};

struct session {
  fuzz::error_handler errors;
  fuzz::suspending_source source;
  jpeg_decompressor d;
  uint8_t option[2];
  const uint8_t *data;
  size_t size;
  uint32_t calls;
  outcome *out;
};

bool guard(session *s) { return ++s->calls < CALL_CAP; }

void run(session *s, int level) {
  jpeg_decompressor *d = &s->d;
  const uint8_t *o = s->option;
  outcome *out = s->out;
  tessera::pin_kernel_level(reinterpret_cast<jpeg_common *>(d), level);
  fuzz::install_source(d, &s->source, s->data, s->size, o[1] & 0x0F);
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
  switch ((o[0] >> 6) & 3) {
    case 1: d->output_color_space = CS_GRAYSCALE; break;
    case 2: d->output_color_space = CS_RGB; break;
    default: break;
  }
  jpeg_calc_output_dimensions(d);
  out->width = d->output_width;
  out->height = d->output_height;
  out->components = d->output_components;
  size_t stride = size_t{d->output_width} * static_cast<size_t>(d->output_components);
  out->pixels = static_cast<sample *>(std::calloc(size_t{d->output_height} * stride + 1, 1));
  if (out->pixels == nullptr) return;

  static const uint32_t per_call[4] = {1, 2, 5, 32};
  uint32_t rows_per_call = per_call[(o[1] >> 4) & 3];
  while (!jpeg_start_decompress(d) && guard(s)) {
  }
  sample_row rows[32];
  while (d->output_scanline < d->output_height && guard(s)) {
    uint32_t first = d->output_scanline;
    for (uint32_t i = 0; i < rows_per_call; i++) {
      uint32_t y = first + i < d->output_height ? first + i : d->output_height - 1;
      rows[i] = out->pixels + y * stride;
    }
    out->rows = first + jpeg_read_scanlines(d, rows, rows_per_call);
  }
  while (!jpeg_finish_decompress(d) && guard(s)) {
  }
}

void decode(session *s, int level, outcome *out) {
  std::memset(out, 0, sizeof(*out));
  out->fatal = -1;
  s->out = out;
  s->calls = 0;
  fuzz::install(&s->errors);
  s->d.error_handler = &s->errors.pub;
  if (setjmp(s->errors.jump) == 0) {
    jpeg_create_decompress(&s->d);
    run(s, level);
  } else {
    out->fatal = s->errors.pub.message_code;
  }
  out->warnings = s->errors.pub.warning_count;
  if (setjmp(s->errors.jump) == 0) jpeg_destroy_decompress(&s->d);
}

[[noreturn]] void differ(const char *what, int level) {
  std::fprintf(stderr, "levels: %s differs between %s and %s\n", what,
               tessera::simd_level_name(tessera::SIMD_NONE), tessera::simd_level_name(level));
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2 + 2) return 0;
  static session s;
  static outcome scalar, vector;
  std::memset(&s, 0, sizeof(s));
  std::memcpy(s.option, data, 2);
  s.data = data + 2;
  s.size = size - 2;
  int best = tessera::best_simd_level();
  decode(&s, tessera::SIMD_NONE, &scalar);
  if (best != tessera::SIMD_NONE) {
    decode(&s, best, &vector);
    if (vector.fatal != scalar.fatal) differ("the fatal error", best);
    if (vector.warnings != scalar.warnings) differ("the warning count", best);
    if (vector.rows != scalar.rows || vector.width != scalar.width ||
        vector.components != scalar.components)
      differ("the output size", best);
    size_t bytes = size_t{scalar.rows} * scalar.width * static_cast<size_t>(scalar.components);
    if (bytes != 0 && std::memcmp(vector.pixels, scalar.pixels, bytes) != 0)
      differ("the samples", best);
  }
  std::free(scalar.pixels);
  std::free(vector.pixels);
  scalar.pixels = vector.pixels = nullptr;
  return 0;
}
