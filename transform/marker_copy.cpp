// Carrying the source's COM and APPn segments into a transcoded datastream:
// the source keeps them while its header is read, and they are written
// after the destination's own start of datastream.
#include "frame/internal.h"

using namespace tessera;

namespace {

constexpr int M_APP0 = 0xE0;
constexpr int M_APP14 = 0xEE;
constexpr int M_COM = 0xFE;
constexpr uint32_t SAVE_WHOLE_SEGMENT = 0xFFFF;

// Identifiers at the start of the JFIF APP0 and Adobe APP14 data.
constexpr uint8_t JFIF_ID[5] = {'J', 'F', 'I', 'F', 0};
constexpr uint8_t ADOBE_ID[5] = {'A', 'd', 'o', 'b', 'e'};

bool starts_with(const jpeg_saved_marker *m, const uint8_t (&id)[5]) {
  return m->data_length >= 5 && std::memcmp(m->data, id, 5) == 0;
}

// The destination writes its own JFIF and Adobe segments; a second copy
// would contradict or duplicate them.
bool written_by_destination(const jpeg_saved_marker *m, const jpeg_compressor *dst) {
  if (dst->write_jfif_marker && m->marker == M_APP0 && starts_with(m, JFIF_ID)) return true;
  if (dst->write_adobe_marker && m->marker == M_APP14 && starts_with(m, ADOBE_ID)) return true;
  return false;
}

}  // namespace

extern "C" TESSERA_API void jcopy_markers_setup(jpeg_decompressor *src, unsigned int option) {
  if (option == COPY_NONE) return;
  jpeg_save_markers(src, M_COM, SAVE_WHOLE_SEGMENT);
  if (option == COPY_ALL) {
    for (int m = 0; m < 16; m++) jpeg_save_markers(src, M_APP0 + m, SAVE_WHOLE_SEGMENT);
  }
}

extern "C" TESSERA_API void jcopy_markers_execute(jpeg_decompressor *src, jpeg_compressor *dst) {
  for (const jpeg_saved_marker *m = src->saved_markers; m != nullptr; m = m->next) {
    if (written_by_destination(m, dst)) continue;
    jpeg_write_marker(dst, m->marker, m->data, m->data_length);
  }
}
