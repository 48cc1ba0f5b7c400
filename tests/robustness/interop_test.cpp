// Interoperability: files we write with the options that change the
// datastream are read by two independent decoders (stb's, and Go's
// image/jpeg through tests/interop/go), and files written by two
// independent encoders (stb's and Go's) are read by us, all within the
// bounds below.
//
// Bounds, for every file, comparing each independent decoder with our
// decoder run the same way (stb's interpolates subsampled chroma as our
// default does; Go's replicates it, as ours does with fancy upsampling off):
//  - mean absolute sample difference at most MEAN_BOUND (0.6; measured up
//    to 0.45, for 4:4:0 files, which stb interpolates vertically and we do
//    not),
//  - at most 0.1% of samples more than OUTLIER_STEP (12) apart,
//  - PSNR against the original no more than PSNR_SLACK (0.25 dB) below ours.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#ifdef _WIN32
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif
#include <vector>

#include "support/codec_helpers.h"
#include "support/stb_writer.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;
using testing_support::image;

constexpr double MEAN_BOUND = 0.6;
constexpr int OUTLIER_STEP = 12;
constexpr double OUTLIER_SHARE = 0.001;
constexpr double PSNR_SLACK = 0.25;

// ---- Go's decoder and encoder, through the interop program ----
#ifdef TESSERA_GO_INTEROP
const char *go_program() { return TESSERA_GO_INTEROP; }
#else
const char *go_program() { return nullptr; }
#endif

struct scratch_dir {
  fs::path path;
  scratch_dir() {
    path = fs::temp_directory_path() / ("tessera-interop-" + std::to_string(getpid()));
    fs::create_directories(path);
  }
  ~scratch_dir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

const fs::path &scratch() {
  static scratch_dir dir;
  return dir.path;
}

// Reads the binary PNM files the Go program writes: P5, P6, or P7 with
// DEPTH 4.
bool read_pnm(const fs::path &path, image *out) {
  bytes data = testing_support::read_file(path.string());
  std::string text(data.begin(), data.end());
  size_t pos = 0;
  auto token = [&]() {
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) pos++;
    size_t start = pos;
    while (pos < text.size() && !std::isspace(static_cast<unsigned char>(text[pos]))) pos++;
    return text.substr(start, pos - start);
  };
  std::string magic = token();
  uint32_t w = 0, h = 0;
  int depth = 0;
  if (magic == "P5" || magic == "P6") {
    w = static_cast<uint32_t>(std::stoul(token()));
    h = static_cast<uint32_t>(std::stoul(token()));
    token();  // maxval
    depth = magic == "P5" ? 1 : 3;
  } else if (magic == "P7") {
    for (std::string key = token(); key != "ENDHDR" && !key.empty(); key = token()) {
      std::string value = token();
      if (key == "WIDTH") w = static_cast<uint32_t>(std::stoul(value));
      if (key == "HEIGHT") h = static_cast<uint32_t>(std::stoul(value));
      if (key == "DEPTH") depth = std::stoi(value);
    }
  } else {
    return false;
  }
  pos++;  // the single white space before the samples
  size_t n = size_t{w} * h * depth;
  if (pos + n > data.size()) return false;
  out->width = w;
  out->height = h;
  out->components = depth;
  out->pixels.assign(data.begin() + static_cast<long>(pos), data.begin() + static_cast<long>(pos + n));
  return true;
}

void write_pnm(const fs::path &path, const image &img) {
  std::string header = std::string(img.components == 1 ? "P5" : "P6") + "\n" +
                       std::to_string(img.width) + " " + std::to_string(img.height) + "\n255\n";
  bytes data(header.begin(), header.end());
  data.insert(data.end(), img.pixels.begin(), img.pixels.end());
  testing_support::write_file(path.string(), data);
}

int run_go(const std::string &arguments) {
  std::string command = std::string(go_program()) + " " + arguments;
  return std::system(command.c_str());
}

bool go_decode(const bytes &jpeg, image *out) {
  static int serial = 0;
  fs::path in = scratch() / ("go-in-" + std::to_string(serial) + ".jpg");
  fs::path result = scratch() / ("go-out-" + std::to_string(serial++) + ".pnm");
  testing_support::write_file(in.string(), jpeg);
  if (run_go("decode " + in.string() + " " + result.string()) != 0) return false;
  return read_pnm(result, out);
}

bytes go_encode(const image &img, int quality) {
  static int serial = 0;
  fs::path in = scratch() / ("go-enc-" + std::to_string(serial) + ".pnm");
  fs::path result = scratch() / ("go-enc-" + std::to_string(serial++) + ".jpg");
  write_pnm(in, img);
  if (run_go("encode " + in.string() + " " + std::to_string(quality) + " " + result.string()) != 0)
    return {};
  return testing_support::read_file(result.string());
}

// ---- Our encoder with the options that shape the datastream ----
struct our_options : codec_helpers::encode_options {
  const char *name = nullptr;
  int components = 3;  // of the input: 1, 3 or 4
  uint32_t width = 123, height = 77;
  our_options() { quality = 75; }
};

