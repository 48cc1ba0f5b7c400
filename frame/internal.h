// Shared helpers for the library's own sources: message codes, the ways of
// raising them, and typed allocation from the record's pools.
//
// Nothing here owns a destructor: a fatal error leaves through the caller's
// handler by longjmp or by a throw, and every frame it skips must be trivial.
#ifndef TESSERA_FRAME_INTERNAL_H
#define TESSERA_FRAME_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tessera/modules.h"

namespace tessera {

// Message codes, numbered as the message table is. The names are ours.
enum msg : int {
  MSG_BOGUS_CODE = 0,
  MSG_ARITH_RESTRICTED = 1,
  MSG_BAD_ALIGN_TYPE = 2,
  MSG_BAD_ALLOC_CHUNK = 3,
  MSG_BAD_BUFFER_MODE = 4,
  MSG_BAD_COMPONENT_ID = 5,
  MSG_BAD_DCT_COEF = 6,
  MSG_BAD_DCT_SIZE = 7,
  MSG_BAD_HUFF_TABLE = 8,
  MSG_BAD_IN_COLORSPACE = 9,
  MSG_BAD_J_COLORSPACE = 10,
  MSG_BAD_LENGTH = 11,
  MSG_BAD_LIB_VERSION = 12,
  MSG_BAD_MCU_SIZE = 13,
  MSG_BAD_POOL_ID = 14,
  MSG_BAD_PRECISION = 15,
  MSG_BAD_PROGRESSION = 16,
  MSG_BAD_PROG_SCRIPT = 17,
  MSG_BAD_SAMPLING = 18,
  MSG_BAD_SCAN_SCRIPT = 19,
  MSG_BAD_STATE = 20,
  MSG_BAD_STRUCT_SIZE = 21,
  MSG_BAD_VIRTUAL_ACCESS = 22,
  MSG_BUFFER_SIZE = 23,
  MSG_CANT_SUSPEND = 24,
  MSG_CCIR601_NOTIMPL = 25,
  MSG_COMPONENT_COUNT = 26,
  MSG_CONVERSION_NOTIMPL = 27,
  MSG_DAC_INDEX = 28,
  MSG_DAC_VALUE = 29,
  MSG_DHT_INDEX = 30,
  MSG_DQT_INDEX = 31,
  MSG_EMPTY_IMAGE = 32,
  MSG_EMS_READ = 33,
  MSG_EMS_WRITE = 34,
  MSG_EOI_EXPECTED = 35,
  MSG_FILE_READ = 36,
  MSG_FILE_WRITE = 37,
  MSG_FRACT_SAMPLE_NOTIMPL = 38,
  MSG_HUFF_CLEN_OVERFLOW = 39,
  MSG_HUFF_MISSING_CODE = 40,
  MSG_IMAGE_TOO_BIG = 41,
  MSG_INPUT_EMPTY = 42,
  MSG_INPUT_EOF = 43,
  MSG_MISMATCHED_QUANT_TABLE = 44,
  MSG_MISSING_DATA = 45,
  MSG_MODE_CHANGE = 46,
  MSG_NOTIMPL = 47,
  MSG_NOT_COMPILED = 48,
  MSG_NO_BACKING_STORE = 49,
  MSG_NO_HUFF_TABLE = 50,
  MSG_NO_IMAGE = 51,
  MSG_NO_QUANT_TABLE = 52,
  MSG_NO_SOI = 53,
  MSG_OUT_OF_MEMORY = 54,
  MSG_QUANT_COMPONENTS = 55,
  MSG_QUANT_FEW_COLORS = 56,
  MSG_QUANT_MANY_COLORS = 57,
  MSG_SOF_DUPLICATE = 58,
  MSG_SOF_NO_SOS = 59,
  MSG_SOF_UNSUPPORTED = 60,
  MSG_SOI_DUPLICATE = 61,
  MSG_SOS_NO_SOF = 62,
  MSG_TFILE_CREATE = 63,
  MSG_TFILE_READ = 64,
  MSG_TFILE_SEEK = 65,
  MSG_TFILE_WRITE = 66,
  MSG_TOO_LITTLE_DATA = 67,
  MSG_UNKNOWN_MARKER = 68,
  MSG_VIRTUAL_BUG = 69,
  MSG_WIDTH_OVERFLOW = 70,
  MSG_XMS_READ = 71,
  MSG_XMS_WRITE = 72,
  MSG_COPYRIGHT = 73,
  MSG_VERSION = 74,
  MSG_QUANT_TOO_COARSE = 75,
  MSG_TRACE_ADOBE = 76,
  MSG_TRACE_APP0 = 77,
  MSG_TRACE_APP14 = 78,
  MSG_TRACE_DAC = 79,
  MSG_TRACE_DHT = 80,
  MSG_TRACE_DQT = 81,
  MSG_TRACE_DRI = 82,
  MSG_TRACE_EMS_CLOSE = 83,
  MSG_TRACE_EMS_OPEN = 84,
  MSG_TRACE_EOI = 85,
  MSG_TRACE_HUFFBITS = 86,
  MSG_TRACE_JFIF = 87,
  MSG_TRACE_JFIF_BADTHUMB = 88,
  MSG_TRACE_JFIF_EXTENSION = 89,
  MSG_TRACE_JFIF_THUMB = 90,
  MSG_TRACE_MISC_MARKER = 91,
  MSG_TRACE_PARMLESS_MARKER = 92,
  MSG_TRACE_QUANTVALS = 93,
  MSG_TRACE_QUANT_3_NCOLORS = 94,
  MSG_TRACE_QUANT_NCOLORS = 95,
  MSG_TRACE_QUANT_SELECTED = 96,
  MSG_TRACE_RECOVERY = 97,
  MSG_TRACE_RST = 98,
  MSG_SMOOTH_NOTIMPL = 99,
  MSG_TRACE_SOF = 100,
  MSG_TRACE_SOF_COMPONENT = 101,
  MSG_TRACE_SOI = 102,
  MSG_TRACE_SOS = 103,
  MSG_TRACE_SOS_COMPONENT = 104,
  MSG_TRACE_SOS_PARAMS = 105,
  MSG_TRACE_TFILE_CLOSE = 106,
  MSG_TRACE_TFILE_OPEN = 107,
  MSG_TRACE_THUMB_JPEG = 108,
  MSG_TRACE_THUMB_PALETTE = 109,
  MSG_TRACE_THUMB_RGB = 110,
  MSG_TRACE_UNKNOWN_IDS = 111,
  MSG_TRACE_XMS_CLOSE = 112,
  MSG_TRACE_XMS_OPEN = 113,
  MSG_WARN_ADOBE_XFORM = 114,
  MSG_WARN_BOGUS_PROGRESSION = 115,
  MSG_WARN_EXTRANEOUS_DATA = 116,
  MSG_WARN_HIT_MARKER = 117,
  MSG_WARN_HUFF_BAD_CODE = 118,
  MSG_WARN_JFIF_MAJOR = 119,
  MSG_WARN_JPEG_EOF = 120,
  MSG_WARN_MUST_RESYNC = 121,
  MSG_WARN_NOT_SEQUENTIAL = 122,
  MSG_WARN_TOO_MUCH_DATA = 123,
  MSG_BAD_ICC_PROFILE = 124,
  MSG_WARN_BAD_ICC_SEGMENTS = 125,
  MSG_BAD_CROP = 126,
  MSG_CROP_NOTIMPL = 127,
  MSG_SCAN_LIMIT = 128,
  MSG_LAST = 128
};

inline jpeg_common *common_of(jpeg_compressor *c) {
  return reinterpret_cast<jpeg_common *>(c);
}
inline jpeg_common *common_of(jpeg_decompressor *d) {
  return reinterpret_cast<jpeg_common *>(d);
}
inline jpeg_common *common_of(const jpeg_decompressor *d) {
  return reinterpret_cast<jpeg_common *>(const_cast<jpeg_decompressor *>(d));
}
inline jpeg_common *common_of(jpeg_common *c) { return c; }

// A fatal error never comes back. Should a caller's handler return anyway,
// continuing would run on state the error declared broken, so stop here.
template <typename R>
[[noreturn]] inline void fail(R *record, int code) {
  jpeg_common *c = common_of(record);
  c->error_handler->message_code = code;
  c->error_handler->fatal_error(c);
  std::abort();
}

template <typename R, typename... Args>
[[noreturn]] inline void fail(R *record, int code, Args... params) {
  static_assert(sizeof...(Args) <= 8, "at most eight message parameters");
  jpeg_common *c = common_of(record);
  int values[] = {static_cast<int>(params)...};
  for (std::size_t i = 0; i < sizeof...(Args); i++)
    c->error_handler->message_params.i[i] = values[i];
  fail(record, code);
}

// String parameter: kept NUL-terminated, so at most 79 characters survive.
template <typename R>
[[noreturn]] inline void fail_text(R *record, int code, const char *text) {
  jpeg_common *c = common_of(record);
  char *dst = c->error_handler->message_params.s;
  std::size_t n = 0;
  while (n + 1 < MESSAGE_STRING_LENGTH && text[n] != '\0') {
    dst[n] = text[n];
    n++;
  }
  dst[n] = '\0';
  fail(record, code);
}

template <typename R, typename... Args>
inline void report(R *record, int level, int code, Args... params) {
  static_assert(sizeof...(Args) <= 8, "at most eight message parameters");
  jpeg_common *c = common_of(record);
  if constexpr (sizeof...(Args) > 0) {
    int values[] = {static_cast<int>(params)...};
    for (std::size_t i = 0; i < sizeof...(Args); i++)
      c->error_handler->message_params.i[i] = values[i];
  }
  c->error_handler->message_code = code;
  c->error_handler->report_message(c, level);
}

// A warning: corrupt data that the library recovers from.
template <typename R, typename... Args>
inline void warn(R *record, int code, Args... params) {
  report(record, -1, code, params...);
}

// A trace message of the given level.
template <typename R, typename... Args>
inline void trace(R *record, int level, int code, Args... params) {
  report(record, level, code, params...);
}

template <typename R>
inline void check_state(R *record, int allowed) {
  if (record->global_state != allowed)
    fail(record, MSG_BAD_STATE, record->global_state);
}

// Typed allocation from a pool. Sizes are counted in size_t and checked, so
// a count from a file can never wrap into a small request.
template <typename T, typename R>
inline T *alloc_small(R *record, int pool, std::size_t count = 1) {
  jpeg_common *c = common_of(record);
  if (count > SIZE_MAX / sizeof(T)) fail(c, MSG_OUT_OF_MEMORY, 1);
  return static_cast<T *>(c->memory->allocate_small(c, pool, sizeof(T) * count));
}

template <typename T, typename R>
inline T *alloc_large(R *record, int pool, std::size_t count = 1) {
  jpeg_common *c = common_of(record);
  if (count > SIZE_MAX / sizeof(T)) fail(c, MSG_OUT_OF_MEMORY, 3);
  return static_cast<T *>(c->memory->allocate_large(c, pool, sizeof(T) * count));
}

// The integer an application stored in an enumeration field. A C caller may
// store any value there; reading it as the enumeration type would be
// undefined for values outside the enumerators' range, so it is copied out.
template <typename E>
inline int enum_value(const E &field) {
  static_assert(sizeof(E) == sizeof(int), "enumerations are int-sized");
  int value;
  std::memcpy(&value, &field, sizeof value);
  return value;
}

inline int32_t div_round_up(int32_t a, int32_t b) { return (a + b - 1) / b; }

// Unsigned 32-bit variants for dimensions, free of overflow for any input.
inline uint32_t div_round_up_u32(uint32_t a, uint32_t b) {
  return static_cast<uint32_t>((static_cast<uint64_t>(a) + b - 1) / b);
}

// An ICC profile travels in APP2 segments that each start with this
// signature, the segment's sequence number (from 1) and the segment count;
// at most 65519 bytes of the profile fit after them (ICC.1 Annex B.4).
constexpr int ICC_MARKER = 0xE2;
constexpr uint8_t ICC_SIGNATURE[12] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};
constexpr uint32_t ICC_HEADER_BYTES = 14;
constexpr uint32_t ICC_CHUNK_BYTES = 65533 - ICC_HEADER_BYTES;
constexpr uint32_t ICC_SEGMENT_LIMIT = 255;

