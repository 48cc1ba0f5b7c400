// Whole images through the compression pipeline, read back by the
// independent stb decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "compress/compress_helpers.h"

using compress_helpers::compress;
using compress_helpers::options;
using compress_helpers::parse_segments;
using compress_helpers::sampling_factors;
using compress_helpers::segment;
using compress_helpers::session;
using testing_support::image;
using testing_support::make_photo;
using testing_support::psnr;
using testing_support::stb_decode;

namespace {

struct sampling_case {
  const char *name;
  std::vector<sampling_factors> factors;
};

const sampling_case samplings[] = {
    {"4:4:4", {{1, 1}, {1, 1}, {1, 1}}},
    {"4:2:2", {{2, 1}, {1, 1}, {1, 1}}},
    {"4:2:0", {{2, 2}, {1, 1}, {1, 1}}},
    {"4:1:1", {{4, 1}, {1, 1}, {1, 1}}},
};

const char *dct_name(dct_method m) {
  return m == DCT_ISLOW ? "islow" : m == DCT_IFAST ? "ifast" : "float";
}

// Floors in dB for the 160x120 synthetic photo, per quality and chroma
// sampling, a little under the measured figures (the lowest over the DCTs,
// progressive or not, optimized or not, with or without restarts).
double colour_floor(int quality, const std::string &sampling) {
  static const std::map<std::pair<int, std::string>, double> floors = {
      {{50, "4:4:4"}, 36.0}, {{50, "4:2:2"}, 35.0}, {{50, "4:2:0"}, 34.5}, {{50, "4:1:1"}, 33.0},
      {{75, "4:4:4"}, 37.5}, {{75, "4:2:2"}, 37.0}, {{75, "4:2:0"}, 36.0}, {{75, "4:1:1"}, 34.5},
      {{95, "4:4:4"}, 40.0}, {{95, "4:2:2"}, 39.0}, {{95, "4:2:0"}, 38.0}, {{95, "4:1:1"}, 36.0},
  };
  return floors.at({quality, sampling});
}

double gray_floor(int quality) { return quality == 50 ? 39.0 : quality == 75 ? 40.0 : 43.0; }

TEST(PipelineRoundTrip, ColourOptionTableDecodesAboveFloors) {
  image img = make_photo(160, 120, 3, 5);
  std::map<std::string, double> lowest;
  for (int quality : {50, 75, 95})
    for (const sampling_case &s : samplings)
      for (bool progressive : {false, true})
        for (bool optimize : {false, true})
          for (uint32_t restart : {0u, 3u})
            for (dct_method dct : {DCT_ISLOW, DCT_IFAST, DCT_FLOAT}) {
              const std::string label = std::string(s.name) + " q" + std::to_string(quality) +
                                        (progressive ? " progressive" : " baseline") +
                                        (optimize ? " optimized" : "") +
                                        (restart ? " restarts" : "") + " " + dct_name(dct);
              SCOPED_TRACE(label);
              options o;
              o.quality = quality;
              o.sampling = s.factors;
              o.progressive = progressive;
              o.optimize = optimize;
              o.restart_interval = restart;
              o.dct = dct;
              std::vector<uint8_t> file = compress(img, o);
              image out;
              ASSERT_TRUE(stb_decode(file, &out)) << "stb refused the file";
              ASSERT_EQ(out.width, img.width);
              ASSERT_EQ(out.height, img.height);
              ASSERT_EQ(out.components, 3);
              const double p = psnr(img, out);
              EXPECT_GE(p, colour_floor(quality, s.name));
              const std::string key = std::string(s.name) + " q" + std::to_string(quality);
              if (!lowest.count(key) || p < lowest[key]) lowest[key] = p;
            }
  for (const auto &entry : lowest)
    std::printf("lowest PSNR %-12s %.2f dB\n", entry.first.c_str(), entry.second);
}

TEST(PipelineRoundTrip, GrayscaleDecodesAsGrayscale) {
  image img = make_photo(160, 120, 1, 9);
  std::map<int, double> lowest;
  for (int quality : {50, 75, 95})
    for (bool progressive : {false, true})
      for (bool optimize : {false, true})
        for (dct_method dct : {DCT_ISLOW, DCT_IFAST, DCT_FLOAT}) {
          SCOPED_TRACE(testing::Message() << "q" << quality << " progressive " << progressive
                                          << " optimize " << optimize << " " << dct_name(dct));
          options o;
          o.in_space = CS_GRAYSCALE;
          o.in_components = 1;
          o.quality = quality;
          o.progressive = progressive;
          o.optimize = optimize;
          o.dct = dct;
          std::vector<uint8_t> file = compress(img, o);
          image out;
          ASSERT_TRUE(stb_decode(file, &out));
          EXPECT_EQ(out.components, 1);
          const double p = psnr(img, out);
          EXPECT_GE(p, gray_floor(quality));
          if (!lowest.count(quality) || p < lowest[quality]) lowest[quality] = p;
        }
  for (const auto &entry : lowest)
    std::printf("lowest PSNR grey q%d %.2f dB\n", entry.first, entry.second);
}

// Odd sizes down to one pixel, colour and grey, baseline and progressive.
TEST(PipelineRoundTrip, OddSizes) {
  struct size_case {
    uint32_t width, height;
  } sizes[] = {{1, 1}, {17, 9}, {1, 300}, {2049, 3}, {8, 8}, {16, 16}, {300, 1}};
  for (const size_case &z : sizes)
    for (int components : {1, 3})
      for (bool progressive : {false, true}) {
        SCOPED_TRACE(testing::Message() << z.width << "x" << z.height << " components "
                                        << components << " progressive " << progressive);
        image img = make_photo(z.width, z.height, components, 3);
        options o;
        o.in_space = components == 1 ? CS_GRAYSCALE : CS_RGB;
        o.in_components = components;
        o.quality = 90;
        o.progressive = progressive;
        std::vector<uint8_t> file = compress(img, o);
        image out;
        ASSERT_TRUE(stb_decode(file, &out));
        ASSERT_EQ(out.width, z.width);
        ASSERT_EQ(out.height, z.height);
        ASSERT_EQ(out.components, components);
        const double p = psnr(img, out);
        std::printf("%ux%u x%d %s: %zu bytes, %.2f dB\n", z.width, z.height, components,
                    progressive ? "progressive" : "baseline", file.size(), p);
        EXPECT_GE(p, components == 1 ? 38.0 : 28.0);
      }
}

// Other colour spaces. YCbCr input is coded as it is; RGB may be coded as
// RGB; CMYK, YCCK and unknown spaces are written one component per scan so
// that each component can be cut out as a greyscale file for stb.
TEST(PipelineRoundTrip, ColourSpaces) {
  const uint32_t W = 64, H = 48;
  {
    image rgb = make_photo(W, H, 3, 21);
    options o;
    o.set_coded = true;
    o.coded = CS_RGB;
    o.quality = 90;
    std::vector<uint8_t> file = compress(rgb, o);
    image out;
    ASSERT_TRUE(stb_decode(file, &out));
    EXPECT_GE(psnr(rgb, out), 34.0) << "RGB coded as RGB";
  }
  {
    // YCbCr input made from an RGB image with the BT.601 equations.
    image rgb = make_photo(W, H, 3, 22);
    image ycc = rgb;
    for (size_t i = 0; i < rgb.pixels.size(); i += 3) {
      double r = rgb.pixels[i], g = rgb.pixels[i + 1], b = rgb.pixels[i + 2];
      auto clamp = [](double v) { return uint8_t(std::lround(std::clamp(v, 0.0, 255.0))); };
      ycc.pixels[i] = clamp(0.299 * r + 0.587 * g + 0.114 * b);
      ycc.pixels[i + 1] = clamp(-0.168736 * r - 0.331264 * g + 0.5 * b + 128);
      ycc.pixels[i + 2] = clamp(0.5 * r - 0.418688 * g - 0.081312 * b + 128);
    }
    options o;
    o.in_space = CS_YCBCR;
    o.quality = 90;
    o.sampling = {{1, 1}, {1, 1}, {1, 1}};
    image out;
    ASSERT_TRUE(stb_decode(compress(ycc, o), &out));
    EXPECT_GE(psnr(rgb, out), 33.0) << "YCbCr input";
  }
  struct Case {
    const char *name;
    color_space in, coded;
    int components;
    bool progressive;
  } cases[] = {
      {"CMYK", CS_CMYK, CS_CMYK, 4, false},
      {"CMYK progressive", CS_CMYK, CS_CMYK, 4, true},
      {"unknown x2", CS_UNKNOWN, CS_UNKNOWN, 2, false},
      {"unknown x5", CS_UNKNOWN, CS_UNKNOWN, 5, false},
      {"unknown x10", CS_UNKNOWN, CS_UNKNOWN, 10, false},
      {"YCCK", CS_YCCK, CS_YCCK, 4, false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    image img = make_photo(W, H, k.components, 23);
    options o;
    o.in_space = k.in;
    o.in_components = k.components;
    o.quality = 90;
    o.sampling.assign(size_t(k.components), {1, 1});
    o.progressive = k.progressive;
    std::vector<uint8_t> file;
    if (k.progressive) {
      file = compress(img, o);
      std::vector<segment> segs;
      ASSERT_TRUE(parse_segments(file, &segs));
      EXPECT_EQ(compress_helpers::frame_of(segs)->marker, 0xC2);
      EXPECT_EQ(compress_helpers::find(segs, 0xDA).size(), size_t(4 * k.components + 2));
      continue;
    }
    for (int ci = 0; ci < k.components; ci++) {
      jpeg_scan_entry e{};
      e.component_count = 1;
      e.component_indexes[0] = ci;
      e.spectral_end = 63;
      o.script.push_back(e);
    }
    file = compress(img, o);
    std::vector<segment> segs;
    ASSERT_TRUE(parse_segments(file, &segs));
    ASSERT_EQ(compress_helpers::frame_of(segs)->body[5], k.components);
    EXPECT_EQ(compress_helpers::find(segs, 0xEE).size(), k.in == CS_UNKNOWN ? 0u : 1u);
    for (int ci = 0; ci < k.components; ci++) {
      SCOPED_TRACE(ci);
      image out;
      ASSERT_TRUE(stb_decode(compress_helpers::extract_component(file, ci), &out));
      ASSERT_EQ(out.components, 1);
      EXPECT_GE(psnr(compress_helpers::channel(img, ci), out), 36.0);
    }
  }
  {
    // The default interleaved forms: one scan of all four components; YCCK
    // with 2x2 Y and K fills an MCU with ten blocks, the most allowed.
    image cmyk = make_photo(W, H, 4, 25);
    for (color_space coded : {CS_CMYK, CS_YCCK}) {
      SCOPED_TRACE(coded);
      options o;
      o.in_space = CS_CMYK;
      o.in_components = 4;
      o.set_coded = true;
      o.coded = coded;
      std::vector<segment> segs;
      ASSERT_TRUE(parse_segments(compress(cmyk, o), &segs));
      auto scans = compress_helpers::find(segs, 0xDA);
      ASSERT_EQ(scans.size(), 1u);
      EXPECT_EQ(scans[0]->body[0], 4);
      EXPECT_FALSE(scans[0]->entropy.empty());
      const uint8_t luma_factors = compress_helpers::frame_of(segs)->body[7];
      EXPECT_EQ(luma_factors, coded == CS_YCCK ? 0x22 : 0x11);
    }
  }
  {
    // CMYK coded as YCCK: K passes through; Y is the luma of the inverted CMY.
    image cmyk = make_photo(W, H, 4, 24);
    options o;
    o.in_space = CS_CMYK;
    o.in_components = 4;
    o.set_coded = true;
    o.coded = CS_YCCK;
    o.quality = 90;
    for (int ci = 0; ci < 4; ci++) {
      jpeg_scan_entry e{};
      e.component_count = 1;
      e.component_indexes[0] = ci;
      e.spectral_end = 63;
      o.script.push_back(e);
    }
    std::vector<uint8_t> file = compress(cmyk, o);
    image k_out, y_out;
    ASSERT_TRUE(stb_decode(compress_helpers::extract_component(file, 3), &k_out));
    EXPECT_GE(psnr(compress_helpers::channel(cmyk, 3), k_out), 36.0);
    ASSERT_TRUE(stb_decode(compress_helpers::extract_component(file, 0), &y_out));
    image luma = compress_helpers::channel(cmyk, 0);
    for (size_t i = 0; i < luma.pixels.size(); i++) {
      double r = 255 - cmyk.pixels[4 * i], g = 255 - cmyk.pixels[4 * i + 1],
             b = 255 - cmyk.pixels[4 * i + 2];
      luma.pixels[i] = uint8_t(std::lround(0.299 * r + 0.587 * g + 0.114 * b));
    }
    EXPECT_GE(psnr(luma, y_out), 36.0) << "YCCK luma";
  }
}

// Restart markers every N MCUs or every N MCU rows, numbered 0..7 in turn.
TEST(PipelineRoundTrip, RestartIntervals) {
  image img = make_photo(160, 120, 3, 8);  // 4:2:0: 10 x 8 MCUs
  struct Case {
    uint32_t interval;
    int rows;
    bool progressive;
    uint32_t dri;
    int markers_first_scan;
  } cases[] = {
      {1, 0, false, 1, 79},  {7, 0, false, 7, 11},   {80, 0, false, 80, 0},
      {0, 1, false, 10, 7},  {0, 3, false, 30, 2},   {5, 0, true, 5, 15},
      {0, 2, true, 20, 3},
  };
  image reference;
  ASSERT_TRUE(stb_decode(compress(img, options{}), &reference));
  for (const Case &k : cases) {
    SCOPED_TRACE(testing::Message() << "interval " << k.interval << " rows " << k.rows
                                    << " progressive " << k.progressive);
    options o;
    o.restart_interval = k.interval;
    o.restart_rows = k.rows;
    o.progressive = k.progressive;
    std::vector<uint8_t> file = compress(img, o);
    std::vector<segment> segs;
    ASSERT_TRUE(parse_segments(file, &segs));
    // A DRI precedes the first scan; a progressive file with the interval
    // in rows gets another wherever MCUs per row change between scans.
    auto dri = compress_helpers::find(segs, 0xDD);
    ASSERT_GE(dri.size(), 1u);
    if (!k.progressive || k.rows == 0) {
      EXPECT_EQ(dri.size(), 1u);
    }
    EXPECT_EQ((dri[0]->body[0] << 8) | dri[0]->body[1], int(k.dri));
    auto scans = compress_helpers::find(segs, 0xDA);
    EXPECT_EQ(scans[0]->restarts, k.markers_first_scan);
    for (size_t i = 0; i < scans[0]->restart_numbers.size(); i++)
      EXPECT_EQ(scans[0]->restart_numbers[i], int(i % 8));
    image out;
    ASSERT_TRUE(stb_decode(file, &out));
    // Restarts change only the coding, never the coefficients.
    if (!k.progressive) {
      EXPECT_EQ(out.pixels, reference.pixels);
    } else {
      EXPECT_GE(psnr(img, out), colour_floor(75, "4:2:0"));
    }
  }
}

TEST(PipelineRoundTrip, SmoothingFactors) {
  image img = make_photo(96, 64, 3, 12);
  image gray = make_photo(96, 64, 1, 12);
  double last_colour = 99, last_gray = 99;
  for (int smoothing : {0, 1, 10, 25, 50, 75, 99, 100}) {
    SCOPED_TRACE(smoothing);
    options o;
    o.smoothing = smoothing;
    o.quality = 90;
    image out;
    ASSERT_TRUE(stb_decode(compress(img, o), &out));
    const double p = psnr(img, out);
    options g = o;
    g.in_space = CS_GRAYSCALE;
    g.in_components = 1;
    image gout;
    ASSERT_TRUE(stb_decode(compress(gray, g), &gout));
    const double pg = psnr(gray, gout);
    std::printf("smoothing %3d: colour %.2f dB, grey %.2f dB\n", smoothing, p, pg);
    // Stronger smoothing blurs more, so the PSNR against the input falls.
    EXPECT_LE(p, last_colour + 0.05);
    EXPECT_LE(pg, last_gray + 0.05);
    EXPECT_GE(p, 26.0);
    EXPECT_GE(pg, 26.0);
    last_colour = p;
    last_gray = pg;
  }
}

jpeg_scan_entry entry(std::initializer_list<int> components, int ss, int se, int ah, int al) {
  jpeg_scan_entry e{};
  e.component_count = int(components.size());
  int i = 0;
  for (int c : components) e.component_indexes[i++] = c;
  e.spectral_start = ss;
  e.spectral_end = se;
  e.approx_high = ah;
  e.approx_low = al;
  return e;
}

// Scripts that send every bit give exactly the coefficients of the
// baseline file, so stb's pixels match it exactly.
TEST(PipelineRoundTrip, CustomScriptsCarryTheSameCoefficients) {
  image img = make_photo(75, 61, 3, 14);
  image baseline;
  ASSERT_TRUE(stb_decode(compress(img, options{}), &baseline));
  struct Case {
    const char *name;
    std::vector<jpeg_scan_entry> script;
    uint8_t sof;
  } cases[] = {
      {"sequential, luma then chroma",
       {entry({0}, 0, 63, 0, 0), entry({1, 2}, 0, 63, 0, 0)}, 0xC0},
      {"sequential, one scan per component, reversed",
       {entry({2}, 0, 63, 0, 0), entry({1}, 0, 63, 0, 0), entry({0}, 0, 63, 0, 0)}, 0xC0},
      {"spectral selection only",
       {entry({0, 1, 2}, 0, 0, 0, 0), entry({0}, 1, 9, 0, 0), entry({0}, 10, 63, 0, 0),
        entry({1}, 1, 63, 0, 0), entry({2}, 1, 63, 0, 0)},
       0xC2},
      {"deep successive approximation",
       {entry({0, 1, 2}, 0, 0, 0, 3), entry({0}, 1, 63, 0, 4), entry({1}, 1, 63, 0, 2),
        entry({2}, 1, 63, 0, 2), entry({0, 1, 2}, 0, 0, 3, 2), entry({0, 1, 2}, 0, 0, 2, 1),
        entry({0}, 1, 63, 4, 3), entry({0}, 1, 63, 3, 2), entry({0}, 1, 63, 2, 1),
        entry({0}, 1, 63, 1, 0), entry({1}, 1, 63, 2, 1), entry({1}, 1, 63, 1, 0),
        entry({2}, 1, 63, 2, 1), entry({2}, 1, 63, 1, 0), entry({0, 1, 2}, 0, 0, 1, 0)},
       0xC2},
      {"separate DC scans",
       {entry({0}, 0, 0, 0, 0), entry({1}, 0, 0, 0, 0), entry({2}, 0, 0, 0, 0),
        entry({0}, 1, 63, 0, 0), entry({1}, 1, 63, 0, 0), entry({2}, 1, 63, 0, 0)},
       0xC2},
  };
  for (const Case &k : cases) {
    for (uint32_t restart : {0u, 4u}) {
      SCOPED_TRACE(testing::Message() << k.name << " restart " << restart);
      options o;
      o.script = k.script;
      o.restart_interval = restart;
      std::vector<uint8_t> file = compress(img, o);
      std::vector<segment> segs;
      ASSERT_TRUE(parse_segments(file, &segs));
      EXPECT_EQ(compress_helpers::frame_of(segs)->marker, k.sof);
      EXPECT_EQ(compress_helpers::find(segs, 0xDA).size(), k.script.size());
      image out;
      ASSERT_TRUE(stb_decode(file, &out));
      EXPECT_EQ(out.pixels, baseline.pixels);
    }
  }
  // A progressive script that leaves AC bits unsent still decodes, coarser.
  options o;
  o.script = {entry({0, 1, 2}, 0, 0, 0, 0), entry({0}, 1, 63, 0, 1), entry({1}, 1, 63, 0, 1),
              entry({2}, 1, 63, 0, 1)};
  image out;
  ASSERT_TRUE(stb_decode(compress(img, o), &out));
  EXPECT_GE(psnr(img, out), 28.0);
}

// Quantization values above 255 need 16-bit tables: an extended (SOF1)
// file with 16-bit DQT, which stb reads.
TEST(PipelineRoundTrip, ExtendedSixteenBitTables) {
  image img = make_photo(64, 64, 3, 15);
  options o;
  o.quality = 5;
  o.force_baseline = false;
  {
    session s;
    std::vector<uint8_t> file = s.compress(img, o);
    std::vector<segment> segs;
    ASSERT_TRUE(parse_segments(file, &segs));
    EXPECT_EQ(compress_helpers::frame_of(segs)->marker, 0xC1);
    auto dqt = compress_helpers::find(segs, 0xDB);
    ASSERT_FALSE(dqt.empty());
    EXPECT_EQ(dqt[0]->body.size(), 129u);  // precision 1: 64 two-byte values
    EXPECT_EQ(dqt[0]->body[0] >> 4, 1);
    EXPECT_TRUE(std::count(s.errors.traces.begin(), s.errors.traces.end(), 75) == 1);
    image out;
    ASSERT_TRUE(stb_decode(file, &out));
    EXPECT_GE(psnr(img, out), 18.0);
  }
}

// A photo-like image without per-pixel white noise: value noise summed over
// seven octaves down to the pixel, each at 0.7 of the amplitude of the one
// before (texture about as rough as foliage or gravel in a photo), a few
// hard-edged shapes, and colour channels that follow one another as real
// colours do. At quality 75 it codes to about 1.3 bits per pixel.
image make_natural(uint32_t width, uint32_t height, uint32_t seed) {
  auto lattice = [seed](int x, int y, int octave) {
    uint32_t h = uint32_t(x) * 374761393u + uint32_t(y) * 668265263u +
                 uint32_t(octave) * 2246822519u + seed * 3266489917u;
    h = (h ^ (h >> 13)) * 1274126177u;
    return double((h ^ (h >> 16)) & 0xFFFF) / 65535.0 - 0.5;
  };
  auto noise = [&](double x, double y, int octave) {
    const int x0 = int(std::floor(x)), y0 = int(std::floor(y));
    const double fx = x - x0, fy = y - y0;
    const double sx = fx * fx * (3 - 2 * fx), sy = fy * fy * (3 - 2 * fy);
    const double top = lattice(x0, y0, octave) * (1 - sx) + lattice(x0 + 1, y0, octave) * sx;
    const double bottom =
        lattice(x0, y0 + 1, octave) * (1 - sx) + lattice(x0 + 1, y0 + 1, octave) * sx;
    return top * (1 - sy) + bottom * sy;
  };
  image img;
  img.width = width;
  img.height = height;
  img.components = 3;
  img.pixels.resize(size_t(width) * height * 3);
  for (uint32_t y = 0; y < height; y++)
    for (uint32_t x = 0; x < width; x++) {
      double luma = 0, tint = 0, amplitude = 120, scale = 1.0 / 64;
      for (int octave = 0; octave < 7; octave++) {
        luma += amplitude * noise(x * scale, y * scale, octave);
        tint += amplitude * 0.4 * noise(x * scale, y * scale, octave + 10);
        amplitude *= 0.7;
        scale *= 2;
      }
      const double dx = x - width * 0.35, dy = y - height * 0.55;
      if (dx * dx + dy * dy < width * height * 0.02) luma = luma * 0.3 + 60;  // a disc
      if (x > width * 0.7 && y < height * 0.3) luma += 50;                    // a block
      const double base = 128 + luma;
      const double rgb[3] = {base + tint, base - 0.3 * tint, base - tint * 0.8 + 10};
      for (int c = 0; c < 3; c++)
        img.pixels[(size_t(y) * width + x) * 3 + size_t(c)] =
            uint8_t(std::clamp(std::lround(rgb[c]), 0L, 255L));
    }
  return img;
}

// Optimized tables never make a file larger. Progressive with optimized
// tables beats optimized baseline on a natural-looking image at the usual
// qualities; at low bit rates the one-bit DC refinement of the simple
// progression (one bit per block) can outweigh its gains, so quality 50 and
// the smallest image are only reported.
TEST(PipelineRoundTrip, OptimizedAndProgressiveSizes) {
  for (uint32_t size : {128u, 256u, 512u}) {
    image img = make_natural(size, size * 3 / 4, 31);
    for (int quality : {50, 75, 95}) {
      SCOPED_TRACE(testing::Message() << size << " q" << quality);
      options o;
      o.quality = quality;
      const size_t standard = compress(img, o).size();
      o.optimize = true;
      const size_t optimized = compress(img, o).size();
      o.progressive = true;
      const size_t progressive = compress(img, o).size();
      std::printf("%ux%u q%d: standard %zu, optimized %zu, progressive+optimized %zu bytes\n",
                  size, size * 3 / 4, quality, standard, optimized, progressive);
      EXPECT_LE(optimized, standard);
      if (size >= 256 && quality >= 75) {
        EXPECT_LE(progressive, optimized);
      }
    }
  }
  // Grey and other samplings: optimized is never larger.
  for (const sampling_case &s : samplings) {
    image img = make_photo(200, 120, 3, 32);
    options o;
    o.sampling = s.factors;
    o.restart_interval = 5;
    const size_t standard = compress(img, o).size();
    o.optimize = true;
    EXPECT_LE(compress(img, o).size(), standard) << s.name;
  }
}

}  // namespace
