// What the tool does to files other than its input: several inputs each
// get their own output and none is overwritten, existing files are replaced
// only when named or with --force, and a named output that is a FIFO, a
// device, a link, a hard-linked or private file, or a very long name is
// treated as a user expects. Signals leave no temporary file behind, and a
// failed write is a failure.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#if !defined(_WIN32)
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "cli/cli_harness.h"
#include "cli/tool_process.h"

using namespace cli_testing;
using testing_support::make_photo;

namespace fs = std::filesystem;

namespace {

// Whole MCUs, so that every transform is exact.
const image photo = make_photo(48, 32, 3, 71);
const image other = make_photo(32, 16, 3, 72);

bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

size_t lines(const std::string &text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

class FileSafety : public tool_test {
 protected:
  // The same starting files for every case.
  void fresh() {
    for (const auto &entry : fs::directory_iterator(dir_)) fs::remove_all(entry.path());
    put("a.ppm", ppm_file(photo));
    put("b.ppm", ppm_file(other));
    put("c.bmp", bmp_file(photo, false));
    put("p.jpg", make_jpeg(photo, {}));
    put("q.jpg", make_jpeg(other, {}));
    put("old.jpg", make_jpeg(other, {}));
    put("old.ppm", ppm_file(other));
    put("picture", ppm_file(other));
    fs::create_directory(path("out"));
  }
  std::string shell(const std::string &command) const {
    return "cd '" + dir_ + "' && " + command;
  }
};

// What a file holds: its kind and size, or "unchanged" for a fixture.
struct expected_file {
  std::string name;
  std::string kind;  // "JPEG WxH", "PPM WxH", "BMP WxH", "same as FIXTURE", "absent"
};

TEST_F(FileSafety, OutputsOfSeveralInputs) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::vector<expected_file> files;
    std::vector<std::string> messages;  // each on its own line of standard error
  } cases[] = {
      // The second operand names the output, unless it is an image of
      // another kind than the command writes.
      {{"compress", "a.ppm", "b.ppm"}, 1,
       {{"b.ppm", "same as b.ppm"}, {"a.jpg", "absent"}},
       {"tessera: compress: 'b.ppm' is an existing PPM image; to compress both files use "
        "--output-dir DIR, to replace it name it with -o or add --force"}},
      {{"compress", "a.ppm", "picture"}, 1, {{"picture", "same as picture"}},
       {"'picture' is an existing PPM image"}},
      {{"compress", "--force", "a.ppm", "picture"}, 0, {{"picture", "JPEG 48x32"}}, {}},
      {{"compress", "--force", "a.ppm", "b.ppm"}, 1, {{"b.ppm", "same as b.ppm"}},
       {"the name 'b.ppm' says PPM, but compress writes JPEG"}},
      {{"compress", "a.ppm", "old.jpg"}, 0, {{"old.jpg", "JPEG 48x32"}}, {}},
      {{"compress", "-o", "old.jpg", "a.ppm"}, 0, {{"old.jpg", "JPEG 48x32"}}, {}},
      {{"decompress", "p.jpg", "a.ppm"}, 0, {{"a.ppm", "PPM 48x32"}}, {}},
      {{"decompress", "p.jpg", "c.bmp"}, 0, {{"c.bmp", "BMP 48x32"}}, {}},
      {{"decompress", "--format", "bmp", "p.jpg", "new.ppm"}, 1, {{"new.ppm", "absent"}},
       {"the name 'new.ppm' says PPM, but --format bmp writes BMP"}},
      {{"compress", "a.ppm", "x.png"}, 1, {{"x.png", "absent"}},
       {"the name 'x.png' says PNG, but compress writes JPEG"}},
      {{"transform", "p.jpg", "x.bmp"}, 1, {{"x.bmp", "absent"}},
       {"the name 'x.bmp' says BMP, but transform writes JPEG"}},
      // Three or more operands are all inputs, each written beside itself.
      {{"compress", "a.ppm", "b.ppm", "c.bmp"}, 0,
       {{"a.jpg", "JPEG 48x32"}, {"b.jpg", "JPEG 32x16"}, {"c.jpg", "JPEG 48x32"},
        {"a.ppm", "same as a.ppm"}, {"b.ppm", "same as b.ppm"}, {"c.bmp", "same as c.bmp"}},
       {}},
      {{"compress", "-j", "1", "a.ppm", "b.ppm", "c.bmp"}, 0,
       {{"a.jpg", "JPEG 48x32"}, {"b.jpg", "JPEG 32x16"}, {"c.jpg", "JPEG 48x32"}}, {}},
      {{"decompress", "--output-dir", "out", "p.jpg", "q.jpg"}, 0,
       {{"out/p.ppm", "PPM 48x32"}, {"out/q.ppm", "PPM 32x16"}, {"p.ppm", "absent"}}, {}},
      {{"decompress", "-f", "bmp", "-j", "2", "--output-dir", "out/", "p.jpg", "q.jpg"}, 0,
       {{"out/p.bmp", "BMP 48x32"}, {"out/q.bmp", "BMP 32x16"}}, {}},
      {{"compress", "-o", "x.jpg", "a.ppm", "b.ppm"}, 1, {{"x.jpg", "absent"}},
       {"-o names the output of one input; for several inputs use --output-dir"}},
      {{"compress", "--output-dir", "new", "a.ppm"}, 0, {{"new/a.jpg", "JPEG 48x32"}}, {}},
      {{"compress", "--output-dir", "a.ppm", "b.ppm"}, 1, {{"a.jpg", "absent"}},
       {"--output-dir 'a.ppm' is not a directory"}},
      {{"compress", "--output-dir", "no/such/place", "a.ppm"}, 1, {},
       {"--output-dir 'no/such/place': No such file or directory"}},
      {{"compress", "a.ppm", "-", "b.ppm"}, 1, {{"a.jpg", "absent"}},
       {"standard input cannot be one of several inputs"}},
      {{"compress", "a.ppm", "a.ppm", "b.ppm"}, 1, {{"a.jpg", "absent"}},
       {"'a.ppm' and 'a.ppm' would both be written to 'a.jpg'"}},
      // Existing outputs are kept unless --force; other inputs always.
      {{"compress", "a.ppm", "b.ppm", "p.jpg"}, 1,
       {{"p.jpg", "same as p.jpg"}, {"b.jpg", "JPEG 32x16"}},
       {"tessera: p.jpg: would replace the input itself; not replaced\n"}},
      {{"compress", "-j", "1", "--force", "a.ppm", "old.ppm", "./old.jpg"}, 1,
       {{"old.jpg", "same as old.jpg"}, {"a.jpg", "JPEG 48x32"}},
       {"tessera: old.jpg: is another input of this command; not replaced\n",
        "tessera: ./old.jpg: already a JPEG file"}},
      {{"decompress", "p.jpg", "q.jpg", "old.jpg"}, 1,
       {{"p.ppm", "PPM 48x32"}, {"old.ppm", "same as old.ppm"}},
       {"tessera: old.ppm: already exists; not replaced (--force replaces it)\n"}},
      {{"decompress", "--force", "p.jpg", "q.jpg", "old.jpg"}, 0,
       {{"p.ppm", "PPM 48x32"}, {"old.ppm", "PPM 32x16"}}, {}},
      {{"compress", "--output-dir", ".", "a.ppm", "b.ppm"}, 0,
       {{"a.jpg", "JPEG 48x32"}, {"b.jpg", "JPEG 32x16"}}, {}},
      // A transform of several files writes elsewhere, or in place if forced.
      {{"transform", "--rotate", "90", "p.jpg", "q.jpg", "old.jpg"}, 1,
       {{"p.jpg", "same as p.jpg"}},
       {"several inputs would each be rewritten in place: give --output-dir DIR, or --force"}},
      {{"transform", "--rotate", "90", "--output-dir", "out", "p.jpg", "q.jpg", "old.jpg"}, 0,
       {{"out/p.jpg", "JPEG 32x48"}, {"out/q.jpg", "JPEG 16x32"}, {"p.jpg", "same as p.jpg"}}, {}},
      {{"transform", "--rotate", "90", "--force", "p.jpg", "q.jpg", "old.jpg"}, 0,
       {{"p.jpg", "JPEG 32x48"}, {"q.jpg", "JPEG 16x32"}, {"old.jpg", "JPEG 16x32"}}, {}},
      {{"transform", "--rotate", "90", "p.jpg", "p.jpg"}, 0, {{"p.jpg", "JPEG 32x48"}}, {}},
      // Two existing JPEG files may be what a pattern like *.jpg matched.
      {{"transform", "--rotate", "90", "p.jpg", "q.jpg"}, 1, {{"q.jpg", "same as q.jpg"}},
       {"tessera: transform: 'q.jpg' is an existing JPEG image; to transform both files use "
        "--output-dir DIR, to replace it name it with -o or add --force"}},
      {{"transform", "--rotate", "90", "p.jpg", "new.jpg"}, 0, {{"new.jpg", "JPEG 32x48"}}, {}},
      {{"transform", "--rotate", "90", "-o", "q.jpg", "p.jpg"}, 0, {{"q.jpg", "JPEG 32x48"}}, {}},
      {{"transform", "--rotate", "90", "--force", "p.jpg", "q.jpg"}, 0,
       {{"q.jpg", "JPEG 32x48"}, {"p.jpg", "same as p.jpg"}}, {}},
  };
  for (const auto &c : cases) {
    std::string line;
    for (const auto &a : c.args) line += " " + a;
    SCOPED_TRACE(line);
    fresh();
    std::map<std::string, std::vector<uint8_t>> fixtures;
    for (const auto &name : listing())
      if (fs::is_regular_file(path(name))) fixtures[name] = get(name);
    run_result r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(lines(r.err), c.messages.size()) << r.err;
    for (const auto &m : c.messages) EXPECT_TRUE(contains(r.err, m)) << r.err;
    for (const auto &f : c.files) {
      SCOPED_TRACE(f.name + ": " + f.kind);
      if (f.kind == "absent") {
        EXPECT_FALSE(exists(f.name));
      } else if (f.kind.rfind("same as ", 0) == 0) {
        EXPECT_TRUE(get(f.name) == fixtures[f.kind.substr(8)]);
      } else {
        std::vector<uint8_t> bytes = get(f.name);
        image got = f.kind.rfind("JPEG", 0) == 0 ? decode_jpeg(bytes) : decode_image(bytes);
        std::string kind = f.kind.substr(0, f.kind.find(' '));
        EXPECT_EQ(kind == "JPEG", bytes.size() > 2 && bytes[0] == 0xFF && bytes[1] == 0xD8);
        EXPECT_EQ(kind == "PPM", bytes.size() > 2 && bytes[0] == 'P');
        EXPECT_EQ(kind == "BMP", bytes.size() > 2 && bytes[0] == 'B');
        EXPECT_EQ(f.kind, kind + " " + std::to_string(got.width) + "x" + std::to_string(got.height));
      }
    }
    // Nothing but the outputs appears: no temporary file is left.
    for (const auto &name : listing()) EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
  }
}

