// Colour-mapped output: the one-pass quantizer's colormaps and dithers, the
// two-pass quantizer's colour selection and inverse colormap, application
// colormaps, and switching quantizers between buffered-image passes.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "output_fixture.h"
#include "support/codec_helpers.h"

using codec_helpers::decode;
using codec_helpers::encode_options;
using codec_helpers::library_encode;
using testing_support::codec_error;
using testing_support::error_recorder;
using testing_support::image;
using testing_support::make_photo;
using testing_support::memory_source;

namespace {

using colormap_rows = std::vector<std::vector<sample>>;

// ---- decoding to a colormap ----

struct quant_settings {
  color_space out = CS_UNKNOWN;  // CS_UNKNOWN: the header's default
  int colors = 256;
  int dither = DITHER_NONE;
  bool two_pass = false;
  const colormap_rows *external = nullptr;  // an application colormap
  int external_size = INT_MIN;              // INT_MIN: the rows' length
  size_t chunk = SIZE_MAX;
  bool suspend = false;
  uint32_t rows_per_call = 3;
  jpeg_progress_monitor *progress = nullptr;
};

struct quant_result {
  int error = 0, error_param = 0;
  image indices;
  colormap_rows colormap;  // a copy, one row per component
  int colormap_size = 0;
  bool callers_colormap = false;  // the application's rows, used as given
  int dither_after_start = 0;
  std::vector<std::string> texts;
  int suspended_starts = 0;
  bool suspended_in_prescan = false;
};

sample_array rows_of(const colormap_rows &map, std::vector<sample_row> &pointers) {
  pointers.clear();
  for (const auto &row : map) pointers.push_back(const_cast<sample *>(row.data()));
  return pointers.data();
}

colormap_rows copy_colormap(const jpeg_decompressor &d) {
  colormap_rows map;
  int components = d.quantize_colors ? d.output_color_components : 0;
  for (int c = 0; c < components; c++)
    map.emplace_back(d.colormap[c], d.colormap[c] + d.colormap_size);
  return map;
}

// Reads every row of the current output pass, retrying suspensions.
image read_indices(jpeg_decompressor &d, uint32_t per_call) {
  image img;
  img.width = d.output_width;
  img.height = d.output_height;
  img.components = d.output_components;
  img.pixels.assign(size_t{img.width} * img.height * img.components, 0xEE);
  std::vector<sample_row> rows(per_call);
  int idle = 0;
  while (d.output_scanline < d.output_height && idle < 1000000) {
    uint32_t want = std::min(per_call, d.output_height - d.output_scanline);
    for (uint32_t i = 0; i < want; i++) rows[i] = img.row(d.output_scanline + i);
    idle = jpeg_read_scanlines(&d, rows.data(), want) == 0 ? idle + 1 : 0;
  }
  return img;
}

quant_result decode_quantized(const std::vector<uint8_t> &file, const quant_settings &s) {
  quant_result result;
  error_recorder errors;
  errors.handler.trace_level = 1;
  memory_source src(file, s.chunk, s.suspend);
  jpeg_decompressor d;
  d.error_handler = &errors.handler;
  jpeg_create_decompress(&d);
  codec_helpers::install_source(src, &d);
  std::vector<sample_row> external_rows;
  try {
    while (jpeg_read_header(&d, 1) == READ_SUSPENDED) {
    }
    if (s.out != CS_UNKNOWN) d.output_color_space = s.out;
    d.quantize_colors = 1;
    d.desired_colors = s.colors;
    d.dither_mode = static_cast<dither_mode>(s.dither);
    d.two_pass_quantize = s.two_pass;
    d.progress = s.progress;
    if (s.external != nullptr) {
      d.colormap = rows_of(*s.external, external_rows);
      d.colormap_size = s.external_size != INT_MIN ? s.external_size
                                             : static_cast<int>(s.external->front().size());
    }
    while (!jpeg_start_decompress(&d)) {
      result.suspended_starts++;
      if (d.global_state == D_PRESCAN) result.suspended_in_prescan = true;
    }
    result.dither_after_start = d.dither_mode;
    result.colormap = copy_colormap(d);
    result.colormap_size = d.colormap_size;
    result.callers_colormap = s.external != nullptr && d.colormap == external_rows.data();
    result.indices = read_indices(d, s.rows_per_call);
    while (!jpeg_finish_decompress(&d)) {
    }
  } catch (const codec_error &e) {
    result.error = e.code;
    result.error_param = d.error_handler->message_params.i[0];
  }
  result.texts = errors.texts;
  jpeg_destroy_decompress(&d);
  return result;
}

// The colormap applied to an index image.
image apply_colormap(const image &indices, const colormap_rows &map) {
  image img;
  img.width = indices.width;
  img.height = indices.height;
  img.components = static_cast<int>(map.size());
  img.pixels.resize(indices.pixels.size() * map.size());
  for (size_t i = 0; i < indices.pixels.size(); i++)
    for (size_t c = 0; c < map.size(); c++) img.pixels[i * map.size() + c] = map[c][indices.pixels[i]];
  return img;
}

int max_index(const image &indices) {
  int most = -1;
  for (uint8_t v : indices.pixels) most = std::max<int>(most, v);
  return most;
}

bool has_text(const quant_result &r, const std::string &text) {
  return std::find(r.texts.begin(), r.texts.end(), text) != r.texts.end();
}

// The entry nearest to the centre of the histogram cell holding (r, g, b),
// with the axes weighted 2, 3 and 1; the lowest index wins a tie.
int nearest_to_cell(const colormap_rows &map, int size, int r, int g, int b) {
  int c0 = (r >> 3) * 8 + 4, c1 = (g >> 2) * 4 + 2, c2 = (b >> 3) * 8 + 4;
  int best = -1;
  long best_dist = LONG_MAX;
  for (int k = 0; k < size; k++) {
    long d0 = 2 * (c0 - map[0][k]), d1 = 3 * (c1 - map[1][k]), d2 = c2 - map[2][k];
    long dist = d0 * d0 + d1 * d1 + d2 * d2;
    if (dist < best_dist) {
      best_dist = dist;
      best = k;
    }
  }
  return best;
}

// Number of pixels whose index is not the nearest entry to their cell.
int mismatches_with_nearest(const image &indices, const image &rgb, const colormap_rows &map,
                            int size) {
  int wrong = 0;
  for (size_t i = 0; i < indices.pixels.size(); i++) {
    const uint8_t *p = &rgb.pixels[i * 3];
    if (indices.pixels[i] != nearest_to_cell(map, size, p[0], p[1], p[2])) wrong++;
  }
  return wrong;
}

// Box blur of radius r (edges clamped), to compare low frequencies only.
image blur(const image &img, int r) {
  image out = img;
  int w = static_cast<int>(img.width), h = static_cast<int>(img.height), nc = img.components;
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++)
      for (int c = 0; c < nc; c++) {
        int sum = 0, n = 0;
        for (int dy = -r; dy <= r; dy++)
          for (int dx = -r; dx <= r; dx++) {
            int yy = std::clamp(y + dy, 0, h - 1), xx = std::clamp(x + dx, 0, w - 1);
            sum += img.pixels[(size_t(yy) * w + xx) * nc + c];
            n++;
          }
        out.pixels[(size_t(y) * w + x) * nc + c] = static_cast<uint8_t>((sum + n / 2) / n);
      }
  return out;
}