// ---- Comparison ----
struct agreement {
  double mean = 0;
  double outliers = 0;  // share of samples off by more than OUTLIER_STEP
  int max = 0;
};

agreement compare(const image &a, const image &b) {
  agreement r;
  if (a.pixels.size() != b.pixels.size() || a.pixels.empty()) {
    r.mean = 1e9;
    r.outliers = 1;
    return r;
  }
  size_t far = 0;
  double sum = 0;
  for (size_t i = 0; i < a.pixels.size(); i++) {
    int d = std::abs(int(a.pixels[i]) - int(b.pixels[i]));
    sum += d;
    r.max = std::max(r.max, d);
    if (d > OUTLIER_STEP) far++;
  }
  r.mean = sum / a.pixels.size();
  r.outliers = double(far) / a.pixels.size();
  return r;
}

struct reading {
  const char *decoder;
  image img;
  const image *reference;  // our decoding that this one is compared with
};

// The original as the decoded file holds it: stb's writer turns a grey
// picture into a three-component file.
image as_read(const image &original, int components) {
  if (components == original.components) return original;
  image wide = original;
  wide.components = components;
  wide.pixels.clear();
  for (uint8_t v : original.pixels) wide.pixels.insert(wide.pixels.end(), components, v);
  return wide;
}

// Checks a set of decodings of one file against our own and the original;
// prints one line of figures per decoder.
void check_readings(const std::string &file, const image &original, const std::vector<reading> &all) {
  for (const reading &r : all) {
    double p = testing_support::psnr(r.img, as_read(original, r.img.components));
    double reference = testing_support::psnr(*r.reference, as_read(original, r.img.components));
    agreement a = compare(r.img, *r.reference);
    std::printf("  %-34s %-5s PSNR %6.2f (%+.2f)  vs ours: mean %.3f max %3d over-%d %.5f\n",
                file.c_str(), r.decoder, p, p - reference, a.mean, a.max, OUTLIER_STEP, a.outliers);
    EXPECT_GE(p, reference - PSNR_SLACK) << file << " by " << r.decoder;
    EXPECT_LE(a.mean, MEAN_BOUND) << file << " by " << r.decoder;
    EXPECT_LE(a.outliers, OUTLIER_SHARE) << file << " by " << r.decoder;
  }
  std::fflush(stdout);
}

image our_decode(const bytes &jpeg, bool fancy) {
  codec_helpers::decode_options o;
  o.fancy = fancy;
  codec_helpers::decoded d = codec_helpers::decode(jpeg, o);
  EXPECT_EQ(d.warnings, 0);
  return d.img;
}

// Go's decoder replicates chroma samples rather than interpolating them,
// so it is compared with our output without fancy upsampling; stb's
// interpolates, like our default.
void read_with_all(const bytes &jpeg, const std::string &name, const image &original,
                   bool with_stb, bool with_go, bool go_inverts) {
  image fancy = our_decode(jpeg, true);
  image plain = our_decode(jpeg, false);
  std::vector<reading> all;
  all.push_back({"ours", fancy, &fancy});
  if (original.components == 3 || original.components == 1) all.push_back({"ours-", plain, &plain});
  if (with_stb) {
    reading stb{"stb", {}, &fancy};
    EXPECT_TRUE(testing_support::stb_decode(jpeg, &stb.img)) << name;
    all.push_back(stb);
  }
  if (with_go) {
    reading go{"go", {}, &plain};
    EXPECT_TRUE(go_decode(jpeg, &go.img)) << name;
    // Go reads the planes of an Adobe CMYK file as inverted ink.
    if (go_inverts)
      for (uint8_t &v : go.img.pixels) v = static_cast<uint8_t>(255 - v);
    all.push_back(go);
  }
  check_readings(name, original, all);
}

