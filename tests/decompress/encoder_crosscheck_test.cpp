// Files from our own encoder: baseline, progressive with successive
// approximation, restarts and optimized tables, all made from one image with
// the same quantization tables, must read back to the same coefficients.
#include <gtest/gtest.h>

#include "support/codec_helpers.h"
#include "support/jpeg_builder.h"

using namespace testing_support;

namespace {

// The options each variant differs in. Only progressive, optimize and restart_interval are passed
// on to the encoder.
struct encode_options {
  bool progressive = false;
  bool optimize = false;
  uint32_t restart_interval = 0;
  bool gray = false;
};

std::vector<uint8_t> encode(const image &img, const encode_options &o) {
  codec_helpers::encode_options settings;
  // Every call uses quality 85, so every variant shares the baseline's quantization tables. That
  // is why the variant loop can compare quant against base.quant.
  settings.quality = 85;
  settings.progressive = o.progressive;
  settings.optimize = o.optimize;
  settings.restart_interval = o.restart_interval;
  return codec_helpers::library_encode(img, settings);
}

TEST(EncoderCrossCheck, BaselineAndProgressiveFilesGiveTheSameCoefficients) {
  for (int components : {1, 3}) {
    SCOPED_TRACE(components == 1 ? "gray" : "color");
    image img = make_photo(93, 61, components, 4);
    // Empty options give a baseline file with default tables and no restarts. Its coefficients are
    // the reference every variant must reproduce.
    std::vector<uint8_t> reference = encode(img, {});
    read_result base = read_coefficients(reference);
    ASSERT_EQ(base.error, 0) << base.error_text;
    ASSERT_TRUE(base.warnings.empty());
    coef_image expected;
    expected.planes = base.planes;

    struct variant {
      const char *name;
      encode_options options;
    };
    // Fields in order are progressive, optimize and restart interval. For example, {true, true, 5}
    // is progressive, optimized, with a restart every 5 MCUs.
    const variant variants[] = {
        {"baseline restarts", {false, false, 3}},
        {"baseline optimized", {false, true, 0}},
        {"progressive", {true, false, 0}},
        {"progressive optimized", {true, true, 0}},
        {"progressive restarts", {true, true, 5}},
    };
    for (const variant &v : variants) {
      SCOPED_TRACE(v.name);
      std::vector<uint8_t> jpeg = encode(img, v.options);
      // Each file is read once from one buffer and once a byte per suspension. Both input paths
      // must match the reference.
      for (feed how : {feed::whole, feed::one_byte_suspending}) {
        read_result r = read_coefficients(jpeg, how);
        ASSERT_EQ(r.error, 0) << r.error_text;
        EXPECT_TRUE(r.warnings.empty());
        EXPECT_EQ(r.progressive, v.options.progressive);
        EXPECT_EQ(r.quant, base.quant);
        std::string where;
        // When the planes differ, same_coefficients writes its report into where, which is then
        // printed.
        EXPECT_TRUE(same_coefficients(r.planes, expected, true, &where)) << where;
      }
    }
  }
}

}  // namespace
