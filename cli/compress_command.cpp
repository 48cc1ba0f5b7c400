// tessera compress: PPM/PGM, BMP, Targa or PNG in, JPEG out.
#include <algorithm>
#include <cstring>

#include "png_files.h"
#include "tool.h"

namespace tool {
namespace {

// Filled in by the option handlers of compress_command and then only read by compress_one, once
// for each file; -1 in the integer fields means the option was not given, so the library's default
// stays.
struct compress_settings {
  std::vector<int> quality;  // per quantization slot; the last repeats
  bool grayscale = false;
  bool rgb = false;
  bool optimize = false;
  bool progressive = false;
  bool baseline = false;
  bool extended = false;
  bool arithmetic = false;
  bool exact = false;  // plain rounding: no rate-distortion optimized quantization
  int restart = -1;
  int restart_rows = -1;
  int smooth = -1;
  int dct = -1;
  std::string quant_tables, quant_slots, sample, scans;
  bool has_comment = false;
  std::string comment;
  bool has_background = false;
  rgb_color background;
};

using reader_maker = image_reader *(*)(jpeg_compressor *);

// The input format, told by the first bytes of the file.
reader_maker recognise(const std::vector<uint8_t> &head, const std::string &name) {
  // An empty file is refused before any signature test, so each later test can read head[0] and
  // test the size only for the bytes beyond it.
  if (head.empty()) throw file_error(name, "empty input file");
  // Any 'P' followed by a digit from 1 to 9 goes to the PPM reader, so "P5" and "P6" both land
  // here.
  if (head.size() >= 2 && head[0] == 'P' && head[1] >= '1' && head[1] <= '9')
    return jinit_read_ppm;
  if (head.size() >= 2 && head[0] == 'B' && head[1] == 'M') return jinit_read_bmp;
  if (head.size() >= 3 && std::memcmp(head.data(), "GIF", 3) == 0) return jinit_read_gif;
  // A JPEG signature (FF D8) is refused with a pointer to another command rather than compressed a
  // second time.
  if (head.size() >= 2 && head[0] == 0xFF && head[1] == 0xD8)
    throw file_error(name, "already a JPEG file (use 'tessera transform' to recode it)");
  // Targa has no signature: a colour-map type of 0 or 1 and a known image type.
  if (head.size() >= 3 && head[1] <= 1 &&
      (head[2] == 1 || head[2] == 2 || head[2] == 3 || head[2] == 9 || head[2] == 10 ||
       head[2] == 11))
    return jinit_read_targa;
  // PNG never reaches this point, since compress_one tests for it before calling recognise.
  throw file_error(name, "unrecognised image format (PPM/PGM, BMP, Targa or PNG expected)");
}

// Keeps an unscaled copy of a library table so set_tables can rescale it afterwards with
// jpeg_add_quant_table.
void copy_table(const jpeg_quant_table *table, uint32_t *values) {
  for (int i = 0; i < BLOCK_COEFS; i++) values[i] = table->values[i];
}

// Quantization tables: the standard ones or those of a table file, scaled
// by the quality of each slot.
void set_tables(jpeg_compressor *c, const compress_settings &s) {
  jbool force_baseline = s.baseline ? 1 : 0;
  // base holds the unscaled table for each slot and present marks the slots that have one; only
  // marked slots are installed by the final loop.
  uint32_t base[QUANT_TABLE_SLOTS][BLOCK_COEFS];
  bool present[QUANT_TABLE_SLOTS] = {false, false, false, false};
  if (!s.quant_tables.empty()) {
    jbool ok = 0;
    // The file is read at scale 100 so its values arrive unscaled; the library's complaint is
    // taken from stderr and becomes the error text.
    std::string said = capture_stderr(
        [&] { ok = read_quant_tables(c, s.quant_tables.c_str(), 100, force_baseline); });
    if (!ok)
      throw file_error(s.quant_tables, said.empty() ? "invalid quantization table file" : said);
    for (int slot = 0; slot < QUANT_TABLE_SLOTS; slot++)
      if (c->quant_tables[slot] != nullptr) {
        copy_table(c->quant_tables[slot], base[slot]);
        present[slot] = true;
      }
    // With a table file and no --quality, the tables just loaded stay as they are.
    if (s.quality.empty()) return;  // the file's tables as they are
  } else {
    if (s.quality.empty()) {
      // Neither a table file nor --quality: the library's own quality 75 is used.
      jpeg_set_quality(c, 75, force_baseline);
      return;
    }
    // Scale factor 100 installs the standard tables unchanged.
    jpeg_set_linear_quality(c, 100, 0);
    // In the standard set, slot 0 holds the luminance table and slot 1 the chrominance table.
    copy_table(c->quant_tables[0], base[0]);
    copy_table(c->quant_tables[1], base[1]);
    present[0] = present[1] = true;
    // With three or four quality values, slots 2 and 3 start from the chrominance base, but only
    // slots that a value names are marked: three values mark slots 0 to 2 and leave slot 3 out.
    // With one or two values, slots 2 and 3 stay unmarked.
    if (s.quality.size() > 2) {
      for (int slot = 2; slot < QUANT_TABLE_SLOTS; slot++) {
        std::memcpy(base[slot], base[1], sizeof(base[1]));
        present[slot] = slot < static_cast<int>(s.quality.size());
      }
    }
  }
  for (int slot = 0; slot < QUANT_TABLE_SLOTS; slot++) {
    if (!present[slot]) continue;
    // Both early returns cover an empty list, so size() - 1 cannot wrap. A slot past the end of
    // the list takes the last value: with --quality 90,70 and a four-slot table file, slot 0 gets
    // 90 and slots 1 to 3 get 70.
    size_t which = std::min(static_cast<size_t>(slot), s.quality.size() - 1);
    // jpeg_quality_scaling turns quality into a percentage of the base values: 50 gives 100, 75
    // gives 50 and 90 gives 20.
    jpeg_add_quant_table(c, slot, base[slot], jpeg_quality_scaling(s.quality[which]),
                         force_baseline);
  }
}

// Subsampling by name ("420", "4:2:0") as the factor list it stands for;
// other text is taken as a factor list.
std::string sampling_factors(const std::string &text) {
  // Colons are dropped, so "4:2:0" and "420" match the same entry.
  std::string digits;
  for (char ch : text)
    if (ch != ':') digits.push_back(ch);
  static const struct {
    const char *name, *factors;
  } names[] = {{"444", "1x1,1x1,1x1"}, {"422", "2x1,1x1,1x1"}, {"420", "2x2,1x1,1x1"},
               {"440", "1x2,1x1,1x1"}, {"411", "4x1,1x1,1x1"}};
  for (const auto &n : names)
    if (digits == n.name) return n.factors;
  // The untouched text, colons included, goes on to the library's parser, which reports anything
  // it cannot read.
  return text;
}

// Quantization values above 255 make an extended (SOF1) file, which not
// every decoder reads: only on request.
void check_baseline(jpeg_compressor *c, const compress_settings &s, const std::string &file) {
  // Either flag settles it: --baseline has already capped the values at 255, and --extended
  // accepts them.
  if (s.baseline || s.extended) return;
  for (int ci = 0; ci < c->component_count; ci++) {
    // Only tables that some component actually uses are checked, so an unused slot with large
    // values does not stop the run.
    const jpeg_quant_table *table = c->quant_tables[c->components[ci].quant_table_index];
    if (table == nullptr) continue;
    if (*std::max_element(table->values, table->values + BLOCK_COEFS) <= 255) continue;
    std::string what = "these quantization tables need";
    // The message names the quality values when there are any: --quality 10,20 gives "quality
    // 10,20 needs quantization values above 255...".
    if (!s.quality.empty()) {
      what = "quality";
      for (size_t i = 0; i < s.quality.size(); i++)
        what += (i ? "," : " ") + std::to_string(s.quality[i]);
      what += " needs";
    }
    throw file_error(file, what +
                               " quantization values above 255, which make an extended, "
                               "non-baseline file that some decoders refuse: add --baseline to "
                               "cap them at 255, or --extended to write it anyway");
  }
}

// Runs one of the library's text parsers with its stderr captured; on failure the captured text,
// or the expected form if nothing was printed, goes into the usage error.
void apply_option_text(jbool (*parser)(jpeg_compressor *, const char *), jpeg_compressor *c,
                       const std::string &option, const std::string &text,
                       const std::string &expected) {
  jbool ok = 0;
  std::string said = capture_stderr([&] { ok = parser(c, text.c_str()); });
  if (!ok)
    throw usage_error("invalid value '" + text + "' for " + option + " (" +
                      (said.empty() ? expected : said) + ")");
}

// The settings are applied in a fixed order: reader first, for the size and components; then
// colour space, tables, slot mapping and sampling; then the baseline check. After that come the
// header markers and the rows. The output is committed only after jpeg_finish_compress, so a throw
// anywhere earlier skips out.commit.
int compress_one(const file_job &job, const compress_settings &s, const common_options &common) {
  input_file in(job.input);
  const std::vector<uint8_t> head = in.peek(8);
  const bool png = looks_like_png(head);
  if (png) require_png(in.name(), false);
  // make_reader is null only for PNG; for other input recognise either returns a reader or throws.
  reader_maker make_reader = png ? nullptr : recognise(head, in.name());
  // The library's GIF reader refuses by ending the process, which would end
  // the other files of the command too: refused here in its words.
  if (make_reader == jinit_read_gif)
    throw file_error(in.name(), "GIF input is unsupported for legal reasons.  Sorry.");
  compressor c(in.name(), common);

  progress_bar bar(in.name(), common.progress);
  c.messages.bar = &bar;
  bar.attach(reinterpret_cast<jpeg_common *>(c.get()));

  // Defaults before the reader, which may set the density from the file.
  c->input_color_space = CS_RGB;
  // jpeg_set_defaults depends on input_color_space, so it is set first; the PNG branch later
  // replaces it, and jpeg_default_colorspace below recomputes the coded space from whatever value
  // is final.
  jpeg_set_defaults(c.get());
  image_reader *reader = nullptr;
  // Owned by a unique_ptr so the PNG reader is released on any throw that follows.
  std::unique_ptr<png_input> png_in;
  if (png) {
    png_in.reset(new png_input(in.get(), in.name(), s.has_background ? &s.background : nullptr));
    png_in->start();
    c->image_width = png_in->width();
    c->image_height = png_in->height();
    c->input_component_count = png_in->components();
    c->input_color_space = png_in->rgba()               ? CS_RGBA
                           : png_in->components() == 3 ? CS_RGB
                                                       : CS_GRAYSCALE;
    int unit = 0;
    uint16_t x = 0, y = 0;
    png_in->density(&unit, &x, &y);
    // A unit of 0 means the PNG gave no density, and the defaults set above stay.
    if (unit != 0) {
      c->density_unit = static_cast<uint8_t>(unit);
      c->x_density = x;
      c->y_density = y;
    }
  } else {
    reader = make_reader(c.get());
    reader->image_file = in.get();
    reader->begin_read(c.get(), reader);
  }
  // Checked once the reader has supplied the dimensions, before any table or output work.
  check_pixel_limit(in.name(), c->image_width, c->image_height, common);

  jpeg_default_colorspace(c.get());
  // Each flag overrides the default colour space; compress_command makes sure that at most one of
  // them is set.
  if (s.grayscale) jpeg_set_colorspace(c.get(), CS_GRAYSCALE);
  if (s.rgb) jpeg_set_colorspace(c.get(), CS_RGB);
  // The slot mapping and sampling come after the tables, and check_baseline reads the mapping only
  // once all three are final.
  set_tables(c.get(), s);
  if (!s.quant_slots.empty())
    apply_option_text(set_quant_slots, c.get(), "--quant-slots", s.quant_slots,
                      "a list of table numbers 0..3, such as 0,1,1");
  if (!s.sample.empty())
    apply_option_text(set_sample_factors, c.get(), "--sample", sampling_factors(s.sample),
                      "444, 422, 420, 440, 411 or a list of HxV factors 1..4, such as 2x2,1x1,1x1");
  else if (!s.quality.empty() && c->component_count == 3 && c->coded_color_space == CS_YCBCR &&
           *std::min_element(s.quality.begin(), s.quality.end()) >= 90)
    // At high quality the chroma keeps its full resolution: halving it
    // costs more than the bits it saves there.
    set_sample_factors(c.get(), "1x1,1x1,1x1");
  check_baseline(c.get(), s, in.name());
  if (s.optimize) c->optimize_huffman = 1;
  // Rate-distortion optimized quantization by default: about a tenth
  // fewer bytes for a tenth or two of a decibel, at about twice the work.
  jpeg_set_trellis_quantization(c.get(), s.exact ? 0 : 1);
  if (s.progressive) jpeg_simple_progression(c.get());
  // The scan script is read after any simple progression, so it is applied last.
  if (!s.scans.empty()) {
    jbool ok = 0;
    std::string said = capture_stderr([&] { ok = read_scan_script(c.get(), s.scans.c_str()); });
    if (!ok) throw file_error(s.scans, said.empty() ? "invalid scan script" : said);
  }
  // Each of these stays at the library default when its field holds -1.
  if (s.restart >= 0) c->restart_interval = static_cast<uint32_t>(s.restart);
  if (s.restart_rows >= 0) c->restart_rows = s.restart_rows;
  if (s.smooth >= 0) c->smoothing_factor = s.smooth;
  // The index from parse_choice is cast straight to dct_method, so the order "int", "fast",
  // "float" must match that enumeration.
  if (s.dct >= 0) c->dct_method = static_cast<dct_method>(s.dct);
  if (s.arithmetic) c->arith_coding = 1;

  output_file out(job.output);
  jpeg_stdio_dest(c.get(), out.get());
  // Markers must be written between jpeg_start_compress and the first scanline, so the profile and
  // comment go here.
  jpeg_start_compress(c.get(), 1);
  if (png) {
    // The profile is kept where it describes the colours the JPEG file
    // holds (not an RGB profile on a grayscale file).
    const std::vector<uint8_t> &profile = png_in->icc_profile();
    std::string space = icc_color_space(profile);
    // A profile whose colour space does not match the component count is dropped: a "GRAY" profile
    // on a three-component file is not written.
    if ((space == "RGB " && c->component_count == 3) || (space == "GRAY" && c->component_count == 1))
      jpeg_write_icc_profile(c.get(), profile.data(), static_cast<uint32_t>(profile.size()));
  }
  if (s.has_comment)
    jpeg_write_marker(c.get(), 0xFE, reinterpret_cast<const uint8_t *>(s.comment.data()),
                      static_cast<uint32_t>(s.comment.size()));
  if (png) {
    while (c->next_scanline < c->image_height) {
      // The library takes a non-const row pointer, so const is cast away from the reader's row.
      sample_row row = const_cast<sample_row>(png_in->next_row());
      jpeg_write_scanlines(c.get(), &row, 1);
    }
    // Warnings from the PNG reader's finish are printed after the progress line is cleared, so the
    // two do not share a line.
    for (const std::string &warning : png_in->finish()) {
      bar.clear_line();
      std::fprintf(stderr, "tessera: %s: warning: %s\n", in.name().c_str(), warning.c_str());
    }
  } else {
    while (c->next_scanline < c->image_height) {
      // read_rows returns how many rows it placed in reader->buffer, and that count is passed on
      // unchanged.
      uint32_t rows = reader->read_rows(c.get(), reader);
      jpeg_write_scanlines(c.get(), reader->buffer, rows);
    }
    reader->end_read(c.get(), reader);
  }
  jpeg_finish_compress(c.get());
  bar.done();
  c.messages.finish();
  out.commit();
  // Any library warning turns a finished file into EXIT_WARNINGS rather than EXIT_OK.
  return c.messages.warnings > 0 ? EXIT_WARNINGS : EXIT_OK;
}

}  // namespace

// Builds the option table with handlers that fill compress_settings, parses the command line, and
// rejects conflicting flags. It then plans the input and output pairs, checks every output name
// before any file is read, and runs compress_one for each job with the same settings.
int compress_command(int argc, char **argv, int first) {
  compress_settings s;
  common_options common;
  output_options outputs;
  std::vector<option_def> defs = {
      {"quality", 'q', true,
       [&](const std::string &v) {
         // Each value must lie from 1 to 100, and there is at most one value per quantization
         // slot.
         s.quality = parse_int_list("--quality", v, 1, 100);
         if (s.quality.size() > QUANT_TABLE_SLOTS)
           throw usage_error("--quality takes at most 4 values, one per table");
       }},
      {"grayscale", 0, false, [&](const std::string &) { s.grayscale = true; }},
      {"rgb", 0, false, [&](const std::string &) { s.rgb = true; }},
      {"optimize", 0, false, [&](const std::string &) { s.optimize = true; }},
      {"progressive", 0, false, [&](const std::string &) { s.progressive = true; }},
      {"exact", 0, false, [&](const std::string &) { s.exact = true; }},
      {"baseline", 0, false, [&](const std::string &) { s.baseline = true; }},
      {"extended", 0, false, [&](const std::string &) { s.extended = true; }},
      {"restart", 0, true,
       [&](const std::string &v) { s.restart = parse_int("--restart", v, 0, 65535); }},
      {"restart-rows", 0, true,
       [&](const std::string &v) { s.restart_rows = parse_int("--restart-rows", v, 0, 65535); }},
      {"smooth", 0, true,
       [&](const std::string &v) { s.smooth = parse_int("--smooth", v, 0, 100); }},
      {"dct", 0, true,
       [&](const std::string &v) { s.dct = parse_choice("--dct", v, {"int", "fast", "float"}); }},
      {"quant-tables", 0, true, [&](const std::string &v) { s.quant_tables = v; }},
      {"quant-slots", 0, true, [&](const std::string &v) { s.quant_slots = v; }},
      {"sample", 0, true, [&](const std::string &v) { s.sample = v; }},
      {"scans", 0, true, [&](const std::string &v) { s.scans = v; }},
      {"comment", 0, true,
       [&](const std::string &v) {
         if (v.size() > 65533) throw usage_error("--comment text is longer than 65533 bytes");
         s.has_comment = true;
         s.comment = v;
       }},
      {"arithmetic", 0, false, [&](const std::string &) { s.arithmetic = true; }},
      {"background", 0, true,
       [&](const std::string &v) {
         s.background = parse_color("--background", v);
         s.has_background = true;
       }},
  };
  add_output_options(defs, outputs);
  std::vector<std::string> operands =
      parse_command_line("compress", argc, argv, first, defs, common);
  if (common.help) {
    print_help("compress", stdout);
    return EXIT_OK;
  }
  if (s.grayscale && s.rgb) throw usage_error("--grayscale and --rgb exclude each other");
  if (s.baseline && s.extended) throw usage_error("--baseline and --extended exclude each other");
  const output_naming naming{"compress", ".jpg", "JPEG"};
  std::vector<file_job> jobs = plan_jobs(operands, outputs, naming);
  // All output names are checked before run_jobs starts, so a bad name stops the command before
  // any file is written.
  for (const file_job &job : jobs) check_output_name(job.output, "JPEG", "compress writes JPEG");
  return run_jobs(jobs, outputs, naming, common,
                  [&](const file_job &job) { return compress_one(job, s, common); });
}

}  // namespace tool
