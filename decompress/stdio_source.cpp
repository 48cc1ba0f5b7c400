// The source over an open standard library stream. It never suspends: at the
// end of the stream it supplies an EOI marker so that the readers finish.
#include <cstdio>

#include "frame/internal.h"

using namespace tessera;

namespace {

constexpr size_t READ_BUFFER_BYTES = 4096;

struct stdio_source {
  jpeg_source pub;
  FILE *stream;
  uint8_t *read_buffer;
  jbool first_read_pending;  // tells an empty file from a truncated one
};

stdio_source *stdio_of(jpeg_decompressor *d) {
  return reinterpret_cast<stdio_source *>(d->source);
}

void open_input(jpeg_decompressor *d) { stdio_of(d)->first_read_pending = 1; }

jbool refill(jpeg_decompressor *d) {
  stdio_source *src = stdio_of(d);
  size_t count = std::fread(src->read_buffer, 1, READ_BUFFER_BYTES, src->stream);
  if (count == 0) {
    if (src->first_read_pending) fail(d, MSG_INPUT_EMPTY);
    warn(d, MSG_WARN_JPEG_EOF);
    src->read_buffer[0] = 0xFF;
    src->read_buffer[1] = 0xD9;
    count = 2;
  }
  src->pub.next_byte = src->read_buffer;
  src->pub.bytes_left = count;
  src->first_read_pending = 0;
  return 1;
}

// Counts are 64-bit throughout, so no skip can wrap.
void skip_bytes(jpeg_decompressor *d, int64_t count) {
  if (count <= 0) return;
  stdio_source *src = stdio_of(d);
  while (static_cast<uint64_t>(count) > src->pub.bytes_left) {
    count -= static_cast<int64_t>(src->pub.bytes_left);
    refill(d);
  }
  src->pub.next_byte += count;
  src->pub.bytes_left -= static_cast<size_t>(count);
}

void close_input(jpeg_decompressor *) {}

}  // namespace

extern "C" TESSERA_API void jpeg_stdio_src(jpeg_decompressor *decompressor, FILE *stream) {
  // A source record not made here (a caller's own, perhaps smaller) is never
  // written as ours: a fresh record replaces it.
  if (decompressor->source == nullptr || decompressor->source->open_input != open_input) {
    auto *src = alloc_small<stdio_source>(decompressor, POOL_PERMANENT);
    src->read_buffer = alloc_small<uint8_t>(decompressor, POOL_PERMANENT, READ_BUFFER_BYTES);
    decompressor->source = &src->pub;
  }
  stdio_source *src = stdio_of(decompressor);
  src->pub.open_input = open_input;
  src->pub.refill = refill;
  src->pub.skip_bytes = skip_bytes;
  src->pub.resync_to_restart = jpeg_resync_to_restart;
  src->pub.close_input = close_input;
  src->stream = stream;
  src->pub.bytes_left = 0;
  src->pub.next_byte = nullptr;
}
