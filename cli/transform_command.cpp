// tessera transform: JPEG to JPEG without decoding to pixels: lossless
// rotations and flips, grayscale by dropping chroma, and recoding
// (progressive, optimized tables, restarts, scan scripts).
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "exif.h"
#include "tool.h"

namespace tool {
namespace {

// A transform as the 2x2 matrix it applies to pixel positions taken from
// the centre of the picture (x right, y down): composing two transforms
// multiplies their matrices.
struct turn {
  int a, b, c, d;  // (x, y) -> (a x + b y, c x + d y)
};

const turn turns[] = {
    {1, 0, 0, 1},    // TRANSFORM_NONE
    {-1, 0, 0, 1},   // TRANSFORM_FLIP_H
    {1, 0, 0, -1},   // TRANSFORM_FLIP_V
    {0, 1, 1, 0},    // TRANSFORM_TRANSPOSE
    {0, -1, -1, 0},  // TRANSFORM_TRANSVERSE
    {0, -1, 1, 0},   // TRANSFORM_ROT_90
    {-1, 0, 0, -1},  // TRANSFORM_ROT_180
    {0, 1, -1, 0},   // TRANSFORM_ROT_270
};

// The transform that does `first`, then `second`.
int compose(int first, int second) {
  const turn &f = turns[first], &s = turns[second];
  turn m = {s.a * f.a + s.b * f.c, s.a * f.b + s.b * f.d, s.c * f.a + s.d * f.c,
            s.c * f.b + s.d * f.d};
  for (int code = 0; code < 8; code++)
    if (std::memcmp(&turns[code], &m, sizeof m) == 0) return code;
  return TRANSFORM_NONE;
}

const char *transform_option(int code) {
  static const char *const names[] = {"",           "--flip horizontal", "--flip vertical",
                                      "--transpose", "--transverse",      "--rotate 90",
                                      "--rotate 180", "--rotate 270"};
  return names[code];
}

// A transform moves whole blocks; partial blocks at the right or bottom
// edge (an image width or height that is not a whole number of MCUs) have
// nowhere to go when that edge must become the left or top one. Returns
// which edges are stuck: 1 right, 2 bottom; *too_small tells that a stuck
// edge is all the image has in that direction, so trimming cannot help.
int stuck_edges(const jpeg_decompressor *d, const jpeg_transform_request &request,
                bool *too_small) {
  int widest = 1, tallest = 1;
  bool luminance_only = request.force_grayscale && d->coded_color_space == CS_YCBCR &&
                        d->component_count == 3;
  if (!luminance_only) {
    for (int ci = 0; ci < d->component_count; ci++) {
      widest = std::max(widest, d->components[ci].h_sampling);
      tallest = std::max(tallest, d->components[ci].v_sampling);
    }
  }
  const uint32_t mcu_width = BLOCK_SIZE * static_cast<uint32_t>(widest);
  const uint32_t mcu_height = BLOCK_SIZE * static_cast<uint32_t>(tallest);
  int edges = 0;
  switch (request.transform) {
    case TRANSFORM_FLIP_H:
    case TRANSFORM_ROT_270: edges = 1; break;
    case TRANSFORM_FLIP_V:
    case TRANSFORM_ROT_90: edges = 2; break;
    case TRANSFORM_ROT_180:
    case TRANSFORM_TRANSVERSE: edges = 3; break;
    default: break;
  }
  if (d->image_width % mcu_width == 0) edges &= ~1;
  if (d->image_height % mcu_height == 0) edges &= ~2;
  *too_small = ((edges & 1) && d->image_width < mcu_width) ||
               ((edges & 2) && d->image_height < mcu_height);
  return edges;
}

// The source's Exif segment, if any (the first APP1 with the identifier).
jpeg_saved_marker *exif_segment(jpeg_decompressor *d) {
  for (jpeg_saved_marker *m = d->saved_markers; m != nullptr; m = m->next)
    if (m->marker == 0xE1 && is_exif(m->data, m->data_length)) return m;
  return nullptr;
}

bool starts_with(const jpeg_saved_marker *m, const char *id, size_t length) {
  return m->data_length >= length && std::memcmp(m->data, id, length) == 0;
}

// Records of a small side job (the Exif thumbnail) that must neither print
// nor end the command: a fatal error throws, warnings are counted.
void thumbnail_failed(jpeg_common *) { throw std::runtime_error("thumbnail"); }
void thumbnail_message(jpeg_common *common, int level) {
  if (level < 0) common->error_handler->warning_count++;
}

// The Exif thumbnail turned like the picture, exactly (partial edge blocks
// dropped); empty when that cannot be done, or the thumbnail is damaged.
std::vector<uint8_t> turned_thumbnail(const uint8_t *jpeg, size_t size, int transform) {
  jpeg_error_handler source_errors, destination_errors;
  jpeg_decompressor source;
  jpeg_compressor destination;
  std::memset(&source, 0, sizeof source);
  std::memset(&destination, 0, sizeof destination);
  source.error_handler = jpeg_std_error(&source_errors);
  destination.error_handler = jpeg_std_error(&destination_errors);
  for (jpeg_error_handler *h : {&source_errors, &destination_errors}) {
    h->fatal_error = thumbnail_failed;
    h->report_message = thumbnail_message;
  }
  std::vector<uint8_t> result;
  uint8_t *buffer = nullptr;
  size_t written = 0;
  try {
    jpeg_create_decompress(&source);
    jpeg_create_compress(&destination);
    jpeg_memory_src(&source, jpeg, size);
    jpeg_read_header(&source, 1);
    jpeg_transform_request request{};
    request.transform = transform;
    request.trim = 1;
    bool too_small = false;
    if (uint64_t{source.image_width} * source.image_height <= (uint64_t{1} << 20) &&
        (stuck_edges(&source, request, &too_small), !too_small)) {
      jtransform_request_workspace(&source, &request);
      virt_block_array *coefficients = jpeg_read_coefficients(&source);
      jpeg_copy_critical_parameters(&source, &destination);
      virt_block_array *arrays =
          jtransform_adjust_parameters(&source, &destination, coefficients, &request);
      jpeg_memory_dest(&destination, &buffer, &written);
      jpeg_write_coefficients(&destination, arrays);
      jtransform_execute_transformation(&source, &destination, coefficients, &request);
      jpeg_finish_compress(&destination);
      jpeg_finish_decompress(&source);
      if (source_errors.warning_count == 0 && destination_errors.warning_count == 0)
        result.assign(buffer, buffer + written);
    }
  } catch (const std::runtime_error &) {
    result.clear();
  }
  jpeg_destroy_compress(&destination);
  jpeg_destroy_decompress(&source);
  if (buffer != nullptr) jpeg_memory_free(buffer);
  return result;
}

// The source's segments the copy option keeps, without the JFIF and Adobe
// segments the destination writes itself, and without a colour profile
// once the colour is dropped (it describes colours no longer there). The
// Exif segment is written from `exif_data` when that is not empty.
void copy_segments(jpeg_decompressor *source, jpeg_compressor *destination, unsigned copy,
                   const jpeg_saved_marker *exif, const std::vector<uint8_t> &exif_data) {
  const bool colour_dropped = destination->component_count < source->component_count;
  for (jpeg_saved_marker *m = source->saved_markers; m != nullptr; m = m->next) {
    bool comment = m->marker == 0xFE;
    if (copy == COPY_NONE || (copy == COPY_COMMENTS && !comment)) continue;
    if (colour_dropped && m->marker == 0xE2 && starts_with(m, "ICC_PROFILE\0", 12)) continue;
    if (destination->write_jfif_marker && m->marker == 0xE0 && starts_with(m, "JFIF\0", 5))
      continue;
    if (destination->write_adobe_marker && m->marker == 0xEE && starts_with(m, "Adobe", 5))
      continue;
    if (m == exif && !exif_data.empty())
      jpeg_write_marker(destination, m->marker, exif_data.data(),
                        static_cast<uint32_t>(exif_data.size()));
    else
      jpeg_write_marker(destination, m->marker, m->data, m->data_length);
  }
}

struct transform_settings {
  int transform = TRANSFORM_NONE;
  int transforms_given = 0;
  bool trim = false;
  bool keep_edges = false;
  bool auto_orient = false;
  bool grayscale = false;
  unsigned copy = COPY_ALL;
  bool optimize = false;
  bool progressive = false;
  int restart = -1;
  std::string scans;

