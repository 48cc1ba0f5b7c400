/*
 * Test helpers built around the library's callback structs: an error handler that turns fatal
 * errors into codec_error exceptions and records warnings and traces, plus in-memory destination
 * and source managers. Each callback gets only the library struct and casts it back to its owner,
 * so handler and pub must stay the first members. The destination or source must be installed
 * before the library opens it. The rest makes synthetic images, compares them, and wraps
 * environment and file access.
 */
#include "support/test_support.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace testing_support {
namespace {

error_recorder *recorder_of(jpeg_common *common) {
  return reinterpret_cast<error_recorder *>(common->error_handler);
}

// Formats the current message_code with the handler's own formatter.
std::string format(jpeg_common *common) {
  char buffer[MESSAGE_BUFFER_LENGTH];
  common->error_handler->format_message(common, buffer);
  return buffer;
}

// Throwing unwinds out of the library call into the test, carrying the code and text.
void throw_error(jpeg_common *common) {
  throw codec_error(common->error_handler->message_code, format(common));
}

// Negative levels are warnings: counted in warning_count and always kept with text. Traces always
// keep the code but get text only up to trace_level; with trace_level 1 a level-2 trace leaves a
// code and no text.
void record_message(jpeg_common *common, int level) {
  error_recorder *r = recorder_of(common);
  int code = common->error_handler->message_code;
  if (level < 0) {
    r->warnings.push_back(code);
    r->handler.warning_count++;
    r->texts.push_back(format(common));
  } else {
    r->traces.push_back(code);
    if (level <= r->handler.trace_level) r->texts.push_back(format(common));
  }
}

}  // namespace

// Defaults come first from jpeg_std_error, and only the two hooks are replaced.
error_recorder::error_recorder() {
  jpeg_std_error(&handler);
  handler.fatal_error = throw_error;
  handler.report_message = record_message;
}

// Leaves handler.warning_count as it is.
void error_recorder::clear() {
  warnings.clear();
  texts.clear();
  traces.clear();
}

bool error_recorder::warned(int code) const {
  for (int w : warnings)
    if (w == code) return true;
  return false;
}

// ---- memory destination ----
namespace {
memory_destination *dest_of(jpeg_compressor *c) {
  return reinterpret_cast<memory_destination *>(c->destination);
}
// Each open discards earlier output and starts a fresh zeroed window.
void dest_open(jpeg_compressor *c) {
  memory_destination *d = dest_of(c);
  d->data.clear();
  d->window.assign(d->window_size, 0);
  d->pub.next_out = d->window.data();
  d->pub.space_left = d->window.size();
  d->closed = false;
}
// With suspend set, refuse_next flips on every call, so flushes alternate: the first succeeds, the
// second returns 0, and so on. An accepted flush appends the whole window regardless of
// space_left.
jbool dest_flush(jpeg_compressor *c) {
  memory_destination *d = dest_of(c);
  if (d->suspend) {
    d->refuse_next = !d->refuse_next;
    if (!d->refuse_next) return 0;
  }
  d->flushes++;
  d->data.insert(d->data.end(), d->window.begin(), d->window.end());
  d->pub.next_out = d->window.data();
  d->pub.space_left = d->window.size();
  return 1;
}
// Only the used part of the window is appended here.
void dest_close(jpeg_compressor *c) {
  memory_destination *d = dest_of(c);
  size_t used = d->window.size() - d->pub.space_left;
  d->data.insert(d->data.end(), d->window.begin(), d->window.begin() + used);
  d->pub.next_out = d->window.data();
  d->pub.space_left = d->window.size();
  d->closed = true;
}
}  // namespace

memory_destination::memory_destination(size_t window_bytes) : window_size(window_bytes) {
  std::memset(&pub, 0, sizeof(pub));
}

void memory_destination::install(jpeg_compressor *compressor) {
  pub.open_output = dest_open;
  pub.flush_full = dest_flush;
  pub.close_output = dest_close;
  compressor->destination = &pub;
}

