// tessera decompress: JPEG in; PPM/PGM, BMP, Targa or GIF out.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "tool.h"

namespace tool {
namespace {

enum output_format { FORMAT_PPM, FORMAT_PGM, FORMAT_BMP, FORMAT_OS2_BMP, FORMAT_TARGA, FORMAT_GIF };

const std::vector<std::string> format_names = {"ppm", "pgm", "pnm", "bmp", "os2-bmp",
                                               "targa", "tga", "gif"};
// PNM is PPM or PGM by the image; PGM asks for grayscale output.
const output_format format_of_name[] = {FORMAT_PPM,   FORMAT_PGM,     FORMAT_PPM,
                                        FORMAT_BMP,   FORMAT_OS2_BMP, FORMAT_TARGA,
                                        FORMAT_TARGA, FORMAT_GIF};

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
};

// The output format: --format, else the output file's extension, else PPM
// for standard output.
output_format choose_format(const decompress_settings &s, const std::string &output) {
  if (s.format >= 0) return format_of_name[s.format];
  if (output.empty() || output == "-") return FORMAT_PPM;
  size_t dot = output.find_last_of('.');
  size_t slash = output.find_last_of("/\\");
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    std::string extension = output.substr(dot + 1);
    for (char &ch : extension) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (size_t i = 0; i < format_names.size(); i++)
      if (extension == format_names[i] && format_names[i] != "os2-bmp") return format_of_name[i];
  }
  throw usage_error("cannot tell the output format from the name '" + output +
                    "' (use --format ppm, bmp, os2-bmp, targa or gif)");
}

std::string kind_of(output_format format) {
  switch (format) {
    case FORMAT_PPM:
    case FORMAT_PGM: return "PPM";
    case FORMAT_BMP:
    case FORMAT_OS2_BMP: return "BMP";
    case FORMAT_TARGA: return "Targa";
    case FORMAT_GIF: return "GIF";
  }
  return "";
}

// The extension of derived output names: by --format, else PPM's.
std::string extension_of(const decompress_settings &s) {
  if (s.format < 0) return ".ppm";
  switch (format_of_name[s.format]) {
    case FORMAT_PPM: return format_names[s.format] == "pnm" ? ".pnm" : ".ppm";
    case FORMAT_PGM: return ".pgm";
    case FORMAT_BMP:
    case FORMAT_OS2_BMP: return ".bmp";
    case FORMAT_TARGA: return ".tga";
    case FORMAT_GIF: return ".gif";
  }
  return ".ppm";
}

// PPM and Targa check the colour space only when they begin writing, after
// a progressive or multi-scan file has been read whole: an image they cannot
// hold is refused here, from its header, before any image work.
void check_output_holds(output_format format, const jpeg_decompressor *d,
                        const std::string &file) {
  if (d->output_color_space == CS_GRAYSCALE || d->output_color_space == CS_RGB) return;
  static const char *const spaces[] = {"unknown", "grayscale", "RGB", "YCbCr", "CMYK", "YCCK"};
  int space = d->output_color_space >= CS_UNKNOWN && d->output_color_space <= CS_YCCK
                  ? static_cast<int>(d->output_color_space)
                  : 0;
  throw file_error(file, kind_of(format) + " output must be grayscale or RGB (the image is " +
                             spaces[space] + ", " + std::to_string(d->output_color_components) +
                             " components)");
}

void parse_scale(const std::string &text, decompress_settings &s) {
  size_t slash = text.find('/');
  if (slash == std::string::npos)
    throw usage_error("invalid value '" + text + "' for --scale (expected M/N, such as 1/2)");
  s.scale_numerator = static_cast<uint32_t>(parse_int("--scale", text.substr(0, slash), 1, 65535));
  s.scale_denominator =
      static_cast<uint32_t>(parse_int("--scale", text.substr(slash + 1), 1, 65535));
}

