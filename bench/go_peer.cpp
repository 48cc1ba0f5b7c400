// Drives the Go peer program over a pipe: one command line out, one answer
// line back, so Go's runs interleave with the other codecs' runs.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench.h"

extern char **environ;

namespace bench {

go_peer::go_peer(const std::string &program) : program_(program) {
  // If there is no program path, or the file cannot be executed, nothing is spawned and no
  // descriptors are opened.
  if (program.empty() || access(program.c_str(), X_OK) != 0) return;
  // `down` carries commands to the child's stdin, and `up` carries its answers back from stdout.
  int down[2], up[2];
  if (pipe(down) != 0) return;
  if (pipe(up) != 0) {
    close(down[0]);
    close(down[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, down[0], 0);
  posix_spawn_file_actions_adddup2(&actions, up[1], 1);
  // The child drops the parent's ends. Otherwise closing to_ in the destructor would not give it
  // end of input.
  posix_spawn_file_actions_addclose(&actions, down[1]);
  posix_spawn_file_actions_addclose(&actions, up[0]);
  char *argv[] = {const_cast<char *>(program.c_str()), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes the child's ends whether or not the spawn succeeded.
  close(down[0]);
  close(up[1]);
  if (rc != 0) {
    close(down[1]);
    close(up[0]);
    return;
  }
  // The process id and descriptors are stored only after a successful spawn.
  pid_ = pid;
  to_ = down[1];
  from_ = up[0];
}

go_peer::~go_peer() {
  if (pid_ <= 0) return;
  const char quit[] = "quit\n";
  // Asks the child to quit, sending SIGTERM instead if that write fails. waitpid then blocks until
  // the child exits.
  if (write(to_, quit, sizeof quit - 1) < 0) kill(pid_, SIGTERM);
  close(to_);
  close(from_);
  int status = 0;
  waitpid(pid_, &status, 0);
}

std::string go_peer::ask(const std::string &line) {
  if (pid_ <= 0) return "err no peer";
  std::string out = line + "\n";
  size_t done = 0;
  // Repeats the write until the whole line is sent, since write may take only part of it.
  while (done < out.size()) {
    ssize_t n = write(to_, out.data() + done, out.size() - done);
    if (n <= 0) return "err write";
    done += size_t(n);
  }
  for (;;) {
    // pending_ keeps any bytes after the first newline, so they answer the next ask.
    size_t eol = pending_.find('\n');
    if (eol != std::string::npos) {
      std::string answer = pending_.substr(0, eol);
      pending_.erase(0, eol + 1);
      return answer;
    }
    char buffer[256];
    ssize_t n = read(from_, buffer, sizeof buffer);
    // End of file or a read error ends the exchange with an error answer.
    if (n <= 0) return "err read";
    pending_.append(buffer, size_t(n));
  }
}

bool go_peer::load(const std::string &id, const std::string &path) {
  // Success means the answer starts with "ok".
  return ask("load " + id + " " + path).rfind("ok", 0) == 0;
}

bool go_peer::load_raw(const std::string &id, const std::string &path, const raster &img) {
  char dims[64];
  // The dimensions are appended to the command. For example, a 640x480 RGB raster gives " 640 480
  // 3".
  std::snprintf(dims, sizeof dims, " %u %u %d", img.width, img.height, img.components);
  return ask("loadraw " + id + " " + path + dims).rfind("ok", 0) == 0;
}

namespace {
// The peer reports nanoseconds, so "ok 1500000" becomes 0.0015 s. Any other answer is printed to
// stderr and gives -1.
double seconds_of(const std::string &answer) {
  if (answer.rfind("ok ", 0) != 0) {
    std::fprintf(stderr, "go peer: %s\n", answer.c_str());
    return -1;
  }
  return std::strtod(answer.c_str() + 3, nullptr) / 1e9;
}
}  // namespace

double go_peer::decode(const std::string &id, bool rgba) {
  return seconds_of(ask("decode " + id + (rgba ? " rgba" : "")));
}

double go_peer::encode(const std::string &id, int quality, const std::string &out_path) {
  return seconds_of(ask("encode " + id + " " + std::to_string(quality) +
                        (out_path.empty() ? "" : " " + out_path)));
}

}  // namespace bench
