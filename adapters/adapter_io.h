// Small helpers shared by the image adapters: byte input that ends in the
// library's premature-end error, little-endian fields, progress counters.
#ifndef TESSERA_ADAPTERS_ADAPTER_IO_H
#define TESSERA_ADAPTERS_ADAPTER_IO_H

#include <cstdio>

#include "frame/internal.h"
#include "tessera/adapters.h"

namespace tessera {

// One byte of the file; the end of the file is a fatal error.
template <typename R>
inline int read_byte_or_fail(R *record, FILE *file) {
  int c = std::getc(file);
  if (c == EOF) fail(record, MSG_INPUT_EOF);
  return c;
}

// Exactly count bytes, or the premature-end error.
template <typename R>
inline void read_bytes_or_fail(R *record, FILE *file, void *target, size_t count) {
  if (std::fread(target, 1, count, file) != count) fail(record, MSG_INPUT_EOF);
}

// The next character of a text header, with a comment (# to the end of its
// line) read as that line end.
inline int text_getc(FILE *file) {
  int c = std::getc(file);
  if (c == '#') {
    do {
      c = std::getc(file);
    } while (c != '\n' && c != EOF);
  }
  return c;
}

inline uint32_t get_le16(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8;
}
inline uint32_t get_le32(const uint8_t *p) {
  return get_le16(p) | get_le16(p + 2) << 16;
}
inline void put_le16(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put_le32(uint8_t *p, uint32_t v) {
  put_le16(p, v & 0xFFFF);
  put_le16(p + 2, v >> 16);
}

// The record's progress monitor seen as the adapters' longer record, or null.
inline adapter_progress_monitor *adapter_progress(jpeg_common *common) {
  return reinterpret_cast<adapter_progress_monitor *>(common->progress);
}

// Reports `done` of `total` rows of an adapter's extra pass, if monitored.
inline void report_rows(adapter_progress_monitor *progress, jpeg_common *common, uint32_t done,
                        uint32_t total) {
  if (progress == nullptr) return;
  progress->pub.units_done = static_cast<int32_t>(done);
  progress->pub.units_total = static_cast<int32_t>(total);
  progress->pub.on_progress(common);
}

// Flushes the stream; a stream in error means the file is incomplete.
inline void flush_or_fail(jpeg_decompressor *decompressor, FILE *file) {
  std::fflush(file);
  if (std::ferror(file)) fail(decompressor, MSG_FILE_WRITE);
}

}  // namespace tessera

#endif  // TESSERA_ADAPTERS_ADAPTER_IO_H
