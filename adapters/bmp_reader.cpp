// Reader of uncompressed BMP files: 8-bit colour-mapped or 24-bit pixels,
// under the OS/2 (12-byte) or Windows (40- or 64-byte) info header. BMP rows
// are stored bottom-up, so the first read_rows call copies the whole pixel
// area into a virtual array and rows are then handed out from its end.
#include "adapters/adapter_io.h"

using namespace tessera;

namespace {

// Every palette is allocated at this size whatever count the file gives, so any 8-bit index from 0
// to 255 lands inside it.
constexpr int PALETTE_ENTRIES = 256;

// pub comes first so impl_of can turn the image_reader pointer given out by jinit_read_bmp back
// into the full record.
struct bmp_reader {
  image_reader pub;
  jpeg_compressor *compressor;
  sample_array palette;           // rows red, green, blue; 256 entries
  virt_sample_array image_buffer; // the pixel area as stored, bottom row first
  uint32_t source_row;            // stored row delivered last; counts down
  uint32_t row_width;             // stored bytes per row, padding included
  int bits_per_pixel;
  uint32_t width, height;         // as the header gave them; the buffers' sizes
};

bmp_reader *impl_of(image_reader *reader) { return reinterpret_cast<bmp_reader *>(reader); }

// Steps source_row down before reading. After preload_image sets it to height, the first call
// therefore yields stored row height - 1, which is the image's top row. The final 0, against the 1
// used in preload_image, marks this as a read of rows already filled.
sample_row next_stored_row(jpeg_compressor *compressor, bmp_reader *r) {
  r->source_row--;
  return compressor->memory->access_virtual_sample_array(
      common_of(compressor), r->image_buffer, r->source_row, 1, 0)[0];
}

// Indexes beyond the entries the file gave land on the zero-filled rest of
// the 256-entry palette, so they come out black.
uint32_t read_mapped_row(jpeg_compressor *compressor, image_reader *reader) {
  bmp_reader *r = impl_of(reader);
  const sample *in = next_stored_row(compressor, r);
  // reader->buffer holds width * 3 samples, one RGB triple per pixel; each stored byte is an index
  // into the palette rows.
  sample *out = reader->buffer[0];
  const sample *red = r->palette[0], *green = r->palette[1], *blue = r->palette[2];
  for (uint32_t x = 0; x < r->width; x++, out += 3) {
    sample t = in[x];
    out[0] = red[t];
    out[1] = green[t];
    out[2] = blue[t];
  }
  return 1;
}

uint32_t read_bgr_row(jpeg_compressor *compressor, image_reader *reader) {
  bmp_reader *r = impl_of(reader);
  const sample *in = next_stored_row(compressor, r);
  sample *out = reader->buffer[0];
  // Stored pixels are blue, green, red; swapping bytes 0 and 2 gives the RGB order that begin_read
  // declared to the compressor.
  for (uint32_t x = 0; x < r->width; x++, in += 3, out += 3) {
    out[0] = in[2];
    out[1] = in[1];
    out[2] = in[0];
  }
  return 1;
}

// First read_rows call: the whole pixel area into the virtual array.
uint32_t preload_image(jpeg_compressor *compressor, image_reader *reader) {
  bmp_reader *r = impl_of(reader);
  jpeg_common *common = common_of(compressor);
  adapter_progress_monitor *progress = adapter_progress(common);
  // Rows come in file order, bottom row first, and go to virtual rows 0 upward, so virtual row
  // height - 1 holds the image's top row. Each read takes row_width bytes, padding included, which
  // leaves the file position at the start of the next row.
  for (uint32_t row = 0; row < r->height; row++) {
    report_rows(progress, common, row, r->height);
    sample_row target =
        compressor->memory->access_virtual_sample_array(common, r->image_buffer, row, 1, 1)[0];
    read_bytes_or_fail(compressor, reader->image_file, target, r->row_width);
  }
  // Matches the extra_passes_total increment made in begin_read.
  if (progress != nullptr) progress->extra_passes_done++;

  // From here on read_rows goes straight to the per-row converter, so this preload runs only once.
  if (r->bits_per_pixel == 8)
    reader->read_rows = read_mapped_row;
  else if (r->bits_per_pixel == 24)
    reader->read_rows = read_bgr_row;
  else
    fail(compressor, ADAPTER_MSG_BMP_BIT_DEPTH);
  r->source_row = r->height;
  // The first call must itself deliver a row, so it hands over to the converter just installed.
  return reader->read_rows(compressor, reader);
}

void begin_read(jpeg_compressor *compressor, image_reader *reader) {
  bmp_reader *r = impl_of(reader);
  FILE *file = reader->image_file;

  uint8_t file_header[14];
  read_bytes_or_fail(compressor, file, file_header, sizeof(file_header));
  if (file_header[0] != 'B' || file_header[1] != 'M') fail(compressor, ADAPTER_MSG_BMP_SIGNATURE);
  // Bytes 10 to 13 of the 14-byte file header give where the pixel data starts, counted from the
  // start of the file.
  uint32_t data_offset = get_le32(file_header + 10);

  uint8_t info[64];
  read_bytes_or_fail(compressor, file, info, 4);
  // The info header's first 4 bytes give its own size; bounding that size to 12..64 keeps the
  // second read inside info.
  uint32_t header_size = get_le32(info);
  if (header_size < 12 || header_size > 64) fail(compressor, ADAPTER_MSG_BMP_BAD_HEADER);
  read_bytes_or_fail(compressor, file, info + 4, header_size - 4);

  int64_t width, height;
  uint32_t planes, bits;
  int entry_size = 0;
  int64_t entries_used = 0;
  // OS/2 headers hold unsigned 16-bit dimensions and no colour count, so entries_used stays 0 and
  // all 256 three-byte palette entries are read.
  if (header_size == 12) {
    width = get_le16(info + 4);
    height = get_le16(info + 6);
    planes = get_le16(info + 8);
    bits = get_le16(info + 10);
    if (bits == 8) {
      trace(compressor, 1, ADAPTER_MSG_BMP_TRACE_OS2_8, width, height);
      entry_size = 3;
    } else if (bits == 24) {
      trace(compressor, 1, ADAPTER_MSG_BMP_TRACE_OS2_24, width, height);
    } else {
      fail(compressor, ADAPTER_MSG_BMP_BIT_DEPTH);
    }
    if (planes != 1) fail(compressor, ADAPTER_MSG_BMP_PLANES);
  } else if (header_size == 40 || header_size == 64) {
    // Windows dimensions are signed 32-bit values. A negative height, which marks a top-down file,
    // fails the dimension check below.
    width = static_cast<int32_t>(get_le32(info + 4));
    height = static_cast<int32_t>(get_le32(info + 8));
    planes = get_le16(info + 12);
    bits = get_le16(info + 14);
    uint32_t compression = get_le32(info + 16);
    int32_t x_per_metre = static_cast<int32_t>(get_le32(info + 24));
    int32_t y_per_metre = static_cast<int32_t>(get_le32(info + 28));
    // Colours used; zero or a negative value selects the full 256 entries below.
    entries_used = static_cast<int32_t>(get_le32(info + 32));
    if (bits == 8) {
      trace(compressor, 1, ADAPTER_MSG_BMP_TRACE_WIN8, width, height);
      entry_size = 4;
    } else if (bits == 24) {
      trace(compressor, 1, ADAPTER_MSG_BMP_TRACE_WIN24, width, height);
    } else {
      fail(compressor, ADAPTER_MSG_BMP_BIT_DEPTH);
    }
    if (planes != 1) fail(compressor, ADAPTER_MSG_BMP_PLANES);
    if (compression != 0) fail(compressor, ADAPTER_MSG_BMP_COMPRESSED);
    if (x_per_metre > 0 && y_per_metre > 0) {
      // Dots per centimetre; the fields hold 16 bits, so clamp, never wrap.
      compressor->density_unit = 2;
      // For example, 2835 pixels per metre becomes 28 dots per centimetre, since the integer
      // division truncates.
      compressor->x_density = static_cast<uint16_t>(x_per_metre / 100 > 65535 ? 65535 : x_per_metre / 100);
      compressor->y_density = static_cast<uint16_t>(y_per_metre / 100 > 65535 ? 65535 : y_per_metre / 100);
    }
  } else {
    fail(compressor, ADAPTER_MSG_BMP_BAD_HEADER);
  }
  // Zero, negative (top-down) and oversized dimensions are refused before
  // any buffer is sized from them.
  if (width <= 0 || height <= 0 || width > DIMENSION_LIMIT || height > DIMENSION_LIMIT)
    fail(compressor, ADAPTER_MSG_BMP_BAD_HEADER);
  r->bits_per_pixel = static_cast<int>(bits);
  r->width = static_cast<uint32_t>(width);
  r->height = static_cast<uint32_t>(height);

  // Counts the bytes between the info header and the pixel data, less the palette. For an 8-bit
  // Windows file with offset 1078: 1078 - 40 - 14 = 1024, and subtracting 256 * 4 leaves a gap of
  // 0.
  int64_t gap = int64_t{data_offset} - header_size - 14;
  if (entry_size != 0) {
    int64_t entries = entries_used <= 0 ? PALETTE_ENTRIES : entries_used;
    // A count over 256 would not fit the fixed 256-entry palette.
    if (entries > PALETTE_ENTRIES) fail(compressor, ADAPTER_MSG_BMP_PALETTE_COUNT);
    r->palette = compressor->memory->alloc_sample_array(common_of(compressor), POOL_IMAGE,
                                                        PALETTE_ENTRIES, 3);
    for (int row = 0; row < 3; row++) std::memset(r->palette[row], 0, PALETTE_ENTRIES);
    for (int64_t i = 0; i < entries; i++) {
      // Each file entry is stored as blue, green, red (plus a fourth reserved byte in Windows
      // files); the palette rows are filled as red 0, green 1, blue 2.
      r->palette[2][i] = static_cast<sample>(read_byte_or_fail(compressor, file));
      r->palette[1][i] = static_cast<sample>(read_byte_or_fail(compressor, file));
      r->palette[0][i] = static_cast<sample>(read_byte_or_fail(compressor, file));
      if (entry_size == 4) read_byte_or_fail(compressor, file);
    }
    gap -= entries * entry_size;
  }
  // A negative gap means the palette or header runs past the stated data offset. A positive gap is
  // skipped byte by byte, so the pixel data is read from the offset.
  if (gap < 0) fail(compressor, ADAPTER_MSG_BMP_BAD_HEADER);
  for (int64_t i = 0; i < gap; i++) read_byte_or_fail(compressor, file);

  // Rows are padded to a multiple of 4 bytes. 5 pixels at 24 bits give 15 data bytes and a 16-byte
  // row; at 8 bits they give 5 data bytes and an 8-byte row.
  size_t data_bytes = static_cast<size_t>(width) * (bits == 24 ? 3 : 1);
  r->row_width = static_cast<uint32_t>((data_bytes + 3) & ~size_t{3});
  // One sample per stored byte and one row per stored row, so each file row copies in whole.
  r->image_buffer = compressor->memory->request_virtual_sample_array(
      common_of(compressor), POOL_IMAGE, 0, r->row_width, static_cast<uint32_t>(height), 1);
  // Installed here and replaced on its first call; the extra pass it reads is announced to the
  // progress monitor.
  reader->read_rows = preload_image;
  if (adapter_progress_monitor *progress = adapter_progress(common_of(compressor)))
    progress->extra_passes_total++;
  // The output row is RGB whatever the stored depth, so it needs three samples per pixel.
  reader->buffer = compressor->memory->alloc_sample_array(
      common_of(compressor), POOL_IMAGE, static_cast<uint32_t>(width) * 3, 1);
  reader->buffer_rows = 1;

  compressor->input_color_space = CS_RGB;
  compressor->input_component_count = 3;
  compressor->data_precision = 8;
  compressor->image_width = static_cast<uint32_t>(width);
  compressor->image_height = static_cast<uint32_t>(height);
}

void end_read(jpeg_compressor *, image_reader *) {}

}  // namespace

// The zeroing leaves read_rows unset until begin_read installs preload_image, so begin_read must
// run before any row is read.
extern "C" TESSERA_API image_reader *jinit_read_bmp(jpeg_compressor *compressor) {
  bmp_reader *r = alloc_small<bmp_reader>(compressor, POOL_IMAGE);
  std::memset(r, 0, sizeof(*r));
  r->pub.begin_read = begin_read;
  r->pub.end_read = end_read;
  r->compressor = compressor;
  return &r->pub;
}