// Each file's failure or damage is reported on its own line; the status is
// the worst of them, whether the files run one after another or at once.
TEST_F(FileSafety, WorstStatusOfSeveralFiles) {
  fresh();
  std::vector<uint8_t> whole = get("p.jpg");
  put("cut.jpg", std::vector<uint8_t>(whole.begin(), whole.end() - 100));
  put("bad.jpg", std::string("not a JPEG file at all"));
  const struct {
    std::vector<std::string> inputs;
    int status;
    std::set<std::string> named;  // the files standard error speaks of
  } cases[] = {
      {{"p.jpg", "q.jpg", "old.jpg"}, 0, {}},
      {{"p.jpg", "cut.jpg", "q.jpg"}, 2, {"cut.jpg"}},
      {{"p.jpg", "cut.jpg", "bad.jpg", "q.jpg"}, 1, {"cut.jpg", "bad.jpg"}},
      {{"bad.jpg", "p.jpg", "q.jpg"}, 1, {"bad.jpg"}},
  };
  for (const char *jobs : {"1", "3"}) {
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string("-j ") + jobs + " with " + c.inputs[1]);
      std::vector<std::string> args = {"decompress", "-j", jobs, "--output-dir", "out"};
      args.insert(args.end(), c.inputs.begin(), c.inputs.end());
      run_result r = run(args);
      EXPECT_EQ(r.status, c.status) << r.err;
      std::set<std::string> named;
      for (size_t start = 0; start < r.err.size();) {
        size_t end = r.err.find('\n', start);
        std::string line = r.err.substr(start, end - start);
        EXPECT_EQ(line.rfind("tessera: ", 0), 0u) << line;
        named.insert(line.substr(9, line.find(':', 9) - 9));
        start = end == std::string::npos ? r.err.size() : end + 1;
      }
      EXPECT_EQ(named, c.named) << r.err;
      for (const auto &input : c.inputs) {
        std::string output = "out/" + input.substr(0, input.size() - 4) + ".ppm";
        EXPECT_EQ(exists(output), input != "bad.jpg") << output;
        std::remove(path(output).c_str());
      }
    }
  }
}

