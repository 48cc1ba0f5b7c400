// tessera decompress: JPEG in; PPM/PGM, BMP, Targa, GIF or PNG out.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "exif.h"
#include "png_files.h"
#include "tool.h"

namespace tool {
namespace {

enum output_format {
  FORMAT_PPM,
  FORMAT_PGM,
  FORMAT_BMP,
  FORMAT_OS2_BMP,
  FORMAT_TARGA,
  FORMAT_GIF,
  FORMAT_PNG,
  FORMAT_PAM
};

// The ten names line up one to one with format_of_name, and s.format indexes both; "pnm" and "tga"
// are aliases that map to the same formats as "ppm" and "targa".
const std::vector<std::string> format_names = {"ppm", "pgm", "pnm", "bmp", "os2-bmp",
                                               "targa", "tga", "gif", "png", "pam"};
// PNM is PPM or PGM by the image; PGM asks for grayscale output.
const output_format format_of_name[] = {FORMAT_PPM,   FORMAT_PGM,     FORMAT_PPM,
                                        FORMAT_BMP,   FORMAT_OS2_BMP, FORMAT_TARGA,
                                        FORMAT_TARGA, FORMAT_GIF,     FORMAT_PNG,
                                        FORMAT_PAM};

// A negative format, dither or dct and a zero scale denominator or colors count all mean the
// option was not given, so the decompressor's own defaults stay in place.
struct decompress_settings {
  int format = -1;  // index into format_names
  uint32_t scale_numerator = 0, scale_denominator = 0;
  bool grayscale = false;
  int colors = 0;
  int dither = -1;
  bool one_pass = false;
  std::string map;
  int dct = -1;
  bool fast = false;
  bool no_fancy = false;
  bool no_smoothing = false;
  bool crop = false;
  uint32_t crop_width = 0, crop_height = 0, crop_x = 0, crop_y = 0;
  bool auto_orient = false;
};

// The output format: --format, else the output file's extension, else PPM
// for standard output.
output_format choose_format(const decompress_settings &s, const std::string &output) {
  // An explicit --format wins even when the output name has a known extension.
  if (s.format >= 0) return format_of_name[s.format];
  if (output.empty() || output == "-") return FORMAT_PPM;
  size_t dot = output.find_last_of('.');
  size_t slash = output.find_last_of("/\\");
  // A dot counts only when it comes after the last slash or backslash, so "run.v2/out" has no
  // extension; for "a/b.PNG" the extension is lowered to "png" and gives FORMAT_PNG.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    std::string extension = output.substr(dot + 1);
    for (char &ch : extension) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // "os2-bmp" is never matched as an extension, so ".bmp" always means the plain BMP format; a
    // name with no known extension reaches the throw.
    for (size_t i = 0; i < format_names.size(); i++)
      if (extension == format_names[i] && format_names[i] != "os2-bmp") return format_of_name[i];
  }
  throw usage_error("cannot tell the output format from the name '" + output +
                    "' (use --format ppm, bmp, os2-bmp, targa, gif, png or pam)");
}

// The family name used in messages and output naming; PAM is reported as "PPM".
std::string kind_of(output_format format) {
  switch (format) {
    case FORMAT_PPM:
    case FORMAT_PGM: return "PPM";
    case FORMAT_BMP:
    case FORMAT_OS2_BMP: return "BMP";
    case FORMAT_TARGA: return "Targa";
    case FORMAT_GIF: return "GIF";
    case FORMAT_PNG: return "PNG";
    case FORMAT_PAM: return "PPM";  // the Netpbm family
  }
  return "";
}

// The extension of derived output names: by --format, else PPM's.
std::string extension_of(const decompress_settings &s) {
  if (s.format < 0) return ".ppm";
  switch (format_of_name[s.format]) {
    // Only an explicit "pnm" keeps the .pnm extension; "ppm" gives .ppm.
    case FORMAT_PPM: return format_names[s.format] == "pnm" ? ".pnm" : ".ppm";
    case FORMAT_PGM: return ".pgm";
    case FORMAT_BMP:
    case FORMAT_OS2_BMP: return ".bmp";
    case FORMAT_TARGA: return ".tga";
    case FORMAT_GIF: return ".gif";
    case FORMAT_PNG: return ".png";
    case FORMAT_PAM: return ".pam";
  }
  return ".ppm";
}

// The writers check the colour space only when they begin writing, after a
// progressive or multi-scan file has been read whole: an image no format
// holds is refused here, from its header, before any image work.
void check_output_holds(output_format format, const jpeg_decompressor *d,
                        const std::string &file) {
  if (d->output_color_space == CS_GRAYSCALE || d->output_color_space == CS_RGB) return;
  // For every other format, a CMYK image falls through to the error.
  if (format == FORMAT_PAM && d->output_color_space == CS_CMYK) return;  // four channels
  static const char *const spaces[] = {"unknown", "grayscale", "RGB", "YCbCr", "CMYK", "YCCK"};
  // The name index is the enum value itself; any value outside CS_UNKNOWN..CS_YCCK falls back to
  // the first entry.
  int space = d->output_color_space >= CS_UNKNOWN && d->output_color_space <= CS_YCCK
                  ? static_cast<int>(d->output_color_space)
                  : 0;
  throw file_error(file, kind_of(format) + " output must be grayscale or RGB (the image is " +
                             spaces[space] + ", " + std::to_string(d->output_color_components) +
                             " components)");
}

// Each side must be an integer from 1 to 65535: "1/2" gives 1 and 2, "3/2" is refused as an
// enlargement, and text with no slash is refused.
void parse_scale(const std::string &text, decompress_settings &s) {
  size_t slash = text.find('/');
  if (slash == std::string::npos)
    throw usage_error("invalid value '" + text + "' for --scale (expected M/N, such as 1/2)");
  s.scale_numerator = static_cast<uint32_t>(parse_int("--scale", text.substr(0, slash), 1, 65535));
  s.scale_denominator =
      static_cast<uint32_t>(parse_int("--scale", text.substr(slash + 1), 1, 65535));
  if (s.scale_numerator > s.scale_denominator)
    throw usage_error("--scale " + text + " would enlarge the image; only reductions (M/N at "
                      "most 1, such as 1/2) are supported");
}

// WxH+X+Y (or WxH, from the top left corner), in pixels of the scaled output.
void parse_crop(const std::string &text, decompress_settings &s) {
  // Four numbers, each of digits alone, separated by 'x', '+' and '+'.
  uint32_t v[4] = {0, 0, 0, 0};
  // separators[n - 1] is the character expected after the n-th number: 'x' after the width, then
  // '+' after the width and after x.
  const char separators[] = "x++";
  size_t pos = 0;
  int n = 0;
  bool ok = true;
  while (ok && n < 4) {
    size_t digits = 0;
    uint64_t value = 0;
    // Reading stops once the value passes DIMENSION_LIMIT, so the 64-bit accumulator cannot
    // overflow; the check below then fails.
    while (pos + digits < text.size() && std::isdigit(static_cast<unsigned char>(text[pos + digits])) &&
           value <= DIMENSION_LIMIT)
      value = value * 10 + static_cast<uint64_t>(text[pos + digits++] - '0');
    ok = digits > 0 && value <= DIMENSION_LIMIT;
    v[n++] = static_cast<uint32_t>(value);
    pos += digits;
    if (pos == text.size()) break;
    // A fourth number followed by any more text fails here because n is no longer below 4.
    ok = ok && n < 4 && text[pos] == separators[n - 1];
    pos++;
  }
  // "640x480+100+50" gives n 4 and v {640, 480, 100, 50}; "640x480" gives n 2 with x and y left at
  // 0; "640x480+100" (n 3), a trailing "+" (an empty number) and a zero width or height are all
  // refused.
  if (!ok || pos != text.size() || (n != 2 && n != 4) || v[0] == 0 || v[1] == 0)
    throw usage_error("invalid value '" + text +
                      "' for --crop (expected WxH+X+Y, such as 640x480+100+50)");
  s.crop = true;
  s.crop_width = v[0];
  s.crop_height = v[1];
  s.crop_x = v[2];
  s.crop_y = v[3];
}

// Where a transform takes each pixel from: output (x, y) of a picture made
// from a stored one of width x height (the stored dimensions).
void source_of(int transform, uint32_t width, uint32_t height, uint32_t x, uint32_t y,
               uint32_t *sx, uint32_t *sy) {
  // Example for TRANSFORM_ROT_90 with a stored picture 4 wide and 3 high: the output is 3 wide and
  // 4 high, and output (0, 0) is taken from stored (0, 2).
  switch (transform) {
    case TRANSFORM_FLIP_H: *sx = width - 1 - x; *sy = y; break;
    case TRANSFORM_FLIP_V: *sx = x; *sy = height - 1 - y; break;
    case TRANSFORM_TRANSPOSE: *sx = y; *sy = x; break;
    case TRANSFORM_TRANSVERSE: *sx = width - 1 - y; *sy = height - 1 - x; break;
    case TRANSFORM_ROT_90: *sx = y; *sy = height - 1 - x; break;
    case TRANSFORM_ROT_180: *sx = width - 1 - x; *sy = height - 1 - y; break;
    case TRANSFORM_ROT_270: *sx = width - 1 - y; *sy = x; break;
    default: *sx = x; *sy = y; break;
  }
}

// True for the four transforms whose output width is the stored height and whose output height is
// the stored width.
bool swaps_sides(int transform) {
  return transform == TRANSFORM_TRANSPOSE || transform == TRANSFORM_TRANSVERSE ||
         transform == TRANSFORM_ROT_90 || transform == TRANSFORM_ROT_270;
}

// What the written image looks like: its size, colour space and samples per
// pixel (1 for colour-map indexes).
struct image_shape {
  uint32_t width, height;
  color_space space;
  // color_components is the number of channels of a pixel's colour; components is the number of
  // samples actually stored per pixel, which is 1 when colour-map indexes are written.
  int color_components, components;
};

// The library's writers read the decompressor's output fields, at creation
// (through jpeg_calc_output_dimensions, from the image size) and while
// writing. When the tool writes another shape than the library decodes (a
// region, a turned picture, RGB from CMYK), these views show them that
// shape for the length of one call.
class creation_view {
 public:
  // Shape dimensions are multiplied by the reduction the scaling applies: with a divisor of 2, a
  // shape width of 300 becomes an image width of 600, which scales back to 300.
  creation_view(jpeg_decompressor *d, const image_shape &shape)
      : d_(d), width_(d->image_width), height_(d->image_height), space_(d->output_color_space) {
    // Image dimensions that scale to exactly the shape's.
    uint32_t divisor = static_cast<uint32_t>(BLOCK_SIZE / d->min_dct_scaled_size);
    d->image_width = shape.width * divisor;
    d->image_height = shape.height * divisor;
    d->output_color_space = shape.space;
  }
  // The stored fields are restored first, and then the output dimensions are recomputed from them,
  // so the decompressor matches the real decode again.
  ~creation_view() {
    d_->image_width = width_;
    d_->image_height = height_;
    d_->output_color_space = space_;
    jpeg_calc_output_dimensions(d_);
  }
  // Copying is refused because a copy would restore the saved fields a second time.
  creation_view(const creation_view &) = delete;
  creation_view &operator=(const creation_view &) = delete;

