// The system layer under the memory manager: the standard allocator for
// memory and anonymous temporary files for backing store.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "frame/internal.h"

using namespace tessera;

namespace {

constexpr int32_t DEFAULT_MEMORY_LIMIT = 1000000;

#if defined(_WIN32)
// 64-bit positioning, so stores past 2 GB keep their offsets.
bool seek_to(FILE *file, int64_t offset) { return _fseeki64(file, offset, SEEK_SET) == 0; }

void read_backing_store(jpeg_common *common, jpeg_backing_store *store, void *buffer,
                        int64_t offset, int64_t byte_count) {
  if (!seek_to(store->file_handle, offset)) fail(common, MSG_TFILE_SEEK);
  size_t count = static_cast<size_t>(byte_count);
  if (std::fread(buffer, 1, count, store->file_handle) != count) fail(common, MSG_TFILE_READ);
}

void write_backing_store(jpeg_common *common, jpeg_backing_store *store, void *buffer,
                         int64_t offset, int64_t byte_count) {
  if (!seek_to(store->file_handle, offset)) fail(common, MSG_TFILE_SEEK);
  size_t count = static_cast<size_t>(byte_count);
  if (std::fwrite(buffer, 1, count, store->file_handle) != count)
    fail(common, MSG_TFILE_WRITE);
}
#else
// Positioned reads and writes on the file's descriptor: no seek and no
// copy through the stream's buffer per transfer (the stream itself is
// never read or written). Offsets are 64-bit.
void read_backing_store(jpeg_common *common, jpeg_backing_store *store, void *buffer,
                        int64_t offset, int64_t byte_count) {
  int descriptor = fileno(store->file_handle);
  auto *p = static_cast<char *>(buffer);
  while (byte_count > 0) {
    ssize_t n = pread(descriptor, p, static_cast<size_t>(byte_count), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail(common, MSG_TFILE_READ);
    p += n;
    offset += n;
    byte_count -= n;
  }
}

void write_backing_store(jpeg_common *common, jpeg_backing_store *store, void *buffer,
                         int64_t offset, int64_t byte_count) {
  int descriptor = fileno(store->file_handle);
  const auto *p = static_cast<const char *>(buffer);
  while (byte_count > 0) {
    ssize_t n = pwrite(descriptor, p, static_cast<size_t>(byte_count), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail(common, MSG_TFILE_WRITE);
    p += n;
    offset += n;
    byte_count -= n;
  }
}
#endif

// Room for the folder named by TMPDIR and the file's name in it.
constexpr size_t TEMPORARY_PATH_LIMIT = 4096;
constexpr char TEMPORARY_NAME[] = "/tessera-XXXXXX";

// An anonymous file that vanishes when closed, in the folder TMPDIR names
// if it names one (the C library's tmpfile ignores it). On Windows the C
// library's tmpfile wants the root of the drive, so use the user's
// temporary folder. Null on failure, with `path` naming what was tried.
FILE *open_temporary_file(char (&path)[TEMPORARY_PATH_LIMIT]) {
  path[0] = '\0';
#if defined(_WIN32)
  char folder[MAX_PATH + 1];
  DWORD length = GetTempPathA(sizeof(folder), folder);
  if (length == 0 || length > MAX_PATH) return nullptr;
  char name[MAX_PATH + 1];
  if (GetTempFileNameA(folder, "tes", 0, name) == 0) return nullptr;
  FILE *file = std::fopen(name, "w+bTD");  // T: keep in cache, D: delete on close
  if (file == nullptr) DeleteFileA(name);
  return file;
#else
  const char *folder = std::getenv("TMPDIR");
  if (folder == nullptr || folder[0] == '\0') return std::tmpfile();
  size_t length = std::strlen(folder);
  if (length + sizeof TEMPORARY_NAME > TEMPORARY_PATH_LIMIT) {
    std::memcpy(path, folder, TEMPORARY_PATH_LIMIT - 1);
    path[TEMPORARY_PATH_LIMIT - 1] = '\0';
    return nullptr;
  }
  std::memcpy(path, folder, length);
  std::memcpy(path + length, TEMPORARY_NAME, sizeof TEMPORARY_NAME);
  int descriptor = mkstemp(path);
  if (descriptor < 0) return nullptr;
  unlink(path);  // anonymous from now on, as tmpfile's are
  FILE *file = fdopen(descriptor, "w+b");
  if (file == nullptr) close(descriptor);
  return file;
#endif
}

void close_backing_store(jpeg_common *, jpeg_backing_store *store) {
  std::fclose(store->file_handle);  // an anonymous file vanishes on close
  store->file_handle = nullptr;
}

}  // namespace

extern "C" {

TESSERA_API void *jpeg_get_small(jpeg_common *, size_t size) { return std::malloc(size); }

TESSERA_API void jpeg_free_small(jpeg_common *, void *object, size_t) { std::free(object); }

TESSERA_API void *jpeg_get_large(jpeg_common *, size_t size) { return std::malloc(size); }

TESSERA_API void jpeg_free_large(jpeg_common *, void *object, size_t) { std::free(object); }

TESSERA_API int64_t jpeg_mem_available(jpeg_common *common, int64_t, int64_t,
                                       int64_t already_allocated) {
  return int64_t{common->memory->memory_budget} - already_allocated;
}

TESSERA_API void jpeg_open_backing_store(jpeg_common *common, jpeg_backing_store *store,
                                         int64_t) {
  char path[TEMPORARY_PATH_LIMIT];
  store->file_handle = open_temporary_file(path);
  if (store->file_handle == nullptr) fail_text(common, MSG_TFILE_CREATE, path);
  store->file_name[0] = '\0';
  store->read_data = read_backing_store;
  store->write_data = write_backing_store;
  store->close_store = close_backing_store;
}

TESSERA_API int32_t jpeg_mem_init(jpeg_common *) { return DEFAULT_MEMORY_LIMIT; }

TESSERA_API void jpeg_mem_term(jpeg_common *) {}

}  // extern "C"
