// Tessera JPEG codec: a header-only C++17 layer over the C interface.
//
//   std::vector<uint8_t> file = tessera::encode(picture, {/*quality*/ 90});
//   tessera::image back = tessera::decode(file);
//
// Errors become tessera::error exceptions carrying the library's message
// code and text; the codec records are owned by RAII classes that destroy
// them on every path. This header runs in the caller's code, so it may use
// standard containers freely.
#ifndef TESSERA_JPEG_HPP
#define TESSERA_JPEG_HPP

#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "tessera/jpeg.h"

namespace tessera {

// A fatal error of the library, or a limit of decode_options exceeded.
class error : public std::runtime_error {
 public:
  error(int code, const std::string &message) : std::runtime_error(message), code_(code) {}
  // The library's message code (see the message table; 1001.. for adapters).
  int code() const noexcept { return code_; }

  // Codes worth telling apart, the library's own.
  static constexpr int too_big = 41;          // an image over a size limit
  static constexpr int out_of_memory = 54;    // an allocation failed
  static constexpr int too_many_scans = 128;  // over decode_options::max_scans

 private:
  int code_;
};

namespace detail {

// An error handler that throws on fatal errors and collects warnings.
struct throwing_handler {
  jpeg_error_handler pub;  // must stay first
  std::vector<std::string> warnings;

  throwing_handler() {
    jpeg_std_error(&pub);
    pub.fatal_error = &fatal;
    pub.report_message = &report;
  }
  throwing_handler(const throwing_handler &) = delete;
  throwing_handler &operator=(const throwing_handler &) = delete;

  static std::string text(jpeg_common *common) {
    char buffer[MESSAGE_BUFFER_LENGTH];
    common->error_handler->format_message(common, buffer);
    return buffer;
  }
  static void fatal(jpeg_common *common) {
    throw error(common->error_handler->message_code, text(common));
  }
  static void report(jpeg_common *common, int level) {
    auto *self = reinterpret_cast<throwing_handler *>(common->error_handler);
    if (level < 0) {
      self->warnings.push_back(text(common));
      self->pub.warning_count++;
    }
    // Trace messages are dropped; raise trace_level and replace this
    // operation to see them.
  }
};

}  // namespace detail

// Owns a compression record with a throwing error handler.
class compressor {
 public:
  compressor() {
    record_.error_handler = &handler_.pub;
    record_.client_data = nullptr;
    jpeg_create_compress(&record_);
  }
  ~compressor() { jpeg_destroy_compress(&record_); }
  compressor(const compressor &) = delete;
  compressor &operator=(const compressor &) = delete;

  jpeg_compressor *get() noexcept { return &record_; }
  jpeg_compressor *operator->() noexcept { return &record_; }
  const std::vector<std::string> &warnings() const noexcept { return handler_.warnings; }

 private:
  detail::throwing_handler handler_;
  jpeg_compressor record_;
};

// Owns a decompression record with a throwing error handler.
class decompressor {
 public:
  decompressor() {
    record_.error_handler = &handler_.pub;
    record_.client_data = nullptr;
    jpeg_create_decompress(&record_);
  }
  ~decompressor() { jpeg_destroy_decompress(&record_); }
  decompressor(const decompressor &) = delete;
  decompressor &operator=(const decompressor &) = delete;

  jpeg_decompressor *get() noexcept { return &record_; }
  jpeg_decompressor *operator->() noexcept { return &record_; }
  const std::vector<std::string> &warnings() const noexcept { return handler_.warnings; }

