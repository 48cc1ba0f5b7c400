// A transformed file decodes to the transformed picture: decoding the
// transformed file and transforming the decoded source agree within a
// tight bound, on whole-iMCU sizes and, trimmed, on odd sizes over the part
// of the source that is kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "support/codec_helpers.h"
#include "transcode_helpers.h"

using transcode_helpers::mirrors_x;
using transcode_helpers::mirrors_y;
using transcode_helpers::transposes;

using namespace testing_support;

namespace {

constexpr int ALL_TRANSFORMS[] = {TRANSFORM_FLIP_H,     TRANSFORM_FLIP_V,  TRANSFORM_TRANSPOSE,
                                  TRANSFORM_TRANSVERSE, TRANSFORM_ROT_90,  TRANSFORM_ROT_180,
                                  TRANSFORM_ROT_270};


// The transform of the source's top-left part that becomes a w x h image.
image transform_pixels(const image &src, int t, uint32_t w, uint32_t h) {
  image out;
  out.width = w;
  out.height = h;
  out.components = src.components;
  out.pixels.resize(size_t{w} * h * static_cast<size_t>(src.components));
  for (uint32_t y = 0; y < h; y++) {
    for (uint32_t x = 0; x < w; x++) {
      const uint32_t u = mirrors_x(t) ? w - 1 - x : x;
      const uint32_t v = mirrors_y(t) ? h - 1 - y : y;
      const uint32_t sx = transposes(t) ? v : u;
      const uint32_t sy = transposes(t) ? u : v;
      for (int c = 0; c < src.components; c++)
        out.row(y)[size_t{x} * src.components + c] = src.row(sy)[size_t{sx} * src.components + c];
    }
  }
  return out;
}

int max_difference(const image &a, const image &b) {
  int worst = 0;
  for (size_t i = 0; i < a.pixels.size(); i++)
    worst = std::max(worst, std::abs(int(a.pixels[i]) - int(b.pixels[i])));
  return worst;
}

struct source_case {
  const char *name;
  uint32_t width, height;
  int components, luma_h, luma_v;
  bool trim;
};

const source_case SOURCES[] = {
    {"4:2:0 64x48", 64, 48, 3, 2, 2, false},
    {"4:2:2 48x32", 48, 32, 3, 2, 1, false},
    {"gray 40x24", 40, 24, 1, 1, 1, false},
    {"4:2:0 101x67 trimmed", 101, 67, 3, 2, 2, true},
    {"4:2:2 75x43 trimmed", 75, 43, 3, 2, 1, true},
    {"gray 61x37 trimmed", 61, 37, 1, 1, 1, true},
};

struct decode_case {
  const char *name;
  color_space out;
  bool fancy;
  int bound_mirrored, bound_transposed;
};

// Both sides use the accurate integer IDCT. Its butterflies are symmetric
// under negation of the odd frequencies, so flips and the half turn are
// exact per component; transposing changes which pass rounds first, so
// samples may differ by one. Box upsampling commutes with block moves; the
// triangular upsampler rounds its two output phases differently, and the
// colour conversion spreads a difference of one over up to three levels.
const decode_case DECODES[] = {
    {"YCbCr, box upsampling", CS_YCBCR, false, 0, 1},
    {"RGB, default upsampling", CS_RGB, true, 2, 3},
};

TEST(TransformPixels, DecodedTransformMatchesTransformedDecode) {
  for (const source_case &s : SOURCES) {
    codec_helpers::encode_options e;
    e.quality = 90;
    e.luma_h = s.luma_h;
    e.luma_v = s.luma_v;
    std::vector<uint8_t> source =
        codec_helpers::library_encode(make_photo(s.width, s.height, s.components, 19), e);
    for (const decode_case &dc : DECODES) {
      // Fancy upsampling smooths across the cut of a trimmed edge, which
      // the trimmed file no longer has: only box upsampling is compared there.
      if (s.trim && dc.fancy) continue;
      codec_helpers::decode_options o;
      o.method = DCT_ISLOW;
      o.fancy = dc.fancy;
      if (s.components == 3) o.out = dc.out;
      image decoded = codec_helpers::decode(source, o).img;
      for (int t : ALL_TRANSFORMS) {
        // Transposed 4:2:2 is 4:4:0, whose chroma the default path enlarges
        // by plain replication rather than by the triangular filter used
        // across: the two decodes differ by design, not by the transform.
        if (dc.fancy && transposes(t) && s.luma_h != s.luma_v) continue;
        SCOPED_TRACE(std::string(s.name) + ", " + dc.name + ", transform " + std::to_string(t));
        transcode_helpers::options opt;
        opt.transform = t;
        opt.trim = s.trim;
        auto out = transcode_helpers::transcode(source, opt);
        ASSERT_EQ(out.error, 0) << out.error_text;
        image got = codec_helpers::decode(out.bytes, o).img;
        uint32_t w = transposes(t) ? s.height : s.width;
        uint32_t h = transposes(t) ? s.width : s.height;
        const uint32_t imcu_w = 8u * uint32_t(transposes(t) ? s.luma_v : s.luma_h);
        const uint32_t imcu_h = 8u * uint32_t(transposes(t) ? s.luma_h : s.luma_v);
        if (s.trim && mirrors_x(t)) w -= w % imcu_w;
        if (s.trim && mirrors_y(t)) h -= h % imcu_h;
        ASSERT_EQ(got.width, w);
        ASSERT_EQ(got.height, h);
        image expected = transform_pixels(decoded, t, got.width, got.height);
        const int diff = max_difference(got, expected);
        EXPECT_LE(diff, transposes(t) ? dc.bound_transposed : dc.bound_mirrored);
        if (std::getenv("TESSERA_SHOW_FIGURES"))
          std::printf("%s, %s, transform %d: max difference %d\n", s.name, dc.name, t, diff);
        RecordProperty(std::string(s.name) + " " + dc.name + " t" + std::to_string(t), diff);
      }
    }
  }
}

}  // namespace
