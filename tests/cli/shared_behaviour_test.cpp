// What every tessera subcommand shares: help and version, GNU-style option
// handling and its errors, trace output, the progress bar, the memory
// budget and the pixel limit.
#if !defined(_WIN32)
#include <sys/resource.h>
#endif

#include <fstream>

#include "cli/cli_harness.h"

using namespace cli_testing;
using testing_support::make_photo;

namespace {

// The picture is 64x48, so 3072 pixels; PixelLimit's --max-pixels cases of 3071 and 3072 sit just
// below and exactly at that count.
const image photo = make_photo(64, 48, 3, 61);

// Substring test, so an expected message only has to be part of what the tool printed.
bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

class SharedBehaviour : public tool_test {
 protected:
  // The harness setup runs first; if it skipped the test nothing is written, otherwise every test
  // starts with in.ppm and in.jpg holding the same picture.
  void SetUp() override {
    tool_test::SetUp();
    if (IsSkipped()) return;
    put("in.ppm", ppm_file(photo));
    put("in.jpg", make_jpeg(photo, {}));
  }
};

TEST_F(SharedBehaviour, HelpAndVersion) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> lines;
  } cases[] = {
      {{"--version"}, {"tessera " TESSERA_VERSION_STRING "\n", "interface version 62, " + std::string(tessera_simd_level()) + " kernels\n",
                       std::string(tessera_build_info()) + "\n"}},
      {{"-V"}, {"tessera " TESSERA_VERSION_STRING "\n"}},
      {{"--help"}, {"Usage: tessera COMMAND", "compress", "decompress", "transform", "info"}},
      {{"-h"}, {"Usage: tessera COMMAND"}},
      {{"help"}, {"Usage: tessera COMMAND"}},
      {{"compress", "--help"}, {"Usage: tessera compress", "--quality", "--arithmetic", "Examples:",
                                "--max-memory", "--max-pixels"}},
      {{"help", "compress"}, {"Usage: tessera compress"}},
      {{"decompress", "-h"}, {"Usage: tessera decompress", "--dither", "Examples:", "--verbose"}},
      {{"transform", "--help"}, {"Usage: tessera transform", "--transverse", "Examples:"}},
      {{"info", "--help"}, {"Usage: tessera info", "--json", "Examples:"}},
  };
  // Every help or version request must succeed with nothing on standard error, and every listed
  // string must appear; the last argument labels the case.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args.back());
    run_result r = run(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    for (const auto &line : c.lines) EXPECT_TRUE(contains(r.text(), line)) << line;
  }
  // Help wins over everything else on the line, and writes nothing.
  run_result r = run({"compress", "in.ppm", "out.jpg", "--help"});
  // The operands are valid, yet the trailing --help stops the command before out.jpg is written.
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(exists("out.jpg"));
}

TEST_F(SharedBehaviour, CommandLineMistakes) {
  // message is searched for in standard error; an entry ending in a newline also requires that
  // nothing follows it on its line.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, "Usage: tessera COMMAND"},
      {{"frobnicate"}, "tessera: unknown command 'frobnicate' (see 'tessera --help')\n"},
      {{"--quality", "5"}, "tessera: unknown option '--quality' (options go after the command)"},
      {{"help", "frobnicate"}, "tessera: unknown command 'frobnicate'"},
      {{"compress", "--frobnicate", "in.ppm", "out.jpg"},
       "tessera: compress: unknown option '--frobnicate' (see 'tessera compress --help')\n"},
      {{"compress", "-z", "in.ppm", "out.jpg"}, "tessera: compress: unknown option '-z'"},
      {{"compress", "in.ppm", "out.jpg", "--quality"},
       "tessera: compress: option '--quality' needs a value"},
      {{"compress", "--optimize=yes", "in.ppm", "out.jpg"},
       "tessera: compress: option '--optimize' takes no value"},
      {{"compress", "--res", "3", "in.ppm", "out.jpg"},
       "tessera: compress: option '--res' is ambiguous"},
      {{"compress", "-o", "out.jpg", "in.ppm", "in.ppm"},
       "tessera: compress: -o names the output of one input"},
      {{"decompress", "--max-memory", "lots", "in.jpg", "out.ppm"},
       "tessera: decompress: invalid size 'lots' for --max-memory"},
      {{"decompress", "--max-pixels", "-5", "in.jpg", "out.ppm"},
       "tessera: decompress: invalid size '-5' for --max-pixels"},
      {{"info", "--verbose=2", "in.jpg"}, "tessera: info: option '--verbose' takes no value"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    // The listing is compared before and after, so a refused command may neither leave a partial
    // output nor remove a file.
    std::vector<std::string> before = listing();
    run_result r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    EXPECT_EQ(listing(), before);
  }
}

