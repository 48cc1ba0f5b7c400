// The rate-distortion section: bits per pixel against PSNR and SSIM for the
// library's modes and the peers' encoders, every file decoded by stb; the
// Bjontegaard rate difference of each against FFmpeg; and the attribution
// of the gap to FFmpeg, one factor at a time.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>

#include "bench.h"
#include "tessera/jpeg.h"

namespace bench {
namespace {

// NaN marks a value that was not measured. fmt prints it as "-", median drops it, and bd_rate
// skips points that carry it.
constexpr double none = std::nan("");

// FFmpeg's encoder computes optimal entropy tables unless told otherwise
// (its option value is "default"/0 for the tables of the standard).
bool ffmpeg_optimal_by_default() {
  // Any reported value other than "default" or "0" counts as optimal.
  const std::string v = ffmpeg_default_huffman();
  return v != "default" && v != "0";
}

struct rd_point {
  int param = 0;  // quality, or FFmpeg's quantizer scale
  size_t size = 0;
  double bpp = none, psnr = none, ssim = none, seconds = none;
  // SSIM as decibels of 1-SSIM. For example, 0.99 gives 20 dB, and the 1e-10 floor caps a perfect
  // 1 at 100 dB.
  double ssim_db() const { return -10.0 * std::log10(std::max(1e-10, 1.0 - ssim)); }
};

// One curve per image and codec. `generated` and `megapixels` are copied from the image so
// summaries can group and weight the points.
struct rd_curve {
  std::string image, codec;
  bool generated = false;
  double megapixels = 0;
  std::vector<rd_point> points;
};

// Luma of an RGB raster as the decoders' conversion defines it, in doubles.
std::vector<double> luma(const raster &img) {
  std::vector<double> y(size_t(img.width) * img.height);
  for (size_t i = 0; i < y.size(); i++) {
    const uint8_t *p = &img.pixels[i * size_t(img.components)];
    // Weighted sum of R, G and B; a single-component raster is taken as it is.
    y[i] = img.components == 1 ? p[0] : 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
  }
  return y;
}

// SSIM of the luma planes: 8x8 windows every 4 samples, the usual
// constants, the mean over the windows.
double ssim_luma(const raster &a, const raster &b) {
  // Mismatched sizes, or images smaller than one 8x8 window, give NaN.
  if (a.width != b.width || a.height != b.height || a.width < 8 || a.height < 8) return none;
  const std::vector<double> x = luma(a), y = luma(b);
  const double c1 = (0.01 * 255) * (0.01 * 255), c2 = (0.03 * 255) * (0.03 * 255);
  double sum = 0;
  size_t windows = 0;
  // Windows overlap by half. For example, a width of 16 gives windows at x = 0, 4 and 8.
  for (uint32_t wy = 0; wy + 8 <= a.height; wy += 4)
    for (uint32_t wx = 0; wx + 8 <= a.width; wx += 4) {
      double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
      for (uint32_t j = 0; j < 8; j++)
        for (uint32_t i = 0; i < 8; i++) {
          const size_t k = size_t(wy + j) * a.width + wx + i;
          sx += x[k];
          sy += y[k];
          sxx += x[k] * x[k];
          syy += y[k] * y[k];
          sxy += x[k] * y[k];
        }
      const double n = 64, mx = sx / n, my = sy / n;
      // These are population moments: E[x²]-E[x]² and E[xy]-E[x]E[y].
      const double vx = sxx / n - mx * mx, vy = syy / n - my * my, cov = sxy / n - mx * my;
      // The SSIM of one window. The constants keep flat dark windows from dividing by nearly zero.
      sum += ((2 * mx * my + c1) * (2 * cov + c2)) / ((mx * mx + my * my + c1) * (vx + vy + c2));
      windows++;
    }
  return sum / double(windows);
}

// Least-squares cubic through (x, y), x centred on `mid` for conditioning;
// false with fewer than four points.
bool fit_cubic(const std::vector<double> &x, const std::vector<double> &y, double mid,
               double coef[4]) {
  // Builds the normal equations: m[r][c] sums t^(r+c) and column 4 sums t^r·y, with t = x - mid.
  // That needs powers up to 6.
  if (x.size() < 4) return false;
  double m[4][5] = {};
  for (size_t k = 0; k < x.size(); k++) {
    double pw[7];
    pw[0] = 1;
    for (int i = 1; i < 7; i++) pw[i] = pw[i - 1] * (x[k] - mid);
    for (int r = 0; r < 4; r++) {
      for (int c = 0; c < 4; c++) m[r][c] += pw[r + c];
      m[r][4] += pw[r] * y[k];
    }
  }
  for (int col = 0; col < 4; col++) {  // Gauss-Jordan with partial pivoting
    int pivot = col;
    for (int r = col + 1; r < 4; r++)
      if (std::fabs(m[r][col]) > std::fabs(m[pivot][col])) pivot = r;
    // A near-zero pivot means the points cannot fix a cubic, for example when several share one x.
    // The fit then fails.
    if (std::fabs(m[pivot][col]) < 1e-300) return false;
    for (int c = 0; c < 5; c++) std::swap(m[col][c], m[pivot][c]);
    for (int r = 0; r < 4; r++) {
      if (r == col) continue;
      const double f = m[r][col] / m[col][col];
      for (int c = col; c < 5; c++) m[r][c] -= f * m[col][c];
    }
  }
  // After Gauss-Jordan only the diagonal remains, so each coefficient is its right-hand side over
  // its pivot.
  for (int i = 0; i < 4; i++) coef[i] = m[i][4] / m[i][i];
  return true;
}

double integral_cubic(const double coef[4], double mid, double lo, double hi) {
  // Antiderivative of the cubic in t = x - mid, matching how fit_cubic centred it.
  auto prim = [&](double t) {
    t -= mid;
    return coef[0] * t + coef[1] * t * t / 2 + coef[2] * t * t * t / 3 + coef[3] * t * t * t * t / 4;
  };
  return prim(hi) - prim(lo);
}

// Bjontegaard rate ratio of `test` against `ref`: the bits `test` needs for
// the same quality, on average over the quality range both curves cover
// (log rate fitted by a cubic in the quality). Below 1: `test` needs fewer.
double bd_rate(const rd_curve &test, const rd_curve &ref, bool ssim) {
  auto axis = [ssim](const rd_point &p) { return ssim ? p.ssim_db() : p.psnr; };
  std::vector<double> xt, yt, xr, yr;
  // A point counts only with a positive rate and a finite quality, so undecodable points drop out.
  for (const rd_point &p : test.points)
    if (p.bpp > 0 && std::isfinite(axis(p))) {
      xt.push_back(axis(p));
      yt.push_back(std::log(p.bpp));
    }
  for (const rd_point &p : ref.points)
    if (p.bpp > 0 && std::isfinite(axis(p))) {
      xr.push_back(axis(p));
      yr.push_back(std::log(p.bpp));
    }
  if (xt.size() < 4 || xr.size() < 4) return none;
  const double lo = std::max(*std::min_element(xt.begin(), xt.end()),
                             *std::min_element(xr.begin(), xr.end()));
  const double hi = std::min(*std::max_element(xt.begin(), xt.end()),
                             *std::max_element(xr.begin(), xr.end()));
  // Curves that share no quality range have no rate ratio.
  if (!(hi > lo)) return none;
  const double mid = (lo + hi) / 2;
  double ct[4], cr[4];
  if (!fit_cubic(xt, yt, mid, ct) || !fit_cubic(xr, yr, mid, cr)) return none;
  // This is the mean log-rate difference over the shared range. Its exponential is a ratio; for
  // example, a diff of -0.1 gives 0.905, about 9.5% fewer bits.
  const double diff = (integral_cubic(ct, mid, lo, hi) - integral_cubic(cr, mid, lo, hi)) / (hi - lo);
  return std::exp(diff);
}

double median(std::vector<double> v) {
  // Taking `v` by value leaves the caller's list intact while NaNs are removed.
  v.erase(std::remove_if(v.begin(), v.end(), [](double d) { return std::isnan(d); }), v.end());
  if (v.empty()) return none;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  // For example, {1, 3, 5, 7} gives 4.
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string fmt(double v, int decimals) {
  if (std::isnan(v)) return "-";
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", decimals, v);
  return b;
}

std::string csv_name(const std::string &s) {
  // Fields with a comma or a quote are quoted, with quotes doubled, so a"b becomes "a""b".
  if (s.find_first_of(",\"") == std::string::npos) return s;
  std::string q = "\"";
  for (char ch : s) q += ch == '"' ? std::string("\"\"") : std::string(1, ch);
  return q + "\"";
}

// Encodes with `encode` (returning the file) a few times, keeps the
// median time, and measures the file as stb decodes it.
rd_point measure_point(const raster &src, int param, const std::function<bytes()> &encode,
                       int runs) {
  rd_point p;
  p.param = param;
  std::vector<double> times;
  bytes jpeg;
  // The time is the median over the runs. The file that gets measured is the last run's.
  for (int r = 0; r < runs; r++) {
    const double t0 = now_seconds();
    jpeg = encode();
    times.push_back(now_seconds() - t0);
  }
  p.seconds = median(times);
  p.size = jpeg.size();
  // For example, 50000 bytes for a 1000x500 image gives 0.8 bpp.
  p.bpp = double(jpeg.size()) * 8.0 / (double(src.width) * src.height);
  raster back;
  // If stb cannot read the file, the point keeps its size and time but has NaN quality, which
  // bd_rate skips.
  if (!stb_decode_to(jpeg, &back)) return p;
  // The decoded raster is converted to the source's component count before comparing.
  if (back.components != src.components) back = src.components == 3 ? to_rgb(back) : to_gray(back);
  p.psnr = psnr(src, back);
  p.ssim = ssim_luma(src, back);
  return p;
}

// The quantization tables of a file's DQT segments (natural order), by slot.
std::map<int, std::vector<uint32_t>> read_dqt(const bytes &jpeg) {
  static const int zigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                 12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
  std::map<int, std::vector<uint32_t>> tables;
  // The scan starts after the two-byte start marker and steps from segment to segment by length.
  // It stops at the start of scan, after which the data is no longer split into length-prefixed
  // segments.
  size_t i = 2;
  while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF) {
    const int marker = jpeg[i + 1];
    const size_t length = size_t(jpeg[i + 2]) << 8 | jpeg[i + 3];
    if (marker == 0xDA) break;
    if (marker == 0xDB) {
      size_t k = i + 4;
      // One DQT segment can hold several tables, each read until the segment's end.
      while (k < i + 2 + length) {
        // The high nibble gives the precision (non-zero means 16-bit values) and the low nibble
        // gives the slot.
        const int precision = jpeg[k] >> 4, slot = jpeg[k] & 15;
        k++;
        std::vector<uint32_t> t(64);
        for (int z = 0; z < 64; z++) {
          // Values are stored in zigzag order; zigzag[z] gives the natural position of the z-th
          // stored value.
          t[size_t(zigzag[z])] = precision ? uint32_t(jpeg[k] << 8 | jpeg[k + 1]) : jpeg[k];
          k += precision ? 2 : 1;
        }
        tables[slot] = t;
      }
    }
    i += 2 + length;
  }
  return tables;
}

// Which table slot each component of a file's frame uses.
std::vector<int> frame_table_slots(const bytes &jpeg) {
  std::vector<int> slots;
  size_t i = 2;
  while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF) {
    const int marker = jpeg[i + 1];
    const size_t length = size_t(jpeg[i + 2]) << 8 | jpeg[i + 3];
    if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
      // In the frame header, byte 9 is the component count, and each component takes 3 bytes, the
      // third being its table slot.
      const int n = jpeg[i + 9];
      for (int c = 0; c < n; c++) slots.push_back(jpeg[i + 10 + 3 * c + 2]);
      return slots;
    }
    i += 2 + length;
  }
  return slots;
}

