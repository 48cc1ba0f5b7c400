// The PPM reader: any bytes as an image file, compressed as a converter
// program would (see reader_fuzz.h).
#include "fuzz/reader_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  return fuzz::reader_target(data, size, jinit_read_ppm);
}
