// Whole files pinned by digest: the entropy coders must keep writing exactly
// these bytes over a grid of settings, through any destination window and
// through a destination that suspends.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>

#include "compress/compress_helpers.h"

using compress_helpers::options;
using compress_helpers::session;
using testing_support::image;

namespace {

// Integer-only content, so the pixels are the same on every platform.
enum class content { photo, noise, sparse };

uint32_t mix(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7FEB352Du;
  x ^= x >> 15;
  x *= 0x846CA68Bu;
  x ^= x >> 16;
  return x;
}

int triangle(int t, int period) {
  int m = t % (2 * period);
  return (m < period ? m : 2 * period - m) * 255 / period;
}

image make_content(content kind, uint32_t width, uint32_t height, int components) {
  image img;
  img.width = width;
  img.height = height;
  img.components = components;
  img.pixels.resize(size_t{width} * height * components);
  for (uint32_t y = 0; y < height; y++) {
    for (uint32_t x = 0; x < width; x++) {
      for (int c = 0; c < components; c++) {
        int xi = static_cast<int>(x), yi = static_cast<int>(y);
        uint32_t h = mix(x * 7919u + y * 104729u + static_cast<uint32_t>(c) * 15485863u);
        int v = 0;
        switch (kind) {
          case content::photo: {
            // Gradients, a sharp-edged disc and a little grain.
            v = (3 * triangle(xi + 5 * c, 37) + 2 * triangle(yi + 3 * c, 23) + triangle(xi + yi, 11)) / 6;
            int dx = xi - static_cast<int>(width) * 3 / 5, dy = yi - static_cast<int>(height) * 2 / 5;
            if (dx * dx + dy * dy < static_cast<int>(width * height) / 20) v = 255 - v / 2 - 20 * c;
            v += static_cast<int>(h % 9) - 4;
            break;
          }
          case content::noise:
            // Full-range noise with black and white blocks: the largest
            // coefficients and DC steps.
            v = ((x / 8 + y / 8) % 5 == 0) ? ((x / 8) % 2 ? 255 : 0) : static_cast<int>(h & 0xFF);
            break;
          case content::sparse:
            // Mostly flat with rare specks: long zero runs.
            v = 120 + 10 * c + ((h % 53) == 0 ? static_cast<int>(h >> 24) - 128 : 0);
            break;
        }
        img.pixels[(size_t{y} * width + x) * components + c] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
      }
    }
  }
  return img;
}

uint64_t fnv1a(const std::vector<uint8_t> &bytes) {
  uint64_t h = 0xCBF29CE484222325u;
  for (uint8_t b : bytes) {
    h ^= b;
    h *= 0x100000001B3u;
  }
  return h;
}

enum class layout { gray, yuv420, yuv422, yuv444 };

struct golden_case {
  const char *name;
  content kind;
  uint32_t width, height;
  layout sampling;
  int quality;
  bool force_baseline;
  bool progressive;
  bool optimize;
  uint32_t restart_interval;
  int restart_rows;
  dct_method dct;
  const std::vector<jpeg_scan_entry> *script;
  size_t size;
  uint64_t digest;
};

// Successive approximation down to bit 3 of AC and bit 2 of DC, bands split.
const std::vector<jpeg_scan_entry> DEEP_REFINEMENT = {
    {3, {0, 1, 2}, 0, 0, 0, 2},  {1, {0}, 1, 2, 0, 3},  {1, {0}, 3, 63, 0, 3},
    {1, {1}, 1, 63, 0, 2},       {1, {2}, 1, 63, 0, 1}, {3, {0, 1, 2}, 0, 0, 2, 1},
    {1, {0}, 1, 63, 3, 2},       {1, {0}, 1, 63, 2, 1}, {1, {1}, 1, 63, 2, 1},
    {3, {0, 1, 2}, 0, 0, 1, 0},  {1, {0}, 1, 63, 1, 0}, {1, {1}, 1, 63, 1, 0},
    {1, {2}, 1, 63, 1, 0},
};

// Refining a narrow band of large coefficients: bits that only correct,
// enough for the coder to send them before its buffer fills.
const std::vector<jpeg_scan_entry> NARROW_BAND_REFINEMENT = {
    {1, {0}, 0, 0, 0, 0},  {1, {0}, 1, 5, 0, 4}, {1, {0}, 1, 5, 4, 3}, {1, {0}, 1, 5, 3, 2},
    {1, {0}, 1, 5, 2, 1},  {1, {0}, 1, 5, 1, 0}, {1, {0}, 6, 63, 0, 0},
};

// A sequential file with one scan per component.
const std::vector<jpeg_scan_entry> ONE_SCAN_PER_COMPONENT = {
    {1, {0}, 0, 63, 0, 0}, {1, {1}, 0, 63, 0, 0}, {1, {2}, 0, 63, 0, 0}};

const golden_case CASES[] = {
    // name, content, size, sampling, quality, baseline, progressive, optimize,
    // restart interval, restart rows, DCT, script, expected size and digest
    {"gray q90", content::photo, 83, 61, layout::gray, 90, true, false, false, 0, 0, DCT_ISLOW, nullptr, 1695, 0x7E2B82407D3BAF31u},
    {"gray q90 optimized", content::photo, 83, 61, layout::gray, 90, true, false, true, 0, 0, DCT_ISLOW, nullptr, 1526, 0x4E39C7B550FE4020u},
    {"gray q90 progressive", content::photo, 83, 61, layout::gray, 90, true, true, true, 0, 0, DCT_ISLOW, nullptr, 1557, 0xB4DFF428971488D3u},
    {"4:2:0 q75", content::photo, 83, 61, layout::yuv420, 75, true, false, false, 0, 0, DCT_ISLOW, nullptr, 1501, 0xEC17DCA4B068CCD5u},
    {"4:2:0 q75 optimized", content::photo, 83, 61, layout::yuv420, 75, true, false, true, 0, 0, DCT_ISLOW, nullptr, 1181, 0xC65522C4999A4B03u},
    {"4:2:0 q75 progressive", content::photo, 83, 61, layout::yuv420, 75, true, true, true, 0, 0, DCT_ISLOW, nullptr, 1413, 0xADAD9824E72D5968u},
    {"4:2:0 q90 restarts every 3", content::photo, 83, 61, layout::yuv420, 90, true, false, false, 3, 0, DCT_ISLOW, nullptr, 2129, 0x1001F4C8A9193A4Bu},
    {"4:2:0 q90 optimized restarts every row", content::photo, 83, 61, layout::yuv420, 90, true, false, true, 0, 1, DCT_ISLOW, nullptr, 1779, 0x5CB9CA9FB11AFDB5u},
    {"4:2:0 q90 progressive restarts every 2", content::photo, 83, 61, layout::yuv420, 90, true, true, true, 2, 0, DCT_ISLOW, nullptr, 2538, 0xA9C63081035904F5u},
    {"4:2:2 q50 optimized", content::photo, 83, 61, layout::yuv422, 50, true, false, true, 0, 0, DCT_ISLOW, nullptr, 955, 0x0B1C8E45DBFDC0E8u},
    {"4:4:4 q100", content::photo, 83, 61, layout::yuv444, 100, true, false, false, 0, 0, DCT_ISLOW, nullptr, 9678, 0xF2D45E0365698722u},
    {"4:4:4 q100 progressive", content::photo, 83, 61, layout::yuv444, 100, true, true, true, 0, 0, DCT_ISLOW, nullptr, 8699, 0x0F7620FC3ECCF2FBu},
    {"4:2:0 q5", content::photo, 83, 61, layout::yuv420, 5, true, false, false, 0, 0, DCT_ISLOW, nullptr, 786, 0xBB6C9180867775F3u},
    {"4:2:0 q1 16-bit tables optimized", content::photo, 83, 61, layout::yuv420, 1, false, false, true, 0, 0, DCT_ISLOW, nullptr, 454, 0x910015E65E72E840u},
    {"4:2:0 q1 16-bit tables progressive", content::photo, 83, 61, layout::yuv420, 1, false, true, true, 0, 0, DCT_ISLOW, nullptr, 685, 0x3522F917507A2EDEu},
    {"4:2:0 q85 fast DCT", content::photo, 83, 61, layout::yuv420, 85, true, false, false, 0, 0, DCT_IFAST, nullptr, 1809, 0xCEBE420AEF8243F5u},
    {"4:4:4 noise q100", content::noise, 48, 40, layout::yuv444, 100, true, false, false, 0, 0, DCT_ISLOW, nullptr, 6941, 0x2C892B6E13669BF7u},
    {"4:4:4 noise q100 optimized", content::noise, 48, 40, layout::yuv444, 100, true, false, true, 0, 0, DCT_ISLOW, nullptr, 4858, 0xB96C3BB70F283150u},
    {"4:4:4 noise q100 progressive", content::noise, 48, 40, layout::yuv444, 100, true, true, true, 0, 0, DCT_ISLOW, nullptr, 5155, 0xA427819C3DD3CDFCu},
    {"gray noise q100 progressive restarts every block", content::noise, 48, 40, layout::gray, 100, true, true, true, 1, 0, DCT_ISLOW, nullptr, 2426, 0xFC6F77A90F350212u},
    {"4:2:0 noise q95 deep refinement", content::noise, 64, 48, layout::yuv420, 95, true, true, true, 0, 0, DCT_ISLOW, &DEEP_REFINEMENT, 3369, 0xBC54548C36A752C7u},
    {"4:2:0 q90 deep refinement restarts", content::photo, 83, 61, layout::yuv420, 90, true, true, true, 4, 0, DCT_ISLOW, &DEEP_REFINEMENT, 2382, 0xEC03E768CB5AD7B3u},
    {"4:4:4 q90 one scan per component", content::photo, 83, 61, layout::yuv444, 90, true, false, false, 5, 0, DCT_ISLOW, &ONE_SCAN_PER_COMPONENT, 2617, 0x63057895774809BFu},
    {"4:4:4 q90 one scan per component optimized", content::photo, 83, 61, layout::yuv444, 90, true, false, true, 0, 0, DCT_ISLOW, &ONE_SCAN_PER_COMPONENT, 2185, 0x8EC27F91EA5EA1E1u},
    {"4:2:0 sparse q90", content::sparse, 160, 96, layout::yuv420, 90, true, false, false, 0, 0, DCT_ISLOW, nullptr, 4655, 0xB4783EB2A4D57F24u},
    {"4:2:0 sparse q90 progressive", content::sparse, 160, 96, layout::yuv420, 90, true, true, true, 0, 0, DCT_ISLOW, nullptr, 4234, 0xB5ED82AC68714AEEu},
    {"gray sparse q75 progressive restarts every 7", content::sparse, 160, 96, layout::gray, 75, true, true, true, 7, 0, DCT_ISLOW, nullptr, 2606, 0x241297555D002E47u},
    {"gray noise q100 narrow band refinement", content::noise, 160, 120, layout::gray, 100, true, true, true, 0, 0, DCT_ISLOW, &NARROW_BAND_REFINEMENT, 16873, 0x3559846A897B75BDu},
    {"gray sparse q50 256x256 progressive", content::sparse, 256, 256, layout::gray, 50, true, true, true, 0, 0, DCT_ISLOW, nullptr, 4339, 0xD75548551E2DBA49u},
    {"4:2:0 q90 320x240", content::photo, 320, 240, layout::yuv420, 90, true, false, false, 0, 0, DCT_ISLOW, nullptr, 19178, 0x0A5FF38409F9C61Du},
    {"4:2:0 q90 320x240 progressive", content::photo, 320, 240, layout::yuv420, 90, true, true, true, 0, 0, DCT_ISLOW, nullptr, 17115, 0x86E439A8968AFC1Bu},
    // Large enough that what multi-pass files keep between passes spans
    // many rows of its stores.
    {"4:4:4 noise q100 optimized 200x160 restarts every 5", content::noise, 200, 160, layout::yuv444, 100, true, false, true, 5, 0, DCT_ISLOW, nullptr, 76086, 0xA84B5C25F64B239Eu},
    {"4:2:0 noise q95 progressive 320x256", content::noise, 320, 256, layout::yuv420, 95, true, true, true, 0, 0, DCT_ISLOW, nullptr, 71624, 0x887277E1AC03F94Du},
    {"4:2:2 noise q90 one scan per component optimized 320x256", content::noise, 320, 256, layout::yuv422, 90, true, false, true, 0, 0, DCT_ISLOW, &ONE_SCAN_PER_COMPONENT, 77056, 0x4A2A57F9BFC907A9u},
};

options options_of(const golden_case &g) {
  options o;
  o.in_space = g.sampling == layout::gray ? CS_GRAYSCALE : CS_RGB;
  o.in_components = g.sampling == layout::gray ? 1 : 3;
  o.quality = g.quality;
  o.force_baseline = g.force_baseline;
  switch (g.sampling) {
    case layout::gray: break;
    case layout::yuv420: o.sampling = {{2, 2}, {1, 1}, {1, 1}}; break;
    case layout::yuv422: o.sampling = {{2, 1}, {1, 1}, {1, 1}}; break;
    case layout::yuv444: o.sampling = {{1, 1}, {1, 1}, {1, 1}}; break;
  }
  o.progressive = g.progressive && g.script == nullptr;
  if (g.script != nullptr) o.script = *g.script;
  o.optimize = g.optimize;
  o.restart_interval = g.restart_interval;
  o.restart_rows = g.restart_rows;
  o.dct = g.dct;
  o.rows_per_call = 7;
  return o;
}

image image_of(const golden_case &g) {
  return make_content(g.kind, g.width, g.height, g.sampling == layout::gray ? 1 : 3);
}

TEST(EntropyGolden, FilesKeepTheirBytes) {
  for (const golden_case &g : CASES) {
    image img = image_of(g);
    std::vector<uint8_t> out = compress_helpers::compress(img, options_of(g));
    char line[64];
    std::snprintf(line, sizeof(line), "%zu, 0x%016" PRIX64 "u", out.size(), fnv1a(out));
    EXPECT_EQ(out.size(), g.size) << g.name << ": now " << line;
    EXPECT_EQ(fnv1a(out), g.digest) << g.name << ": now " << line;
  }
}

// Rate-distortion optimized quantization switched on and off again before
// the start leaves every file as it was.
TEST(EntropyGolden, TrellisSwitchedOffKeepsTheBytes) {
  for (const golden_case &g : CASES) {
    image img = image_of(g);
    session s;
    jpeg_set_trellis_quantization(&s.c, 1);
    jpeg_set_trellis_quantization(&s.c, 0);
    EXPECT_EQ(fnv1a(s.compress(img, options_of(g))), g.digest) << g.name;
  }
}

// A window of one byte hands every byte to the destination on its own; the
// file is the same as through a large window.
TEST(EntropyGolden, OneByteWindowGivesTheSameFile) {
  for (const golden_case &g : CASES) {
    image img = image_of(g);
    options o = options_of(g);
    session one(1);
    EXPECT_EQ(fnv1a(one.compress(img, o)), g.digest) << g.name;
  }
}

// Files written in more than one pass keep what the passes share in virtual
// arrays; with a budget of almost nothing they live in temporary files,
// and the files come out the same.
TEST(EntropyGolden, TinyMemoryBudgetGivesTheSameFile) {
  int tried = 0;
  for (const golden_case &g : CASES) {
    if (!g.optimize && g.script == nullptr) continue;
    tried++;
    image img = image_of(g);
    session s(4096);
    s.c.memory->memory_budget = 1;
    EXPECT_EQ(fnv1a(s.compress(img, options_of(g))), g.digest) << g.name;
  }
  EXPECT_GE(tried, 10);
}

// A destination that refuses every other flush: the rows it turned away are
// offered again, and the file is unchanged. Only single-pass files write
// while rows arrive.
TEST(EntropyGolden, SuspendingDestinationGivesTheSameFile) {
  int tried = 0;
  for (const golden_case &g : CASES) {
    if (g.progressive || g.optimize || g.script != nullptr) continue;
    tried++;
    image img = image_of(g);
    options o = options_of(g);
    for (size_t window : {600u, 900u, 1300u}) {
      session s(window);
      s.dest.suspend = true;
      s.configure(img.width, img.height, o);
      jpeg_start_compress(&s.c, 1);
      s.write_all(img, o.rows_per_call);
      jpeg_finish_compress(&s.c);
      EXPECT_EQ(fnv1a(s.dest.data), g.digest) << g.name << ", window " << window;
      if (g.size > window) {
        EXPECT_GE(s.dest.flushes, 1) << g.name << ", window " << window;
      }
    }
  }
  EXPECT_GE(tried, 5);
}

}  // namespace