// Installs a file's tables as they are (scale 100) on each component.
std::function<void(jpeg_compressor *)> use_tables(const bytes &jpeg) {
  auto tables = read_dqt(jpeg);
  auto slots = frame_table_slots(jpeg);
  return [tables, slots](jpeg_compressor *c) {
    // Every table read from the file is installed in its own slot at scale 100.
    for (const auto &t : tables) jpeg_add_quant_table(c, t.first, t.second.data(), 100, 0);
    // Slots are applied only to components the compressor actually has.
    for (size_t k = 0; k < slots.size() && int(k) < c->component_count; k++)
      c->components[k].quant_table_index = slots[k];
  };
}

// Progressive scripts for three components to choose among (Y 0, Cb 1,
// Cr 2): component count, components, Ss, Se, Ah, Al per scan.
struct scan_row {
  // One scan: how many components it codes, which ones, the coefficient range Ss..Se, and the
  // successive-approximation bits Ah and Al.
  int n, c0, c1, c2, ss, se, ah, al;
};
const std::vector<std::vector<scan_row>> &candidate_scripts() {
  static const std::vector<std::vector<scan_row>> scripts = {
      // The library's simple progression.
      {{3, 0, 1, 2, 0, 0, 0, 1}, {1, 0, 0, 0, 1, 5, 0, 2}, {1, 2, 0, 0, 1, 63, 0, 1},
       {1, 1, 0, 0, 1, 63, 0, 1}, {1, 0, 0, 0, 6, 63, 0, 2}, {1, 0, 0, 0, 1, 63, 2, 1},
       {3, 0, 1, 2, 0, 0, 1, 0}, {1, 2, 0, 0, 1, 63, 1, 0}, {1, 1, 0, 0, 1, 63, 1, 0},
       {1, 0, 0, 0, 1, 63, 1, 0}},
      // Spectral selection only.
      {{3, 0, 1, 2, 0, 0, 0, 0}, {1, 0, 0, 0, 1, 5, 0, 0}, {1, 2, 0, 0, 1, 63, 0, 0},
       {1, 1, 0, 0, 1, 63, 0, 0}, {1, 0, 0, 0, 6, 63, 0, 0}},
      // Luma split after 2, with refinement.
      {{3, 0, 1, 2, 0, 0, 0, 1}, {1, 0, 0, 0, 1, 2, 0, 1}, {1, 2, 0, 0, 1, 63, 0, 1},
       {1, 1, 0, 0, 1, 63, 0, 1}, {1, 0, 0, 0, 3, 63, 0, 1}, {3, 0, 1, 2, 0, 0, 1, 0},
       {1, 2, 0, 0, 1, 63, 1, 0}, {1, 1, 0, 0, 1, 63, 1, 0}, {1, 0, 0, 0, 1, 63, 1, 0}},
      // Luma split after 8, with refinement.
      {{3, 0, 1, 2, 0, 0, 0, 1}, {1, 0, 0, 0, 1, 8, 0, 1}, {1, 2, 0, 0, 1, 63, 0, 1},
       {1, 1, 0, 0, 1, 63, 0, 1}, {1, 0, 0, 0, 9, 63, 0, 1}, {3, 0, 1, 2, 0, 0, 1, 0},
       {1, 2, 0, 0, 1, 63, 1, 0}, {1, 1, 0, 0, 1, 63, 1, 0}, {1, 0, 0, 0, 1, 63, 1, 0}},
      // Simple progression with chroma in one pass each.
      {{3, 0, 1, 2, 0, 0, 0, 1}, {1, 0, 0, 0, 1, 5, 0, 2}, {1, 2, 0, 0, 1, 63, 0, 0},
       {1, 1, 0, 0, 1, 63, 0, 0}, {1, 0, 0, 0, 6, 63, 0, 2}, {1, 0, 0, 0, 1, 63, 2, 1},
       {3, 0, 1, 2, 0, 0, 1, 0}, {1, 0, 0, 0, 1, 63, 1, 0}},
      // Luma split after 5 and 20, spectral selection only; chroma split after 2.
      {{3, 0, 1, 2, 0, 0, 0, 0}, {1, 0, 0, 0, 1, 5, 0, 0}, {1, 0, 0, 0, 6, 20, 0, 0},
       {1, 0, 0, 0, 21, 63, 0, 0}, {1, 1, 0, 0, 1, 2, 0, 0}, {1, 1, 0, 0, 3, 63, 0, 0},
       {1, 2, 0, 0, 1, 2, 0, 0}, {1, 2, 0, 0, 3, 63, 0, 0}},
  };
  return scripts;
}

