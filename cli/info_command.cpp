// tessera info: what a JPEG file holds, read without decoding its pixels.
//
// The library reads the header (size, components, tables, JFIF and Adobe
// fields); a walk over the segments of the file adds what the header read
// does not keep: the frame type, the number of scans and every APPn and COM
// segment with its offset.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>

#include "exif.h"
#include "tool.h"

namespace tool {
namespace {

// ---- The segment walk ----

// What either view shows of an APPn or COM segment: the rest is counted,
// not kept, so no segment and no number of them costs more memory.
constexpr size_t KEPT_BYTES = 256;
constexpr size_t COMMENT_SHOWN = 200;
constexpr size_t IDENTIFIER_SHOWN = 40;
// The text view lists this many segments and counts the others.
constexpr size_t LISTED_SEGMENTS = 1000;

struct segment {
  int marker;
  uint64_t offset;  // of the 0xFF byte
  size_t length;    // the length field: data bytes + 2
  std::vector<uint8_t> data;  // the first KEPT_BYTES at most
};

bool is_frame_marker(int m) {
  return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

bool is_text_segment(int m) { return (m >= 0xE0 && m <= 0xEF) || m == 0xFE; }

// ---- Metadata: Exif fields and the ICC profile ----

// Gathered segment by segment as the walk meets them.
struct metadata {
  bool exif = false;
  exif_fields fields;
  int icc_segments = 0;
  bool icc_valid = false;
  size_t icc_size = 0;

  // An APPn segment: `data` is all of an APP1 (Exif is read from it) and at
  // least the first bytes of the others; `data_length` is its whole size.
  void add(int marker, const std::vector<uint8_t> &data, size_t data_length) {
    if (marker == 0xE1 && !exif && is_exif(data.data(), data.size())) {
      exif = true;
      fields = read_exif(data.data(), data.size());
    }
    // An ICC profile is carried by APP2 segments of "ICC_PROFILE\0", a
    // sequence number and a count; it is whole when the numbers run from 1
    // to the count.
    static const char icc_id[] = "ICC_PROFILE";
    if (marker != 0xE2 || data.size() < 14 || std::memcmp(data.data(), icc_id, 12) != 0) return;
    icc_segments++;
    int number = data[12], total = data[13];
    if (icc_count_ < 0) icc_count_ = total;
    if (total != icc_count_ || number < 1 || number > total || icc_seen_[number])
      icc_consistent_ = false;
    icc_seen_[number] = true;
    icc_size += data_length - 14;
    icc_valid = icc_consistent_ && icc_segments == icc_count_;
  }

 private:
  int icc_count_ = -1;
  bool icc_consistent_ = true;
  bool icc_seen_[256] = {};
};

// Reads the datastream as it arrives, a byte at a time, holding at most one
// segment: the frame and tables before the first scan (what the header of a
// file the library cannot decode is described from), each APPn and COM
// segment (passed on as soon as it ends), the scans, and how the file ends.
class segment_walker {
 public:
  std::function<void(const segment &)> on_segment;

  int frame_marker = -1;  // SOF0..SOF15
  int precision = 0;
  uint32_t width = 0, height = 0;
  struct component {
    int id, h, v, table;
  };
  std::vector<component> components;
  bool hierarchical = false;  // a DHP segment
  int scans = 0;
  uint32_t restart_interval = 0;
  bool has_table[QUANT_TABLE_SLOTS] = {};
  int table_precision[QUANT_TABLE_SLOTS] = {-1, -1, -1, -1};  // before the first scan
  uint16_t tables[QUANT_TABLE_SLOTS][BLOCK_COEFS] = {};      // natural order
  bool jfif = false, adobe = false;
  int jfif_major = 0, jfif_minor = 0, density_unit = 0, x_density = 0, y_density = 0;
  int adobe_transform = 0;
  bool end_seen = false;
  uint64_t bytes = 0;
  std::vector<std::string> problems;
  metadata meta;

  void feed(const uint8_t *data, size_t count) {
    for (size_t i = 0; i < count; i++) step(data[i]);
  }

  void finish() {
    if (state_ == STOPPED) return;
    if (!end_seen) problems.push_back("the file ends before its end-of-image marker");
    if (stray_ > 0) problems.push_back(std::to_string(stray_) + " stray bytes between segments");
  }

  // Why the library cannot decode the file, or empty.
  std::string undecodable() const {
    if (hierarchical || (frame_marker >= 0xC5 && frame_marker <= 0xC7) || frame_marker >= 0xCD)
      return "hierarchical process";
    if (frame_marker == 0xC3 || frame_marker == 0xCB) return "lossless process";
    if (frame_marker >= 0xC9) return "arithmetic coding";
    if (frame_marker >= 0 && precision != 8) return std::to_string(precision) + "-bit samples";
    return "";
  }

 private:
  enum walk_state { FIRST, SECOND, BETWEEN, MARKER, LENGTH_HIGH, LENGTH_LOW, DATA, ENTROPY,
                    ENTROPY_FF, DONE, STOPPED };
  walk_state state_ = FIRST;
  int marker_ = 0;
  uint64_t marker_offset_ = 0;
  size_t length_ = 0, remaining_ = 0, keep_ = 0;
  uint64_t stray_ = 0;
  std::vector<uint8_t> data_;

  void step(uint8_t b) {
    const uint64_t position = bytes++;
    switch (state_) {
      case FIRST: state_ = b == 0xFF ? SECOND : STOPPED; break;
      case SECOND: state_ = b == 0xD8 ? BETWEEN : STOPPED; break;
      case BETWEEN:
        if (b == 0xFF) {
          marker_offset_ = position;
          state_ = MARKER;
        } else {
          stray_++;
        }
        break;
      case MARKER:
      case ENTROPY_FF:
        if (b == 0xFF) {
          marker_offset_ = position;  // fill bytes: the last one starts the marker
        } else if (state_ == ENTROPY_FF && (b == 0 || (b >= 0xD0 && b <= 0xD7))) {
          state_ = ENTROPY;  // stuffed zero or restart marker: still entropy-coded data
        } else {
          begin_marker(b);
        }
        break;
      case LENGTH_HIGH:
        length_ = size_t{b} << 8;
        state_ = LENGTH_LOW;
        break;
      case LENGTH_LOW:
        length_ |= b;
        if (length_ < 2) {
          problems.push_back("segment with an invalid length at offset " +
                             std::to_string(marker_offset_));
          state_ = STOPPED;
          break;
        }
        remaining_ = length_ - 2;
        keep_ = marker_ == 0xE1 || is_frame_marker(marker_) || marker_ == 0xDB ||
                        marker_ == 0xDD || marker_ == 0xDE
                    ? remaining_
                : is_text_segment(marker_) ? KEPT_BYTES
                                           : 0;
        data_.clear();
        state_ = DATA;
        if (remaining_ == 0) end_segment();
        break;
      case DATA:
        if (data_.size() < keep_) data_.push_back(b);
        if (--remaining_ == 0) end_segment();
        break;
      case ENTROPY:
        if (b == 0xFF) {
          marker_offset_ = position;
          state_ = ENTROPY_FF;
        }
        break;
      case DONE:
      case STOPPED: break;
    }
  }

  void begin_marker(int m) {
    marker_ = m;
    if (m == 0xD9) {
      end_seen = true;
      state_ = DONE;
    } else if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      state_ = BETWEEN;  // no length field
    } else if (m == 0x00) {
      stray_ += 2;
      state_ = BETWEEN;
    } else {
      state_ = LENGTH_HIGH;
    }
  }

  // Every length and count is checked against the bytes the segment has.
  void end_segment() {
    const int m = marker_;
    const std::vector<uint8_t> &d = data_;
    if (is_text_segment(m)) {
      if (m == 0xE0 && d.size() >= 14 && std::memcmp(d.data(), "JFIF\0", 5) == 0) {
        jfif = true;
        jfif_major = d[5];
        jfif_minor = d[6];
        density_unit = d[7];
        x_density = d[8] << 8 | d[9];
        y_density = d[10] << 8 | d[11];
      } else if (m == 0xEE && d.size() >= 12 && std::memcmp(d.data(), "Adobe", 5) == 0) {
        adobe = true;
        adobe_transform = d[11];
      }
      meta.add(m, d, length_ - 2);
      if (d.size() > KEPT_BYTES) data_.resize(KEPT_BYTES);
      if (on_segment) on_segment(segment{m, marker_offset_, length_, data_});
    } else if (is_frame_marker(m) && frame_marker < 0) {
      frame_marker = m;
      if (d.size() >= 6) {
        precision = d[0];
        height = uint32_t{d[1]} << 8 | d[2];
        width = uint32_t{d[3]} << 8 | d[4];
        for (size_t k = 6; k + 3 <= d.size() && components.size() < d[5]; k += 3)
          components.push_back({d[k], d[k + 1] >> 4, d[k + 1] & 15, d[k + 2]});
      }
    } else if (m == 0xDB && scans == 0) {
      for (size_t k = 0; k < d.size();) {
        int table_bits = d[k] >> 4, slot = d[k] & 15;
        size_t size = table_bits ? 128 : 64;
        if (k + 1 + size > d.size()) break;
        if (slot < QUANT_TABLE_SLOTS) {
          has_table[slot] = true;
          table_precision[slot] = table_bits ? 16 : 8;
          for (int i = 0; i < BLOCK_COEFS; i++) {
            const uint8_t *v = &d[k + 1 + (table_bits ? 2 * i : i)];
            tables[slot][zigzag_to_natural[i]] =
                static_cast<uint16_t>(table_bits ? v[0] << 8 | v[1] : v[0]);
          }
        }
        k += 1 + size;
      }
    } else if (m == 0xDD && d.size() >= 2 && scans == 0) {
      restart_interval = uint32_t{d[0]} << 8 | d[1];
    } else if (m == 0xDE) {
      hierarchical = true;
    }
    data_.clear();
    if (m == 0xDA) {
      scans++;
      state_ = ENTROPY;  // entropy-coded data runs to the next marker
    } else {
      state_ = BETWEEN;
    }
  }
};

// The library reads the header through this source; every byte it is
// given is walked as well, and the walk goes on to the end of the input
// after the library has stopped at the first scan.
struct walking_source {
  jpeg_source pub;  // must stay first: the library sees this
  FILE *file;
  std::string name;
  segment_walker *walker;
  uint8_t buffer[65536];