// Options may come anywhere and in any GNU form; "--" ends them.
TEST_F(SharedBehaviour, OptionForms) {
  // The reference uses the separate-value long form, and each form below must give the same bytes.
  ASSERT_EQ(run({"compress", "--quality", "80", "in.ppm", "reference.jpg"}).status, 0);
  std::vector<uint8_t> reference = get("reference.jpg");
  // A name that starts with a dash can only be given as an operand after "--", which the last form
  // tests.
  put("-odd.ppm", ppm_file(photo));
  const std::vector<std::vector<std::string>> forms = {
      {"compress", "--quality=80", "in.ppm", "out.jpg"},
      {"compress", "in.ppm", "-q80", "out.jpg"},
      {"compress", "in.ppm", "out.jpg", "-q", "80"},
      {"compress", "--qual", "80", "in.ppm", "out.jpg"},  // unambiguous prefix
      {"compress", "-q", "80", "--", "-odd.ppm", "out.jpg"},
  };
  for (const auto &args : forms) {
    SCOPED_TRACE(args[1] + " " + args[2]);
    // Removing the output first stops a file left by an earlier form from passing the comparison.
    std::remove(path("out.jpg").c_str());
    run_result r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(get("out.jpg") == reference);
  }
}

// --verbose shows the library's trace messages, more when repeated.
TEST_F(SharedBehaviour, VerboseShowsTraceMessages) {
  run_result quiet = run({"decompress", "in.jpg", "out.ppm"});
  run_result once = run({"decompress", "--verbose", "in.jpg", "out.ppm"});
  run_result twice = run({"decompress", "-vv", "in.jpg", "out.ppm"});
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(once.status, 0);
  EXPECT_TRUE(contains(once.err, "Start Of Frame 0xc0: width=64, height=48, components=3")) << once.err;
  // Only the length is compared: two levels must print more than one level.
  EXPECT_GT(twice.err.size(), once.err.size());
  // With -v, compress shows trace messages from the PPM reader as well as from the JPEG code.
  run_result reader = run({"compress", "-v", "in.ppm", "out.jpg"});
  EXPECT_TRUE(contains(reader.err, "64x48 PPM image (binary)")) << reader.err;
  EXPECT_EQ(reader.status, 0);
}

// The bar appears on request (standard error is no terminal here) and never
// otherwise; it reaches 100% once the work is done.
TEST_F(SharedBehaviour, ProgressBar) {
  // The first case makes out.jpg, which the later cases decompress and transform, so the order of
  // the cases matters.
  put("big.ppm", ppm_file(make_photo(640, 480, 3, 62)));
  put("big.bmp", bmp_file(make_photo(320, 240, 3, 63), false));
  const struct {
    std::vector<std::string> args;
    bool shown;
  } cases[] = {
      {{"compress", "--show-progress", "--progressive", "big.ppm", "out.jpg"}, true},
      {{"compress", "--show-progress", "big.bmp", "out2.jpg"}, true},
      {{"decompress", "--show-progress", "out.jpg", "out.bmp"}, true},
      {{"transform", "--show-progress", "--rotate", "90", "out.jpg", "turned.jpg"}, true},
      {{"decompress", "out.jpg", "plain.ppm"}, false},
      {{"decompress", "--show-progress", "--no-progress", "out.jpg", "none.ppm"}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args.back());
    run_result r = run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    // "100%\n" shows that the bar finished, and the bare "%" shows that no bar was drawn when none
    // was wanted; in the last case, --no-progress given after --show-progress turns the bar off.
    EXPECT_EQ(contains(r.err, "100%\n"), c.shown) << r.err;
    EXPECT_EQ(contains(r.err, "%"), c.shown) << r.err;
    if (c.shown) {
      EXPECT_TRUE(contains(r.err, "\rtessera: ")) << r.err;
    }
  }
}