std::function<void(jpeg_compressor *)> use_script(const std::vector<scan_row> &rows) {
  // The compressor is given only a pointer into the entries, so the shared_ptr keeps them alive
  // for as long as any copy of the hook exists.
  auto entries = std::make_shared<std::vector<jpeg_scan_entry>>();
  for (const scan_row &r : rows) {
    jpeg_scan_entry e{};
    e.component_count = r.n;
    e.component_indexes[0] = r.c0;
    e.component_indexes[1] = r.c1;
    e.component_indexes[2] = r.c2;
    e.spectral_start = r.ss;
    e.spectral_end = r.se;
    e.approx_high = r.ah;
    e.approx_low = r.al;
    entries->push_back(e);
  }
  return [entries](jpeg_compressor *c) {
    c->scan_script = entries->data();
    c->scan_count = int(entries->size());
  };
}

// 4:2:0 planes from RGB: full-range BT.601, each chroma sample the mean of
// its 2x2 pixels, then sharpened by `sharpen` times its difference from a
// [1 2 1] blur of the chroma plane (0: the plain box mean).
planes box_planes(const raster &img, double sharpen) {
  planes p;
  // Chroma sizes round up. For example, a 5x3 image gives 3x2 chroma.
  const uint32_t w = img.width, h = img.height, cw = (w + 1) / 2, ch = (h + 1) / 2;
  p.width[0] = w, p.height[0] = h;
  p.data[0].resize(size_t(w) * h);
  std::vector<double> chroma[2];
  for (int k = 0; k < 2; k++) chroma[k].assign(size_t(cw) * ch, 0.0);
  std::vector<int> counts(size_t(cw) * ch, 0);
  auto clamp = [](double v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : std::lround(v)); };
  for (uint32_t y = 0; y < h; y++)
    for (uint32_t x = 0; x < w; x++) {
      const uint8_t *px = &img.pixels[(size_t(y) * w + x) * 3];
      const double r = px[0], g = px[1], b = px[2];
      p.data[0][size_t(y) * w + x] = clamp(0.299 * r + 0.587 * g + 0.114 * b);
      // Each chroma cell sums up to four pixels. At odd right or bottom edges it gets only one or
      // two, which counts[] accounts for when averaging.
      const size_t i = size_t(y / 2) * cw + x / 2;
      chroma[0][i] += -0.168736 * r - 0.331264 * g + 0.5 * b + 128;
      chroma[1][i] += 0.5 * r - 0.418688 * g - 0.081312 * b + 128;
      counts[i]++;
    }
  for (int k = 0; k < 2; k++) {
    std::vector<double> &c = chroma[k];
    for (size_t i = 0; i < c.size(); i++) c[i] /= counts[i];
    std::vector<double> blur(c.size());
    auto at = [&](int x, int y) {
      x = std::clamp(x, 0, int(cw) - 1);
      y = std::clamp(y, 0, int(ch) - 1);
      return c[size_t(y) * cw + size_t(x)];
    };
    for (int y = 0; y < int(ch); y++)
      for (int x = 0; x < int(cw); x++) {
        double sum = 0;
        for (int dy = -1; dy <= 1; dy++)
          for (int dx = -1; dx <= 1; dx++) sum += at(x + dx, y + dy) * (2 - std::abs(dx)) * (2 - std::abs(dy));
        blur[size_t(y) * cw + size_t(x)] = sum / 16;
      }
    p.width[k + 1] = cw, p.height[k + 1] = ch;
    p.data[k + 1].resize(c.size());
    // A sharpen of 0 leaves the plain mean.
    for (size_t i = 0; i < c.size(); i++) p.data[k + 1][i] = clamp(c[i] + sharpen * (c[i] - blur[i]));
  }
  return p;
}