  size_t read_more() {
    size_t n = std::fread(buffer, 1, sizeof buffer, file);
    if (n == 0 && std::ferror(file)) throw file_error(name, std::strerror(errno));
    walker->feed(buffer, n);
    return n;
  }

  static walking_source *of(jpeg_decompressor *d) {
    return reinterpret_cast<walking_source *>(d->source);
  }
  static void open_input(jpeg_decompressor *) {}
  static jbool refill(jpeg_decompressor *d) {
    walking_source *src = of(d);
    size_t n = src->read_more();
    if (n == 0) {
      if (src->walker->bytes == 0) throw file_error(src->name, "Empty input file");
      // The end of the input ends the datastream for the library.
      src->buffer[0] = 0xFF;
      src->buffer[1] = 0xD9;
      n = 2;
    }
    src->pub.next_byte = src->buffer;
    src->pub.bytes_left = n;
    return 1;
  }
  static void skip_bytes(jpeg_decompressor *d, int64_t count) {
    walking_source *src = of(d);
    while (count > 0 && static_cast<uint64_t>(count) > src->pub.bytes_left) {
      count -= static_cast<int64_t>(src->pub.bytes_left);
      refill(d);
    }
    if (count <= 0) return;
    src->pub.next_byte += count;
    src->pub.bytes_left -= static_cast<size_t>(count);
  }
  static void close_input(jpeg_decompressor *) {}