// Before close, adds the window's used bytes without changing state; after close they are already
// in data.
std::vector<uint8_t> memory_destination::bytes() const {
  std::vector<uint8_t> all = data;
  if (!closed && !window.empty())
    all.insert(all.end(), window.begin(),
               window.begin() + static_cast<long>(window.size() - pub.space_left));
  return all;
}

// ---- memory source ----
namespace {
memory_source *src_of(jpeg_decompressor *d) {
  return reinterpret_cast<memory_source *>(d->source);
}
void src_open(jpeg_decompressor *) {}
const uint8_t fake_eoi[2] = {0xFF, 0xD9};
// Suspending path: grows the current window by up to chunk bytes past the unread ones, which works
// because unread bytes always end at position. With chunk 1, bytes_left 2 and position 12, the
// result is bytes_left 3, position 13, and a return of 0. When bytes_left is 0 the window restarts
// at position.
jbool src_refill(jpeg_decompressor *d) {
  memory_source *s = src_of(d);
  if (s->suspend && s->position < s->data.size()) {
    // A suspending source keeps every byte from the library's last commit
    // point: the next chunk is appended to the window the record shows, and
    // the library reads it when the call is repeated.
    size_t n = s->data.size() - s->position;
    if (n > s->chunk) n = s->chunk;
    if (s->pub.bytes_left == 0) s->pub.next_byte = s->data.data() + s->position;
    s->pub.bytes_left += n;
    s->position += n;
    s->suspensions++;
    return 0;
  }
  // Past the data every call hands out the same two-byte EOI, or returns 0 forever if that is
  // turned off.
  if (s->position >= s->data.size()) {
    if (!s->insert_eoi_at_end) return 0;
    s->pub.next_byte = fake_eoi;
    s->pub.bytes_left = 2;
    return 1;
  }
  // Non-suspending refill: the window becomes the next chunk from position.
  size_t n = s->data.size() - s->position;
  if (n > s->chunk) n = s->chunk;
  s->pub.next_byte = s->data.data() + s->position;
  s->pub.bytes_left = n;
  s->position += n;
  return 1;
}
// Zero or negative counts are ignored. Whole windows are consumed with suspension turned off, so
// each refill supplies data or the EOI.
void src_skip(jpeg_decompressor *d, int64_t count) {
  memory_source *s = src_of(d);
  if (count <= 0) return;
  while (static_cast<uint64_t>(count) > s->pub.bytes_left) {
    count -= static_cast<int64_t>(s->pub.bytes_left);
    s->pub.bytes_left = 0;
    // Skipping never suspends here: refill straight from the data.
    bool saved = s->suspend;
    s->suspend = false;
    src_refill(d);
    s->suspend = saved;
  }
  s->pub.next_byte += count;
  s->pub.bytes_left -= static_cast<size_t>(count);
}
void src_close(jpeg_decompressor *) {}
}  // namespace

memory_source::memory_source(const std::vector<uint8_t> &bytes, size_t chunk_bytes,
                             bool suspending)
    : data(bytes), chunk(chunk_bytes), suspend(suspending) {
  std::memset(&pub, 0, sizeof(pub));
}

// An empty window makes the first read call refill.
void memory_source::install(jpeg_decompressor *decompressor) {
  pub.next_byte = nullptr;
  pub.bytes_left = 0;
  pub.open_input = src_open;
  pub.refill = src_refill;
  pub.skip_bytes = src_skip;
  pub.resync_to_restart = jpeg_resync_to_restart;
  pub.close_input = src_close;
  decompressor->source = &pub;
}

