// Several files in one command: which output each input gets, the guards
// that keep the tool from replacing a file nobody named as output, and
// running the files one after another or several at once.
//
// The conventions are those gzip, zstd, cwebp and avifenc share: every
// input is written beside itself (or into --output-dir) under its own name
// with the new extension, an existing file is replaced only when it was
// named as the output or with --force, and the exit status is the worst of
// the files.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <new>

#include "tool.h"
// After the library's headers: <windows.h> defines many macros.
#include "system.h"
#if defined(_WIN32)
#include <direct.h>
#else
#include <sys/wait.h>
#endif

namespace tool {
namespace {

constexpr int MAX_JOBS = 64;

std::string lower(std::string text) {
  for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

size_t base_start(const std::string &path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? 0 : slash + 1;
}

// The name an input's output gets: its extension replaced (or added).
std::string derived_name(const std::string &input, const output_naming &naming) {
  std::string base = input.substr(base_start(input));
  if (naming.extension.empty()) return base;
  size_t dot = base.find_last_of('.');
  if (dot != std::string::npos && dot > 0) base.erase(dot);
  return base + naming.extension;
}

bool same_file(const struct stat &a, const struct stat &b) {
#if defined(_WIN32)
  (void)a;
  (void)b;
  return false;  // no inode numbers: names are compared instead
#else
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
#endif
}

bool is_stdio(const std::string &operand) { return operand.empty() || operand == "-"; }

bool make_directory(const std::string &path) {
#if defined(_WIN32)
  return _mkdir(path.c_str()) == 0;
#else
  return mkdir(path.c_str(), 0777) == 0;
#endif
}

// Failure over warnings over success.
int worse(int a, int b) {
  auto rank = [](int status) { return status == EXIT_OK ? 0 : status == EXIT_WARNINGS ? 1 : 2; };
  return rank(a) >= rank(b) ? a : b;
}

int core_count() {
#if defined(_WIN32)
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return static_cast<int>(info.dwNumberOfProcessors);
#else
  long cores = sysconf(_SC_NPROCESSORS_ONLN);
  return cores > 0 ? static_cast<int>(cores) : 1;
#endif
}

// Refuses to write over an existing file that was not named as the output
// (unless --force), and over any other input of the run at all.
void check_output(const file_job &job, const std::vector<file_job> &jobs, bool force,
                  const output_naming &naming) {
  if (job.output.empty()) return;
  struct stat out;
  if (stat(job.output.c_str(), &out) != 0) return;
  for (const file_job &other : jobs) {
    if (is_stdio(other.input)) continue;
    struct stat in;
    bool same = stat(other.input.c_str(), &in) == 0 ? same_file(in, out)
                                                     : other.input == job.output;
    if (!same && other.input == job.output) same = true;
    if (!same) continue;
    if (&other != &job)
      throw file_error(job.output, "is another input of this command; not replaced");
    if (!job.named && !force)
      throw file_error(job.output, naming.extension.empty()
                                       ? "would replace the input itself; not replaced "
                                         "(--force rewrites it in place)"
                                       : "would replace the input itself; not replaced");
    return;
  }
  if (!job.named && !force && (out.st_mode & S_IFMT) == S_IFREG)
    throw file_error(job.output, "already exists; not replaced (--force replaces it)");
}

int run_one(const file_job &job, const std::vector<file_job> &jobs, const output_options &options,
            const output_naming &naming, const std::function<int(const file_job &)> &one) {
  try {
    check_output(job, jobs, options.force, naming);
    return one(job);
  } catch (...) {
    return report_failure(naming.command);
  }
}

}  // namespace

void add_output_options(std::vector<option_def> &defs, output_options &options) {
  defs.push_back({"output", 'o', true, [&options](const std::string &v) { options.output = v; }});
  defs.push_back(
      {"output-dir", 0, true, [&options](const std::string &v) { options.output_dir = v; }});
  defs.push_back({"force", 0, false, [&options](const std::string &) { options.force = true; }});
  defs.push_back({"jobs", 'j', true, [&options](const std::string &v) {
                    options.jobs = parse_int("--jobs", v, 1, MAX_JOBS);
                  }});
}

std::string image_kind_of_file(const std::string &path) {
  // Only a regular file is opened: opening a FIFO would wait for a writer.
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || (info.st_mode & S_IFMT) != S_IFREG) return "";
  FILE *file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return "";
  uint8_t b[12] = {};
  size_t n = std::fread(b, 1, sizeof b, file);
  std::fclose(file);
  if (n >= 2 && b[0] == 0xFF && b[1] == 0xD8) return "JPEG";
  if (n >= 2 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7') return "PPM";
  if (n >= 2 && b[0] == 'B' && b[1] == 'M') return "BMP";
  if (n >= 4 && std::memcmp(b, "GIF8", 4) == 0) return "GIF";
  if (n >= 8 && std::memcmp(b, "\x89PNG\r\n\x1a\n", 8) == 0) return "PNG";
  if (n >= 4 && (std::memcmp(b, "II*\0", 4) == 0 || std::memcmp(b, "MM\0*", 4) == 0))
    return "TIFF";
  if (n >= 12 && std::memcmp(b, "RIFF", 4) == 0 && std::memcmp(b + 8, "WEBP", 4) == 0)
    return "WebP";
  return "";
}

std::string image_kind_of_name(const std::string &name) {
  size_t start = base_start(name);
  size_t dot = name.find_last_of('.');
  if (dot == std::string::npos || dot <= start) return "";
  static const struct {
    const char *extension, *kind;
  } known[] = {{"jpg", "JPEG"},  {"jpeg", "JPEG"}, {"jpe", "JPEG"},  {"jfif", "JPEG"},
               {"ppm", "PPM"},   {"pgm", "PPM"},   {"pnm", "PPM"},   {"pbm", "PPM"},
               {"pam", "PPM"},   {"bmp", "BMP"},   {"tga", "Targa"}, {"targa", "Targa"},
               {"gif", "GIF"},   {"png", "PNG"},   {"tif", "TIFF"},  {"tiff", "TIFF"},
               {"webp", "WebP"}, {"avif", "AVIF"}, {"heic", "HEIF"}, {"heif", "HEIF"},
               {"jxl", "JPEG XL"}};
  std::string extension = lower(name.substr(dot + 1));
  for (const auto &k : known)
    if (extension == k.extension) return k.kind;
  return "";
}

void check_output_name(const std::string &output, const std::string &written,
                       const std::string &hint) {
  if (is_stdio(output)) return;
  std::string kind = image_kind_of_name(output);
  if (!kind.empty() && kind != written)
    throw usage_error("the name '" + output + "' says " + kind + ", but " + hint);
}

std::vector<file_job> plan_jobs(const std::vector<std::string> &operands,
                                const output_options &options, const output_naming &naming) {
  std::vector<file_job> jobs;
  const std::string &command = naming.command;
  if (!options.output.empty() && !options.output_dir.empty())
    throw usage_error("give either -o or --output-dir, not both");

  if (!options.output.empty()) {
    if (operands.size() > 1)
      throw usage_error("-o names the output of one input; for several inputs use --output-dir");
    jobs.push_back({operands.empty() ? "" : operands[0],
                    options.output == "-" ? "" : options.output, true});
  } else if (!options.output_dir.empty()) {
    // A missing directory is made (one level), as zstd makes it.
    struct stat info;
    bool made = stat(options.output_dir.c_str(), &info) == 0;
    if (!made && errno == ENOENT) made = make_directory(options.output_dir) &&
                                         stat(options.output_dir.c_str(), &info) == 0;
    if (!made)
      throw usage_error("--output-dir '" + options.output_dir + "': " + std::strerror(errno));
    if ((info.st_mode & S_IFMT) != S_IFDIR)
      throw usage_error("--output-dir '" + options.output_dir + "' is not a directory");
    if (operands.empty()) throw usage_error("--output-dir needs input files");
    std::string directory = options.output_dir;
    if (directory.back() != '/') directory += '/';
    for (const std::string &input : operands) {
      if (is_stdio(input))
        throw usage_error("standard input has no name to write into --output-dir "
                          "(name its output with -o)");
      jobs.push_back({input, directory + derived_name(input, naming), false});
    }
  } else if (operands.size() <= 1) {
    jobs.push_back({operands.empty() ? "" : operands[0], "", true});
  } else if (operands.size() == 2) {
    // INPUT OUTPUT, as always; but an existing image of another kind than
    // the command writes is more likely a second input than an output to
    // destroy. So is one of the kind it reads, for a command that reads
    // what it writes (a shell pattern matching two files looks the same).
    file_job job{operands[0], is_stdio(operands[1]) ? "" : operands[1], true};
    std::string kind = job.output.empty() ? "" : image_kind_of_file(job.output);
    bool reads_kind = naming.extension.empty() && kind == naming.written &&
                      job.output != job.input && !is_stdio(job.input);
    if (!kind.empty() && (kind != naming.written || reads_kind) && !options.force)
      throw usage_error("'" + job.output + "' is an existing " + kind +
                        " image; to " + command + " both files use --output-dir DIR, to "
                        "replace it name it with -o or add --force");
    jobs.push_back(job);
  } else {
    for (const std::string &input : operands) {
      if (is_stdio(input))
        throw usage_error("standard input cannot be one of several inputs");
      jobs.push_back({input, input.substr(0, base_start(input)) + derived_name(input, naming),
                      false});
    }
    if (naming.extension.empty() && !options.force)
      throw usage_error("several inputs would each be rewritten in place: give --output-dir "
                        "DIR, or --force to rewrite them");
  }

  for (size_t i = 0; i < jobs.size(); i++)
    for (size_t k = 0; k < i; k++)
      if (!jobs[i].output.empty() && jobs[i].output == jobs[k].output)
        throw usage_error("'" + jobs[k].input + "' and '" + jobs[i].input +
                          "' would both be written to '" + jobs[i].output + "'");
  return jobs;
}

int run_jobs(const std::vector<file_job> &jobs, const output_options &options,
             const output_naming &naming, common_options &common,
             const std::function<int(const file_job &)> &one) {
  int parallel = options.jobs > 0 ? options.jobs : jobs.size() > 1 ? core_count() : 1;
  parallel = std::min({parallel, static_cast<int>(jobs.size()), MAX_JOBS});
  int status = EXIT_OK;
#if !defined(_WIN32)
  if (parallel > 1) {
    // One process per file: the library's records, the progress monitor and
    // the signal handling stay as they are for a single file.
    common.parallel = parallel;
    common.progress = progress_mode::never;
    std::fflush(stdout);
    std::fflush(stderr);
    sigset_t ending, previous;
    sigemptyset(&ending);
    for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) sigaddset(&ending, s);
    std::vector<std::pair<pid_t, size_t>> running;
    size_t next = 0;
    while (next < jobs.size() || !running.empty()) {
      while (static_cast<int>(running.size()) < parallel && next < jobs.size()) {
        // A signal between fork and add_worker would miss the new worker.
        sigprocmask(SIG_BLOCK, &ending, &previous);
        pid_t pid = fork();
        if (pid == 0) {
          forget_workers();
          sigprocmask(SIG_SETMASK, &previous, nullptr);
          int result = run_one(jobs[next], jobs, options, naming, one);
          std::fflush(nullptr);
          _exit(result);
        }
        if (pid > 0) add_worker(pid);
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        if (pid < 0) {
          status = worse(status, run_one(jobs[next++], jobs, options, naming, one));
          continue;
        }
        running.push_back({pid, next++});
      }
      if (running.empty()) break;
      int raw = 0;
      pid_t done = waitpid(-1, &raw, 0);
      if (done < 0) {
        if (errno == EINTR) continue;
        break;
      }
      remove_worker(done);
      auto it = std::find_if(running.begin(), running.end(),
                             [done](const std::pair<pid_t, size_t> &r) { return r.first == done; });
      if (it == running.end()) continue;
      int result = EXIT_FAILED;
      if (WIFEXITED(raw)) {
        result = WEXITSTATUS(raw);
      } else if (WIFSIGNALED(raw)) {
        std::fprintf(stderr, "tessera: %s: ended by signal %d\n",
                     display_name(jobs[it->second].input, false).c_str(), WTERMSIG(raw));
      }
      status = worse(status, result);
      running.erase(it);
    }
    return status;
  }
#else
  (void)parallel;  // one file after another
  (void)common;
#endif
  for (const file_job &job : jobs) status = worse(status, run_one(job, jobs, options, naming, one));
  return status;
}

int report_failure(const std::string &command) {
  std::fflush(stdout);
  try {
    throw;
  } catch (const usage_error &e) {
    if (command.empty())
      std::fprintf(stderr, "tessera: %s (see 'tessera --help')\n", e.what());
    else
      std::fprintf(stderr, "tessera: %s: %s (see 'tessera %s --help')\n", command.c_str(),
                   e.what(), command.c_str());
  } catch (const file_error &e) {
    std::fprintf(stderr, "tessera: %s: %s\n", e.file.c_str(), e.what());
  } catch (const std::bad_alloc &) {
    std::fprintf(stderr, "tessera: %s: out of memory\n", command.c_str());
  } catch (const std::exception &e) {
    std::fprintf(stderr, "tessera: %s: %s\n", command.c_str(), e.what());
  }
  return EXIT_FAILED;
}

}  // namespace tool