 private:
  detail::throwing_handler handler_;
  jpeg_decompressor record_;
};

// Interleaved 8-bit pixels, top row first.
struct image {
  uint32_t width = 0;
  uint32_t height = 0;
  int components = 0;               // samples per pixel
  // CS_GRAYSCALE, CS_RGB, CS_CMYK, ... or another RGB byte order: CS_BGR
  // (3 bytes) or CS_RGBA, CS_BGRA, CS_RGBX, ... (4 bytes; encoding ignores
  // the fourth, decoding sets it to 0xFF).
  color_space space = CS_UNKNOWN;
  std::vector<uint8_t> pixels;      // width * height * components bytes
  std::vector<std::string> warnings;  // corrupt-data warnings met while decoding
};

enum class chroma { full, half_horizontal, half_both };  // 4:4:4, 4:2:2, 4:2:0

struct encode_options {
  int quality = 75;
  chroma subsampling = chroma::half_both;
  bool progressive = false;
  bool optimize = false;
  unsigned restart_interval = 0;  // in MCUs; 0 = none
  dct_method dct = DCT_ISLOW;
  bool force_baseline = true;     // keep tables within 8 bits
  std::string comment;            // written as a COM segment when not empty
  bool trellis = false;           // rate-distortion optimized quantization: smaller, slower
};

struct decode_options {
  // CS_UNKNOWN: RGB for colour, gray for gray. CS_RGBA, CS_BGRA, CS_RGBX,
  // ... give 4-byte pixels (from grey files too), e.g. for a GPU texture.
  color_space output = CS_UNKNOWN;
  unsigned scale_denominator = 1;   // 1, 2, 4 or 8
  dct_method dct = DCT_ISLOW;
  bool fancy_upsampling = true;
  bool block_smoothing = true;

