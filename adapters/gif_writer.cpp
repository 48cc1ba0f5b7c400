// Writer of GIF87a files with one image and a global colour table. The code
// stream is valid LZW that compresses nothing: every index is one code of
// fixed width, and a Clear code comes just before a decoder would widen its
// codes, so the width never changes.
#include "adapters/adapter_io.h"
#include "adapters/image_writers.h"

using namespace tessera;

namespace {

// A GIF colour table holds at most 256 entries.
constexpr int MAX_COLORS = 256;

// pub comes first so impl_of can turn the image_writer pointer back into this record.
struct gif_writer {
  image_writer pub;
  jpeg_decompressor *decompressor;
  int code_bits;             // width of every code
  int code_limit;            // 2^code_bits - 1
  uint32_t bit_accumulator;  // pending code bits, least significant first
  // Count of valid low bits in bit_accumulator; it is under 8 between calls.
  int bits_held;
  int clear_code;
  int end_code;
  int code_count;            // codes since the last Clear, from clear_code + 2
  int packet_length;         // data bytes in packet
  uint8_t packet[256];       // byte 0: length; bytes 1..255: data
};

gif_writer *impl_of(image_writer *writer) { return reinterpret_cast<gif_writer *>(writer); }

// Writes the pending sub-block with its length byte in front. An empty packet writes nothing, so
// no zero-length block is emitted here.
void flush_packet(gif_writer *w) {
  if (w->packet_length > 0) {
    w->packet[0] = static_cast<uint8_t>(w->packet_length);
    size_t count = static_cast<size_t>(w->packet_length) + 1;
    if (std::fwrite(w->packet, 1, count, w->pub.image_file) != count)
      fail(w->decompressor, MSG_FILE_WRITE);
    w->packet_length = 0;
  }
}

void append_byte(gif_writer *w, uint32_t byte) {
  // Data starts at index 1, so a full packet is 255 bytes plus the length byte, and it is flushed
  // at once.
  w->packet[++w->packet_length] = static_cast<uint8_t>(byte);
  if (w->packet_length >= 255) flush_packet(w);
}

void send_code(gif_writer *w, int code) {
  // Codes are packed least significant bit first above the bits still held. Whole bytes leave at
  // once, so at most 7 + 9 bits are ever pending.
  w->bit_accumulator |= static_cast<uint32_t>(code) << w->bits_held;
  w->bits_held += w->code_bits;
  while (w->bits_held >= 8) {
    append_byte(w, w->bit_accumulator & 0xFF);
    w->bit_accumulator >>= 8;
    w->bits_held -= 8;
  }
}

void put_word(uint8_t *p, uint32_t v) { put_le16(p, v & 0xFFFF); }

void begin_write(jpeg_decompressor *decompressor, image_writer *writer) {
  gif_writer *w = impl_of(writer);
  FILE *file = writer->image_file;
  // Unquantized output can only be grayscale of at most 8 bits, since make_gif_writer forces
  // quantizing otherwise; it gets a full 256-level table.
  int colors = decompressor->quantize_colors ? decompressor->colormap_size : MAX_COLORS;
  sample_array map = decompressor->quantize_colors ? decompressor->colormap : nullptr;
  if (colors > MAX_COLORS) fail(decompressor, ADAPTER_MSG_TOO_MANY_COLORS, colors);

  // bits ends as the smallest width, at least 1, whose power of two covers the colours. For
  // example, 200 colours give 8 bits and a 256-entry table, and 2 colours give 1 bit.
  int bits = 1;
  while ((1 << bits) < colors) bits++;
  int table_size = 1 << bits;
  // GIF's minimum LZW code size is 2, so a 1-bit table still uses 2.
  int initial_code_size = bits == 1 ? 2 : bits;

  uint8_t screen[13] = {'G', 'I', 'F', '8', '7', 'a'};
  put_word(screen + 6, decompressor->output_width);
  put_word(screen + 8, decompressor->output_height);
  // 0x80 marks a global colour table. Both 3-bit fields hold bits - 1, which announces a table of
  // 2^bits entries.
  screen[10] = static_cast<uint8_t>(0x80 | (bits - 1) << 4 | (bits - 1));
  std::fwrite(screen, 1, sizeof(screen), file);

  // Map samples above 8-bit precision are shifted down to the 8 bits a GIF table entry holds.
  int shift = decompressor->data_precision > 8 ? decompressor->data_precision - 8 : 0;
  bool color = decompressor->output_color_space == CS_RGB;
  uint8_t table[MAX_COLORS * 3] = {};
  for (int i = 0; i < colors; i++) {
    uint8_t *entry = table + 3 * i;
    if (map != nullptr) {
      entry[0] = static_cast<uint8_t>(map[0][i] >> shift);
      entry[1] = static_cast<uint8_t>(map[color ? 1 : 0][i] >> shift);
      entry[2] = static_cast<uint8_t>(map[color ? 2 : 0][i] >> shift);
    } else {
      // Unquantized grayscale: an even ramp over the table.
      int level = (i * 255 + (colors - 1) / 2) / (colors - 1);
      entry[0] = entry[1] = entry[2] = static_cast<uint8_t>(level);
    }
  }
  // Entries from colors up to table_size stay zero, so the table written is the full power of two
  // that the screen descriptor announces.
  std::fwrite(table, 1, static_cast<size_t>(table_size) * 3, file);

  // An image separator, zero left and top position, and no local table; byte 10 opens the image
  // data with the minimum code size.
  uint8_t descriptor[11] = {','};
  put_word(descriptor + 5, decompressor->output_width);
  put_word(descriptor + 7, decompressor->output_height);
  descriptor[10] = static_cast<uint8_t>(initial_code_size);
  std::fwrite(descriptor, 1, sizeof(descriptor), file);

  // Codes are one bit wider than the minimum size, so Clear and End fit. For 256 colours, codes
  // are 9 bits, Clear is 256, End is 257, and the decoder's first free entry is 258.
  w->code_bits = initial_code_size + 1;
  w->code_limit = (1 << w->code_bits) - 1;
  w->clear_code = 1 << initial_code_size;
  w->end_code = w->clear_code + 1;
  w->code_count = w->clear_code + 2;
  w->packet_length = 0;
  w->bit_accumulator = 0;
  w->bits_held = 0;
  // The stream opens with Clear so the decoder starts from a fresh table.
  send_code(w, w->clear_code);
}

void write_rows(jpeg_decompressor *decompressor, image_writer *writer, uint32_t) {
  gif_writer *w = impl_of(writer);
  const sample *in = writer->buffer[0];
  for (uint32_t x = 0; x < decompressor->output_width; x++) {
    send_code(w, in[x]);
    // Clear just before the decoder's table would need a wider code.
    if (w->code_count < w->code_limit) {
      w->code_count++;
    } else {
      // With 256 colours code_count runs from 258 up to the limit 511, so a Clear follows every
      // 254th index.
      send_code(w, w->clear_code);
      w->code_count = w->clear_code + 2;
    }
  }
}

void end_write(jpeg_decompressor *decompressor, image_writer *writer) {
  gif_writer *w = impl_of(writer);
  send_code(w, w->end_code);
  // Leftover bits go out as a final partial byte whose high bits are zero.
  if (w->bits_held > 0) append_byte(w, w->bit_accumulator & 0xFF);
  flush_packet(w);
  std::putc(0, writer->image_file);    // block terminator
  std::putc(';', writer->image_file);  // trailer
  flush_or_fail(decompressor, writer->image_file);
}

}  // namespace

