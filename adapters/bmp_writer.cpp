// Writer of uncompressed BMP files under the Windows (40-byte) or OS/2
// (12-byte) info header: 24-bit pixels for plain RGB output, 8-bit palette
// pixels for grayscale or quantized output. BMP stores rows bottom-up, so
// the image is kept in a virtual array and the file is written at the end.
#include "adapters/adapter_io.h"
#include "adapters/image_writers.h"

using namespace tessera;

namespace {

// An 8-bit file always carries a full 256-entry palette, with unused entries left zero.
constexpr int PALETTE_ENTRIES = 256;

// pub comes first so impl_of can recover this record from the image_writer pointer that
// make_bmp_writer returns.
struct bmp_writer {
  image_writer pub;
  jbool os2_format;
  jbool eight_bit;              // palette pixels rather than 24-bit ones
  virt_sample_array image_rows; // the image in file row layout, top row first
  uint32_t data_width;          // samples per image row
  uint32_t row_width;           // bytes per file row, a multiple of 4
  // Zero bytes appended after each row's data so that the row reaches row_width.
  int pad_bytes;
  // Index of the virtual row the next write_rows call fills; rows arrive top first.
  uint32_t next_row;
};

bmp_writer *impl_of(image_writer *writer) { return reinterpret_cast<bmp_writer *>(writer); }

// Opens the next row writable and advances, so rows land in arrival order; end_write reverses
// them.
sample *next_file_row(jpeg_decompressor *decompressor, bmp_writer *w) {
  sample *row = decompressor->memory->access_virtual_sample_array(
      common_of(decompressor), w->image_rows, w->next_row, 1, 1)[0];
  w->next_row++;
  return row;
}

void write_bgr_row(jpeg_decompressor *decompressor, image_writer *writer, uint32_t) {
  bmp_writer *w = impl_of(writer);
  sample *out = next_file_row(decompressor, w);
  const sample *in = writer->buffer[0];
  for (uint32_t x = 0; x < decompressor->output_width; x++, in += 3, out += 3) {
    out[0] = in[2];
    out[1] = in[1];
    out[2] = in[0];
  }
  // The padding keeps each stored row exactly row_width bytes, because end_write writes every row
  // whole.
  for (int i = 0; i < w->pad_bytes; i++) *out++ = 0;
}

void write_index_row(jpeg_decompressor *decompressor, image_writer *writer, uint32_t) {
  bmp_writer *w = impl_of(writer);
  sample *out = next_file_row(decompressor, w);
  // The buffer already holds one palette index per pixel, data_width bytes in all, so only the
  // padding is added.
  std::memcpy(out, writer->buffer[0], w->data_width);
  std::memset(out + w->data_width, 0, static_cast<size_t>(w->pad_bytes));
}

void begin_write(jpeg_decompressor *, image_writer *) {}

void write_block(jpeg_decompressor *decompressor, FILE *file, const uint8_t *bytes, size_t count) {
  if (std::fwrite(bytes, 1, count, file) != count) fail(decompressor, MSG_FILE_WRITE);
}

void end_write(jpeg_decompressor *decompressor, image_writer *writer) {
  bmp_writer *w = impl_of(writer);
  FILE *file = writer->image_file;
  // Header sizes: a Windows 8-bit file has 14 + 40 + 256 * 4 = 1078 bytes and a 24-bit one 14 + 40
  // = 54. OS/2 uses 3-byte entries and a 12-byte info header, giving 14 + 12 + 768 = 794.
  int entries = w->eight_bit ? PALETTE_ENTRIES : 0;
  int entry_size = w->os2_format ? 3 : 4;
  uint32_t info_size = w->os2_format ? 12 : 40;
  uint32_t header_size = 14 + info_size + static_cast<uint32_t>(entry_size * entries);
  // Creation made sure this fits 32 bits.
  uint32_t file_size = header_size + w->row_width * decompressor->output_height;

  uint8_t file_header[14] = {'B', 'M'};
  put_le32(file_header + 2, file_size);
  put_le32(file_header + 10, header_size);
  write_block(decompressor, file, file_header, sizeof(file_header));

  uint8_t info[40] = {};
  put_le32(info, info_size);
  if (w->os2_format) {
    // OS/2 dimension fields are 16 bits wide, so the dimensions are masked to fit.
    put_le16(info + 4, decompressor->output_width & 0xFFFF);
    put_le16(info + 6, decompressor->output_height & 0xFFFF);
    put_le16(info + 8, 1);
    put_le16(info + 10, w->eight_bit ? 8 : 24);
  } else {
    put_le32(info + 4, decompressor->output_width);
    put_le32(info + 8, decompressor->output_height);
    put_le16(info + 12, 1);
    put_le16(info + 14, w->eight_bit ? 8 : 24);
    // Density is written only when it is given in dots per centimetre; for example, 28 becomes
    // 2800. Other units leave the fields zero.
    if (decompressor->density_unit == 2) {
      // Dots per centimetre become pixels per metre.
      put_le32(info + 24, uint32_t{decompressor->x_density} * 100);
      put_le32(info + 28, uint32_t{decompressor->y_density} * 100);
    }
    put_le32(info + 32, static_cast<uint32_t>(entries));
  }
  write_block(decompressor, file, info, info_size);

  if (w->eight_bit) {
    uint8_t palette[PALETTE_ENTRIES * 4] = {};
    int count = 0;
    // A quantized map is written as blue, green, red, plus a zero reserved byte in Windows format.
    // A one-component map repeats its single row in all three colours.
    if (decompressor->quantize_colors && decompressor->colormap != nullptr) {
      count = decompressor->colormap_size;
      if (count > PALETTE_ENTRIES) fail(decompressor, ADAPTER_MSG_TOO_MANY_COLORS, count);
      bool color = decompressor->output_color_components == 3;
      for (int i = 0; i < count; i++) {
        uint8_t *entry = palette + i * entry_size;
        entry[0] = decompressor->colormap[color ? 2 : 0][i];
        entry[1] = decompressor->colormap[color ? 1 : 0][i];
        entry[2] = decompressor->colormap[0][i];
      }
    } else {
      // Plain grayscale: the identity ramp.
      for (int i = 0; i < PALETTE_ENTRIES; i++) {
        uint8_t *entry = palette + i * entry_size;
        entry[0] = entry[1] = entry[2] = static_cast<uint8_t>(i);
      }
    }
    // The whole 256-entry table is written even when the map is smaller, which matches the entry
    // count put in the header.
    std::fwrite(palette, 1, static_cast<size_t>(PALETTE_ENTRIES * entry_size), file);
  }

  jpeg_common *common = common_of(decompressor);
  adapter_progress_monitor *progress = adapter_progress(common);
  // BMP stores the bottom row first, so written 0 takes virtual row height - 1. Each row goes out
  // whole, padding included.
  for (uint32_t written = 0; written < decompressor->output_height; written++) {
    report_rows(progress, common, written, decompressor->output_height);
    uint32_t row = decompressor->output_height - 1 - written;
    const sample *bytes = decompressor->memory->access_virtual_sample_array(
        common, w->image_rows, row, 1, 0)[0];
    std::fwrite(bytes, 1, w->row_width, file);
  }
  if (progress != nullptr) progress->extra_passes_done++;
  // Write errors from the row loop show up here through the stream's error flag.
  flush_or_fail(decompressor, file);
}

}  // namespace

