/*
 * Gives end-to-end tests of the built tessera tool a per-test scratch directory, a way to run the
 * tool through the shell with captured output, and byte-exact image, PNG, ICC, JPEG and Exif
 * inputs built without the library. SetUp must succeed before path, put, get, listing or run are
 * used, because they all build paths from dir_. A sibling "-io" directory holds the captured
 * standard streams, so listing() sees only what the test and the tool wrote. Checks on results go
 * through the stb decoder, the library's decompressor and plain byte walks over segments and
 * chunks.
 */
#include "cli/cli_harness.h"

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include <stb/stb_image.h>
#include "support/codec_helpers.h"
#include "support/image_files.h"
#include "tessera/jpeg.hpp"

namespace fs = std::filesystem;
using namespace testing_support;

namespace cli_testing {

namespace {

// Wraps the text in single quotes and turns each embedded quote into '\'' (close, escaped quote,
// reopen), so it's becomes 'it'\''s' and the shell sees one literal word.
std::string shell_quoted(const std::string &text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  return out + "'";
}

// A file that cannot be opened reads as an empty vector.
std::vector<uint8_t> slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates or truncates the file and writes the bytes unchanged.
void spill(const std::string &path, const std::vector<uint8_t> &bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

long process_id() {
#if defined(_WIN32)
  return 0;
#else
  return static_cast<long>(getpid());
#endif
}

}  // namespace

// ---- The fixture ----

void tool_test::SetUp() {
#if defined(_WIN32)
  // GTEST_SKIP returns from SetUp, so dir_ stays empty and TearDown does nothing.
  GTEST_SKIP() << "the tool is run through a POSIX shell";
#endif
  const char *tool = std::getenv("TESSERA_TOOL");
  if (tool == nullptr || !fs::exists(tool)) GTEST_SKIP() << "TESSERA_TOOL names no built tool";
  tool_ = tool;
  const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
  // Characters other than letters and digits become '-', so "Suite/Case" yields a usable directory
  // name like "Suite-Case".
  std::string name = std::string(info->test_suite_name()) + "-" + info->name();
  for (char &c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  // The process id in the name keeps concurrent test processes running the same test from sharing
  // a directory.
  dir_ = (fs::temp_directory_path() /
          ("tessera-cli-" + name + "-" + std::to_string(process_id())))
             .string();
  // Leftovers from an earlier run are removed first, so every test starts with an empty directory.
  fs::remove_all(dir_);
  fs::remove_all(dir_ + "-io");
  fs::create_directories(dir_);
  fs::create_directories(dir_ + "-io");
}

void tool_test::TearDown() {
  // Empty when SetUp skipped, so nothing is removed.
  if (dir_.empty()) return;
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
  fs::remove_all(dir_ + "-io", ignored);
}

std::string tool_test::path(const std::string &name) const { return dir_ + "/" + name; }

std::string tool_test::put(const std::string &name, const std::vector<uint8_t> &bytes) const {
  spill(path(name), bytes);
  return path(name);
}

std::string tool_test::put(const std::string &name, const std::string &text) const {
  return put(name, std::vector<uint8_t>(text.begin(), text.end()));
}

bool tool_test::exists(const std::string &name) const { return fs::exists(path(name)); }

std::vector<uint8_t> tool_test::get(const std::string &name) const {
  // Non-fatal, so the test goes on and gets an empty vector for a missing file.
  EXPECT_TRUE(exists(name)) << name;
  return slurp(path(name));
}

// Only file names, sorted, so tests can compare the directory against a fixed list.
std::vector<std::string> tool_test::listing() const {
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(dir_))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

run_result tool_test::run(const std::vector<std::string> &args,
                          const std::vector<uint8_t> *input, bool through_pipe) const {
  const std::string io = dir_ + "-io/";
  // The tool runs inside the test directory, so relative output names land where path() and
  // listing() look.
  std::string command = "cd " + shell_quoted(dir_) + " && ";
  // Without input the tool reads /dev/null and sees immediate end of file.
  std::string source = "/dev/null";
  if (input != nullptr) {
    spill(io + "stdin", *input);
    source = io + "stdin";
  }
  // Through cat the tool's standard input is a pipe rather than a seekable file.
  if (through_pipe) command += "cat " + shell_quoted(source) + " | ";
  command += shell_quoted(tool_);
  for (const auto &a : args) command += " " + shell_quoted(a);
  if (!through_pipe) command += " < " + shell_quoted(source);
  command += " > " + shell_quoted(io + "stdout") + " 2> " + shell_quoted(io + "stderr");
  // std::system runs the line in a POSIX shell and returns a wait status, not the exit code.
  int raw = std::system(command.c_str());
  run_result r;
#if !defined(_WIN32)
  // A normal exit gives its exit code; a death by signal gives 128 plus the signal number, as
  // shells report it (signal 11 gives 139); status stays -1 when system itself failed.
  if (raw != -1 && WIFEXITED(raw))
    r.status = WEXITSTATUS(raw);
  else if (raw != -1 && WIFSIGNALED(raw))
    r.status = 128 + WTERMSIG(raw);
#else
  r.status = raw;
#endif
  r.out = slurp(io + "stdout");
  std::vector<uint8_t> err = slurp(io + "stderr");
  r.err.assign(err.begin(), err.end());
  return r;
}

// ---- Image files ----

std::vector<uint8_t> ppm_file(const image &img) {
  // The pixels must be packed rows with no padding, since they are appended as they are after the
  // header.
  std::string header = std::string(img.components == 1 ? "P5" : "P6") + "\n" +
                       std::to_string(img.width) + " " + std::to_string(img.height) + "\n255\n";
  std::vector<uint8_t> f(header.begin(), header.end());
  f.insert(f.end(), img.pixels.begin(), img.pixels.end());
  return f;
}

std::vector<uint8_t> text_ppm_file(const image &img) {
  // The comment line checks that readers skip comments; each image row then goes on a line of its
  // own.
  std::string t = std::string(img.components == 1 ? "P2" : "P3") + "\n# written by a test\n" +
                  std::to_string(img.width) + " " + std::to_string(img.height) + "\n255\n";
  for (uint32_t y = 0; y < img.height; y++) {
    const uint8_t *row = img.row(y);
    for (uint32_t i = 0; i < img.width * uint32_t(img.components); i++)
      t += std::to_string(row[i]) + (i + 1 == img.width * uint32_t(img.components) ? "\n" : " ");
  }
  return std::vector<uint8_t>(t.begin(), t.end());
}

std::vector<uint8_t> bmp_file(const image &img, bool os2) {
  // Rows are padded to a multiple of four bytes: width 5 gives 15 bytes of BGR, padded to 16.
  const uint32_t row_bytes = (img.width * 3 + 3) & ~3u;
  // The 14-byte file header plus a 12-byte OS/2 core header or a 40-byte info header; this sum is
  // also the pixel data offset.
  const uint32_t header = os2 ? 14 + 12 : 14 + 40;
  std::vector<uint8_t> f = {'B', 'M'};
  put32(f, header + row_bytes * img.height);
  put32(f, 0);
  put32(f, header);
  if (os2) {
    put32(f, 12);
    put16(f, img.width);
    put16(f, img.height);
    put16(f, 1);
    put16(f, 24);
  } else {
    put32(f, 40);
    put32(f, img.width);
    put32(f, img.height);
    put16(f, 1);
    put16(f, 24);
    // Compression, image size, the two resolutions and the two colour counts, all zero.
    for (int i = 0; i < 6; i++) put32(f, 0);
  }
  // A positive height means bottom-up, so the last image row is written first.
  for (uint32_t y = img.height; y-- > 0;) {
    const uint8_t *row = img.row(y);
    for (uint32_t x = 0; x < img.width; x++) {
      const uint8_t *p = row + x * img.components;
      // Gray images are widened to three equal channels, since the file is always 24-bit.
      uint8_t r = p[0], g = img.components == 3 ? p[1] : p[0], b = img.components == 3 ? p[2] : p[0];
      f.insert(f.end(), {b, g, r});
    }
    for (uint32_t k = img.width * 3; k < row_bytes; k++) f.push_back(0);
  }
  return f;
}

std::vector<uint8_t> targa_file(const image &img) {
  // Image type 3 is uncompressed grayscale and 2 is uncompressed true colour; the zeros fill the
  // id length, the colour map fields and the origin before width and height.
  std::vector<uint8_t> f = {0, 0, uint8_t(img.components == 1 ? 3 : 2), 0, 0, 0, 0, 0,
                            0, 0, 0, 0};
  put16(f, img.width);
  put16(f, img.height);
  f.push_back(uint8_t(img.components * 8));
  f.push_back(0);  // bottom-up
  for (uint32_t y = img.height; y-- > 0;) {
    const uint8_t *row = img.row(y);
    for (uint32_t x = 0; x < img.width; x++) {
      const uint8_t *p = row + x * img.components;
      if (img.components == 1)
        f.push_back(p[0]);
      else
        f.insert(f.end(), {p[2], p[1], p[0]});
    }
  }
  return f;
}

std::vector<uint8_t> gif_header_file() {
  std::string t = "GIF89a\x10\x00\x10\x00\x80\x00\x00";
  return std::vector<uint8_t>(t.begin(), t.end());
}

// ---- PNG ----

namespace {

// Bitwise CRC-32 with the reflected polynomial PNG uses; passing an earlier result as crc
// continues that checksum across buffers.
uint32_t crc32(const uint8_t *data, size_t size, uint32_t crc = 0) {
  crc = ~crc;
  for (size_t i = 0; i < size; i++) {
    crc ^= data[i];
    for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

void put_be32(std::vector<uint8_t> &v, uint32_t x) {
  v.insert(v.end(), {uint8_t(x >> 24), uint8_t(x >> 16), uint8_t(x >> 8), uint8_t(x)});
}

// A zlib stream of stored deflate blocks.
std::vector<uint8_t> zlib_stored(const std::vector<uint8_t> &data) {
  // A zlib header for a deflate stream, followed by stored blocks of at most 65535 bytes each.
  std::vector<uint8_t> z = {0x78, 0x01};
  size_t pos = 0;
  // A do-while, so empty data still yields one final empty stored block.
  do {
    size_t n = std::min<size_t>(65535, data.size() - pos);
    bool last = pos + n == data.size();
    z.push_back(last ? 1 : 0);
    // Each stored block gives its length and the length's one's complement, both little-endian.
    z.insert(z.end(), {uint8_t(n), uint8_t(n >> 8), uint8_t(~n), uint8_t(~n >> 8)});
    z.insert(z.end(), data.begin() + long(pos), data.begin() + long(pos + n));
    pos += n;
  } while (pos < data.size());
  // The Adler-32 checksum of the uncompressed data ends the zlib stream, big-endian.
  uint32_t a = 1, b = 0;
  for (uint8_t c : data) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  put_be32(z, b << 16 | a);
  return z;
}

void chunk(std::vector<uint8_t> &file, const char *type, const std::vector<uint8_t> &data) {
  // The length counts only the data; the CRC covers type and data but not the length.
  put_be32(file, uint32_t(data.size()));
  std::vector<uint8_t> body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  file.insert(file.end(), body.begin(), body.end());
  put_be32(file, crc32(body.data(), body.size()));
}

}  // namespace

std::vector<uint8_t> png_file(const png_description &png) {
  // Channel count by PNG colour type: type 2 gives 3, type 6 gives 4; palette indexes count as one
  // channel.
  static const int channels_of[] = {1, 0, 3, 1, 2, 0, 4};
  const int channels = channels_of[png.color_type];
  const int bytes = png.depth / 8;
  std::vector<uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> header;
  put_be32(header, png.width);
  put_be32(header, png.height);
  header.insert(header.end(), {uint8_t(png.depth), uint8_t(png.color_type), 0, 0,
                               uint8_t(png.interlaced ? 1 : 0)});
  chunk(file, "IHDR", header);
  // The iCCP data is a profile name, its NUL terminator, compression method 0 and then the zlib
  // stream; the chunk order follows PNG's rule that iCCP comes before PLTE and tRNS after it.
  if (!png.icc_profile.empty()) {
    std::vector<uint8_t> data = {'I', 'C', 'C', 0, 0};
    std::vector<uint8_t> packed = zlib_stored(png.icc_profile);
    data.insert(data.end(), packed.begin(), packed.end());
    chunk(file, "iCCP", data);
  }
  if (!png.palette.empty()) chunk(file, "PLTE", png.palette);
  if (!png.transparency.empty()) chunk(file, "tRNS", png.transparency);
  // Scanlines, each after filter byte 0; interlaced: the seven passes of
  // Adam7, each a small image of its own.
  struct pass { uint32_t x0, y0, dx, dy; };
  const std::vector<pass> passes =
      png.interlaced ? std::vector<pass>{{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                         {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}}
                     : std::vector<pass>{{0, 0, 1, 1}};
  std::vector<uint8_t> raw;
  for (const pass &p : passes) {
    // A pass holding no pixels adds no scanlines: a 1x1 interlaced image has data only in the
    // first pass.
    if (p.x0 >= png.width || p.y0 >= png.height) continue;
    for (uint32_t y = p.y0; y < png.height; y += p.dy) {
      raw.push_back(0);
      for (uint32_t x = p.x0; x < png.width; x += p.dx)
        for (int c = 0; c < channels; c++) {
          // Samples are always read from the full image at (x, y), so each Adam7 pass picks its
          // own pixels out of the same sample array.
          uint16_t v = png.samples[(size_t(y) * png.width + x) * channels + c];
          // 16-bit samples are written high byte first, as PNG stores them.
          if (bytes == 2) raw.push_back(uint8_t(v >> 8));
          raw.push_back(uint8_t(v));
        }
    }
  }
  chunk(file, "IDAT", zlib_stored(raw));
  chunk(file, "IEND", {});
  return file;
}

std::vector<uint8_t> icc_profile(const std::string &space, size_t size) {
  std::vector<uint8_t> p(size);
  // Bytes from 132 onward get a filler pattern; size must be at least 132, so the 128-byte header
  // and the zero tag count after it stay intact.
  for (size_t i = 132; i < size; i++) p[i] = uint8_t(i * 7 + 3);
  // The profile size, big-endian, in the first four bytes.
  for (int i = 0; i < 4; i++) p[i] = uint8_t(size >> (24 - 8 * i));
  p[8] = 2;
  p[9] = 0x10;
  std::memcpy(&p[12], "mntr", 4);
  // The first four bytes of space become the data colour space, so space needs at least four
  // characters.
  std::memcpy(&p[16], space.data(), 4);
  std::memcpy(&p[20], "XYZ ", 4);
  std::memcpy(&p[36], "acsp", 4);
  // The D50 illuminant: 0.9642, 1.0, 0.8249 as s15Fixed16 numbers.
  const uint8_t d50[12] = {0, 0, 0xF6, 0xD6, 0, 1, 0, 0, 0, 0, 0xD3, 0x2D};
  std::memcpy(&p[68], d50, 12);
  return p;  // tag count 0 at 128
}

// ---- Reading results ----

image decode_image(const std::vector<uint8_t> &bytes) {
  image out;
  std::string reason;
  if (!stb_decode_image(bytes, &out, 0, &reason))
    ADD_FAILURE() << "the independent decoder cannot read the file: " << reason;
  return out;
}

image decode_jpeg(const std::vector<uint8_t> &bytes) {
  image out;
  if (!stb_decode(bytes, &out)) ADD_FAILURE() << "the independent decoder cannot read the JPEG";
  return out;
}

image library_decode(const std::vector<uint8_t> &bytes) {
  tessera::image decoded = tessera::decode(bytes);
  image out;
  out.width = decoded.width;
  out.height = decoded.height;
  out.components = decoded.components;
  out.pixels = decoded.pixels;
  return out;
}

std::vector<uint8_t> make_jpeg(const image &img, const jpeg_options &options) {
  codec_helpers::encode_options o;
  o.quality = options.quality;
  if (options.full_chroma) o.luma_h = o.luma_v = 1;
  o.progressive = options.progressive;
  o.restart_interval = options.restart;
  if (!options.comment.empty())
    o.markers.push_back({0xFE, std::vector<uint8_t>(options.comment.begin(), options.comment.end())});
  if (!options.app1.empty()) o.markers.push_back({0xE1, options.app1});
  return codec_helpers::library_encode(img, o);
}

std::vector<std::string> jpeg_facts::comments() const {
  std::vector<std::string> out;
  for (const auto &s : segments)
    if (s.first == 0xFE) out.emplace_back(s.second.begin(), s.second.end());
  return out;
}

bool jpeg_facts::has_segment(int marker) const {
  for (const auto &s : segments)
    if (s.first == marker) return true;
  return false;
}

jpeg_facts facts(const std::vector<uint8_t> &jpeg) {
  jpeg_facts f;
  // The frame marker: walk the length-prefixed segments before the first scan.
  for (size_t pos = 2; pos + 4 <= jpeg.size();) {
    if (jpeg[pos] != 0xFF) break;
    int m = jpeg[pos + 1];
    if (m >= 0xC0 && m <= 0xC2) {
      f.frame_marker = m;
      break;
    }
    if (m == 0xDA) break;
    // Skips the two marker bytes plus the big-endian segment length, which counts itself but not
    // the marker.
    pos += 2 + (size_t{jpeg[pos + 2]} << 8 | jpeg[pos + 3]);
  }
  error_recorder errors;
  jpeg_decompressor d;
  // The decompressor is zeroed before its error handler is set and it is created.
  std::memset(&d, 0, sizeof d);
  d.error_handler = &errors.handler;
  jpeg_create_decompress(&d);
  memory_source source(jpeg);
  source.install(&d);
  source.pub.resync_to_restart = jpeg_resync_to_restart;
  // Keeps COM and every APP0 to APP15 segment up to the largest length, so all of them show up in
  // segments in file order.
  jpeg_save_markers(&d, 0xFE, 0xFFFF);
  for (int m = 0; m < 16; m++) jpeg_save_markers(&d, 0xE0 + m, 0xFFFF);
  // Errors from reading are caught as codec_error and turn into a non-fatal test failure; f keeps
  // whatever was filled in before the error.
  try {
    jpeg_read_header(&d, 1);
    f.width = d.image_width;
    f.height = d.image_height;
    f.components = d.component_count;
    f.space = d.coded_color_space;
    for (int i = 0; i < d.component_count; i++) {
      f.ids[i] = d.components[i].component_id;
      f.h[i] = d.components[i].h_sampling;
      f.v[i] = d.components[i].v_sampling;
      f.table[i] = d.components[i].quant_table_index;
    }
    f.progressive = d.progressive_mode != 0;
    f.restart_interval = d.restart_interval;
    for (int s = 0; s < QUANT_TABLE_SLOTS; s++)
      if (d.quant_tables[s] != nullptr) {
        f.has_table[s] = true;
        std::memcpy(f.tables[s], d.quant_tables[s]->values, sizeof f.tables[s]);
      }
    f.jfif = d.seen_jfif_marker != 0;
    f.adobe = d.seen_adobe_marker != 0;
    for (jpeg_saved_marker *m = d.saved_markers; m != nullptr; m = m->next)
      f.segments.emplace_back(m->marker, std::vector<uint8_t>(m->data, m->data + m->data_length));
    jpeg_read_coefficients(&d);
    // Taken after jpeg_read_coefficients, so the count reflects the scans read with the
    // coefficients.
    f.scans = d.input_scan_number;
  } catch (const codec_error &e) {
    ADD_FAILURE() << "not a readable JPEG: " << e.what();
  }
  jpeg_destroy_decompress(&d);
  return f;
}

std::vector<uint16_t> quality_table(int quality, bool chrominance, bool force_baseline) {
  error_recorder errors;
  jpeg_compressor c;
  std::memset(&c, 0, sizeof c);
  c.error_handler = &errors.handler;
  jpeg_create_compress(&c);
  // The input colour space has to be set before jpeg_set_defaults, which picks its defaults from
  // it.
  c.input_color_space = CS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, force_baseline);
  // Slot 0 holds the luminance table and slot 1 the chrominance table.
  const jpeg_quant_table *t = c.quant_tables[chrominance ? 1 : 0];
  std::vector<uint16_t> values(t->values, t->values + BLOCK_COEFS);
  jpeg_destroy_compress(&c);
  return values;
}

// ---- Exif ----

uint32_t exif_block::read16(const std::vector<uint8_t> &copy, size_t at) const {
  // Returns 0xFFFFFFFF when the read would go past the copy's end; byte order follows big_endian.
  if (at + 2 > copy.size()) return 0xFFFFFFFF;
  return big_endian ? copy[at] << 8 | copy[at + 1] : copy[at] | copy[at + 1] << 8;
}

uint32_t exif_block::read32(const std::vector<uint8_t> &copy, size_t at) const {
  if (at + 4 > copy.size()) return 0xFFFFFFFF;
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) v |= uint32_t{copy[at + (big_endian ? 3 - i : i)]} << (8 * i);
  return v;
}

exif_block make_exif(int orientation, uint32_t width, uint32_t height, bool big_endian,
                     const std::vector<uint8_t> &thumbnail_bytes) {
  exif_block e;
  e.big_endian = big_endian;
  // TIFF offsets count from the "MM"/"II" mark, while the recorded positions count from the start
  // of data, which adds the six bytes of "Exif\0\0"; that is why each position adds 6.
  std::vector<uint8_t> t;  // the TIFF structure; offsets count from its start
  auto p16 = [&](uint32_t v) {
    if (big_endian) t.insert(t.end(), {uint8_t(v >> 8), uint8_t(v)});
    else t.insert(t.end(), {uint8_t(v), uint8_t(v >> 8)});
  };
  auto p32 = [&](uint32_t v) {
    for (int i = 0; i < 4; i++) t.push_back(uint8_t(v >> (8 * (big_endian ? 3 - i : i))));
  };
  auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    p16(tag);
    p16(type);
    p32(count);
    // A single SHORT is stored left-aligned in the four-byte value field and padded with two zero
    // bytes.
    if (type == 3 && count == 1) {
      p16(value);
      p16(0);
    } else {
      p32(value);
    }
  };
  const std::string make = std::string("Tessera") + '\0';
  const std::string model = std::string("Tessera Test Camera") + '\0';
  const std::string date = std::string("2024:05:06 07:08:09") + '\0';
  const std::string original = std::string("2023:01:02 03:04:05") + '\0';
  t.insert(t.end(), big_endian ? "MM" : "II", (big_endian ? "MM" : "II") + 2);
  p16(42);
  p32(8);
  // IFD0 at 8: five entries, then its data at 74.
  const uint32_t data0 = 8 + 2 + 5 * 12 + 4;
  // The make, model and date strings take 8, 20 and 20 bytes, so the Exif directory is at 122, its
  // data at 164, IFD1 at 184 and the thumbnail at 214.
  const uint32_t exif_ifd = data0 + uint32_t(make.size() + model.size() + date.size());
  const uint32_t exif_data = exif_ifd + 2 + 3 * 12 + 4;
  const uint32_t ifd1 = exif_data + uint32_t(original.size());
  const uint32_t thumbnail = ifd1 + 2 + 2 * 12 + 4;
  p16(5);
  entry(0x010F, 2, uint32_t(make.size()), data0);
  entry(0x0110, 2, uint32_t(model.size()), data0 + uint32_t(make.size()));
  // The entry starts at t.size(); tag, type and count take 8 bytes before the value field that the
  // tool patches.
  e.orientation_at = 6 + t.size() + 8;
  entry(0x0112, 3, 1, uint32_t(orientation));
  entry(0x0132, 2, uint32_t(date.size()), data0 + uint32_t(make.size() + model.size()));
  entry(0x8769, 4, 1, exif_ifd);
  // The next-IFD link of IFD0, which points to IFD1 and the thumbnail directory.
  e.thumbnail_link_at = 6 + t.size();
  p32(ifd1);
  t.insert(t.end(), make.begin(), make.end());
  t.insert(t.end(), model.begin(), model.end());
  t.insert(t.end(), date.begin(), date.end());
  p16(3);
  entry(0x9003, 2, uint32_t(original.size()), exif_data);
  e.pixel_width_at = 6 + t.size() + 8;
  // Width is a SHORT and height a LONG, so read16 and read32 read them back respectively.
  entry(0xA002, 3, 1, width);
  e.pixel_height_at = 6 + t.size() + 8;
  entry(0xA003, 4, 1, height);
  p32(0);
  t.insert(t.end(), original.begin(), original.end());
  p16(2);
  entry(0x0201, 4, 1, thumbnail);
  e.thumbnail_length_at = 6 + t.size() + 8;
  entry(0x0202, 4, 1, uint32_t(thumbnail_bytes.size()));
  p32(0);
  e.thumbnail_at = 6 + t.size();
  t.insert(t.end(), thumbnail_bytes.begin(), thumbnail_bytes.end());
  e.data = {'E', 'x', 'i', 'f', 0, 0};
  e.data.insert(e.data.end(), t.begin(), t.end());
  return e;
}

std::vector<uint8_t> png_icc_profile(const std::vector<uint8_t> &png) {
  for (size_t pos = 8; pos + 12 <= png.size();) {
    size_t length = size_t{png[pos]} << 24 | size_t{png[pos + 1]} << 16 | size_t{png[pos + 2]} << 8 | png[pos + 3];
    // A chunk whose declared length runs past the end stops the walk.
    if (pos + 12 + length > png.size()) break;
    if (std::memcmp(&png[pos + 4], "iCCP", 4) == 0) {
      const uint8_t *data = &png[pos + 8];
      size_t name = 0;
      while (name < length && data[name] != 0) name++;
      if (name + 2 > length) return {};
      int size = 0;
      char *profile = stbi_zlib_decode_malloc(reinterpret_cast<const char *>(data + name + 2),
                                              int(length - name - 2), &size);
      if (profile == nullptr) return {};
      std::vector<uint8_t> out(profile, profile + size);
      // stb allocates the result with malloc, so it is freed here.
      std::free(profile);
      return out;
    }
    pos += 12 + length;
  }
  return {};
}

std::vector<uint8_t> segment_data(const std::vector<uint8_t> &jpeg, int marker,
                                  const std::string &id) {
  for (size_t pos = 2; pos + 4 <= jpeg.size();) {
    if (jpeg[pos] != 0xFF || jpeg[pos + 1] == 0xDA) break;
    size_t length = size_t{jpeg[pos + 2]} << 8 | jpeg[pos + 3];
    // A length below 2 or one that runs past the file's end stops the walk, as does SOS above.
    if (length < 2 || pos + 2 + length > jpeg.size()) break;
    // The returned data starts right after the length field and includes id itself.
    if (jpeg[pos + 1] == marker && length - 2 >= id.size() &&
        std::equal(id.begin(), id.end(), jpeg.begin() + long(pos) + 4))
      return std::vector<uint8_t>(jpeg.begin() + long(pos) + 4, jpeg.begin() + long(pos + 2 + length));
    pos += 2 + length;
  }
  return {};
}

std::vector<uint8_t> with_segment(const std::vector<uint8_t> &jpeg, int marker,
                                  const std::vector<uint8_t> &data) {
  // Assumes SOI followed by one full segment; a 16-byte JFIF APP0 gives after = 20.
  size_t after = 2 + 2 + (size_t{jpeg[4]} << 8 | jpeg[5]);
  std::vector<uint8_t> out(jpeg.begin(), jpeg.begin() + long(after));
  // The new length counts its own two bytes, so a 10-byte payload is written as length 12.
  out.insert(out.end(), {0xFF, uint8_t(marker), uint8_t((data.size() + 2) >> 8),
                         uint8_t(data.size() + 2)});
  out.insert(out.end(), data.begin(), data.end());
  out.insert(out.end(), jpeg.begin() + long(after), jpeg.end());
  return out;
}

size_t distinct_colors(const image &img) {
  std::set<uint32_t> seen;
  for (size_t i = 0; i + img.components <= img.pixels.size(); i += img.components) {
    uint32_t key = 0;
    // Up to four components are packed into one key: RGB (1, 2, 3) becomes 0x010203.
    for (int c = 0; c < img.components; c++) key = key << 8 | img.pixels[i + c];
    seen.insert(key);
  }
  return seen.size();
}

image turned(const image &img, const std::string &how) {
  const bool swap = how == "rot90" || how == "rot270" || how == "transpose" || how == "transverse";
  const uint32_t W = img.width, H = img.height;
  image out;
  out.components = img.components;
  out.width = swap ? H : W;
  out.height = swap ? W : H;
  out.pixels.resize(img.pixels.size());
  // Each output pixel is pulled from its source, so every output position is written exactly once.
  for (uint32_t y = 0; y < out.height; y++)
    for (uint32_t x = 0; x < out.width; x++) {
      uint32_t sx = x, sy = y;
      // rot90 turns clockwise: for W=3, H=2 the output is 2x3 and its top-left pixel comes from
      // the source's bottom-left (0, 1). An unknown name leaves the image as it is.
      if (how == "rot90") { sx = y; sy = H - 1 - x; }
      else if (how == "rot180") { sx = W - 1 - x; sy = H - 1 - y; }
      else if (how == "rot270") { sx = W - 1 - y; sy = x; }
      else if (how == "flip-h") { sx = W - 1 - x; }
      else if (how == "flip-v") { sy = H - 1 - y; }
      else if (how == "transpose") { sx = y; sy = x; }
      else if (how == "transverse") { sx = W - 1 - y; sy = H - 1 - x; }
      std::memcpy(out.row(y) + x * out.components, img.row(sy) + sx * img.components,
                  size_t(img.components));
    }
  return out;
}

}  // namespace cli_testing
