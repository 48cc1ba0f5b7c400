// Test images: the bundled PPM photo and PNG photographs, fitted and tiled
// to size, and synthetic content.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "bench.h"

#define STBI_NO_STDIO_FAILURE_STRINGS
#include <stb/stb_image.h>

namespace bench {
namespace {

// Next header token of a PPM file, skipping blanks and '#' comments.
bool ppm_token(std::FILE *f, long *value) {
  // One character is read ahead. The loop repeats because a comment may be followed by more blanks
  // or another comment.
  int ch = std::fgetc(f);
  for (;;) {
    while (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n') ch = std::fgetc(f);
    if (ch != '#') break;
    while (ch != '\n' && ch != EOF) ch = std::fgetc(f);
  }
  // Anything other than a digit, including EOF, fails the token.
  if (ch < '0' || ch > '9') return false;
  long v = 0;
  while (ch >= '0' && ch <= '9') {
    v = v * 10 + (ch - '0');
    // Values above 1000000 are rejected, which bounds the width and height before any allocation.
    if (v > 1000000) return false;
    ch = std::fgetc(f);
  }
  *value = v;  // the single blank after the last field is consumed here
  return true;
}

// Integer mix used for the noise lattice corners and the disc parameters. The same input always
// gives the same output, so an image depends only on its size and seed.
uint32_t hash32(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  x ^= x >> 16;
  return x;
}

// Smooth value noise in [0, 1] at lattice spacing `cell`.
double value_noise(double x, double y, double cell, uint32_t seed) {
  // (ix, iy) is the lattice cell, and fx, fy give the position inside it in [0, 1).
  double gx = x / cell, gy = y / cell;
  int ix = int(std::floor(gx)), iy = int(std::floor(gy));
  double fx = gx - ix, fy = gy - iy;
  auto corner = [&](int cx, int cy) {
    // Dividing by 2^32-1 maps a hash onto [0, 1].
    return hash32(uint32_t(cx) * 73856093U ^ uint32_t(cy) * 19349663U ^ seed) / 4294967295.0;
  };
  // The cubic 3t²-2t³ has zero slope at 0 and 1, so neighbouring cells meet without creases. At fx
  // = 0.5 it gives 0.5.
  double sx = fx * fx * (3 - 2 * fx), sy = fy * fy * (3 - 2 * fy);
  double top = corner(ix, iy) + (corner(ix + 1, iy) - corner(ix, iy)) * sx;
  double bottom = corner(ix, iy + 1) + (corner(ix + 1, iy + 1) - corner(ix, iy + 1)) * sx;
  return top + (bottom - top) * sy;
}

uint8_t clamp255(double v) {
  // Rounds to nearest and clamps to 0..255.
  return uint8_t(v < 0 ? 0 : v > 255 ? 255 : std::lround(v));
}

}  // namespace

bool read_ppm(const std::string &path, raster *out, std::string *error) {
  std::FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    *error = "cannot open " + path;
    return false;
  }
  char magic[2] = {0, 0};
  long w = 0, h = 0, maxval = 0;
  // Only P6 (three components) and P5 (one component) headers with a maxval of exactly 255 are
  // accepted. The check stops at the first failing test.
  bool good = std::fread(magic, 1, 2, f) == 2 && magic[0] == 'P' &&
              (magic[1] == '6' || magic[1] == '5') && ppm_token(f, &w) && ppm_token(f, &h) &&
              ppm_token(f, &maxval) && w > 0 && h > 0 && maxval == 255;
  if (!good) {
    std::fclose(f);
    *error = path + ": not an 8-bit binary PPM/PGM file";
    return false;
  }
  out->width = uint32_t(w);
  out->height = uint32_t(h);
  out->components = magic[1] == '6' ? 3 : 1;
  out->pixels.resize(size_t(w) * size_t(h) * size_t(out->components));
  good = std::fread(out->pixels.data(), 1, out->pixels.size(), f) == out->pixels.size();
  std::fclose(f);
  if (!good) *error = path + ": truncated";
  return good;
}

bool read_png(const std::string &path, raster *out) {
  int w = 0, h = 0, n = 0;
  unsigned char *data = stbi_load(path.c_str(), &w, &h, &n, 0);
  if (data == nullptr) return false;
  // One or two channels keep one (gray), and three or four keep three (RGB). The first `keep`
  // channels are copied, so any alpha channel is dropped.
  int keep = (n == 1 || n == 2) ? 1 : 3;
  out->width = uint32_t(w);
  out->height = uint32_t(h);
  out->components = keep;
  out->pixels.resize(size_t(w) * size_t(h) * size_t(keep));
  for (size_t i = 0; i < size_t(w) * size_t(h); i++)
    for (int c = 0; c < keep; c++) out->pixels[i * size_t(keep) + size_t(c)] = data[i * size_t(n) + size_t(c)];
  stbi_image_free(data);
  return true;
}

raster to_gray(const raster &rgb) {
  // An already single-component raster is returned as a copy. Any other raster is read as three
  // bytes per pixel.
  if (rgb.components == 1) return rgb;
  raster g;
  g.width = rgb.width;
  g.height = rgb.height;
  g.components = 1;
  g.pixels.resize(size_t(rgb.width) * rgb.height);
  for (size_t i = 0; i < g.pixels.size(); i++) {
    const uint8_t *p = &rgb.pixels[i * 3];
    // The weights sum to 256, so >>8 divides by 256 and the +128 rounds. For example, white gives
    // (255*256+128)>>8 = 255.
    g.pixels[i] = uint8_t((p[0] * 77 + p[1] * 150 + p[2] * 29 + 128) >> 8);
  }
  return g;
}

raster to_rgb(const raster &gray) {
  // An already three-component raster is returned as a copy. Otherwise each single-component value
  // is copied into all three channels.
  if (gray.components == 3) return gray;
  raster c;
  c.width = gray.width;
  c.height = gray.height;
  c.components = 3;
  c.pixels.resize(gray.pixels.size() * 3);
  for (size_t i = 0; i < gray.pixels.size(); i++)
    c.pixels[i * 3] = c.pixels[i * 3 + 1] = c.pixels[i * 3 + 2] = gray.pixels[i];
  return c;
}

raster fit(const raster &src, uint32_t width, uint32_t height) {
  // Centre crop with the target's aspect ratio, then bilinear sampling.
  double crop_w = src.width, crop_h = src.height;
  // Compares aspect ratios by cross-multiplying. For example, 4000x3000 fitted to 1000x1000 gives
  // crop_w 3000 and x0 500.
  if (crop_w * height > crop_h * width)
    crop_w = crop_h * width / height;
  else
    crop_h = crop_w * height / width;
  double x0 = (src.width - crop_w) / 2, y0 = (src.height - crop_h) / 2;
  raster out;
  out.width = width;
  out.height = height;
  out.components = src.components;
  const int n = src.components;
  out.pixels.resize(size_t(width) * height * size_t(n));
  for (uint32_t y = 0; y < height; y++) {
    // The ±0.5 terms align pixel centres, so an output pixel centre maps to the matching point of
    // the crop.
    double sy = y0 + (y + 0.5) * crop_h / height - 0.5;
    sy = std::clamp(sy, 0.0, double(src.height - 1));
    uint32_t iy = uint32_t(sy);
    // At the last row, the lower neighbour is the row itself.
    uint32_t iy1 = std::min(iy + 1, src.height - 1);
    double fy = sy - iy;
    for (uint32_t x = 0; x < width; x++) {
      double sx = x0 + (x + 0.5) * crop_w / width - 0.5;
      sx = std::clamp(sx, 0.0, double(src.width - 1));
      uint32_t ix = uint32_t(sx);
      uint32_t ix1 = std::min(ix + 1, src.width - 1);
      double fx = sx - ix;
      for (int c = 0; c < n; c++) {
        auto at = [&](uint32_t px, uint32_t py) {
          return double(src.pixels[(size_t(py) * src.width + px) * size_t(n) + size_t(c)]);
        };
        double v = (at(ix, iy) * (1 - fx) + at(ix1, iy) * fx) * (1 - fy) +
                   (at(ix, iy1) * (1 - fx) + at(ix1, iy1) * fx) * fy;
        out.pixels[(size_t(y) * width + x) * size_t(n) + size_t(c)] = clamp255(v);
      }
    }
  }
  return out;
}

raster mosaic(const std::vector<raster> &photos, uint32_t width, uint32_t height) {
  raster out;
  out.width = width;
  out.height = height;
  out.components = 3;
  out.pixels.resize(size_t(width) * height * 3);
  const uint32_t half_w = width / 2, half_h = height / 2;
  for (int q = 0; q < 4; q++) {
    // Bit 0 of q picks the right half and bit 1 the bottom half. With an odd size, the right or
    // bottom tiles get the extra pixel; for example, a width of 101 splits into 50 and 51.
    const uint32_t qx = (q & 1) ? half_w : 0, qy = (q & 2) ? half_h : 0;
    const uint32_t qw = (q & 1) ? width - half_w : half_w;
    const uint32_t qh = (q & 2) ? height - half_h : half_h;
    // Photos are used in turn, so two photos fill the quadrants 0, 1, 0, 1.
    raster tile = to_rgb(fit(photos[size_t(q) % photos.size()], qw, qh));
    const bool mirror = photos.size() < 4 && (q & 1);  // a repeated photo is mirrored
    for (uint32_t y = 0; y < qh; y++)
      for (uint32_t x = 0; x < qw; x++) {
        // With fewer than four photos, the right-hand tiles are flipped horizontally.
        const uint32_t sx = mirror ? qw - 1 - x : x;
        std::memcpy(&out.pixels[(size_t(qy + y) * width + qx + x) * 3],
                    &tile.pixels[(size_t(y) * qw + sx) * 3], 3);
      }
  }
  // Light grain (about +-2 levels), so upscaled photographs keep some of the
  // fine detail real camera images have.
  uint32_t state = 0x9e3779b9U;
  for (uint8_t &p : out.pixels) {
    // A linear congruential step. Its top byte modulo 5, minus 2, gives an offset from -2 to 2.
    state = state * 1664525U + 1013904223U;
    int v = int(p) + int((state >> 24) % 5) - 2;
    p = uint8_t(std::clamp(v, 0, 255));
  }
  return out;
}

raster generated(uint32_t width, uint32_t height, uint32_t seed) {
  raster out;
  out.width = width;
  out.height = height;
  out.components = 3;
  out.pixels.resize(size_t(width) * height * 3);
  // Sizes are scaled relative to one megapixel. For example, 2000x2000 gives a scale of 2, which
  // doubles disc radii and noise cell sizes.
  const double scale = std::sqrt(double(width) * height / 1e6);  // same look at every size
  struct disc {
    double x, y, r;
    double rgb[3];
  };
  std::vector<disc> discs;
  for (uint32_t i = 0; i < 24; i++) {
    // A single hash per disc gives its position (two 10-bit fields), its radius and, through
    // further hashes, its colour.
    uint32_t h = hash32(seed * 7919U + i);
    disc d;
    d.x = (h % 1000) / 1000.0 * width;
    d.y = ((h >> 10) % 1000) / 1000.0 * height;
    // The radius is 40 to 199 pixels times the scale.
    d.r = (40 + (h >> 20) % 160) * scale;
    // Each channel lies in 28..227.
    for (int c = 0; c < 3; c++) d.rgb[c] = hash32(h + uint32_t(c)) % 200 + 28;
    discs.push_back(d);
  }
  uint32_t state = seed * 2654435761U + 1U;
  for (uint32_t y = 0; y < height; y++) {
    for (uint32_t x = 0; x < width; x++) {
      // Sky-to-ground shading and a coarse landscape of value noise.
      double fy = double(y) / height;
      double land = value_noise(x, y, 300 * scale, seed) * 0.6 +
                    value_noise(x, y, 90 * scale, seed + 1) * 0.3 +
                    value_noise(x, y, 12 * scale, seed + 2) * 0.1;
      double detail = value_noise(x, y, 3 * scale, seed + 3) - 0.5;  // foliage-like texture
      // Texture adds its full weight in the lower half and one fifth of it above.
      double lum = 60 + 150 * land * (0.6 + 0.4 * (1 - fy)) + 40 * detail * (fy > 0.5 ? 1 : 0.2);
      double rgb[3] = {lum * (0.9 + 0.3 * fy), lum * (1.0 - 0.1 * fy), lum * (1.15 - 0.4 * fy)};
      for (const disc &d : discs) {
        double dx = x - d.x, dy = y - d.y;
        // Later discs overwrite earlier ones where they overlap.
        if (dx * dx + dy * dy < d.r * d.r) {
          // Shading brightens toward the lower right. Inside the disc, dx+dy stays within ±r√2, so
          // the shade stays between about 0.57 and 0.93.
          double shade = 0.75 + 0.25 * (dx + dy) / (2 * d.r);
          for (int c = 0; c < 3; c++) rgb[c] = d.rgb[c] * shade + 8 * detail;
        }
      }
      uint8_t *p = &out.pixels[(size_t(y) * width + x) * 3];
      for (int c = 0; c < 3; c++) {
        state = state * 1664525U + 1013904223U;
        // One generator runs across the whole image in a fixed order, so the grain depends only on
        // the size and the seed.
        p[c] = clamp255(rgb[c] + int((state >> 24) % 5) - 2);
      }
    }
  }
  return out;
}

double psnr(const raster &a, const raster &b) {
  // Mismatched or empty rasters give 0, and identical ones give 99 instead of infinity.
  if (a.pixels.size() != b.pixels.size() || a.pixels.empty()) return 0.0;
  double sum = 0;
  for (size_t i = 0; i < a.pixels.size(); i++) {
    double d = double(a.pixels[i]) - double(b.pixels[i]);
    sum += d * d;
  }
  if (sum == 0) return 99.0;
  // For example, a mean squared error of 1 gives 10·log10(65025) ≈ 48.13 dB.
  return 10.0 * std::log10(255.0 * 255.0 * a.pixels.size() / sum);
}

bool write_file(const std::string &path, const void *data, size_t size) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char *>(data), std::streamsize(size));
  // The stream tests false if either the open or the write failed.
  return bool(out);
}

}  // namespace bench
