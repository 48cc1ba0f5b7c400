/*
 * Test support for the image-file adapters. A temp_stream or temp_path holds bytes in a temporary
 * file. reader_harness runs an image_reader against a compressor record over such a stream and
 * gathers its rows into an image. writer_harness describes the output on a decompressor record,
 * feeds an image_writer one row at a time and returns what it wrote. Small helpers decode through
 * stb_image, append little-endian integers, expand colormap indexes and turn a reader's
 * codec_error into its code.
 */
#include "support/image_files.h"

#include <stb/stb_image.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

namespace testing_support {

// std::tmpfile opens a binary update file that is removed on close, so the destructor's fclose is
// its only cleanup.
temp_stream::temp_stream() : file(std::tmpfile()) {
  if (file == nullptr) throw std::runtime_error("tmpfile failed");
}

temp_stream::temp_stream(const std::vector<uint8_t> &bytes) : temp_stream() {
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::rewind(file);
}

temp_stream::~temp_stream() { std::fclose(file); }

// Flushes so buffered writes are visible, reads the whole file from the start, then clears the
// end-of-file flag and restores the saved position so later writes continue where they left off.
std::vector<uint8_t> temp_stream::contents() {
  std::fflush(file);
  long here = std::ftell(file);
  std::rewind(file);
  std::vector<uint8_t> bytes;
  int c;
  while ((c = std::getc(file)) != EOF) bytes.push_back(static_cast<uint8_t>(c));
  std::clearerr(file);
  std::fseek(file, here, SEEK_SET);
  return bytes;
}

// A random name in the system's temporary folder: test programs run side by
// side, so a per-process counter alone could collide.
temp_path::temp_path(const std::string &text) {
  static std::mt19937_64 names{std::random_device{}()};
  path = (std::filesystem::temp_directory_path() /
          ("tessera-adapter-" + std::to_string(names()) + ".txt"))
             .string();
  write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
}

temp_path::~temp_path() { std::remove(path.c_str()); }

reader_harness::reader_harness(image_reader *(*create)(jpeg_compressor *),
                               const std::vector<uint8_t> &bytes)
    : input(bytes) {
  // The record is zeroed first, so fields that nothing below sets read as zero.
  std::memset(&compressor, 0, sizeof(compressor));
  adapter_install_messages(&errors.handler);
  compressor.error_handler = &errors.handler;
  jpeg_create_compress(&compressor);
  reader = create(&compressor);
  reader->image_file = input.file;
}

reader_harness::~reader_harness() { jpeg_destroy_compress(&compressor); }

void reader_harness::begin() {
  reader->begin_read(&compressor, reader);
  // Arrays the reader requested in begin_read are realized here, before any read_rows uses them.
  compressor.memory->realize_virtual_arrays(common());
}

image reader_harness::read_rows_after_begin() {
  image out;
  out.width = compressor.image_width;
  out.height = compressor.image_height;
  out.components = compressor.input_component_count;
  out.pixels.resize(size_t{out.width} * out.height * out.components);
  size_t row_bytes = size_t{out.width} * out.components;
  uint32_t y = 0;
  while (y < out.height) {
    uint32_t n = reader->read_rows(&compressor, reader);
    // A count of zero would otherwise loop forever. Rows past the height are dropped: with height
    // 5 and four rows per call, the second call copies row 4 and ignores three.
    if (n < 1 || n > reader->buffer_rows) throw std::runtime_error("bad row count");
    for (uint32_t i = 0; i < n && y < out.height; i++, y++)
      std::memcpy(out.row(y), reader->buffer[i], row_bytes);
  }
  reader->end_read(&compressor, reader);
  return out;
}

image reader_harness::read_all() {
  begin();
  return read_rows_after_begin();
}

writer_harness::writer_harness() {
  std::memset(&decompressor, 0, sizeof(decompressor));
  adapter_install_messages(&errors.handler);
  decompressor.error_handler = &errors.handler;
  jpeg_create_decompress(&decompressor);
  decompressor.data_precision = 8;
}

writer_harness::~writer_harness() { jpeg_destroy_decompress(&decompressor); }

// Output size equals image size, so no scaling is described; output_components starts equal to the
// color count.
void writer_harness::describe(uint32_t width, uint32_t height, color_space space,
                              int color_components) {
  decompressor.image_width = width;
  decompressor.image_height = height;
  decompressor.output_width = width;
  decompressor.output_height = height;
  decompressor.output_color_space = space;
  decompressor.output_color_components = color_components;
  decompressor.output_components = color_components;
}

void writer_harness::set_colormap(const std::vector<std::vector<uint8_t>> &rows) {
  // Each inner vector is one component's map; entries comes from the first, so every row must be
  // at least that long and rows must not be empty.
  uint32_t entries = static_cast<uint32_t>(rows[0].size());
  decompressor.colormap = decompressor.memory->alloc_sample_array(
      common(), POOL_IMAGE, entries, static_cast<uint32_t>(rows.size()));
  for (size_t r = 0; r < rows.size(); r++)
    std::memcpy(decompressor.colormap[r], rows[r].data(), entries);
  decompressor.colormap_size = static_cast<int>(entries);
  decompressor.quantize_colors = 1;
}

std::vector<uint8_t> writer_harness::write_all(image_writer *writer, const image &rows) {
  writer->image_file = output.file;
  // What the decompressor's start would do before the first row.
  decompressor.memory->realize_virtual_arrays(common());
  writer->begin_write(&decompressor, writer);
  size_t row_bytes = size_t{decompressor.output_width} * decompressor.output_components;
  for (uint32_t y = 0; y < decompressor.output_height; y++) {
    // Only buffer[0] is used, since write_rows is called with one row each time.
    std::memcpy(writer->buffer[0], rows.row(y), row_bytes);
    writer->write_rows(&decompressor, writer, 1);
  }
  writer->end_write(&decompressor, writer);
  return output.contents();
}

void hand_output_dimensions(jpeg_decompressor *decompressor) {
  decompressor->output_components =
      decompressor->quantize_colors ? 1 : decompressor->output_color_components;
}

bool stb_decode_image(const std::vector<uint8_t> &bytes, image *out, int components,
                      std::string *reason) {
  int w = 0, h = 0, n = 0;
  unsigned char *pixels = stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w,
                                                &h, &n, components);
  if (pixels == nullptr) {
    if (reason != nullptr) *reason = stbi_failure_reason() ? stbi_failure_reason() : "";
    return false;
  }
  // With components 0 stb keeps the file's own count n; otherwise it converts to the count asked
  // for.
  int kept = components != 0 ? components : n;
  out->width = static_cast<uint32_t>(w);
  out->height = static_cast<uint32_t>(h);
  out->components = kept;
  out->pixels.assign(pixels, pixels + size_t(w) * h * kept);
  stbi_image_free(pixels);
  return true;
}

// Little-endian: put32(v, 0x12345678) appends 78 56 34 12.
void put16(std::vector<uint8_t> &v, uint32_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}

void put32(std::vector<uint8_t> &v, uint32_t x) {
  put16(v, x & 0xFFFF);
  put16(v, x >> 16);
}

image mapped_image::colours(int components) const {
  image out;
  out.width = indexes.width;
  out.height = indexes.height;
  out.components = components;
  for (uint8_t k : indexes.pixels)
    for (int c = 0; c < components; c++) out.pixels.push_back(map[map.size() == 1 ? 0 : c][k]);
  return out;
}

int read_error(image_reader *(*create)(jpeg_compressor *), const std::vector<uint8_t> &bytes) {
  reader_harness h(create, bytes);
  try {
    h.read_all();
  } catch (const codec_error &e) {
    // Returns the codec_error code, or 0 when the whole read succeeds.
    return e.code;
  }
  return 0;
}

}  // namespace testing_support