 private:
  jpeg_decompressor *d_;
  uint32_t width_, height_;
  color_space space_;
};

class writing_view {
 public:
  writing_view(jpeg_decompressor *d, const image_shape &shape)
      : d_(d), width_(d->output_width), height_(d->output_height), space_(d->output_color_space),
        color_components_(d->output_color_components), components_(d->output_components) {
    d->output_width = shape.width;
    d->output_height = shape.height;
    d->output_color_space = shape.space;
    d->output_color_components = shape.color_components;
    d->output_components = shape.components;
  }
  ~writing_view() {
    d_->output_width = width_;
    d_->output_height = height_;
    d_->output_color_space = space_;
    d_->output_color_components = color_components_;
    d_->output_components = components_;
  }
  writing_view(const writing_view &) = delete;
  writing_view &operator=(const writing_view &) = delete;

 private:
  jpeg_decompressor *d_;
  uint32_t width_, height_;
  color_space space_;
  int color_components_, components_;
};

image_writer *make_writer(output_format format, jpeg_decompressor *d) {
  switch (format) {
    case FORMAT_PPM:
    case FORMAT_PGM: return jinit_write_ppm(d);
    case FORMAT_BMP: return jinit_write_bmp(d, 0);
    case FORMAT_OS2_BMP: return jinit_write_bmp(d, 1);
    case FORMAT_TARGA: return jinit_write_targa(d);
    case FORMAT_GIF: return jinit_write_gif(d);
    case FORMAT_PNG:
    case FORMAT_PAM: break;
  }
  return nullptr;
}

// The written file, fed one finished row at a time.
class image_sink {
 public:
  virtual ~image_sink() = default;
  virtual void begin() = 0;
  virtual void write_row(const sample *row) = 0;
  virtual void end() = 0;
};

class library_sink : public image_sink {
 public:
  library_sink(jpeg_decompressor *d, output_format format, const image_shape &shape, FILE *file)
      : d_(d), shape_(shape) {
    // The view lasts only for the writer's creation, so the writer sizes its buffers for the
    // written shape.
    creation_view view(d, shape);
    writer_ = make_writer(format, d);
    // make_writer returns nullptr for PNG and PAM, so this sink is only built for the other
    // formats (see the choice of sink in decompress_one).
    writer_->image_file = file;
  }
  void begin() override {
    writing_view view(d_, shape_);
    writer_->begin_write(d_, writer_);
  }
  void write_row(const sample *row) override {
    // The row is copied into the writer's own buffer, width × components samples, which the
    // creation view sized for the shape.
    std::memcpy(writer_->buffer[0], row, size_t{shape_.width} * static_cast<size_t>(shape_.components));
    writing_view view(d_, shape_);
    writer_->write_rows(d_, writer_, 1);
  }
  void end() override {
    writing_view view(d_, shape_);
    writer_->end_write(d_, writer_);
  }

