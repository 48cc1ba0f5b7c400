// Inputs that would make a careless tool read forever or hold everything:
// endless or huge streams, files whose images the library cannot decode,
// images the chosen output cannot hold, text that is not what it claims,
// and no input at all on a terminal.
#include <cstdlib>

#include "cli/cli_harness.h"
#include "cli/tool_process.h"
#include "support/jpeg_builder.h"

using namespace cli_testing;
using namespace testing_support;

namespace {

bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

std::vector<uint8_t> bytes_of(const std::string &text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

// A COM segment of the given text.
std::vector<uint8_t> comment(const std::vector<uint8_t> &text) {
  byte_writer w;
  w.segment(0xFE, text);
  return w.bytes;
}

class HostileInput : public tool_test {
 protected:
  void SetUp() override {
    tool_test::SetUp();
    if (IsSkipped()) return;
    put("photo.jpg", make_jpeg(make_photo(48, 32, 3, 81), {}));
  }
};

const std::vector<component_spec> ycc = {{1, 2, 2, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}};

// A header of one frame type, hand-made: JFIF, tables, the frame, one scan
// of a few bytes, EOI.
std::vector<uint8_t> frame_file(int sof, int precision, bool hierarchical = false) {
  byte_writer w;
  w.soi().jfif();
  if (hierarchical) w.segment(0xDE, {8, 0, 32, 0, 48, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1});
  w.dqt(0, standard_luma_quant(), precision > 8).dqt(1, standard_chroma_quant(), precision > 8);
  w.dht(0x00, standard_dc_luma()).dht(0x10, standard_ac_luma());
  w.sof(sof, 48, 32, ycc, precision);
  w.sos(ycc).raw({0x12, 0x34, 0x56}).eoi();
  return w.bytes;
}

// Files the library cannot decode are described from their headers, saying
// so, with status 0.
TEST_F(HostileInput, InfoDescribesWhatItCannotDecode) {
  const struct {
    const char *name;
    std::vector<uint8_t> file;
    std::vector<std::string> lines;
    std::string json;
  } cases[] = {
      {"12-bit.jpg", frame_file(0xC1, 12),
       {"image:       48 x 32, 3 components, YCbCr 4:2:0, 12-bit samples\n",
        "process:     extended sequential (SOF1), 1 scan\n",
        "decoding:    not supported (12-bit samples); only the headers are described\n",
        "table 0:     16-bit, quality 50 (exact)\n"},
       "\"not_decodable\":\"12-bit samples\""},
      {"lossless.jpg", frame_file(0xC3, 8),
       {"process:     lossless (SOF3), 1 scan\n", "decoding:    not supported (lossless process)"},
       "\"not_decodable\":\"lossless process\""},
      {"hierarchical.jpg", frame_file(0xC5, 8, true),
       {"process:     differential sequential (hierarchical) (SOF5), 1 scan\n",
        "decoding:    not supported (hierarchical process)"},
       "\"not_decodable\":\"hierarchical process\""},
      {"arithmetic.jpg", frame_file(0xC9, 8),
       {"image:       48 x 32, 3 components, YCbCr 4:2:0\n",
        "process:     extended sequential, arithmetic coding (SOF9), 1 scan\n",
        "decoding:    not supported (arithmetic coding)", "quality:     50 (exact)\n"},
       "\"not_decodable\":\"arithmetic coding\""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    put(c.name, c.file);
    run_result text = run({"info", c.name});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.err, "");
    for (const auto &line : c.lines) EXPECT_TRUE(contains(text.text(), line)) << line << "\n" << text.text();
    run_result json = run({"info", "--json", c.name});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_TRUE(contains(json.text(), c.json)) << json.text();
    EXPECT_TRUE(contains(json.text(), "\"decodable\":false")) << json.text();
  }
  run_result normal = run({"info", "--json", "photo.jpg"});
  EXPECT_TRUE(contains(normal.text(), "\"decodable\":true,\"not_decodable\":null")) << normal.text();
}

// Comment text in JSON: UTF-8 as it is when valid, each byte escaped when
// not, cut at a character boundary where the text view cuts it.
TEST_F(HostileInput, JsonCommentText) {
  std::string long_text;
  for (int i = 0; i < 150; i++) long_text += "\xC3\xA9";  // 300 bytes of e-acute
  const struct {
    std::string text;
    std::string json;
  } cases[] = {
      {"na\xC3\xAFve caf\xC3\xA9 \xE2\x9C\x93", "\"text\":\"na\xC3\xAFve caf\xC3\xA9 \xE2\x9C\x93\"}"},
      {"caf\xE9", "\"text\":\"caf\\u00e9\"}"},
      {"\xC0\xAF overlong", "\"text\":\"\\u00c0\\u00af overlong\"}"},
      {"\xED\xA0\x80 surrogate", "\"text\":\"\\u00ed\\u00a0\\u0080 surrogate\"}"},
      {"tab\there \"quoted\" back\\slash", "\"text\":\"tab\\u0009here \\\"quoted\\\" back\\\\slash\"}"},
      {long_text, "\"text\":\"" + long_text.substr(0, 200) + "\",\"text_cut\":true}"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.json);
    std::vector<uint8_t> file = get("photo.jpg");
    std::vector<uint8_t> segment = comment(bytes_of(c.text));
    file.insert(file.begin() + 2, segment.begin(), segment.end());
    put("commented.jpg", file);
    run_result r = run({"info", "--json", "commented.jpg"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.text(), c.json)) << r.text();
  }
}

#if !defined(_WIN32)

// Streams that never end, or that are not images, end at once; a stream of
// endless segments is read in bounded memory.
TEST_F(HostileInput, EndlessAndHugeStreams) {
  const struct {
    std::string command;
    std::string message;
  } at_once[] = {
      {"info /dev/zero", "tessera: /dev/zero: Not a JPEG file: starts with 0x00 0x00\n"},
      {"yes | TOOL info", "tessera: (standard input): Not a JPEG file: starts with 0x79 0x0a\n"},
      {"yes | TOOL info --json", "Not a JPEG file"},
      {"yes | TOOL compress - out.jpg",
       "tessera: (standard input): unrecognised image format"},
      {"TOOL compress /dev/zero out.jpg", "tessera: /dev/zero: unrecognised image format"},
  };
  for (const auto &c : at_once) {
    SCOPED_TRACE(c.command);
    std::string command = c.command;
    if (command.find("TOOL") == std::string::npos) command = "TOOL " + command;
    command.replace(command.find("TOOL"), 4, "timeout 60 '" + tool_ + "'");
    put("run.sh", "cd '" + dir_ + "' && " + command + " > out.txt 2> err.txt\nexit ${PIPESTATUS[-1]}\n");
    int raw = std::system(("bash " + path("run.sh")).c_str());
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 1);
    std::vector<uint8_t> err = get("err.txt");
    EXPECT_TRUE(contains(std::string(err.begin(), err.end()), c.message));
    EXPECT_TRUE(get("out.txt").empty());
    EXPECT_FALSE(exists("out.jpg"));
  }

  // 1000 segments of 64 KB each (65 MB) through a pipe: the peak
  // memory of info stays that of a small file.
  tool_process small = start_tool(tool_, dir_, {"info", "--json", "photo.jpg"});
  close(small.input);
  tool_exit baseline = wait_tool(small, 60);
  ASSERT_TRUE(baseline.exited);
  std::vector<uint8_t> block = comment(std::vector<uint8_t>(65533, 'x'));
  const std::vector<uint8_t> photo = get("photo.jpg");
  for (const char *json : {"", "--json"}) {
    SCOPED_TRACE(json);
    std::vector<std::string> args = {"info"};
    if (*json) args.push_back(json);
    tool_process p = start_tool(tool_, dir_, args);
    ASSERT_TRUE(write_all(p.input, photo, 2));  // SOI
    bool reading = true;
    for (int i = 0; i < 1000 && reading; i++) reading = write_all(p.input, block);
    write_all(p.input, std::vector<uint8_t>(photo.begin() + 2, photo.end()));
    close(p.input);
    tool_exit e = wait_tool(p, 300);
    EXPECT_TRUE(reading);
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.status, 0);
    EXPECT_LT(e.peak_kb, baseline.peak_kb + 48 * 1024) << "a small file took " << baseline.peak_kb << " KB";
  }
}

