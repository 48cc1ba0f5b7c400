// Whole-image compression for tests, and a reader of the marker segments
// of what it produces.
#ifndef TESSERA_TESTS_COMPRESS_COMPRESS_HELPERS_H
#define TESSERA_TESTS_COMPRESS_COMPRESS_HELPERS_H

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/test_support.h"
#include "tessera/modules.h"

namespace compress_helpers {

struct sampling_factors {
  int h, v;
};

// Everything a test may vary; the defaults give a baseline JFIF file at
// quality 75 with the library's default sampling.
struct options {
  color_space in_space = CS_RGB;
  int in_components = 3;
  bool set_coded = false;  // else the default for the input
  color_space coded = CS_YCBCR;
  int quality = 75;
  bool force_baseline = true;
  std::vector<sampling_factors> sampling;  // empty: the defaults
  bool progressive = false;                // jpeg_simple_progression
  std::vector<jpeg_scan_entry> script;     // custom script, if not empty
  bool optimize = false;
  uint32_t restart_interval = 0;
  int restart_rows = 0;
  int smoothing = 0;
  dct_method dct = DCT_ISLOW;
  uint32_t rows_per_call = 16;
};

// Owns a compression record with a throwing error handler and a memory
// destination; parameters are applied from an options record.
struct session {
  testing_support::error_recorder errors;
  testing_support::memory_destination dest;
  jpeg_compressor c{};
  std::vector<jpeg_scan_entry> script_storage;

  explicit session(size_t window = 4096) : dest(window) {
    c.error_handler = &errors.handler;
    jpeg_create_compress(&c);
    dest.install(&c);
  }
  ~session() { jpeg_destroy_compress(&c); }
  session(const session &) = delete;
  session &operator=(const session &) = delete;

  void configure(uint32_t width, uint32_t height, const options &o) {
    c.image_width = width;
    c.image_height = height;
    c.input_color_space = o.in_space;
    c.input_component_count = o.in_components;
    jpeg_set_defaults(&c);
    if (o.set_coded) jpeg_set_colorspace(&c, o.coded);
    jpeg_set_quality(&c, o.quality, o.force_baseline);
    for (size_t i = 0; i < o.sampling.size(); i++) {
      c.components[i].h_sampling = o.sampling[i].h;
      c.components[i].v_sampling = o.sampling[i].v;
    }
    if (o.progressive) jpeg_simple_progression(&c);
    if (!o.script.empty()) {
      script_storage = o.script;
      c.scan_script = script_storage.data();
      c.scan_count = static_cast<int>(script_storage.size());
    }
    c.optimize_huffman = o.optimize;
    c.restart_interval = o.restart_interval;
    c.restart_rows = o.restart_rows;
    c.smoothing_factor = o.smoothing;
    c.dct_method = o.dct;
  }

  // Writes the rows `per_call` at a time until all are accepted.
  void write_all(testing_support::image &img, uint32_t per_call) {
    std::vector<sample_row> rows(img.height);
    for (uint32_t y = 0; y < img.height; y++) rows[y] = img.row(y);
    while (c.next_scanline < img.height) {
      uint32_t n = img.height - c.next_scanline;
      if (n > per_call) n = per_call;
      jpeg_write_scanlines(&c, rows.data() + c.next_scanline, n);
    }
  }