// WxH+X+Y (or WxH, from the top left corner), in pixels of the scaled output.
void parse_crop(const std::string &text, decompress_settings &s) {
  // Four numbers, each of digits alone, separated by 'x', '+' and '+'.
  uint32_t v[4] = {0, 0, 0, 0};
  const char separators[] = "x++";
  size_t pos = 0;
  int n = 0;
  bool ok = true;
  while (ok && n < 4) {
    size_t digits = 0;
    uint64_t value = 0;
    while (pos + digits < text.size() && std::isdigit(static_cast<unsigned char>(text[pos + digits])) &&
           value <= DIMENSION_LIMIT)
      value = value * 10 + static_cast<uint64_t>(text[pos + digits++] - '0');
    ok = digits > 0 && value <= DIMENSION_LIMIT;
    v[n++] = static_cast<uint32_t>(value);
    pos += digits;
    if (pos == text.size()) break;
    ok = ok && n < 4 && text[pos] == separators[n - 1];
    pos++;
  }
  if (!ok || pos != text.size() || (n != 2 && n != 4) || v[0] == 0 || v[1] == 0)
    throw usage_error("invalid value '" + text +
                      "' for --crop (expected WxH+X+Y, such as 640x480+100+50)");
  s.crop = true;
  s.crop_width = v[0];
  s.crop_height = v[1];
  s.crop_x = v[2];
  s.crop_y = v[3];
}

// The writers size themselves from the output dimensions when they are
// created and read them again while writing. For a crop they must see the
// region's size: at creation through image dimensions that scale to it,
// while writing through the output fields, each restored afterwards.
class region_view {
 public:
  region_view(jpeg_decompressor *d, uint32_t width, uint32_t height, bool scaled_image)
      : d_(d), scaled_image_(scaled_image) {
    if (scaled_image_) {
      saved_width_ = d->image_width;
      saved_height_ = d->image_height;
      uint32_t divisor = static_cast<uint32_t>(BLOCK_SIZE / d->min_dct_scaled_size);
      d->image_width = width * divisor;
      d->image_height = height * divisor;
    } else {
      saved_width_ = d->output_width;
      saved_height_ = d->output_height;
      d->output_width = width;
      d->output_height = height;
    }
  }
  ~region_view() {
    if (scaled_image_) {
      d_->image_width = saved_width_;
      d_->image_height = saved_height_;
    } else {
      d_->output_width = saved_width_;
      d_->output_height = saved_height_;
    }
  }
  region_view(const region_view &) = delete;
  region_view &operator=(const region_view &) = delete;

 private:
  jpeg_decompressor *d_;
  bool scaled_image_;
  uint32_t saved_width_, saved_height_;
};

image_writer *make_writer(output_format format, jpeg_decompressor *d) {
  switch (format) {
    case FORMAT_PPM:
    case FORMAT_PGM: return jinit_write_ppm(d);
    case FORMAT_BMP: return jinit_write_bmp(d, 0);
    case FORMAT_OS2_BMP: return jinit_write_bmp(d, 1);
    case FORMAT_TARGA: return jinit_write_targa(d);
    case FORMAT_GIF: return jinit_write_gif(d);
  }
  return nullptr;
}

// Decodes and writes the crop region only: rows above it skipped, columns
// cut by the library where it can (not when colours are quantized: then
// whole rows are decoded and cut here), rows below skipped.
void write_region(jpeg_decompressor *d, image_writer *writer, const decompress_settings &s) {
  uint32_t x_offset = 0, kept = d->output_width;
  if (!d->quantize_colors) {
    x_offset = s.crop_x;
    kept = s.crop_width;
    jpeg_crop_scanline(d, &x_offset, &kept);
  }
  size_t components = static_cast<size_t>(d->output_components);
  size_t skip = size_t{s.crop_x - x_offset} * components;
  std::vector<sample> row(size_t{d->output_width} * components);
  while (d->output_scanline < s.crop_y) jpeg_skip_scanlines(d, s.crop_y - d->output_scanline);
  {
    region_view view(d, s.crop_width, s.crop_height, false);
    writer->begin_write(d, writer);
  }
  for (uint32_t y = 0; y < s.crop_height; y++) {
    sample_row p = row.data();
    while (jpeg_read_scanlines(d, &p, 1) != 1) {
    }
    std::memcpy(writer->buffer[0], row.data() + skip, size_t{s.crop_width} * components);
    region_view view(d, s.crop_width, s.crop_height, false);
    writer->write_rows(d, writer, 1);
  }
  {
    region_view view(d, s.crop_width, s.crop_height, false);
    writer->end_write(d, writer);
  }
  while (d->output_scanline < d->output_height)
    jpeg_skip_scanlines(d, d->output_height - d->output_scanline);
}

