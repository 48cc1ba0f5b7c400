// Writer of uncompressed Targa files: 8-bit grayscale, 8-bit colour-mapped
// with a 24-bit map, or 24-bit true colour, rows top-down as they arrive.
#include "adapters/adapter_io.h"
#include "adapters/image_writers.h"

using namespace tessera;

namespace {

// The colormap is capped at 256 entries; a larger colormap_size is refused in begin_write, and the
// on-stack map buffer there is sized from this.
constexpr int MAP_ENTRIES = 256;

// impl_of casts an image_writer pointer to this type, so pub must stay the first member.
struct targa_writer {
  image_writer pub;
  uint8_t *io_buffer;       // the row as written to the file
  uint32_t io_buffer_size;  // output_width * output_components
};

targa_writer *impl_of(image_writer *writer) { return reinterpret_cast<targa_writer *>(writer); }

void write_row(image_writer *writer) {
  targa_writer *w = impl_of(writer);
  // A failed write shows in the stream's error flag, checked at the end.
  std::fwrite(w->io_buffer, 1, w->io_buffer_size, writer->image_file);
}

// Used for plain grayscale and for colour-mapped RGB, where the decompressor's colormap indexes
// are stored unchanged as the file's pixel bytes.
void copy_row(jpeg_decompressor *, image_writer *writer, uint32_t) {
  targa_writer *w = impl_of(writer);
  std::memcpy(w->io_buffer, writer->buffer[0], w->io_buffer_size);
  write_row(writer);
}

// Targa has no colour-mapped grayscale here: indexes become gray values.
void demap_gray_row(jpeg_decompressor *decompressor, image_writer *writer, uint32_t) {
  targa_writer *w = impl_of(writer);
  const sample *in = writer->buffer[0];
  const sample *gray = decompressor->colormap[0];
  for (uint32_t x = 0; x < decompressor->output_width; x++) w->io_buffer[x] = gray[in[x]];
  write_row(writer);
}

// Targa stores true colour blue first, so an RGB triple (10, 20, 30) is written as 30, 20, 10.
void bgr_row(jpeg_decompressor *decompressor, image_writer *writer, uint32_t) {
  targa_writer *w = impl_of(writer);
  const sample *in = writer->buffer[0];
  uint8_t *out = w->io_buffer;
  for (uint32_t x = 0; x < decompressor->output_width; x++, in += 3, out += 3) {
    out[0] = in[2];
    out[1] = in[1];
    out[2] = in[0];
  }
  write_row(writer);
}

// Fills the 18-byte header and chooses write_rows from the colour space and quantization, so it
// must run before any row is written.
void begin_write(jpeg_decompressor *decompressor, image_writer *writer) {
  uint8_t header[18] = {};
  int map_length = 0;
  if (decompressor->output_color_space == CS_GRAYSCALE) {
    // Image type 3, uncompressed grayscale, 8 bits per pixel.
    header[2] = 3;
    header[16] = 8;
    writer->write_rows = decompressor->quantize_colors ? demap_gray_row : copy_row;
  } else if (decompressor->output_color_space == CS_RGB && decompressor->quantize_colors) {
    // Colour-mapped output: map type 1, image type 1, the map length at byte 5, and 24-bit map
    // entries.
    map_length = decompressor->colormap_size;
    if (map_length > MAP_ENTRIES) fail(decompressor, ADAPTER_MSG_TOO_MANY_COLORS, map_length);
    header[1] = 1;
    header[2] = 1;
    put_le16(header + 5, static_cast<uint32_t>(map_length));
    header[7] = 24;
    header[16] = 8;
    writer->write_rows = copy_row;
  } else if (decompressor->output_color_space == CS_RGB) {
    header[2] = 2;
    header[16] = 24;
    writer->write_rows = bgr_row;
  } else {
    fail(decompressor, ADAPTER_MSG_TGA_OUT_COLORSPACE);
  }
  // Width and height go in 16-bit little-endian fields.
  put_le16(header + 12, decompressor->output_width & 0xFFFF);
  put_le16(header + 14, decompressor->output_height & 0xFFFF);
  header[17] = 0x20;  // top-left origin: rows go top to bottom
  if (std::fwrite(header, 1, sizeof(header), writer->image_file) != sizeof(header))
    fail(decompressor, MSG_FILE_WRITE);

  // Each entry is written blue, green, red, matching the 24-bit entry layout; the check above
  // keeps map_length within the 768-byte buffer.
  if (map_length > 0) {
    uint8_t map[MAP_ENTRIES * 3];
    for (int i = 0; i < map_length; i++) {
      map[3 * i] = decompressor->colormap[2][i];
      map[3 * i + 1] = decompressor->colormap[1][i];
      map[3 * i + 2] = decompressor->colormap[0][i];
    }
    std::fwrite(map, 1, static_cast<size_t>(map_length) * 3, writer->image_file);
  }
}

void end_write(jpeg_decompressor *decompressor, image_writer *writer) {
  flush_or_fail(decompressor, writer->image_file);
}

}  // namespace

namespace tessera {

image_writer *make_targa_writer(jpeg_decompressor *decompressor,
                                output_dimension_step dimensions) {
  targa_writer *w = alloc_small<targa_writer>(decompressor, POOL_IMAGE);
  std::memset(w, 0, sizeof(*w));
  w->pub.begin_write = begin_write;
  w->pub.end_write = end_write;
  // output_width and output_components are only valid after this step, so it runs before any size
  // is computed.
  dimensions(decompressor);
  // The product is formed in 64 bits so that it cannot wrap before the check against UINT32_MAX.
  uint64_t row_bytes =
      uint64_t{decompressor->output_width} * static_cast<uint64_t>(decompressor->output_components);
  if (row_bytes > UINT32_MAX) fail(decompressor, MSG_WIDTH_OVERFLOW);
  w->io_buffer_size = static_cast<uint32_t>(row_bytes);
  w->io_buffer = alloc_small<uint8_t>(decompressor, POOL_IMAGE, w->io_buffer_size);
  // The sample row has io_buffer_size entries, the same count the row writers copy or convert.
  w->pub.buffer = decompressor->memory->alloc_sample_array(common_of(decompressor), POOL_IMAGE,
                                                           w->io_buffer_size, 1);
  w->pub.buffer_rows = 1;
  return &w->pub;
}

}  // namespace tessera

// Uses the library's own output-dimension calculation as the sizing step.
extern "C" TESSERA_API image_writer *jinit_write_targa(jpeg_decompressor *decompressor) {
  return make_targa_writer(decompressor, jpeg_calc_output_dimensions);
}