const image &photo() {
  static const image img = make_photo(192, 144, 3, 5);
  return img;
}

const std::vector<uint8_t> &photo_file() {
  static const std::vector<uint8_t> file = [] {
    encode_options o;
    o.quality = 95;
    return library_encode(photo(), o);
  }();
  return file;
}

const std::vector<uint8_t> &progressive_photo_file() {
  static const std::vector<uint8_t> file = [] {
    encode_options o;
    o.quality = 95;
    o.progressive = true;
    return library_encode(photo(), o);
  }();
  return file;
}

// The unquantized decode the quantizers see.
const image &photo_rgb() {
  static const image img = decode(photo_file()).img;
  return img;
}

colormap_rows random_colormap(int size, uint32_t seed) {
  colormap_rows map(3, std::vector<sample>(static_cast<size_t>(size)));
  uint32_t state = seed;
  for (auto &row : map)
    for (auto &v : row) {
      state = state * 1664525u + 1013904223u;
      v = static_cast<sample>(state >> 24);
    }
  return map;
}

// ---- one-pass quantizer ----

TEST(OnePassQuantizer, ColormapSizeForEachRequestedCount) {
  const std::vector<uint8_t> &rgb_file = photo_file();
  static const std::vector<uint8_t> cmyk_file = library_encode(make_photo(64, 48, 4, 2));
  struct count_case {
    const std::vector<uint8_t> *file;
    color_space out;
    int desired;
    int size;             // 0: an error is expected
    const char *trace;    // or the error code and its parameter
    int error, param;
  } cases[] = {
      {&rgb_file, CS_RGB, 256, 252, "Quantizing to 252 = 6*7*6 colors", 0, 0},
      {&rgb_file, CS_RGB, 100, 100, "Quantizing to 100 = 5*5*4 colors", 0, 0},
      {&rgb_file, CS_RGB, 27, 27, "Quantizing to 27 = 3*3*3 colors", 0, 0},
      {&rgb_file, CS_RGB, 16, 16, "Quantizing to 16 = 2*4*2 colors", 0, 0},
      {&rgb_file, CS_RGB, 8, 8, "Quantizing to 8 = 2*2*2 colors", 0, 0},
      // Not RGB: the extra levels go to the components in order.
      {&rgb_file, CS_YCBCR, 256, 252, "Quantizing to 252 = 7*6*6 colors", 0, 0},
      {&rgb_file, CS_GRAYSCALE, 2, 2, "Quantizing to 2 colors", 0, 0},
      {&rgb_file, CS_GRAYSCALE, 77, 77, "Quantizing to 77 colors", 0, 0},
      {&rgb_file, CS_GRAYSCALE, 256, 256, "Quantizing to 256 colors", 0, 0},
      {&cmyk_file, CS_CMYK, 256, 256, "Quantizing to 256 colors", 0, 0},
      {&cmyk_file, CS_CMYK, 100, 81, "Quantizing to 81 colors", 0, 0},
      {&rgb_file, CS_RGB, 7, 0, nullptr, 56, 8},
      {&rgb_file, CS_GRAYSCALE, 1, 0, nullptr, 56, 2},
      {&rgb_file, CS_GRAYSCALE, -5, 0, nullptr, 56, 2},
      {&cmyk_file, CS_CMYK, 15, 0, nullptr, 56, 16},
      {&rgb_file, CS_RGB, 257, 0, nullptr, 57, 256},
  };
  for (const count_case &c : cases) {
    for (int dither : {DITHER_NONE, DITHER_ORDERED, DITHER_FS}) {
      SCOPED_TRACE(std::to_string(c.out) + " " + std::to_string(c.desired) + " dither " +
                   std::to_string(dither));
      quant_settings s;
      s.out = c.out;
      s.colors = c.desired;
      s.dither = dither;
      quant_result r = decode_quantized(*c.file, s);
      if (c.size == 0) {
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.error_param, c.param);
        continue;
      }
      ASSERT_EQ(r.error, 0);
      EXPECT_EQ(r.colormap_size, c.size);
      EXPECT_TRUE(has_text(r, c.trace));
      EXPECT_LT(max_index(r.indices), c.size);
      // Each component's values run evenly from 0 to 255.
      for (const auto &row : r.colormap) {
        std::vector<sample> levels(row.begin(), row.end());
        std::sort(levels.begin(), levels.end());
        levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
        int n = static_cast<int>(levels.size());
        ASSERT_GE(n, 2);
        for (int v = 0; v < n; v++) EXPECT_EQ(levels[v], (v * 255 + (n - 1) / 2) / (n - 1));
      }
    }
  }
  // 6 x 7 x 6 levels, blue varying fastest.
  quant_settings s;
  s.out = CS_RGB;
  quant_result r = decode_quantized(rgb_file, s);
  struct entry {
    int index, r, g, b;
  } entries[] = {{0, 0, 0, 0},   {1, 0, 0, 51},   {2, 0, 0, 102},
                 {6, 0, 43, 0},  {42, 51, 0, 0},  {251, 255, 255, 255}};
  for (const entry &e : entries) {
    EXPECT_EQ(r.colormap[0][e.index], e.r) << e.index;
    EXPECT_EQ(r.colormap[1][e.index], e.g) << e.index;
    EXPECT_EQ(r.colormap[2][e.index], e.b) << e.index;
  }
}

