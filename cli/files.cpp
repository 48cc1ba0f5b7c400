// Input and output files: standard streams in binary mode, peeking at the
// first bytes of any input without reading the rest, outputs written under
// a temporary name and renamed into place only when complete, and the
// signals that end the tool removing that temporary file.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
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

// ---- Signals ----

// The temporary output of the moment, removed if a signal ends the tool.
// Only async-signal-safe calls touch it from the handler.
char interrupted_output[PATH_MAX + 1];
volatile std::sig_atomic_t have_interrupted_output = 0;

// Worker processes of a parallel run, told of a signal the parent gets.
constexpr int MAX_WORKERS = 64;
volatile long workers[MAX_WORKERS];
volatile std::sig_atomic_t worker_count = 0;

extern "C" void on_fatal_signal(int signal_number) {
  if (have_interrupted_output) {
#if defined(_WIN32)
    _unlink(interrupted_output);
#else
    unlink(interrupted_output);
#endif
  }
#if !defined(_WIN32)
  for (int i = 0; i < worker_count; i++)
    if (workers[i] > 0) kill(static_cast<pid_t>(workers[i]), signal_number);
#endif
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

void watch_output(const std::string &temporary) {
  if (temporary.size() >= sizeof(interrupted_output)) return;
  have_interrupted_output = 0;
  std::memcpy(interrupted_output, temporary.c_str(), temporary.size() + 1);
  have_interrupted_output = 1;
}

void unwatch_output() { have_interrupted_output = 0; }

// ---- Temporary files ----

#if !defined(_WIN32)
std::string directory_of(const std::string &path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_of(const std::string &path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// An anonymous file in TMPDIR (or /tmp), removed from the directory at once.
FILE *anonymous_file() {
  const char *directory = std::getenv("TMPDIR");
  if (directory == nullptr || directory[0] == '\0') directory = "/tmp";
  std::string pattern = std::string(directory) + "/tessera-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0) return nullptr;
  unlink(name.data());
  FILE *file = fdopen(fd, "w+b");
  if (file == nullptr) close(fd);
  return file;
}
#else
FILE *anonymous_file() { return std::tmpfile(); }
#endif

// ---- Where a named output goes ----

#if !defined(_WIN32)
// Symbolic links are followed so that their target, not the link, is
// replaced. The kernel's own links (/proc/self/fd/N, /dev/fd/N) name open
// files rather than paths: resolution stops there and they are written as
// they are.
bool kernel_link(const std::string &path) {
  return path.compare(0, 6, "/proc/") == 0 || path.compare(0, 8, "/dev/fd/") == 0;
}

std::string resolve_links(std::string path, bool *through_kernel) {
  *through_kernel = false;
  for (int depth = 0; depth < 40; depth++) {
    if (kernel_link(path)) {
      *through_kernel = true;
      return path;
    }
    struct stat info;
    if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
    std::vector<char> target(PATH_MAX + 1);
    ssize_t length = readlink(path.c_str(), target.data(), target.size() - 1);
    if (length < 0) return path;
    std::string next(target.data(), static_cast<size_t>(length));
    path = next[0] == '/' ? next : directory_of(path) + "/" + next;
  }
  errno = ELOOP;
  return "";
}

// A new file beside `path` whose name fits the directory's limit on name
// length however long the output's own name is.
FILE *create_temporary(const std::string &path, std::string *name) {
  std::string directory = directory_of(path);
  long name_max = pathconf(directory.c_str(), _PC_NAME_MAX);
  if (name_max <= 0) name_max = 255;
  const std::string suffix = ".tmp-XXXXXX";
  std::string base = base_of(path);
  size_t room = static_cast<size_t>(name_max) - suffix.size();
  if (base.size() > room) base.resize(room);
  std::string pattern = (path.find('/') == std::string::npos ? "" : directory + "/") + base + suffix;
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  int fd = mkstemp(buffer.data());
  if (fd < 0) return nullptr;
  *name = buffer.data();
  FILE *file = fdopen(fd, "wb");
  if (file == nullptr) {
    int error = errno;
    close(fd);
    unlink(name->c_str());
    errno = error;
  }
  return file;
}

// The mode a new file gets, or the owner, group and mode of the file it
// replaces where they can be kept. Group permissions are dropped when the
// group cannot be kept, so that no other group gains access.
void set_permissions(int fd, const struct stat *replaced) {
  if (replaced == nullptr) {
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    return;
  }
  mode_t mode = replaced->st_mode & 0777;
  if (fchown(fd, replaced->st_uid, replaced->st_gid) != 0 &&
      fchown(fd, static_cast<uid_t>(-1), replaced->st_gid) != 0)
    mode &= ~mode_t{070};
  fchmod(fd, mode);
}

// Copies a finished temporary file over `path` in place (a file with other
// hard links keeps them).
bool copy_into(FILE *from, const std::string &path) {
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY);
  if (fd < 0) return false;
  std::rewind(from);
  char buffer[65536];
  size_t n;
  bool ok = true;
  while (ok && (n = std::fread(buffer, 1, sizeof buffer, from)) > 0) {
    size_t done = 0;
    while (ok && done < n) {
      ssize_t written = write(fd, buffer + done, n - done);
      if (written < 0 && errno == EINTR) continue;
      ok = written > 0;
      if (ok) done += static_cast<size_t>(written);
    }
  }
  ok = ok && !std::ferror(from);
  int error = errno;
  if (close(fd) != 0) ok = false;
  else errno = error;
  return ok;
}
#endif

}  // namespace

void install_signal_handlers() {
#if defined(_WIN32)
  std::signal(SIGINT, on_fatal_signal);
  std::signal(SIGTERM, on_fatal_signal);
#else
  for (int signal_number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE}) {
    struct sigaction action, previous;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = on_fatal_signal;
    sigemptyset(&action.sa_mask);
    // A signal ignored by whoever started the tool (nohup, a background
    // job) stays ignored; a broken pipe always ends it the usual way.
    if (sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN &&
        signal_number != SIGPIPE)
      continue;
    sigaction(signal_number, &action, nullptr);
  }
#endif
}

