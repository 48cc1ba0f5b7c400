// A C++ program outside the project, built against the installed tree: the
// header-only layer round-trips a small image.
#include <cstdio>
#include "tessera/jpeg.hpp"

int main() {
  tessera::image picture;
  picture.width = 32;
  picture.height = 16;
  picture.components = 3;
  picture.space = CS_RGB;
  for (uint32_t i = 0; i < picture.width * picture.height; i++) {
    picture.pixels.push_back(static_cast<uint8_t>(i * 7));
    picture.pixels.push_back(static_cast<uint8_t>(i * 3));
    picture.pixels.push_back(96);
  }
  tessera::image back = tessera::decode(tessera::encode(picture));
  if (back.width != picture.width || back.height != picture.height) return 1;
  std::printf("outside C++ program round-tripped %ux%u with Tessera %s\n", back.width, back.height,
              tessera_version());
  return 0;
}
