// tessera: the command-line tool. Dispatches to the subcommands and turns
// their failures into one line on standard error and an exit status.
#include <cerrno>
#include <cstring>

#include "png_files.h"
#include "tool.h"

namespace {

using command_function = int (*)(int, char **, int);

command_function find_command(const std::string &name) {
  if (name == "compress") return tool::compress_command;
  if (name == "decompress") return tool::decompress_command;
  if (name == "transform") return tool::transform_command;
  if (name == "info") return tool::info_command;
  return nullptr;
}

// "tessera: COMMAND: message (see ...)", or without COMMAND before one is known.
int usage_failure(const std::string &command, const std::string &message) {
  if (command.empty())
    std::fprintf(stderr, "tessera: %s (see 'tessera --help')\n", message.c_str());
  else
    std::fprintf(stderr, "tessera: %s: %s (see 'tessera %s --help')\n", command.c_str(),
                 message.c_str(), command.c_str());
  return tool::EXIT_FAILED;
}

// Output that could not be written (a full disk, a closed pipe) is a
// failure whatever the command printed.
int finish_output(int status) {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    if (status == tool::EXIT_FAILED) return status;  // already reported
    std::fprintf(stderr, "tessera: (standard output): write error: %s\n", std::strerror(errno));
    return tool::EXIT_FAILED;
  }
  return status;
}

int run(int argc, char **argv) {
  if (argc < 2) {
    tool::print_help("", stderr);
    return tool::EXIT_FAILED;
  }
  std::string first = argv[1];
  if (first == "-h" || first == "--help") {
    tool::print_help("", stdout);
    return tool::EXIT_OK;
  }
  if (first == "-V" || first == "--version") {
    std::printf("tessera %s\nTessera JPEG library %s, interface version %d, %s kernels\n%s\n",
                TESSERA_VERSION_STRING, tessera_version(), LIBRARY_VERSION, tessera_simd_level(),
                tessera_build_info());
    std::string png = tool::png_library();
    std::printf("PNG: %s\n", png.empty() ? "not built in (libpng was missing)" : png.c_str());
    return tool::EXIT_OK;
  }
  if (first == "help") {
    std::string topic = argc > 2 ? argv[2] : "";
    if (!topic.empty() && tool::help_text(topic) == nullptr)
      return usage_failure("", "unknown command '" + topic + "'");
    tool::print_help(topic, stdout);
    return tool::EXIT_OK;
  }
  command_function command = find_command(first);
  if (command == nullptr) {
    if (!first.empty() && first[0] == '-')
      return usage_failure("", "unknown option '" + first +
                                          "' (options go after the command)");
    return usage_failure("", "unknown command '" + first + "'");
  }
  try {
    return command(argc, argv, 2);
  } catch (...) {
    return tool::report_failure(first);
  }
}

}  // namespace

int main(int argc, char **argv) {
  tool::install_signal_handlers();
  return finish_output(run(argc, argv));
}
