// Input and output files: standard streams in binary mode, peeking at the
// first bytes of any input, outputs written under a temporary name and
// renamed into place only when complete.
#include <cerrno>
#include <csignal>
#include <cstring>

#include "tool.h"
// After the library's headers: <windows.h> defines many macros.
#include "system.h"

namespace tool {
namespace {

void set_binary(FILE *stream) {
#if defined(_WIN32)
  _setmode(_fileno(stream), _O_BINARY);
#else
  (void)stream;
#endif
}

bool is_terminal(FILE *stream) {
#if defined(_WIN32)
  return _isatty(_fileno(stream)) != 0;
#else
  return isatty(fileno(stream)) != 0;
#endif
}

// The temporary output of the moment, removed if the tool is interrupted.
char interrupted_output[4096];

extern "C" void remove_on_signal(int signal_number) {
  if (interrupted_output[0] != '\0') {
#if defined(_WIN32)
    _unlink(interrupted_output);
#else
    unlink(interrupted_output);
#endif
  }
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

void watch_signals(const std::string &temporary) {
  if (temporary.size() >= sizeof(interrupted_output)) return;
  std::memcpy(interrupted_output, temporary.c_str(), temporary.size() + 1);
  std::signal(SIGINT, remove_on_signal);
  std::signal(SIGTERM, remove_on_signal);
}

void unwatch_signals() { interrupted_output[0] = '\0'; }

// A new, empty file beside `path`, opened for writing; its name in *name.
FILE *create_temporary(const std::string &path, std::string *name) {
#if defined(_WIN32)
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 100; attempt++) {
    *name = path + ".tmp-" + std::to_string(_getpid()) + "-" + std::to_string(counter++);
    int fd = _open(name->c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY,
                   _S_IREAD | _S_IWRITE);
    if (fd >= 0) return _fdopen(fd, "wb");
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
#else
  std::string pattern = path + ".tmp-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  int fd = mkstemp(buffer.data());
  if (fd < 0) return nullptr;
  *name = buffer.data();
  // mkstemp makes the file private; give it the mode a new file gets.
  mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  FILE *file = fdopen(fd, "wb");
  if (file == nullptr) {
    close(fd);
    unlink(name->c_str());
  }
  return file;
#endif
}

bool replace_file(const std::string &from, const std::string &to) {
#if defined(_WIN32)
  return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
#else
  return std::rename(from.c_str(), to.c_str()) == 0;
#endif
}

}  // namespace

std::string display_name(const std::string &operand, bool output) {
  if (operand.empty() || operand == "-") return output ? "(standard output)" : "(standard input)";
  return operand;
}

// ---- Input ----

input_file::input_file(const std::string &operand) : name_(display_name(operand, false)) {
  if (operand.empty() || operand == "-") {
    file_ = stdin;
    set_binary(stdin);
    return;
  }
  file_ = std::fopen(operand.c_str(), "rb");
  if (file_ == nullptr) throw file_error(name_, std::strerror(errno));
  owned_ = true;
  struct stat info;
  if (fstat(fileno(file_), &info) == 0 && (info.st_mode & S_IFMT) == S_IFDIR) {
    std::fclose(file_);
    throw file_error(name_, std::strerror(EISDIR));
  }
}

input_file::~input_file() {
  if (owned_) std::fclose(file_);
}

std::vector<uint8_t> input_file::peek(size_t count) {
  std::vector<uint8_t> head(count);
  long start = std::ftell(file_);
  size_t got = std::fread(head.data(), 1, count, file_);
  head.resize(got);
  if (std::ferror(file_)) throw file_error(name_, std::strerror(errno));
  if (start >= 0 && std::fseek(file_, start, SEEK_SET) == 0) return head;

  // Not seekable (a pipe): keep everything in an anonymous temporary file.
  std::clearerr(file_);
  FILE *spool = std::tmpfile();
  if (spool == nullptr)
    throw file_error(name_, std::string("cannot create a temporary file: ") +
                                std::strerror(errno));
  bool ok = std::fwrite(head.data(), 1, head.size(), spool) == head.size();
  char buffer[65536];
  size_t n;
  while (ok && (n = std::fread(buffer, 1, sizeof(buffer), file_)) > 0)
    ok = std::fwrite(buffer, 1, n, spool) == n;
  if (!ok || std::ferror(file_) || std::fflush(spool) != 0) {
    std::fclose(spool);
    throw file_error(name_, "cannot copy the input to a temporary file");
  }
  std::rewind(spool);
  if (owned_) std::fclose(file_);
  file_ = spool;
  owned_ = true;
  return head;
}

std::vector<uint8_t> input_file::read_all() {
  std::vector<uint8_t> bytes;
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), file_)) > 0)
    bytes.insert(bytes.end(), buffer, buffer + n);
  if (std::ferror(file_)) throw file_error(name_, std::strerror(errno));
  return bytes;
}

// ---- Output ----

output_file::output_file(const std::string &operand)
    : path_(operand), name_(display_name(operand, true)) {
  if (operand.empty() || operand == "-") {
    path_.clear();
    if (is_terminal(stdout))
      throw file_error(name_, "will not write image data to a terminal "
                              "(name an output file or redirect standard output)");
    file_ = stdout;
    set_binary(stdout);
    return;
  }
  file_ = create_temporary(path_, &temporary_);
  if (file_ == nullptr) throw file_error(name_, std::strerror(errno));
  watch_signals(temporary_);
}

output_file::~output_file() {
  if (temporary_.empty() || committed_) return;
  std::fclose(file_);
  std::remove(temporary_.c_str());
  unwatch_signals();
}

void output_file::commit() {
  if (std::fflush(file_) != 0 || std::ferror(file_))
    throw file_error(name_, std::string("write error: ") + std::strerror(errno));
  if (temporary_.empty()) {
    committed_ = true;
    return;
  }
  int closed = std::fclose(file_);
  file_ = nullptr;
  if (closed != 0 || !replace_file(temporary_, path_)) {
    int error = errno;
    std::remove(temporary_.c_str());
    committed_ = true;  // nothing left to clean up
    unwatch_signals();
    throw file_error(name_, std::strerror(error));
  }
  committed_ = true;
  unwatch_signals();
}

// ---- Messages the table parsers print ----

std::string capture_stderr(const std::function<void()> &fn) {
  std::fflush(stderr);
  FILE *capture = std::tmpfile();
  if (capture == nullptr) {
    fn();
    return "";
  }
#if defined(_WIN32)
  int saved = _dup(2);
  _dup2(_fileno(capture), 2);
#else
  int saved = dup(2);
  dup2(fileno(capture), 2);
#endif
  auto restore = [&] {
    std::fflush(stderr);
#if defined(_WIN32)
    _dup2(saved, 2);
    _close(saved);
#else
    dup2(saved, 2);
    close(saved);
#endif
  };
  try {
    fn();
  } catch (...) {
    restore();
    std::fclose(capture);
    throw;
  }
  restore();
  std::string text;
  std::rewind(capture);
  int c;
  while ((c = std::fgetc(capture)) != EOF) text.push_back(static_cast<char>(c));
  std::fclose(capture);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace tool