// An output format that cannot hold the image is refused from the header,
// before the image data is read: here the rest of it never comes.
TEST_F(HostileInput, UnholdableOutputRefusedEarly) {
  std::vector<component_spec> five;
  for (int i = 1; i <= 5; i++) five.push_back({i, 1, 1, 0});
  std::vector<uint8_t> header = header_only(five, {}, 32, 32);
  header.resize(static_cast<size_t>(find_marker(header, 0xDA)));  // up to the first scan
  byte_writer scan;
  scan.sos({five[0]});
  header.insert(header.end(), scan.bytes.begin(), scan.bytes.end());
  // Some scan data, so that reads of whole buffers reach the header's end.
  header.resize(header.size() + 16384, 0);
  for (const char *format : {"ppm", "targa"}) {
    SCOPED_TRACE(format);
    tool_process p = start_tool(tool_, dir_, {"decompress", "-f", format, "-", "out.img"},
                                path("err.txt"));
    write_all(p.input, header);  // the tool may have gone before the end
    tool_exit e = wait_tool(p, 60);  // the input stays open
    close(p.input);
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.status, 1);
    std::vector<uint8_t> err = get("err.txt");
    EXPECT_EQ(std::string(err.begin(), err.end()),
              std::string("tessera: (standard input): ") + (format[0] == 'p' ? "PPM" : "Targa") +
                  " output must be grayscale or RGB (the image is unknown, 5 components)\n");
    EXPECT_FALSE(exists("out.img"));
  }
}

