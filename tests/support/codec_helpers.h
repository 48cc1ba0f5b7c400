// Whole-image encode and decode through our own library, for end-to-end
// tests.
#ifndef TESSERA_TESTS_SUPPORT_CODEC_HELPERS_H
#define TESSERA_TESTS_SUPPORT_CODEC_HELPERS_H

#include <cstdint>
#include <string>
#include <vector>

#include "support/encode_settings.h"
#include "support/test_support.h"

namespace codec_helpers {

using testing_support::image;

// Encodes with the library's own compressor an interleaved image (1, 3 or 4
// components: gray, RGB, CMYK).
std::vector<uint8_t> library_encode(const image &img, const encode_options &o = {});

struct decode_options {
  color_space out = CS_UNKNOWN;  // CS_UNKNOWN: the header's default
  uint32_t scale_numerator = 1, scale_denominator = 1;
  dct_method method = DCT_ISLOW;
  bool fancy = true;
  bool smoothing = true;
  uint32_t rows_per_call = 0;  // 0: recommended_rows
  size_t source_chunk = SIZE_MAX;
  bool suspending = false;
};

struct decoded {
  image img;
  int warnings = 0;
  uint32_t recommended_rows = 0;
  int64_t peak_memory = 0;  // bytes held by the record after the last row
};

void install_source(testing_support::memory_source &src, jpeg_decompressor *d);

// Decodes a whole datastream; suspensions are retried.
decoded decode(const std::vector<uint8_t> &jpeg, const decode_options &o = {});

}  // namespace codec_helpers

#endif