// Settings added to the interface after the records were fixed. The public
// records keep their layout (callers built against an older header pass
// their size to the create calls), so new calls keep their state here, one
// block per record, created with it and kept across cycles until destroy.
struct record_extras {
  int32_t max_scans;  // decompression: scans per image, 0 = no limit
  int32_t pinned_kernel_level;  // kernel level + 1, 0 = the default level
  int32_t byte_wise_entropy;    // decompression: 1 = no fast entropy path
  int32_t rd_quantization;      // compression: 1 = rate-distortion optimized quantization
  // Compression: 1 when the entropy encoder's statistics passes keep every
  // symbol, so the output pass of a one-scan file needs no stored blocks.
  int32_t entropy_keeps_symbols;
  // Compression: 1 while the entropy encoder's output pass replays the
  // symbols its statistics pass kept and ignores the blocks it is given.
  int32_t entropy_replaying;
  int32_t quant_target;         // compression: the tables quality scaling starts from
};

// The extension block of a record (never null once the record exists).
record_extras *extras_of(jpeg_common *common);

// The basic table of `slot` (0 luma, else chroma) for the record's
// quantization target, or null for the standard tables.
const uint32_t *quant_target_table(jpeg_common *common, int slot);

// The part of record creation both directions share: version and size
// checks, clearing the record, installing the memory manager.
void create_record(jpeg_common *common, int version, size_t record_size,
                   size_t library_size, bool decompressor);