TEST(OnePassQuantizer, WithoutDitherEachSampleGoesToANearLevel) {
  // The colormap applied gives every sample within half a level step (plus
  // the rounding of the level boundaries) of the unquantized decode.
  struct step_case {
    int desired;
    int levels[3];
  } cases[] = {{256, {6, 7, 6}}, {16, {2, 4, 2}}, {64, {4, 4, 4}}};
  const image &rgb = photo_rgb();
  for (const step_case &c : cases) {
    quant_settings s;
    s.out = CS_RGB;
    s.colors = c.desired;
    quant_result r = decode_quantized(photo_file(), s);
    ASSERT_EQ(r.error, 0);
    image mapped = apply_colormap(r.indices, r.colormap);
    for (size_t i = 0; i < rgb.pixels.size(); i++) {
      int n = c.levels[i % 3];
      int half_step = (255 / (n - 1) + 1) / 2 + 1;
      ASSERT_LE(std::abs(mapped.pixels[i] - rgb.pixels[i]), half_step)
          << c.desired << " colors, sample " << i;
    }
  }
}

using output_fixture::record;

// A one-pass quantizer over `width`-pixel gray rows.
struct gray_quantizer {
  record r;
  gray_quantizer(uint32_t width, int colors, int dither)
      : r(width, 16, {{1, 1}}, CS_GRAYSCALE, CS_GRAYSCALE) {
    r.d.quantize_colors = 1;
    r.d.desired_colors = colors;
    r.d.dither_mode = static_cast<dither_mode>(dither);
    r.prepare();
    jinit_1pass_quantizer(&r.d);
    r.d.color_quantizer->start_pass(&r.d, 0);
  }
  // Quantizes `rows` rows, `per_call` at a time.
  std::vector<std::vector<sample>> run(std::vector<std::vector<sample>> in, int per_call = 1) {
    std::vector<std::vector<sample>> out(in.size(), std::vector<sample>(r.d.output_width, 0xEE));
    for (size_t y = 0; y < in.size(); y += static_cast<size_t>(per_call)) {
      int n = std::min<int>(per_call, static_cast<int>(in.size() - y));
      std::vector<sample_row> ip, op;
      for (int k = 0; k < n; k++) {
        ip.push_back(in[y + k].data());
        op.push_back(out[y + k].data());
      }
      r.d.color_quantizer->quantize_rows(&r.d, ip.data(), op.data(), n);
    }
    return out;
  }
};

TEST(OnePassQuantizer, GrayTwoLevelsSplitAt128) {
  gray_quantizer q(256, 2, DITHER_NONE);
  EXPECT_EQ(q.r.d.colormap_size, 2);
  EXPECT_EQ(q.r.d.colormap[0][0], 0);
  EXPECT_EQ(q.r.d.colormap[0][1], 255);
  std::vector<sample> ramp(256);
  for (int x = 0; x < 256; x++) ramp[x] = static_cast<sample>(x);
  auto out = q.run({ramp});
  for (int x = 0; x < 256; x++) EXPECT_EQ(out[0][x], x <= 128 ? 0 : 1) << x;
}

TEST(OnePassQuantizer, OrderedDitherFollowsTheBayerMatrix) {
  // Two gray levels: a pixel turns white where sample + dither exceeds 128,
  // the dither at a cell with matrix value m being 255 (255 - 2m) / 512.
  gray_quantizer q(32, 2, DITHER_ORDERED);
  std::vector<std::vector<sample>> mid(17, std::vector<sample>(32, 128));
  auto out = q.run(mid);  // one row per call: the matrix row carries over
  const char *expected[] = {
      "1010101010101010",  // row 0: 0 192 48 240 12 204 60 252 3 195 51 243 15 207 63 255
      "0101010101010100",  // row 1: 128 64 176 112 140 76 188 124 131 67 179 115 143 79 191 127
  };
  for (int row = 0; row < 2; row++)
    for (int x = 0; x < 32; x++)
      EXPECT_EQ(out[row][x], expected[row][x % 16] - '0') << row << "," << x;
  for (int x = 0; x < 16; x++) EXPECT_EQ(out[8][x], x % 2 == 0 ? 1 : 0) << x;  // row 8: 2 194 ...
  EXPECT_EQ(out[16], out[0]);  // the matrix repeats every 16 rows

  // Whole 16 x 16 tiles: the count of white cells for constant inputs.
  struct tile_case {
    int value, white;
  } tiles[] = {{128, 127}, {64, 63}, {200, 200}, {0, 0}, {255, 255}};
  for (const tile_case &t : tiles) {
    q.r.d.color_quantizer->start_pass(&q.r.d, 0);  // restarts at matrix row 0
    auto tile = q.run(std::vector<std::vector<sample>>(16, std::vector<sample>(16 * 2, t.value)), 5);
    int white = 0;
    for (int y = 0; y < 16; y++)
      for (int x = 0; x < 16; x++) white += tile[y][x];
    EXPECT_EQ(white, t.white) << t.value;
  }
  // A new pass starts at matrix row 0 again.
  q.r.d.color_quantizer->start_pass(&q.r.d, 0);
  EXPECT_EQ(q.run({mid[0]})[0], out[0]);
}

