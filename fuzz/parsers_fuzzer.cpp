// The table-file and option-string parsers. The first byte chooses the
// parser and its parameters, the rest is the text. Whatever a parser
// accepts is then used to compress a small image; a compression that
// succeeds must read back through our decoder without a warning.
//
//   byte 0: parser (2 bits: quantization-table file, scan-script file,
//           quantization slots, sampling factors), force baseline (1),
//           scale factor (5 bits, times 10)
#include "fuzz/fuzz_support.h"
#include "tessera/adapters.h"

namespace {

struct session {
  fuzz::error_handler errors;
  jpeg_compressor c;
  uint8_t *out;
  size_t out_size;
  char *text;
  bool finished;
};

void compress_small_image(jpeg_compressor *c) {
  jpeg_start_compress(c, 1);
  uint8_t pixels[20 * 3];
  while (c->next_scanline < c->image_height) {
    for (int x = 0; x < 20 * 3; x++) pixels[x] = static_cast<uint8_t>(x * 13 + c->next_scanline * 29);
    sample_row row = pixels;
    jpeg_write_scanlines(c, &row, 1);
  }
  jpeg_finish_compress(c);
}

void run(session *s, uint8_t choice, const uint8_t *data, size_t size) {
  jpeg_compressor *c = &s->c;
  if (setjmp(s->errors.jump)) return;
  jpeg_create_compress(c);
  jpeg_memory_dest(c, &s->out, &s->out_size);
  c->image_width = 20;
  c->image_height = 13;
  c->input_component_count = 3;
  c->input_color_space = CS_RGB;
  jpeg_set_defaults(c);
  jbool force_baseline = (choice >> 2) & 1;
  int scale = (choice >> 3) * 10;
  jbool accepted = 0;
  switch (choice & 3) {
    case 0: {
      const char *path = fuzz::bytes_at_path(data, size);
      if (path != nullptr) accepted = read_quant_tables(c, path, scale, force_baseline);
      break;
    }
    case 1: {
      const char *path = fuzz::bytes_at_path(data, size);
      if (path != nullptr) accepted = read_scan_script(c, path);
      break;
    }
    case 2:
      accepted = set_quant_slots(c, s->text);
      break;
    case 3:
      accepted = set_sample_factors(c, s->text);
      break;
  }
  if (!accepted) return;
  compress_small_image(c);
  s->finished = true;
}

void read_back(const uint8_t *jpeg, size_t size) {
  static fuzz::strict_reader r;
  jpeg_decompressor *d = fuzz::strict_create(&r);
  jpeg_memory_src(d, jpeg, size);
  jpeg_read_header(d, 1);
  fuzz::strict_read_rows(&r);
  fuzz::strict_finish(&r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  static session s;
  std::memset(&s, 0, sizeof(s));
  // The option strings are C strings: a NUL-terminated copy of the text.
  s.text = static_cast<char *>(std::malloc(size));
  std::memcpy(s.text, data + 1, size - 1);
  s.text[size - 1] = '\0';
  fuzz::install(&s.errors);
  s.c.error_handler = &s.errors.pub;
  run(&s, data[0], data + 1, size - 1);
  if (setjmp(s.errors.jump) == 0) jpeg_destroy_compress(&s.c);
  if (s.finished) read_back(s.out, s.out_size);
  jpeg_memory_free(s.out);
  std::free(s.text);
  return 0;
}
