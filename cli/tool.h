// The tessera command-line tool: declarations shared by its sources.
//
// The tool uses only the library's exported interface (tessera/jpeg.h and
// tessera/adapters.h). Fatal library errors leave through the error handler
// as a C++ exception (the library keeps nothing on its own frames that needs
// cleaning up), are caught in main and printed as one line.
#ifndef TESSERA_CLI_TOOL_H
#define TESSERA_CLI_TOOL_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tessera/adapters.h"
#include "tessera/jpeg.h"

namespace tool {

// ---- Failures ----

// Bad command line: printed as "tessera: COMMAND: message", exit status 1.
struct usage_error : std::runtime_error {
  explicit usage_error(const std::string &message) : std::runtime_error(message) {}
};

// Anything that goes wrong with one file (the library's fatal errors
// included): printed as "tessera: FILE: message", exit status 1.
struct file_error : std::runtime_error {
  std::string file;
  file_error(std::string file_name, const std::string &message)
      : std::runtime_error(message), file(std::move(file_name)) {}
};

// Exit statuses.
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_WARNINGS = 2;  // output written, but the input was damaged

// ---- Options shared by every subcommand ----

enum class progress_mode { automatic, always, never };

struct common_options {
  bool help = false;
  int verbose = 0;                 // the library's trace level
  // Bytes; 2G and more: no limit; -1: JPEGMEM or a quarter of physical memory.
  int64_t max_memory = -1;
  uint64_t max_pixels = uint64_t{1} << 28;  // 0: no limit
  // Each scan may cost a pass over the image; common files have under 20.
  int max_scans = 500;  // 0: no limit
  progress_mode progress = progress_mode::automatic;
  int parallel = 1;                // files processed at once: the default budget is shared
};

// One option of a subcommand. A flag takes no value; others take one, given
// as --name=VALUE, --name VALUE, -xVALUE or -x VALUE.
struct option_def {
  const char *long_name;
  char short_name;  // 0: none
  bool takes_value;
  std::function<void(const std::string &value)> apply;
};

// Parses argv[first..] for `command`: options anywhere (GNU permutation, "--"
// ends them, unambiguous prefixes of long names accepted), the rest returned
// as operands. The shared options are added to `defs` here.
std::vector<std::string> parse_command_line(const std::string &command, int argc, char **argv,
                                            int first, std::vector<option_def> defs,
                                            common_options &common);

// Value parsers; each throws usage_error naming the option on bad text.
int parse_int(const std::string &option, const std::string &text, int low, int high);
uint64_t parse_size(const std::string &option, const std::string &text);
std::vector<int> parse_int_list(const std::string &option, const std::string &text, int low,
                                int high);
int parse_choice(const std::string &option, const std::string &text,
                 const std::vector<std::string> &choices);

// ---- Messages, warnings, trace and progress ----

class progress_bar;

// The error handler of every record the tool creates (must stay first).
// Fatal errors throw file_error; warnings are printed (each kind once, with
// a count of the repeats at the end) and counted; trace messages are printed
// up to the verbosity.
struct reporter {
  jpeg_error_handler pub;
  std::string file;              // the file the messages are about
  progress_bar *bar = nullptr;   // cleared from the line before printing
  int warnings = 0;
  int repeated = 0;
  std::vector<int> shown_codes;

  reporter(const std::string &file_name, int trace_level);
  reporter(const reporter &) = delete;
  reporter &operator=(const reporter &) = delete;
  // Prints how many repeated warnings were not shown, if any.
  void finish();
};

// The library's progress monitor as a bar on standard error: shown when
// standard error is a terminal and the work has lasted a moment, or always
// with --show-progress. One bar follows several records (transcoding reads with
// one and writes with another) through phases.
class progress_bar {
 public:
  progress_bar(const std::string &label, progress_mode mode);
  ~progress_bar();
  progress_bar(const progress_bar &) = delete;
  progress_bar &operator=(const progress_bar &) = delete;

  // Attaches the monitor to a record; `weight` is its share of the bar
  // (phases are laid end to end in the order they are attached).
  void attach(jpeg_common *record, double weight = 1.0);
  // Erases the bar from the terminal line (before a message is printed).
  void clear_line();
  // Draws 100% and ends the line, if the bar was shown.
  void done();

 private:
  struct monitor;
  static void on_progress(jpeg_common *common);
  void update(double fraction_of_phase, monitor *phase);
  void draw(int percent);

  std::string label_;
  progress_mode mode_;
  bool active_ = false;  // drawn at least once, line not yet ended
  size_t drawn_columns_ = 0;  // of the line drawn last
  int last_percent_ = -1;
  double start_seconds_;
  double last_draw_seconds_ = 0;
  double total_weight_ = 0;
  std::vector<std::unique_ptr<monitor>> phases_;
};

double now_seconds();

// ---- Files ----

// How a file operand is named in messages.
std::string display_name(const std::string &operand, bool output);

// An input stream: a named file or standard input, in binary mode.
class input_file {
 public:
  explicit input_file(const std::string &operand);  // "" or "-": standard input
  ~input_file();
  input_file(const input_file &) = delete;
  input_file &operator=(const input_file &) = delete;
  FILE *get() const { return file_; }
  const std::string &name() const { return name_; }
  // The first bytes, with the stream left where it was (from a pipe they
  // are given again before the rest; where the C library cannot do that,
  // the pipe is spooled to an anonymous file in TMPDIR).
  std::vector<uint8_t> peek(size_t count);

