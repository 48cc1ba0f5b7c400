// Every example the README's tool section, the man page and the help texts
// show runs as written, in a folder holding the files they name, and
// succeeds.
#if !defined(_WIN32)
#include <sys/wait.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/cli_harness.h"

using namespace cli_testing;
using testing_support::make_photo;

namespace {

// Reads the whole file into a string; a file that cannot be opened gives an empty string, so no
// examples come from it and the count check in AllRun catches that.
std::string read_text(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool is_command(const std::string &line) {
  // A command either starts the line or has the tool at the end of a pipe, as in "cat photo.ppm |
  // tessera compress - out.jpg".
  return line.rfind("tessera ", 0) == 0 || line.find("| tessera ") != std::string::npos;
}

std::string without_comment(std::string line) {
  // Only two spaces before '#' mark a comment: "tessera info photo.jpg  # size" becomes "tessera
  // info photo.jpg", while a '#' after a single space stays in the command.
  size_t hash = line.find("  #");
  if (hash != std::string::npos) line.erase(hash);
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

// The shell blocks of the README's section on the tool.
std::vector<std::string> readme_examples(const std::string &readme) {
  std::vector<std::string> out;
  bool section = false, block = false;
  for (const std::string &line : lines_of(readme)) {
    // Each level-two heading starts a new section, and only the tool's section counts; "### "
    // subheadings do not match "## ", so they keep the section open.
    if (line.rfind("## ", 0) == 0) section = line == "## Command-line tool";
    if (!section) continue;
    if (line.rfind("```", 0) == 0) {
      // Every fence line flips between inside and outside a code block, and a tag such as "```sh"
      // still matches; the fence itself is never a command.
      block = !block;
      continue;
    }
    if (block && is_command(line)) out.push_back(without_comment(line));
  }
  return out;
}

// The man page's EXAMPLES section, between .nf and .fi, unescaped.
std::vector<std::string> man_examples(const std::string &page) {
  std::vector<std::string> out;
  bool section = false, block = false;
  for (std::string line : lines_of(page)) {
    // Each .SH heading ends the previous section, so lines count only until the next section
    // heading.
    if (line.rfind(".SH", 0) == 0) section = line == ".SH EXAMPLES";
    if (!section) continue;
    if (line == ".nf" || line == ".fi") {
      // .nf opens a literal block and .fi closes it; only lines inside one are considered.
      block = line == ".nf";
      continue;
    }
    if (!block) continue;
    // The page writes dashes as "\-", so "\-\-force" becomes "--force" before the line is matched.
    for (size_t at; (at = line.find("\\-")) != std::string::npos;) line.replace(at, 2, "-");
    if (is_command(line)) out.push_back(without_comment(line));
  }
  return out;
}

// The "Examples:" lines of a help text.
std::vector<std::string> help_examples(const std::string &help) {
  std::vector<std::string> out;
  bool examples = false;
  for (const std::string &line : lines_of(help)) {
    // The list runs from the "Examples:" line to the next blank line; each entry is indented two
    // spaces, and those are removed.
    if (line == "Examples:") examples = true;
    else if (line.empty()) examples = false;
    else if (examples && line.rfind("  ", 0) == 0 && is_command(line.substr(2)))
      out.push_back(without_comment(line.substr(2)));
  }
  return out;
}

class DocumentedExamples : public tool_test {
 protected:
  // The files the examples name, fresh before each example.
  void lay_out_files(bool png) {
    const image photo = make_photo(64, 48, 3, 81);
    put("photo.ppm", ppm_file(photo));
    put("photo.bmp", bmp_file(photo, false));
    put("photo.tga", targa_file(photo));
    jpeg_options options;
    options.app1 = make_exif(6, 64, 48, false).data;
    put("photo.jpg", make_jpeg(photo, options));
    if (png) {
      png_description logo;
      logo.width = 32;
      logo.height = 32;
      logo.color_type = 6;
      for (uint32_t i = 0; i < 32 * 32; i++)
        logo.samples.insert(logo.samples.end(), {uint16_t(i % 256), 40, 200, uint16_t(i % 3 ? 255 : 0)});
      put("logo.png", png_file(logo));
    }
  }

  // Runs one command line through the shell, with the tool first on PATH.
  run_result shell(const std::string &line) const {
    // The tool's own directory goes first on PATH, so a bare "tessera" in an example runs the tool
    // under test.
    std::string bin = std::filesystem::path(tool_).parent_path().string();
    // The example is wrapped in single quotes for sh -c, which is why AllRun expects examples to
    // contain none.
    std::string command = "cd '" + dir_ + "' && PATH='" + bin + "':\"$PATH\" sh -c '" + line +
                          "' > '" + dir_ + "-io/stdout' 2> '" + dir_ + "-io/stderr'";
    run_result r;
    int raw = std::system(command.c_str());
    // std::system returns -1 when no shell could be started; otherwise the exit code is taken.
    // Only standard error is read back.
    r.status = raw == -1 ? -1 : WEXITSTATUS(raw);
    std::ifstream err(dir_ + "-io/stderr");
    r.err.assign(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>());
    return r;
  }
};

TEST_F(DocumentedExamples, AllRun) {
  const std::string source = TESSERA_SOURCE_DIR;
  // Examples that name .png files run only when the tool reports libpng support.
  const bool png = run({"--version"}).text().find("PNG: libpng") != std::string::npos;
  const bool jq = std::system("command -v jq > /dev/null 2>&1") == 0;
  struct example {
    std::string where, line;
  };
  std::vector<example> examples;
  for (const auto &l : readme_examples(read_text(source + "/README.md")))
    examples.push_back({"README.md", l});
  for (const auto &l : man_examples(read_text(source + "/cli/tessera.1")))
    examples.push_back({"tessera.1", l});
  // The empty name stands for the top-level help, which runs as "--help" alone.
  for (const char *command : {"", "compress", "decompress", "transform", "info"}) {
    run_result help = run(command[0] ? std::vector<std::string>{command, "--help"}
                                     : std::vector<std::string>{"--help"});
    for (const auto &l : help_examples(help.text()))
      examples.push_back({std::string("help ") + command, l});
  }
  // This catches parsers that silently match nothing.
  ASSERT_GT(examples.size(), 25u);
  for (const auto &e : examples) {
    SCOPED_TRACE(e.where + ": " + e.line);
    if (!png && e.line.find(".png") != std::string::npos) continue;
    if (!jq && e.line.find("| jq") != std::string::npos) continue;
    EXPECT_EQ(e.line.find('\''), std::string::npos);
    // The files are laid out again before each example, since an earlier example may have replaced
    // or removed them.
    lay_out_files(png);
    run_result r = shell(e.line);
    EXPECT_EQ(r.status, 0) << r.err;
    // A successful example must also write nothing to standard error.
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