TEST(OnePassQuantizer, FloydSteinbergSerpentine) {
  // Gray 64 on four pixels, two levels. Row 0 runs left to right and stays
  // black while its error builds up; row 1 runs right to left and receives
  // 3/16, 5/16 and 1/16 of it: worked out by hand, its pixels come out
  // 1 0 1 0 (left to right).
  std::vector<std::vector<sample>> rows(2, std::vector<sample>(4, 64));
  for (int per_call : {1, 2}) {
    gray_quantizer q(4, 2, DITHER_FS);
    auto out = q.run(rows, per_call);
    EXPECT_EQ(out[0], (std::vector<sample>{0, 0, 0, 0})) << per_call;
    EXPECT_EQ(out[1], (std::vector<sample>{1, 0, 1, 0})) << per_call;
    // A new pass clears the errors and starts left to right.
    q.r.d.color_quantizer->start_pass(&q.r.d, 0);
    EXPECT_EQ(q.run(rows, per_call), out);
  }
  // Error diffusion keeps the mean: the share of white pixels over a larger
  // area matches the gray level.
  for (int value : {20, 64, 128, 200, 250}) {
    gray_quantizer q(64, 2, DITHER_FS);
    auto out = q.run(std::vector<std::vector<sample>>(64, std::vector<sample>(64, value)), 7);
    int white = 0;
    for (const auto &row : out)
      for (sample v : row) white += v;
    EXPECT_NEAR(white * 255.0 / (64 * 64), value, 1.5) << value;
  }
}

TEST(OnePassQuantizer, RefusedRequests) {
  {
    // Five components cannot be quantized.
    record r(8, 8, {{1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}}, CS_UNKNOWN, CS_UNKNOWN);
    r.d.quantize_colors = 1;
    r.d.desired_colors = 256;
    r.prepare();
    EXPECT_EQ(r.error_of([&] { jinit_1pass_quantizer(&r.d); }), 55);
    EXPECT_EQ(r.d.error_handler->message_params.i[0], 4);
  }
  gray_quantizer q(8, 16, DITHER_NONE);
  // Its colormap is fixed: an application map cannot replace it.
  EXPECT_EQ(q.r.error_of([&] { q.r.d.color_quantizer->colormap_changed(&q.r.d); }), 46);
  q.r.d.dither_mode = static_cast<dither_mode>(7);
  EXPECT_EQ(q.r.error_of([&] { q.r.d.color_quantizer->start_pass(&q.r.d, 0); }), 48);
  // Changing the dither between passes builds what the new one needs.
  std::vector<std::vector<sample>> rows(3, std::vector<sample>(8, 100));
  for (int dither : {DITHER_ORDERED, DITHER_FS, DITHER_NONE, DITHER_ORDERED}) {
    q.r.d.dither_mode = static_cast<dither_mode>(dither);
    q.r.d.color_quantizer->start_pass(&q.r.d, 0);
    for (const auto &row : q.run(rows, 2))
      for (sample v : row) EXPECT_LT(v, 16) << dither;
  }
}

// ---- two-pass quantizer ----

// A two-pass quantizer fed synthetic RGB rows directly.
struct rgb_quantizer {
  record r;
  rgb_quantizer(uint32_t width, int colors, int dither = DITHER_NONE)
      : r(width, 8, {{1, 1}, {1, 1}, {1, 1}}, CS_RGB, CS_RGB) {
    r.d.quantize_colors = 1;
    r.d.enable_two_pass_quant = 1;
    r.d.desired_colors = colors;
    r.d.dither_mode = static_cast<dither_mode>(dither);
    r.prepare();
    jinit_2pass_quantizer(&r.d);
    r.d.color_quantizer->start_pass(&r.d, 1);
  }
  void scan(std::vector<sample> &row, int times = 1) {
    sample_row p = row.data();
    for (int i = 0; i < times; i++) r.d.color_quantizer->quantize_rows(&r.d, &p, nullptr, 1);
  }
  colormap_rows select() {
    r.d.color_quantizer->finish_pass(&r.d);
    return copy_colormap(r.d);
  }
};

std::vector<sample> solid_row(uint32_t width, int red, int green, int blue) {
  std::vector<sample> row(size_t{width} * 3);
  for (uint32_t x = 0; x < width; x++) {
    row[x * 3] = static_cast<sample>(red);
    row[x * 3 + 1] = static_cast<sample>(green);
    row[x * 3 + 2] = static_cast<sample>(blue);
  }
  return row;
}

// A pixel at the centre of histogram cell (i0, i1, i2).
struct cell {
  int i0, i1, i2;
  int r() const { return i0 * 8 + 4; }
  int g() const { return i1 * 4 + 2; }
  int b() const { return i2 * 8 + 4; }
};

TEST(TwoPassQuantizer, TwoColoursGiveTheirCellCentres) {
  rgb_quantizer q(10, 256, DITHER_ORDERED);
  // Ordered dither is not offered: Floyd-Steinberg instead.
  EXPECT_EQ(q.r.d.dither_mode, DITHER_FS);
  std::vector<sample> row = solid_row(10, 0, 0, 0);
  for (int x = 5; x < 10; x++) row[x * 3] = row[x * 3 + 1] = row[x * 3 + 2] = 255;
  q.scan(row);
  q.r.errors.handler.trace_level = 1;
  colormap_rows map = q.select();
  ASSERT_EQ(q.r.d.colormap_size, 2);
  EXPECT_EQ(map, (colormap_rows{{4, 252}, {2, 254}, {4, 252}}));
  EXPECT_EQ(q.r.errors.texts.back(), "Selected 2 colors for quantization");
  q.r.d.dither_mode = DITHER_ORDERED;
  q.r.d.color_quantizer->start_pass(&q.r.d, 0);
  EXPECT_EQ(q.r.d.dither_mode, DITHER_FS);
  std::vector<sample> out(10);
  sample_row in_p = row.data(), out_p = out.data();
  q.r.d.color_quantizer->quantize_rows(&q.r.d, &in_p, &out_p, 1);
  EXPECT_EQ(out, (std::vector<sample>{0, 0, 0, 0, 0, 1, 1, 1, 1, 1}));
}