 private:
  jpeg_decompressor *d_;
  image_shape shape_;
  image_writer *writer_ = nullptr;
};

class png_sink : public image_sink {
 public:
  png_sink(jpeg_decompressor *d, const image_shape &shape, FILE *file, const std::string &name,
           std::vector<uint8_t> icc_profile)
      : d_(d), shape_(shape), out_(file, name), icc_(std::move(icc_profile)) {}
  void begin() override {
    // Colour-map indexes become a palette image; the colour map is final
    // once decompression has started.
    bool palette = d_->quantize_colors != 0;
    std::string space = icc_color_space(icc_);
    // An embedded profile is kept only when its colour space matches the written pixels: "RGB "
    // for three channels, and "GRAY" for unquantized gray; a quantized gray image is written as a
    // palette, and its profile is dropped.
    bool fits = shape_.color_components == 3 ? space == "RGB " : space == "GRAY" && !palette;
    out_.start(shape_.width, shape_.height, shape_.color_components,
               palette ? d_->colormap : nullptr, palette ? d_->colormap_size : 0,
               fits ? icc_ : std::vector<uint8_t>{}, d_->density_unit, d_->x_density,
               d_->y_density);
  }
  void write_row(const sample *row) override { out_.write_row(row); }
  void end() override { out_.finish(); }

