// Lossless transcoding: reads the coefficients of the input datastream,
// applies a lossless transform chosen by the input, and writes them into a
// new datastream; whatever the transcoder writes must read back through our
// own decoder without a warning.
//
//   byte 0: transform (3 bits), trim, force grayscale, marker copying (2
//           bits), progressive output
//   byte 1: optimize, restart interval (3 bits), small memory budget, source
//           chunk (3 bits: 0 all at once, else suspend every n bytes)
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_support.h"

namespace {

constexpr uint64_t PIXEL_CAP = 1u << 19;
constexpr uint32_t CALL_CAP = 1u << 22;

struct session {
  fuzz::error_handler errors;
  fuzz::suspending_source source;
  fuzz::suspending_destination dest;
  jpeg_decompressor d;
  jpeg_compressor c;
  jpeg_transform_request request;
  uint8_t option[2];
  const uint8_t *data;
  size_t size;
  bool written;
  uint32_t calls;
};

bool guard(session *s) { return ++s->calls < CALL_CAP; }

void run(session *s) {
  jpeg_decompressor *d = &s->d;
  jpeg_compressor *c = &s->c;
  const uint8_t *o = s->option;
  if (setjmp(s->errors.jump)) return;
  jpeg_create_compress(c);
  fuzz::install_source(d, &s->source, s->data, s->size, (o[1] >> 5) & 7);
  fuzz::install_destination(c, &s->dest, 4096, false);
  jcopy_markers_setup(d, (o[0] >> 5) & 3);
  int header;
  while ((header = jpeg_read_header(d, 1)) == READ_SUSPENDED && guard(s)) {
  }
  if (header != READ_HEADER_OK) return;
  if (uint64_t{d->image_width} * d->image_height > PIXEL_CAP) return;
  if ((o[1] >> 4) & 1) d->memory->memory_budget = 20000;

  s->request.transform = o[0] & 7;
  s->request.trim = (o[0] >> 3) & 1;
  s->request.force_grayscale = (o[0] >> 4) & 1;
  jtransform_request_workspace(d, &s->request);
  virt_block_array *source_arrays;
  while ((source_arrays = jpeg_read_coefficients(d)) == nullptr && guard(s)) {
  }
  if (source_arrays == nullptr) return;
  jpeg_copy_critical_parameters(d, c);
  virt_block_array *arrays = jtransform_adjust_parameters(d, c, source_arrays, &s->request);
  if ((o[0] >> 7) & 1) jpeg_simple_progression(c);
  c->optimize_huffman = o[1] & 1;
  c->restart_interval = (o[1] >> 1) & 7;
  jpeg_write_coefficients(c, arrays);
  jcopy_markers_execute(d, c);
  jtransform_execute_transformation(d, c, source_arrays, &s->request);
  jpeg_finish_compress(c);
  while (!jpeg_finish_decompress(d) && guard(s)) {
  }
  s->written = true;
}

// What the transcoder wrote must read back cleanly. Coefficients, not
// pixels: a source whose sampling factors the upsampler refuses is still a
// valid transcoding input, and its output is refused the same way.
void read_back(session *s) {
  static fuzz::strict_reader r;
  jpeg_decompressor *d = fuzz::strict_create(&r);
  jpeg_memory_src(d, s->dest.data, s->dest.size);
  jpeg_read_header(d, 1);
  if (jpeg_read_coefficients(d) == nullptr) __builtin_trap();
  fuzz::strict_finish(&r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2 + 2) return 0;
  static session s;
  std::memset(&s, 0, sizeof(s));
  std::memcpy(s.option, data, 2);
  s.data = data + 2;
  s.size = size - 2;
  fuzz::install(&s.errors);
  s.d.error_handler = &s.errors.pub;
  s.c.error_handler = &s.errors.pub;
  if (setjmp(s.errors.jump) == 0) {
    jpeg_create_decompress(&s.d);
    run(&s);
  }
  if (setjmp(s.errors.jump) == 0) {
    jpeg_destroy_compress(&s.c);
    jpeg_destroy_decompress(&s.d);
  }
  if (s.written) read_back(&s);
  fuzz::release_destination(&s.dest);
  return 0;
}