TEST(TwoPassQuantizer, SplitAxisFollowsTheWeightedLengths) {
  // Two cells: the first split separates them, the original box keeping the
  // lower half of the chosen axis, so the entry order shows the axis.
  // Weighted cell lengths are 16 (red), 12 (green) and 8 (blue).
  struct axis_case {
    const char *what;
    cell a, b;
    bool a_first;
  } cases[] = {
      // All three weighted lengths 48: green. a has the higher green.
      {"tie of three splits green", {0, 4, 0}, {3, 0, 6}, false},
      // Red and blue 48, green 24: red. a has the lower red.
      {"red and blue tie splits red", {0, 2, 6}, {3, 0, 0}, true},
      // Blue 56 is longest. a has the lower blue but higher red and green.
      {"longest blue", {1, 1, 0}, {0, 0, 7}, true},
      // Red 32 against green 24.
      {"longer red", {2, 0, 0}, {0, 2, 0}, false},
  };
  for (const axis_case &c : cases) {
    rgb_quantizer q(2, 8);
    std::vector<sample> row = {
        static_cast<sample>(c.a.r()), static_cast<sample>(c.a.g()), static_cast<sample>(c.a.b()),
        static_cast<sample>(c.b.r()), static_cast<sample>(c.b.g()), static_cast<sample>(c.b.b())};
    q.scan(row);
    colormap_rows map = q.select();
    ASSERT_EQ(q.r.d.colormap_size, 2) << c.what;
    const cell &first = c.a_first ? c.a : c.b;
    const cell &second = c.a_first ? c.b : c.a;
    EXPECT_EQ(map, (colormap_rows{{static_cast<sample>(first.r()), static_cast<sample>(second.r())},
                                  {static_cast<sample>(first.g()), static_cast<sample>(second.g())},
                                  {static_cast<sample>(first.b()), static_cast<sample>(second.b())}}))
        << c.what;
  }
}

TEST(TwoPassQuantizer, MedianCutSplitsByPopulationThenByExtent) {
  // Eight cells in a red line (green 0) and a pair far apart in blue (green
  // 63), one pixel each, eight colours asked for. Green separates the two
  // groups; up to four boxes the most populated box is cut (the line, in
  // halves), after that the widest (the pair first, then the line's pairs
  // in list order) until eight boxes exist. Two line pairs stay merged.
  rgb_quantizer q(10, 8);
  std::vector<sample> row;
  auto add = [&row](cell c) {
    row.push_back(static_cast<sample>(c.r()));
    row.push_back(static_cast<sample>(c.g()));
    row.push_back(static_cast<sample>(c.b()));
  };
  for (int i0 = 0; i0 < 8; i0++) add({i0, 0, 0});
  add({0, 63, 0});
  add({0, 63, 31});
  q.scan(row);
  colormap_rows map = q.select();
  ASSERT_EQ(q.r.d.colormap_size, 8);
  // Red line cells have red 8 i0 + 4; merged pairs take the mean of two.
  EXPECT_EQ(map, (colormap_rows{{4, 4, 36, 24, 56, 4, 12, 44},
                                {2, 254, 2, 2, 2, 254, 2, 2},
                                {4, 4, 4, 4, 4, 252, 4, 4}}));
}

TEST(TwoPassQuantizer, SaturatedCountsAndWideColourSums) {
  // A compact bright cluster of 6 x 8 x 4 cells, each filled past the 16-bit
  // count limit (or to 40000 in the first blue layer), beside 8192 sparse
  // dark cells that take every other split. The cluster stays one box whose
  // weighted sums exceed 2^31; its entry must be the exact weighted mean of
  // the saturated counts.
  const uint32_t width = 40000;
  rgb_quantizer q(width, 8);
  std::vector<sample> dark(size_t{width} * 3);
  for (uint32_t x = 0; x < width; x++) {
    uint32_t k = x % 8192;
    cell c{static_cast<int>(k % 16), static_cast<int>(k / 16 % 32), static_cast<int>(k / 512)};
    dark[x * 3] = static_cast<sample>(c.r());
    dark[x * 3 + 1] = static_cast<sample>(c.g());
    dark[x * 3 + 2] = static_cast<sample>(c.b());
  }
  q.scan(dark);
  int64_t total = 0, sum[3] = {0, 0, 0};
  for (int i0 = 26; i0 < 32; i0++)
    for (int i1 = 56; i1 < 64; i1++)
      for (int i2 = 28; i2 < 32; i2++) {
        cell c{i0, i1, i2};
        std::vector<sample> row = solid_row(width, c.r(), c.g(), c.b());
        int rows = i2 == 28 ? 1 : 2;  // 40000 pixels, or 80000 counted as 65535
        q.scan(row, rows);
        int64_t count = rows == 1 ? 40000 : 65535;
        total += count;
        sum[0] += c.r() * count;
        sum[1] += c.g() * count;
        sum[2] += c.b() * count;
      }
  ASSERT_GT(sum[0], int64_t{INT32_MAX});
  colormap_rows map = q.select();
  ASSERT_EQ(q.r.d.colormap_size, 8);
  sample expected[3];
  for (int c = 0; c < 3; c++) expected[c] = static_cast<sample>((sum[c] + total / 2) / total);
  int found = 0;
  for (int k = 0; k < 8; k++)
    if (map[0][k] == expected[0] && map[1][k] == expected[1] && map[2][k] == expected[2]) found++;
  EXPECT_EQ(found, 1) << "expected entry " << int(expected[0]) << "," << int(expected[1]) << ","
                      << int(expected[2]);
}

TEST(TwoPassQuantizer, RefusedRequests) {
  struct refusal {
    color_space out;
    int colors;
    int error, param;
  } cases[] = {{CS_RGB, 7, 56, 8}, {CS_RGB, 257, 57, 256}};
  for (const refusal &c : cases) {
    quant_settings s;
    s.out = c.out;
    s.colors = c.colors;
    s.two_pass = true;
    quant_result r = decode_quantized(photo_file(), s);
    EXPECT_EQ(r.error, c.error) << c.colors;
    EXPECT_EQ(r.error_param, c.param) << c.colors;
  }
  {
    // Only three-component output.
    record r(8, 8, {{1, 1}, {1, 1}, {1, 1}, {1, 1}}, CS_CMYK, CS_CMYK);
    r.d.quantize_colors = 1;
    r.d.enable_two_pass_quant = 1;
    r.prepare();
    EXPECT_EQ(r.error_of([&] { jinit_2pass_quantizer(&r.d); }), 47);
  }
  {
    // Gray output with two passes asked for: one pass serves, and an
    // application colormap is dropped.
    colormap_rows map = random_colormap(5, 3);
    quant_settings s;
    s.out = CS_GRAYSCALE;
    s.colors = 10;
    s.two_pass = true;
    s.external = &map;
    quant_result r = decode_quantized(photo_file(), s);
    ASSERT_EQ(r.error, 0);
    EXPECT_EQ(r.colormap_size, 10);
    EXPECT_TRUE(has_text(r, "Quantizing to 10 colors"));
  }
}

