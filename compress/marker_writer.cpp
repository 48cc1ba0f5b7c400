// The marker writer: every byte of a datastream outside entropy-coded data
// (ISO/IEC 10918-1 Annex B), plus the JFIF APP0 and Adobe APP14 segments.
#include "frame/internal.h"

using namespace tessera;

namespace {

// Marker codes (ISO/IEC 10918-1 Table B.1).
constexpr int M_SOF0 = 0xC0;
constexpr int M_SOF1 = 0xC1;
constexpr int M_SOF2 = 0xC2;
constexpr int M_DHT = 0xC4;
constexpr int M_SOF9 = 0xC9;
constexpr int M_SOI = 0xD8;
constexpr int M_EOI = 0xD9;
constexpr int M_SOS = 0xDA;
constexpr int M_DQT = 0xDB;
constexpr int M_DRI = 0xDD;
constexpr int M_APP0 = 0xE0;
constexpr int M_APP14 = 0xEE;

// The largest marker data length: the segment length field counts itself.
constexpr uint32_t MAX_MARKER_DATA = 65533;

// written_restart_interval holds the interval last put in a DRI segment. emit_scan_header compares
// against it so DRI is written only when the interval changes. emit_stream_header resets it to 0
// for each new datastream.
struct marker_writer_impl {
  marker_writer pub;
  uint32_t written_restart_interval;
};

// The cast back from the public pointer works because pub is the first member of
// marker_writer_impl, and jinit_marker_writer stores &writer->pub in c->marker_writer.
marker_writer_impl *writer_of(jpeg_compressor *c) {
  return reinterpret_cast<marker_writer_impl *>(c->marker_writer);
}

// Markers cannot be written in pieces, so a destination that asks to
// suspend here is an error.
void emit_byte(jpeg_compressor *c, int value) {
  // space_left counts the free bytes in the destination buffer. When it reaches zero, flush_full
  // must empty the buffer. A false return means the destination wants to suspend, and that ends
  // the write with MSG_CANT_SUSPEND.
  jpeg_destination *dest = c->destination;
  *dest->next_out++ = static_cast<uint8_t>(value);
  if (--dest->space_left == 0) {
    if (!dest->flush_full(c)) fail(c, MSG_CANT_SUSPEND);
  }
}

// The high byte is written first, because the datastream stores 16-bit fields big-endian. For
// 0x0143 the bytes are 0x01, then 0x43.
void emit_2bytes(jpeg_compressor *c, unsigned value) {
  emit_byte(c, static_cast<int>((value >> 8) & 0xFF));
  emit_byte(c, static_cast<int>(value & 0xFF));
}

// Every marker is 0xFF followed by its code, so SOI comes out as FF D8.
void emit_marker(jpeg_compressor *c, int code) {
  emit_byte(c, 0xFF);
  emit_byte(c, code);
}

// Writes one quantization table unless already sent; returns whether the
// table needs 16-bit precision, which is decided either way.
bool emit_dqt(jpeg_compressor *c, int slot) {
  // The slot comes from a component record the caller may have filled:
  // check it before any table memory is touched.
  if (slot < 0 || slot >= QUANT_TABLE_SLOTS || c->quant_tables[slot] == nullptr)
    fail(c, MSG_NO_QUANT_TABLE, slot);
  jpeg_quant_table *table = c->quant_tables[slot];

  // wide is computed before the sent check. The caller therefore learns the table's precision even
  // when the table was already written, for example by emit_tables_stream.
  bool wide = false;
  for (int i = 0; i < BLOCK_COEFS; i++)
    if (table->values[i] > 255) wide = true;

  if (!table->sent) {
    emit_marker(c, M_DQT);
    // The length counts itself (2), the precision/slot byte (1) and 64 entries of one or two bytes
    // each. That gives 67 for an 8-bit table and 131 for a 16-bit one.
    emit_2bytes(c, wide ? 64 * 2 + 1 + 2 : 64 + 1 + 2);
    // Precision goes in the high nibble (1 means 16-bit) and the slot in the low nibble, so slot 1
    // with 16-bit values gives 0x11.
    emit_byte(c, ((wide ? 1 : 0) << 4) + slot);
    for (int k = 0; k < BLOCK_COEFS; k++) {
      // Entries go out in zigzag order: k walks the zigzag sequence, and zigzag_to_natural finds
      // where that entry is stored in values.
      unsigned value = table->values[zigzag_to_natural[k]];
      if (wide) emit_byte(c, static_cast<int>(value >> 8));
      emit_byte(c, static_cast<int>(value & 0xFF));
    }
    // Marking the table sent stops a later frame header or tables stream from writing it again.
    table->sent = 1;
  }
  return wide;
}

void emit_dht(jpeg_compressor *c, int slot, bool is_ac) {
  // The table class goes in the high nibble, so AC slot 1 becomes 0x11 and DC slot 1 stays 0x01.
  // The same value is passed to fail so the message names the table.
  int class_and_index = is_ac ? 0x10 + slot : slot;
  if (slot < 0 || slot >= HUFF_TABLE_SLOTS) fail(c, MSG_NO_HUFF_TABLE, class_and_index);
  jpeg_huff_table *table = is_ac ? c->ac_huff_tables[slot] : c->dc_huff_tables[slot];
  if (table == nullptr) fail(c, MSG_NO_HUFF_TABLE, class_and_index);
  if (table->sent) return;

  unsigned total = 0;
  // counts[i] is the number of codes of length i, for i from 1 to 16. Their sum is the number of
  // symbols that follow in the segment.
  for (int i = 1; i <= 16; i++) total += table->counts[i];
  // The symbol list holds 256 entries; a larger total would read past it.
  if (total > 256) fail(c, MSG_BAD_HUFF_TABLE);

  emit_marker(c, M_DHT);
  // The length covers itself, the class byte and the 16 counts, which is 19, plus the symbols.
  // Twelve symbols give 31.
  emit_2bytes(c, total + 2 + 1 + 16);
  emit_byte(c, class_and_index);
  for (int i = 1; i <= 16; i++) emit_byte(c, table->counts[i]);
  for (unsigned i = 0; i < total; i++) emit_byte(c, table->symbols[i]);
  table->sent = 1;
}

void emit_dri(jpeg_compressor *c) {
  emit_marker(c, M_DRI);
  emit_2bytes(c, 4);
  // Only the low 16 bits fit in the field. check_image_and_setup rejects a larger direct interval,
  // and compute_scan_geometry clamps one derived from restart_rows to 65535.
  emit_2bytes(c, c->restart_interval & 0xFFFF);
}

void emit_sof(jpeg_compressor *c, int code) {
  emit_marker(c, code);
  // The length is 2 for itself, plus 1 for precision, 2 each for height and width, 1 for the
  // count, and 3 per component. That makes 17 for three components.
  emit_2bytes(c, static_cast<unsigned>(3 * c->component_count + 2 + 5 + 1));
  // The frame header has 16-bit dimension fields.
  if (c->image_height > 65535 || c->image_width > 65535)
    fail(c, MSG_IMAGE_TOO_BIG, 65535);
  emit_byte(c, c->data_precision);
  emit_2bytes(c, c->image_height);
  emit_2bytes(c, c->image_width);
  emit_byte(c, c->component_count);
  for (int i = 0; i < c->component_count; i++) {
    const jpeg_component *comp = &c->components[i];
    emit_byte(c, comp->component_id);
    // Both sampling factors share one byte, horizontal in the high nibble, so 2x2 sampling gives
    // 0x22.
    emit_byte(c, static_cast<uint8_t>((comp->h_sampling << 4) + comp->v_sampling));
    emit_byte(c, comp->quant_table_index);
  }
}

void emit_sos(jpeg_compressor *c) {
  emit_marker(c, M_SOS);
  // The length is 2 for itself, 1 for the count, 2 per component, and 3 for Ss, Se and Ah/Al. That
  // makes 12 for three components.
  emit_2bytes(c, static_cast<unsigned>(2 * c->scan_component_count + 2 + 1 + 3));
  emit_byte(c, c->scan_component_count);
  for (int i = 0; i < c->scan_component_count; i++) {
    const jpeg_component *comp = c->scan_components[i];
    int dc = comp->dc_table_index;
    int ac = comp->ac_table_index;
    // A progressive scan codes either DC or AC. The selector for the kind it does not use is
    // written as 0.
    if (c->progressive_mode) {
      if (c->spectral_start == 0) {
        ac = 0;
        // A DC refinement scan codes raw bits and names no table.
        if (c->approx_high != 0 && !c->arith_coding) dc = 0;
      } else {
        dc = 0;
      }
    }
    emit_byte(c, comp->component_id);
    emit_byte(c, static_cast<uint8_t>((dc << 4) + ac));
  }
  emit_byte(c, c->spectral_start);
  emit_byte(c, c->spectral_end);
  // Ah goes in the high nibble and Al in the low one, so Ah 1 with Al 0 gives 0x10.
  emit_byte(c, static_cast<uint8_t>((c->approx_high << 4) + c->approx_low));
}

void emit_jfif_app0(jpeg_compressor *c) {
  emit_marker(c, M_APP0);
  // The length is 16: the length field, the five-byte identifier with its zero, two version bytes,
  // units, two density words and two thumbnail sizes.
  emit_2bytes(c, 2 + 4 + 1 + 2 + 1 + 2 + 2 + 1 + 1);
  emit_byte(c, 'J');
  emit_byte(c, 'F');
  emit_byte(c, 'I');
  emit_byte(c, 'F');
  emit_byte(c, 0);
  emit_byte(c, c->jfif_major_version);
  emit_byte(c, c->jfif_minor_version);
  emit_byte(c, c->density_unit);
  emit_2bytes(c, c->x_density);
  emit_2bytes(c, c->y_density);
  emit_byte(c, 0);  // no thumbnail
  emit_byte(c, 0);
}

void emit_adobe_app14(jpeg_compressor *c) {
  emit_marker(c, M_APP14);
  // The length is 14: the length field, the five-letter identifier, the version word, two flag
  // words and the one transform byte.
  emit_2bytes(c, 2 + 5 + 2 + 2 + 2 + 1);
  emit_byte(c, 'A');
  emit_byte(c, 'd');
  emit_byte(c, 'o');
  emit_byte(c, 'b');
  emit_byte(c, 'e');
  emit_2bytes(c, 100);  // version
  emit_2bytes(c, 0);    // flags 0
  emit_2bytes(c, 0);    // flags 1
  // The transform byte is 1 for YCbCr, 2 for YCCK and 0 for every other coded color space.
  switch (enum_value(c->coded_color_space)) {
    case CS_YCBCR: emit_byte(c, 1); break;
    case CS_YCCK: emit_byte(c, 2); break;
    default: emit_byte(c, 0); break;
  }
}

void emit_stream_header(jpeg_compressor *c) {
  emit_marker(c, M_SOI);
  // This is reset with each SOI, so the first scan header of a new datastream writes DRI whenever
  // the interval is nonzero.
  writer_of(c)->written_restart_interval = 0;
  if (c->write_jfif_marker) emit_jfif_app0(c);
  if (c->write_adobe_marker) emit_adobe_app14(c);
}

void emit_frame_header(jpeg_compressor *c) {
  // The DQT segments go out before SOF. wide_tables counts the components whose table needs 16-bit
  // entries, including repeats when components share a table.
  int wide_tables = 0;
  for (int i = 0; i < c->component_count; i++)
    if (emit_dqt(c, c->components[i].quant_table_index)) wide_tables++;

  // Baseline SOF0 needs Huffman sequential coding, 8-bit samples, table slots 0 and 1 only, and
  // 8-bit quantization tables. Anything else falls back to SOF1, SOF2 or SOF9.
  bool baseline = !c->arith_coding && !c->progressive_mode && c->data_precision == 8;
  for (int i = 0; baseline && i < c->component_count; i++) {
    const jpeg_component *comp = &c->components[i];
    if (comp->dc_table_index > 1 || comp->ac_table_index > 1) baseline = false;
  }
  if (baseline && wide_tables != 0) {
    trace(c, 0, MSG_QUANT_TOO_COARSE);
    baseline = false;
  }

  int code;
  if (c->arith_coding)
    code = M_SOF9;
  else if (c->progressive_mode)
    code = M_SOF2;
  else if (baseline)
    code = M_SOF0;
  else
    code = M_SOF1;
  emit_sof(c, code);
}

void emit_scan_header(jpeg_compressor *c) {
  // With Huffman coding, each scan first sends the tables it uses. A sequential scan needs both DC
  // and AC tables, and a progressive DC first scan needs only DC. A DC refinement (Ah nonzero)
  // needs none, and an AC scan needs only its AC table.
  if (!c->arith_coding) {
    for (int i = 0; i < c->scan_component_count; i++) {
      const jpeg_component *comp = c->scan_components[i];
      if (!c->progressive_mode) {
        emit_dht(c, comp->dc_table_index, false);
        emit_dht(c, comp->ac_table_index, true);
      } else if (c->spectral_start == 0) {
        if (c->approx_high == 0) emit_dht(c, comp->dc_table_index, false);
      } else {
        emit_dht(c, comp->ac_table_index, true);
      }
    }
  }
  marker_writer_impl *writer = writer_of(c);
  // A DRI segment goes out only when the interval differs from the one last written in this
  // datastream. A run of scans with the same interval therefore shares one segment.
  if (c->restart_interval != writer->written_restart_interval) {
    emit_dri(c);
    writer->written_restart_interval = c->restart_interval;
  }
  emit_sos(c);
}

void emit_stream_end(jpeg_compressor *c) { emit_marker(c, M_EOI); }

// Writes an abbreviated datastream: SOI, every defined quantization table, every defined Huffman
// table when Huffman coding is used, then EOI, with no frame or scan. Tables already marked sent
// are skipped and are marked sent afterwards.
void emit_tables_stream(jpeg_compressor *c) {
  emit_marker(c, M_SOI);
  for (int slot = 0; slot < QUANT_TABLE_SLOTS; slot++)
    if (c->quant_tables[slot] != nullptr) emit_dqt(c, slot);
  if (!c->arith_coding) {
    for (int slot = 0; slot < HUFF_TABLE_SLOTS; slot++) {
      if (c->dc_huff_tables[slot] != nullptr) emit_dht(c, slot, false);
      if (c->ac_huff_tables[slot] != nullptr) emit_dht(c, slot, true);
    }
  }
  emit_marker(c, M_EOI);
}

// length is the data length only; 2 is added for the length field, so MAX_MARKER_DATA, 65533,
// gives the largest field value, 65535. The caller then writes the data through put_marker_byte.
// Nothing here counts those bytes.
void begin_marker(jpeg_compressor *c, int marker, uint32_t length) {
  if (length > MAX_MARKER_DATA) fail(c, MSG_BAD_LENGTH);
  emit_marker(c, marker & 0xFF);
  emit_2bytes(c, length + 2);
}

void put_marker_byte(jpeg_compressor *c, int value) { emit_byte(c, value & 0xFF); }

}  // namespace

// This only fills in the function table. No byte is written until master control calls
// emit_stream_header.
extern "C" TESSERA_API void jinit_marker_writer(jpeg_compressor *c) {
  marker_writer_impl *writer = alloc_small<marker_writer_impl>(c, POOL_IMAGE);
  writer->pub.emit_stream_header = emit_stream_header;
  writer->pub.emit_frame_header = emit_frame_header;
  writer->pub.emit_scan_header = emit_scan_header;
  writer->pub.emit_stream_end = emit_stream_end;
  writer->pub.emit_tables_stream = emit_tables_stream;
  writer->pub.begin_marker = begin_marker;
  writer->pub.put_marker_byte = put_marker_byte;
  writer->written_restart_interval = 0;
  c->marker_writer = &writer->pub;
}
