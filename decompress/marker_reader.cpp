// The marker reader: everything in a datastream that is not entropy-coded
// data. Every parser can be abandoned when the source suspends and run again
// from the segment's length field, which the source still holds.
#include "decompress/input_internal.h"

using namespace tessera;

namespace {

// ---- SOI, markers between segments ----

// The first two bytes of a datastream must be an SOI marker.
bool expect_soi(jpeg_decompressor *d) {
  // The cursor is a working copy, so a suspension after the first byte commits nothing and the
  // next call reads both bytes again.
  source_cursor c(d);
  int first, second;
  if (!c.byte(first) || !c.byte(second)) return false;
  if (first != 0xFF || second != M_SOI) fail(d, MSG_NO_SOI, first, second);
  // Leaving SOI pending lets read_until_scan's switch run read_soi for it, as for any other
  // marker.
  d->pending_marker = second;
  c.commit();
  return true;
}

void read_soi(jpeg_decompressor *d) {
  marker_reader_impl *mr = marker_reader_of(d);
  trace(d, 1, MSG_TRACE_SOI);
  // seen_soi is cleared only by reset_reader, so a second SOI in one datastream is fatal.
  if (mr->pub.seen_soi) fail(d, MSG_SOI_DUPLICATE);
  // DAC segments are skipped, so these per-slot values are the only arithmetic conditioning any
  // scan gets.
  for (int i = 0; i < ARITH_TABLE_SLOTS; i++) {
    d->arith_dc_lower[i] = 0;
    d->arith_dc_upper[i] = 1;
    d->arith_ac_kx[i] = 5;
  }
  // Zero means no restart markers until a DRI segment sets an interval.
  d->restart_interval = 0;
  d->coded_color_space = CS_UNKNOWN;
  d->ccir601_sampling = 0;
  d->seen_jfif_marker = 0;
  // Defaults that stay in force when no APP0 or APP14 handler sets these fields.
  d->jfif_major_version = 1;
  d->jfif_minor_version = 1;
  d->density_unit = 0;
  d->x_density = 1;
  d->y_density = 1;
  d->seen_adobe_marker = 0;
  d->adobe_transform = 0;
  mr->pub.seen_soi = 1;
}

// ---- Frame and scan headers ----

bool read_sof(jpeg_decompressor *d, int code, bool progressive, bool arithmetic) {
  marker_reader_impl *mr = marker_reader_of(d);
  source_cursor c(d);
  int length, precision, height, width, count;
  // Set before any read, so a suspended call that runs again writes the same values again.
  d->progressive_mode = progressive ? 1 : 0;
  d->arith_coding = arithmetic ? 1 : 0;
  // Any short read returns false without committing; the rerun starts again at the length field.
  if (!c.u16(length) || !c.byte(precision) || !c.u16(height) || !c.u16(width) ||
      !c.byte(count))
    return false;
  d->data_precision = precision;
  d->image_height = static_cast<uint32_t>(height);
  d->image_width = static_cast<uint32_t>(width);
  d->component_count = count;
  trace(d, 1, MSG_TRACE_SOF, code, width, height, count);

  // The duplicate check comes after the fields are stored and traced, so the trace shows the
  // offending header.
  if (mr->pub.seen_sof) fail(d, MSG_SOF_DUPLICATE);
  if (height == 0 || width == 0 || count < 1) fail(d, MSG_EMPTY_IMAGE);
  // 2 length bytes, 1 precision, 2 height, 2 width and 1 count make 8, then 3 per component: 3
  // components need a length of 17.
  if (length != 8 + 3 * count) fail(d, MSG_BAD_LENGTH);

  // Allocated only when null (reset_reader nulls it), so a rerun after a suspension reuses the
  // same array.
  if (d->components == nullptr)
    d->components = alloc_small<jpeg_component>(d, POOL_IMAGE, static_cast<size_t>(count));
  for (int i = 0; i < count; i++) {
    jpeg_component *comp = &d->components[i];
    int id, factors, table;
    if (!c.byte(id) || !c.byte(factors) || !c.byte(table)) return false;
    comp->component_index = i;
    comp->component_id = id;
    // High nibble horizontal, low nibble vertical: 0x21 gives h 2, v 1.
    comp->h_sampling = factors >> 4;
    comp->v_sampling = factors & 15;
    comp->quant_table_index = table;
    trace(d, 1, MSG_TRACE_SOF_COMPONENT, id, comp->h_sampling, comp->v_sampling, table);
  }
  // Set only once every component is read, so a suspended call that runs again does not trip the
  // duplicate check above.
  mr->pub.seen_sof = 1;
  c.commit();
  return true;
}

bool read_sos(jpeg_decompressor *d) {
  marker_reader_impl *mr = marker_reader_of(d);
  // A scan header before any frame header is fatal.
  if (!mr->pub.seen_sof) fail(d, MSG_SOS_NO_SOF);
  source_cursor c(d);
  int length, count;
  if (!c.u16(length) || !c.byte(count)) return false;
  trace(d, 1, MSG_TRACE_SOS, count);
  // 2 length bytes, 1 count, 2 per component and 3 for Ss, Se and Ah/Al: one component needs 8;
  // the count bound keeps scan_components in range.
  if (length != 6 + 2 * count || count < 1 || count > SCAN_COMPONENT_LIMIT)
    fail(d, MSG_BAD_LENGTH);
  d->scan_component_count = count;

  for (int i = 0; i < count; i++) {
    int id, tables;
    if (!c.byte(id) || !c.byte(tables)) return false;
    jpeg_component *comp = nullptr;
    // Linear search by id; if the frame repeats an id, the first component with it wins.
    for (int ci = 0; ci < d->component_count; ci++) {
      if (d->components[ci].component_id == id) {
        comp = &d->components[ci];
        break;
      }
    }
    if (comp == nullptr) fail(d, MSG_BAD_COMPONENT_ID, id);
    // A component named twice would leave another one never decoded.
    for (int j = 0; j < i; j++)
      if (d->scan_components[j] == comp) fail(d, MSG_BAD_COMPONENT_ID, id);
    d->scan_components[i] = comp;
    // High nibble DC table, low nibble AC table.
    comp->dc_table_index = tables >> 4;
    comp->ac_table_index = tables & 15;
    trace(d, 1, MSG_TRACE_SOS_COMPONENT, id, comp->dc_table_index, comp->ac_table_index);
  }

  int ss, se, approx;
  if (!c.byte(ss) || !c.byte(se) || !c.byte(approx)) return false;
  d->spectral_start = ss;
  d->spectral_end = se;
  // 0x21 gives approx_high 2 and approx_low 1.
  d->approx_high = approx >> 4;
  d->approx_low = approx & 15;
  trace(d, 1, MSG_TRACE_SOS_PARAMS, ss, se, d->approx_high, d->approx_low);

  // Each scan expects RST0 first.
  mr->pub.restart_index = 0;
  // Reached only after every byte is read, so a suspension never counts a scan twice.
  d->input_scan_number++;
  c.commit();
  return true;
}

// ---- Tables ----

bool read_dht(jpeg_decompressor *d) {
  source_cursor c(d);
  int length;
  if (!c.u16(length)) return false;
  // The length counts its own two bytes.
  int32_t remaining = length - 2;

  // One segment may hold several tables, each needing at least 17 bytes (index plus 16 counts); a
  // leftover of 1 to 16 bytes ends the loop and fails below.
  while (remaining > 16) {
    int index;
    if (!c.byte(index)) return false;
    trace(d, 1, MSG_TRACE_DHT, index);

    // counts is indexed by code length 1..16; entry 0 is unused.
    uint8_t counts[17];
    counts[0] = 0;
    int total = 0;
    for (int i = 1; i <= 16; i++) {
      int v;
      if (!c.byte(v)) return false;
      counts[i] = static_cast<uint8_t>(v);
      total += v;
    }
    remaining -= 17;
    trace(d, 2, MSG_TRACE_HUFFBITS, counts[1], counts[2], counts[3], counts[4], counts[5],
          counts[6], counts[7], counts[8]);
    trace(d, 2, MSG_TRACE_HUFFBITS, counts[9], counts[10], counts[11], counts[12], counts[13],
          counts[14], counts[15], counts[16]);
    // With 12 bytes left after the counts, a total of 15 fails here rather than reading into the
    // next segment.
    if (total > 256 || total > remaining) fail(d, MSG_BAD_HUFF_TABLE);

    // Entries past the total are zero, never leftovers.
    uint8_t symbols[256] = {};
    for (int i = 0; i < total; i++) {
      int v;
      if (!c.byte(v)) return false;
      symbols[i] = static_cast<uint8_t>(v);
    }
    remaining -= total;

    // Bit 4 picks AC: 0x11 is AC slot 1, 0x01 DC slot 1; 0x30 gives slot 0x20 and fails.
    bool is_ac = (index & 0x10) != 0;
    int slot = is_ac ? index - 0x10 : index;
    if (slot < 0 || slot >= HUFF_TABLE_SLOTS) fail(d, MSG_DHT_INDEX, slot);
    jpeg_huff_table **target = is_ac ? &d->ac_huff_tables[slot] : &d->dc_huff_tables[slot];
    // Allocated on first use; a later DHT for the same slot overwrites it in place.
    if (*target == nullptr) *target = jpeg_alloc_huff_table(common_of(d));
    std::memcpy((*target)->counts, counts, sizeof counts);
    std::memcpy((*target)->symbols, symbols, sizeof symbols);
  }
  if (remaining != 0) fail(d, MSG_BAD_LENGTH);
  c.commit();
  return true;
}

bool read_dqt(jpeg_decompressor *d) {
  source_cursor c(d);
  int length;
  if (!c.u16(length)) return false;
  int32_t remaining = length - 2;

  while (remaining > 0) {
    int index;
    if (!c.byte(index)) return false;
    // A zero high nibble means 8-bit entries; any other value means 16-bit.
    int precision = index >> 4;
    int slot = index & 15;
    trace(d, 1, MSG_TRACE_DQT, slot, precision);
    if (slot >= QUANT_TABLE_SLOTS) fail(d, MSG_DQT_INDEX, slot);

    if (d->quant_tables[slot] == nullptr)
      d->quant_tables[slot] = jpeg_alloc_quant_table(common_of(d));
    jpeg_quant_table *table = d->quant_tables[slot];
    // Entries arrive in zigzag order and are stored in natural row-major order.
    for (int k = 0; k < BLOCK_COEFS; k++) {
      int v;
      if (precision != 0 ? !c.u16(v) : !c.byte(v)) return false;
      table->values[zigzag_to_natural[k]] = static_cast<uint16_t>(v);
    }
    // The trace loop runs only when its output would be shown.
    if (common_of(d)->error_handler->trace_level >= 2) {
      for (int row = 0; row < BLOCK_COEFS; row += 8) {
        const uint16_t *v = &table->values[row];
        trace(d, 2, MSG_TRACE_QUANTVALS, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
      }
    }
    // 1 index byte plus 64 or 128 value bytes; a length that does not divide up this way goes
    // negative or stays nonzero and fails below.
    remaining -= precision != 0 ? 129 : 65;
  }
  if (remaining != 0) fail(d, MSG_BAD_LENGTH);
  c.commit();
  return true;
}

bool read_dri(jpeg_decompressor *d) {
  source_cursor c(d);
  int length, interval;
  if (!c.u16(length)) return false;
  // 2 length bytes plus the 2-byte interval.
  if (length != 4) fail(d, MSG_BAD_LENGTH);
  if (!c.u16(interval)) return false;
  trace(d, 1, MSG_TRACE_DRI, interval);
  d->restart_interval = static_cast<uint32_t>(interval);
  c.commit();
  return true;
}

// ---- The operations ----

void reset_reader(jpeg_decompressor *d) {
  marker_reader_impl *mr = marker_reader_of(d);
  // Nulled so the next SOF allocates a fresh component array.
  d->components = nullptr;
  d->input_scan_number = 0;
  // No marker pending, so the next read_until_scan starts by demanding SOI.
  d->pending_marker = 0;
  mr->pub.seen_soi = 0;
  mr->pub.seen_sof = 0;
  mr->pub.skipped_bytes = 0;
  mr->current_saved_marker = nullptr;
}

int read_until_scan(jpeg_decompressor *d) {
  marker_reader_impl *mr = marker_reader_of(d);
  for (;;) {
    // Before SOI the first two bytes must be SOI itself; after it, extraneous bytes are skipped.
    if (d->pending_marker == 0) {
      bool found = mr->pub.seen_soi ? next_marker(d) : expect_soi(d);
      if (!found) return READ_SUSPENDED;
    }
    // The marker stays pending until its handler finishes, so a suspended handler runs again on
    // the next call with the same code.
    int code = d->pending_marker;
    bool done = true;
    switch (code) {
      case M_SOI:
        read_soi(d);
        break;
      case M_SOF0:
      case M_SOF1:
        done = read_sof(d, code, false, false);
        break;
      case M_SOF2:
        done = read_sof(d, code, true, false);
        break;
      case M_SOF9:
        done = read_sof(d, code, false, true);
        break;
      case M_SOF10:
        done = read_sof(d, code, true, true);
        break;
      // Lossless, hierarchical and the reserved JPG process.
      case 0xC3:
      case 0xC5:
      case 0xC6:
      case 0xC7:
      case 0xC8:
      case 0xCB:
      case 0xCD:
      case 0xCE:
      case 0xCF:
        fail(d, MSG_SOF_UNSUPPORTED, code);
      case M_SOS:
        if (!read_sos(d)) return READ_SUSPENDED;
        d->pending_marker = 0;
        return REACHED_SOS;
      case M_EOI:
        trace(d, 1, MSG_TRACE_EOI);
        d->pending_marker = 0;
        return REACHED_EOI;
      case M_DHT:
        done = read_dht(d);
        break;
      case M_DQT:
        done = read_dqt(d);
        break;
      case M_DRI:
        done = read_dri(d);
        break;
      // Arithmetic-coding conditioning is never used; DNL is not supported.
      case M_DAC:
      case M_DNL:
        done = skip_marker_segment(d);
        break;
      case M_COM:
        done = mr->com_handler(d);
        break;
      // TEM and restart markers carry no segment; outside a scan they are only traced.
      case M_TEM:
      case 0xD0:
      case 0xD1:
      case 0xD2:
      case 0xD3:
      case 0xD4:
      case 0xD5:
      case 0xD6:
      case 0xD7:
        trace(d, 1, MSG_TRACE_PARMLESS_MARKER, code);
        break;
      default:
        if (code >= M_APP0 && code <= M_APP15) {
          // APP0..APP15 index the handler table by code minus 0xE0.
          done = mr->appn_handlers[code - M_APP0](d);
          break;
        }
        fail(d, MSG_UNKNOWN_MARKER, code);
    }
    if (!done) return READ_SUSPENDED;
    d->pending_marker = 0;
  }
}

jbool take_restart_marker(jpeg_decompressor *d) {
  marker_reader_impl *mr = marker_reader_of(d);
  // With nothing pending, the next marker is sought first; a suspension returns 0.
  if (d->pending_marker == 0 && !next_marker(d)) return 0;
  if (d->pending_marker == M_RST0 + mr->pub.restart_index) {
    trace(d, 3, MSG_TRACE_RST, mr->pub.restart_index);
    d->pending_marker = 0;
  } else if (!d->source->resync_to_restart(d, mr->pub.restart_index)) {
    return 0;
  }
  // The index advances whether the marker matched or was resynced: after RST7 comes RST0.
  mr->pub.restart_index = (mr->pub.restart_index + 1) & 7;
  return 1;
}

// Restart numbers run modulo 8; the result is 0..7 for any input.
int restart_number(int n) { return ((n % 8) + 8) % 8; }

}  // namespace

namespace tessera {

bool next_marker(jpeg_decompressor *d) {
  marker_reader_impl *mr = marker_reader_of(d);
  source_cursor c(d);
  int b;
  for (;;) {
    if (!c.byte(b)) return false;
    // Each byte before an FF is counted and committed at once, so a suspension never counts it
    // twice.
    while (b != 0xFF) {
      mr->pub.skipped_bytes++;
      c.commit();
      if (!c.byte(b)) return false;
    }
    // Any number of fill bytes may precede the code.
    do {
      if (!c.byte(b)) return false;
    } while (b == 0xFF);
    // A nonzero byte after the FFs is the marker code.
    if (b != 0) break;
    // FF 00 is stuffed data, not a marker.
    mr->pub.skipped_bytes += 2;
    c.commit();
  }
  // One warning per marker found, with the number of bytes skipped before it.
  if (mr->pub.skipped_bytes != 0) {
    warn(d, MSG_WARN_EXTRANEOUS_DATA, mr->pub.skipped_bytes, b);
    mr->pub.skipped_bytes = 0;
  }
  d->pending_marker = b;
  c.commit();
  return true;
}

jbool skip_marker_segment(jpeg_decompressor *d) {
  source_cursor c(d);
  int length;
  if (!c.u16(length)) return 0;
  // The length counts its own two bytes; less is no segment at all.
  if (length < 2) fail(d, MSG_BAD_LENGTH);
  int64_t rest = length - 2;
  trace(d, 1, MSG_TRACE_MISC_MARKER, d->pending_marker, static_cast<int>(rest));
  // The length is committed before skipping, so a suspension during the skip never rereads it; a
  // length of 2 skips nothing.
  c.commit();
  if (rest > 0) d->source->skip_bytes(d, rest);
  return 1;
}

}  // namespace tessera

extern "C" {

TESSERA_API void jinit_marker_reader(jpeg_decompressor *decompressor) {
  // The permanent pool keeps the reader and its handler tables across images.
  auto *mr = alloc_small<marker_reader_impl>(decompressor, POOL_PERMANENT);
  decompressor->marker_reader = &mr->pub;
  mr->pub.reset_reader = reset_reader;
  mr->pub.read_until_scan = read_until_scan;
  mr->pub.take_restart_marker = take_restart_marker;
  // COM and every APPn are skipped with a save limit of 0 unless a handler is installed; APP0 and
  // APP14 get the scanning handler.
  mr->com_handler = skip_marker_segment;
  mr->com_save_limit = 0;
  for (int i = 0; i < 16; i++) {
    mr->appn_handlers[i] = skip_marker_segment;
    mr->appn_save_limits[i] = 0;
  }
  mr->appn_handlers[M_APP0 - M_APP0] = scan_app0_app14;
  mr->appn_handlers[M_APP14 - M_APP0] = scan_app0_app14;
  mr->saved_bytes_read = 0;
  // Null marks the saved-marker list as empty.
  mr->saved_tail = nullptr;
  reset_reader(decompressor);
}

TESSERA_API jbool jpeg_resync_to_restart(jpeg_decompressor *decompressor, int desired) {
  int marker = decompressor->pending_marker;
  warn(decompressor, MSG_WARN_MUST_RESYNC, marker, desired);
  for (;;) {
    int action;
    if (marker < M_SOF0) {
      action = 2;  // not a marker code at all: scan on
    } else if (marker < M_RST0 || marker > M_RST7) {
      action = 3;  // a real marker: leave it for the marker reader
    } else if (marker == M_RST0 + restart_number(desired + 1) ||
               marker == M_RST0 + restart_number(desired + 2)) {
      action = 3;  // one of the next two: the expected one was lost
    } else if (marker == M_RST0 + restart_number(desired - 1) ||
               marker == M_RST0 + restart_number(desired - 2)) {
      action = 2;  // an earlier one: scan forward
    } else {
      // For desired 2, RST2 itself, RST5 or RST6 land here and are discarded as if matched.
      action = 1;  // the desired one, or too far off to judge
    }
    trace(decompressor, 4, MSG_TRACE_RECOVERY, marker, action);
    switch (action) {
      case 1:
        decompressor->pending_marker = 0;
        return 1;
      case 2:
        if (!next_marker(decompressor)) return 0;
        marker = decompressor->pending_marker;
        break;
      default:
        return 1;
    }
  }
}

}  // extern "C"
