// tessera decompress: JPEG in; PPM/PGM, BMP, Targa or GIF out.
#include <cctype>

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

void parse_scale(const std::string &text, decompress_settings &s) {
  size_t slash = text.find('/');
  if (slash == std::string::npos)
    throw usage_error("invalid value '" + text + "' for --scale (expected M/N, such as 1/2)");
  s.scale_numerator = static_cast<uint32_t>(parse_int("--scale", text.substr(0, slash), 1, 65535));
  s.scale_denominator =
      static_cast<uint32_t>(parse_int("--scale", text.substr(slash + 1), 1, 65535));
}

}  // namespace

int decompress_command(int argc, char **argv, int first) {
  decompress_settings s;
  common_options common;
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
  };
  std::vector<std::string> operands =
      parse_command_line("decompress", argc, argv, first, defs, common);
  if (common.help) {
    print_help("decompress", stdout);
    return EXIT_OK;
  }
  if (operands.size() > 2) throw usage_error("too many file names (INPUT [OUTPUT] expected)");
  std::string input_name = operands.size() > 0 ? operands[0] : "";
  std::string output_name = operands.size() > 1 ? operands[1] : "";
  output_format format = choose_format(s, output_name);

  input_file in(input_name);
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
  switch (format) {
    case FORMAT_PPM:
    case FORMAT_PGM: writer = jinit_write_ppm(d.get()); break;
    case FORMAT_BMP: writer = jinit_write_bmp(d.get(), 0); break;
    case FORMAT_OS2_BMP: writer = jinit_write_bmp(d.get(), 1); break;
    case FORMAT_TARGA: writer = jinit_write_targa(d.get()); break;
    case FORMAT_GIF: writer = jinit_write_gif(d.get()); break;
  }

  output_file out(output_name);
  writer->image_file = out.get();
  jpeg_start_decompress(d.get());
  writer->begin_write(d.get(), writer);
  while (d->output_scanline < d->output_height) {
    uint32_t rows = jpeg_read_scanlines(d.get(), writer->buffer, writer->buffer_rows);
    writer->write_rows(d.get(), writer, rows);
  }
  writer->end_write(d.get(), writer);
  jpeg_finish_decompress(d.get());
  bar.done();
  d.messages.finish();
  out.commit();
  return d.messages.warnings > 0 ? EXIT_WARNINGS : EXIT_OK;
}

}  // namespace tool