// CMYK as stored: our decoder and Go's both return the four planes of an
// Adobe file; stb converts them, so it reads the colour files only.
TEST(Interop, OurFilesReadByStbAndGo) {
  if (go_program() == nullptr) GTEST_SKIP() << "Go is not installed (scripts/install-deps)";
  std::vector<our_options> matrix;
  auto add = [&](our_options o) { matrix.push_back(o); };
  for (int q : {50, 95}) {
    for (bool progressive : {false, true}) {
      struct sampling {
        const char *name;
        int h, v;
      };
      for (sampling s : {sampling{"444", 1, 1}, sampling{"422", 2, 1}, sampling{"420", 2, 2},
                         sampling{"440", 1, 2}, sampling{"411", 4, 1}}) {
        our_options o;
        static std::vector<std::string> names;
        names.push_back(std::string(s.name) + (progressive ? " progressive" : " baseline") +
                        " q" + std::to_string(q));
        o.name = names.back().c_str();
        o.luma_h = s.h;
        o.luma_v = s.v;
        o.quality = q;
        o.progressive = progressive;
        add(o);
      }
    }
  }
  our_options o;
  o = {}; o.name = "420 optimized"; o.optimize = true; add(o);
  o = {}; o.name = "420 restart interval 3"; o.restart_interval = 3; add(o);
  o = {}; o.name = "420 progressive restart rows 1"; o.progressive = true; o.restart_rows = 1; add(o);
  o = {}; o.name = "420 fast DCT"; o.method = DCT_IFAST; add(o);
  o = {}; o.name = "420 float DCT q100"; o.method = DCT_FLOAT; o.quality = 100; add(o);
  o = {}; o.name = "420 smoothing 30"; o.smoothing = 30; add(o);
  o = {}; o.name = "420 odd size 17x9"; o.width = 17; o.height = 9; add(o);
  o = {}; o.name = "420 one pixel"; o.width = 1; o.height = 1; add(o);
  o = {}; o.name = "RGB coded as RGB"; o.coded = CS_RGB; o.luma_h = o.luma_v = 1; add(o);
  o = {}; o.name = "grey baseline"; o.components = 1; add(o);
  o = {}; o.name = "grey progressive optimized"; o.components = 1; o.progressive = true;
  o.optimize = true; add(o);
  o = {}; o.name = "CMYK baseline"; o.components = 4; o.luma_h = o.luma_v = 1; add(o);
  o = {}; o.name = "CMYK progressive"; o.components = 4; o.luma_h = o.luma_v = 1; o.progressive = true; add(o);
  o = {}; o.name = "420 trellis"; o.trellis = true; add(o);
  o = {}; o.name = "420 trellis q50 optimized"; o.trellis = true; o.quality = 50; o.optimize = true; add(o);
  o = {}; o.name = "444 trellis q95 progressive"; o.trellis = true; o.quality = 95; o.luma_h = o.luma_v = 1;
  o.progressive = true; add(o);
  o = {}; o.name = "grey trellis fast DCT"; o.trellis = true; o.components = 1; o.method = DCT_IFAST; add(o);
  o = {}; o.name = "CMYK trellis"; o.trellis = true; o.components = 4; o.luma_h = o.luma_v = 1; add(o);

  for (const our_options &opt : matrix) {
    image original = testing_support::make_photo(opt.width, opt.height, opt.components, 21);
    bytes jpeg = codec_helpers::library_encode(original, opt);
    // stb converts CMYK to RGB, so it reads the other files only. Go's
    // decoder counts restart intervals of single-component scans in
    // interleaved MCUs, where ISO/IEC 10918-1 counts the scan's own blocks,
    // so it cannot read progressive files with restarts.
    bool restarts = opt.restart_interval != 0 || opt.restart_rows != 0;
    read_with_all(jpeg, opt.name, original, opt.components != 4, !(opt.progressive && restarts),
                  opt.components == 4);
  }
}

TEST(Interop, IndependentEncodersReadByUs) {
  if (go_program() == nullptr) GTEST_SKIP() << "Go is not installed (scripts/install-deps)";
  struct source {
    std::string name;
    int components;
    int quality;
    bool go;  // else stb's writer
  };
  std::vector<source> sources;
  for (int components : {3, 1})
    for (int q : {50, 75, 95, 100}) {
      sources.push_back({"stb q" + std::to_string(q) + (components == 1 ? " grey" : ""), components, q, false});
      sources.push_back({"go q" + std::to_string(q) + (components == 1 ? " grey" : ""), components, q, true});
    }
  for (const source &s : sources) {
    image original = testing_support::make_photo(141, 93, s.components, 22);
    bytes jpeg = s.go ? go_encode(original, s.quality) : testing_support::stb_encode(original, s.quality);
    ASSERT_FALSE(jpeg.empty()) << s.name;
    read_with_all(jpeg, s.name, original, true, true, false);
  }
}

// Files made with tables tuned for a target, read by both decoders within
// the same bounds.
TEST(Interop, TunedTablesReadByStbAndGo) {
  if (go_program() == nullptr) GTEST_SKIP() << "Go is not installed (scripts/install-deps)";
  struct tuned_case {
    const char *name;
    int target, quality;
    bool progressive;
  };
  const tuned_case cases[] = {{"420 psnr tables q60", QUANT_TARGET_PSNR, 60, false},
                              {"420 psnr tables q95 progressive", QUANT_TARGET_PSNR, 95, true},
                              {"420 balanced tables q40", QUANT_TARGET_BALANCED, 40, false}};
  for (const tuned_case &k : cases) {
    const image original = testing_support::make_photo(96, 64, 3, 21);
    jpeg_error_handler errors;
    jpeg_compressor c;
    c.error_handler = jpeg_std_error(&errors);
    jpeg_create_compress(&c);
    uint8_t *buffer = nullptr;
    size_t size = 0;
    jpeg_memory_dest(&c, &buffer, &size);
    codec_helpers::encode_options o;
    o.quality = k.quality;
    o.progressive = k.progressive;
    o.optimize = true;
    jpeg_set_quant_target(&c, k.target);
    codec_helpers::set_parameters(&c, original.width, original.height, 3, o);
    jpeg_start_compress(&c, 1);
    codec_helpers::write_rows(&c, original.pixels.data());
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    const bytes jpeg(buffer, buffer + size);
    jpeg_memory_free(buffer);
    read_with_all(jpeg, k.name, original, true, true, false);
  }
}

}  // namespace