namespace tessera {

image_writer *make_bmp_writer(jpeg_decompressor *decompressor, jbool is_os2,
                              output_dimension_step dimensions) {
  bmp_writer *w = alloc_small<bmp_writer>(decompressor, POOL_IMAGE);
  std::memset(w, 0, sizeof(*w));
  w->pub.begin_write = begin_write;
  w->pub.end_write = end_write;
  w->os2_format = is_os2 ? 1 : 0;
  // Grayscale or quantized RGB output becomes 8-bit palette pixels and plain RGB becomes 24-bit
  // pixels; any other colour space fails.
  if (decompressor->output_color_space == CS_GRAYSCALE ||
      (decompressor->output_color_space == CS_RGB && decompressor->quantize_colors)) {
    w->eight_bit = 1;
    w->pub.write_rows = write_index_row;
  } else if (decompressor->output_color_space == CS_RGB) {
    w->eight_bit = 0;
    w->pub.write_rows = write_bgr_row;
  } else {
    fail(decompressor, ADAPTER_MSG_BMP_OUT_COLORSPACE);
  }
  // Runs once the pixel format is chosen, so output_width and output_components are set before the
  // sizes below use them.
  dimensions(decompressor);

  // Computed in 64 bits so the size check cannot wrap. For example, 1001 pixels of 3 components
  // give 3003 data bytes, a 3004-byte row and 1 pad byte.
  uint64_t data_width =
      uint64_t{decompressor->output_width} * static_cast<uint64_t>(decompressor->output_components);
  uint64_t row_width = (data_width + 3) & ~uint64_t{3};
  uint64_t entries = w->eight_bit ? PALETTE_ENTRIES : 0;
  uint64_t header_size = w->os2_format ? 14 + 12 + 3 * entries : 14 + 40 + 4 * entries;
  // The file size must fit the header's 32-bit field.
  if (header_size + row_width * decompressor->output_height > UINT32_MAX)
    fail(decompressor, ADAPTER_MSG_BMP_OUT_TOO_BIG);
  w->data_width = static_cast<uint32_t>(data_width);
  w->row_width = static_cast<uint32_t>(row_width);
  w->pad_bytes = static_cast<int>(row_width - data_width);

  jpeg_common *common = common_of(decompressor);
  // Holds the whole image until end_write, since the file's first row is the image's last.
  w->image_rows = decompressor->memory->request_virtual_sample_array(
      common, POOL_IMAGE, 0, w->row_width, decompressor->output_height, 1);
  w->next_row = 0;
  // The row loop in end_write counts as one extra pass for the progress monitor.
  if (adapter_progress_monitor *progress = adapter_progress(common))
    progress->extra_passes_total++;
  // The buffer is sized to row_width, which covers the data_width bytes each row copies from it.
  w->pub.buffer = decompressor->memory->alloc_sample_array(common, POOL_IMAGE, w->row_width, 1);
  w->pub.buffer_rows = 1;
  return &w->pub;
}

}  // namespace tessera

// Uses the decompressor's own dimension step; is_os2 selects the 12-byte info header.
extern "C" TESSERA_API image_writer *jinit_write_bmp(jpeg_decompressor *decompressor,
                                                     jbool is_os2) {
  return make_bmp_writer(decompressor, is_os2, jpeg_calc_output_dimensions);
}