  std::vector<uint8_t> compress(testing_support::image &img, const options &o) {
    configure(img.width, img.height, o);
    jpeg_start_compress(&c, 1);
    write_all(img, o.rows_per_call);
    jpeg_finish_compress(&c);
    return dest.data;
  }
};

inline std::vector<uint8_t> compress(testing_support::image &img, const options &o = {}) {
  session s;
  return s.compress(img, o);
}

// ---- Reading back what was written ----

struct segment {
  uint8_t marker = 0;
  size_t offset = 0;              // of the 0xFF
  std::vector<uint8_t> body;      // after the length field
  std::vector<uint8_t> entropy;   // SOS only: the coded data that follows
  int restarts = 0;               // SOS only: RSTn markers inside the data
  std::vector<int> restart_numbers;
};

// Splits a datastream into its marker segments; false when it is not a
// well-formed sequence from SOI to a final EOI.
inline bool parse_segments(const std::vector<uint8_t> &bytes, std::vector<segment> *out) {
  out->clear();
  if (bytes.size() < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8) return false;
  segment soi;
  soi.marker = 0xD8;
  out->push_back(soi);
  size_t i = 2;
  while (i + 1 < bytes.size()) {
    if (bytes[i] != 0xFF) return false;
    const uint8_t marker = bytes[i + 1];
    segment s;
    s.marker = marker;
    s.offset = i;
    if (marker == 0xD9) {
      out->push_back(s);
      return i + 2 == bytes.size();
    }
    if (i + 3 >= bytes.size()) return false;
    const size_t length = size_t(bytes[i + 2]) << 8 | bytes[i + 3];
    if (length < 2 || i + 2 + length > bytes.size()) return false;
    s.body.assign(bytes.begin() + long(i + 4), bytes.begin() + long(i + 2 + length));
    i += 2 + length;
    if (marker == 0xDA) {
      // Coded data runs to the next marker other than a stuffed 0x00 or RSTn.
      while (i < bytes.size()) {
        if (bytes[i] == 0xFF && i + 1 < bytes.size() && bytes[i + 1] != 0x00) {
          const uint8_t next = bytes[i + 1];
          if (next >= 0xD0 && next <= 0xD7) {
            s.restarts++;
            s.restart_numbers.push_back(next - 0xD0);
            s.entropy.push_back(0xFF);
            s.entropy.push_back(next);
            i += 2;
            continue;
          }
          break;
        }
        s.entropy.push_back(bytes[i]);
        i++;
      }
    }
    out->push_back(s);
  }
  return false;
}

inline std::vector<const segment *> find(const std::vector<segment> &segs, uint8_t marker) {
  std::vector<const segment *> found;
  for (const segment &s : segs)
    if (s.marker == marker) found.push_back(&s);
  return found;
}

inline const segment *frame_of(const std::vector<segment> &segs) {
  for (const segment &s : segs)
    if (s.marker >= 0xC0 && s.marker <= 0xC2) return &s;
  return nullptr;
}

inline void put16(std::vector<uint8_t> &v, size_t value) {
  v.push_back(uint8_t(value >> 8));
  v.push_back(uint8_t(value & 0xFF));
}

inline void put_segment(std::vector<uint8_t> &v, uint8_t marker, const std::vector<uint8_t> &body) {
  v.push_back(0xFF);
  v.push_back(marker);
  put16(v, body.size() + 2);
  v.insert(v.end(), body.begin(), body.end());
}

// From a sequential file whose scans each hold one component, builds a
// one-component (greyscale) datastream of component `index` alone: the
// tables in force at its scan, a frame of that component's own size, its
// scan and data. Returns an empty vector when that scan is not found.
inline std::vector<uint8_t> extract_component(const std::vector<uint8_t> &file, int index) {
  std::vector<segment> segs;
  if (!parse_segments(file, &segs)) return {};
  const segment *sof = frame_of(segs);
  if (sof == nullptr) return {};
  const std::vector<uint8_t> &f = sof->body;
  const uint32_t height = uint32_t(f[1]) << 8 | f[2], width = uint32_t(f[3]) << 8 | f[4];
  const int count = f[5];
  if (index >= count) return {};
  int hmax = 1, vmax = 1;
  for (int k = 0; k < count; k++) {
    hmax = std::max(hmax, f[7 + 3 * k] >> 4);
    vmax = std::max(vmax, f[7 + 3 * k] & 15);
  }
  const uint8_t id = f[6 + 3 * index];
  const int h = f[7 + 3 * index] >> 4, v = f[7 + 3 * index] & 15;
  const uint32_t w = (width * uint32_t(h) + uint32_t(hmax) - 1) / uint32_t(hmax);
  const uint32_t ht = (height * uint32_t(v) + uint32_t(vmax) - 1) / uint32_t(vmax);

  std::vector<uint8_t> out = {0xFF, 0xD8};
  for (const segment &s : segs) {
    if (s.marker == 0xDB) put_segment(out, s.marker, s.body);
  }
  std::vector<uint8_t> frame = {f[0]};
  put16(frame, ht);
  put16(frame, w);
  frame.insert(frame.end(), {1, id, 0x11, f[8 + 3 * index]});
  put_segment(out, sof->marker, frame);
  for (const segment &s : segs) {
    if (s.marker == 0xC4 || s.marker == 0xDD) put_segment(out, s.marker, s.body);
    if (s.marker == 0xDA && s.body[0] == 1 && s.body[1] == id) {
      put_segment(out, s.marker, s.body);
      out.insert(out.end(), s.entropy.begin(), s.entropy.end());
      out.insert(out.end(), {0xFF, 0xD9});
      return out;
    }
  }
  return {};
}

// One channel of an interleaved image, as a greyscale image.
inline testing_support::image channel(const testing_support::image &img, int c) {
  testing_support::image out;
  out.width = img.width;
  out.height = img.height;
  out.components = 1;
  out.pixels.resize(size_t(img.width) * img.height);
  for (size_t i = 0; i < out.pixels.size(); i++)
    out.pixels[i] = img.pixels[i * size_t(img.components) + size_t(c)];
  return out;
}

}  // namespace compress_helpers

#endif
