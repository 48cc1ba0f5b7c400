// tessera compress, run as a program: every option changes the JPEG it
// writes in the way it promises, every input format gives the same image,
// and bad input ends in one clear line, exit status 1 and no output file.
#include <functional>

#include "cli/cli_harness.h"

using namespace cli_testing;
using testing_support::make_photo;
using testing_support::mean_abs_diff;
using testing_support::psnr;

namespace {

// Shared 64x48 source images, one with three channels and one with one, built once and compared by
// PSNR against what the tool writes.
const image photo = make_photo(64, 48, 3, 21);
const image photo_gray = make_photo(64, 48, 1, 22);

// Builds the text of one 8x8 quantization table in which every entry is `value`, eight numbers to
// a line: each number is followed by a space, and every eighth by a newline instead. repeated(2)
// gives eight lines of eight 2s.
std::string repeated(int value) {
  std::string t;
  for (int i = 0; i < 64; i++) t += std::to_string(value) + (i % 8 == 7 ? "\n" : " ");
  return t;
}

class CompressCommand : public tool_test {
 protected:
  // Compresses `input` with the options; expects success and no messages.
  std::vector<uint8_t> compress(const std::vector<std::string> &options,
                                const std::vector<uint8_t> &input, const char *name = "in.ppm") {
    // The input is written under `name` first. Options go between the command word and the two
    // file names, so the same helper serves every case.
    put(name, input);
    std::vector<std::string> args = {"compress"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(name);
    args.push_back("out.jpg");
    run_result r = run(args);
    // EXPECT rather than ASSERT, so a failed run still records its messages and returns. The
    // missing out.jpg then yields an empty vector, which callers check.
    EXPECT_EQ(r.status, 0) << r.err;
    // Kept for the caller to compare with the exact warning text a case expects, or with "" when
    // none is expected.
    messages = r.err;
    // An empty vector stands for "no file written". Callers assert it is non-empty before they
    // parse it.
    return exists("out.jpg") ? get("out.jpg") : std::vector<uint8_t>{};
  }
  std::string messages;  // standard error of the last compress()

  // Expects the run to fail with a message containing `message` and to
  // leave only the input behind.
  void expect_refusal(const std::vector<std::string> &args, const std::string &message) {
    // The directory snapshot taken before the run is compared afterwards, so any file the failing
    // run created, even an empty one, shows up as a difference.
    std::vector<std::string> before = listing();
    run_result r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    // Exactly one newline: the refusal must be a single line with no extra notes or trace.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
    // rfind with position 0 only matches at the start, so this checks that the line begins with
    // the program prefix.
    EXPECT_EQ(r.err.rfind("tessera: ", 0), 0u) << r.err;
    EXPECT_EQ(listing(), before) << "no output left behind";
  }
};

TEST_F(CompressCommand, EveryOptionShapesTheJpeg) {
  const std::vector<uint8_t> input = ppm_file(photo);
  // A compression with default options. Its bytes and decoded pixels are the yardstick that many
  // cases below compare against.
  const std::vector<uint8_t> plain = compress({}, input);
  const image plain_pixels = decode_jpeg(plain);
  // A comment line followed by two full tables, all 2s and then all 3s. The --quant-tables cases
  // read them back as table 0 and table 1.
  put("tables.txt", "# two tables\n" + repeated(2) + repeated(3));
  // A four-line scan script: one scan naming components 0, 1 and 2, then one scan for each
  // component alone. The --scans case expects exactly four scans.
  put("script.txt", "0 1 2: 0 0 0 0;\n0: 1 63 0 0;\n1: 1 63 0 0;\n2: 1 63 0 0;\n");

  using check = std::function<void(const std::vector<uint8_t> &, const jpeg_facts &)>;
  // Each case has a name for the trace, the options, a check on the JPEG bytes and parsed facts,
  // and the exact stderr text expected. The text defaults to empty, so only the --extended case
  // sets it.
  const struct {
    const char *name;
    std::vector<std::string> options;
    check expect;
    std::string notice = "";
  } cases[] = {
      {"defaults", {},
       [&](const std::vector<uint8_t> &j, const jpeg_facts &f) {
         EXPECT_EQ(f.frame_marker, 0xC0);
         EXPECT_EQ(f.space, CS_YCBCR);
         EXPECT_TRUE(f.jfif);
         // Sampling factors are packed as H*10+V so one comparison covers both. 22 is 2x2 luma, so
         // the defaults halve the chroma both ways, and 11 is 1x1.
         EXPECT_EQ(f.h[0] * 10 + f.v[0], 22);
         EXPECT_EQ(f.h[1] * 10 + f.v[1], 11);
         // At the default quality 75, table 0 must equal the table the helper computes for quality
         // 75 with these flags.
         EXPECT_EQ(std::vector<uint16_t>(f.tables[0], f.tables[0] + 64), quality_table(75, false, true));
         EXPECT_GT(psnr(decode_jpeg(j), photo), 30.0);
       }},
      {"--quality", {"--quality", "92"},
       [&](const std::vector<uint8_t> &j, const jpeg_facts &f) {
         EXPECT_EQ(std::vector<uint16_t>(f.tables[0], f.tables[0] + 64), quality_table(92, false, false));
         EXPECT_EQ(std::vector<uint16_t>(f.tables[1], f.tables[1] + 64), quality_table(92, true, false));
         // Finer tables than the default 75 must give a closer image than `plain`.
         EXPECT_GT(psnr(decode_jpeg(j), photo), psnr(plain_pixels, photo));
       }},
      {"--quality per table", {"-q", "90,40"},
       [&](const std::vector<uint8_t> &, const jpeg_facts &f) {
         EXPECT_EQ(std::vector<uint16_t>(f.tables[0], f.tables[0] + 64), quality_table(90, false, false));
         // A comma list sets the quality per table: the first value for the luma table 0, the
         // second for the chroma table 1.
         EXPECT_EQ(std::vector<uint16_t>(f.tables[1], f.tables[1] + 64), quality_table(40, true, false));
       }},
      {"--grayscale", {"--grayscale"},
       [&](const std::vector<uint8_t> &j, const jpeg_facts &f) {
         EXPECT_EQ(f.components, 1);
         EXPECT_EQ(f.space, CS_GRAYSCALE);
         EXPECT_EQ(decode_jpeg(j).components, 1);
       }},
      {"--rgb", {"--rgb"},
       [&](const std::vector<uint8_t> &j, const jpeg_facts &f) {
         EXPECT_EQ(f.space, CS_RGB);
         EXPECT_TRUE(f.adobe);
         EXPECT_FALSE(f.jfif);
         // The three component ids are packed into one number, so a single comparison checks that
         // they are the letters R, G and B in order.
         EXPECT_EQ(f.ids[0] * 10000 + f.ids[1] * 100 + f.ids[2], 'R' * 10000 + 'G' * 100 + 'B');
         EXPECT_GT(psnr(library_decode(j), photo), 30.0);
       }},
      {"--optimize", {"--optimize"},
       [&](const std::vector<uint8_t> &j, const jpeg_facts &) {
         // The file must shrink, yet decode to exactly the pixels of `plain`: only the coding of
         // the same coefficients may change.
         EXPECT_LT(j.size(), plain.size());
         EXPECT_EQ(decode_jpeg(j).pixels, plain_pixels.pixels);
       }},
      // The default chooses coefficients for size; --exact rounds them as
      // the library's defaults do, byte for byte.
      {"--exact", {"--exact"},
       [&](const std::vector<uint8_t> &j, const jpeg_facts &) {
         jpeg_options library_defaults;
         library_defaults.quality = 75;
         // With --exact the output must match the library's own encoder at quality 75 byte for
         // byte.
         EXPECT_EQ(j, make_jpeg(photo, library_defaults));
         // The default must be more than 4% smaller than the exact file. For a 10000-byte exact
         // file, `plain` must stay under 9600 bytes.
         EXPECT_LT(plain.size(), j.size() * 96 / 100);
         // The space saving may cost at most 0.4 dB of PSNR against the exact rounding.
         EXPECT_GT(psnr(plain_pixels, photo), psnr(decode_jpeg(j), photo) - 0.4);
       }},
      {"--progressive", {"--progressive"},
       [&](const std::vector<uint8_t> &j, const jpeg_facts &f) {
         EXPECT_TRUE(f.progressive);
         EXPECT_EQ(f.frame_marker, 0xC2);
         EXPECT_EQ(f.scans, 10);
         EXPECT_GT(psnr(decode_jpeg(j), photo), 30.0);
       }},
      {"--baseline keeps coarse tables in 8 bits", {"--quality", "5", "--baseline"},
       [&](const std::vector<uint8_t> &, const jpeg_facts &f) {
         EXPECT_EQ(f.frame_marker, 0xC0);
         // At quality 5 some table entries would exceed 255. --baseline caps them at 255, so the
         // largest entry is exactly 255 and the frame stays SOF0.
         EXPECT_EQ(*std::max_element(f.tables[0], f.tables[0] + 64), 255);
       }},
      {"--extended lets coarse tables take 16 bits", {"--quality", "5", "--extended"},
       [&](const std::vector<uint8_t> &, const jpeg_facts &f) {
         EXPECT_EQ(f.frame_marker, 0xC1);
         // Without the cap the tables keep values above 255, which need 16-bit entries and an SOF1
         // frame. The tool writes the caution line expected below.
         EXPECT_GT(*std::max_element(f.tables[0], f.tables[0] + 64), 255);
       },
       "tessera: in.ppm: Caution: quantization tables are too coarse for baseline JPEG\n"},
      {"--restart", {"--restart", "3"},
       [&](const std::vector<uint8_t> &j, const jpeg_facts &f) {
         // Restart markers only split the entropy-coded data, so the decoded pixels must equal
         // those of `plain`.
         EXPECT_EQ(f.restart_interval, 3u);
         EXPECT_EQ(decode_jpeg(j).pixels, plain_pixels.pixels);
       }},
      {"--restart-rows", {"--restart-rows", "2"},
       [&](const std::vector<uint8_t> &, const jpeg_facts &f) {
         EXPECT_EQ(f.restart_interval, 8u);  // 2 rows of 4 MCUs of 16x16
       }},
      {"--smooth", {"--smooth", "60"},
       [&](const std::vector<uint8_t> &j, const jpeg_facts &) {
         image smoothed = decode_jpeg(j);
         // Smoothing must visibly change the pixels, by a mean difference above 0.5, while staying
         // above 24 dB against the source.
         EXPECT_GT(mean_abs_diff(smoothed, plain_pixels), 0.5);
         EXPECT_GT(psnr(smoothed, photo), 24.0);
       }},
      {"--dct fast", {"--dct", "fast"},
       [&](const std::vector<uint8_t> &j, const jpeg_facts &) {
         // Another DCT method must change the bytes but still give a close image.
         EXPECT_NE(j, plain);
         EXPECT_GT(psnr(decode_jpeg(j), photo), 30.0);
       }},
      {"--dct float", {"--dct", "float"},
       [&](const std::vector<uint8_t> &j, const jpeg_facts &) {
         EXPECT_NE(j, plain);
         EXPECT_GT(psnr(decode_jpeg(j), photo), 30.0);
       }},
      {"--quant-tables", {"--quant-tables", "tables.txt"},
       [&](const std::vector<uint8_t> &, const jpeg_facts &f) {
         EXPECT_EQ(f.tables[0][0], 2);
         EXPECT_EQ(f.tables[0][63], 2);
         EXPECT_EQ(f.tables[1][0], 3);
         EXPECT_EQ(f.tables[1][63], 3);
       }},
      {"--quant-tables scaled by --quality", {"--quant-tables", "tables.txt", "-q", "25"},
       [&](const std::vector<uint8_t> &, const jpeg_facts &f) {
         // -q 25 doubles the tables: each 2 becomes 4 and each 3 becomes 6. Every entry in
         // tables.txt is the same, so any index shows the scaling.
         EXPECT_EQ(f.tables[0][9], 4);   // scale 200%
         EXPECT_EQ(f.tables[1][9], 6);
       }},
      {"--quant-slots", {"--quant-slots", "0,0,0"},
       [&](const std::vector<uint8_t> &, const jpeg_facts &f) {
         // Slot numbers are never negative, so a sum of 0 means all three components use table 0.
         EXPECT_EQ(f.table[0] + f.table[1] + f.table[2], 0);
       }},
      {"--sample", {"--sample", "1x1,1x1,1x1"},
       [&](const std::vector<uint8_t> &j, const jpeg_facts &f) {
         for (int c = 0; c < 3; c++) EXPECT_EQ(f.h[c] * 10 + f.v[c], 11);
         // With chroma kept at full size the image must come out closer than the default
         // 2x2-subsampled `plain`.
         EXPECT_GT(psnr(decode_jpeg(j), photo), psnr(plain_pixels, photo));
       }},
      {"--sample 4:2:2", {"--sample", "2x1"},
       [&](const std::vector<uint8_t> &, const jpeg_facts &f) {
         // A single factor only sets the first component; the chroma components stay 1x1.
         EXPECT_EQ(f.h[0] * 10 + f.v[0], 21);
         EXPECT_EQ(f.h[1] * 10 + f.v[1], 11);
       }},
      {"quality 90 keeps full chroma", {"--quality", "90"},
       [&](const std::vector<uint8_t> &, const jpeg_facts &f) {
         // Quality 90 and above keeps full chroma when no --sample is given, while 89 below halves
         // it. Between them these two cases pin the threshold.
         for (int c = 0; c < 3; c++) EXPECT_EQ(f.h[c] * 10 + f.v[c], 11);
       }},
      {"quality 89 halves the chroma", {"--quality", "89"},
       [&](const std::vector<uint8_t> &, const jpeg_facts &f) {
         EXPECT_EQ(f.h[0] * 10 + f.v[0], 22);
       }},
      {"--sample wins over the quality", {"--quality", "95", "--sample", "420"},
       [&](const std::vector<uint8_t> &, const jpeg_facts &f) {
         // An explicit --sample overrides the choice the quality would make.
         EXPECT_EQ(f.h[0] * 10 + f.v[0], 22);
       }},
      {"a prefix of --progressive reaches it", {"--progress"},
       [&](const std::vector<uint8_t> &, const jpeg_facts &f) { EXPECT_TRUE(f.progressive); }},
      {"--scans", {"--scans", "script.txt"},
       [&](const std::vector<uint8_t> &j, const jpeg_facts &f) {
         // One scan per line of script.txt.
         EXPECT_EQ(f.scans, 4);
         EXPECT_EQ(f.frame_marker, 0xC2);
         EXPECT_GT(psnr(decode_jpeg(j), photo), 30.0);
       }},
      {"--comment", {"--comment", "made by the tool test"},
       [&](const std::vector<uint8_t> &, const jpeg_facts &f) {
         EXPECT_EQ(f.comments(), std::vector<std::string>{"made by the tool test"});
       }},
  };
  // Each case overwrites in.ppm and out.jpg with a fresh run. SCOPED_TRACE tags any failure with
  // the case name.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> jpeg = compress(c.options, input);
    // Stops here rather than parsing facts from an empty vector when no file was written.
    ASSERT_FALSE(jpeg.empty());
    EXPECT_EQ(messages, c.notice);
    // The JPEG is parsed once, and its facts are handed to the case's check together with the raw
    // bytes.
    c.expect(jpeg, facts(jpeg));
  }
}

// Subsampling by name, with or without colons, gives the factor lists.
TEST_F(CompressCommand, SampleNamesGiveTheFactorLists) {
  const std::vector<uint8_t> input = ppm_file(photo);
  const struct {
    const char *name;
    // One case per name, with and without colons, giving the expected first-component factors.
    int luma;  // H * 10 + V of the first component; the others are 1x1
  } cases[] = {
      {"444", 11}, {"4:4:4", 11}, {"422", 21}, {"4:2:2", 21}, {"420", 22},
      {"4:2:0", 22}, {"440", 12}, {"4:4:0", 12}, {"411", 41}, {"4:1:1", 41},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The helper parses the result straight away. A failed run gives an empty vector here, and the
    // failure already shows through compress's status check.
    jpeg_facts f = facts(compress({"--sample", c.name}, input));
    EXPECT_EQ(f.h[0] * 10 + f.v[0], c.luma);
    // Whatever the name, the second and third components must stay 1x1.
    EXPECT_EQ(f.h[1] * 10 + f.v[1], 11);
    EXPECT_EQ(f.h[2] * 10 + f.v[2], 11);
  }
}

// Every reader, recognised from the first bytes whatever the name, feeds
// the same samples: the JPEG files are identical.
TEST_F(CompressCommand, EveryInputFormatGivesTheSameJpeg) {
  const struct {
    const char *name;
    std::vector<uint8_t> file;
    // Gray inputs are compared only with gray inputs, since they give one-component JPEGs.
    bool gray;
  } cases[] = {
      {"PPM", ppm_file(photo), false},
      {"text PPM", text_ppm_file(photo), false},
      {"BMP", bmp_file(photo, false), false},
      {"OS/2 BMP", bmp_file(photo, true), false},
      {"Targa", targa_file(photo), false},
      {"PGM", ppm_file(photo_gray), true},
      {"text PGM", text_ppm_file(photo_gray), true},
      {"Targa gray", targa_file(photo_gray), true},
  };
  // One reference JPEG per group: index 0 for colour, 1 for gray, chosen by the `gray` flag.
  std::vector<uint8_t> first[2];
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Every input is named input.img, so its format can only be told from its content. Quality 95
    // without subsampling keeps the result close enough for the 38 dB check.
    std::vector<uint8_t> jpeg = compress({"--quality", "95", "--sample", "1x1"}, c.file, "input.img");
    EXPECT_EQ(messages, "");
    std::vector<uint8_t> &same = first[c.gray];
    // The first case of each group becomes the reference that the later cases must match byte for
    // byte.
    if (same.empty()) same = jpeg;
    EXPECT_TRUE(jpeg == same);
    image decoded = decode_jpeg(jpeg);
    ASSERT_EQ(decoded.components, c.gray ? 1 : 3);
    // High quality and no subsampling, so the round trip must stay within 38 dB of the source.
    EXPECT_GT(psnr(decoded, c.gray ? photo_gray : photo), 38.0);
  }
}

