// Pieces shared by the fuzz targets: an error handler that leaves by
// longjmp, a strict reader for what a target wrote, a source that suspends,
// a destination that suspends, and a little reader of option bytes.
//
// Everything the library may jump over is plain data: the frames between a
// setjmp here and the library's fatal error own nothing with a destructor.
#ifndef TESSERA_FUZZ_SUPPORT_H
#define TESSERA_FUZZ_SUPPORT_H

#include <chrono>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "tessera/jpeg.h"

namespace fuzz {

// Fatal errors jump back to the target; every message, fatal or not, is
// formatted, so the message table and its parameters are exercised too.
struct error_handler {
  jpeg_error_handler pub;  // must stay first
  std::jmp_buf jump;
  uint32_t formatted;
};

inline void format_into_nothing(jpeg_common *common) {
  char buffer[MESSAGE_BUFFER_LENGTH];
  common->error_handler->format_message(common, buffer);
  auto *self = reinterpret_cast<error_handler *>(common->error_handler);
  self->formatted += static_cast<uint8_t>(buffer[0]);
}

// FUZZ_VERBOSE=1 in the environment prints each fatal error, to see what a
// corpus reaches.
inline bool verbose() {
  static const bool on = std::getenv("FUZZ_VERBOSE") != nullptr;
  return on;
}

inline void on_fatal(jpeg_common *common) {
  format_into_nothing(common);
  if (verbose()) common->error_handler->show_message(common);
  std::longjmp(reinterpret_cast<error_handler *>(common->error_handler)->jump, 1);
}

inline void on_message(jpeg_common *common, int level) {
  if (level < 0) common->error_handler->warning_count++;
  format_into_nothing(common);
}

inline void install(error_handler *h) {
  jpeg_std_error(&h->pub);
  h->pub.fatal_error = on_fatal;
  h->pub.report_message = on_message;
  h->pub.trace_level = 3;  // traces are formatted, never printed
}

// A record for reading back what a target wrote: a fatal error or a
// warning there is a finding, so the process stops on the spot rather than
// jumping back.
struct strict_reader {
  error_handler errors;
  jpeg_decompressor d;
  sample *row;
};

inline void trap_on_fatal(jpeg_common *common) {
  common->error_handler->show_message(common);
  __builtin_trap();
}

// A created record; the caller gives it a source and reads the header.
inline jpeg_decompressor *strict_create(strict_reader *r) {
  std::memset(r, 0, sizeof(*r));
  install(&r->errors);
  r->errors.pub.fatal_error = trap_on_fatal;
  r->d.error_handler = &r->errors.pub;
  jpeg_create_decompress(&r->d);
  return &r->d;
}

// After the header: every output row, one per call.
inline void strict_read_rows(strict_reader *r) {
  jpeg_decompressor *d = &r->d;
  jpeg_start_decompress(d);
  r->row = static_cast<sample *>(std::malloc(size_t{d->output_width} * d->output_components));
  if (r->row == nullptr) std::abort();
  while (d->output_scanline < d->output_height) jpeg_read_scanlines(d, &r->row, 1);
}

inline void strict_finish(strict_reader *r) {
  jpeg_finish_decompress(&r->d);
  if (r->errors.pub.warning_count != 0) __builtin_trap();
  jpeg_destroy_decompress(&r->d);
  std::free(r->row);
  r->row = nullptr;
}

// Reads option values from the front of the input, then hands out the rest.
struct byte_reader {
  const uint8_t *data;
  size_t size;
  uint8_t next() {
    if (size == 0) return 0;
    uint8_t b = *data++;
    size--;
    return b;
  }
  uint16_t next16() { return static_cast<uint16_t>(next() | (next() << 8)); }
};

// A source over fuzz bytes. With chunk 0 it gives everything at once and
// never suspends; otherwise every refill first suspends, then makes `chunk`
// more bytes visible after those not yet consumed, so the library resumes
// from its last commit point. The end of the data reads as an EOI marker.
struct suspending_source {
  jpeg_source pub;  // must stay first
  const uint8_t *data;
  size_t size;
  size_t position;  // bytes made visible so far
  size_t chunk;
  bool owe_bytes;   // a suspension was reported; the next refill gives data
  uint32_t suspensions;
};

inline suspending_source *source_of(jpeg_decompressor *d) {
  return reinterpret_cast<suspending_source *>(d->source);
}

inline void source_open(jpeg_decompressor *) {}
inline void source_close(jpeg_decompressor *) {}

inline jbool source_refill(jpeg_decompressor *d) {
  static const uint8_t eoi[2] = {0xFF, 0xD9};
  suspending_source *s = source_of(d);
  if (s->position >= s->size) {
    s->pub.next_byte = eoi;
    s->pub.bytes_left = sizeof(eoi);
    return 1;
  }
  size_t n = s->size - s->position;
  if (s->chunk == 0) {
    s->pub.next_byte = s->data + s->position;
    s->pub.bytes_left = n;
    s->position += n;
    return 1;
  }
  if (n > s->chunk) n = s->chunk;
  // Keep the unconsumed bytes visible and append the next chunk to them:
  // they sit right before it in the data.
  if (s->pub.bytes_left == 0) s->pub.next_byte = s->data + s->position;
  s->pub.bytes_left += n;
  s->position += n;
  s->suspensions++;
  return 0;
}

inline void source_skip(jpeg_decompressor *d, int64_t count) {
  suspending_source *s = source_of(d);
  if (count <= 0) return;
  if (static_cast<uint64_t>(count) <= s->pub.bytes_left) {
    s->pub.next_byte += count;
    s->pub.bytes_left -= static_cast<size_t>(count);
    return;
  }
  // Skip beyond what is visible straight in the data.
  uint64_t beyond = static_cast<uint64_t>(count) - s->pub.bytes_left;
  s->pub.bytes_left = 0;
  uint64_t rest = s->size - s->position;
  s->position += static_cast<size_t>(beyond < rest ? beyond : rest);
  s->pub.next_byte = s->data + s->position;
}

inline void install_source(jpeg_decompressor *d, suspending_source *s, const uint8_t *data,
                           size_t size, size_t chunk) {
  std::memset(s, 0, sizeof(*s));
  s->data = data;
  s->size = size;
  s->chunk = chunk;
  s->pub.open_input = source_open;
  s->pub.refill = source_refill;
  s->pub.skip_bytes = source_skip;
  s->pub.resync_to_restart = jpeg_resync_to_restart;
  s->pub.close_input = source_close;
  d->source = &s->pub;
}

// A destination into a malloc'd buffer through a small window. With
// `suspend` set every other flush refuses, and the library repeats the call.
struct suspending_destination {
  jpeg_destination pub;  // must stay first
  uint8_t *data;         // bytes delivered so far
  size_t size, capacity;
  uint8_t window[8704];
  size_t window_size;    // at most sizeof(window)
  bool suspend;
  bool refused_last;
};

inline suspending_destination *destination_of(jpeg_compressor *c) {
  return reinterpret_cast<suspending_destination *>(c->destination);
}

inline void destination_append(suspending_destination *d, size_t n) {
  if (d->size + n > d->capacity) {
    size_t grown = (d->size + n) * 2;
    auto *bigger = static_cast<uint8_t *>(std::realloc(d->data, grown));
    if (bigger == nullptr) std::abort();
    d->data = bigger;
    d->capacity = grown;
  }
  std::memcpy(d->data + d->size, d->window, n);
  d->size += n;
}

inline void destination_open(jpeg_compressor *c) {
  suspending_destination *d = destination_of(c);
  d->size = 0;
  d->pub.next_out = d->window;
  d->pub.space_left = d->window_size;
}

inline jbool destination_flush(jpeg_compressor *c) {
  suspending_destination *d = destination_of(c);
  if (d->suspend) {
    d->refused_last = !d->refused_last;
    if (d->refused_last) return 0;
  }
  destination_append(d, d->window_size);
  d->pub.next_out = d->window;
  d->pub.space_left = d->window_size;
  return 1;
}

inline void destination_close(jpeg_compressor *c) {
  suspending_destination *d = destination_of(c);
  destination_append(d, d->window_size - d->pub.space_left);
  d->pub.next_out = d->window;
  d->pub.space_left = d->window_size;
}

inline void install_destination(jpeg_compressor *c, suspending_destination *d,
                                size_t window_size, bool suspend) {
  std::memset(&d->pub, 0, sizeof(d->pub));
  d->data = nullptr;
  d->size = d->capacity = 0;
  d->window_size = window_size < 1 ? 1 : window_size > sizeof(d->window) ? sizeof(d->window)
                                                                         : window_size;
  d->suspend = suspend;
  d->refused_last = false;
  d->pub.open_output = destination_open;
  d->pub.flush_full = destination_flush;
  d->pub.close_output = destination_close;
  c->destination = &d->pub;
}

inline void release_destination(suspending_destination *d) {
  std::free(d->data);
  d->data = nullptr;
  d->size = d->capacity = 0;
}

// A stream reading the given bytes: a memory stream where the C library
// has one, else an anonymous temporary file. Null if neither works.
inline FILE *open_bytes(const uint8_t *data, size_t size) {
#if defined(__GLIBC__)
  if (size > 0) return fmemopen(const_cast<uint8_t *>(data), size, "rb");
#endif
  FILE *f = std::tmpfile();
  if (f == nullptr) return nullptr;
  if (size > 0 && std::fwrite(data, 1, size, f) != size) {
    std::fclose(f);
    return nullptr;
  }
  std::rewind(f);
  return f;
}

// A named file holding the given bytes, for the calls that take a file
// name; the same path serves every input of the process and goes at exit.
inline const std::string &scratch_path() {
  static const struct holder {
    std::string path;
    holder() {
      std::error_code ignored;
      std::filesystem::path dir = std::filesystem::temp_directory_path(ignored);
      auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
      path = (dir / ("tessera-fuzz-" + std::to_string(stamp))).string();
    }
    ~holder() { std::remove(path.c_str()); }
  } h;
  return h.path;
}

inline const char *bytes_at_path(const uint8_t *data, size_t size) {
  const std::string &path = scratch_path();
  FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return nullptr;
  if (size > 0) std::fwrite(data, 1, size, f);
  std::fclose(f);
  return path.c_str();
}

// Folds bytes into a value the optimizer cannot drop.
inline uint32_t fold(uint32_t h, const uint8_t *p, size_t n) {
  for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 16777619u;
  return h;
}

}  // namespace fuzz

#endif