  walking_source(FILE *f, const std::string &file_name, segment_walker *w)
      : pub{}, file(f), name(file_name), walker(w) {
    pub.open_input = open_input;
    pub.refill = refill;
    pub.skip_bytes = skip_bytes;
    pub.resync_to_restart = jpeg_resync_to_restart;
    pub.close_input = close_input;
  }
  // The rest of the input, through the walk only.
  void drain() {
    while (read_more() > 0) {
    }
  }
};

// ---- Quality estimate ----

struct standard_tables {
  uint32_t luminance[BLOCK_COEFS];
  uint32_t chrominance[BLOCK_COEFS];
};

// The library's standard tables, installed unscaled (scale factor 100).
standard_tables load_standard_tables(const common_options &common) {
  compressor c("", common);
  c->input_color_space = CS_RGB;
  jpeg_set_defaults(c.get());
  jpeg_set_linear_quality(c.get(), 100, 0);
  standard_tables t;
  for (int i = 0; i < BLOCK_COEFS; i++) {
    t.luminance[i] = c->quant_tables[0]->values[i];
    t.chrominance[i] = c->quant_tables[1]->values[i];
  }
  return t;
}

struct quality_estimate {
  int quality = 0;
  bool exact = false;
  bool close = false;  // within a few percent of a scaled standard table
};

// The quality setting whose scaled standard table is nearest to the table,
// as written or transposed (a lossless rotation transposes the tables).
quality_estimate estimate_quality(const uint16_t *values, const uint32_t *base) {
  quality_estimate best;
  long best_error = -1;
  long total = 0;
  for (int i = 0; i < BLOCK_COEFS; i++) total += values[i];
  for (int q = 1; q <= 100; q++) {
    long scale = jpeg_quality_scaling(q);
    for (int variant = 0; variant < 4; variant++) {
      bool baseline = variant & 1, transposed = variant & 2;
      long error = 0;
      for (int i = 0; i < BLOCK_COEFS; i++) {
        int from = transposed ? (i % 8) * 8 + i / 8 : i;
        long expected = (long(base[from]) * scale + 50) / 100;
        expected = std::clamp(expected, 1L, 32767L);
        if (baseline) expected = std::min(expected, 255L);
        error += std::labs(expected - long(values[i]));
      }
      if (best_error < 0 || error <= best_error) {
        best_error = error;
        best.quality = q;
      }
    }
  }
  best.exact = best_error == 0;
  best.close = best_error * 20 <= total;
  return best;
}

// ---- Text helpers ----

std::string hex2(int v) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", v & 0xFF);
  return text;
}

std::string marker_name(int m) {
  if (m == 0xFE) return "COM";
  return "APP" + std::to_string(m - 0xE0);
}

std::string process_name(int frame_marker, bool *known) {
  *known = true;
  switch (frame_marker) {
    case 0xC0: return "baseline";
    case 0xC1: return "extended sequential";
    case 0xC2: return "progressive";
    case 0xC3: return "lossless";
    case 0xC5: return "differential sequential (hierarchical)";
    case 0xC6: return "differential progressive (hierarchical)";
    case 0xC7: return "differential lossless (hierarchical)";
    case 0xC9: return "extended sequential, arithmetic coding";
    case 0xCA: return "progressive, arithmetic coding";
    case 0xCB: return "lossless, arithmetic coding";
    case 0xCD: return "differential sequential, arithmetic coding (hierarchical)";
    case 0xCE: return "differential progressive, arithmetic coding (hierarchical)";
    case 0xCF: return "differential lossless, arithmetic coding (hierarchical)";
    default: *known = false; return "unknown";
  }
}

std::string space_name(color_space space) {
  switch (space) {
    case CS_GRAYSCALE: return "grayscale";
    case CS_RGB: return "RGB";
    case CS_YCBCR: return "YCbCr";
    case CS_CMYK: return "CMYK";
    case CS_YCCK: return "YCCK";
    default: return "unknown";
  }
}

// Printable ASCII kept; anything else (control bytes, escapes, bytes above
// 127) shown as \xNN, so no file can drive the terminal.
std::string safe_text(const std::vector<uint8_t> &bytes, size_t limit) {
  std::string out;
  for (size_t i = 0; i < bytes.size() && i < limit; i++) {
    uint8_t c = bytes[i];
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      char text[8];
      std::snprintf(text, sizeof text, "\\x%02X", c);
      out += text;
    }
  }
  if (bytes.size() > limit) out += "...";
  return out;
}

