// The tool as a process of its own, for the tests that talk to it while it
// runs: standard input through a pipe the test writes, signals sent to it,
// its exit and peak memory collected.
#ifndef TESSERA_TESTS_CLI_TOOL_PROCESS_H
#define TESSERA_TESTS_CLI_TOOL_PROCESS_H

#if !defined(_WIN32)

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace cli_testing {

struct tool_process {
  pid_t pid = -1;
  int input = -1;  // its standard input, written by the test
};

// Starts the tool in `directory` with standard input from a pipe, standard
// output to /dev/null, standard error to `error_file` (or /dev/null) and
// the signals at their defaults, as from a terminal.
tool_process start_tool(const std::string &tool, const std::string &directory,
                        const std::vector<std::string> &args, const std::string &error_file = "");

// Writes `count` bytes (all of them by default); false once the tool has
// stopped reading.
bool write_all(int fd, const std::vector<uint8_t> &bytes, size_t count = SIZE_MAX);

struct tool_exit {
  bool exited = false;     // false: still running at the deadline (then killed)
  int status = -1;         // exit status, or 128 + signal
  long peak_kb = 0;        // its peak resident memory
};

// Waits up to `seconds` for the tool to end; one still running then is
// killed, so that no test can hang.
tool_exit wait_tool(const tool_process &p, double seconds);

}  // namespace cli_testing

#endif
#endif
