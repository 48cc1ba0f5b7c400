// The add-on message table of the image adapters: codes 1001 to 1039.
#include "tessera/adapters.h"

namespace {

// Entry i holds the text of code ADAPTER_MSG_FIRST + i; codes no adapter
// raises stay null and format as the bogus-code message.
constexpr int TABLE_ENTRIES = ADAPTER_MSG_LAST - ADAPTER_MSG_FIRST + 1;

// Entries run in code order from ADAPTER_MSG_FIRST, so code 1016 sits at index 15. The extra null
// after the last code closes the array, which therefore has one slot more than there are codes.
const char *const adapter_texts[TABLE_ENTRIES + 1] = {
    /* 1001 */ "BMP colour table has more than 256 entries",
    /* 1002 */ "BMP file has an unsupported bit depth (8 and 24 bits per pixel are read)",
    /* 1003 */ "Invalid BMP header: bad header size, image size or pixel-data offset",
    /* 1004 */ "Invalid BMP header: plane count is not 1",
    /* 1005 */ "BMP output must be grayscale or RGB",
    /* 1006 */ "Compressed BMP files are not supported",
    /* 1007 */ "Not a BMP file: it does not start with BM",
    /* 1008 */ "%ux%u 24-bit BMP image",
    /* 1009 */ "%ux%u 8-bit colour-mapped BMP image",
    /* 1010 */ "%ux%u 24-bit OS/2 BMP image",
    /* 1011 */ "%ux%u 8-bit colour-mapped OS/2 BMP image",
    /* 1012 */ "GIF output must be one colour-mapped or grayscale component",
    /* 1013 */ "Image too large for a BMP file (its size exceeds 4 GB)",
    /* 1014 */ "GIF output must be grayscale or RGB",
    /* 1015 */ "PPM/PGM sample value above the file's maximum value",
    /* 1016 */ nullptr,
    /* 1017 */ nullptr,
    /* 1018 */ nullptr,
    /* 1019 */ nullptr,
    /* 1020 */ nullptr,
    /* 1021 */ nullptr,
    /* 1022 */ nullptr,
    /* 1023 */ nullptr,
    /* 1024 */ nullptr,
    /* 1025 */ "PPM output must be grayscale or RGB",
    /* 1026 */ "Non-numeric data in PPM/PGM file",
    /* 1027 */ "Not a PPM/PGM file, or its header is invalid",
    /* 1028 */ "%ux%u PGM image (binary)",
    /* 1029 */ "%ux%u PGM image (text)",
    /* 1030 */ "%ux%u PPM image (binary)",
    /* 1031 */ "%ux%u PPM image (text)",
    /* 1032 */ "Unsupported Targa colour map (over 256 entries, first entry not 0, or not 24-bit)",
    /* 1033 */ "Invalid or unsupported Targa file",
    /* 1034 */ "Targa output must be grayscale or RGB",
    /* 1035 */ "%ux%u RGB Targa image",
    /* 1036 */ "%ux%u grayscale Targa image",
    /* 1037 */ "%ux%u colour-mapped Targa image",
    /* 1038 */ "Invalid colour-map file",
    /* 1039 */ "Output file format cannot hold %d colours",
    nullptr};

}  // namespace

// Hands out the table together with its code range, so a caller can index it as code minus
// *first_code. Either out-pointer may be null to skip that bound.
extern "C" TESSERA_API const char *const *adapter_message_table(int *first_code,
                                                                int *last_code) {
  if (first_code != nullptr) *first_code = ADAPTER_MSG_FIRST;
  if (last_code != nullptr) *last_code = ADAPTER_MSG_LAST;
  return adapter_texts;
}

// Points the handler's add-on table and range at these texts, overwriting whatever add-on table
// the handler held before. The handler is dereferenced unchecked, so it must not be null; codes
// 1001 to 1039 then format through this table.
extern "C" TESSERA_API void adapter_install_messages(jpeg_error_handler *handler) {
  handler->extra_message_table = adapter_texts;
  handler->first_extra_code = ADAPTER_MSG_FIRST;
  handler->last_extra_code = ADAPTER_MSG_LAST;
}