int decompress_one(const file_job &job, decompress_settings s, const common_options &common,
                   output_format format) {
  input_file in(job.input);
  decompressor d(in.name(), common);
  progress_bar bar(in.name(), common.progress);
  d.messages.bar = &bar;
  bar.attach(reinterpret_cast<jpeg_common *>(d.get()));

  jpeg_stdio_src(d.get(), in.get());
  jpeg_read_header(d.get(), 1);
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
  if (s.grayscale || format == FORMAT_PGM) d->output_color_space = CS_GRAYSCALE;
  if (s.colors != 0) {
    d->quantize_colors = 1;
    d->desired_colors = s.colors;
  }
  if (s.dither >= 0) d->dither_mode = static_cast<dither_mode>(s.dither);
  if (s.one_pass) d->two_pass_quantize = 0;
  if (s.dct >= 0) d->dct_method = static_cast<dct_method>(s.dct);
  if (s.no_fancy) d->fancy_upsampling = 0;
  if (s.no_smoothing) d->block_smoothing = 0;
  if (!s.map.empty()) {
    input_file map(s.map);
    d.messages.file = map.name();
    read_color_map(d.get(), map.get());
    d.messages.file = in.name();
    d->quantize_colors = 1;
  }

  image_writer *writer = nullptr;
  if (s.crop) {
    // The region is cut at the image's edges; it must start inside.
    jpeg_calc_output_dimensions(d.get());
    if (s.crop_x >= d->output_width || s.crop_y >= d->output_height)
      throw file_error(in.name(), "the crop region starts outside the " +
                                      std::to_string(d->output_width) + "x" +
                                      std::to_string(d->output_height) + " output");
    s.crop_width = std::min(s.crop_width, d->output_width - s.crop_x);
    s.crop_height = std::min(s.crop_height, d->output_height - s.crop_y);
    region_view view(d.get(), s.crop_width, s.crop_height, true);
    writer = make_writer(format, d.get());
  } else {
    writer = make_writer(format, d.get());
  }
  check_output_holds(format, d.get(), in.name());

  output_file out(job.output);
  writer->image_file = out.get();
  jpeg_start_decompress(d.get());
  if (s.crop) {
    write_region(d.get(), writer, s);
  } else {
    writer->begin_write(d.get(), writer);
    while (d->output_scanline < d->output_height) {
      uint32_t rows = jpeg_read_scanlines(d.get(), writer->buffer, writer->buffer_rows);
      writer->write_rows(d.get(), writer, rows);
    }
    writer->end_write(d.get(), writer);
  }
  jpeg_finish_decompress(d.get());
  bar.done();
  d.messages.finish();
  out.commit();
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
  if (named_output.empty() && outputs.output_dir.empty() && operands.size() == 2)
    named_output = operands[1];
  output_format named_format = choose_format(s, named_output);
  const output_naming naming{"decompress", extension_of(s), kind_of(named_format)};
  std::vector<file_job> jobs = plan_jobs(operands, outputs, naming);
  if (s.format >= 0)
    for (const file_job &job : jobs)
      check_output_name(job.output, kind_of(named_format),
                        "--format " + format_names[s.format] + " writes " + kind_of(named_format));
  return run_jobs(jobs, outputs, naming, common, [&](const file_job &job) {
    return decompress_one(job, s, common, choose_format(s, job.output));
  });
}

}  // namespace tool