// Eight qualities; run() prints qualities[7] as the last one.
const int qualities[] = {30, 40, 50, 60, 70, 80, 90, 95};
// FFmpeg quantizer scales, one point each.
const int qscales[] = {1, 2, 3, 4, 5, 6, 8, 10, 12, 16, 20, 25};

// The tables of a quantization target, at the point's quality.
std::function<void(jpeg_compressor *, int)> target(int which) {
  // The quantisation target is set before quality, so quality scales the target's tables.
  return [which](jpeg_compressor *c, int quality) {
    jpeg_set_quant_target(c, which);
    jpeg_set_quality(c, quality, 1);
  };
}

// Each mode gives a curve name, the encode mode, the optimize flag and an optional per-quality
// hook that runs after the mode's own settings.
std::vector<rd_mode> ours_modes() {
  return {
      {"tessera default", ours_encode_mode::standard, false, nullptr},
      {"tessera optimized", ours_encode_mode::optimized, false, nullptr},
      {"tessera optimized+progressive", ours_encode_mode::progressive, true, nullptr},
      {"tessera psnr tables, optimized", ours_encode_mode::optimized, false, target(QUANT_TARGET_PSNR)},
      {"tessera psnr tables, optimized+progressive", ours_encode_mode::progressive, true,
       target(QUANT_TARGET_PSNR)},
      {"tessera balanced tables, optimized+progressive", ours_encode_mode::progressive, true,
       target(QUANT_TARGET_BALANCED)},
      {"tessera psnr tables, progressive, scan search", ours_encode_mode::progressive, true,
       [](jpeg_compressor *c, int quality) {
         target(QUANT_TARGET_PSNR)(c, quality);
         jpeg_set_scan_search(c, 1);
       }},
      // The tool's default, and trellis with the tuned tables.
      {"tessera trellis (the tool's default)", ours_encode_mode::standard, false,
       [](jpeg_compressor *c, int quality) {
         jpeg_set_quality(c, quality, 1);
         jpeg_set_trellis_quantization(c, 1);
       }},
      {"tessera trellis, balanced tables, optimized", ours_encode_mode::optimized, false,
       [](jpeg_compressor *c, int quality) {
         target(QUANT_TARGET_BALANCED)(c, quality);
         jpeg_set_trellis_quantization(c, 1);
       }},
      {"tessera trellis, psnr tables, optimized", ours_encode_mode::optimized, false,
       [](jpeg_compressor *c, int quality) {
         target(QUANT_TARGET_PSNR)(c, quality);
         jpeg_set_trellis_quantization(c, 1);
       }},
  };
}

