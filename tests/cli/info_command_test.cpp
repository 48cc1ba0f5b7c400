// tessera info, run as a program: what it reports matches how the files
// were made, its JSON is valid and complete, comment text cannot reach the
// terminal raw, and several files are reported one after another.
#include <cstdio>
#include <cstdlib>

#include "cli/cli_harness.h"

using namespace cli_testing;
using testing_support::make_photo;

namespace {

const image photo = make_photo(64, 48, 3, 51);

bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// Each test gets a fresh baseline.jpg and progressive.jpg, written by SetUp before the test body
// runs; the tests add their own files beside them in the same directory.
class InfoCommand : public tool_test {
 protected:
  // If the base SetUp skipped the test, no files are written and the body does not run.
  void SetUp() override {
    tool_test::SetUp();
    if (IsSkipped()) return;
    jpeg_options baseline;
    baseline.comment = "hello\x1b[31m\nworld";
    // Eight data bytes plus the two length bytes give the "length 10" expected for APP1. The
    // offsets chain: APP0 at 2 with length 16 ends at 20, and COM at 20 with length 18 ends at 40,
    // where APP1 starts.
    baseline.app1 = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I'};
    put("baseline.jpg", make_jpeg(photo, baseline));
    // These settings are what the second half of TextReportDescribesTheFile expects: quality 60,
    // 4:4:4 from full chroma, restarts every 4 MCUs, and 10 scans from progressive coding.
    jpeg_options progressive;
    progressive.quality = 60;
    progressive.progressive = true;
    progressive.restart = 4;
    progressive.full_chroma = true;
    put("progressive.jpg", make_jpeg(photo, progressive));
  }

