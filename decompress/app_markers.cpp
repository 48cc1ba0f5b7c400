// Application markers and comments: JFIF, JFIF-extension and Adobe
// recognition, saving whole segments for the application, and the calls that
// choose a handler for each marker code.
#include "decompress/input_internal.h"

using namespace tessera;

namespace {

// Bytes of an APP0 or APP14 segment examined for the JFIF and Adobe fields.
constexpr int EXAMINED_BYTES = 14;
// The fixed fields run through the two thumbnail dimension bytes at offsets 12 and 13: a 5-byte
// identifier, 2 version bytes, the unit byte, two 2-byte densities and the two dimensions, 14
// bytes in all, which EXAMINED_BYTES matches.
constexpr int JFIF_HEADER_BYTES = 14;
// A 5-byte identifier, a 2-byte version, two 2-byte flag words and the transform byte at offset
// 11.
constexpr int ADOBE_HEADER_BYTES = 12;

// Big-endian: bytes 0x01 0x2C give 300.
int u16_at(const uint8_t *p) { return (p[0] << 8) | p[1]; }

// `data` holds the first `datalen` bytes of the segment's payload and `remaining` counts the bytes
// after them that were not read, so `total` is the whole payload without its length field.
void inspect_app0(jpeg_decompressor *d, const uint8_t *data, uint32_t datalen,
                  int64_t remaining) {
  int64_t total = static_cast<int64_t>(datalen) + remaining;
  if (datalen >= JFIF_HEADER_BYTES && data[0] == 0x4A && data[1] == 0x46 && data[2] == 0x49 &&
      data[3] == 0x46 && data[4] == 0) {
    d->seen_jfif_marker = 1;
    d->jfif_major_version = data[5];
    d->jfif_minor_version = data[6];
    d->density_unit = data[7];
    d->x_density = static_cast<uint16_t>(u16_at(data + 8));
    d->y_density = static_cast<uint16_t>(u16_at(data + 10));
    if (d->jfif_major_version != 1)
      warn(d, MSG_WARN_JFIF_MAJOR, d->jfif_major_version, d->jfif_minor_version);
    trace(d, 1, MSG_TRACE_JFIF, d->jfif_major_version, d->jfif_minor_version, d->x_density,
          d->y_density, d->density_unit);
    int thumb_w = data[12], thumb_h = data[13];
    if (thumb_w != 0 || thumb_h != 0) trace(d, 1, MSG_TRACE_JFIF_THUMB, thumb_w, thumb_h);
    // Whatever follows the fixed header should be 3 bytes per thumbnail pixel: a 2x2 thumbnail
    // expects 12 bytes, so a 26-byte payload; any other size is only traced.
    int64_t thumb_bytes = total - JFIF_HEADER_BYTES;
    if (thumb_bytes != int64_t{3} * thumb_w * thumb_h)
      trace(d, 1, MSG_TRACE_JFIF_BADTHUMB, static_cast<uint32_t>(thumb_bytes));
  } else if (datalen >= 6 && data[0] == 0x4A && data[1] == 0x46 && data[2] == 0x58 &&
             data[3] == 0x58 && data[4] == 0) {
    uint32_t length = static_cast<uint32_t>(total);
    // The extension code byte only selects which trace is issued; nothing is stored.
    switch (data[5]) {
      case 0x10:
        trace(d, 1, MSG_TRACE_THUMB_JPEG, length);
        break;
      case 0x11:
        trace(d, 1, MSG_TRACE_THUMB_PALETTE, length);
        break;
      case 0x13:
        trace(d, 1, MSG_TRACE_THUMB_RGB, length);
        break;
      default:
        trace(d, 1, MSG_TRACE_JFIF_EXTENSION, data[5], length);
        break;
    }
  } else {
    trace(d, 1, MSG_TRACE_APP0, static_cast<uint32_t>(total));
  }
}

void inspect_app14(jpeg_decompressor *d, const uint8_t *data, uint32_t datalen,
                   int64_t remaining) {
  int64_t total = static_cast<int64_t>(datalen) + remaining;
  // Only the transform byte is kept on the decompressor; version and flags are just traced.
  if (datalen >= ADOBE_HEADER_BYTES && data[0] == 0x41 && data[1] == 0x64 &&
      data[2] == 0x6F && data[3] == 0x62 && data[4] == 0x65) {
    int version = u16_at(data + 5);
    int flags0 = u16_at(data + 7);
    int flags1 = u16_at(data + 9);
    int transform = data[11];
    trace(d, 1, MSG_TRACE_ADOBE, version, flags0, flags1, transform);
    d->seen_adobe_marker = 1;
    d->adobe_transform = static_cast<uint8_t>(transform);
  } else {
    trace(d, 1, MSG_TRACE_APP14, static_cast<uint32_t>(total));
  }
}

// Appends a finished node at the end of the record's list.
void append_saved_marker(jpeg_decompressor *d, jpeg_saved_marker *node) {
  // The tail kept in the marker reader makes each append constant time; an empty list gets the
  // node as its head instead.
  marker_reader_impl *mr = marker_reader_of(d);
  if (d->saved_markers == nullptr)
    d->saved_markers = node;
  else
    mr->saved_tail->next = node;
  mr->saved_tail = node;
}

}  // namespace

