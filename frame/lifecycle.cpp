// Creating, aborting and destroying codec records; the shared tables and the
// small exported utilities.
#include <cstring>

#include "frame/internal.h"

using namespace tessera;

extern "C" {

// Zigzag position to natural index (ISO/IEC 10918-1 Figure A.6), followed by
// 16 guards: a corrupt run can carry a decoder's position up to 78, and the
// guards land it on coefficient 63 instead of outside the table.
const int32_t zigzag_to_natural[BLOCK_COEFS + 16] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
    63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63};

}  // extern "C"

namespace tessera {

// Checks the version and record size before touching the record. It then clears the record to
// zero, keeping the two fields the caller sets beforehand: the error handler and client_data.
void create_record(jpeg_common *common, int version, size_t record_size,
                   size_t library_size, bool decompressor) {
  // Cleared first because a failing check reaches the fatal handler. The default handler calls
  // jpeg_destroy, which skips destroy_all only when memory is null.
  common->memory = nullptr;
  if (version != LIBRARY_VERSION) fail(common, MSG_BAD_LIB_VERSION, LIBRARY_VERSION, version);
  if (record_size != library_size)
    fail(common, MSG_BAD_STRUCT_SIZE, static_cast<unsigned>(library_size),
         static_cast<unsigned>(record_size));

  jpeg_error_handler *handler = common->error_handler;
  void *client_data = common->client_data;
  // Clears library_size bytes, the size the check above has just found equal to the caller's.
  std::memset(static_cast<void *>(common), 0, library_size);
  common->error_handler = handler;
  common->client_data = client_data;
  common->is_decompressor = decompressor ? 1 : 0;

  // Installed after the clearing, which would otherwise wipe the memory manager pointer.
  jinit_memory_mgr(common);
  common->progress = nullptr;
}

}  // namespace tessera

extern "C" {

TESSERA_API void jpeg_CreateCompress(jpeg_compressor *compressor, int version,
                                     size_t record_size) {
  create_record(common_of(compressor), version, record_size, sizeof(jpeg_compressor), false);
  compressor->destination = nullptr;
  compressor->components = nullptr;
  for (int i = 0; i < QUANT_TABLE_SLOTS; i++) compressor->quant_tables[i] = nullptr;
  for (int i = 0; i < HUFF_TABLE_SLOTS; i++) {
    compressor->dc_huff_tables[i] = nullptr;
    compressor->ac_huff_tables[i] = nullptr;
  }
  compressor->scan_script = nullptr;
  compressor->default_script = nullptr;
  compressor->default_script_capacity = 0;
  compressor->input_gamma = 1.0;
  compressor->global_state = C_IDLE;
}

// Nulling memory makes a second destroy, or an abort after it, do nothing.
TESSERA_API void jpeg_destroy(jpeg_common *common) {
  if (common->memory != nullptr) common->memory->destroy_all(common);
  common->memory = nullptr;
  common->global_state = 0;
}

TESSERA_API void jpeg_destroy_compress(jpeg_compressor *compressor) {
  jpeg_destroy(common_of(compressor));
}

TESSERA_API void jpeg_destroy_decompress(jpeg_decompressor *decompressor) {
  jpeg_destroy(common_of(decompressor));
}

// Frees only the image pool, so the record and tables from the permanent pool, such as those from
// jpeg_alloc_quant_table, stay usable for the next image.
TESSERA_API void jpeg_abort(jpeg_common *common) {
  if (common->memory == nullptr) return;
  common->memory->release_pool(common, POOL_IMAGE);
  if (common->is_decompressor) {
    common->global_state = D_IDLE;
    // Forgets the previous image's saved marker list.
    reinterpret_cast<jpeg_decompressor *>(common)->saved_markers = nullptr;
  } else {
    common->global_state = C_IDLE;
  }
}

TESSERA_API void jpeg_abort_compress(jpeg_compressor *compressor) {
  jpeg_abort(common_of(compressor));
}

TESSERA_API void jpeg_abort_decompress(jpeg_decompressor *decompressor) {
  jpeg_abort(common_of(decompressor));
}

TESSERA_API jpeg_quant_table *jpeg_alloc_quant_table(jpeg_common *common) {
  // The permanent pool keeps the table across jpeg_abort; only jpeg_destroy frees it.
  auto *table = alloc_small<jpeg_quant_table>(common, POOL_PERMANENT);
  table->sent = 0;
  return table;
}

TESSERA_API jpeg_huff_table *jpeg_alloc_huff_table(jpeg_common *common) {
  auto *table = alloc_small<jpeg_huff_table>(common, POOL_PERMANENT);
  table->sent = 0;
  return table;
}

TESSERA_API const char *tessera_version(void) { return TESSERA_VERSION_STRING; }

// For example, a 7 and b 2 give 8/2 = 4.
TESSERA_API int32_t jdiv_round_up(int32_t a, int32_t b) { return (a + b - 1) / b; }

// Rounds a up to a multiple of b: 7 and 2 give c 8 and result 8; 9 and 4 give c 12 and result 12.
TESSERA_API int32_t jround_up(int32_t a, int32_t b) {
  int32_t c = a + b - 1;
  return c - (c % b);
}

TESSERA_API void jcopy_sample_rows(sample_array input_rows, int input_row,
                                   sample_array output_rows, int output_row, int row_count,
                                   uint32_t width) {
  // Copies width samples from each row separately, so rows of one array may be copied onto other
  // rows of the same array, as the upsampler does when it spreads a row downward.
  for (int i = 0; i < row_count; i++)
    std::memcpy(output_rows[output_row + i], input_rows[input_row + i], width * sizeof(sample));
}

TESSERA_API void jcopy_block_row(block_row input_row, block_row output_row,
                                 uint32_t block_count) {
  // size_t widens the block count before the multiplication.
  std::memcpy(output_row, input_row, size_t{block_count} * sizeof(coef_block));
}

TESSERA_API void jzero_far(void *target, size_t byte_count) {
  std::memset(target, 0, byte_count);
}

}  // extern "C"
