// tessera info: what a JPEG file holds, read without decoding its pixels.
//
// The library reads the header (size, components, tables, JFIF and Adobe
// fields); a walk over the segments of the file adds what the header read
// does not keep: the frame type, the number of scans and every APPn and COM
// segment with its offset.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "exif.h"
#include "tool.h"

namespace tool {
namespace {

// ---- The segment walk ----

struct segment {
  int marker;
  size_t offset;  // of the 0xFF byte
  size_t length;  // the length field: data bytes + 2
  std::vector<uint8_t> data;
};

struct file_structure {
  int frame_marker = -1;  // SOF0..SOF15
  int scans = 0;
  int table_precision[QUANT_TABLE_SLOTS] = {-1, -1, -1, -1};  // before the first scan
  std::vector<segment> segments;  // APPn and COM
  bool end_seen = false;
  std::vector<std::string> problems;
};

bool is_frame_marker(int m) {
  return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

// Every length taken from the file is checked against its size.
file_structure walk(const std::vector<uint8_t> &b) {
  file_structure s;
  const size_t n = b.size();
  if (n < 2 || b[0] != 0xFF || b[1] != 0xD8) return s;  // the header read reports it
  size_t pos = 2;
  size_t stray = 0;
  while (true) {
    while (pos < n && b[pos] != 0xFF) {
      pos++;
      stray++;
    }
    while (pos < n && b[pos] == 0xFF) pos++;
    if (pos >= n) break;
    const size_t offset = pos - 1;
    const int m = b[pos++];
    if (m == 0xD9) {
      s.end_seen = true;
      break;
    }
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) continue;  // no length field
    if (pos + 2 > n) break;
    const size_t length = size_t{b[pos]} << 8 | b[pos + 1];
    if (length < 2) {
      s.problems.push_back("segment with an invalid length at offset " + std::to_string(offset));
      return s;
    }
    if (pos + length > n) break;
    const uint8_t *data = &b[pos + 2];
    const size_t data_length = length - 2;
    if ((m >= 0xE0 && m <= 0xEF) || m == 0xFE) {
      s.segments.push_back({m, offset, length, std::vector<uint8_t>(data, data + data_length)});
    } else if (is_frame_marker(m)) {
      if (s.frame_marker < 0) s.frame_marker = m;
    } else if (m == 0xDB && s.scans == 0) {
      for (size_t k = 0; k < data_length;) {
        int precision = data[k] >> 4, slot = data[k] & 15;
        if (slot < QUANT_TABLE_SLOTS) s.table_precision[slot] = precision ? 16 : 8;
        k += 1 + (precision ? 128 : 64);
      }
    }
    pos += length;
    if (m == 0xDA) {
      s.scans++;
      // Entropy-coded data runs to the next marker other than a stuffed
      // zero or a restart marker.
      while (pos < n) {
        if (b[pos] == 0xFF && pos + 1 < n) {
          uint8_t next = b[pos + 1];
          if (next == 0 || (next >= 0xD0 && next <= 0xD7) || next == 0xFF) {
            pos += next == 0xFF ? 1 : 2;
            continue;
          }
          break;
        }
        pos++;
      }
    }
  }
  if (!s.end_seen) s.problems.push_back("the file ends before its end-of-image marker");
  if (stray > 0)
    s.problems.push_back(std::to_string(stray) + " stray bytes between segments");
  return s;
}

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
    case 0xC9: return "extended sequential, arithmetic coding";
    case 0xCA: return "progressive, arithmetic coding";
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

std::string subsampling_name(const jpeg_decompressor *d) {
  if (d->component_count != 3) return "";
  const jpeg_component *c = d->components;
  if (c[1].h_sampling != 1 || c[1].v_sampling != 1 || c[2].h_sampling != 1 ||
      c[2].v_sampling != 1)
    return "";
  int h = c[0].h_sampling, v = c[0].v_sampling;
  if (h == 1 && v == 1) return "4:4:4";
  if (h == 2 && v == 1) return "4:2:2";
  if (h == 2 && v == 2) return "4:2:0";
  if (h == 1 && v == 2) return "4:4:0";
  if (h == 4 && v == 1) return "4:1:1";
  return "";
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

// A JSON string; bytes above 127 are taken as Latin-1 characters.
std::string json_string(const std::vector<uint8_t> &bytes) {
  std::string out = "\"";
  for (uint8_t c : bytes) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      char text[8];
      std::snprintf(text, sizeof text, "\\u%04x", c);
      out += text;
    }
  }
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

// ---- Metadata: Exif fields and the ICC profile ----

struct metadata {
  bool exif = false;
  exif_fields fields;
  int icc_segments = 0;
  bool icc_valid = false;
  size_t icc_size = 0;
};

// An ICC profile is carried by APP2 segments of "ICC_PROFILE\0", a sequence
// number and a count; it is whole when the numbers run from 1 to the count.
metadata describe_metadata(const file_structure &structure) {
  static const char icc_id[] = "ICC_PROFILE";
  metadata m;
  std::vector<int> seen;
  int count = -1;
  bool consistent = true;
  for (const segment &s : structure.segments) {
    if (s.marker == 0xE1 && !m.exif && is_exif(s.data.data(), s.data.size())) {
      m.exif = true;
      m.fields = read_exif(s.data.data(), s.data.size());
    }
    if (s.marker != 0xE2 || s.data.size() < 14 || std::memcmp(s.data.data(), icc_id, 12) != 0)
      continue;
    m.icc_segments++;
    int number = s.data[12], total = s.data[13];
    if (count < 0) count = total;
    if (total != count || number < 1 || number > total ||
        std::find(seen.begin(), seen.end(), number) != seen.end())
      consistent = false;
    seen.push_back(number);
    m.icc_size += s.data.size() - 14;
  }
  m.icc_valid = m.icc_segments > 0 && consistent && m.icc_segments == count;
  return m;
}

// ---- One file ----

struct file_report {
  std::string name;
  size_t file_size = 0;
  file_structure structure;
  uint32_t width = 0, height = 0;
  int component_count = 0;
  color_space space = CS_UNKNOWN;
  std::string subsampling;
  struct component_info {
    int id, h, v, table;
  };
  std::vector<component_info> components;
  std::string process;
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

file_report examine(const std::string &operand, const common_options &common,
                    const standard_tables &standard, int *warnings) {
  input_file in(operand);
  file_report r;
  r.name = in.name();
  std::vector<uint8_t> bytes = in.read_all();
  r.file_size = bytes.size();

  decompressor d(in.name(), common);
  jpeg_memory_src(d.get(), bytes.data(), bytes.size());
  jpeg_read_header(d.get(), 1);
  r.structure = walk(bytes);
  r.meta = describe_metadata(r.structure);
  r.width = d->image_width;
  r.height = d->image_height;
  r.component_count = d->component_count;
  r.space = d->coded_color_space;
  r.subsampling = subsampling_name(d.get());
  for (int i = 0; i < d->component_count; i++) {
    const jpeg_component &c = d->components[i];
    r.components.push_back({c.component_id, c.h_sampling, c.v_sampling, c.quant_table_index});
  }
  bool known = false;
  r.process = process_name(r.structure.frame_marker, &known);
  if (!known) r.process = d->progressive_mode ? "progressive" : "sequential";
  r.progressive = d->progressive_mode != 0;
  r.restart_interval = d->restart_interval;
  for (int slot = 0; slot < QUANT_TABLE_SLOTS; slot++) {
    const jpeg_quant_table *table = d->quant_tables[slot];
    if (table == nullptr) continue;
    file_report::table_info t;
    t.slot = slot;
    std::memcpy(t.values, table->values, sizeof t.values);
    t.precision = r.structure.table_precision[slot];
    if (t.precision < 0)
      t.precision = *std::max_element(t.values, t.values + BLOCK_COEFS) > 255 ? 16 : 8;
    bool luminance = d->component_count > 0 && d->components[0].quant_table_index == slot;
    t.quality = estimate_quality(t.values, luminance ? standard.luminance : standard.chrominance);
    if (luminance) r.quality = t.quality;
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

  for (const std::string &problem : r.structure.problems) {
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
  double bpp = r.width && r.height ? 8.0 * r.file_size / (double(r.width) * r.height) : 0.0;
  std::printf("  file size:   %zu bytes (%.2f bits per pixel)\n", r.file_size, bpp);
  std::printf("  image:       %u x %u, %d component%s, %s%s%s\n", r.width, r.height,
              r.component_count, r.component_count == 1 ? "" : "s", space_name(r.space).c_str(),
              r.subsampling.empty() ? "" : " ", r.subsampling.c_str());
  std::printf("  components: ");
  for (const auto &c : r.components)
    std::printf(" id %d %dx%d table %d%s", c.id, c.h, c.v, c.table,
                &c == &r.components.back() ? "" : ";");
  std::printf("\n");
  std::printf("  process:     %s", r.process.c_str());
  if (r.structure.frame_marker >= 0)
    std::printf(" (SOF%d)", r.structure.frame_marker - 0xC0);
  std::printf(", %d scan%s\n", r.structure.scans, r.structure.scans == 1 ? "" : "s");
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
  for (const auto &s : r.structure.segments) {
    bool comment = s.marker == 0xFE;
    std::vector<uint8_t> shown = comment ? s.data : identifier(s);
    std::printf("  %-12s offset %zu, length %zu", (marker_name(s.marker) + ":").c_str(),
                s.offset, s.length);
    if (!shown.empty()) std::printf(", \"%s\"", safe_text(shown, comment ? 200 : 40).c_str());
    std::printf("\n");
  }
}

void print_json(const file_report &r) {
  std::string j = "{";
  auto field = [&j](const std::string &name, const std::string &value) {
    if (j.size() > 1) j += ",";
    j += "\"" + name + "\":" + value;
  };
  auto quality_json = [](const quality_estimate &q) {
    return std::string("{\"estimate\":") + std::to_string(q.quality) +
           ",\"exact\":" + (q.exact ? "true" : "false") +
           ",\"standard\":" + (q.close ? "true" : "false") + "}";
  };
  field("file", json_string(r.name));
  field("file_size", std::to_string(r.file_size));
  field("width", std::to_string(r.width));
  field("height", std::to_string(r.height));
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
  field("frame_marker",
        r.structure.frame_marker < 0 ? "null" : json_string(hex2(r.structure.frame_marker)));
  field("progressive", r.progressive ? "true" : "false");
  field("scans", std::to_string(r.structure.scans));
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
  std::string segments = "[";
  for (const auto &s : r.structure.segments) {
    if (segments.size() > 1) segments += ",";
    segments += "{\"marker\":" + json_string(marker_name(s.marker)) +
                ",\"offset\":" + std::to_string(s.offset) +
                ",\"length\":" + std::to_string(s.length);
    if (s.marker == 0xFE)
      segments += ",\"text\":" + json_string(s.data);
    else
      segments += ",\"identifier\":" + json_string(identifier(s));
    segments += "}";
  }
  field("segments", segments + "]");
  std::string problems = "[";
  for (const auto &p : r.structure.problems)
    problems += (problems.size() > 1 ? "," : "") + json_string(p);
  field("problems", problems + "]");
  std::printf("%s}\n", j.c_str());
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
  if (operands.empty()) operands.push_back("-");
  standard_tables standard = load_standard_tables(common);
  int status = EXIT_OK;
  int warnings = 0;
  bool first_file = true;
  for (const std::string &operand : operands) {
    try {
      file_report r = examine(operand, common, standard, &warnings);
      if (!json && !first_file) std::printf("\n");
      first_file = false;
      if (json)
        print_json(r);
      else
        print_text(r);
      std::fflush(stdout);
    } catch (const file_error &e) {
      std::fflush(stdout);
      std::fprintf(stderr, "tessera: %s: %s\n", e.file.c_str(), e.what());
      status = EXIT_FAILED;
    }
  }
  if (status == EXIT_OK && warnings > 0) status = EXIT_WARNINGS;
  return status;
}

}  // namespace tool
