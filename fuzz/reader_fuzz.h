// The body shared by the image-reader targets: a file read by one reader
// and compressed, as a converter program would. What is compressed must
// read back through our decoder without a warning.
#ifndef TESSERA_FUZZ_READER_FUZZ_H
#define TESSERA_FUZZ_READER_FUZZ_H

#include "fuzz/fuzz_support.h"
#include "tessera/adapters.h"

namespace fuzz {

// Readers describe images of any size; larger ones are read no further
// than their header.
constexpr uint64_t READER_PIXEL_CAP = 1u << 18;

struct reader_session {
  error_handler errors;
  jpeg_compressor c;
  FILE *file;
  uint8_t *out;
  size_t out_size;
  bool finished;
};

inline void read_and_compress(reader_session *s, image_reader *(*make)(jpeg_compressor *)) {
  jpeg_compressor *c = &s->c;
  if (setjmp(s->errors.jump)) return;
  jpeg_create_compress(c);
  jpeg_memory_dest(c, &s->out, &s->out_size);
  c->input_color_space = CS_RGB;
  jpeg_set_defaults(c);
  image_reader *reader = make(c);
  reader->image_file = s->file;
  reader->begin_read(c, reader);
  if (uint64_t{c->image_width} * c->image_height > READER_PIXEL_CAP) return;
  jpeg_default_colorspace(c);
  jpeg_start_compress(c, 1);
  while (c->next_scanline < c->image_height) {
    uint32_t n = reader->read_rows(c, reader);
    jpeg_write_scanlines(c, reader->buffer, n);
  }
  reader->end_read(c, reader);
  jpeg_finish_compress(c);
  s->finished = true;
}

inline void read_back(const uint8_t *jpeg, size_t size, uint32_t width, uint32_t height) {
  static strict_reader r;
  jpeg_decompressor *d = strict_create(&r);
  jpeg_memory_src(d, jpeg, size);
  jpeg_read_header(d, 1);
  if (d->image_width != width || d->image_height != height) __builtin_trap();
  strict_read_rows(&r);
  strict_finish(&r);
}

inline int reader_target(const uint8_t *data, size_t size, image_reader *(*make)(jpeg_compressor *)) {
  static reader_session s;
  std::memset(&s, 0, sizeof(s));
  s.file = open_bytes(data, size);
  if (s.file == nullptr) return 0;
  install(&s.errors);
  adapter_install_messages(&s.errors.pub);
  s.c.error_handler = &s.errors.pub;
  read_and_compress(&s, make);
  uint32_t width = s.c.image_width, height = s.c.image_height;
  if (setjmp(s.errors.jump) == 0) jpeg_destroy_compress(&s.c);
  std::fclose(s.file);
  if (s.finished) read_back(s.out, s.out_size, width, height);
  jpeg_memory_free(s.out);
  return 0;
}

}  // namespace fuzz

#endif