  // Evaluates Python expressions over the JSON lines of `file` (d is the
  // list of objects), one output line each.
  std::string python(const std::string &file, const std::vector<std::string> &expressions) {
    // The script relies on info --json writing exactly one JSON object per line; each line becomes
    // one entry of d, in the order the files were named.
    std::string script = "import json, sys\nd = [json.loads(l) for l in open(sys.argv[1])]\n";
    for (const auto &e : expressions) script += "print(" + e + ")\n";
    put("query.py", script);
    std::string out = path("python.out");
    // Both stdout and stderr go to python.out, so a Python traceback or KeyError appears in the
    // failure message below.
    std::string command = "python3 " + path("query.py") + " " + path(file) + " > " + out + " 2>&1";
    int status = std::system(command.c_str());
    std::vector<uint8_t> bytes = get("python.out");
    std::remove(out.c_str());
    std::string text(bytes.begin(), bytes.end());
    // A failing expression fails the test, but its text is still returned so the caller's
    // comparison shows what went wrong.
    EXPECT_EQ(status, 0) << text;
    return text;
  }
  // This is true only when python3 can be started and runs an empty program with status 0.
  bool have_python() { return std::system("python3 -c '' > /dev/null 2>&1") == 0; }
};

TEST_F(InfoCommand, TextReportDescribesTheFile) {
  run_result r = run({"info", "baseline.jpg"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string t = r.text();
  for (const char *line :
       {"baseline.jpg\n", "image:       64 x 48, 3 components, YCbCr 4:2:0\n",
        "components:  id 1 2x2 table 0; id 2 1x1 table 1; id 3 1x1 table 1\n",
        "process:     baseline (SOF0), 1 scan\n", "restarts:    none\n",
        "quality:     90 (exact)\n", "table 0:     8-bit, quality 90 (exact)\n",
        "table 1:     8-bit, quality 90 (exact)\n",
        "JFIF:        version 1.01, density 1x1 no unit\n",
        "APP0:        offset 2, length 16, \"JFIF\"\n",
        "APP1:        offset 40, length 10, \"Exif\"\n",
        // Control bytes escaped, never written raw.
        "COM:         offset 20, length 18, \"hello\\x1B[31m\\x0Aworld\"\n"})
    EXPECT_TRUE(contains(t, line)) << line << "\nin:\n" << t;
  // Besides the escaped form above, no raw ESC byte may appear anywhere in the report.
  EXPECT_EQ(t.find('\x1b'), std::string::npos);
  // The first row of table 0: the standard luminance row scaled to 90.
  EXPECT_TRUE(contains(t, "    3    2    2    3    5    8   10   12\n")) << t;

  run_result p = run({"info", "progressive.jpg"});
  ASSERT_EQ(p.status, 0) << p.err;
  for (const char *line : {"YCbCr 4:4:4\n", "process:     progressive (SOF2), 10 scans\n",
                           "restarts:    every 4 MCUs\n", "quality:     60 (exact)\n"})
    EXPECT_TRUE(contains(p.text(), line)) << line << "\nin:\n" << p.text();
}

TEST_F(InfoCommand, JsonForScripts) {
  run_result r = run({"info", "--json", "baseline.jpg", "progressive.jpg"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string t = r.text();
  // Two files give exactly two newline-ended objects, with no pretty-printing across lines.
  EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 2);  // one object per line
  EXPECT_TRUE(contains(t, "\"text\":\"hello\\u001b[31m\\u000aworld\"")) << t;
  // The raw stdout bytes are saved so Python reads exactly what the tool wrote.
  put("info.json", r.out);
  // The string checks above have already run when python3 is missing.
  if (!have_python()) GTEST_SKIP() << "no python3 to read the JSON";
  EXPECT_EQ(python("info.json",
                   {"d[0]['width'], d[0]['height'], d[0]['color_space'], d[0]['subsampling']",
                    "d[0]['process'], d[0]['frame_marker'], d[0]['scans'], d[0]['progressive']",
                    "d[0]['quality']['estimate'], d[0]['quality']['exact']",
                    "[(c['id'], c['h'], c['v'], c['table']) for c in d[0]['components']]",
                    "d[0]['quant_tables'][0]['values'][:8]",
                    "[(s['marker'], s['offset'], s['length']) for s in d[0]['segments']]",
                    "repr(d[0]['segments'][1]['text']), d[0]['segments'][2]['identifier']",
                    "d[0]['jfif']['version'], d[0]['adobe'], d[0]['problems']",
                    "d[1]['scans'], d[1]['restart_interval'], d[1]['quality']['estimate']"}),
            "64 48 YCbCr 4:2:0\n"
            "baseline 0xC0 1 False\n"
            "90 True\n"
            "[(1, 2, 2, 0), (2, 1, 1, 1), (3, 1, 1, 1)]\n"
            "[3, 2, 2, 3, 5, 8, 10, 12]\n"
            "[('APP0', 2, 16), ('COM', 20, 18), ('APP1', 40, 10)]\n"
            "'hello\\x1b[31m\\nworld' Exif\n"
            "1.01 None []\n"
            "10 4 60\n");
}

// What other files look like: Adobe RGB coding, custom tables, a rotated
// file (transposed tables still match the standard ones), standard input.
TEST_F(InfoCommand, OtherKindsOfFiles) {
  put("photo.ppm", ppm_file(photo));
  std::string table;
  // 64 entries cycling through 7 to 11 form a table that is not a scaled standard one, which info
  // must report as such.
  for (int i = 0; i < 64; i++) table += std::to_string(7 + i % 5) + " ";
  put("tables.txt", table);
  ASSERT_EQ(run({"compress", "--rgb", "photo.ppm", "rgb.jpg"}).status, 0);
  ASSERT_EQ(run({"compress", "--quant-tables", "tables.txt", "photo.ppm", "custom.jpg"}).status, 0);
  ASSERT_EQ(run({"compress", "-q", "35", "photo.ppm", "q35.jpg"}).status, 0);
  // Rotating by 90 swaps 64 x 48 to 48 x 64. The transposed tables must still be recognised as the
  // standard ones at quality 35.
  ASSERT_EQ(run({"transform", "--rotate", "90", "q35.jpg", "turned.jpg"}).status, 0);
  const struct {
    std::vector<std::string> args;
    // A null input means no data is given on standard input; every case here names its file.
    const std::vector<uint8_t> *input;
    std::vector<std::string> lines;
  } cases[] = {
      {{"info", "rgb.jpg"}, nullptr,
       {"3 components, RGB 4:4:4\n", "Adobe:       transform 0 (none)\n", "APP14:       offset"}},
      {{"info", "custom.jpg"}, nullptr, {"(not a scaled standard table)\n"}},
      {{"info", "turned.jpg"}, nullptr, {"48 x 64", "quality:     35 (exact)\n"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[1]);
    run_result r = run(c.args, c.input);
    EXPECT_EQ(r.status, 0) << r.err;
    for (const auto &line : c.lines) EXPECT_TRUE(contains(r.text(), line)) << line << "\n" << r.text();
  }
  std::vector<uint8_t> baseline = get("baseline.jpg");
  // With no file named, info reads the bytes given here from standard input and labels the report
  // "(standard input)".
  run_result piped = run({"info"}, &baseline, true);
  EXPECT_EQ(piped.status, 0);
  EXPECT_TRUE(contains(piped.text(), "(standard input)\n"));
  EXPECT_TRUE(contains(piped.text(), "quality:     90 (exact)\n"));
}

// The Exif orientation, camera and date, and the ICC profile's size; a
// profile whose segments do not fit together is called damaged.
TEST_F(InfoCommand, MetadataIsShown) {
  jpeg_options options;
  // Orientation 6 is what the "rotate 90 to view" line expects. The camera and date lines come
  // from the same make_exif data.
  options.app1 = make_exif(6, 64, 48, true).data;
  std::vector<uint8_t> tagged = make_jpeg(photo, options);
  // Each segment is "ICC_PROFILE\0", then its sequence number and the total count, then `size`
  // filler bytes set to the sequence number.
  auto icc_segment = [](int number, int count, size_t size) {
    std::string id("ICC_PROFILE\0", 12);
    std::vector<uint8_t> data(id.begin(), id.end());
    data.push_back(uint8_t(number));
    data.push_back(uint8_t(count));
    data.resize(data.size() + size, uint8_t(number));
    return data;
  };
  // 300 bytes in part 2 plus 700 in part 1 give the "1000 bytes" and "segments":2 reported for
  // whole.jpg.
  std::vector<uint8_t> one = with_segment(tagged, 0xE2, icc_segment(2, 2, 300));
  put("whole.jpg", with_segment(one, 0xE2, icc_segment(1, 2, 700)));
  // damaged.jpg holds only part 2 of 2, so info reports one segment and an incomplete sequence.
  put("damaged.jpg", one);
  const struct {
    const char *file;
    std::vector<std::string> lines;
  } cases[] = {
      {"whole.jpg",
       {"  orientation: 6 (rotate 90 to view)\n", "  camera:      Tessera Test Camera\n",
        "  taken:       2023:01:02 03:04:05\n", "  ICC profile: 1000 bytes\n"}},
      {"damaged.jpg", {"  ICC profile: damaged (1 segment, not a whole sequence)\n"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    run_result r = run({"info", c.file});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const auto &line : c.lines) EXPECT_TRUE(contains(r.text(), line)) << line << "\n" << r.text();
  }
  run_result j = run({"info", "--json", "whole.jpg"});
  for (const char *part : {"\"orientation\":6,",
                           "\"exif\":{\"valid\":true,\"make\":\"Tessera\",\"model\":\"Tessera Test Camera\",\"date\":\"2023:01:02 03:04:05\"}",
                           "\"icc_profile\":{\"valid\":true,\"size\":1000,\"segments\":2}"})
    EXPECT_TRUE(contains(j.text(), part)) << part << "\n" << j.text();
}

// Each file is reported on its own: a bad one does not stop the others, and
// the exit status tells the worst that happened.
TEST_F(InfoCommand, SeveralFilesAndDamagedOnes) {
  std::vector<uint8_t> whole = get("baseline.jpg");
  // Dropping the last 200 bytes removes the end-of-image marker but leaves the headers, so info
  // still reports quality with a warning.
  put("cut.jpg", std::vector<uint8_t>(whole.begin(), whole.end() - 200));
  put("photo.ppm", ppm_file(photo));
  run_result bad = run({"info", "baseline.jpg", "absent.jpg", "photo.ppm", "progressive.jpg"});
  // The missing file and the PPM (which starts with "P6", bytes 0x50 0x36) are errors, so the
  // status is 1 while the two good files are still reported.
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(contains(bad.text(), "baseline.jpg\n"));
  EXPECT_TRUE(contains(bad.text(), "progressive.jpg\n"));
  EXPECT_EQ(bad.err,
            "tessera: absent.jpg: No such file or directory\n"
            "tessera: photo.ppm: Not a JPEG file: starts with 0x50 0x36\n");
  run_result cut = run({"info", "cut.jpg"});
  // Only a warning happened, so the status is 2, not 1.
  EXPECT_EQ(cut.status, 2);
  EXPECT_TRUE(contains(cut.err, "tessera: cut.jpg: warning: the file ends before its end-of-image marker"))
      << cut.err;
  EXPECT_TRUE(contains(cut.text(), "quality:     90 (exact)\n"));
}

}  // namespace
