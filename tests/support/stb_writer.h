// The independent encoder the decoder tests read files from.
#ifndef TESSERA_TESTS_STB_WRITER_H
#define TESSERA_TESTS_STB_WRITER_H

#include <cstdint>
#include <vector>

#include "support/test_support.h"

namespace testing_support {

// Encodes an image (1 or 3 components) as a baseline JPEG with stb's writer
// at the given quality (1..100); empty on failure.
std::vector<uint8_t> stb_encode(const image &img, int quality);

}  // namespace testing_support

#endif
