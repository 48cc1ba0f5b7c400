// The colour-map file reader: any bytes as a GIF or PPM colour map, then,
// if the map is accepted, a small image decoded through it with the
// external-colormap quantizer.
#include "fuzz/fuzz_support.h"
#include "tessera/adapters.h"

namespace {

struct session {
  fuzz::error_handler errors;
  jpeg_decompressor d;
  FILE *file;
  sample *row;
};

// A 24x16 YCbCr image to map, made once by our encoder.
struct sample_file {
  uint8_t *data = nullptr;
  size_t size = 0;
  sample_file() {
    jpeg_error_handler errors;
    jpeg_compressor c;
    c.error_handler = jpeg_std_error(&errors);
    jpeg_create_compress(&c);
    jpeg_memory_dest(&c, &data, &size);
    c.image_width = 24;
    c.image_height = 16;
    c.input_component_count = 3;
    c.input_color_space = CS_RGB;
    jpeg_set_defaults(&c);
    jpeg_start_compress(&c, 1);
    uint8_t pixels[24 * 3];
    while (c.next_scanline < c.image_height) {
      for (int x = 0; x < 24 * 3; x++) pixels[x] = static_cast<uint8_t>(x * 11 + c.next_scanline * 17);
      sample_row row = pixels;
      jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
  }
  ~sample_file() { jpeg_memory_free(data); }
};

void run(session *s) {
  static const sample_file image;
  jpeg_decompressor *d = &s->d;
  if (setjmp(s->errors.jump)) return;
  jpeg_create_decompress(d);
  jpeg_memory_src(d, image.data, image.size);
  jpeg_read_header(d, 1);
  read_color_map(d, s->file);
  d->quantize_colors = 1;
  jpeg_start_decompress(d);
  s->row = static_cast<sample *>(std::malloc(d->output_width));
  while (d->output_scanline < d->output_height) {
    jpeg_read_scanlines(d, &s->row, 1);
    // Every index must name an entry of the map.
    for (uint32_t x = 0; x < d->output_width; x++)
      if (s->row[x] >= d->colormap_size) __builtin_trap();
  }
  jpeg_finish_decompress(d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static session s;
  std::memset(&s, 0, sizeof(s));
  s.file = fuzz::open_bytes(data, size);
  if (s.file == nullptr) return 0;
  fuzz::install(&s.errors);
  adapter_install_messages(&s.errors.pub);
  s.d.error_handler = &s.errors.pub;
  run(&s);
  if (setjmp(s.errors.jump) == 0) jpeg_destroy_decompress(&s.d);
  std::fclose(s.file);
  std::free(s.row);
  return 0;
}