#if !defined(_WIN32)

// An existing output that is not a regular file is written, never replaced;
// a link is followed; a replaced file keeps its mode and its hard links.
TEST_F(FileSafety, ExistingOutputPaths) {
  fresh();
  ASSERT_EQ(run({"decompress", "p.jpg", "reference.ppm"}).status, 0);
  const std::vector<uint8_t> reference = get("reference.ppm");

  // A FIFO: the reader gets the image, the FIFO stays.
  ASSERT_EQ(mkfifo(path("fifo.ppm").c_str(), 0600), 0);
  std::vector<uint8_t> through_fifo;
  std::thread reader([&] {
    FILE *f = std::fopen(path("fifo.ppm").c_str(), "rb");
    if (f == nullptr) return;
    int ch;
    while ((ch = std::fgetc(f)) != EOF) through_fifo.push_back(static_cast<uint8_t>(ch));
    std::fclose(f);
  });
  run_result fifo = run({"decompress", "p.jpg", "fifo.ppm"});
  int release = open(path("fifo.ppm").c_str(), O_WRONLY | O_NONBLOCK);  // if never opened
  if (release >= 0) close(release);
  reader.join();
  EXPECT_EQ(fifo.status, 0) << fifo.err;
  EXPECT_TRUE(through_fifo == reference);
  EXPECT_TRUE(fs::is_fifo(path("fifo.ppm")));

  // A character device (the null device, made here), where it can be made.
  if (mknod(path("null.ppm").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
    run_result device = run({"decompress", "p.jpg", "null.ppm"});
    EXPECT_EQ(device.status, 0) << device.err;
    EXPECT_TRUE(fs::is_character_file(path("null.ppm")));
  }

  // Standard output named by a path: written through, the link kept.
  fs::create_symlink("/proc/self/fd/1", path("stdout.ppm"));
  run_result named_stdout = run({"decompress", "p.jpg", "stdout.ppm"});
  EXPECT_EQ(named_stdout.status, 0) << named_stdout.err;
  EXPECT_TRUE(named_stdout.out == reference);
  EXPECT_TRUE(fs::is_symlink(path("stdout.ppm")));

  // A link to a regular file: the target is replaced, the link stays.
  fs::create_directory(path("real"));
  put("real/target.ppm", std::string("old"));
  fs::create_symlink("real/target.ppm", path("link.ppm"));
  run_result linked = run({"decompress", "p.jpg", "link.ppm"});
  EXPECT_EQ(linked.status, 0) << linked.err;
  EXPECT_TRUE(fs::is_symlink(path("link.ppm")));
  EXPECT_TRUE(get("real/target.ppm") == reference);

  // Hard links all see the new file.
  put("linked.ppm", std::string("old"));
  ASSERT_EQ(link(path("linked.ppm").c_str(), path("other-name.ppm").c_str()), 0);
  EXPECT_EQ(run({"decompress", "p.jpg", "linked.ppm"}).status, 0);
  EXPECT_TRUE(get("other-name.ppm") == reference);

  // The mode of a replaced file is kept; a new file gets the usual one.
  for (mode_t mode : {0600, 0640, 0604, 0755}) {
    SCOPED_TRACE(mode);
    put("private.jpg", get("p.jpg"));
    ASSERT_EQ(chmod(path("private.jpg").c_str(), mode), 0);
    EXPECT_EQ(run({"transform", "--rotate", "90", "private.jpg", "private.jpg"}).status, 0);
    struct stat info;
    ASSERT_EQ(stat(path("private.jpg").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, mode);
    EXPECT_EQ(decode_jpeg(get("private.jpg")).width, 32u);
  }
  mode_t mask = umask(022);
  umask(mask);
  std::remove(path("new.jpg").c_str());
  EXPECT_EQ(run({"compress", "a.ppm", "new.jpg"}).status, 0);
  struct stat info;
  ASSERT_EQ(stat(path("new.jpg").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);

  // Names up to the longest a directory takes.
  for (size_t length : {245, 250, 255}) {
    std::string name = std::string(length - 4, 'n') + ".jpg";
    run_result r = run({"compress", "a.ppm", name});
    EXPECT_EQ(r.status, 0) << length << ": " << r.err;
    EXPECT_TRUE(exists(name)) << length;
    std::remove(path(name).c_str());
  }
  for (const auto &name : listing()) EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
}

// A write that fails is a failure, with a message, for every command.
TEST_F(FileSafety, FailedWritesFail) {
  fresh();
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const std::vector<std::vector<std::string>> commands = {
      {"info", "p.jpg"},
      {"info", "--json", "p.jpg"},
      {"decompress", "p.jpg"},
      {"compress", "a.ppm"},
      {"transform", "p.jpg"},
      {"decompress", "-f", "ppm", "p.jpg", "/dev/full"},
      {"--help"},
      {"compress", "--help"},
      {"--version"},
  };
  for (const auto &args : commands) {
    std::string command = "'" + tool_ + "'";
    for (const auto &a : args) command += " '" + a + "'";
    SCOPED_TRACE(command);
    int raw = std::system(shell(command + " > /dev/full 2> err.txt").c_str());
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 1);
    std::vector<uint8_t> err = get("err.txt");
    EXPECT_TRUE(contains(std::string(err.begin(), err.end()), "tessera: "));
  }
}

// A reader that goes away ends the tool quietly, as it ends other tools.
TEST_F(FileSafety, BrokenPipe) {
  fresh();
  put("big.ppm", ppm_file(make_photo(640, 480, 3, 73)));
  ASSERT_EQ(run({"compress", "big.ppm", "big.jpg"}).status, 0);
  for (const char *command : {"decompress big.jpg", "decompress -f ppm big.jpg /dev/stdout",
                              "info --json big.jpg big.jpg big.jpg big.jpg"}) {
    SCOPED_TRACE(command);
    put("pipe.sh", shell("'" + tool_ + "' " + command +
                         " 2> err.txt | head -c 1 > /dev/null; exit ${PIPESTATUS[0]}\n"));
    int raw = std::system(("bash " + path("pipe.sh")).c_str());
    ASSERT_TRUE(WIFEXITED(raw));
    int status = WEXITSTATUS(raw);
    // info's small output may all fit in the pipe before it closes.
    if (std::string(command).rfind("info", 0) != 0 || status != 0) {
      EXPECT_EQ(status, 128 + SIGPIPE);
    }
    EXPECT_TRUE(get("err.txt").empty());
  }
}

// Every signal that ends the tool while it writes removes the temporary
// file, in a single run and in each worker of a parallel one.
TEST_F(FileSafety, SignalsRemoveTheTemporaryFile) {
  fresh();
  const std::vector<uint8_t> big = ppm_file(make_photo(512, 512, 3, 74));
  auto temporaries = [this] {
    size_t n = 0;
    for (const auto &name : listing()) n += name.find(".tmp-") != std::string::npos;
    return n;
  };
  auto wait_for = [&](size_t count) {
    for (int i = 0; i < 500 && temporaries() < count; i++) usleep(10000);
    return temporaries() >= count;
  };
  for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE}) {
    SCOPED_TRACE(strsignal(s));
    // Half an image through standard input: the output is being written.
    tool_process c = start_tool(tool_, dir_, {"compress", "-", "out.jpg"});
    ASSERT_GT(c.pid, 0);
    ASSERT_TRUE(write_all(c.input, big, big.size() / 2));
    EXPECT_TRUE(wait_for(1));
    kill(c.pid, s);
    int raw = 0;
    waitpid(c.pid, &raw, 0);
    close(c.input);
    EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == s) << raw;
    EXPECT_EQ(temporaries(), 0u);
    EXPECT_FALSE(exists("out.jpg"));
  }

  // Two inputs at once, from FIFOs; the signal goes to the tool alone.
  ASSERT_EQ(mkfifo(path("one.ppm").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(path("two.ppm").c_str(), 0600), 0);
  tool_process c =
      start_tool(tool_, dir_, {"compress", "-j", "2", "--output-dir", "out", "one.ppm", "two.ppm"});
  ASSERT_GT(c.pid, 0);
  int one = open(path("one.ppm").c_str(), O_WRONLY);
  int two = open(path("two.ppm").c_str(), O_WRONLY);
  ASSERT_TRUE(write_all(one, big, big.size() / 2));
  ASSERT_TRUE(write_all(two, big, big.size() / 2));
  auto in_out = [this] {
    size_t n = 0;
    for (const auto &entry : fs::directory_iterator(path("out")))
      n += entry.path().filename().string().find(".tmp-") != std::string::npos;
    return n;
  };
  for (int i = 0; i < 500 && in_out() < 2; i++) usleep(10000);
  EXPECT_EQ(in_out(), 2u);
  kill(c.pid, SIGTERM);
  int raw = 0;
  waitpid(c.pid, &raw, 0);
  EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGTERM) << raw;
  for (int i = 0; i < 500 && in_out() > 0; i++) usleep(10000);
  EXPECT_EQ(in_out(), 0u);
  close(one);
  close(two);
  close(c.input);
}

#endif

}  // namespace
