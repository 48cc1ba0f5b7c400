// Decompressed images written the way a command-line converter does it:
// the writer is created after the header, gets its rows from
// jpeg_read_scanlines, and its file holds exactly the samples the
// decompressor delivered.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "support/codec_helpers.h"
#include "support/image_files.h"

using namespace testing_support;

namespace {

using setup_step = std::function<void(jpeg_decompressor *)>;

// Wraps one decompressor reading one in-memory JPEG. The constructor ends after the header, the
// state in which the writers may be created. Each instance serves a single decode, so the test
// builds separate decoders for rows() and write().
struct decoder {
  error_recorder errors;
  jpeg_decompressor d;
  memory_source source;

  explicit decoder(const std::vector<uint8_t> &jpeg) : source(jpeg) {
    std::memset(&d, 0, sizeof(d));
    adapter_install_messages(&errors.handler);
    d.error_handler = &errors.handler;
    jpeg_create_decompress(&d);
    source.install(&d);
    source.pub.resync_to_restart = jpeg_resync_to_restart;
    // Passing 1 asks for a complete image header. Any other result throws std::runtime_error,
    // stopping the case before any writer is made.
    if (jpeg_read_header(&d, 1) != READ_HEADER_OK) throw std::runtime_error("no header");
  }
  ~decoder() { jpeg_destroy_decompress(&d); }

  // What jpeg_read_scanlines delivers, with no writer involved.
  image rows(const setup_step &setup) {
    // Setup runs before jpeg_start_decompress, so the colour-space, scaling and quantization
    // choices it makes still take effect.
    if (setup) setup(&d);
    jpeg_start_decompress(&d);
    image out = read_all_rows(&d);
    jpeg_finish_decompress(&d);
    return out;
  }

