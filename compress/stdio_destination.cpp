// The destination that writes compressed bytes to a caller's open stream.
#include <cstdio>

#include "frame/internal.h"

using namespace tessera;

namespace {

constexpr size_t OUTPUT_BUFFER_SIZE = 4096;

struct stdio_destination {
  jpeg_destination pub;
  FILE *image_file;
  uint8_t *buffer;
};

stdio_destination *dest_of(jpeg_compressor *c) {
  return reinterpret_cast<stdio_destination *>(c->destination);
}

void open_output(jpeg_compressor *c) {
  stdio_destination *dest = dest_of(c);
  // A fresh buffer every cycle: the image pool takes it away at the end.
  dest->buffer = alloc_small<uint8_t>(c, POOL_IMAGE, OUTPUT_BUFFER_SIZE);
  dest->pub.next_out = dest->buffer;
  dest->pub.space_left = OUTPUT_BUFFER_SIZE;
}

jbool flush_full(jpeg_compressor *c) {
  stdio_destination *dest = dest_of(c);
  // Only called on a full window, so the whole buffer goes out.
  if (std::fwrite(dest->buffer, 1, OUTPUT_BUFFER_SIZE, dest->image_file) != OUTPUT_BUFFER_SIZE)
    fail(c, MSG_FILE_WRITE);
  dest->pub.next_out = dest->buffer;
  dest->pub.space_left = OUTPUT_BUFFER_SIZE;
  return 1;
}

void close_output(jpeg_compressor *c) {
  stdio_destination *dest = dest_of(c);
  size_t filled = OUTPUT_BUFFER_SIZE - dest->pub.space_left;
  if (filled > 0 && std::fwrite(dest->buffer, 1, filled, dest->image_file) != filled)
    fail(c, MSG_FILE_WRITE);
  // Errors the stream buffered earlier surface here too.
  std::fflush(dest->image_file);
  if (std::ferror(dest->image_file)) fail(c, MSG_FILE_WRITE);
}

}  // namespace

extern "C" TESSERA_API void jpeg_stdio_dest(jpeg_compressor *c, FILE *stream) {
  if (c->destination == nullptr)
    c->destination = &alloc_small<stdio_destination>(c, POOL_PERMANENT)->pub;
  stdio_destination *dest = dest_of(c);
  dest->pub.open_output = open_output;
  dest->pub.flush_full = flush_full;
  dest->pub.close_output = close_output;
  dest->image_file = stream;
}