// Collects curves per image, then prints the summaries and writes the two CSV files. run() drives
// these steps in order, and each stage reads the curves_ that the earlier ones filled.
class section {
 public:
  explicit section(const rd_settings &s) : s_(s) {}
  int run(const std::vector<rd_image> &images);

 private:
  void curves_of(const rd_image &im);
  void attribution_of(const rd_image &im);
  const rd_curve *find(const std::string &image, const std::string &codec) const {
    for (const rd_curve &c : curves_)
      if (c.image == image && c.codec == codec) return &c;
    return nullptr;
  }
  void summary(const std::vector<std::string> &codecs, const char *title);
  bool write_csv() const;

  rd_settings s_;
  std::vector<rd_curve> curves_;
  std::vector<std::string> codecs_;  // in order of first appearance
  std::vector<std::string> bd_lines_;
  // A codec name is recorded the first time it appears, which fixes the row order in the
  // summaries.
  void add(rd_curve c) {
    if (std::find(codecs_.begin(), codecs_.end(), c.codec) == codecs_.end())
      codecs_.push_back(c.codec);
    curves_.push_back(std::move(c));
  }
};

rd_curve new_curve(const rd_image &im, const std::string &codec) {
  rd_curve c;
  c.image = im.name;
  c.codec = codec;
  c.generated = im.generated;
  c.megapixels = im.img.megapixels();
  return c;
}