// ---- application colormaps ----

TEST(ExternalColormap, UsedAsGivenEachPixelToTheNearestEntry) {
  colormap_rows map = random_colormap(40, 11);
  const colormap_rows original = map;
  for (int dither : {DITHER_NONE, DITHER_FS}) {
    quant_settings s;
    s.external = &map;
    s.dither = dither;
    quant_result r = decode_quantized(photo_file(), s);
    ASSERT_EQ(r.error, 0);
    EXPECT_TRUE(r.callers_colormap);
    EXPECT_EQ(r.colormap_size, 40);
    EXPECT_EQ(map, original);
    EXPECT_LT(max_index(r.indices), 40);
    if (dither == DITHER_NONE) {
      EXPECT_EQ(mismatches_with_nearest(r.indices, photo_rgb(), map, 40), 0);
    }
  }
  struct bad_size {
    int size, error, param;
  } bad[] = {{0, 56, 1}, {-3, 56, 1}, {257, 57, 256}};
  for (const bad_size &b : bad) {
    quant_settings s;
    s.external = &map;
    s.external_size = b.size;
    quant_result r = decode_quantized(photo_file(), s);
    EXPECT_EQ(r.error, b.error) << b.size;
    EXPECT_EQ(r.error_param, b.param) << b.size;
  }
}

// ---- quality ----

TEST(Quantization, ErrorFallsAsColoursRiseAndTwoPassBeatsOnePass) {
  const image &rgb = photo_rgb();
  const int counts[] = {8, 16, 32, 64, 128, 256};
  struct method {
    const char *name;
    bool two_pass;
    int dither;
  } methods[] = {{"one-pass", false, DITHER_NONE},
                 {"one-pass FS", false, DITHER_FS},
                 {"two-pass", true, DITHER_NONE},
                 {"two-pass FS", true, DITHER_FS}};
  double at_256[4] = {};
  std::printf("mean abs error against the unquantized decode, by colours:\n");
  for (int m = 0; m < 4; m++) {
    std::printf("  %-12s", methods[m].name);
    double previous = 1e9;
    for (int count : counts) {
      quant_settings s;
      s.out = CS_RGB;
      s.colors = count;
      s.two_pass = methods[m].two_pass;
      s.dither = methods[m].dither;
      quant_result r = decode_quantized(photo_file(), s);
      ASSERT_EQ(r.error, 0);
      ASSERT_LT(max_index(r.indices), r.colormap_size);
      double error = testing_support::mean_abs_diff(apply_colormap(r.indices, r.colormap), rgb);
      std::printf(" %3d:%6.2f", r.colormap_size, error);
      EXPECT_LT(error, previous) << methods[m].name << " " << count;
      previous = error;
      if (count == 256) at_256[m] = error;
    }
    std::printf("\n");
  }
  EXPECT_LT(at_256[2], at_256[0]);
  EXPECT_LT(at_256[3], at_256[1]);
}

TEST(Quantization, DitherLowersLowFrequencyErrorOnAGradient) {
  image gradient;
  gradient.width = 256;
  gradient.height = 64;
  gradient.components = 3;
  gradient.pixels.resize(256 * 64 * 3);
  for (uint32_t y = 0; y < 64; y++)
    for (uint32_t x = 0; x < 256; x++) {
      uint8_t *p = gradient.row(y) + x * 3;
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(64 + x / 2);
      p[2] = static_cast<uint8_t>(255 - (x + y) / 2);
    }
  encode_options o;
  o.quality = 98;
  o.luma_h = o.luma_v = 1;
  std::vector<uint8_t> file = library_encode(gradient, o);
  image reference = blur(decode(file).img, 4);
  struct setup {
    const char *name;
    bool two_pass;
    int colors;
  } setups[] = {{"one-pass 27", false, 32}, {"two-pass 16", true, 16}, {"two-pass 8", true, 8}};
  std::printf("blurred mean abs error on a gradient (none / ordered / FS):\n");
  for (const setup &st : setups) {
    double error[3] = {};
    for (int dither : {DITHER_NONE, DITHER_ORDERED, DITHER_FS}) {
      quant_settings s;
      s.out = CS_RGB;
      s.colors = st.colors;
      s.two_pass = st.two_pass;
      s.dither = dither;
      quant_result r = decode_quantized(file, s);
      ASSERT_EQ(r.error, 0);
      error[dither] = testing_support::mean_abs_diff(
          blur(apply_colormap(r.indices, r.colormap), 4), reference);
    }
    std::printf("  %-12s %6.2f / %6.2f / %6.2f\n", st.name, error[0], error[1], error[2]);
    if (st.two_pass) {
      // Error limiting keeps the diffusion gentler here; ordered means FS.
      EXPECT_LT(error[DITHER_FS] * 1.2, error[DITHER_NONE]) << st.name;
      EXPECT_EQ(error[DITHER_ORDERED], error[DITHER_FS]) << st.name;
    } else {
      EXPECT_LT(error[DITHER_FS] * 2, error[DITHER_NONE]) << st.name;
      EXPECT_LT(error[DITHER_ORDERED] * 2, error[DITHER_NONE]) << st.name;
    }
  }
}

TEST(TwoPassQuantizer, EveryPixelMapsToTheNearestSelectedColour) {
  for (int colors : {8, 50, 256}) {
    quant_settings s;
    s.out = CS_RGB;
    s.colors = colors;
    s.two_pass = true;
    quant_result r = decode_quantized(photo_file(), s);
    ASSERT_EQ(r.error, 0);
    EXPECT_EQ(r.colormap_size, colors);  // the photo has plenty of colours
    EXPECT_TRUE(has_text(r, "Selected " + std::to_string(colors) + " colors for quantization"));
    EXPECT_EQ(mismatches_with_nearest(r.indices, photo_rgb(), r.colormap, r.colormap_size), 0)
        << colors;
  }
}

