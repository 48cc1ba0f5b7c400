// A test-side stand-in for the compression master: drives the forward DCT,
// the marker writer and either entropy encoder by hand over a whole image,
// so that an independent decoder can check what the modules write.
#ifndef TESSERA_TESTS_COMPRESS_BLOCK_PIPELINE_H
#define TESSERA_TESTS_COMPRESS_BLOCK_PIPELINE_H

#include <vector>

#include "compress/block_test_helpers.h"

namespace block_tests {

struct pipeline_options {
  bool progressive = false;
  bool optimize = false;     // statistics pass before each sequential scan
  bool subsample = true;     // 2x2 luminance for colour images
  int quality = 90;
  dct_method method = DCT_ISLOW;
  uint32_t restart_interval = 0;
  const std::vector<jpeg_scan_entry> *script = nullptr;  // else the simple script
};

// Compresses an 8-bit grayscale or RGB image into a complete datastream.
std::vector<uint8_t> compress_with_blocks(const testing_support::image &img,
                                          const pipeline_options &options);

}  // namespace block_tests

#endif