// FFmpeg's curve: from RGB (its converter makes the 4:2:0 planes), its
// default entropy tables.
rd_curve ffmpeg_curve(const rd_image &im, int runs) {
  rd_curve c = new_curve(im, "ffmpeg");
  const bool optimal = ffmpeg_optimal_by_default();
  for (int qs : qscales) {
    // The handle is held in a shared_ptr with the FFmpeg deleter, so the timing lambda can capture
    // the encoder.
    std::shared_ptr<ffmpeg_state> e(ffmpeg_encoder(im.img, qs, optimal, true, 420).release(),
                                    ffmpeg_deleter());
    // Each timed run encodes again with the same encoder.
    c.points.push_back(measure_point(im.img, qs, [&e] {
      ffmpeg_encode(e.get());
      return ffmpeg_encoded(e.get());
    }, runs));
  }
  return c;
}

void section::curves_of(const rd_image &im) {
  const int runs = 3;
  // An empty mode list in the settings falls back to the built-in modes.
  for (const rd_mode &m : s_.modes.empty() ? ours_modes() : s_.modes) {
    rd_curve c = new_curve(im, m.name);
    for (int q : qualities) {
      ours_encode_options o;
      o.quality = q;
      o.mode = m.mode;
      o.optimize = m.optimize;
      if (m.configure) {
        // Binds the mode's hook to this point's quality, because the encoder's hook takes only the
        // compressor.
        auto configure = m.configure;
        o.configure = [configure, q](jpeg_compressor *c) { configure(c, q); };
      }
      c.points.push_back(measure_point(im.img, q, [&] { return ours_encode(im.img, o); }, runs));
    }
    add(std::move(c));
  }
  // The FFmpeg reference is built only once per image, whichever section asks for it first.
  if (find(im.name, "ffmpeg") == nullptr) add(ffmpeg_curve(im, runs));
  if (!s_.stb) return;
  rd_curve stb = new_curve(im, "stb");
  for (int q : qualities)
    stb.points.push_back(measure_point(im.img, q, [&] { return stb_encode(im.img, q); }, runs));
  add(std::move(stb));
}