 private:
  jpeg_decompressor *d_;
  image_shape shape_;
  png_output out_;
  std::vector<uint8_t> icc_;
};

// PAM (Netpbm's arbitrary map): gray, RGB or CMYK samples as they are, the
// one format written that holds four channels. Colour-map indexes are
// written as their colours; CMYK as ink amounts (0 no ink).
class pam_sink : public image_sink {
 public:
  // inverted_inks is set only for CMYK output from a file with an Adobe marker.
  pam_sink(jpeg_decompressor *d, const image_shape &shape, FILE *file, bool inverted_inks)
      : d_(d), shape_(shape), file_(file), inverted_(inverted_inks) {}
  void begin() override {
    const char *type = shape_.color_components == 4   ? "CMYK"
                       : shape_.color_components == 3 ? "RGB"
                                                      : "GRAYSCALE";
    std::fprintf(file_, "P7\nWIDTH %u\nHEIGHT %u\nDEPTH %d\nMAXVAL 255\nTUPLTYPE %s\nENDHDR\n",
                 shape_.width, shape_.height, shape_.color_components, type);
    // The row buffer holds colour channels rather than stored samples, because colour-map indexes
    // are expanded into full colours.
    row_.resize(size_t{shape_.width} * static_cast<size_t>(shape_.color_components));
  }
  void write_row(const sample *row) override {
    const size_t n = shape_.color_components;
    // Quantized colour: each index selects one entry from every channel of the colour map.
    if (shape_.components == 1 && n > 1) {
      for (uint32_t x = 0; x < shape_.width; x++)
        for (size_t c = 0; c < n; c++) row_[x * n + c] = d_->colormap[c][row[x]];
    } else if (shape_.components == 1 && d_->quantize_colors) {
      for (uint32_t x = 0; x < shape_.width; x++) row_[x] = d_->colormap[0][row[x]];
    } else {
      std::memcpy(row_.data(), row, row_.size());
      // Inverted inks are flipped so that 0 means no ink: a stored 255 is written as 0.
      if (inverted_)
        for (sample &v : row_) v = static_cast<sample>(255 - v);
    }
    std::fwrite(row_.data(), 1, row_.size(), file_);
  }
  void end() override {}