// Standard input and output: a redirected file, a pipe (which the tool
// spools to peek at the format), "-" and missing names.
TEST_F(CompressCommand, StandardInputAndOutput) {
  const std::vector<uint8_t> ppm = ppm_file(photo), bmp = bmp_file(photo, false);
  // The bytes of a named-file compression of the PPM. Every stdout case, the BMP one included,
  // must reproduce them exactly.
  const std::vector<uint8_t> expected = compress({}, ppm);
  const struct {
    const char *name;
    std::vector<std::string> args;
    const std::vector<uint8_t> *input;
    bool pipe;
  } cases[] = {
      {"redirected, no names", {"compress"}, &ppm, false},
      {"piped, dashes", {"compress", "-", "-"}, &ppm, true},
      {"piped BMP", {"compress", "-"}, &bmp, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The input pointer feeds standard input. `pipe` decides whether it arrives as a pipe or as a
    // redirected file.
    run_result r = run(c.args, c.input, c.pipe);
    EXPECT_EQ(r.status, 0) << r.err;
    // With no output name, or with "-", the JPEG goes to standard output.
    EXPECT_TRUE(r.out == expected);
  }
  // Standard input into a named file.
  run_result r = run({"compress", "-", "named.jpg"}, &ppm, true);
  EXPECT_EQ(r.status, 0) << r.err;
  // Input from standard input and output to a name: the same bytes appear in the file.
  EXPECT_TRUE(get("named.jpg") == expected);
}

TEST_F(CompressCommand, BadInputIsRefusedWithoutOutput) {
  std::vector<uint8_t> truncated = ppm_file(photo);
  // Dropping the last 100 bytes cuts into the pixel data, so the reader runs out of samples: the
  // "Premature end" case.
  truncated.resize(truncated.size() - 100);
  put("photo.gif", gif_header_file());
  // A real JPEG made with default options, to check that JPEG input is refused.
  put("photo.jpg", make_jpeg(photo, {}));
  put("notes.txt", std::string("just some words\n"));
  put("empty.ppm", std::string());
  put("short.ppm", truncated);
  // A valid input, used by the cases whose error lies in an option or a side file.
  put("in.ppm", ppm_file(photo));
  // One complete table followed by only three more numbers, which the tool must reject as invalid
  // table data.
  put("bad-tables.txt", repeated(2) + "1 2 3\n");
  // A table of 300s: valid table data, but over the 255 limit of baseline JPEG.
  put("coarse.txt", repeated(300));
  // A single scan that lists five components.
  put("bad-script.txt", std::string("0 1 2 3 4;\n"));
  const struct {
    const char *name;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {"GIF", {"compress", "photo.gif", "out.jpg"},
       "tessera: photo.gif: GIF input is unsupported for legal reasons.  Sorry."},
      {"JPEG", {"compress", "photo.jpg", "out.jpg"}, "tessera: photo.jpg: already a JPEG file"},
      {"text", {"compress", "notes.txt", "out.jpg"}, "tessera: notes.txt: unrecognised image format"},
      {"empty", {"compress", "empty.ppm", "out.jpg"}, "tessera: empty.ppm: empty input file"},
      {"truncated PPM", {"compress", "short.ppm", "out.jpg"},
       "tessera: short.ppm: Premature end of input file"},
      {"missing file", {"compress", "absent.ppm", "out.jpg"},
       "tessera: absent.ppm: No such file or directory"},
      {"directory", {"compress", ".", "out.jpg"}, "tessera: .: Is a directory"},
      {"--arithmetic", {"compress", "--arithmetic", "in.ppm", "out.jpg"},
       "tessera: in.ppm: Sorry, there are legal restrictions on arithmetic coding"},
      {"table file", {"compress", "--quant-tables", "bad-tables.txt", "in.ppm", "out.jpg"},
       "tessera: bad-tables.txt: Invalid table data in file bad-tables.txt"},
      {"missing table file", {"compress", "--quant-tables", "none.txt", "in.ppm", "out.jpg"},
       "tessera: none.txt: Can't open table file none.txt"},
      {"scan script", {"compress", "--scans", "bad-script.txt", "in.ppm", "out.jpg"},
       "tessera: bad-script.txt: Too many components in one scan in file bad-script.txt"},
      {"--quant-slots syntax", {"compress", "--quant-slots", "0;1", "in.ppm", "out.jpg"},
       "tessera: compress: invalid value '0;1' for --quant-slots"},
      {"--quant-slots range", {"compress", "--quant-slots", "7", "in.ppm", "out.jpg"},
       "JPEG quantization tables are numbered 0..3"},
      {"--sample range", {"compress", "--sample", "5x1", "in.ppm", "out.jpg"},
       "JPEG sampling factors must be 1..4"},
      {"quality leaving baseline", {"compress", "--quality", "5", "in.ppm", "out.jpg"},
       "tessera: in.ppm: quality 5 needs quantization values above 255, which make an "
       "extended, non-baseline file that some decoders refuse: add --baseline"},
      {"tables leaving baseline", {"compress", "--quant-tables", "coarse.txt", "in.ppm", "out.jpg"},
       "tessera: in.ppm: these quantization tables need quantization values above 255"},
      {"--sample name", {"compress", "--sample", "4:3:0", "in.ppm", "out.jpg"},
       "invalid value '4:3:0' for --sample"},
      {"--quality range", {"compress", "--quality", "0", "in.ppm", "out.jpg"},
       "tessera: compress: invalid value '0' for --quality (expected 1..100)"},
      {"--smooth range", {"compress", "--smooth", "101", "in.ppm", "out.jpg"},
       "invalid value '101' for --smooth"},
      {"--dct choice", {"compress", "--dct", "slow", "in.ppm", "out.jpg"},
       "invalid value 'slow' for --dct (expected one of: int, fast, float)"},
      {"conflicting colour options", {"compress", "--rgb", "--grayscale", "in.ppm", "out.jpg"},
       "--grayscale and --rgb exclude each other"},
  };
  // Each case must end with status 1, one prefixed line containing the message, and an unchanged
  // directory listing.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    expect_refusal(c.args, c.message);
  }
}

}  // namespace