// ---- suspension, buffered-image mode, progress ----

TEST(TwoPassQuantizer, SuspendingSourceGivesTheSameImage) {
  for (const std::vector<uint8_t> *file : {&photo_file(), &progressive_photo_file()}) {
    for (int dither : {DITHER_NONE, DITHER_FS}) {
      quant_settings s;
      s.out = CS_RGB;
      s.two_pass = true;
      s.colors = 64;
      s.dither = dither;
      quant_result whole = decode_quantized(*file, s);
      s.chunk = 37;
      s.suspend = true;
      s.rows_per_call = 5;
      quant_result fed = decode_quantized(*file, s);
      ASSERT_EQ(fed.error, 0);
      EXPECT_GT(fed.suspended_starts, 0);
      // A single-scan file is read during the scanning pass itself.
      if (file == &photo_file()) {
        EXPECT_TRUE(fed.suspended_in_prescan);
      }
      EXPECT_EQ(fed.colormap, whole.colormap);
      EXPECT_TRUE(fed.indices.pixels == whole.indices.pixels);
    }
  }
}

// A buffered-image decoder over a whole file, input read to the end.
struct buffered_reader {
  error_recorder errors;
  memory_source src;
  jpeg_decompressor d;
  explicit buffered_reader(const std::vector<uint8_t> &file, size_t chunk = SIZE_MAX,
                           bool suspend = false)
      : src(file, chunk, suspend) {
    d.error_handler = &errors.handler;
    jpeg_create_decompress(&d);
    codec_helpers::install_source(src, &d);
    while (jpeg_read_header(&d, 1) == READ_SUSPENDED) {
    }
    d.buffered_image = 1;
    d.quantize_colors = 1;
    d.output_color_space = CS_RGB;
  }
  ~buffered_reader() { jpeg_destroy_decompress(&d); }
  void start() {
    while (!jpeg_start_decompress(&d)) {
    }
  }
  void read_all_input() {
    while (!jpeg_input_complete(&d)) jpeg_consume_input(&d);
  }
  image pass(int scan) {
    while (!jpeg_start_output(&d, scan)) {
    }
    image img = read_indices(d, 4);
    while (!jpeg_finish_output(&d)) {
    }
    return img;
  }
  template <typename Fn>
  int error_of(Fn fn) {
    try {
      fn();
    } catch (const codec_error &e) {
      return e.code;
    }
    return 0;
  }
};

TEST(BufferedImage, TwoPassQuantizationPerOutputPass) {
  const std::vector<uint8_t> &file = progressive_photo_file();
  quant_settings s;
  s.out = CS_RGB;
  s.two_pass = true;
  s.colors = 100;
  s.dither = DITHER_FS;
  quant_result normal = decode_quantized(file, s);

  buffered_reader br(file, 97, true);
  br.d.two_pass_quantize = 1;
  br.d.desired_colors = 100;
  br.start();
  int passes = 0;
  image last;
  colormap_rows last_map;
  int shown = 0;
  while (!jpeg_input_complete(&br.d)) {
    // Show each scan as it starts to arrive, a fresh colormap each time.
    while (br.d.input_scan_number <= shown && !jpeg_input_complete(&br.d))
      jpeg_consume_input(&br.d);
    shown = br.d.input_scan_number;
    br.d.colormap = nullptr;  // without this the last colormap would stay
    last = br.pass(shown);
    passes++;
    EXPECT_LT(max_index(last), br.d.colormap_size);
  }
  br.d.colormap = nullptr;
  last = br.pass(br.d.input_scan_number);
  last_map = copy_colormap(br.d);
  while (!jpeg_finish_decompress(&br.d)) {
  }
  EXPECT_GT(passes, 2);
  EXPECT_GT(br.src.suspensions, 0);
  EXPECT_EQ(last_map, normal.colormap);
  EXPECT_TRUE(last.pixels == normal.indices.pixels);
}

TEST(BufferedImage, SwitchingQuantizersAndNewColormaps) {
  const std::vector<uint8_t> &file = photo_file();
  const image &rgb = photo_rgb();
  colormap_rows map_a = random_colormap(30, 21), map_b = random_colormap(12, 22);
  std::vector<sample_row> rows_a, rows_b;

  buffered_reader br(file);
  br.d.enable_one_pass_quant = br.d.enable_two_pass_quant = br.d.enable_external_quant = 1;
  br.d.two_pass_quantize = 0;
  br.d.dither_mode = DITHER_NONE;
  br.start();
  br.read_all_input();
  // jpeg_new_colormap needs a colormap to switch to.
  EXPECT_EQ(br.error_of([&] { jpeg_new_colormap(&br.d); }), 46);

  image one = br.pass(1);  // one pass: 252 colours
  EXPECT_EQ(br.d.colormap_size, 252);
  EXPECT_LT(max_index(one), 252);

  br.d.colormap = nullptr;  // choose again: two passes
  br.d.two_pass_quantize = 1;
  image two = br.pass(1);
  EXPECT_EQ(br.d.colormap_size, 256);
  EXPECT_EQ(mismatches_with_nearest(two, rgb, copy_colormap(br.d), 256), 0);

  // An application colormap takes effect on the next pass.
  br.d.colormap = rows_of(map_a, rows_a);
  br.d.colormap_size = 30;
  jpeg_new_colormap(&br.d);
  image with_a = br.pass(1);
  EXPECT_EQ(mismatches_with_nearest(with_a, rgb, map_a, 30), 0);
  br.d.colormap = rows_of(map_b, rows_b);
  br.d.colormap_size = 12;
  jpeg_new_colormap(&br.d);
  image with_b = br.pass(1);
  EXPECT_EQ(mismatches_with_nearest(with_b, rgb, map_b, 12), 0);
  // A changed map without the call is not noticed: the cache still holds
  // the indices of map b.
  std::swap(map_b[0][0], map_b[0][1]);
  EXPECT_TRUE(br.pass(1).pixels == with_b.pixels);
  // Outside buffered-image passes the call is refused by state.
  while (!jpeg_finish_decompress(&br.d)) {
  }
  EXPECT_EQ(br.error_of([&] { jpeg_new_colormap(&br.d); }), 20);
}