namespace tessera {

// Reads the length and at most EXAMINED_BYTES of payload, and commits the cursor only once they
// are all in; a suspension before that returns 0.
jbool scan_app0_app14(jpeg_decompressor *d) {
  source_cursor c(d);
  int length;
  if (!c.u16(length)) return 0;
  if (length < 2) fail(d, MSG_BAD_LENGTH);
  int64_t remaining = length - 2;
  // With length 10 the payload is 8 bytes, so n is 8; both header checks then fail their size
  // tests and the segment is only traced.
  int n = remaining >= EXAMINED_BYTES ? EXAMINED_BYTES : static_cast<int>(remaining);
  uint8_t bytes[EXAMINED_BYTES];
  for (int i = 0; i < n; i++) {
    int v;
    if (!c.byte(v)) return 0;
    bytes[i] = static_cast<uint8_t>(v);
  }
  remaining -= n;
  // This handler is installed only for APP0 and APP14, so any other pending marker is an error.
  if (d->pending_marker == M_APP0)
    inspect_app0(d, bytes, static_cast<uint32_t>(n), remaining);
  else if (d->pending_marker == M_APP14)
    inspect_app14(d, bytes, static_cast<uint32_t>(n), remaining);
  else
    fail(d, MSG_UNKNOWN_MARKER, d->pending_marker);
  c.commit();
  // The unexamined rest of the segment is skipped after the commit, not read.
  if (remaining > 0) d->source->skip_bytes(d, remaining);
  return 1;
}

// Resumable: the half-filled node stays in current_saved_marker, and saved_bytes_read records how
// far its copy got, across a suspension.
jbool save_marker_segment(jpeg_decompressor *d) {
  marker_reader_impl *mr = marker_reader_of(d);
  int code = d->pending_marker;
  source_cursor c(d);
  jpeg_saved_marker *node = mr->current_saved_marker;
  uint32_t copied;

  if (node == nullptr) {
    int length;
    if (!c.u16(length)) return 0;
    if (length < 2) fail(d, MSG_BAD_LENGTH);
    uint32_t len = static_cast<uint32_t>(length - 2);
    // APPn limits are indexed by code - M_APP0, 0..15.
    uint32_t limit = code == M_COM ? mr->com_save_limit : mr->appn_save_limits[code - M_APP0];
    // The saved amount is the smaller of limit and payload: a limit of 100 on a 40-byte payload
    // saves 40.
    if (len < limit) limit = len;
    // Node and data in one block; the data follows the node's fields.
    auto *block = alloc_large<uint8_t>(d, POOL_IMAGE, sizeof(jpeg_saved_marker) + limit);
    node = reinterpret_cast<jpeg_saved_marker *>(block);
    node->next = nullptr;
    node->marker = static_cast<uint8_t>(code);
    node->total_length = len;
    node->data_length = limit;
    node->data = block + sizeof(jpeg_saved_marker);
    mr->current_saved_marker = node;
    mr->saved_bytes_read = 0;
    copied = 0;
  } else {
    copied = mr->saved_bytes_read;
  }

  // Progress is committed and recorded before every fill, so a suspended fill resumes at `copied`
  // without copying any byte twice.
  while (copied < node->data_length) {
    c.commit();
    mr->saved_bytes_read = copied;
    if (!c.fill()) return 0;
    size_t n = node->data_length - copied;
    if (n > c.left) n = c.left;
    std::memcpy(node->data + copied, c.next, n);
    c.next += n;
    c.left -= n;
    copied += static_cast<uint32_t>(n);
  }

  // The node joins the list only once complete, so a partial segment is never visible in
  // saved_markers.
  append_saved_marker(d, node);
  mr->current_saved_marker = nullptr;
  // Bytes beyond the save limit are skipped; zero when the whole payload fit.
  int64_t remaining = static_cast<int64_t>(node->total_length) - node->data_length;

  if (code == M_APP0)
    inspect_app0(d, node->data, node->data_length, remaining);
  else if (code == M_APP14)
    inspect_app14(d, node->data, node->data_length, remaining);
  else
    trace(d, 1, MSG_TRACE_MISC_MARKER, code, static_cast<uint32_t>(node->total_length));

  c.commit();
  if (remaining > 0) d->source->skip_bytes(d, remaining);
  return 1;
}

}  // namespace tessera