// The length of the UTF-8 sequence at bytes[i], or 0 when it is not a
// valid one (overlong forms, surrogates and values above U+10FFFF included).
size_t utf8_length(const std::vector<uint8_t> &bytes, size_t i) {
  const uint8_t c = bytes[i];
  size_t n;
  uint32_t value, minimum;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) n = 2, value = c & 0x1F, minimum = 0x80;
  else if (c >= 0xE0 && c <= 0xEF) n = 3, value = c & 0x0F, minimum = 0x800;
  else if (c >= 0xF0 && c <= 0xF4) n = 4, value = c & 0x07, minimum = 0x10000;
  else return 0;
  if (i + n > bytes.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    if ((bytes[i + k] & 0xC0) != 0x80) return 0;
    value = value << 6 | (bytes[i + k] & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  return n;
}

// A JSON string of at most `limit` bytes of text: UTF-8 as it is when the
// text is valid UTF-8 (cut at a character boundary), otherwise every byte
// above 127 taken as a Latin-1 character. Control characters are escaped.
// `partial`: the bytes are the start of a longer text, so a character cut
// at their end does not make it invalid. *shown: the bytes shown.
std::string json_string(const std::vector<uint8_t> &bytes, size_t limit = SIZE_MAX,
                        bool partial = false, size_t *shown = nullptr) {
  bool valid = true;
  for (size_t i = 0; i < bytes.size() && valid;) {
    size_t n = utf8_length(bytes, i);
    if (n == 0 && partial && bytes.size() - i < 4 && bytes[i] >= 0xC2) break;
    valid = n > 0;
    i += n;
  }
  std::string out = "\"";
  size_t i = 0;
  while (i < bytes.size() && i < limit) {
    uint8_t c = bytes[i];
    size_t n = valid ? utf8_length(bytes, i) : 1;
    if (n == 0 || i + n > limit) break;  // a character cut at the end
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else if (c >= 0x80 && valid) {
      out.append(reinterpret_cast<const char *>(&bytes[i]), n);
    } else {
      char text[8];
      std::snprintf(text, sizeof text, "\\u%04x", c);
      out += text;
    }
    i += n;
  }
  if (shown != nullptr) *shown = i;
  return out + "\"";
}

std::string json_string(const std::string &text) {
  return json_string(std::vector<uint8_t>(text.begin(), text.end()));
}

// The identifier an APPn segment starts with ("JFIF", "Exif", ...).
std::vector<uint8_t> identifier(const segment &s) {
  std::vector<uint8_t> id;
  for (uint8_t c : s.data) {
    if (c == 0 || c < 0x20 || c >= 0x7F || id.size() >= 40) break;
    id.push_back(c);
  }
  return id;
}

// ---- One file ----

struct file_report {
  std::string name;
  uint64_t file_size = 0;
  int frame_marker = -1;
  int scans = 0;
  std::vector<std::string> problems;
  std::vector<segment> segments;  // for the text view, the first LISTED_SEGMENTS
  uint64_t unlisted = 0;
  uint32_t width = 0, height = 0;
  int precision = 8;
  int component_count = 0;
  color_space space = CS_UNKNOWN;
  std::string subsampling;
  using component_info = segment_walker::component;
  std::vector<component_info> components;
  std::string process;
  std::string undecodable;  // why the library cannot decode the file
  bool progressive = false;
  uint32_t restart_interval = 0;
  struct table_info {
    int slot;
    int precision;
    uint16_t values[BLOCK_COEFS];
    quality_estimate quality;
  };
  std::vector<table_info> tables;
  bool jfif = false;
  int jfif_major = 0, jfif_minor = 0, density_unit = 0, x_density = 0, y_density = 0;
  bool adobe = false;
  int adobe_transform = 0;
  quality_estimate quality;  // of the table of the first component
  metadata meta;
};

std::string subsampling_name(const std::vector<file_report::component_info> &c) {
  if (c.size() != 3) return "";
  if (c[1].h != 1 || c[1].v != 1 || c[2].h != 1 || c[2].v != 1) return "";
  int h = c[0].h, v = c[0].v;
  if (h == 1 && v == 1) return "4:4:4";
  if (h == 2 && v == 1) return "4:2:2";
  if (h == 2 && v == 2) return "4:2:0";
  if (h == 1 && v == 2) return "4:4:0";
  if (h == 4 && v == 1) return "4:1:1";
  return "";
}

// The colour space of a file the library does not read, told the way the
// library tells it: by the component count, the Adobe and JFIF segments and
// the component identifiers.
color_space guess_space(const segment_walker &w) {
  switch (w.components.size()) {
    case 1: return CS_GRAYSCALE;
    case 3:
      if (w.adobe) return w.adobe_transform == 0 ? CS_RGB : CS_YCBCR;
      if (!w.jfif && w.components[0].id == 'R' && w.components[1].id == 'G' &&
          w.components[2].id == 'B')
        return CS_RGB;
      return CS_YCBCR;
    case 4: return w.adobe && w.adobe_transform == 2 ? CS_YCCK : CS_CMYK;
    default: return CS_UNKNOWN;
  }
}

// One JSON object per file, begun with its first segment so that segments
// are written as they are read; an object begun before a failure is closed
// with the failure.
class json_stream {
 public:
  explicit json_stream(const std::string &file) : file_(file) {}
  void segment(const struct segment &s) {
    begin();
    std::string j = first_ ? "{" : ",{";
    first_ = false;
    j += "\"marker\":" + json_string(marker_name(s.marker)) +
         ",\"offset\":" + std::to_string(s.offset) + ",\"length\":" + std::to_string(s.length);
    if (s.marker == 0xFE) {
      size_t shown = 0;
      j += ",\"text\":" + json_string(s.data, COMMENT_SHOWN, s.data.size() < s.length - 2, &shown);
      if (shown < s.length - 2) j += ",\"text_cut\":true";
    } else {
      j += ",\"identifier\":" + json_string(identifier(s));
    }
    std::fputs((j + "}").c_str(), stdout);
  }
  void finish(const std::string &rest) {
    begin();
    std::printf("],%s}\n", rest.c_str());
    begun_ = false;
  }
  void fail(const std::string &message) {
    if (begun_) finish("\"error\":" + json_string(message));
  }

 private:
  void begin() {
    if (begun_) return;
    std::printf("{\"file\":%s,\"segments\":[", json_string(file_).c_str());
    begun_ = true;
  }
  std::string file_;
  bool begun_ = false;
  bool first_ = true;
};

file_report examine(const std::string &operand, const common_options &common,
                    const standard_tables &standard, int *warnings, json_stream *json) {
  input_file in(operand);
  file_report r;
  r.name = in.name();
  segment_walker w;
  if (json != nullptr) {
    w.on_segment = [json](const segment &s) { json->segment(s); };
  } else {
    w.on_segment = [&r](const segment &s) {
      if (r.segments.size() < LISTED_SEGMENTS) r.segments.push_back(s);
      else r.unlisted++;
    };
  }

  decompressor d(in.name(), common);
  auto source = std::make_unique<walking_source>(in.get(), in.name(), &w);
  d->source = &source->pub;
  bool header = false;
  try {
    jpeg_read_header(d.get(), 1);
    header = true;
  } catch (const file_error &) {
    // A file the library cannot decode is still described from its header.
    if (w.undecodable().empty()) throw;
  }
  source->drain();
  w.finish();

  r.file_size = w.bytes;
  r.frame_marker = w.frame_marker;
  r.scans = w.scans;
  r.problems = w.problems;
  r.undecodable = w.undecodable();
  r.precision = w.precision;
  r.meta = w.meta;
  r.jfif = w.jfif;
  r.jfif_major = w.jfif_major;
  r.jfif_minor = w.jfif_minor;
  r.density_unit = w.density_unit;
  r.x_density = w.x_density;
  r.y_density = w.y_density;
  r.adobe = w.adobe;
  r.adobe_transform = w.adobe_transform;
  int luminance_slot = -1;
  if (header) {
    r.width = d->image_width;
    r.height = d->image_height;
    r.precision = d->data_precision;
    r.component_count = d->component_count;
    r.space = d->coded_color_space;
    for (int i = 0; i < d->component_count; i++) {
      const jpeg_component &c = d->components[i];
      r.components.push_back({c.component_id, c.h_sampling, c.v_sampling, c.quant_table_index});
    }
    r.progressive = d->progressive_mode != 0;
    r.restart_interval = d->restart_interval;
    for (int slot = 0; slot < QUANT_TABLE_SLOTS; slot++) {
      const jpeg_quant_table *table = d->quant_tables[slot];
      if (table == nullptr) continue;
      file_report::table_info t;
      t.slot = slot;
      std::memcpy(t.values, table->values, sizeof t.values);
      t.precision = w.table_precision[slot];
      r.tables.push_back(t);
    }
    r.jfif = d->seen_jfif_marker != 0;
    r.jfif_major = d->jfif_major_version;
    r.jfif_minor = d->jfif_minor_version;
    r.density_unit = d->density_unit;
    r.x_density = d->x_density;
    r.y_density = d->y_density;
    r.adobe = d->seen_adobe_marker != 0;
    r.adobe_transform = d->adobe_transform;
  } else {
    r.width = w.width;
    r.height = w.height;
    r.component_count = static_cast<int>(w.components.size());
    r.space = guess_space(w);
    r.components = w.components;
    r.progressive = r.frame_marker == 0xC2 || r.frame_marker == 0xC6 ||
                    r.frame_marker == 0xCA || r.frame_marker == 0xCE;
    r.restart_interval = w.restart_interval;
    for (int slot = 0; slot < QUANT_TABLE_SLOTS; slot++) {
      if (!w.has_table[slot]) continue;
      file_report::table_info t;
      t.slot = slot;
      std::memcpy(t.values, w.tables[slot], sizeof t.values);
      t.precision = w.table_precision[slot];
      r.tables.push_back(t);
    }
  }
  if (!r.components.empty()) luminance_slot = r.components[0].table;
  r.subsampling = subsampling_name(r.components);
  bool known = false;
  r.process = process_name(r.frame_marker, &known);
  if (!known) r.process = r.progressive ? "progressive" : "sequential";
  for (auto &t : r.tables) {
    if (t.precision < 0)
      t.precision = *std::max_element(t.values, t.values + BLOCK_COEFS) > 255 ? 16 : 8;
    bool luminance = t.slot == luminance_slot;
    t.quality = estimate_quality(t.values, luminance ? standard.luminance : standard.chrominance);
    if (luminance) r.quality = t.quality;
  }

  for (const std::string &problem : r.problems) {
    std::fprintf(stderr, "tessera: %s: warning: %s\n", r.name.c_str(), problem.c_str());
    d.messages.warnings++;
  }
  d.messages.finish();
  *warnings += d.messages.warnings;
  return r;
}

std::string quality_text(const quality_estimate &q) {
  std::string text = std::to_string(q.quality);
  if (q.exact) return text + " (exact)";
  if (q.close) return "about " + text;
  return "about " + text + " (not a scaled standard table)";
}

const char *density_units[] = {"no unit", "dots per inch", "dots per cm"};

void print_text(const file_report &r) {
  std::printf("%s\n", r.name.c_str());
  double bpp = r.width && r.height ? 8.0 * double(r.file_size) / (double(r.width) * r.height) : 0.0;
  std::printf("  file size:   %llu bytes (%.2f bits per pixel)\n",
              static_cast<unsigned long long>(r.file_size), bpp);
  std::printf("  image:       %u x %u, %d component%s, %s%s%s", r.width, r.height,
              r.component_count, r.component_count == 1 ? "" : "s", space_name(r.space).c_str(),
              r.subsampling.empty() ? "" : " ", r.subsampling.c_str());
  if (r.precision != 8) std::printf(", %d-bit samples", r.precision);
  std::printf("\n");
  std::printf("  components: ");
  for (const auto &c : r.components)
    std::printf(" id %d %dx%d table %d%s", c.id, c.h, c.v, c.table,
                &c == &r.components.back() ? "" : ";");
  std::printf("\n");
  std::printf("  process:     %s", r.process.c_str());
  if (r.frame_marker >= 0) std::printf(" (SOF%d)", r.frame_marker - 0xC0);
  std::printf(", %d scan%s\n", r.scans, r.scans == 1 ? "" : "s");
  if (!r.undecodable.empty())
    std::printf("  decoding:    not supported (%s); only the headers are described\n",
                r.undecodable.c_str());
  if (r.restart_interval == 0)
    std::printf("  restarts:    none\n");
  else
    std::printf("  restarts:    every %u MCUs\n", r.restart_interval);
  if (!r.tables.empty()) std::printf("  quality:     %s\n", quality_text(r.quality).c_str());
  for (const auto &t : r.tables) {
    std::printf("  table %d:     %d-bit, quality %s\n", t.slot, t.precision,
                quality_text(t.quality).c_str());
    for (int row = 0; row < 8; row++) {
      std::printf("              ");
      for (int col = 0; col < 8; col++) std::printf(" %4u", t.values[row * 8 + col]);
      std::printf("\n");
    }
  }
  if (r.jfif)
    std::printf("  JFIF:        version %d.%02d, density %dx%d %s\n", r.jfif_major, r.jfif_minor,
                r.x_density, r.y_density,
                density_units[r.density_unit <= 2 ? r.density_unit : 0]);
  if (r.adobe)
    std::printf("  Adobe:       transform %d (%s)\n", r.adobe_transform,
                r.adobe_transform == 1   ? "YCbCr"
                : r.adobe_transform == 2 ? "YCCK"
                                         : "none");
  const metadata &m = r.meta;
  if (m.exif) {
    if (!m.fields.valid) {
      std::printf("  Exif:        unreadable\n");
    } else {
      if (m.fields.orientation != 0)
        std::printf("  orientation: %d (%s)\n", m.fields.orientation,
                    orientation_name(m.fields.orientation));
      // Many models repeat the make ("Canon" and "Canon EOS 5D").
      const std::string &make = m.fields.make, &model = m.fields.model;
      std::string camera = model.rfind(make, 0) == 0 ? model
                           : model.empty()           ? make
                           : make.empty()            ? model
                                                     : make + " " + model;
      if (!camera.empty()) std::printf("  camera:      %s\n", camera.c_str());
      if (!m.fields.date.empty()) std::printf("  taken:       %s\n", m.fields.date.c_str());
    }
  }
  if (m.icc_segments > 0) {
    if (m.icc_valid)
      std::printf("  ICC profile: %zu bytes\n", m.icc_size);
    else
      std::printf("  ICC profile: damaged (%d segment%s, not a whole sequence)\n",
                  m.icc_segments, m.icc_segments == 1 ? "" : "s");
  }
  for (const auto &s : r.segments) {
    bool comment = s.marker == 0xFE;
    std::vector<uint8_t> shown = comment ? s.data : identifier(s);
    size_t limit = comment ? COMMENT_SHOWN : IDENTIFIER_SHOWN;
    std::printf("  %-12s offset %llu, length %zu", (marker_name(s.marker) + ":").c_str(),
                static_cast<unsigned long long>(s.offset), s.length);
    if (!shown.empty()) {
      std::string text = safe_text(shown, limit);
      if (comment && shown.size() <= limit && shown.size() < s.length - 2) text += "...";
      std::printf(", \"%s\"", text.c_str());
    }
    std::printf("\n");
  }
  if (r.unlisted > 0)
    std::printf("  (%llu more segments not listed)\n", static_cast<unsigned long long>(r.unlisted));
}

// The fields after the segments, which the stream has already written.
std::string json_fields(const file_report &r) {
  std::string j;
  auto field = [&j](const std::string &name, const std::string &value) {
    if (!j.empty()) j += ",";
    j += "\"" + name + "\":" + value;
  };
  auto quality_json = [](const quality_estimate &q) {
    return std::string("{\"estimate\":") + std::to_string(q.quality) +
           ",\"exact\":" + (q.exact ? "true" : "false") +
           ",\"standard\":" + (q.close ? "true" : "false") + "}";
  };
  field("file_size", std::to_string(r.file_size));
  field("width", std::to_string(r.width));
  field("height", std::to_string(r.height));
  field("precision", std::to_string(r.precision));
  field("color_space", json_string(space_name(r.space)));
  field("subsampling", r.subsampling.empty() ? "null" : json_string(r.subsampling));
  std::string components = "[";
  for (const auto &c : r.components) {
    if (components.size() > 1) components += ",";
    components += "{\"id\":" + std::to_string(c.id) + ",\"h\":" + std::to_string(c.h) +
                  ",\"v\":" + std::to_string(c.v) + ",\"table\":" + std::to_string(c.table) +
                  "}";
  }
  field("components", components + "]");
  field("process", json_string(r.process));
  field("frame_marker", r.frame_marker < 0 ? "null" : json_string(hex2(r.frame_marker)));
  field("progressive", r.progressive ? "true" : "false");
  field("decodable", r.undecodable.empty() ? "true" : "false");
  field("not_decodable", r.undecodable.empty() ? "null" : json_string(r.undecodable));
  field("scans", std::to_string(r.scans));
  field("restart_interval", std::to_string(r.restart_interval));
  field("quality", r.tables.empty() ? "null" : quality_json(r.quality));
  std::string tables = "[";
  for (const auto &t : r.tables) {
    if (tables.size() > 1) tables += ",";
    tables += "{\"slot\":" + std::to_string(t.slot) + ",\"precision\":" +
              std::to_string(t.precision) + ",\"quality\":" + quality_json(t.quality) +
              ",\"values\":[";
    for (int i = 0; i < BLOCK_COEFS; i++)
      tables += (i ? "," : "") + std::to_string(t.values[i]);
    tables += "]}";
  }
  field("quant_tables", tables + "]");
  field("jfif", r.jfif ? "{\"version\":\"" + std::to_string(r.jfif_major) + "." +
                             (r.jfif_minor < 10 ? "0" : "") + std::to_string(r.jfif_minor) +
                             "\",\"density_unit\":" + std::to_string(r.density_unit) +
                             ",\"x_density\":" + std::to_string(r.x_density) +
                             ",\"y_density\":" + std::to_string(r.y_density) + "}"
                       : "null");
  field("adobe",
        r.adobe ? "{\"transform\":" + std::to_string(r.adobe_transform) + "}" : "null");
  const metadata &m = r.meta;
  field("orientation", m.fields.orientation != 0 ? std::to_string(m.fields.orientation) : "null");
  field("exif", !m.exif ? "null"
                : !m.fields.valid
                    ? "{\"valid\":false}"
                    : "{\"valid\":true,\"make\":" + json_string(m.fields.make) +
                          ",\"model\":" + json_string(m.fields.model) +
                          ",\"date\":" + json_string(m.fields.date) + "}");
  field("icc_profile", m.icc_segments == 0
                           ? "null"
                           : std::string("{\"valid\":") + (m.icc_valid ? "true" : "false") +
                                 ",\"size\":" + std::to_string(m.icc_size) +
                                 ",\"segments\":" + std::to_string(m.icc_segments) + "}");
  std::string problems = "[";
  for (const auto &p : r.problems)
    problems += (problems.size() > 1 ? "," : "") + json_string(p);
  field("problems", problems + "]");
  return j;
}

}  // namespace

