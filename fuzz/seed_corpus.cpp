// Writes small seed corpora for the fuzz targets, made with our own encoder:
//   fuzz_seeds OUTPUT_FOLDER
// creates OUTPUT_FOLDER/<target>/ with a few dozen inputs per target.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "tessera/adapters.h"
#include "tessera/jpeg.h"
#include "tests/support/encode_settings.h"

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;

struct picture {
  uint32_t width, height;
  int components;
  bytes pixels;
};

picture make_picture(uint32_t width, uint32_t height, int components) {
  picture p{width, height, components, bytes(size_t{width} * height * components)};
  for (uint32_t y = 0; y < height; y++)
    for (uint32_t x = 0; x < width; x++)
      for (int c = 0; c < components; c++) {
        int v = static_cast<int>((x * (5 + c) + y * (3 + 2 * c)) % 256);
        if ((x / 4 + y / 4) % 2 == 0) v = 255 - v / 2;  // some edges for the AC coefficients
        p.pixels[(size_t{y} * width + x) * components + c] = static_cast<uint8_t>(v);
      }
  return p;
}

bytes text(const std::string &t) { return bytes(t.begin(), t.end()); }

struct encoding {
  const char *name;
  uint32_t width, height;
  int components;             // of the input: 1, 3 or 4
  color_space coded;          // CS_UNKNOWN keeps the default
  int h0, v0;                 // sampling of the first component (and K)
  bool progressive;
  bool optimize;
  uint32_t restart_interval;
  int restart_rows;
  int quality;
  bool markers;
  bool arbitrary_ids;         // three components without JFIF or Adobe clues
};

bytes encode(const encoding &e) {
  picture p = make_picture(e.width, e.height, e.components);
  codec_helpers::encode_options o;
  o.coded = e.coded;
  o.luma_h = e.h0;
  o.luma_v = e.v0;
  o.progressive = e.progressive;
  o.optimize = e.optimize;
  o.restart_interval = e.restart_interval;
  o.restart_rows = e.restart_rows;
  o.quality = e.quality;
  if (e.markers) {
    static const char exif[] = "Exif\0\0MM\0*\0\0\0\x08";
    o.markers.push_back({0xFE, text("seed comment")});
    o.markers.push_back({0xE1, bytes(exif, exif + sizeof(exif) - 1)});
  }
  jpeg_error_handler errors;
  jpeg_compressor c;
  c.error_handler = jpeg_std_error(&errors);
  jpeg_create_compress(&c);
  uint8_t *out = nullptr;
  size_t size = 0;
  jpeg_memory_dest(&c, &out, &size);
  codec_helpers::set_parameters(&c, e.width, e.height, e.components, o);
  if (e.arbitrary_ids) {
    c.write_jfif_marker = 0;
    c.write_adobe_marker = 0;
    for (int ci = 0; ci < c.component_count; ci++) c.components[ci].component_id = 40 + ci;
  }
  jpeg_start_compress(&c, 1);
  codec_helpers::write_markers(&c, o);
  codec_helpers::write_rows(&c, p.pixels.data());
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  bytes result(out, out + size);
  jpeg_memory_free(out);
  return result;
}

