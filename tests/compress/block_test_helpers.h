// Helpers for the module tests of the compression building blocks.
#ifndef TESSERA_TESTS_COMPRESS_BLOCK_TEST_HELPERS_H
#define TESSERA_TESTS_COMPRESS_BLOCK_TEST_HELPERS_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "frame/internal.h"
#include "support/test_support.h"

namespace block_tests {

// A compression record with the recording error handler, destroyed with
// the fixture.
struct compressor_record {
  testing_support::error_recorder errors;
  jpeg_compressor c;
  explicit compressor_record(color_space input = CS_RGB, int components = 3) {
    c.error_handler = &errors.handler;
    jpeg_create_compress(&c);
    c.input_color_space = input;
    c.input_component_count = components;
  }
  ~compressor_record() { jpeg_destroy_compress(&c); }
  compressor_record(const compressor_record &) = delete;
  compressor_record &operator=(const compressor_record &) = delete;
};

// The code of the fatal error `fn` raises, or -1 when it returns.
inline int error_of(const std::function<void()> &fn) {
  try {
    fn();
  } catch (const testing_support::codec_error &e) {
    return e.code;
  }
  return -1;
}

// Zigzag order re-derived by walking the anti-diagonals of the block
// (ISO/IEC 10918-1 Figure A.6), independent of the library's table.
inline std::vector<int> zigzag_order() {
  std::vector<int> order;
  for (int s = 0; s < 15; s++) {
    for (int i = 0; i <= s; i++) {
      int r = s % 2 == 0 ? s - i : i;  // even diagonals run upward
      int col = s - r;
      if (r < 8 && col < 8) order.push_back(r * 8 + col);
    }
  }
  return order;
}

// A string of '0' and '1' packed into bytes as an entropy coder would:
// 0xFF followed by a stuffed 0x00, the last byte completed with 1-bits.
inline std::vector<uint8_t> pack_bits(const std::string &bits) {
  std::string padded = bits;
  while (padded.size() % 8 != 0) padded += '1';
  std::vector<uint8_t> out;
  for (size_t i = 0; i < padded.size(); i += 8) {
    int byte = 0;
    for (size_t j = 0; j < 8; j++) byte = byte * 2 + (padded[i + j] == '1');
    out.push_back(static_cast<uint8_t>(byte));
    if (byte == 0xFF) out.push_back(0);
  }
  return out;
}

}  // namespace block_tests

#endif
