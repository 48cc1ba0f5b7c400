// stb's JPEG writer, compiled here as a black-box oracle for the decoder.
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>

#include "support/stb_writer.h"

namespace testing_support {
namespace {
void append(void *context, void *data, int size) {
  auto *out = static_cast<std::vector<uint8_t> *>(context);
  const auto *bytes = static_cast<const uint8_t *>(data);
  out->insert(out->end(), bytes, bytes + size);
}
}  // namespace

std::vector<uint8_t> stb_encode(const image &img, int quality) {
  std::vector<uint8_t> out;
  if (!stbi_write_jpg_to_func(append, &out, static_cast<int>(img.width),
                              static_cast<int>(img.height), img.components, img.pixels.data(),
                              quality))
    out.clear();
  return out;
}

}  // namespace testing_support