void section::attribution_of(const rd_image &im) {
  // When attribution builds the reference itself, each point gets a single run.
  if (find(im.name, "ffmpeg") == nullptr) add(ffmpeg_curve(im, 1));
  const bool optimal = ffmpeg_optimal_by_default();
  // At each of FFmpeg's scales: its file, its planes and its tables.
  rd_curve same_tables = new_curve(im, "attr: tessera, FFmpeg's tables");
  rd_curve same_planes = new_curve(im, "attr: tessera, FFmpeg's planes, std tables");
  rd_curve both = new_curve(im, "attr: tessera, FFmpeg's planes and tables");
  rd_curve rewritten = new_curve(im, "attr: FFmpeg's coefficients, tessera's tables");
  // FFmpeg's input planes are taken once from a scale-1 encoder and reused at every scale.
  ffmpeg_handle probe = ffmpeg_encoder(im.img, 1, optimal, true, 420);
  const planes p = ffmpeg_input_planes(probe.get());
  for (int qs : qscales) {
    ffmpeg_handle e = ffmpeg_encoder(im.img, qs, optimal, true, 420);
    ffmpeg_encode(e.get());
    const bytes file = ffmpeg_encoded(e.get());
    ours_encode_options o;
    o.optimize = true;
    // o.quality stays at its default. The hook runs after jpeg_set_quality and installs the file's
    // tables with their slots.
    o.configure = use_tables(file);
    same_tables.points.push_back(measure_point(im.img, qs, [&] { return ours_encode(im.img, o); }, 1));
    both.points.push_back(measure_point(
        im.img, qs, [&] { return ours_encode_planes(p, im.img.width, im.img.height, o); }, 1));
    // ours_reoptimize keeps FFmpeg's coefficients and changes only the entropy coding.
    rewritten.points.push_back(measure_point(im.img, qs, [&] { return ours_reoptimize(file); }, 1));
  }
  for (int q : qualities) {
    ours_encode_options o;
    o.quality = q;
    o.optimize = true;
    same_planes.points.push_back(measure_point(
        im.img, q, [&] { return ours_encode_planes(p, im.img.width, im.img.height, o); }, 1));
  }
  // The smallest of several progressive scripts, per image and quality
  // (the same coefficients, so the same picture, whichever wins).
  rd_curve best_script = new_curve(im, "attr: tessera, smallest of 6 scan scripts");
  rd_curve simple_script = new_curve(im, "attr: tessera, simple progression (the same tables)");
  for (int q : qualities) {
    ours_encode_options o;
    o.quality = q;
    o.optimize = true;
    o.mode = ours_encode_mode::progressive;
    simple_script.points.push_back(measure_point(im.img, q, [&] { return ours_encode(im.img, o); }, 1));
    // Every timed run encodes with all the candidate scripts, so the time includes the search.
    best_script.points.push_back(measure_point(im.img, q, [&] {
      bytes best;
      for (const auto &script : candidate_scripts()) {
        // `o` is captured by reference, so the hook is replaced for each script.
        o.configure = use_script(script);
        bytes b = ours_encode(im.img, o);
        if (best.empty() || b.size() < best.size()) best = std::move(b);
      }
      return best;
    }, 1));
  }
  // Chroma downsampling: the plain mean against sharpened means.
  for (double sharpen : {0.0, 0.3, 0.6}) {
    const planes own = box_planes(im.img, sharpen);
    rd_curve c = new_curve(im, sharpen == 0 ? std::string("attr: tessera, box-mean planes made outside")
                                            : "attr: tessera, box mean sharpened " + fmt(sharpen, 1));
    for (int q : qualities) {
      ours_encode_options o;
      o.quality = q;
      o.optimize = true;
      c.points.push_back(measure_point(
          im.img, q, [&] { return ours_encode_planes(own, im.img.width, im.img.height, o); }, 1));
    }
    add(std::move(c));
  }
  add(std::move(simple_script));
  add(std::move(best_script));
  add(std::move(same_tables));
  add(std::move(same_planes));
  add(std::move(both));
  add(std::move(rewritten));
  // Adds the baseline when the curves section did not run.
  if (find(im.name, "tessera optimized") == nullptr) {
    rd_curve c = new_curve(im, "tessera optimized");
    for (int q : qualities) {
      ours_encode_options o;
      o.quality = q;
      o.optimize = true;
      c.points.push_back(measure_point(im.img, q, [&] { return ours_encode(im.img, o); }, 1));
    }
    add(std::move(c));
  }
}