void write(const fs::path &path, const bytes &data) {
  FILE *f = std::fopen(path.string().c_str(), "wb");
  if (f == nullptr) {
    std::perror(path.string().c_str());
    std::exit(1);
  }
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

// An image file written by one of our writers from a decoded datastream.
// `quantize` asks for colormapped output (for the GIF writer and the
// colormapped forms of the others), `gray` for grey output.
bytes write_image(image_writer *(*make)(jpeg_decompressor *), const bytes &jpeg, bool quantize,
                  bool gray) {
  jpeg_error_handler errors;
  jpeg_decompressor d;
  d.error_handler = jpeg_std_error(&errors);
  jpeg_create_decompress(&d);
  jpeg_memory_src(&d, jpeg.data(), jpeg.size());
  jpeg_read_header(&d, 1);
  if (gray) d.output_color_space = CS_GRAYSCALE;
  if (quantize) {
    d.quantize_colors = 1;
    d.desired_colors = 32;
  }
  FILE *file = std::tmpfile();
  image_writer *writer = make(&d);
  writer->image_file = file;
  jpeg_start_decompress(&d);
  writer->begin_write(&d, writer);
  while (d.output_scanline < d.output_height) {
    uint32_t n = jpeg_read_scanlines(&d, writer->buffer, writer->buffer_rows);
    writer->write_rows(&d, writer, n);
  }
  writer->end_write(&d, writer);
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  bytes out;
  std::fflush(file);
  std::rewind(file);
  for (int c = std::getc(file); c != EOF; c = std::getc(file)) out.push_back(static_cast<uint8_t>(c));
  std::fclose(file);
  return out;
}

image_writer *bmp_windows(jpeg_decompressor *d) { return jinit_write_bmp(d, 0); }
image_writer *bmp_os2(jpeg_decompressor *d) { return jinit_write_bmp(d, 1); }

const encoding ENCODINGS[] = {
    // name         w   h  n  coded          h0 v0 prog   opt    ri rr  q   markers ids
    {"base420",     32, 24, 3, CS_UNKNOWN,   2, 2, false, false, 0, 0, 75, false, false},
    {"prog420",     32, 24, 3, CS_UNKNOWN,   2, 2, true,  false, 0, 0, 75, false, false},
    {"gray_rst",    17,  9, 1, CS_UNKNOWN,   1, 1, false, false, 1, 0, 80, false, false},
    {"opt444",      24, 16, 3, CS_UNKNOWN,   1, 1, false, true,  0, 0, 90, true,  false},
    {"prog422_rst", 40, 16, 3, CS_UNKNOWN,   2, 1, true,  false, 0, 1, 70, false, false},
    {"cmyk",        16, 16, 4, CS_UNKNOWN,   1, 1, false, false, 0, 0, 75, false, false},
    {"ycck_prog",   16, 16, 4, CS_YCCK,      2, 2, true,  true,  0, 0, 60, false, false},
    {"rgb_coded",   16,  8, 3, CS_RGB,       1, 1, false, false, 0, 0, 85, false, false},
    {"h411",        40,  8, 3, CS_UNKNOWN,   4, 1, false, false, 2, 0, 75, false, false},
    {"v440",         8, 24, 3, CS_UNKNOWN,   1, 2, true,  false, 0, 0, 75, false, false},
    {"gray_prog",   23, 31, 1, CS_UNKNOWN,   1, 1, true,  false, 3, 0, 50, true,  false},
    {"odd_ids",     13,  7, 3, CS_UNKNOWN,   2, 2, false, false, 0, 0, 75, false, true},
    {"tiny",         1,  1, 3, CS_UNKNOWN,   2, 2, true,  false, 0, 0, 95, false, false},
};

// Option prefixes of the decompression target (see decompress_fuzzer.cpp).
const uint8_t DECODE_OPTIONS[][4] = {
    {0x30, 0x06, 0x00, 0x00},  // defaults, all bytes at once
    {0xB0, 0x06, 0x00, 0x07},  // buffered image, suspending every 7 bytes
    {0x46, 0x06, 0x00, 0x10},  // raw data, fast IDCT, 1/2... rows by two
    {0x1A, 0x01, 0x00, 0xA0},  // 1/4 scale, float IDCT, grey out, small budget
    {0x33, 0x9E, 0x0E, 0x40},  // quantize two-pass with markers saved; coefficients
};

// Option prefixes of the level-comparing target (see levels_fuzzer.cpp).
const uint8_t LEVEL_OPTIONS[][2] = {
    {0x10, 0x00},  // accurate IDCT, fancy upsampling, all bytes at once
    {0x04, 0x13},  // fast IDCT, plain upsampling, suspending every 3 bytes
    {0x38, 0x20},  // float IDCT, fancy, smoothing, five rows per call
    {0x91, 0x00},  // 1/2 scale, RGB out
    {0x52, 0x30},  // 1/4 scale, grey out
    {0x13, 0x00},  // 1/8 scale
};

// Option prefixes of the partial-decoding target (see partial_fuzzer.cpp).
const uint8_t PARTIAL_OPTIONS[][5] = {
    {0x10, 0x02, 0xA3, 0x05, 0x0B},  // RGB, middle columns, 5 rows read, 11 skipped
    {0x00, 0x78, 0x00, 0x01, 0x30},  // plain upsampling, RGBA suspending, every row then 48 skipped
    {0x31, 0x0B, 0x5F, 0x02, 0x03},  // 1/2 scale, smoothing, ABGR, the right end
    {0x16, 0x31, 0xF0, 0x00, 0x07},  // 1/4 scale, fast IDCT, grey, skipping from the start
    {0x13, 0x03, 0x11, 0x10, 0x01},  // 1/8 scale, BGR, narrow columns
    {0x50, 0x08, 0x52, 0x04, 0x09},  // buffered image, BGRA, 4 rows read, 9 skipped
};

// Option records of the compression target (see compress_fuzzer.cpp),
// each followed by a little pixel data.
struct compress_seed {
  const char *name;
  std::vector<uint8_t> options;
};

const compress_seed COMPRESS_SEEDS[] = {
    {"rgb420", {15, 15, 0x04, 0x00, 75, 0x05, 0x50, 0x50, 0x00, 0, 0, 0x7F, 0}},
    {"gray", {16, 8, 0x00, 0x00, 90, 0x00, 0, 0, 0, 0, 1, 0x7F, 0}},
    {"cmyk_prog", {8, 8, 0x0C, 0x40, 60, 0x00, 0, 0, 0, 0, 0, 0x7F, 0}},
    {"ycc_raw", {31, 15, 0x28, 0x00, 80, 0x05, 0x50, 0x50, 0, 0, 0, 0x7F, 0}},
    {"abbreviated_markers", {20, 3, 0xC4, 0x20, 50, 0x01, 0x50, 0x50, 0, 0, 0x40, 0x7F, 0}},
    {"suspend_small_window", {40, 20, 0x04, 0x28, 85, 0x05, 0x50, 0x50, 0, 30, 0, 0x85, 0}},
    {"unknown4", {9, 9, 0x14, 0x06, 70, 0x00, 0, 0, 0, 0, 0, 0x7F, 0x03}},
    // Six components of unknown meaning, one sequential scan each.
    {"unknown6_script", {10, 6, 0x14, 0x86, 70, 0x00, 0, 0, 0, 0, 0, 0x7F, 0x05,
                         5,
                         0x80, 0, 0, 63, 0,
                         0x80, 1, 0, 63, 0,
                         0x80, 2, 0, 63, 0,
                         0x80, 3, 0, 63, 0,
                         0x80, 4, 0, 63, 0,
                         0x80, 5, 0, 63, 0}},
    {"linear_own_table", {7, 7, 0x04, 0x00, 0x90, 0x00, 0, 0, 0, 0, 0, 0x7F, 0x80}},
    // RGB byte orders: BGRA to 4:2:0, BGR to grey, XRGB as RGB.
    {"bgra420", {37, 17, 0x18, 0x00, 80, 0x05, 0x50, 0x50, 0, 0, 0, 0x7F, 0x06}},
    {"bgr_gray", {33, 9, 0x18, 0x01, 75, 0x00, 0, 0, 0, 0, 0, 0x7F, 0x00}},
    {"xrgb_as_rgb", {20, 12, 0x18, 0x02, 90, 0x00, 0, 0, 0, 0, 0, 0x7F, 0x03}},
    // Tables tuned for a target (the byte after the options), and a target
    // that does not exist.
    {"rgb420_psnr_tables", {15, 15, 0x04, 0x00, 75, 0x05, 0x50, 0x50, 0x00, 0, 0, 0x7F, 0, 1}},
    {"rgb_progressive_balanced_tables",
     {40, 24, 0x04, 0x60, 60, 0x05, 0x50, 0x50, 0x00, 0, 0, 0x7F, 0, 2}},
    {"unknown_target", {8, 8, 0x04, 0x00, 75, 0x05, 0x50, 0x50, 0x00, 0, 0, 0x7F, 0, 255}},
    // Rows wide enough for the vector kernels' steps, with their row ends.
    {"wide_smooth420", {199, 39, 0x04, 0x00, 80, 0x05, 0x50, 0x50, 0, 40, 0, 0x7F, 0}},
    {"wide_fast422", {230, 23, 0x04, 0x08, 90, 0x01, 0x50, 0x50, 0, 0, 0, 0x7F, 0}},
    {"wide_float444_smooth", {150, 20, 0x04, 0x10, 95, 0x00, 0x50, 0x50, 0, 25, 0, 0x7F, 0}},
    {"wide_cmyk_ycck", {120, 17, 0x0C, 0x05, 75, 0x05, 0x50, 0x50, 0x05, 0, 0, 0x7F, 0}},
    {"wide_gray_progressive", {180, 30, 0x00, 0x60, 85, 0x00, 0, 0, 0, 0, 0, 0x7F, 0}},
    // Own scan script: DC interleaved, then AC per component with a refinement.
    {"script", {12, 12, 0x04, 0x80, 75, 0x05, 0x50, 0x50, 0, 0, 0, 0x7F, 0,
                6,
                0x02, 0, 0, 0x01,   // DC of 0,1,2 (first pass, Al 1)
                0x00, 1, 63, 0x00,  // AC of 0
                0x04, 1, 63, 0x00,  // AC of 1
                0x08, 1, 63, 0x00,  // AC of 2
                0x02, 0, 0, 0x10,   // DC refinement
                0x00, 0, 0, 0x00,   // a bad scan: repeats DC of 0
                0x00, 1, 5, 0x00}},
};

// The entropy decoders' two paths: one option byte (see
// entropy_paths_fuzzer.cpp): coefficients fed a byte and seven bytes at a
// time, samples at full and 1/8 size. Two larger files give the fast path
// long runs of MCUs.
int write_entropy_seeds(const fs::path &folder) {
  const encoding larger[] = {
      {"big_base", 96, 64, 3, CS_UNKNOWN, 2, 2, false, true, 0, 0, 95, false, false},
      {"big_prog", 96, 64, 3, CS_UNKNOWN, 2, 2, true, false, 0, 0, 90, false, false},
  };
  std::vector<encoding> files(std::begin(ENCODINGS), std::end(ENCODINGS));
  files.insert(files.end(), std::begin(larger), std::end(larger));
  int written = 0;
  for (const encoding &e : files) {
    bytes jpeg = encode(e);
    for (uint8_t option : {0x00, 0x07, 0x11, 0x33}) {
      bytes input = jpeg;
      input.insert(input.begin(), option);
      write(folder / (std::string(e.name) + "_" + std::to_string(option)), input);
      written++;
    }
  }
  return written;
}

// Partial decoding: every file with each option prefix, and two larger
// ones with several iMCU rows and columns to skip and crop.
int write_partial_seeds(const fs::path &folder) {
  const encoding larger[] = {
      {"big_base_rst", 96, 64, 3, CS_UNKNOWN, 2, 2, false, false, 2, 0, 90, false, false},
      {"big_prog444", 96, 64, 3, CS_UNKNOWN, 1, 1, true, false, 0, 0, 85, false, false},
  };
  std::vector<encoding> files(std::begin(ENCODINGS), std::end(ENCODINGS));
  files.insert(files.end(), std::begin(larger), std::end(larger));
  int written = 0;
  for (const encoding &e : files) {
    bytes jpeg = encode(e);
    int variant = 0;
    for (const auto &options : PARTIAL_OPTIONS) {
      bytes input(options, options + 5);
      input.insert(input.end(), jpeg.begin(), jpeg.end());
      write(folder / (std::string(e.name) + "_" + std::to_string(variant++)), input);
      written++;
    }
  }
  return written;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
    return 2;
  }
  fs::path root(argv[1]);
  for (const char *target : {"decompress", "levels", "compress", "transform", "ppm_reader",
                             "bmp_reader", "targa_reader", "colormap", "parsers",
                             "entropy_paths", "partial"}) {
    fs::remove_all(root / target);  // no stale seeds from an older writer
    fs::create_directories(root / target);
  }
  int written = 0;

  for (const encoding &e : ENCODINGS) {
    bytes jpeg = encode(e);
    int variant = 0;
    for (const auto &options : DECODE_OPTIONS) {
      bytes input(options, options + 4);
      input.insert(input.end(), jpeg.begin(), jpeg.end());
      write(root / "decompress" / (std::string(e.name) + "_" + std::to_string(variant++)), input);
      written++;
    }
    variant = 0;
    for (const auto &options : LEVEL_OPTIONS) {
      bytes input(options, options + 2);
      input.insert(input.end(), jpeg.begin(), jpeg.end());
      write(root / "levels" / (std::string(e.name) + "_" + std::to_string(variant++)), input);
      written++;
    }
  }

  written += write_entropy_seeds(root / "entropy_paths");
  written += write_partial_seeds(root / "partial");

  // Transcoding: two option bytes (see transform_fuzzer.cpp), a few files.
  const uint8_t transform_options[][2] = {
      {0x00, 0x00}, {0x01, 0x02}, {0x0D, 0x11}, {0x16, 0x21}, {0x67, 0x00}, {0xB3, 0x05}};
  for (const encoding &e : ENCODINGS) {
    if (std::string(e.name) != "base420" && std::string(e.name) != "prog422_rst" &&
        std::string(e.name) != "gray_rst" && std::string(e.name) != "odd_ids")
      continue;
    bytes jpeg = encode(e);
    int variant = 0;
    for (const auto &options : transform_options) {
      bytes input(options, options + 2);
      input.insert(input.end(), jpeg.begin(), jpeg.end());
      write(root / "transform" / (std::string(e.name) + "_" + std::to_string(variant++)), input);
      written++;
    }
  }

  // Image files from our own writers, and a few hand-made forms they never
  // write (text PPM, 16-bit PPM, run-length Targa).
  bytes small = encode(ENCODINGS[0]);
  bytes gray = encode(ENCODINGS[2]);
  struct image_seed {
    const char *folder, *name;
    bytes data;
  };
  const image_seed image_seeds[] = {
      {"ppm_reader", "p6", write_image(jinit_write_ppm, small, false, false)},
      {"ppm_reader", "p5", write_image(jinit_write_ppm, gray, false, false)},
      {"ppm_reader", "p3_text", text("P3\n# a comment\n3 2\n255\n0 0 0 255 0 0 0 255 0\n0 0 255 9 9 9 200 100 50\n")},
      {"ppm_reader", "p2_text", text("P2 4 2 15 0 1 2 3 4 5 6 15\n")},
      {"ppm_reader", "p6_16bit", [] {
         bytes b = text("P6 2 1 1000\n");
         for (int v : {0, 999, 500, 1000, 1, 250}) { b.push_back(static_cast<uint8_t>(v >> 8)); b.push_back(static_cast<uint8_t>(v)); }
         return b;
       }()},
      {"bmp_reader", "rgb24", write_image(bmp_windows, small, false, false)},
      {"bmp_reader", "mapped8", write_image(bmp_windows, small, true, false)},
      {"bmp_reader", "gray8", write_image(bmp_windows, gray, false, false)},
      {"bmp_reader", "os2_rgb", write_image(bmp_os2, small, false, false)},
      {"bmp_reader", "os2_mapped", write_image(bmp_os2, small, true, false)},
      {"targa_reader", "rgb", write_image(jinit_write_targa, small, false, false)},
      {"targa_reader", "gray", write_image(jinit_write_targa, gray, false, false)},
      {"targa_reader", "mapped", write_image(jinit_write_targa, small, true, false)},
      {"targa_reader", "rle_rgb", [] {
         // Type 10, 4x2, 24 bits, top row first; a run of 3, a literal of 1,
         // then a literal of 4.
         bytes b = {0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 2, 0, 24, 0x20};
         bytes packets = {0x82, 10, 20, 30, 0x00, 40, 50, 60, 0x03, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
         b.insert(b.end(), packets.begin(), packets.end());
         return b;
       }()},
      {"colormap", "gif", write_image(jinit_write_gif, small, true, false)},
      {"colormap", "ppm", write_image(jinit_write_ppm, small, true, false)},
      {"parsers", "quant_tables", [] {
         bytes b = {0x0A};  // quantization-table file, scale 10
         std::string t = "# luminance\n";
         for (int i = 0; i < 64; i++) t += std::to_string(1 + i) + (i % 8 == 7 ? "\n" : " ");
         for (int i = 0; i < 64; i++) t += std::to_string(99 - i / 2) + " ";
         b.insert(b.end(), t.begin(), t.end());
         return b;
       }()},
      {"parsers", "scan_script", [] {
         bytes b = {0x01};
         std::string t = "0,1,2: 0-0, 0, 1;\n0: 1-5, 0, 2;\n2: 1-63, 0, 1;\n1: 1-63, 0, 1;\n"
                         "0: 6-63, 0, 2;\n0: 1-63, 2, 1;\n0,1,2: 0-0, 1, 0;\n2: 1-63, 1, 0;\n"
                         "1: 1-63, 1, 0;\n0: 1-63, 1, 0; # done\n";
         b.insert(b.end(), t.begin(), t.end());
         return b;
       }()},
      {"parsers", "sequential_script", [] {
         bytes b = {0x01};
         std::string t = "0;\n1 2;\n";
         b.insert(b.end(), t.begin(), t.end());
         return b;
       }()},
      {"parsers", "slots", [] {
         bytes b = {0x02};
         std::string t = "0,1,1";
         b.insert(b.end(), t.begin(), t.end());
         return b;
       }()},
      {"parsers", "factors", [] {
         bytes b = {0x03};
         std::string t = "2x1,1x1,1x1";
         b.insert(b.end(), t.begin(), t.end());
         return b;
       }()},
  };
  for (const image_seed &seed : image_seeds) {
    write(root / seed.folder / seed.name, seed.data);
    written++;
  }

  for (const compress_seed &seed : COMPRESS_SEEDS) {
    bytes input = seed.options;
    for (int i = 0; i < 96; i++) input.push_back(static_cast<uint8_t>(i * 37 + (i / 8) * 11));
    write(root / "compress" / seed.name, input);
    written++;
  }

  std::printf("%d seeds written under %s\n", written, root.string().c_str());
  return 0;
}