void add_worker(long pid) {
  if (worker_count >= MAX_WORKERS) return;
  workers[worker_count] = pid;
  worker_count = worker_count + 1;
}

void remove_worker(long pid) {
  for (int i = 0; i < worker_count; i++)
    if (workers[i] == pid) workers[i] = 0;
}

void forget_workers() { worker_count = 0; }

bool is_terminal(FILE *stream) {
#if defined(_WIN32)
  return _isatty(_fileno(stream)) != 0;
#else
  return isatty(fileno(stream)) != 0;
#endif
}

std::string display_name(const std::string &operand, bool output) {
  if (operand.empty() || operand == "-") return output ? "(standard output)" : "(standard input)";
  return operand;
}

// ---- Input ----

input_file::input_file(const std::string &operand) : name_(display_name(operand, false)) {
  if (operand.empty() || operand == "-") {
    // Nobody is likely to type image data: rather than wait in silence.
    if (operand.empty() && is_terminal(stdin))
      throw usage_error("no input file given, and standard input is a terminal");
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

#if defined(__GLIBC__)
namespace {
// A stream that gives the bytes already read from a pipe again, then the
// rest of the pipe: nothing is copied anywhere.
struct replay {
  std::vector<uint8_t> head;
  size_t position = 0;
  FILE *rest;
  bool owned;
};

extern "C" ssize_t replay_read(void *cookie, char *buffer, size_t size) {
  auto *r = static_cast<replay *>(cookie);
  if (r->position < r->head.size()) {
    size_t n = std::min(size, r->head.size() - r->position);
    std::memcpy(buffer, r->head.data() + r->position, n);
    r->position += n;
    return static_cast<ssize_t>(n);
  }
  size_t n = std::fread(buffer, 1, size, r->rest);
  if (n == 0 && std::ferror(r->rest)) return -1;
  return static_cast<ssize_t>(n);
}

extern "C" int replay_close(void *cookie) {
  auto *r = static_cast<replay *>(cookie);
  if (r->owned) std::fclose(r->rest);
  delete r;
  return 0;
}
}  // namespace
#endif

std::vector<uint8_t> input_file::peek(size_t count) {
  std::vector<uint8_t> head(count);
  long start = std::ftell(file_);
  size_t got = std::fread(head.data(), 1, count, file_);
  head.resize(got);
  if (std::ferror(file_)) throw file_error(name_, std::strerror(errno));
  if (start >= 0 && std::fseek(file_, start, SEEK_SET) == 0) return head;
  std::clearerr(file_);

#if defined(__GLIBC__)
  // Not seekable (a pipe): the bytes read are given again before the rest.
  auto *r = new replay{head, 0, file_, owned_};
  cookie_io_functions_t functions{replay_read, nullptr, nullptr, replay_close};
  FILE *stream = fopencookie(r, "rb", functions);
  if (stream == nullptr) {
    delete r;
    throw file_error(name_, std::strerror(errno));
  }
  file_ = stream;
  owned_ = true;
  return head;
#else
  // Not seekable (a pipe): kept in an anonymous temporary file in TMPDIR.
  FILE *spool = anonymous_file();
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
#endif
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
#if defined(_WIN32)
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 100 && file_ == nullptr; attempt++) {
    temporary_ = path_ + ".tmp-" + std::to_string(_getpid()) + "-" + std::to_string(counter++);
    int fd = _open(temporary_.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY,
                   _S_IREAD | _S_IWRITE);
    if (fd >= 0) file_ = _fdopen(fd, "wb");
    else if (errno != EEXIST) break;
  }
  if (file_ == nullptr) throw file_error(name_, std::strerror(errno));
  watch_output(temporary_);
#else
  bool through_kernel = false;
  std::string target = resolve_links(path_, &through_kernel);
  if (target.empty()) throw file_error(name_, std::strerror(errno));
  struct stat info;
  bool existing = stat(target.c_str(), &info) == 0;
  if (!existing && errno != ENOENT) throw file_error(name_, std::strerror(errno));
  if (existing && S_ISDIR(info.st_mode)) throw file_error(name_, std::strerror(EISDIR));

  if (existing && (!S_ISREG(info.st_mode) || through_kernel)) {
    // A FIFO, a device, or an open file named by the kernel: written as
    // it is, never replaced. Standard output itself is written directly.
    struct stat out;
    if (fstat(STDOUT_FILENO, &out) == 0 && out.st_dev == info.st_dev &&
        out.st_ino == info.st_ino) {
      file_ = stdout;
      return;
    }
    int flags = O_WRONLY | O_NOCTTY | (S_ISREG(info.st_mode) ? O_TRUNC : 0);
    int fd = open(target.c_str(), flags);
    if (fd < 0 || (file_ = fdopen(fd, "wb")) == nullptr) {
      int error = errno;
      if (fd >= 0) close(fd);
      throw file_error(name_, std::strerror(error));
    }
    direct_ = true;
    return;
  }

  target_ = target;
  file_ = create_temporary(target_, &temporary_);
  if (file_ == nullptr) throw file_error(name_, std::strerror(errno));
  watch_output(temporary_);
  set_permissions(fileno(file_), existing ? &info : nullptr);
  hard_linked_ = existing && info.st_nlink > 1;
#endif
}

output_file::~output_file() {
  if (committed_) return;
  if (direct_) {
    std::fclose(file_);
    return;
  }
  if (temporary_.empty()) return;
  std::fclose(file_);
  std::remove(temporary_.c_str());
  unwatch_output();
}

void output_file::commit() {
  if (std::fflush(file_) != 0 || std::ferror(file_))
    throw file_error(name_, std::string("write error: ") + std::strerror(errno));
  if (direct_) {
    committed_ = true;
    if (std::fclose(file_) != 0)
      throw file_error(name_, std::string("write error: ") + std::strerror(errno));
    return;
  }
  if (temporary_.empty()) {
    committed_ = true;
    return;
  }
  bool ok;
#if defined(_WIN32)
  int closed = std::fclose(file_);
  ok = closed == 0 &&
       MoveFileExA(temporary_.c_str(), path_.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
  if (!ok && closed == 0) errno = EACCES;
#else
  if (hard_linked_) {
    ok = copy_into(file_, target_);
    int error = errno;
    std::fclose(file_);
    if (ok) std::remove(temporary_.c_str());
    errno = error;
  } else {
    ok = std::fclose(file_) == 0 && std::rename(temporary_.c_str(), target_.c_str()) == 0;
  }
#endif
  file_ = nullptr;
  committed_ = true;
  if (!ok) {
    int error = errno;
    std::remove(temporary_.c_str());
    unwatch_output();
    throw file_error(name_, std::strerror(error));
  }
  unwatch_output();
}

// ---- Messages the table parsers print ----

std::string capture_stderr(const std::function<void()> &fn) {
  std::fflush(stderr);
  FILE *capture = anonymous_file();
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