int info_command(int argc, char **argv, int first) {
  bool json = false;
  common_options common;
  std::vector<option_def> defs = {
      {"json", 0, false, [&](const std::string &) { json = true; }},
  };
  std::vector<std::string> operands =
      parse_command_line("info", argc, argv, first, defs, common);
  if (common.help) {
    print_help("info", stdout);
    return EXIT_OK;
  }
  if (operands.empty()) operands.push_back("");
  standard_tables standard = load_standard_tables(common);
  int status = EXIT_OK;
  int warnings = 0;
  bool first_file = true;
  for (const std::string &operand : operands) {
    json_stream stream(display_name(operand, false));
    try {
      file_report r = examine(operand, common, standard, &warnings, json ? &stream : nullptr);
      if (!json && !first_file) std::printf("\n");
      first_file = false;
      if (json)
        stream.finish(json_fields(r));
      else
        print_text(r);
      std::fflush(stdout);
    } catch (const file_error &e) {
      stream.fail(e.what());
      std::fflush(stdout);
      std::fprintf(stderr, "tessera: %s: %s\n", e.file.c_str(), e.what());
      status = EXIT_FAILED;
    }
  }
  if (status == EXIT_OK && warnings > 0) status = EXIT_WARNINGS;
  return status;
}

}  // namespace tool