  // The converter's loop around a writer.
  std::vector<uint8_t> write(image_writer *(*create)(jpeg_decompressor *), const setup_step &setup) {
    if (setup) setup(&d);
    // The writer is created after the header and the setup but before the start.
    // CreationWantsAReadHeader shows that creation refuses both an unread and an already started
    // decompressor.
    image_writer *writer = create(&d);
    temp_stream file;
    writer->image_file = file.file;
    jpeg_start_decompress(&d);
    // begin_write follows jpeg_start_decompress. OutputSpacesChosenBeforeCreation shows the PPM
    // writer refusing an unsupported colour space only at this point.
    writer->begin_write(&d, writer);
    while (d.output_scanline < d.output_height) {
      // Up to buffer_rows rows go straight into the writer's own buffer. n, the number actually
      // delivered, is what the writer is told to write.
      uint32_t n = jpeg_read_scanlines(&d, writer->buffer, writer->buffer_rows);
      writer->write_rows(&d, writer, n);
    }
    // end_write runs before jpeg_finish_decompress, while the decompressor and its colormap are
    // still intact.
    writer->end_write(&d, writer);
    jpeg_finish_decompress(&d);
    return file.contents();
  }
};

// The second argument is what separates the files the test tables call BMP (0) and OS/2 BMP (1).
image_writer *bmp(jpeg_decompressor *d) { return jinit_write_bmp(d, 0); }
image_writer *os2(jpeg_decompressor *d) { return jinit_write_bmp(d, 1); }

image read_back(image_reader *(*reader)(jpeg_compressor *), const std::vector<uint8_t> &file) {
  reader_harness h(reader, file);
  return h.read_all();
}

// Repeats each gray sample three times. It matches cases where the BMP reader returns three
// components for a gray file.
image gray_to_rgb(const image &g) {
  image out;
  out.width = g.width;
  out.height = g.height;
  out.components = 3;
  for (uint8_t v : g.pixels) out.pixels.insert(out.pixels.end(), {v, v, v});
  return out;
}

// Pixels are compared byte for byte with no tolerance, because a file must hold exactly the
// samples the decompressor delivered.
void expect_same(const image &got, const image &want) {
  EXPECT_EQ(got.width, want.width);
  EXPECT_EQ(got.height, want.height);
  EXPECT_EQ(got.components, want.components);
  EXPECT_TRUE(got.pixels == want.pixels) << "pixels differ";
}

// At 45 pixels, an RGB row is 135 bytes, which is not a multiple of 4. The BMP format pads each
// row to 136 bytes.
const image photo = make_photo(45, 29, 3, 21);
const image photo_gray = make_photo(45, 29, 1, 22);

TEST(DecompressToFiles, EveryWriterHoldsTheDecodedRows) {
  const setup_step as_gray = [](jpeg_decompressor *d) { d->output_color_space = CS_GRAYSCALE; };
  const setup_step half = [](jpeg_decompressor *d) { d->scale_denominator = 2; };
  const struct {
    const char *name;
    const image &source;
    setup_step setup;
    image_writer *(*writer)(jpeg_decompressor *);
    image_reader *(*reader)(jpeg_compressor *);  // null: GIF, checked by stb only
    bool reader_gives_rgb;
  } cases[] = {
      {"PPM", photo, {}, jinit_write_ppm, jinit_read_ppm, false},
      {"PGM from colour", photo, as_gray, jinit_write_ppm, jinit_read_ppm, false},
      {"PGM", photo_gray, {}, jinit_write_ppm, jinit_read_ppm, false},
      {"PPM at half size", photo, half, jinit_write_ppm, jinit_read_ppm, false},
      {"BMP", photo, {}, bmp, jinit_read_bmp, false},
      {"BMP gray", photo_gray, {}, bmp, jinit_read_bmp, true},
      {"OS/2 BMP", photo, {}, os2, jinit_read_bmp, false},
      {"OS/2 BMP at half size", photo_gray, half, os2, jinit_read_bmp, true},
      {"Targa", photo, {}, jinit_write_targa, jinit_read_targa, false},
      {"Targa gray from colour", photo, as_gray, jinit_write_targa, jinit_read_targa, false},
      {"GIF gray", photo_gray, {}, jinit_write_gif, nullptr, false},
      {"GIF gray from colour", photo, as_gray, jinit_write_gif, nullptr, false},
  };
  // The same JPEG is decoded twice with the same setup: once without a writer to get the expected
  // rows, and once through the writer. Any difference therefore comes from the writer.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> jpeg = codec_helpers::library_encode(c.source);
    image expected = decoder(jpeg).rows(c.setup);
    std::vector<uint8_t> file = decoder(jpeg).write(c.writer, c.setup);
    if (c.reader != nullptr)
      expect_same(read_back(c.reader, file), c.reader_gives_rgb ? gray_to_rgb(expected) : expected);
    image decoded;
    std::string reason;
    // The stb decode requests the expected component count, so gray files are compared as one
    // component.
    ASSERT_TRUE(stb_decode_image(file, &decoded, expected.components, &reason)) << reason;
    expect_same(decoded, expected);
  }
}

// The writers compute the output dimensions, which only a decompressor
// between its header and its start can do.
TEST(DecompressToFiles, CreationWantsAReadHeader) {
  using maker = image_writer *(*)(jpeg_decompressor *);
  std::vector<uint8_t> jpeg = codec_helpers::library_encode(photo);
  // Each writer is tried on a decompressor with no header read, then on one already started. Both
  // must fail with code 20, and the first message parameter holds the state: D_IDLE, then
  // D_SCANNING.
  for (maker make : {jinit_write_ppm, bmp, jinit_write_targa, jinit_write_gif}) {
    {
      error_recorder errors;
      jpeg_decompressor d;
      std::memset(&d, 0, sizeof(d));
      d.error_handler = &errors.handler;
      jpeg_create_decompress(&d);
      d.output_color_space = CS_RGB;
      try {
        make(&d);
        ADD_FAILURE() << "no error";
      } catch (const codec_error &e) {
        EXPECT_EQ(e.code, 20);
        EXPECT_EQ(errors.handler.message_params.i[0], D_IDLE);
      }
      // The decompressor is destroyed after the try/catch, whichever way the creation attempt
      // ended.
      jpeg_destroy_decompress(&d);
    }
    decoder started(jpeg);
    started.d.output_color_space = CS_GRAYSCALE;
    jpeg_start_decompress(&started.d);
    try {
      make(&started.d);
      ADD_FAILURE() << "no error";
    } catch (const codec_error &e) {
      EXPECT_EQ(e.code, 20);
      EXPECT_EQ(started.errors.handler.message_params.i[0], D_SCANNING);
    }
  }
}

