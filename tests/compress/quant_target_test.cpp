// Quantization tables tuned for a target: off, the files are the standard
// tables' byte for byte; on, an independent decoder reads smaller files for
// the same PSNR.
#include <gtest/gtest.h>

#include <functional>

#include "compress/block_test_helpers.h"
#include "compress/compress_helpers.h"
#include "support/test_support.h"

using testing_support::image;

namespace {

// `before_defaults` runs right after creation, `before_start` after the
// options are applied (jpeg_set_quality included).
std::vector<uint8_t> encode(const image &src, const compress_helpers::options &o,
                            const std::function<void(jpeg_compressor *)> &before_defaults,
                            const std::function<void(jpeg_compressor *)> &before_start) {
  // A fresh session for each call, so no setting from one encoding reaches the next.
  compress_helpers::session s;
  image img = src;
  // This order matters to the first test: a target chosen here must still govern the tables that
  // configure then builds from the quality.
  if (before_defaults) before_defaults(&s.c);
  s.configure(img.width, img.height, o);
  // This is the last point a target can change. After jpeg_start_compress the call fails with
  // MSG_BAD_STATE, as the third test checks.
  if (before_start) before_start(&s.c);
  jpeg_start_compress(&s.c, 1);
  s.write_all(img, 16);
  jpeg_finish_compress(&s.c);
  return s.dest.data;
}

// Huffman optimization is on for both the standard and the tuned files, so a size difference comes
// from the quantization tables and not from the entropy coding defaults.
std::vector<uint8_t> encode_with_target(const image &src, int target, int quality,
                                        bool progressive) {
  compress_helpers::options o;
  o.quality = quality;
  o.progressive = progressive;
  o.optimize = true;
  // The target goes in before the options, so the jpeg_set_quality run by configure builds its
  // tables under that target.
  return encode(src, o, [target](jpeg_compressor *c) { jpeg_set_quant_target(c, target); },
                nullptr);
}

// Returns zero when stb cannot read the file. That fails the 38 dB floor, and the quality search
// below never stops on it.
double stb_psnr(const image &src, const std::vector<uint8_t> &jpeg) {
  image back;
  if (!testing_support::stb_decode(jpeg, &back, 3)) return 0;
  return testing_support::psnr(src, back);
}

// Baseline and progressive files are each compared with a plain quality-80 encoding that makes no
// target call.
TEST(QuantTarget, StandardTargetWritesTodaysBytes) {
  const image img = testing_support::make_photo(97, 61, 3, 5);
  for (bool progressive : {false, true}) {
    compress_helpers::options o;
    o.quality = 80;
    o.progressive = progressive;
    const std::vector<uint8_t> today = encode(img, o, nullptr, nullptr);
    struct variant {
      const char *name;
      std::function<void(jpeg_compressor *)> before_defaults, before_start;
    };
    // Two ways of ending on the standard target. One names it before the defaults. The other
    // switches a tuned target back after configure and then rebuilds the tables at quality 80.
    // Either way the bytes must equal today's.
    const variant variants[] = {
        {"standard named before the defaults",
         [](jpeg_compressor *c) { jpeg_set_quant_target(c, QUANT_TARGET_STANDARD); }, nullptr},
        {"a tuned target, then the standard again, then the quality",
         [](jpeg_compressor *c) { jpeg_set_quant_target(c, QUANT_TARGET_PSNR); },
         [](jpeg_compressor *c) {
           // The standard target is set before the quality call, so the tables that call builds
           // come from the standard target.
           jpeg_set_quant_target(c, QUANT_TARGET_STANDARD);
           jpeg_set_quality(c, 80, 1);
         }},
    };
    for (const variant &v : variants)
      EXPECT_EQ(encode(img, o, v.before_defaults, v.before_start), today)
          << v.name << (progressive ? ", progressive" : ", baseline");
  }
}

// For each target: the file at quality 75 reads back through stb above a
// floor, and the smallest tuned file at least as good (PSNR) as the
// standard tables' quality-75 file is smaller than it.
TEST(QuantTarget, TunedTablesGiveSmallerFilesAtEqualPsnr) {
  struct probe {
    uint32_t width, height, seed;
    bool progressive;
  };
  // Two sizes and seeds; the first image is encoded both baseline and progressive.
  const probe probes[] = {{160, 120, 3, false}, {160, 120, 3, true}, {123, 77, 9, false}};
  struct target_case {
    int target;
    const char *name;
    double size_ratio_limit;  // tuned over standard size at equal PSNR (measured 0.88-0.93)
  };
  // Each limit sits a little above the measured range noted on the field, for example 0.95 for
  // psnr against at most 0.93 measured.
  const target_case targets[] = {{QUANT_TARGET_PSNR, "psnr", 0.95},
                                 {QUANT_TARGET_BALANCED, "balanced", 0.96}};
  for (const probe &p : probes) {
    const image img = testing_support::make_photo(p.width, p.height, 3, p.seed);
    const std::vector<uint8_t> standard =
        encode_with_target(img, QUANT_TARGET_STANDARD, 75, p.progressive);
    // This is the quality level that the tuned search below must reach.
    const double standard_psnr = stb_psnr(img, standard);
    for (const target_case &t : targets) {
      SCOPED_TRACE(std::string(t.name) + (p.progressive ? " progressive " : " baseline ") +
                   std::to_string(p.width) + "x" + std::to_string(p.height));
      EXPECT_GT(stb_psnr(img, encode_with_target(img, t.target, 75, p.progressive)), 38.0);  // measured 39.1-39.5 dB
      // Linear search upward from quality 5 for the first tuned file whose stb PSNR reaches the
      // standard file's. If none does by 100, quality ends at 101 and the assert below stops the
      // test.
      int quality = 5;
      std::vector<uint8_t> tuned;
      for (; quality <= 100; quality++) {
        tuned = encode_with_target(img, t.target, quality, p.progressive);
        if (stb_psnr(img, tuned) >= standard_psnr) break;
      }
      ASSERT_LE(quality, 100);
      // Example: a 10000-byte standard file must be beaten by a psnr-target file under 9500 bytes,
      // or a balanced one under 9600.
      EXPECT_LT(double(tuned.size()), double(standard.size()) * t.size_ratio_limit)
          << "tuned quality " << quality << ": " << tuned.size() << " bytes against "
          << standard.size();
    }
  }
}

TEST(QuantTarget, UnknownTargetsAndLateCallsFail) {
  struct late_case {
    const char *name;
    int target;
    bool after_start;
    int expected;
  };
  // Targets 3 and -1 report MSG_NOTIMPL. A valid target fails only once compression has started.
  const late_case cases[] = {
      {"target 3", 3, false, tessera::MSG_NOTIMPL},
      {"target -1", -1, false, tessera::MSG_NOTIMPL},
      {"after jpeg_start_compress", QUANT_TARGET_PSNR, true, tessera::MSG_BAD_STATE},
  };
  const image src = testing_support::make_photo(16, 16, 3, 1);
  for (const late_case &k : cases) {
    compress_helpers::session s;
    image img = src;
    // A call made after configure is still accepted (the first test sets targets there), so only
    // jpeg_start_compress makes the third case late.
    s.configure(img.width, img.height, {});
    if (k.after_start) jpeg_start_compress(&s.c, 1);
    // error_of yields the code the call raised, which is compared with the case's expected code.
    EXPECT_EQ(block_tests::error_of([&] { jpeg_set_quant_target(&s.c, k.target); }), k.expected)
        << k.name;
  }
}

}  // namespace