// ---- images ----
image make_photo(uint32_t width, uint32_t height, int components, uint32_t seed) {
  image img;
  img.width = width;
  img.height = height;
  img.components = components;
  img.pixels.resize(size_t{width} * height * components);
  // The seed is scrambled, then the generator steps; the top byte mod 7 minus 3 gives noise in
  // -3..3.
  uint32_t state = seed * 2654435761u + 12345u;
  auto noise = [&state]() {
    state = state * 1664525u + 1013904223u;
    return static_cast<int>((state >> 24) % 7) - 3;
  };
  for (uint32_t y = 0; y < height; y++) {
    for (uint32_t x = 0; x < width; x++) {
      double fx = (x + 0.5) / (width > 1 ? width : 1);
      double fy = (y + 0.5) / (height > 1 ? height : 1);
      double cx = fx - 0.6, cy = fy - 0.4;
      // A disc of radius about 0.22 around (0.6, 0.4) gives a hard edge, with brightness halved
      // and shifted per channel.
      bool disc = cx * cx + cy * cy < 0.05;
      for (int c = 0; c < components; c++) {
        double base = 128 + 70 * std::sin(3.0 * fx + 1.3 * c + seed) *
                                  std::cos(2.0 * fy - 0.7 * c);
        base += 30 * std::sin(0.11 * x + 0.05 * y + c);
        if (disc) base = 0.5 * base + 60 + 25 * c;
        int v = static_cast<int>(base) + noise();
        img.pixels[(size_t{y} * width + x) * components + c] =
            static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
      }
    }
  }
  return img;
}

image box_downscale(const image &src, uint32_t factor) {
  image out;
  // Rounds up: a width of 10 with factor 4 gives 3 columns, the last averaging 2 source columns.
  out.width = (src.width + factor - 1) / factor;
  out.height = (src.height + factor - 1) / factor;
  out.components = src.components;
  out.pixels.resize(size_t{out.width} * out.height * out.components);
  for (uint32_t y = 0; y < out.height; y++)
    for (uint32_t x = 0; x < out.width; x++)
      for (int c = 0; c < src.components; c++) {
        double sum = 0;
        int n = 0;
        // n counts only the source pixels inside the image, so edge boxes average what they cover.
        for (uint32_t dy = 0; dy < factor && y * factor + dy < src.height; dy++)
          for (uint32_t dx = 0; dx < factor && x * factor + dx < src.width; dx++, n++)
            sum += src.row(y * factor + dy)[(x * factor + dx) * src.components + c];
        out.row(y)[x * out.components + c] = static_cast<uint8_t>(std::lround(sum / n));
      }
  return out;
}

image read_all_rows(jpeg_decompressor *d) {
  image out;
  out.width = d->output_width;
  out.height = d->output_height;
  out.components = d->output_components;
  out.pixels.resize(size_t{out.width} * out.height * out.components);
  // Relies on jpeg_read_scanlines advancing output_scanline.
  while (d->output_scanline < d->output_height) {
    sample_row row = out.row(d->output_scanline);
    jpeg_read_scanlines(d, &row, 1);
  }
  return out;
}

double psnr(const image &a, const image &b) {
  if (a.pixels.size() != b.pixels.size() || a.pixels.empty()) return 0.0;
  double sum = 0;
  for (size_t i = 0; i < a.pixels.size(); i++) {
    double d = double(a.pixels[i]) - double(b.pixels[i]);
    sum += d * d;
  }
  if (sum == 0) return 99.0;
  double mse = sum / a.pixels.size();
  return 10.0 * std::log10(255.0 * 255.0 / mse);
}

double mean_abs_diff(const image &a, const image &b) {
  // Mismatched or empty images give 1e9, so any threshold check fails.
  if (a.pixels.size() != b.pixels.size() || a.pixels.empty()) return 1e9;
  double sum = 0;
  for (size_t i = 0; i < a.pixels.size(); i++)
    sum += std::fabs(double(a.pixels[i]) - double(b.pixels[i]));
  return sum / a.pixels.size();
}

void set_env(const char *name, const char *value) {
#if defined(_WIN32)
  _putenv_s(name, value);
#else
  setenv(name, value, 1);
#endif
}

void unset_env(const char *name) {
#if defined(_WIN32)
  // An empty value removes the variable on Windows.
  _putenv_s(name, "");
#else
  unsetenv(name);
#endif
}

std::vector<uint8_t> read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  // A missing file yields an empty vector.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
  std::ofstream out(path, std::ios::binary);
  // Failures are not reported.
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<long>(bytes.size()));
}

}  // namespace testing_support