// Bytes the record's memory manager holds from the system right now.
int64_t memory_total_allocated(jpeg_common *common);

// Bytes the record's own calls have moved between virtual arrays and their
// backing stores since it was created (reads and writes).
void backing_store_traffic(jpeg_common *common, int64_t *bytes_read, int64_t *bytes_written);

// Copies a rectangle of blocks between a virtual block array and a buffer
// (`stride` blocks from one buffer row to the next) without moving the
// array's window: rows the window holds are copied in memory, the others
// read from or written to the backing store in place, so access across
// rows costs no reloading of whole rows. Works on the handle alone, like
// the access calls. Reading rows never written gives zeros (or the error of
// an array without pre-zeroing). Writing counts every row down to the
// rectangle's bottom as written: the caller must write the rest of those
// rows before anything reads them.
void copy_block_rectangle(jpeg_common *common, virt_block_array array, uint32_t first_row,
                          uint32_t rows, uint32_t first_column, uint32_t columns,
                          coef_block *buffer, size_t stride, bool to_array);

// Has a virtual block array that spills keep its DC coefficients in a plane
// of their own in the backing store, so that accesses made through
// access_block_array_dc move two bytes per block instead of whole blocks.
// Call between the request and the realization; arrays that stay in
// memory ignore it.
void split_block_array_dc(jpeg_common *common, virt_block_array array);
// As access_virtual_block_array, for a caller that reads and writes only
// the DC coefficient of each block: the rest of the blocks it gets may hold
// anything. Other arrays get whole blocks.
block_array access_block_array_dc(jpeg_common *common, virt_block_array array, uint32_t first,
                                  uint32_t count, bool writable);

// The shape a virtual block array was requested with: blocks per row, rows
// and the most rows one access may ask for. Works on the handle alone.
void virtual_block_array_shape(virt_block_array array, uint32_t *blocks_per_row,
                               uint32_t *rows, uint32_t *access_limit);

}  // namespace tessera

#endif  // TESSERA_FRAME_INTERNAL_H
