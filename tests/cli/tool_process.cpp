/*
 * Runs the tool as a forked child and collects how it ended. start_tool returns the child's pid
 * and the write end of the pipe that is its standard input. The test feeds bytes through write_all
 * on that descriptor, then passes the pid to wait_tool, which reaps the child and returns its
 * status and peak resident memory.
 */
#include "cli/tool_process.h"

#if !defined(_WIN32)

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace cli_testing {

tool_process start_tool(const std::string &tool, const std::string &directory,
                        const std::vector<std::string> &args, const std::string &error_file) {
  int pipe_fds[2];
  tool_process p;
  if (pipe(pipe_fds) != 0) return p;
  p.pid = fork();
  if (p.pid == 0) {
    dup2(pipe_fds[0], 0);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    int err = error_file.empty() ? null : open(error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(err, 2);
    if (chdir(directory.c_str()) != 0) _exit(127);
    // Signals set to be ignored in the test process would stay ignored across execv, so the
    // defaults are restored first.
    for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE}) signal(s, SIG_DFL);
    std::vector<char *> argv = {const_cast<char *>(tool.c_str())};
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(tool.c_str(), argv.data());
    // Status 127 marks a failed chdir or execv; _exit skips the test process's exit handlers in
    // the child.
    _exit(127);
  }
  close(pipe_fds[0]);
  p.input = pipe_fds[1];
  return p;
}

bool write_all(int fd, const std::vector<uint8_t> &bytes, size_t count) {
  if (count > bytes.size()) count = bytes.size();
  // The tool may go before it has read everything: no SIGPIPE for the test.
  struct sigaction ignore = {}, previous = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);
  size_t done = 0;
  bool ok = true;
  while (ok && done < count) {
    ssize_t n = write(fd, bytes.data() + done, count - done);
    // Interrupted writes are retried; a zero-byte or failed write, such as EPIPE once the tool has
    // closed its input, ends with false.
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  sigaction(SIGPIPE, &previous, nullptr);
  return ok;
}

tool_exit wait_tool(const tool_process &p, double seconds) {
  tool_exit e;
  int raw = 0;
  rusage usage{};
  for (long waited_ms = 0;; waited_ms += 10) {
    pid_t done = wait4(p.pid, &raw, WNOHANG, &usage);
    if (done == p.pid) {
      e.exited = true;
      break;
    }
    // Polls every 10 ms; past the deadline, or if wait4 fails, the child is killed and then
    // reaped.
    if (done < 0 || waited_ms >= static_cast<long>(seconds * 1000)) {
      kill(p.pid, SIGKILL);
      wait4(p.pid, &raw, 0, &usage);
      break;
    }
    usleep(10000);
  }
  if (WIFEXITED(raw)) e.status = WEXITSTATUS(raw);
  else if (WIFSIGNALED(raw)) e.status = 128 + WTERMSIG(raw);
  e.peak_kb = usage.ru_maxrss;
  return e;
}

}  // namespace cli_testing

#endif