  void set(int code) {
    transform = code;
    transforms_given++;
  }
};

int transform_one(const file_job &job, const transform_settings &s, const common_options &common) {
  input_file in(job.input);
  decompressor source(in.name(), common);
  compressor destination(in.name(), common);
  progress_bar bar(in.name(), common.progress);
  source.messages.bar = &bar;
  destination.messages.bar = &bar;
  bar.attach(reinterpret_cast<jpeg_common *>(source.get()));
  bar.attach(reinterpret_cast<jpeg_common *>(destination.get()));

  jpeg_stdio_src(source.get(), in.get());
  jcopy_markers_setup(source.get(), s.copy);
  // The Exif segment tells the orientation, whether copied or not.
  if (s.auto_orient) jpeg_save_markers(source.get(), 0xE1, 0xFFFF);
  jpeg_read_header(source.get(), 1);
  check_pixel_limit(in.name(), source->image_width, source->image_height, common);

  jpeg_saved_marker *exif = exif_segment(source.get());
  jpeg_transform_request request{};
  request.transform = s.transform;
  int orientation = 0;
  if (s.auto_orient && exif != nullptr) {
    orientation = read_exif(exif->data, exif->data_length).orientation;
    request.transform = compose(orientation_transform(orientation), s.transform);
  }
  request.force_grayscale = s.grayscale ? 1 : 0;
  // Exact or refused: partial edge blocks that cannot move are dropped or
  // left in place only when asked.
  bool too_small = false;
  int stuck = stuck_edges(source.get(), request, &too_small);
  if (stuck != 0 && !s.keep_edges && (!s.trim || too_small)) {
    std::string what = s.transform == request.transform
                           ? std::string(transform_option(request.transform))
                           : std::string("turning the picture upright (") +
                                 transform_option(request.transform) + ")";
    std::string edges = stuck == 3   ? "right and bottom edges"
                        : stuck == 1 ? "right edge"
                                     : "bottom edge";
    std::string size = std::to_string(source->image_width) + "x" +
                       std::to_string(source->image_height);
    if (too_small)
      throw file_error(in.name(), what + " cannot move the partial blocks at the " + edges +
                                      " of this " + size +
                                      " image, and --trim would leave nothing: add "
                                      "--keep-edges to leave them unmoved");
    throw file_error(in.name(), what + " cannot move the partial blocks at the " + edges +
                                    " of this " + size +
                                    " image: add --trim to drop them, or --keep-edges to leave "
                                    "them unmoved");
  }
  request.trim = s.trim ? 1 : 0;
  jtransform_request_workspace(source.get(), &request);
  virt_block_array *coefficients = jpeg_read_coefficients(source.get());

  jpeg_copy_critical_parameters(source.get(), destination.get());
  virt_block_array *arrays =
      jtransform_adjust_parameters(source.get(), destination.get(), coefficients, &request);
  // Coding choices after the adjustment, which may change the components.
  if (s.optimize) destination->optimize_huffman = 1;
  if (s.progressive) jpeg_simple_progression(destination.get());
  if (!s.scans.empty()) {
    jbool ok = 0;
    std::string said =
        capture_stderr([&] { ok = read_scan_script(destination.get(), s.scans.c_str()); });
    if (!ok) throw file_error(s.scans, said.empty() ? "invalid scan script" : said);
  }
  if (s.restart >= 0) destination->restart_interval = static_cast<uint32_t>(s.restart);

  output_file out(job.output);
  jpeg_stdio_dest(destination.get(), out.get());
  jpeg_write_coefficients(destination.get(), arrays);
  // A turned picture is upright as stored: viewers must not turn it again.
  // The thumbnail is turned with it, or unlinked when it cannot be.
  std::vector<uint8_t> exif_data;
  if (exif != nullptr && (request.transform != TRANSFORM_NONE || orientation > 1)) {
    size_t start = 0, length = 0;
    if (request.transform != TRANSFORM_NONE &&
        exif_thumbnail(exif->data, exif->data_length, &start, &length)) {
      std::vector<uint8_t> thumbnail = turned_thumbnail(exif->data + start, length, request.transform);
      if (!thumbnail.empty())
        exif_data = replace_exif_thumbnail(exif->data, exif->data_length, thumbnail);
      if (exif_data.size() > 65533) exif_data.clear();
    }
    bool thumbnail_fits = request.transform == TRANSFORM_NONE || !exif_data.empty();
    uint8_t *data = exif_data.empty() ? exif->data : exif_data.data();
    size_t size = exif_data.empty() ? exif->data_length : exif_data.size();
    reset_exif_orientation(data, size, destination->image_width, destination->image_height,
                           thumbnail_fits);
  }
  copy_segments(source.get(), destination.get(), s.copy, exif, exif_data);
  jtransform_execute_transformation(source.get(), destination.get(), coefficients, &request);
  jpeg_finish_compress(destination.get());
  jpeg_finish_decompress(source.get());
  bar.done();
  source.messages.finish();
  destination.messages.finish();
  out.commit();
  int warnings = source.messages.warnings + destination.messages.warnings;
  return warnings > 0 ? EXIT_WARNINGS : EXIT_OK;
}

}  // namespace

int transform_command(int argc, char **argv, int first) {
  transform_settings s;
  common_options common;
  output_options outputs;
  std::vector<option_def> defs = {
      {"rotate", 0, true,
       [&](const std::string &v) {
         static const int codes[] = {TRANSFORM_ROT_90, TRANSFORM_ROT_180, TRANSFORM_ROT_270};
         s.set(codes[parse_choice("--rotate", v, {"90", "180", "270"})]);
       }},
      {"flip", 0, true,
       [&](const std::string &v) {
         int which = parse_choice("--flip", v, {"horizontal", "vertical"});
         s.set(which == 0 ? TRANSFORM_FLIP_H : TRANSFORM_FLIP_V);
       }},
      {"transpose", 0, false, [&](const std::string &) { s.set(TRANSFORM_TRANSPOSE); }},
      {"transverse", 0, false, [&](const std::string &) { s.set(TRANSFORM_TRANSVERSE); }},
      {"trim", 0, false, [&](const std::string &) { s.trim = true; }},
      {"keep-edges", 0, false, [&](const std::string &) { s.keep_edges = true; }},
      {"auto-orient", 0, false, [&](const std::string &) { s.auto_orient = true; }},
      {"grayscale", 0, false, [&](const std::string &) { s.grayscale = true; }},
      {"copy", 0, true,
       [&](const std::string &v) {
         static const unsigned options[] = {COPY_NONE, COPY_COMMENTS, COPY_ALL};
         s.copy = options[parse_choice("--copy", v, {"none", "comments", "all"})];
       }},
      {"optimize", 0, false, [&](const std::string &) { s.optimize = true; }},
      {"progressive", 0, false, [&](const std::string &) { s.progressive = true; }},
      {"restart", 0, true,
       [&](const std::string &v) { s.restart = parse_int("--restart", v, 0, 65535); }},
      {"scans", 0, true, [&](const std::string &v) { s.scans = v; }},
  };
  add_output_options(defs, outputs);
  std::vector<std::string> operands =
      parse_command_line("transform", argc, argv, first, defs, common);
  if (common.help) {
    print_help("transform", stdout);
    return EXIT_OK;
  }
  if (s.transforms_given > 1)
    throw usage_error("give at most one of --rotate, --flip, --transpose and --transverse");
  if (s.trim && s.keep_edges) throw usage_error("--trim and --keep-edges exclude each other");
  const output_naming naming{"transform", "", "JPEG"};
  std::vector<file_job> jobs = plan_jobs(operands, outputs, naming);
  for (const file_job &job : jobs) check_output_name(job.output, "JPEG", "transform writes JPEG");
  return run_jobs(jobs, outputs, naming, common,
                  [&](const file_job &job) { return transform_one(job, s, common); });
}

}  // namespace tool
