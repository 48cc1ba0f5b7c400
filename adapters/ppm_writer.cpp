// Writer of binary PGM (grayscale) and PPM (RGB) files with maxval 255.
// Quantized output is written as the colours of the map, never as indexes.
#include "adapters/adapter_io.h"
#include "adapters/image_writers.h"

using namespace tessera;

namespace {

struct ppm_writer {
  image_writer pub;
  uint8_t *io_buffer;     // the row as written to the file
  sample_row direct_row;  // io_buffer itself, when the decompressor fills it
  size_t io_buffer_size;  // bytes per file row
};

ppm_writer *impl_of(image_writer *writer) { return reinterpret_cast<ppm_writer *>(writer); }

void write_row(image_writer *writer) {
  ppm_writer *w = impl_of(writer);
  // A failed write shows in the stream's error flag, checked at the end.
  std::fwrite(w->io_buffer, 1, w->io_buffer_size, writer->image_file);
}

void write_direct(jpeg_decompressor *, image_writer *writer, uint32_t) { write_row(writer); }

void write_demapped_rgb(jpeg_decompressor *decompressor, image_writer *writer, uint32_t) {
  ppm_writer *w = impl_of(writer);
  const sample *in = writer->buffer[0];
  uint8_t *out = w->io_buffer;
  const sample *red = decompressor->colormap[0], *green = decompressor->colormap[1],
               *blue = decompressor->colormap[2];
  for (uint32_t x = 0; x < decompressor->output_width; x++, out += 3) {
    sample k = in[x];
    out[0] = red[k];
    out[1] = green[k];
    out[2] = blue[k];
  }
  write_row(writer);
}

void write_demapped_gray(jpeg_decompressor *decompressor, image_writer *writer, uint32_t) {
  ppm_writer *w = impl_of(writer);
  const sample *in = writer->buffer[0];
  const sample *gray = decompressor->colormap[0];
  for (uint32_t x = 0; x < decompressor->output_width; x++) w->io_buffer[x] = gray[in[x]];
  write_row(writer);
}

void begin_write(jpeg_decompressor *decompressor, image_writer *writer) {
  char kind;
  if (decompressor->output_color_space == CS_GRAYSCALE)
    kind = '5';
  else if (decompressor->output_color_space == CS_RGB)
    kind = '6';
  else
    fail(decompressor, ADAPTER_MSG_PPM_OUT_COLORSPACE);
  std::fprintf(writer->image_file, "P%c\n%lu %lu\n%d\n", kind,
               static_cast<unsigned long>(decompressor->output_width),
               static_cast<unsigned long>(decompressor->output_height), 255);
}

void end_write(jpeg_decompressor *decompressor, image_writer *writer) {
  flush_or_fail(decompressor, writer->image_file);
}

}  // namespace

namespace tessera {

image_writer *make_ppm_writer(jpeg_decompressor *decompressor, output_dimension_step dimensions) {
  ppm_writer *w = alloc_small<ppm_writer>(decompressor, POOL_IMAGE);
  std::memset(w, 0, sizeof(*w));
  w->pub.begin_write = begin_write;
  w->pub.end_write = end_write;
  dimensions(decompressor);

  jpeg_common *common = common_of(decompressor);
  w->io_buffer_size =
      size_t{decompressor->output_width} * static_cast<size_t>(decompressor->output_color_components);
  w->io_buffer = alloc_small<uint8_t>(decompressor, POOL_IMAGE, w->io_buffer_size);
  if (decompressor->quantize_colors) {
    // The decompressor writes colormap indexes; they are mapped per row.
    w->pub.buffer = decompressor->memory->alloc_sample_array(
        common, POOL_IMAGE,
        decompressor->output_width * static_cast<uint32_t>(decompressor->output_components), 1);
    w->pub.write_rows = decompressor->output_color_space == CS_GRAYSCALE ? write_demapped_gray
                                                                          : write_demapped_rgb;
  } else {
    // The decompressor writes straight into the I/O buffer.
    w->direct_row = w->io_buffer;
    w->pub.buffer = alloc_small<sample_row>(decompressor, POOL_IMAGE, 1);
    w->pub.buffer[0] = w->direct_row;
    w->pub.write_rows = write_direct;
  }
  w->pub.buffer_rows = 1;
  return &w->pub;
}

}  // namespace tessera

extern "C" TESSERA_API image_writer *jinit_write_ppm(jpeg_decompressor *decompressor) {
  return make_ppm_writer(decompressor, jpeg_calc_output_dimensions);
}
