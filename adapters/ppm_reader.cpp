// Reader of Netpbm PGM and PPM files, text (P2, P3) and binary (P5, P6),
// with maximum sample values up to 65535.
#include "adapters/adapter_io.h"

using namespace tessera;

namespace {

struct ppm_reader {
  image_reader pub;
  uint8_t *io_buffer;      // one file row of binary pixel data
  sample_row raw_row;      // io_buffer itself, when it is the delivered row
  size_t io_buffer_size;   // bytes per file row
  sample *sample_map;      // maxval + 1 entries, file value to 8-bit sample
  uint32_t maxval;
  size_t samples_per_row;  // as the header gave it; the buffer's size
};

ppm_reader *impl_of(image_reader *reader) { return reinterpret_cast<ppm_reader *>(reader); }

bool is_blank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// An unsigned decimal number; the character that ends it is consumed.
// Saturates instead of wrapping, so no long digit run can pass for a small
// value.
uint32_t read_text_number(jpeg_compressor *compressor, FILE *file) {
  int c;
  do {
    c = text_getc(file);
    if (c == EOF) fail(compressor, MSG_INPUT_EOF);
  } while (is_blank(c));
  if (c < '0' || c > '9') fail(compressor, ADAPTER_MSG_PPM_NOT_NUMBER);
  uint32_t value = static_cast<uint32_t>(c - '0');
  while ((c = text_getc(file)) >= '0' && c <= '9') {
    uint32_t digit = static_cast<uint32_t>(c - '0');
    value = value > (UINT32_MAX - digit) / 10 ? UINT32_MAX : value * 10 + digit;
  }
  return value;
}

// Maps one file value, refusing values the header said cannot occur.
inline sample map_value(jpeg_compressor *compressor, const ppm_reader *r, uint32_t value) {
  if (value > r->maxval) fail(compressor, ADAPTER_MSG_PPM_SAMPLE_RANGE);
  return r->sample_map[value];
}

uint32_t read_text_row(jpeg_compressor *compressor, image_reader *reader) {
  ppm_reader *r = impl_of(reader);
  sample *out = reader->buffer[0];
  for (size_t i = 0; i < r->samples_per_row; i++)
    out[i] = map_value(compressor, r, read_text_number(compressor, reader->image_file));
  return 1;
}

uint32_t read_raw_row(jpeg_compressor *compressor, image_reader *reader) {
  ppm_reader *r = impl_of(reader);
  read_bytes_or_fail(compressor, reader->image_file, r->io_buffer, r->io_buffer_size);
  return 1;
}

uint32_t read_scaled_row(jpeg_compressor *compressor, image_reader *reader) {
  ppm_reader *r = impl_of(reader);
  read_bytes_or_fail(compressor, reader->image_file, r->io_buffer, r->io_buffer_size);
  sample *out = reader->buffer[0];
  for (size_t i = 0; i < r->io_buffer_size; i++)
    out[i] = map_value(compressor, r, r->io_buffer[i]);
  return 1;
}

// Two-byte samples come most significant byte first, as Netpbm defines.
uint32_t read_word_row(jpeg_compressor *compressor, image_reader *reader) {
  ppm_reader *r = impl_of(reader);
  read_bytes_or_fail(compressor, reader->image_file, r->io_buffer, r->io_buffer_size);
  sample *out = reader->buffer[0];
  const uint8_t *in = r->io_buffer;
  for (size_t i = 0; i < r->io_buffer_size / 2; i++, in += 2)
    out[i] = map_value(compressor, r, static_cast<uint32_t>(in[0]) << 8 | in[1]);
  return 1;
}

void begin_read(jpeg_compressor *compressor, image_reader *reader) {
  ppm_reader *r = impl_of(reader);
  FILE *file = reader->image_file;
  if (std::getc(file) != 'P') fail(compressor, ADAPTER_MSG_PPM_BAD_HEADER);
  int format = std::getc(file);
  if (format != '2' && format != '3' && format != '5' && format != '6')
    fail(compressor, ADAPTER_MSG_PPM_BAD_HEADER);

  uint32_t width = read_text_number(compressor, file);
  uint32_t height = read_text_number(compressor, file);
  uint32_t maxval = read_text_number(compressor, file);
  // Dimensions beyond the codec's limit are refused before anything is
  // sized from them; maxval must fit two bytes.
  if (width == 0 || height == 0 || maxval == 0 || width > DIMENSION_LIMIT ||
      height > DIMENSION_LIMIT || maxval > 65535)
    fail(compressor, ADAPTER_MSG_PPM_BAD_HEADER);

  bool gray = format == '2' || format == '5';
  bool binary = format == '5' || format == '6';
  int components = gray ? 1 : 3;
  compressor->data_precision = 8;
  compressor->image_width = width;
  compressor->image_height = height;
  compressor->input_component_count = components;
  compressor->input_color_space = gray ? CS_GRAYSCALE : CS_RGB;
  int code = format == '2'   ? ADAPTER_MSG_PPM_TRACE_TEXT_GRAY
             : format == '3' ? ADAPTER_MSG_PPM_TRACE_TEXT_RGB
             : format == '5' ? ADAPTER_MSG_PPM_TRACE_RAW_GRAY
                             : ADAPTER_MSG_PPM_TRACE_RAW_RGB;
  trace(compressor, 1, code, width, height);

  r->maxval = maxval;
  size_t samples_per_row = size_t{width} * static_cast<size_t>(components);
  r->samples_per_row = samples_per_row;
  bool direct = binary && maxval == 255;
  if (binary) {
    r->io_buffer_size = samples_per_row * (maxval > 255 ? 2 : 1);
    r->io_buffer = alloc_small<uint8_t>(compressor, POOL_IMAGE, r->io_buffer_size);
    reader->read_rows = maxval > 255 ? read_word_row : direct ? read_raw_row : read_scaled_row;
  } else {
    reader->read_rows = read_text_row;
  }
  if (direct) {
    // The compressor reads the file row straight from the I/O buffer.
    r->raw_row = r->io_buffer;
    reader->buffer = alloc_small<sample_row>(compressor, POOL_IMAGE, 1);
    reader->buffer[0] = r->raw_row;
  } else {
    reader->buffer = compressor->memory->alloc_sample_array(
        common_of(compressor), POOL_IMAGE, static_cast<uint32_t>(samples_per_row), 1);
    r->sample_map = alloc_small<sample>(compressor, POOL_IMAGE, size_t{maxval} + 1);
    uint64_t half = maxval / 2;
    for (uint64_t v = 0; v <= maxval; v++)
      r->sample_map[v] = static_cast<sample>((v * 255 + half) / maxval);
  }
  reader->buffer_rows = 1;
}

void end_read(jpeg_compressor *, image_reader *) {}

}  // namespace

extern "C" TESSERA_API image_reader *jinit_read_ppm(jpeg_compressor *compressor) {
  ppm_reader *r = alloc_small<ppm_reader>(compressor, POOL_IMAGE);
  std::memset(r, 0, sizeof(*r));
  r->pub.begin_read = begin_read;
  r->pub.end_read = end_read;
  return &r->pub;
}