namespace tessera {

image_writer *make_gif_writer(jpeg_decompressor *decompressor, output_dimension_step dimensions) {
  gif_writer *w = alloc_small<gif_writer>(decompressor, POOL_IMAGE);
  std::memset(w, 0, sizeof(*w));
  w->decompressor = decompressor;
  w->pub.begin_write = begin_write;
  w->pub.write_rows = write_rows;
  w->pub.end_write = end_write;
  if (decompressor->output_color_space != CS_GRAYSCALE &&
      decompressor->output_color_space != CS_RGB)
    fail(decompressor, ADAPTER_MSG_GIF_OUT_COLORSPACE);
  // Colour output needs a map of at most 256 colours.
  if (decompressor->output_color_space != CS_GRAYSCALE || decompressor->data_precision > 8) {
    // Quantizing is forced for colour output and for grayscale above 8 bits, so the output samples
    // become map indexes.
    decompressor->quantize_colors = 1;
    if (decompressor->desired_colors > MAX_COLORS) decompressor->desired_colors = MAX_COLORS;
  }
  dimensions(decompressor);
  // After quantizing, the single index component is what write_rows sends as codes.
  if (decompressor->output_components != 1) fail(decompressor, ADAPTER_MSG_GIF_COMPONENTS);
  w->pub.buffer = decompressor->memory->alloc_sample_array(common_of(decompressor), POOL_IMAGE,
                                                           decompressor->output_width, 1);
  w->pub.buffer_rows = 1;
  return &w->pub;
}

}  // namespace tessera

extern "C" TESSERA_API image_writer *jinit_write_gif(jpeg_decompressor *decompressor) {
  return make_gif_writer(decompressor, jpeg_calc_output_dimensions);
}
