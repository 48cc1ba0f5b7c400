// A source over bytes already in memory. All data is there from the start,
// so running out means a truncated datastream: like the standard-file source
// it warns and supplies an EOI marker, and it never suspends.
#include "frame/internal.h"

using namespace tessera;

namespace {

constexpr uint8_t FAKE_EOI[2] = {0xFF, 0xD9};

struct memory_source {
  jpeg_source pub;
};

void open_input(jpeg_decompressor *) {}

jbool refill(jpeg_decompressor *d) {
  warn(d, MSG_WARN_JPEG_EOF);
  d->source->next_byte = FAKE_EOI;
  d->source->bytes_left = sizeof(FAKE_EOI);
  return 1;
}

void skip_bytes(jpeg_decompressor *d, int64_t count) {
  if (count <= 0) return;
  jpeg_source *src = d->source;
  while (static_cast<uint64_t>(count) > src->bytes_left) {
    count -= static_cast<int64_t>(src->bytes_left);
    refill(d);
  }
  src->next_byte += count;
  src->bytes_left -= static_cast<size_t>(count);
}

void close_input(jpeg_decompressor *) {}

}  // namespace

extern "C" TESSERA_API void jpeg_memory_src(jpeg_decompressor *decompressor,
                                            const uint8_t *data, size_t size) {
  if (data == nullptr || size == 0) fail(decompressor, MSG_INPUT_EMPTY);
  if (decompressor->source == nullptr || decompressor->source->refill != refill) {
    auto *src = alloc_small<memory_source>(decompressor, POOL_PERMANENT);
    src->pub.open_input = open_input;
    src->pub.refill = refill;
    src->pub.skip_bytes = skip_bytes;
    src->pub.resync_to_restart = jpeg_resync_to_restart;
    src->pub.close_input = close_input;
    decompressor->source = &src->pub;
  }
  decompressor->source->next_byte = data;
  decompressor->source->bytes_left = size;
}
