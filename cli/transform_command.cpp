// tessera transform: JPEG to JPEG without decoding to pixels: lossless
// rotations and flips, grayscale by dropping chroma, and recoding
// (progressive, optimized tables, restarts, scan scripts).
#include "tool.h"

namespace tool {
namespace {

struct transform_settings {
  int transform = TRANSFORM_NONE;
  int transforms_given = 0;
  bool trim = false;
  bool grayscale = false;
  unsigned copy = COPY_COMMENTS;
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
  jpeg_read_header(source.get(), 1);
  check_pixel_limit(in.name(), source->image_width, source->image_height, common);

  jpeg_transform_request request{};
  request.transform = s.transform;
  request.trim = s.trim ? 1 : 0;
  request.force_grayscale = s.grayscale ? 1 : 0;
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
  jcopy_markers_execute(source.get(), destination.get());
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
  const output_naming naming{"transform", "", "JPEG"};
  std::vector<file_job> jobs = plan_jobs(operands, outputs, naming);
  for (const file_job &job : jobs) check_output_name(job.output, "JPEG", "transform writes JPEG");
  return run_jobs(jobs, outputs, naming, common,
                  [&](const file_job &job) { return transform_one(job, s, common); });
}

}  // namespace tool