extern "C" {

TESSERA_API void jpeg_save_markers(jpeg_decompressor *decompressor, int marker,
                                   uint32_t length_limit) {
  marker_reader_impl *mr = marker_reader_of(decompressor);
  // Node and data share one allocation, so the data may take at most the largest chunk less the
  // node's size.
  int32_t maxlen = common_of(decompressor)->memory->max_alloc_chunk -
                   static_cast<int32_t>(sizeof(jpeg_saved_marker));
  if (static_cast<int32_t>(length_limit) > maxlen) length_limit = static_cast<uint32_t>(maxlen);

  marker_handler handler;
  if (length_limit != 0) {
    handler = save_marker_segment;
    // The JFIF and Adobe checks always see enough bytes.
    if (marker == M_APP0 && length_limit < JFIF_HEADER_BYTES) length_limit = JFIF_HEADER_BYTES;
    if (marker == M_APP14 && length_limit < ADOBE_HEADER_BYTES)
      length_limit = ADOBE_HEADER_BYTES;
  } else {
    // A limit of 0 saves nothing: APP0 and APP14 are still examined for their headers, other
    // markers skipped whole.
    handler = (marker == M_APP0 || marker == M_APP14) ? scan_app0_app14 : skip_marker_segment;
  }

  // Handler and limit are stored together; save_marker_segment reads the limit back when its
  // segment arrives.
  if (marker == M_COM) {
    mr->com_handler = handler;
    mr->com_save_limit = length_limit;
  } else if (marker >= M_APP0 && marker <= M_APP15) {
    mr->appn_handlers[marker - M_APP0] = handler;
    mr->appn_save_limits[marker - M_APP0] = length_limit;
  } else {
    fail(decompressor, MSG_UNKNOWN_MARKER, marker);
  }
}

TESSERA_API jbool jpeg_read_icc_profile(jpeg_decompressor *decompressor, uint8_t **data,
                                        uint32_t *length) {
  jpeg_decompressor *d = decompressor;
  // Saved markers exist only once the header has been read, up to the stopping state.
  if (d->global_state <= D_IN_HEADER || d->global_state > D_STOPPING)
    fail(d, MSG_BAD_STATE, d->global_state);
  *data = nullptr;
  *length = 0;

  // Segments may arrive in any order; each sequence number 1..count must
  // appear once, complete, and every segment must agree on the count.
  const jpeg_saved_marker *segment_of[ICC_SEGMENT_LIMIT + 1] = {};
  // The count comes from the first segment that carries the signature; later segments must match
  // it.
  int count = 0;
  bool found = false, consistent = true;
  for (const jpeg_saved_marker *m = d->saved_markers; m != nullptr; m = m->next) {
    if (m->marker != ICC_MARKER || m->data_length < ICC_HEADER_BYTES ||
        std::memcmp(m->data, ICC_SIGNATURE, sizeof ICC_SIGNATURE) != 0)
      continue;
    // Byte 12 is the sequence number and byte 13 the segment count, both inside the
    // ICC_HEADER_BYTES prefix.
    int seq = m->data[12], n = m->data[13];
    if (!found) count = n;
    found = true;
    // A rejected segment marks the set inconsistent but the scan goes on; two segments both
    // numbered 1 make the second one fail here.
    if (n == 0 || n != count || seq == 0 || seq > n || segment_of[seq] != nullptr ||
        m->data_length != m->total_length) {
      consistent = false;
      continue;
    }
    segment_of[seq] = m;
  }
  // No ICC segment at all returns 0 silently; only a broken set warns.
  if (!found) return 0;
  uint32_t total = 0;
  // With count 2 and segments holding 1000 and 500 bytes after their headers, total is 1500; a
  // missing number spoils the set.
  for (int seq = 1; consistent && seq <= count; seq++) {
    if (segment_of[seq] == nullptr)
      consistent = false;
    else
      total += segment_of[seq]->data_length - ICC_HEADER_BYTES;
  }
  // Segments holding only their headers give total 0, which is treated as broken too.
  if (!consistent || total == 0) {
    warn(d, MSG_WARN_BAD_ICC_SEGMENTS);
    return 0;
  }

  // The caller owns the profile, so it comes from malloc, not from a pool.
  auto *profile = static_cast<uint8_t *>(std::malloc(total));
  if (profile == nullptr) fail(d, MSG_OUT_OF_MEMORY, 11);
  uint8_t *out = profile;
  // Copies go in sequence order, however the segments arrived in the file.
  for (int seq = 1; seq <= count; seq++) {
    uint32_t bytes = segment_of[seq]->data_length - ICC_HEADER_BYTES;
    std::memcpy(out, segment_of[seq]->data + ICC_HEADER_BYTES, bytes);
    out += bytes;
  }
  *data = profile;
  *length = total;
  return 1;
}

// Replaces the handler outright, overriding the one jpeg_save_markers chose; the saved length
// limit is left unchanged.
TESSERA_API void jpeg_set_marker_processor(jpeg_decompressor *decompressor, int marker,
                                           marker_handler handler) {
  marker_reader_impl *mr = marker_reader_of(decompressor);
  if (marker == M_COM)
    mr->com_handler = handler;
  else if (marker >= M_APP0 && marker <= M_APP15)
    mr->appn_handlers[marker - M_APP0] = handler;
  else
    fail(decompressor, MSG_UNKNOWN_MARKER, marker);
}

}  // extern "C"