void section::summary(const std::vector<std::string> &codecs, const char *title) {
  std::printf("\n%s\n", title);
  std::printf("%-48s %11s %11s %11s %11s %9s\n", "codec / mode", "PSNR photo", "SSIM photo",
              "PSNR gen", "SSIM gen", "enc MP/s");
  std::printf("%s\n", std::string(107, '-').c_str());
  for (const std::string &codec : codecs) {
    // Indexed by the generated flag (0 = photo) and by metric (0 = PSNR, 1 = SSIM).
    std::vector<double> bd[2][2];  // [generated][ssim]
    double mp = 0, seconds = 0;
    for (const rd_curve &c : curves_) {
      if (c.codec != codec) continue;
      const rd_curve *ref = find(c.image, "ffmpeg");
      for (int ssim = 0; ssim < 2; ssim++)
        bd[c.generated][ssim].push_back(ref ? bd_rate(c, *ref, ssim) : none);
      for (const rd_point &p : c.points) {
        // Every point adds its image's megapixels and its time, so the speed column is total
        // pixels over total encode time.
        mp += c.megapixels;
        seconds += p.seconds;
      }
      // One CSV line per curve that has a reference.
      if (ref != nullptr)
        bd_lines_.push_back(c.image + "," + csv_name(codec) + "," + fmt(bd_rate(c, *ref, false), 4) +
                            "," + fmt(bd_rate(c, *ref, true), 4));
    }
    std::printf("%-48s %11s %11s %11s %11s %9s\n", codec.c_str(), fmt(median(bd[0][0]), 3).c_str(),
                fmt(median(bd[0][1]), 3).c_str(), fmt(median(bd[1][0]), 3).c_str(),
                fmt(median(bd[1][1]), 3).c_str(), fmt(seconds > 0 ? mp / seconds : none, 1).c_str());
  }
}

bool section::write_csv() const {
  // The directory must already exist. Failure to open either file shows up in the return value.
  std::ofstream out(s_.csv_dir + "/rd.csv");
  out << "image,generated,megapixels,codec,param,bytes,bpp,psnr_rgb_db,ssim_luma,ssim_luma_db,"
         "encode_ms\n";
  for (const rd_curve &c : curves_)
    for (const rd_point &p : c.points)
      out << csv_name(c.image) << ',' << (c.generated ? 1 : 0) << ',' << fmt(c.megapixels, 3) << ','
          << csv_name(c.codec) << ',' << p.param << ',' << p.size << ',' << fmt(p.bpp, 4) << ','
          << fmt(p.psnr, 3) << ',' << fmt(p.ssim, 5) << ',' << fmt(p.ssim_db(), 3) << ','
          << fmt(p.seconds * 1e3, 3) << '\n';
  std::ofstream bd(s_.csv_dir + "/rd-bd.csv");
  bd << "image,codec,bd_rate_psnr,bd_rate_ssim\n";
  for (const std::string &l : bd_lines_) bd << l << '\n';
  return bool(out) && bool(bd);
}

int section::run(const std::vector<rd_image> &images) {
  std::printf("\n== rate-distortion: RGB to 4:2:0, every file decoded by stb; PSNR on RGB, "
              "SSIM on luma\n");
  std::printf("ours and stb at quality %d..%d, FFmpeg (mjpeg from RGB through its converter, "
              "entropy tables: its default, %s) at quantizer scale %d..%d\n",
              qualities[0], qualities[7], ffmpeg_optimal_by_default() ? "optimal" : "standard",
              qscales[0],
              qscales[sizeof qscales / sizeof *qscales - 1]);
  std::printf("BD-rate: bits the codec needs over FFmpeg's at equal quality (Bjontegaard: cubic "
              "fit of log rate, mean over the shared range); below 1 = smaller files\n");
  for (const rd_image &im : images) {
    std::printf("  %s: %ux%u%s\n", im.name.c_str(), im.img.width, im.img.height,
                im.generated ? " (generated)" : "");
    std::fflush(stdout);
    // The curves are built before the attribution, so attribution reuses the FFmpeg curve and the
    // baseline when they exist.
    if (s_.curves) curves_of(im);
    if (s_.attribution) attribution_of(im);
  }
  std::vector<std::string> main_codecs, attr_codecs;
  // Curves whose names start with "attr:" go to the attribution table; all the others go to the
  // main table.
  for (const std::string &c : codecs_) (c.rfind("attr:", 0) == 0 ? attr_codecs : main_codecs).push_back(c);
  summary(main_codecs,
          "BD-rate against FFmpeg (median over images; photo = photographs, gen = generated) "
          "and encode speed (all points)");
  if (!attr_codecs.empty())
    summary(attr_codecs, "attribution: the library with one of FFmpeg's choices at a time "
                         "(BD-rate against FFmpeg)");
  // Any failure to write the CSV files makes the section return 1 after the tables have already
  // been printed.
  if (!write_csv()) {
    std::fprintf(stderr, "bench: cannot write %s/rd.csv\n", s_.csv_dir.c_str());
    return 1;
  }
  std::printf("written: %s/rd.csv (every point), %s/rd-bd.csv (BD-rate per image)\n",
              s_.csv_dir.c_str(), s_.csv_dir.c_str());
  return 0;
}

}  // namespace

int rate_distortion(const std::vector<rd_image> &images, const rd_settings &s) {
  section sec(s);
  return sec.run(images);
}

}  // namespace bench