 private:
  jpeg_decompressor *d_;
  image_shape shape_;
  FILE *file_;
  bool inverted_;
  std::vector<sample> row_;
};

// CMYK samples (as the library decodes CMYK and YCCK files) to RGB or gray.
// Adobe's files store the inks inverted (0 is full ink), the usual case.
void cmyk_to_final(const sample *in, sample *out, uint32_t width, bool inverted, bool gray) {
  for (uint32_t x = 0; x < width; x++, in += 4) {
    // k and v are amounts of light, not ink: inverted values are already light, while direct ink
    // values are turned into light as 255 minus the value. For example, inverted C 255 with K 128
    // gives a channel of (255·128 + 127) / 255 = 128.
    uint32_t k = inverted ? in[3] : 255u - in[3];
    uint32_t rgb[3];
    for (int c = 0; c < 3; c++) {
      uint32_t v = inverted ? in[c] : 255u - in[c];
      rgb[c] = (v * k + 127) / 255;
    }
    if (gray) {
      // The luminance weights of YCbCr (0.299, 0.587, 0.114) in 16 bits.
      *out++ = static_cast<sample>((19595 * rgb[0] + 38470 * rgb[1] + 7471 * rgb[2] + 32768) >> 16);
    } else {
      for (int c = 0; c < 3; c++) *out++ = static_cast<sample>(rgb[c]);
    }
  }
}

int decompress_one(const file_job &job, decompress_settings s, const common_options &common,
                   output_format format) {
  // The PNG requirement is checked before the input is opened or decoded.
  if (format == FORMAT_PNG) require_png(display_name(job.output, true), true);

  input_file in(job.input);
  decompressor d(in.name(), common);
  progress_bar bar(in.name(), common.progress);
  d.messages.bar = &bar;
  bar.attach(reinterpret_cast<jpeg_common *>(d.get()));

  jpeg_stdio_src(d.get(), in.get());
  // APP2 markers are saved for jpeg_read_icc_profile, and APP1 markers for Exif; both must be
  // requested before jpeg_read_header.
  if (format == FORMAT_PNG) jpeg_save_markers(d.get(), 0xE2, 0xFFFF);
  if (s.auto_orient) jpeg_save_markers(d.get(), 0xE1, 0xFFFF);
  jpeg_read_header(d.get(), 1);
  // The pixel limit is checked from the header sizes, before any decoding.
  check_pixel_limit(in.name(), d->image_width, d->image_height, common);

  // --fast first, so that explicit choices override its parts.
  if (s.fast) {
    d->dct_method = DCT_IFAST;
    d->fancy_upsampling = 0;
    d->two_pass_quantize = 0;
    d->dither_mode = DITHER_ORDERED;
  }
  if (s.scale_denominator != 0) {
    d->scale_numerator = s.scale_numerator;
    d->scale_denominator = s.scale_denominator;
  }
  const bool gray = s.grayscale || format == FORMAT_PGM;
  // CMYK and YCCK files are decoded as CMYK and turned into RGB (or gray)
  // here, for every format but PAM, which holds the four channels.
  const bool four_channels =
      d->coded_color_space == CS_CMYK || d->coded_color_space == CS_YCCK;
  // With PAM and --grayscale, a CMYK file is still converted here, to gray.
  const bool cmyk = four_channels && (format != FORMAT_PAM || gray);
  if (four_channels) {
    if (s.colors != 0 || !s.map.empty() || format == FORMAT_GIF)
      throw file_error(in.name(), "colour quantization (GIF output, --colors, --map) is not "
                                  "supported for CMYK files; write PNG, PPM, BMP, Targa "
                                  "or PAM");
    // YCCK files are asked for as CMYK too, so every four-channel file arrives here as CMYK
    // samples.
    d->output_color_space = CS_CMYK;
  } else if (gray) {
    d->output_color_space = CS_GRAYSCALE;
  }
  if (s.colors != 0) {
    d->quantize_colors = 1;
    d->desired_colors = s.colors;
  }
  // The --dither and --dct choice indexes are cast directly to the library enums, so the choice
  // lists must keep the order of the enum values.
  if (s.dither >= 0) d->dither_mode = static_cast<dither_mode>(s.dither);
  // Ordered dithering works on a fixed colour cube only: it implies one pass.
  if (s.one_pass || s.dither == DITHER_ORDERED) d->two_pass_quantize = 0;
  if (s.dct >= 0) d->dct_method = static_cast<dct_method>(s.dct);
  if (s.no_fancy) d->fancy_upsampling = 0;
  if (s.no_smoothing) d->block_smoothing = 0;
  if (!s.map.empty()) {
    input_file map(s.map);
    // While the map file is read, messages name that file; the input's name is restored
    // afterwards.
    d.messages.file = map.name();
    read_color_map(d.get(), map.get());
    d.messages.file = in.name();
    d->quantize_colors = 1;
  }

  // The picture turned upright, as its Exif orientation says, when asked.
  int turn = TRANSFORM_NONE;
  if (s.auto_orient) {
    // Only the first Exif APP1 marker is used.
    for (jpeg_saved_marker *m = d->saved_markers; m != nullptr; m = m->next)
      if (m->marker == 0xE1 && is_exif(m->data, m->data_length)) {
        turn = orientation_transform(read_exif(m->data, m->data_length).orientation);
        break;
      }
  }

  // The region decoded, in the stored picture: a crop is given in the
  // upright one (the written picture), cut at its edges.
  jpeg_calc_output_dimensions(d.get());
  const uint32_t stored_width = d->output_width, stored_height = d->output_height;
  const bool swap = swaps_sides(turn);
  uint32_t region_x = 0, region_y = 0, region_width = stored_width, region_height = stored_height;
  // Example: stored 400×300 turned by TRANSFORM_ROT_90 is 300×400 upright; the crop 100x50+10+20
  // maps its corners to stored (20, 289) and (69, 190), which gives a region 50×100 at (20, 190)
  // and a written shape of 100×50.
  if (s.crop) {
    const uint32_t upright_width = swap ? stored_height : stored_width;
    const uint32_t upright_height = swap ? stored_width : stored_height;
    if (s.crop_x >= upright_width || s.crop_y >= upright_height)
      throw file_error(in.name(), "the crop region starts outside the " +
                                      std::to_string(upright_width) + "x" +
                                      std::to_string(upright_height) + " output");
    // A region that runs past the edge is cut to fit; only a start outside the output is refused.
    uint32_t width = std::min(s.crop_width, upright_width - s.crop_x);
    uint32_t height = std::min(s.crop_height, upright_height - s.crop_y);
    uint32_t x0, y0, x1, y1;
    source_of(turn, stored_width, stored_height, s.crop_x, s.crop_y, &x0, &y0);
    source_of(turn, stored_width, stored_height, s.crop_x + width - 1, s.crop_y + height - 1,
              &x1, &y1);
    region_x = std::min(x0, x1);
    region_y = std::min(y0, y1);
    region_width = std::max(x0, x1) - region_x + 1;
    region_height = std::max(y0, y1) - region_y + 1;
  }

  // GIF output is treated as colour-map indexes, one sample per pixel, even without --colors or
  // --map.
  const bool quantized = d->quantize_colors != 0 || format == FORMAT_GIF;
  image_shape shape;
  shape.width = swap ? region_height : region_width;
  shape.height = swap ? region_width : region_height;
  shape.space = cmyk ? (gray ? CS_GRAYSCALE : CS_RGB) : d->output_color_space;
  shape.color_components = shape.space == CS_GRAYSCALE ? 1 : shape.space == CS_CMYK ? 4 : 3;
  shape.components = quantized ? 1 : shape.color_components;
  // Four-channel files are skipped here because they are either converted to gray or RGB, or
  // written as CMYK PAM.
  if (!four_channels) check_output_holds(format, d.get(), in.name());

  output_file out(job.output);
  std::unique_ptr<image_sink> sink;
  if (format == FORMAT_PNG) {
    std::vector<uint8_t> profile;
    uint8_t *data = nullptr;
    uint32_t length = 0;
    // No profile is read for converted CMYK, since the written pixels no longer match it; the
    // library's buffer is freed after it is copied.
    if (!cmyk && jpeg_read_icc_profile(d.get(), &data, &length)) {
      profile.assign(data, data + length);
      std::free(data);
    }
    sink.reset(new png_sink(d.get(), shape, out.get(), out.name(), std::move(profile)));
  } else if (format == FORMAT_PAM) {
    sink.reset(new pam_sink(d.get(), shape, out.get(),
                            shape.space == CS_CMYK && d->seen_adobe_marker != 0));
  } else {
    // The sink is built before jpeg_start_decompress; library_sink's creation view restores the
    // real dimensions before decoding begins.
    sink.reset(new library_sink(d.get(), format, shape, out.get()));
  }

  jpeg_start_decompress(d.get());
  // Columns are cut by the library where it can (not when colours are
  // quantized: then whole rows are decoded and cut here); rows above and
  // below the region are skipped.
  uint32_t x_offset = 0, kept = d->output_width;
  // The library may widen the requested columns: x_offset and kept are updated to its own start
  // and width, and output_width then becomes kept.
  if (s.crop && !d->quantize_colors) {
    x_offset = region_x;
    kept = region_width;
    jpeg_crop_scanline(d.get(), &x_offset, &kept);
  }
  const size_t decoded_components = static_cast<size_t>(d->output_components);
  // Pixels between the library's start column and the region's start are dropped from each row: a
  // region_x of 20 with an x_offset of 16 skips 4 pixels' samples.
  const size_t skip = size_t{region_x - x_offset} * decoded_components;
  const size_t pixel = static_cast<size_t>(shape.components);
  const size_t row_bytes = size_t{region_width} * pixel;
  std::vector<sample> decoded(size_t{d->output_width} * decoded_components);
  std::vector<sample> converted(cmyk ? row_bytes : 0);
  // A turned picture needs whole columns of the region, so the entire region is held before any
  // row is written.
  std::vector<sample> stored(turn != TRANSFORM_NONE ? row_bytes * region_height : 0);
  while (d->output_scanline < region_y) jpeg_skip_scanlines(d.get(), region_y - d->output_scanline);
  sink->begin();
  for (uint32_t y = 0; y < region_height; y++) {
    sample_row p = decoded.data();
    // The call is repeated until it returns exactly one row.
    while (jpeg_read_scanlines(d.get(), &p, 1) != 1) {
    }
    const sample *row = decoded.data() + skip;
    if (cmyk) {
      cmyk_to_final(row, converted.data(), region_width, d->seen_adobe_marker != 0,
                    shape.space == CS_GRAYSCALE);
      row = converted.data();
    }
    if (turn == TRANSFORM_NONE)
      sink->write_row(row);
    else
      std::memcpy(stored.data() + row_bytes * y, row, row_bytes);
  }
  if (turn != TRANSFORM_NONE) {
    std::vector<sample> upright(size_t{shape.width} * pixel);
    for (uint32_t y = 0; y < shape.height; y++) {
      for (uint32_t x = 0; x < shape.width; x++) {
        uint32_t sx, sy;
        // The stored buffer holds only the region, so positions are mapped with the region's size
        // rather than the picture's.
        source_of(turn, region_width, region_height, x, y, &sx, &sy);
        std::memcpy(&upright[x * pixel], &stored[row_bytes * sy + sx * pixel], pixel);
      }
      sink->write_row(upright.data());
    }
  }
  sink->end();
  // The rows below the region are skipped so that jpeg_finish_decompress runs with every scanline
  // consumed.
  while (d->output_scanline < d->output_height)
    jpeg_skip_scanlines(d.get(), d->output_height - d->output_scanline);
  jpeg_finish_decompress(d.get());
  bar.done();
  d.messages.finish();
  // The output is committed only after decoding and writing have both finished without error.
  out.commit();
  // Any warning during decoding turns the exit status into EXIT_WARNINGS.
  return d.messages.warnings > 0 ? EXIT_WARNINGS : EXIT_OK;
}

}  // namespace

