// Reads a colormap for quantized output from a file: the global colour
// table of a GIF file, or the distinct colours of a PPM image.
#include "adapters/adapter_io.h"

using namespace tessera;

namespace {

// The colormap has room for 256 colours; a 257th distinct colour fails in add_color.
constexpr int MAP_ENTRIES = 256;

// A colour not met before becomes the next entry; duplicates are dropped.
void add_color(jpeg_decompressor *decompressor, int red, int green, int blue) {
  sample_array map = decompressor->colormap;
  int count = decompressor->colormap_size;
  // A linear search of the entries so far, so a repeated colour costs one scan and adds nothing.
  for (int i = 0; i < count; i++)
    if (map[0][i] == red && map[1][i] == green && map[2][i] == blue) return;
  if (count >= MAP_ENTRIES) fail(decompressor, MSG_QUANT_MANY_COLORS, MAP_ENTRIES);
  map[0][count] = static_cast<sample>(red);
  map[1][count] = static_cast<sample>(green);
  map[2][count] = static_cast<sample>(blue);
  decompressor->colormap_size = count + 1;
}

int read_file_byte(jpeg_decompressor *decompressor, FILE *file) {
  int c = std::getc(file);
  if (c == EOF) fail(decompressor, ADAPTER_MSG_BAD_COLORMAP_FILE);
  return c;
}

void read_gif_map(jpeg_decompressor *decompressor, FILE *file) {
  uint8_t header[13];
  header[0] = 'G';
  // read_color_map already consumed the 'G', so it is put back by hand and bytes 1 to 12 are read.
  // Byte 10 holds the global-table flag (0x80) and the table's size bits.
  for (int i = 1; i < 13; i++) header[i] = static_cast<uint8_t>(read_file_byte(decompressor, file));
  if (header[1] != 'I' || header[2] != 'F' || (header[10] & 0x80) == 0)
    fail(decompressor, ADAPTER_MSG_BAD_COLORMAP_FILE);
  // Low three bits n give 2^(n+1) entries: 7 gives 256, and 0 gives 2.
  int entries = 2 << (header[10] & 7);
  for (int i = 0; i < entries; i++) {
    int red = read_file_byte(decompressor, file);
    int green = read_file_byte(decompressor, file);
    int blue = read_file_byte(decompressor, file);
    add_color(decompressor, red, green, blue);
  }
}

// An unsigned decimal number; the character after it is consumed. Long
// digit runs saturate rather than wrap.
uint32_t read_number(jpeg_decompressor *decompressor, FILE *file) {
  int c;
  do {
    c = text_getc(file);
  } while (c == ' ' || c == '\t' || c == '\n' || c == '\r');
  // Blanks and comments are skipped first; anything after them other than a digit fails.
  if (c < '0' || c > '9') fail(decompressor, ADAPTER_MSG_BAD_COLORMAP_FILE);
  uint32_t value = static_cast<uint32_t>(c - '0');
  while ((c = text_getc(file)) >= '0' && c <= '9') {
    uint32_t digit = static_cast<uint32_t>(c - '0');
    // A value that would pass UINT32_MAX sticks there, and read_text_sample then rejects it as
    // above 255.
    value = value > (UINT32_MAX - digit) / 10 ? UINT32_MAX : value * 10 + digit;
  }
  return value;
}

// A text sample above the maximum value 255 is not a colour of this file.
int read_text_sample(jpeg_decompressor *decompressor, FILE *file) {
  uint32_t value = read_number(decompressor, file);
  if (value > 255) fail(decompressor, ADAPTER_MSG_BAD_COLORMAP_FILE);
  return static_cast<int>(value);
}

void read_ppm_map(jpeg_decompressor *decompressor, FILE *file) {
  // The 'P' was consumed by read_color_map, so this byte is the format digit: '3' for text
  // samples, '6' for binary ones.
  int format = read_file_byte(decompressor, file);
  uint32_t width = read_number(decompressor, file);
  uint32_t height = read_number(decompressor, file);
  uint32_t maxval = read_number(decompressor, file);
  // Only files whose maximum value is exactly 255 are taken, so samples need no scaling.
  if (width == 0 || height == 0 || maxval != 255) fail(decompressor, ADAPTER_MSG_BAD_COLORMAP_FILE);
  // A 64-bit count, so width times height cannot wrap.
  uint64_t pixels = uint64_t{width} * height;
  if (format == '3') {
    for (uint64_t i = 0; i < pixels; i++) {
      int red = read_text_sample(decompressor, file);
      int green = read_text_sample(decompressor, file);
      int blue = read_text_sample(decompressor, file);
      add_color(decompressor, red, green, blue);
    }
  } else if (format == '6') {
    for (uint64_t i = 0; i < pixels; i++) {
      // read_number consumed the single byte after the maximum value, so binary samples start
      // right here.
      int red = read_file_byte(decompressor, file);
      int green = read_file_byte(decompressor, file);
      int blue = read_file_byte(decompressor, file);
      add_color(decompressor, red, green, blue);
    }
  } else {
    fail(decompressor, ADAPTER_MSG_BAD_COLORMAP_FILE);
  }
}

}  // namespace

extern "C" TESSERA_API void read_color_map(jpeg_decompressor *decompressor, FILE *file) {
  // The map is allocated in the image pool with 256 entries per colour row and starts empty;
  // colours are appended as they are found.
  decompressor->colormap = decompressor->memory->alloc_sample_array(
      common_of(decompressor), POOL_IMAGE, MAP_ENTRIES, 3);
  decompressor->colormap_size = 0;
  int c = std::getc(file);
  if (c == 'G')
    read_gif_map(decompressor, file);
  else if (c == 'P')
    read_ppm_map(decompressor, file);
  else
    fail(decompressor, ADAPTER_MSG_BAD_COLORMAP_FILE);
}