TEST(BufferedImage, QuantizerModesNotSetUpAtTheStartAreRefused) {
  const std::vector<uint8_t> &file = photo_file();
  colormap_rows map = random_colormap(20, 5);
  std::vector<sample_row> rows;
  struct refusal {
    const char *what;
    bool external_at_start;  // else two-pass only
    std::function<void(jpeg_decompressor &)> change;
    bool by_new_colormap;
  };
  const refusal cases[] = {
      {"external only, then no colormap", true,
       [](jpeg_decompressor &d) { d.colormap = nullptr; }, false},
      {"external only, two passes enabled later", true,
       [](jpeg_decompressor &d) {
         d.colormap = nullptr;
         d.enable_two_pass_quant = d.two_pass_quantize = 1;
       },
       false},
      {"two passes only, one pass enabled later", false,
       [](jpeg_decompressor &d) {
         d.colormap = nullptr;
         d.enable_one_pass_quant = 1;
         d.two_pass_quantize = 0;
       },
       false},
      {"quantization switched off", false,
       [](jpeg_decompressor &d) { d.quantize_colors = 0; }, false},
      {"new colormap without external maps enabled", false,
       [&](jpeg_decompressor &d) { d.colormap = rows_of(map, rows); }, true},
  };
  for (const refusal &c : cases) {
    buffered_reader br(file);
    br.d.two_pass_quantize = 1;
    if (c.external_at_start) {
      br.d.colormap = rows_of(map, rows);
      br.d.colormap_size = 20;
    }
    br.start();
    br.read_all_input();
    br.pass(1);
    c.change(br.d);
    if (c.by_new_colormap)
      EXPECT_EQ(br.error_of([&] { jpeg_new_colormap(&br.d); }), 46) << c.what;
    else
      EXPECT_EQ(br.error_of([&] { jpeg_start_output(&br.d, 1); }), 46) << c.what;
  }
  {
    // An application that enables external maps only after the start of a
    // one-pass decode has no quantizer to serve them.
    buffered_reader br(file);
    br.d.two_pass_quantize = 0;
    br.start();
    br.read_all_input();
    br.pass(1);
    br.d.enable_external_quant = 1;
    br.d.colormap = rows_of(map, rows);
    br.d.colormap_size = 20;
    EXPECT_EQ(br.error_of([&] { jpeg_new_colormap(&br.d); }), 46);
  }
  {
    // Quantization switched on after an unquantized start.
    buffered_reader br(file);
    br.d.quantize_colors = 0;
    br.start();
    br.read_all_input();
    br.d.quantize_colors = 1;
    br.d.enable_one_pass_quant = 1;
    EXPECT_EQ(br.error_of([&] { jpeg_start_output(&br.d, 1); }), 46);
  }
}

TEST(BufferedImage, TwoPassColourCountFixedAtTheStart) {
  // The colormap and the box list are sized when the decoder starts; a
  // larger count asked for afterwards is not honoured (nor overruns them).
  buffered_reader br(photo_file());
  br.d.two_pass_quantize = 1;
  br.d.desired_colors = 16;
  br.d.dither_mode = DITHER_NONE;
  br.start();
  br.read_all_input();
  br.d.desired_colors = 256;
  image img = br.pass(1);
  EXPECT_EQ(br.d.colormap_size, 16);
  EXPECT_LT(max_index(img), 16);
  EXPECT_EQ(mismatches_with_nearest(img, photo_rgb(), copy_colormap(br.d), 16), 0);
}

struct progress_log {
  jpeg_progress_monitor pub;
  std::vector<std::pair<int, int>> passes;  // (done, total), when they change
  std::vector<int32_t> units_totals;
};

void log_progress(jpeg_common *common) {
  auto *log = reinterpret_cast<progress_log *>(common->progress);
  std::pair<int, int> now{log->pub.passes_done, log->pub.passes_total};
  if (log->passes.empty() || log->passes.back() != now) {
    log->passes.push_back(now);
    log->units_totals.push_back(log->pub.units_total);
  }
}

TEST(Progress, TwoPassQuantizationCountsTheScanningPass) {
  struct progress_case {
    const std::vector<uint8_t> *file;
    bool two_pass;
    std::vector<std::pair<int, int>> passes;
  } cases[] = {
      {&photo_file(), true, {{0, 2}, {1, 2}}},
      {&photo_file(), false, {{0, 1}}},
      {&progressive_photo_file(), true, {{0, 3}, {1, 3}, {2, 3}}},
      {&progressive_photo_file(), false, {{0, 2}, {1, 2}}},
  };
  for (const progress_case &c : cases) {
    progress_log log;
    log.pub.on_progress = log_progress;
    quant_settings s;
    s.out = CS_RGB;
    s.two_pass = c.two_pass;
    s.progress = &log.pub;
    quant_result r = decode_quantized(*c.file, s);
    ASSERT_EQ(r.error, 0);
    EXPECT_EQ(log.passes, c.passes) << c.two_pass;
    // The scanning pass counts output rows like an output pass.
    if (c.two_pass) {
      EXPECT_EQ(log.units_totals[log.passes.size() - 2], 144);
    }
  }
  {
    // Buffered-image mode while input continues: one more two-pass output
    // pass (two passes) is expected.
    progress_log log;
    log.pub.on_progress = log_progress;
    buffered_reader br(progressive_photo_file(), 200, true);
    br.d.progress = &log.pub;
    br.d.two_pass_quantize = 1;
    br.start();
    jpeg_consume_input(&br.d);
    ASSERT_FALSE(jpeg_input_complete(&br.d));
    while (!jpeg_start_output(&br.d, 1)) {
    }
    // The scanning pass ran inside jpeg_start_output: 0 of 0 + 2 + 2.
    ASSERT_FALSE(log.passes.empty());
    EXPECT_EQ(log.passes.front(), (std::pair<int, int>{0, 4}));
    EXPECT_EQ(br.d.progress->passes_done, 1);
    EXPECT_EQ(br.d.progress->passes_total, 1 + 1 + (jpeg_input_complete(&br.d) ? 0 : 2));
  }
}

}  // namespace