int decompress_command(int argc, char **argv, int first) {
  decompress_settings s;
  common_options common;
  output_options outputs;
  std::vector<option_def> defs = {
      {"format", 'f', true,
       [&](const std::string &v) { s.format = parse_choice("--format", v, format_names); }},
      {"scale", 0, true, [&](const std::string &v) { parse_scale(v, s); }},
      {"grayscale", 0, false, [&](const std::string &) { s.grayscale = true; }},
      {"colors", 0, true,
       [&](const std::string &v) { s.colors = parse_int("--colors", v, 2, 256); }},
      {"dither", 0, true,
       [&](const std::string &v) {
         s.dither = parse_choice("--dither", v, {"none", "ordered", "fs"});
       }},
      {"one-pass", 0, false, [&](const std::string &) { s.one_pass = true; }},
      {"map", 0, true, [&](const std::string &v) { s.map = v; }},
      {"dct", 0, true,
       [&](const std::string &v) { s.dct = parse_choice("--dct", v, {"int", "fast", "float"}); }},
      {"fast", 0, false, [&](const std::string &) { s.fast = true; }},
      {"no-fancy-upsampling", 0, false, [&](const std::string &) { s.no_fancy = true; }},
      {"no-block-smoothing", 0, false, [&](const std::string &) { s.no_smoothing = true; }},
      {"crop", 0, true, [&](const std::string &v) { parse_crop(v, s); }},
      {"auto-orient", 0, false, [&](const std::string &) { s.auto_orient = true; }},
  };
  add_output_options(defs, outputs);
  std::vector<std::string> operands =
      parse_command_line("decompress", argc, argv, first, defs, common);
  if (common.help) {
    print_help("decompress", stdout);
    return EXIT_OK;
  }
  // The kind written follows --format, else the name of the output.
  std::string named_output = outputs.output;
  // The second operand names the output only when there are exactly two operands and neither -o
  // nor an output directory is given.
  if (named_output.empty() && outputs.output_dir.empty() && operands.size() == 2)
    named_output = operands[1];
  // This throws for a named output with no recognised extension, before any job runs.
  output_format named_format = choose_format(s, named_output);
  const output_naming naming{"decompress", extension_of(s), kind_of(named_format)};
  std::vector<file_job> jobs = plan_jobs(operands, outputs, naming);
  // With --format, every planned output name is checked against the kind that format writes.
  if (s.format >= 0)
    for (const file_job &job : jobs)
      check_output_name(job.output, kind_of(named_format),
                        "--format " + format_names[s.format] + " writes " + kind_of(named_format));
  return run_jobs(jobs, outputs, naming, common, [&](const file_job &job) {
    // The format is chosen again for each job from its own output name.
    return decompress_one(job, s, common, choose_format(s, job.output));
  });
}

}  // namespace tool