 private:
  FILE *file_ = nullptr;
  bool owned_ = false;
  std::string name_;
};

// An output stream. A named file is written under a temporary name beside
// it and renamed into place by commit(); without commit (any failure) the
// temporary file is removed, so no partial output is ever left behind and
// an existing file is only replaced by a complete one, with its permissions
// (and owner and group where allowed). A symbolic link is followed and its
// target replaced; a FIFO, a device or standard output named by a path is
// written directly.
class output_file {
 public:
  explicit output_file(const std::string &operand);  // "" or "-": standard output
  ~output_file();
  output_file(const output_file &) = delete;
  output_file &operator=(const output_file &) = delete;
  FILE *get() const { return file_; }
  const std::string &name() const { return name_; }
  void commit();

 private:
  FILE *file_ = nullptr;
  std::string path_, temporary_, name_;
  std::string target_;       // the file replaced: the path with its links followed
  bool direct_ = false;      // a FIFO, device or open file, written as it is
  bool hard_linked_ = false; // replaced in place so that its other links see it
  bool committed_ = false;
};

bool is_terminal(FILE *stream);

// HUP, INT, QUIT, TERM and PIPE remove the temporary output of the moment
// and end the tool as the signal would (workers of a parallel run get the
// signal too).
void install_signal_handlers();
void add_worker(long pid);
void remove_worker(long pid);
void forget_workers();

// Runs fn with standard error captured; returns what it printed, without
// the line end (for the table parsers, which report on standard error).
std::string capture_stderr(const std::function<void()> &fn);

// ---- Several files: naming outputs, never replacing what was not named ----

// -o, --output-dir, --force and -j of the commands that write images.
struct output_options {
  std::string output;      // -o FILE
  std::string output_dir;  // --output-dir DIR
  bool force = false;      // replace existing outputs
  int jobs = 0;            // files at once; 0: one per core for several inputs
};
void add_output_options(std::vector<option_def> &defs, output_options &options);

// What a command reads and writes, for naming outputs and guarding files.
struct output_naming {
  std::string command;             // "compress"
  std::string extension;           // of derived names (".jpg"); empty: the input's name kept
  std::string written;             // the kind of image written ("JPEG")
};

struct file_job {
  std::string input;   // "" : standard input
  std::string output;  // "" : standard output
  bool named = false;  // the output was named on the command line (may be replaced)
};

// The kind of image a file holds, from its first bytes ("JPEG", "PPM", ...;
// empty when it is none of those known or cannot be read).
std::string image_kind_of_file(const std::string &path);
// The kind of image a file name's extension says, or empty.
std::string image_kind_of_name(const std::string &name);
// Refuses an output name whose extension says another kind than `written`.
void check_output_name(const std::string &output, const std::string &written,
                       const std::string &hint);

// The files to process from the operands and options. Throws usage_error.
std::vector<file_job> plan_jobs(const std::vector<std::string> &operands,
                                const output_options &options, const output_naming &naming);
// Runs `one` for every job (several at once with -j), each failure printed
// on its own line; returns the worst status (failure over warnings over
// success). Before a job writes, an existing output it may not replace, or
// one that is another input, is refused.
int run_jobs(const std::vector<file_job> &jobs, const output_options &options,
             const output_naming &naming, common_options &common,
             const std::function<int(const file_job &)> &one);

// Prints the exception being handled as main does and returns its status.
int report_failure(const std::string &command);

// ---- The codec records, owned ----

struct compressor {
  reporter messages;
  jpeg_compressor record;
  compressor(const std::string &file, const common_options &common);
  ~compressor();
  jpeg_compressor *operator->() { return &record; }
  jpeg_compressor *get() { return &record; }
};

struct decompressor {
  reporter messages;
  jpeg_decompressor record;
  decompressor(const std::string &file, const common_options &common);
  ~decompressor();
  jpeg_decompressor *operator->() { return &record; }
  jpeg_decompressor *get() { return &record; }
};

// The memory budget the tool gives every record.
int32_t memory_budget(const common_options &common);
// Throws file_error when width x height is above --max-pixels.
void check_pixel_limit(const std::string &file, uint64_t width, uint64_t height,
                       const common_options &common);

// ---- Subcommands ----

int compress_command(int argc, char **argv, int first);
int decompress_command(int argc, char **argv, int first);
int transform_command(int argc, char **argv, int first);
int info_command(int argc, char **argv, int first);

// Help texts.
void print_help(const std::string &command, FILE *stream);
const char *help_text(const std::string &command);

}  // namespace tool

#endif
