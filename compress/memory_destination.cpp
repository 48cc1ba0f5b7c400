// A destination that compresses into memory the library allocates, doubling
// the allocation whenever it fills. It never suspends.
#include <cstdlib>

#include "frame/internal.h"

using namespace tessera;

namespace {

constexpr size_t INITIAL_BYTES = 4096;

struct memory_destination {
  jpeg_destination pub;
  uint8_t **out_buffer;
  size_t *out_size;
  uint8_t *buffer;
  size_t capacity;
};

memory_destination *dest_of(jpeg_compressor *c) {
  return reinterpret_cast<memory_destination *>(c->destination);
}

// The caller owns the buffer from the moment it exists, so it is published
// at once: after a fatal error the caller still has it to free.
void open_output(jpeg_compressor *c) {
  memory_destination *dest = dest_of(c);
  dest->buffer = static_cast<uint8_t *>(std::malloc(INITIAL_BYTES));
  *dest->out_buffer = dest->buffer;
  *dest->out_size = 0;
  if (dest->buffer == nullptr) fail(c, MSG_OUT_OF_MEMORY, 10);
  dest->capacity = INITIAL_BYTES;
  dest->pub.next_out = dest->buffer;
  dest->pub.space_left = dest->capacity;
}

// Called with the whole window full; the record's own next_out and
// space_left may be stale copies here, so they are not consulted.
jbool flush_full(jpeg_compressor *c) {
  memory_destination *dest = dest_of(c);
  size_t used = dest->capacity;
  if (dest->capacity > SIZE_MAX / 2) fail(c, MSG_OUT_OF_MEMORY, 10);
  size_t grown = dest->capacity * 2;
  auto *bigger = static_cast<uint8_t *>(std::realloc(dest->buffer, grown));
  if (bigger == nullptr) fail(c, MSG_OUT_OF_MEMORY, 10);
  dest->buffer = bigger;
  *dest->out_buffer = bigger;
  dest->capacity = grown;
  dest->pub.next_out = bigger + used;
  dest->pub.space_left = grown - used;
  return 1;
}

void close_output(jpeg_compressor *c) {
  memory_destination *dest = dest_of(c);
  *dest->out_size = dest->capacity - dest->pub.space_left;
}

}  // namespace

extern "C" TESSERA_API void jpeg_memory_dest(jpeg_compressor *compressor, uint8_t **buffer,
                                             size_t *size) {
  if (buffer == nullptr || size == nullptr) fail(compressor, MSG_BUFFER_SIZE);
  // Reuse only a record made here; any other destination is left alone.
  if (compressor->destination == nullptr || compressor->destination->open_output != open_output) {
    auto *dest = alloc_small<memory_destination>(compressor, POOL_PERMANENT);
    dest->pub.open_output = open_output;
    dest->pub.flush_full = flush_full;
    dest->pub.close_output = close_output;
    dest->buffer = nullptr;
    dest->capacity = 0;
    compressor->destination = &dest->pub;
  }
  memory_destination *dest = dest_of(compressor);
  dest->out_buffer = buffer;
  dest->out_size = size;
  dest->pub.next_out = nullptr;
  dest->pub.space_left = 0;
  *buffer = nullptr;
  *size = 0;
}

extern "C" TESSERA_API void jpeg_memory_free(void *buffer) { std::free(buffer); }