  // Limits for files from anywhere; each 0 means none. A file over one is
  // refused with error::too_big or error::too_many_scans before the work
  // it would cost. A few hundred bytes may declare 65500 x 65500 pixels,
  // and every scan of a progressive file may cost a pass over the image.
  uint64_t max_pixels = uint64_t{1} << 28;  // frame width x height
  // The decoded pixels plus the library's whole-image buffers held in
  // memory: pixels beyond it are refused, buffers beyond the rest go to
  // temporary files.
  uint64_t max_memory = uint64_t{1} << 30;
  int max_scans = 256;  // common files hold fewer than 20
};

namespace detail {
struct memory_buffer {
  uint8_t *data = nullptr;
  size_t size = 0;
  memory_buffer() = default;
  memory_buffer(const memory_buffer &) = delete;
  memory_buffer &operator=(const memory_buffer &) = delete;
  ~memory_buffer() { jpeg_memory_free(data); }
};
}  // namespace detail

// Compresses an image (gray, RGB in any byte order, CMYK or YCbCr samples)
// into a JPEG file. The RGB orders give the bytes RGB gives.
inline std::vector<uint8_t> encode(const image &picture, const encode_options &options = {}) {
  if (picture.pixels.size() != size_t{picture.width} * picture.height * picture.components)
    throw std::invalid_argument("tessera::encode: pixel buffer does not match the size");
  compressor c;
  detail::memory_buffer out;
  c->image_width = picture.width;
  c->image_height = picture.height;
  c->input_component_count = picture.components;
  c->input_color_space = picture.space != CS_UNKNOWN ? picture.space
                         : picture.components == 1   ? CS_GRAYSCALE
                         : picture.components == 3   ? CS_RGB
                                                     : CS_UNKNOWN;
  jpeg_set_defaults(c.get());
  jpeg_set_quality(c.get(), options.quality, options.force_baseline);
  if (c->coded_color_space == CS_YCBCR) {
    int h = options.subsampling == chroma::full ? 1 : 2;
    int v = options.subsampling == chroma::half_both ? 2 : 1;
    c->components[0].h_sampling = h;
    c->components[0].v_sampling = v;
  }
  if (options.progressive) jpeg_simple_progression(c.get());
  c->optimize_huffman = options.optimize;
  jpeg_set_trellis_quantization(c.get(), options.trellis ? 1 : 0);
  c->restart_interval = options.restart_interval;
  c->dct_method = options.dct;
  jpeg_memory_dest(c.get(), &out.data, &out.size);
  jpeg_start_compress(c.get(), 1);
  if (!options.comment.empty())
    jpeg_write_marker(c.get(), 0xFE, reinterpret_cast<const uint8_t *>(options.comment.data()),
                      static_cast<uint32_t>(options.comment.size()));
  size_t stride = size_t{picture.width} * picture.components;
  while (c->next_scanline < c->image_height) {
    sample_row row = const_cast<sample *>(picture.pixels.data()) + c->next_scanline * stride;
    jpeg_write_scanlines(c.get(), &row, 1);
  }
  jpeg_finish_compress(c.get());
  return std::vector<uint8_t>(out.data, out.data + out.size);
}

namespace detail {
inline image decode_within_limits(const uint8_t *data, size_t size, const decode_options &options);
}  // namespace detail

// Decompresses a JPEG file held in memory. Every failure is a
// tessera::error: corrupt or unsupported data, a limit of the options
// exceeded, or memory running out (error::out_of_memory).
inline image decode(const uint8_t *data, size_t size, const decode_options &options = {}) {
  try {
    return detail::decode_within_limits(data, size, options);
  } catch (const std::bad_alloc &) {
    throw error(error::out_of_memory, "Insufficient memory for the decoded image");
  } catch (const std::length_error &) {
    throw error(error::out_of_memory, "Insufficient memory for the decoded image");
  }
}

namespace detail {

inline image decode_within_limits(const uint8_t *data, size_t size, const decode_options &options) {
  decompressor d;
  jpeg_set_scan_limit(d.get(), options.max_scans);
  jpeg_memory_src(d.get(), data, size);
  jpeg_read_header(d.get(), 1);
  uint64_t pixels = uint64_t{d->image_width} * d->image_height;
  if (options.max_pixels != 0 && pixels > options.max_pixels)
    throw error(error::too_big, "Image of " + std::to_string(d->image_width) + " x " +
                                    std::to_string(d->image_height) + " pixels is over the limit of " +
                                    std::to_string(options.max_pixels) + " pixels");
  if (options.output != CS_UNKNOWN)
    d->output_color_space = options.output;
  else if (d->output_color_space == CS_UNKNOWN || d->output_color_space == CS_YCBCR)
    d->output_color_space = d->component_count == 1 ? CS_GRAYSCALE : d->output_color_space;
  d->scale_numerator = 1;
  d->scale_denominator = options.scale_denominator;
  d->dct_method = options.dct;
  d->fancy_upsampling = options.fancy_upsampling;
  d->block_smoothing = options.block_smoothing;
  jpeg_calc_output_dimensions(d.get());
  uint64_t output_bytes = uint64_t{d->output_width} * d->output_height * d->output_components;
  if (options.max_memory != 0) {
    if (output_bytes > options.max_memory)
      throw error(error::too_big, "Decoded image of " + std::to_string(output_bytes) +
                                      " bytes is over the memory limit of " +
                                      std::to_string(options.max_memory) + " bytes");
    // Below the field's saturated value, which would mean no limit.
    uint64_t rest = options.max_memory - output_bytes;
    d->memory->memory_budget = static_cast<int32_t>(rest < INT32_MAX ? rest : INT32_MAX - 1);
  } else {
    d->memory->memory_budget = INT32_MAX;
  }
  jpeg_start_decompress(d.get());
  image result;
  result.width = d->output_width;
  result.height = d->output_height;
  result.components = d->output_components;
  result.space = d->output_color_space;
  size_t stride = size_t{result.width} * result.components;
  result.pixels.resize(stride * result.height);
  while (d->output_scanline < d->output_height) {
    sample_row row = result.pixels.data() + d->output_scanline * stride;
    jpeg_read_scanlines(d.get(), &row, 1);
  }
  jpeg_finish_decompress(d.get());
  result.warnings = d.warnings();
  return result;
}

}  // namespace detail

inline image decode(const std::vector<uint8_t> &file, const decode_options &options = {}) {
  return decode(file.data(), file.size(), options);
}

}  // namespace tessera

#endif  // TESSERA_JPEG_HPP
