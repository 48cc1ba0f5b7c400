// A small test-only JPEG encoder from pixels: JFIF colour conversion, box
// downsampling, a double-precision forward DCT and standard quantization,
// written out by the hand-made datastream builder. It shares no code with
// the library's encoder, so decoding its files checks the decoder alone.
#ifndef TESSERA_TESTS_DECOMPRESS_PIXEL_ENCODER_H
#define TESSERA_TESTS_DECOMPRESS_PIXEL_ENCODER_H

#include <algorithm>
#include <cmath>
#include <vector>

#include "support/jpeg_builder.h"

namespace pixel_encoder {

using testing_support::coef_image;
using testing_support::image;

// Settings read by encode. luma_h and luma_v apply only to components 0 and 3. Every other
// component of a multi-component image is coded 1x1, and a one-component image ignores both
// values.
struct options {
  int quality = 90;
  int luma_h = 2, luma_v = 2;  // chroma 1x1; K (four components) like luma
  bool progressive = false;
  uint32_t restart_interval = 0;
  bool optimize = false;
  // Four-component input: false writes CMYK (Adobe transform 0), true YCCK
  // (Adobe transform 2).
  bool ycck = false;
};

// Uses the usual quality curve: below 50 the scale is 5000/quality, otherwise 200 - 2*quality.
// Each entry becomes (v*scale + 50)/100, clamped to 1..255. For example, quality 90 gives scale
// 20, so a base entry of 16 becomes (320 + 50)/100 = 3.
inline std::array<uint16_t, 64> scaled_table(std::array<uint16_t, 64> base, int quality) {
  int scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
  for (auto &v : base) v = static_cast<uint16_t>(std::clamp((v * scale + 50) / 100, 1, 255));
  return base;
}

// Separable double-precision forward DCT (orthonormal, ISO/IEC 10918-1 A.3.3).
inline void forward_dct(const double in[64], double out[64]) {
  // Built once on the first call. Row k holds the k-th cosine with its orthonormal factor:
  // sqrt(1/8) for k = 0 and 1/2 otherwise. A flat block of value a therefore gives out[0] = 64a/8
  // = 8a and zeros elsewhere.
  static const std::array<double, 64> basis = [] {
    std::array<double, 64> b{};
    const double pi = std::acos(-1.0);
    for (int k = 0; k < 8; k++)
      for (int n = 0; n < 8; n++)
        b[static_cast<size_t>(8 * k + n)] =
            (k == 0 ? std::sqrt(0.125) : 0.5) * std::cos((2 * n + 1) * k * pi / 16);
    return b;
  }();
  double tmp[64];
  // The first pass transforms each row y along x into tmp[8y+u]. The second pass transforms each
  // column u along y and writes out[8v+u]. The result is row-major, with v as the vertical
  // frequency, which matches how the quant table is indexed below.
  for (int y = 0; y < 8; y++)
    for (int u = 0; u < 8; u++) {
      double s = 0;
      for (int x = 0; x < 8; x++) s += in[8 * y + x] * basis[static_cast<size_t>(8 * u + x)];
      tmp[8 * y + u] = s;
    }
  for (int u = 0; u < 8; u++)
    for (int v = 0; v < 8; v++) {
      double s = 0;
      for (int y = 0; y < 8; y++) s += tmp[8 * y + u] * basis[static_cast<size_t>(8 * v + y)];
      out[8 * v + u] = s;
    }
}

// Colour planes at full size: YCbCr from RGB, YCC(K) or CMYK as given, or
// the gray plane itself.
inline std::vector<std::vector<double>> full_planes(const image &img, const options &o) {
  // Gives one plane per component, in the input's component order. n is computed in size_t, so
  // width*height does not wrap in 32 bits.
  size_t n = size_t{img.width} * img.height;
  std::vector<std::vector<double>> planes(static_cast<size_t>(img.components),
                                          std::vector<double>(n));
  for (size_t i = 0; i < n; i++) {
    const uint8_t *p = &img.pixels[i * static_cast<size_t>(img.components)];
    // YCCK input is treated as inverted RGB plus K. The first three bytes are flipped before the
    // JFIF conversion, and K is copied unchanged. CMYK and gray input copy every sample straight
    // through in the else branch.
    if (img.components == 3 || (img.components == 4 && o.ycck)) {
      double r = p[0], g = p[1], b = p[2];
      if (img.components == 4) r = 255 - r, g = 255 - g, b = 255 - b;
      planes[0][i] = 0.299 * r + 0.587 * g + 0.114 * b;
      planes[1][i] = -0.168735892 * r - 0.331264108 * g + 0.5 * b + 128;
      planes[2][i] = 0.5 * r - 0.418687589 * g - 0.081312411 * b + 128;
      if (img.components == 4) planes[3][i] = p[3];
    } else {
      for (int c = 0; c < img.components; c++) planes[static_cast<size_t>(c)][i] = p[c];
    }
  }
  return planes;
}

inline std::vector<uint8_t> encode(const image &img, const options &o = {}) {
  coef_image ci;
  ci.width = img.width;
  ci.height = img.height;
  for (int c = 0; c < img.components; c++) {
    testing_support::component_spec s;
    s.id = c + 1;
    // Components 0 and 3 use quant and Huffman slot 0 and the luma sampling. The others use slot 1
    // and 1x1 sampling.
    bool full = c == 0 || c == 3;
    s.h = img.components == 1 ? 1 : full ? o.luma_h : 1;
    s.v = img.components == 1 ? 1 : full ? o.luma_v : 1;
    s.quant_slot = s.dc_slot = s.ac_slot = full ? 0 : 1;
    ci.components.push_back(s);
  }
  // max_h, max_v and the planes' padded block counts are read below, so this call must come after
  // every component has been pushed.
  testing_support::size_planes(ci);
  ci.quant_tables = {scaled_table(testing_support::standard_luma_quant(), o.quality),
                     scaled_table(testing_support::standard_chroma_quant(), o.quality)};

  auto planes = full_planes(img, o);
  for (size_t c = 0; c < ci.components.size(); c++) {
    const auto &comp_spec = ci.components[c];
    auto &plane = ci.planes[c];
    const auto &q = ci.quant_tables[static_cast<size_t>(comp_spec.quant_slot)];
    // fx and fy are how many full-size pixels one component sample averages along each axis. With
    // 2x2 luma, chroma gets fx = fy = 2 and luma gets 1.
    int fx = ci.max_h / comp_spec.h, fy = ci.max_v / comp_spec.v;
    // The component's downsampled size; beyond it edges are replicated.
    uint32_t w = (img.width * comp_spec.h + ci.max_h - 1) / ci.max_h;
    // A ceiling division. For a 93-pixel-wide image with 2x2 luma, chroma w = (93 + 2 - 1)/2 = 47.
    uint32_t h = (img.height * comp_spec.v + ci.max_v - 1) / ci.max_v;
    // x and y are first clamped to the component's last sample, so padding blocks repeat the edge
    // sample. Each source pixel is then clamped to the image edge. The mean over fx*fy pixels is
    // the box downsample.
    auto sample_at = [&](uint32_t x, uint32_t y) {
      x = std::min(x, w - 1);
      y = std::min(y, h - 1);
      double sum = 0;
      int n = 0;
      for (int dy = 0; dy < fy; dy++)
        for (int dx = 0; dx < fx; dx++) {
          uint32_t px = std::min<uint32_t>(x * fx + dx, img.width - 1);
          uint32_t py = std::min<uint32_t>(y * fy + dy, img.height - 1);
          sum += planes[c][size_t{py} * img.width + px];
          n++;
        }
      return sum / n;
    };
    // Every block of the padded plane is level-shifted by 128 before the DCT. Each coefficient is
    // divided by its table entry and rounded to nearest with lround, which rounds halves away from
    // zero.
    for (uint32_t br = 0; br < plane.padded_height; br++)
      for (uint32_t bc = 0; bc < plane.padded_width; bc++) {
        double in[64], out[64];
        for (int y = 0; y < 8; y++)
          for (int x = 0; x < 8; x++) in[8 * y + x] = sample_at(bc * 8 + x, br * 8 + y) - 128;
        forward_dct(in, out);
        auto &block = plane.at(br, bc);
        for (int i = 0; i < 64; i++)
          block[static_cast<size_t>(i)] = static_cast<int16_t>(std::lround(out[i] / q[static_cast<size_t>(i)]));
      }
  }

  // A four-component image drops the JFIF marker and adds an Adobe segment. Its transform value, 2
  // or 0, tells the decoder whether the first three channels are YCC or CMYK.
  testing_support::build_options b;
  b.restart_interval = o.restart_interval;
  b.optimize = o.optimize;
  if (img.components == 4) {
    b.jfif = false;
    testing_support::byte_writer adobe;
    adobe.adobe(o.ycck ? 2 : 0);
    b.extra_segments.push_back(adobe.bytes);
  }
  if (o.progressive)
    return testing_support::build_progressive(
        ci, testing_support::standard_progression(img.components), b);
  return testing_support::build_sequential(ci, b);
}

}  // namespace pixel_encoder

#endif