// The pixel limit refuses an image before anything is allocated for it, in
// every subcommand that decodes or encodes pixels; a file that declares
// 65500 x 65500 pixels in a few hundred bytes is refused by default.
TEST_F(SharedBehaviour, PixelLimit) {
  std::vector<uint8_t> huge = make_jpeg(photo, {});
  // Looks for the baseline frame marker FF C0; after it come two length bytes and one precision
  // byte, so the height is at i+5..i+6 and the width at i+7..i+8, and the bound keeps i+8 inside
  // the buffer.
  for (size_t i = 0; i + 8 < huge.size(); i++)
    if (huge[i] == 0xFF && huge[i + 1] == 0xC0) {
      huge[i + 5] = huge[i + 7] = 0xFF;  // height and width 65500
      huge[i + 6] = huge[i + 8] = 0xDC;
      break;
    }
  put("huge.jpg", huge);
  // A bare PPM header with no pixel bytes after it, so the refusal must come from the header
  // alone.
  put("huge.ppm", std::string("P6\n65500 65500\n255\n"));
  // 65500 x 65500 = 4290250000 pixels, against a default limit of 268435456 (16384 x 16384); the
  // cases below show that the limit is inclusive (3072 passes a limit of 3072 but not 3071) and
  // that 2K means 2048.
  const std::string over = " is above the --max-pixels limit of ";
  const struct {
    std::vector<std::string> args;
    std::string message;  // empty: succeeds
  } cases[] = {
      {{"decompress", "huge.jpg", "out.ppm"},
       "tessera: huge.jpg: image of 65500x65500 pixels (4290250000)" + over + "268435456\n"},
      {{"transform", "huge.jpg", "out.jpg"}, "tessera: huge.jpg: image of 65500x65500" },
      {{"compress", "huge.ppm", "out.jpg"}, "tessera: huge.ppm: image of 65500x65500"},
      {{"compress", "--max-pixels", "3071", "in.ppm", "out.jpg"},
       "tessera: in.ppm: image of 64x48 pixels (3072)" + over + "3071\n"},
      {{"decompress", "--max-pixels", "2K", "in.jpg", "out.ppm"}, over + "2048\n"},
      {{"transform", "--max-pixels", "1000", "in.jpg", "out.jpg"}, over + "1000\n"},
      {{"compress", "--max-pixels", "3072", "in.ppm", "out.jpg"}, ""},
      {{"decompress", "--max-pixels", "3072", "in.jpg", "out.ppm"}, ""},
      {{"transform", "--max-pixels", "3072", "in.jpg", "out.jpg"}, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[c.args.size() - 2]);
    // Both outputs are removed before each run, so a file left by an earlier case cannot decide
    // whether the output exists.
    std::remove(path("out.jpg").c_str());
    std::remove(path("out.ppm").c_str());
    run_result r = run(c.args);
    if (c.message.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(exists(c.args.back()));
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(contains(r.err, c.message)) << r.err;
      EXPECT_FALSE(exists(c.args.back()));
    }
  }
}

// A small --max-memory budget sends the whole-image buffers of a
// progressive file to temporary files: same pixels, less memory.
#if !defined(_WIN32)
TEST_F(SharedBehaviour, MemoryBudget) {
  // Peak memory of the children so far: a forked child starts as a copy of
  // this process, so this process stays small (the image is written row by
  // row) and every big run before the measured ones uses the small budget.
  auto peak_kb = [] {
    // RUSAGE_CHILDREN gives the largest peak of any child already waited for, so each reading can
    // only grow; on Linux it is in kilobytes.
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_maxrss;
  };
  {
    // 4096 x 2048 gray pixels are 8388608 samples, and at two bytes per DCT coefficient that makes
    // the 16 MB noted below.
    const uint32_t width = 4096, height = 2048;
    // The end of this block closes the stream and flushes the file before the tool reads it.
    std::ofstream pgm(path("big.pgm"), std::ios::binary);
    pgm << "P5\n" << width << " " << height << "\n255\n";
    std::vector<char> row(width);
    for (uint32_t y = 0; y < height; y++) {
      for (uint32_t x = 0; x < width; x++) row[x] = char((x * 7 + y * 3 + (x * y) % 13) & 0xFF);
      pgm.write(row.data(), width);
    }
  }
  // The compress also runs under the small budget, so its peak does not raise the maximum before
  // the small decode is measured.
  run_result made =
      run({"compress", "--progressive", "--max-memory", "256K", "big.pgm", "big.jpg"});
  ASSERT_EQ(made.status, 0) << made.err;
  run_result small = run({"decompress", "--max-memory", "256K", "big.jpg", "small.pgm"});
  // The first reading covers only the compress and the small decode; the second rises only if the
  // 1G decode went higher, and it must do so by more than 8 * 1024 KB.
  long small_peak = peak_kb();
  run_result large = run({"decompress", "--max-memory", "1G", "big.jpg", "large.pgm"});
  long large_peak = peak_kb();
  ASSERT_EQ(small.status, 0) << small.err;
  ASSERT_EQ(large.status, 0) << large.err;
  // Both budgets must decode to byte-identical files.
  EXPECT_TRUE(get("small.pgm") == get("large.pgm"));
  // The coefficients alone take 16 MB.
  EXPECT_GT(large_peak - small_peak, 8 * 1024) << small_peak << " KB then " << large_peak << " KB";
}
#endif

}  // namespace
