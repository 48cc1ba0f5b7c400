// Reader of Targa files: colour-mapped, true-colour (15/16, 24, 32 bits) and
// grayscale images, plain or run-length coded, stored either way up. A
// bottom-up file goes through a virtual array first.
#include "adapters/adapter_io.h"

using namespace tessera;

namespace {

constexpr int MAP_ENTRIES = 256;

// v * 255 / 31 rounded to nearest: 5-bit channels widened to 8 bits.
constexpr sample five_to_eight[32] = {0,   8,   16,  25,  33,  41,  49,  58,  66,  74,  82,
                                      90,  99,  107, 115, 123, 132, 140, 148, 156, 165, 173,
                                      181, 189, 197, 206, 214, 222, 230, 239, 247, 255};

struct targa_reader;
using fetch_step = void (*)(targa_reader *r);
using row_step = uint32_t (*)(jpeg_compressor *compressor, image_reader *reader);

struct targa_reader {
  image_reader pub;
  jpeg_compressor *compressor;
  sample_array palette;           // rows red, green, blue; 256 entries, or null
  virt_sample_array image_buffer; // bottom-up files: converted rows in file order
  uint32_t rows_delivered;
  fetch_step fetch_pixel;
  uint8_t pixel_bytes[4];         // the pixel read last, in file byte order
  int bytes_per_pixel;
  int literal_left;               // pixels left in the current literal packet
  int repeat_left;                // copies of the last pixel still to deliver
  row_step row_converter;
  uint32_t width, height;         // as the header gave them; the buffers' sizes
};

targa_reader *impl_of(image_reader *reader) { return reinterpret_cast<targa_reader *>(reader); }

// The image data must be complete: a file that ends inside it is refused
// rather than padded with made-up pixels.
void fetch_plain_pixel(targa_reader *r) {
  for (int i = 0; i < r->bytes_per_pixel; i++)
    r->pixel_bytes[i] = static_cast<uint8_t>(read_byte_or_fail(r->compressor, r->pub.image_file));
}

// Packets may run on from one row into the next; a packet that runs past
// the last row is simply not read further.
void fetch_rle_pixel(targa_reader *r) {
  if (r->repeat_left > 0) {
    r->repeat_left--;
    return;
  }
  if (--r->literal_left < 0) {
    int header = read_byte_or_fail(r->compressor, r->pub.image_file);
    if (header & 0x80) {
      r->repeat_left = header & 0x7F;
      r->literal_left = 0;
    } else {
      r->literal_left = header & 0x7F;
    }
  }
  fetch_plain_pixel(r);
}

uint32_t convert_gray_row(jpeg_compressor *, image_reader *reader) {
  targa_reader *r = impl_of(reader);
  sample *out = reader->buffer[0];
  for (uint32_t x = 0; x < r->width; x++) {
    r->fetch_pixel(r);
    out[x] = r->pixel_bytes[0];
  }
  return 1;
}

// The palette always has 256 entries, those beyond the file's map zero, so
// every index lands inside it.
uint32_t convert_mapped_row(jpeg_compressor *, image_reader *reader) {
  targa_reader *r = impl_of(reader);
  sample *out = reader->buffer[0];
  for (uint32_t x = 0; x < r->width; x++, out += 3) {
    r->fetch_pixel(r);
    sample t = r->pixel_bytes[0];
    out[0] = r->palette[0][t];
    out[1] = r->palette[1][t];
    out[2] = r->palette[2][t];
  }
  return 1;
}

uint32_t convert_16bit_row(jpeg_compressor *, image_reader *reader) {
  targa_reader *r = impl_of(reader);
  sample *out = reader->buffer[0];
  for (uint32_t x = 0; x < r->width; x++, out += 3) {
    r->fetch_pixel(r);
    uint32_t w = get_le16(r->pixel_bytes);
    out[0] = five_to_eight[(w >> 10) & 31];
    out[1] = five_to_eight[(w >> 5) & 31];
    out[2] = five_to_eight[w & 31];
  }
  return 1;
}

uint32_t convert_bgr_row(jpeg_compressor *, image_reader *reader) {
  targa_reader *r = impl_of(reader);
  sample *out = reader->buffer[0];
  for (uint32_t x = 0; x < r->width; x++, out += 3) {
    r->fetch_pixel(r);
    out[0] = r->pixel_bytes[2];
    out[1] = r->pixel_bytes[1];
    out[2] = r->pixel_bytes[0];
  }
  return 1;
}

uint32_t read_stored_row(jpeg_compressor *compressor, image_reader *reader) {
  targa_reader *r = impl_of(reader);
  uint32_t row = r->height - r->rows_delivered - 1;
  reader->buffer = compressor->memory->access_virtual_sample_array(
      common_of(compressor), r->image_buffer, row, 1, 0);
  r->rows_delivered++;
  return 1;
}

// First read_rows call of a bottom-up file: convert every row into the
// virtual array, then deliver them from the last one.
uint32_t preload_rows(jpeg_compressor *compressor, image_reader *reader) {
  targa_reader *r = impl_of(reader);
  jpeg_common *common = common_of(compressor);
  adapter_progress_monitor *progress = adapter_progress(common);
  for (uint32_t row = 0; row < r->height; row++) {
    report_rows(progress, common, row, r->height);
    reader->buffer =
        compressor->memory->access_virtual_sample_array(common, r->image_buffer, row, 1, 1);
    r->row_converter(compressor, reader);
  }
  if (progress != nullptr) progress->extra_passes_done++;
  reader->read_rows = read_stored_row;
  r->rows_delivered = 0;
  return read_stored_row(compressor, reader);
}

void begin_read(jpeg_compressor *compressor, image_reader *reader) {
  targa_reader *r = impl_of(reader);
  FILE *file = reader->image_file;
  uint8_t header[18];
  read_bytes_or_fail(compressor, file, header, sizeof(header));
  uint32_t id_length = header[0];
  uint32_t map_type = header[1];
  uint32_t image_type = header[2];
  uint32_t map_first = get_le16(header + 3);
  uint32_t map_length = get_le16(header + 5);
  uint32_t map_entry_bits = header[7];
  uint32_t width = get_le16(header + 12);
  uint32_t height = get_le16(header + 14);
  uint32_t pixel_bits = header[16] == 15 ? 16 : header[16];
  uint32_t descriptor = header[17];
  r->bytes_per_pixel = static_cast<int>(pixel_bits / 8);

  if (map_type > 1 || pixel_bits < 8 || pixel_bits > 32 || (pixel_bits & 7) != 0 ||
      (descriptor & 0xC0) != 0)
    fail(compressor, ADAPTER_MSG_TGA_UNSUPPORTED);
  if (image_type > 8) {
    r->fetch_pixel = fetch_rle_pixel;
    r->literal_left = 0;
    r->repeat_left = 0;
    image_type -= 8;
  } else {
    r->fetch_pixel = fetch_plain_pixel;
  }

  color_space space = CS_RGB;
  int components = 3;
  switch (image_type) {
    case 1:
      if (r->bytes_per_pixel != 1 || map_type != 1) fail(compressor, ADAPTER_MSG_TGA_UNSUPPORTED);
      r->row_converter = convert_mapped_row;
      trace(compressor, 1, ADAPTER_MSG_TGA_TRACE_MAPPED, width, height);
      break;
    case 2:
      if (r->bytes_per_pixel == 2)
        r->row_converter = convert_16bit_row;
      else if (r->bytes_per_pixel == 3 || r->bytes_per_pixel == 4)
        r->row_converter = convert_bgr_row;
      else
        fail(compressor, ADAPTER_MSG_TGA_UNSUPPORTED);
      trace(compressor, 1, ADAPTER_MSG_TGA_TRACE_RGB, width, height);
      break;
    case 3:
      space = CS_GRAYSCALE;
      components = 1;
      if (r->bytes_per_pixel != 1) fail(compressor, ADAPTER_MSG_TGA_UNSUPPORTED);
      r->row_converter = convert_gray_row;
      trace(compressor, 1, ADAPTER_MSG_TGA_TRACE_GRAY, width, height);
      break;
    default:
      fail(compressor, ADAPTER_MSG_TGA_UNSUPPORTED);
  }
  // Empty and oversized images are refused before anything is sized.
  if (width == 0 || height == 0 || width > DIMENSION_LIMIT || height > DIMENSION_LIMIT)
    fail(compressor, ADAPTER_MSG_TGA_UNSUPPORTED);

  r->width = width;
  r->height = height;
  uint32_t samples_per_row = width * static_cast<uint32_t>(components);
  jpeg_common *common = common_of(compressor);
  if ((descriptor & 0x20) == 0) {
    r->image_buffer = compressor->memory->request_virtual_sample_array(
        common, POOL_IMAGE, 0, samples_per_row, height, 1);
    if (adapter_progress_monitor *progress = adapter_progress(common))
      progress->extra_passes_total++;
    reader->read_rows = preload_rows;
  } else {
    r->image_buffer = nullptr;
    reader->buffer =
        compressor->memory->alloc_sample_array(common, POOL_IMAGE, samples_per_row, 1);
    reader->read_rows = r->row_converter;
  }
  reader->buffer_rows = 1;

  for (uint32_t i = 0; i < id_length; i++) read_byte_or_fail(compressor, file);

  if (map_length > 0) {
    if (map_length > MAP_ENTRIES || map_first != 0) fail(compressor, ADAPTER_MSG_TGA_COLORMAP);
    if (map_entry_bits != 24) fail(compressor, ADAPTER_MSG_TGA_COLORMAP);
    r->palette = compressor->memory->alloc_sample_array(common, POOL_IMAGE, MAP_ENTRIES, 3);
    for (int row = 0; row < 3; row++) std::memset(r->palette[row], 0, MAP_ENTRIES);
    for (uint32_t i = 0; i < map_length; i++) {
      r->palette[2][i] = static_cast<sample>(read_byte_or_fail(compressor, file));
      r->palette[1][i] = static_cast<sample>(read_byte_or_fail(compressor, file));
      r->palette[0][i] = static_cast<sample>(read_byte_or_fail(compressor, file));
    }
  } else {
    if (map_type == 1) fail(compressor, ADAPTER_MSG_TGA_UNSUPPORTED);
    r->palette = nullptr;
  }

  compressor->input_color_space = space;
  compressor->input_component_count = components;
  compressor->data_precision = 8;
  compressor->image_width = width;
  compressor->image_height = height;
}

void end_read(jpeg_compressor *, image_reader *) {}

}  // namespace

extern "C" TESSERA_API image_reader *jinit_read_targa(jpeg_compressor *compressor) {
  targa_reader *r = alloc_small<targa_reader>(compressor, POOL_IMAGE);
  std::memset(r, 0, sizeof(*r));
  r->pub.begin_read = begin_read;
  r->pub.end_read = end_read;
  r->compressor = compressor;
  return &r->pub;
}