// Output the PPM writer cannot hold is refused when the header is due; the
// GIF writer turns colour output into one colour-mapped component.
TEST(DecompressToFiles, OutputSpacesChosenBeforeCreation) {
  std::vector<uint8_t> jpeg = codec_helpers::library_encode(photo);
  {
    decoder dec(jpeg);
    // Writer creation still succeeds with YCbCr; the error comes only from begin_write.
    dec.d.output_color_space = CS_YCBCR;
    image_writer *writer = jinit_write_ppm(&dec.d);
    temp_stream file;
    writer->image_file = file.file;
    jpeg_start_decompress(&dec.d);
    try {
      writer->begin_write(&dec.d, writer);
      ADD_FAILURE() << "no error";
    } catch (const codec_error &e) {
      EXPECT_EQ(e.code, ADAPTER_MSG_PPM_OUT_COLORSPACE);
    }
  }
  {
    decoder dec(jpeg);
    dec.d.desired_colors = 1000;
    // Creating the GIF writer alone changes the request. It turns quantization on, caps 1000
    // desired colours at 256, and leaves one output component. It also computes output_width,
    // equal to the source width of 45.
    jinit_write_gif(&dec.d);
    EXPECT_TRUE(dec.d.quantize_colors);
    EXPECT_EQ(dec.d.desired_colors, 256);
    EXPECT_EQ(dec.d.output_components, 1);
    EXPECT_EQ(dec.d.output_width, photo.width);
  }
}

// ---- Quantized output: the 8-bit palette files carry the colormap ----

// The rows of a quantized decode are indexes; the colormap is final once
// the decompressor has started.
mapped_image decode_quantized(const std::vector<uint8_t> &jpeg, const setup_step &setup) {
  decoder dec(jpeg);
  setup(&dec.d);
  mapped_image q;
  jpeg_start_decompress(&dec.d);
  // The colormap is copied after the start, when it is final. There is one row per output colour
  // component, each with colormap_size entries.
  for (int r = 0; r < dec.d.output_color_components; r++)
    q.map.emplace_back(dec.d.colormap[r], dec.d.colormap[r] + dec.d.colormap_size);
  q.indexes.width = dec.d.output_width;
  q.indexes.height = dec.d.output_height;
  q.indexes.components = 1;
  // The multiplication is done in size_t. The buffer holds one index byte per pixel.
  q.indexes.pixels.resize(size_t{q.indexes.width} * q.indexes.height);
  while (dec.d.output_scanline < dec.d.output_height) {
    // row points into the index image at the current scanline, so each call writes one row in
    // place.
    sample_row row = q.indexes.row(dec.d.output_scanline);
    jpeg_read_scanlines(&dec.d, &row, 1);
  }
  jpeg_finish_decompress(&dec.d);
  return q;
}