// With no file named and a terminal on standard input, the tool says so
// instead of waiting for image data.
TEST_F(HostileInput, NoInputOnATerminal) {
  if (std::system("script -qec true /dev/null > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "no script(1) to give the tool a terminal";
  for (const char *command : {"compress", "decompress", "transform", "info"}) {
    SCOPED_TRACE(command);
    put("run.sh", "cd '" + dir_ + "' && timeout 60 script -qec \"'" + tool_ + "' " + command +
                      " > out.txt 2> err.txt\" /dev/null < /dev/null > /dev/null\n");
    int raw = std::system(("bash " + path("run.sh")).c_str());
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 1);
    std::vector<uint8_t> err = get("err.txt");
    EXPECT_EQ(std::string(err.begin(), err.end()),
              std::string("tessera: ") + command +
                  ": no input file given, and standard input is a terminal (see 'tessera " +
                  command + " --help')\n");
  }
}

// The progress line never runs past the terminal's width (COLUMNS stands in
// for a terminal here): the bar shrinks, then the name loses its start.
TEST_F(HostileInput, ProgressLineFitsTheTerminal) {
  put("big.ppm", ppm_file(make_photo(320, 240, 3, 82)));
  const std::string name = "a-rather-long-file-name-for-a-narrow-terminal.ppm";
  put(name, get("big.ppm"));
  for (int columns : {80, 40, 25, 12}) {
    SCOPED_TRACE(columns);
    put("run.sh", "cd '" + dir_ + "' && COLUMNS=" + std::to_string(columns) + " '" + tool_ +
                      "' compress --show-progress --progressive --force '" + name +
                      "' out.jpg 2> err.txt\n");
    ASSERT_EQ(std::system(("bash " + path("run.sh")).c_str()), 0);
    std::vector<uint8_t> err = get("err.txt");
    std::string text(err.begin(), err.end());
    EXPECT_TRUE(contains(text, "100%\n")) << text;
    size_t drawn = 0;
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find_first_of("\r\n", start);
      if (end == std::string::npos) end = text.size();
      size_t length = end - start;
      if (text.find('%', start) < end) drawn++;
      EXPECT_LT(length, static_cast<size_t>(columns)) << text.substr(start, length);
      start = end + 1;
    }
    EXPECT_GT(drawn, 0u);
  }
}

#endif

}  // namespace

namespace {

// A progressive gray frame whose scans carry no data: an empty DC first
// scan, then `refinements` empty DC refinement scans of 10 bytes each.
std::vector<uint8_t> scan_bomb(uint32_t size, int refinements) {
  const component_spec gray{1, 1, 1, 0, 0, 0};
  byte_writer w;
  w.soi().dqt(0, standard_luma_quant());
  w.sof(0xC2, size, size, {gray});
  w.dht(0x00, standard_dc_luma()).dht(0x10, standard_ac_luma());
  w.sos({gray}, 0, 0, 0, 1);
  for (int i = 0; i < refinements; i++) w.sos({gray}, 0, 0, 1, 0);
  w.eoi();
  return w.bytes;
}

// Every command that decodes stops a file of too many scans after the
// header of the scan past the limit; the option moves or removes the limit.
TEST_F(HostileInput, ScanLimitEndsFilesOfManyScans) {
  put("bomb.jpg", scan_bomb(64, 600));
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"decompress", "bomb.jpg", "-o", "a.ppm"}, 1},
      {{"transform", "--rotate", "90", "--trim", "bomb.jpg", "-o", "b.jpg"}, 1},
      {{"decompress", "--max-scans", "100", "bomb.jpg", "-o", "c.ppm"}, 1},
      // Allowed, the empty scans end in warnings: written, status 2.
      {{"decompress", "--max-scans", "0", "bomb.jpg", "-o", "d.ppm"}, 2},
      {{"decompress", "--max-scans", "601", "bomb.jpg", "-o", "e.ppm"}, 2},
  };
  for (const auto &c : cases) {
    run_result r = run(c.args);
    std::string line;
    for (const std::string &a : c.args) line += a + " ";
    EXPECT_EQ(r.status, c.status) << line << r.err;
    if (c.status == 1) {
      EXPECT_TRUE(contains(r.err, "tessera: bomb.jpg: Scan limit reached: the image has more than "))
          << line << r.err;
      EXPECT_TRUE(contains(r.err, " scans (see --max-scans)\n")) << line << r.err;
      EXPECT_FALSE(exists(c.args.back())) << line;
    }
  }
  // info only counts the scans.
  run_result info = run({"info", "bomb.jpg"});
  EXPECT_TRUE(contains(info.text(), "progressive (SOF2), 601 scans\n")) << info.text() << info.err;
}

}  // namespace
