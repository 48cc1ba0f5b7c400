// The application's calls that drive a decompression record.
#include "frame/internal.h"

using namespace tessera;

extern "C" TESSERA_API void jpeg_CreateDecompress(jpeg_decompressor *decompressor,
                                                  int version, size_t record_size) {
  create_record(common_of(decompressor), version, record_size, sizeof(jpeg_decompressor),
                true);
  decompressor->source = nullptr;
  for (int i = 0; i < QUANT_TABLE_SLOTS; i++) decompressor->quant_tables[i] = nullptr;
  for (int i = 0; i < HUFF_TABLE_SLOTS; i++) {
    decompressor->dc_huff_tables[i] = nullptr;
    decompressor->ac_huff_tables[i] = nullptr;
  }
  decompressor->saved_markers = nullptr;
  decompressor->components = nullptr;
  decompressor->global_state = D_IDLE;
}
