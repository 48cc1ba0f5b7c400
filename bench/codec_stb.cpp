// stb's JPEG decoder and writer, called as black boxes.
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO_FAILURE_STRINGS
#include <stb/stb_image.h>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>

#include "bench.h"

namespace bench {
namespace {
// The write callback: each chunk stb produces is appended to the vector passed as `context`.
void append(void *context, void *data, int size) {
  auto *out = static_cast<bytes *>(context);
  const auto *p = static_cast<const uint8_t *>(data);
  out->insert(out->end(), p, p + size);
}
}  // namespace

// Lets stb keep the file's own channel count (the final 0 argument). The return value is the pixel
// count, with 0 meaning the decode failed.
size_t stb_decode(const bytes &jpeg, raster *keep) {
  int w = 0, h = 0, n = 0;
  unsigned char *pixels =
      stbi_load_from_memory(jpeg.data(), int(jpeg.size()), &w, &h, &n, 0);
  if (pixels == nullptr) return 0;
  if (keep != nullptr) {
    keep->width = uint32_t(w);
    keep->height = uint32_t(h);
    keep->components = n;
    // The pixels are copied before stb's buffer is freed, so `keep` owns its own data.
    keep->pixels.assign(pixels, pixels + size_t(w) * size_t(h) * size_t(n));
  }
  stbi_image_free(pixels);
  return size_t(w) * size_t(h);
}

bool stb_decode_to(const bytes &jpeg, raster *out) { return stb_decode(jpeg, out) != 0; }

bytes stb_encode(const raster &img, int quality, bytes *reuse) {
  bytes local;
  bytes *out = reuse != nullptr ? reuse : &local;
  // Chunks are appended, so the vector is emptied first. A failed write also leaves it empty.
  out->clear();
  if (!stbi_write_jpg_to_func(append, out, int(img.width), int(img.height), img.components,
                              img.pixels.data(), quality))
    out->clear();
  // As in the library's encoder, a reused vector keeps the file and an empty vector is returned.
  return reuse != nullptr ? bytes() : std::move(local);
}

}  // namespace bench