TEST(DecompressToFiles, QuantizedOutputCarriesTheColormap) {
  std::vector<uint8_t> jpeg = codec_helpers::library_encode(photo);
  // The lambda captures by value, so each returned setup_step stays valid after quantize returns.
  auto quantize = [](int colors, bool two_pass, bool gray) -> setup_step {
    return [=](jpeg_decompressor *d) {
      d->quantize_colors = 1;
      d->desired_colors = colors;
      d->two_pass_quantize = two_pass;
      if (gray) d->output_color_space = CS_GRAYSCALE;
    };
  };
  const struct {
    const char *name;
    setup_step setup;
    image_writer *(*writer)(jpeg_decompressor *);
    image_reader *(*reader)(jpeg_compressor *);
    bool gray;
  } cases[] = {
      {"BMP, 2-pass 200 colours", quantize(200, true, false), bmp, jinit_read_bmp, false},
      {"OS/2 BMP, 1-pass 27 colours", quantize(27, false, false), os2, jinit_read_bmp, false},
      {"BMP gray, 8 levels", quantize(8, false, true), bmp, jinit_read_bmp, true},
      {"Targa, 2-pass 100 colours", quantize(100, true, false), jinit_write_targa, jinit_read_targa, false},
      {"Targa gray, 16 levels", quantize(16, false, true), jinit_write_targa, jinit_read_targa, true},
      {"PPM, 1-pass 64 colours", quantize(64, false, false), jinit_write_ppm, jinit_read_ppm, false},
      {"PGM, 4 levels", quantize(4, false, true), jinit_write_ppm, jinit_read_ppm, true},
      {"GIF, 2-pass 256 colours", quantize(256, true, false), jinit_write_gif, nullptr, false},
      {"GIF, 1-pass 16 colours", quantize(16, false, false), jinit_write_gif, nullptr, false},
      {"GIF gray, 8 levels", quantize(8, false, true), jinit_write_gif, nullptr, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    mapped_image q = decode_quantized(jpeg, c.setup);
    // The write uses the same setup as decode_quantized, so both decodes should build the same
    // colormap and indexes.
    std::vector<uint8_t> file = decoder(jpeg).write(c.writer, c.setup);
    bool rgb_reader = c.reader == jinit_read_bmp;
    // For gray output the BMP reader still gives RGB, so only the PGM and Targa readers are
    // compared against one component.
    if (c.reader != nullptr) expect_same(read_back(c.reader, file), q.colours(c.gray && !rgb_reader ? 1 : 3));
    image decoded;
    std::string reason;
    ASSERT_TRUE(stb_decode_image(file, &decoded, 3, &reason)) << reason;
    expect_same(decoded, q.colours(3));
  }
}

// A colour-map file fixes the palette: every colour written is one of the
// file's, and an 8-bit BMP's palette starts with them in file order.
TEST(DecompressToFiles, ColourMapFromAFile) {
  std::vector<uint8_t> jpeg = codec_helpers::library_encode(photo);
  // A GIF colour table of 8 colours (flags 0x82).
  std::vector<uint8_t> map_file = {'G', 'I', 'F', '8', '7', 'a', 1, 0, 1, 0, 0x82, 0, 0};
  const uint8_t palette[8][3] = {{0, 0, 0},     {255, 255, 255}, {200, 40, 40}, {40, 200, 40},
                                 {40, 40, 200}, {128, 128, 128}, {230, 200, 90}, {90, 60, 30}};
  for (const auto &entry : palette) map_file.insert(map_file.end(), entry, entry + 3);
  decoder dec(jpeg);
  temp_stream colours(map_file);
  // The map is installed after the header and before the start, with quantize_colors set so the
  // decode uses it.
  read_color_map(&dec.d, colours.file);
  ASSERT_EQ(dec.d.colormap_size, 8);
  dec.d.quantize_colors = 1;
  std::vector<uint8_t> file = dec.write(bmp, {});
  // In a BMP file, byte 28 is the bits-per-pixel field: 14 bytes of file header plus 14 into the
  // 40-byte info header. The value 8 means a palette file.
  ASSERT_EQ(file[28], 8);
  for (int i = 0; i < 8; i++) {
    // The palette starts at byte 54, right after the two headers. Each entry is 4 bytes, stored
    // blue, green, red, then a spare byte, hence the reversed indexes.
    EXPECT_EQ(file[54 + 4 * i], palette[i][2]);
    EXPECT_EQ(file[54 + 4 * i + 1], palette[i][1]);
    EXPECT_EQ(file[54 + 4 * i + 2], palette[i][0]);
  }
  image got = read_back(jinit_read_bmp, file);
  // Every decoded pixel must equal one of the 8 file colours. The assertion stops at the first
  // that does not and reports its byte offset.
  for (size_t p = 0; p < got.pixels.size(); p += 3) {
    bool known = false;
    for (const auto &entry : palette)
      known |= got.pixels[p] == entry[0] && got.pixels[p + 1] == entry[1] && got.pixels[p + 2] == entry[2];
    ASSERT_TRUE(known) << p;
  }
}

}  // namespace
