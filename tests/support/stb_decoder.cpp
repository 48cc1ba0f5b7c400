// The independent decoder the tests compare against.
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO_FAILURE_STRINGS
#include <stb/stb_image.h>

#include "support/test_support.h"

namespace testing_support {

// Decodes with stb and copies the result into out, freeing stb's buffer. When components is
// nonzero stb converts to that count, so the copy uses it rather than the file's n: a gray file
// asked for 3 yields 3 bytes per pixel.
bool stb_decode(const std::vector<uint8_t> &jpeg, image *out, int components) {
  int w = 0, h = 0, n = 0;
  unsigned char *pixels = stbi_load_from_memory(jpeg.data(), static_cast<int>(jpeg.size()),
                                                &w, &h, &n, components);
  // On a decode failure out is left untouched.
  if (pixels == nullptr) return false;
  int kept = components != 0 ? components : n;
  out->width = static_cast<uint32_t>(w);
  out->height = static_cast<uint32_t>(h);
  out->components = kept;
  out->pixels.assign(pixels, pixels + size_t(w) * h * kept);
  stbi_image_free(pixels);
  return true;
}

}  // namespace testing_support
