/*
 * Tests creating, aborting and destroying compressor and decompressor records, with fatal errors
 * surfacing as codec_error exceptions that carry the message code. Wrong library versions and
 * record sizes must raise with both values in the parameters and leave a record that can still be
 * destroyed. Calls in the wrong state must raise 20 naming the state, and tables in the permanent
 * pool must outlive an abort. Small utilities are also checked: version and build text, rounding,
 * row and block copies, and the zigzag table.
 */
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstring>
#include <string>

#include "frame/internal.h"
#include "support/test_support.h"

using testing_support::codec_error;
using testing_support::error_recorder;

namespace {

TEST(Lifecycle, CreateAbortDestroyBothKinds) {
  error_recorder errors;
  jpeg_compressor c;
  c.error_handler = &errors.handler;
  c.client_data = &errors;
  jpeg_create_compress(&c);
  EXPECT_EQ(c.global_state, C_IDLE);
  EXPECT_EQ(c.client_data, &errors);
  EXPECT_NE(c.memory, nullptr);
  EXPECT_EQ(c.is_decompressor, 0);
  EXPECT_DOUBLE_EQ(c.input_gamma, 1.0);
  EXPECT_EQ(c.default_script, nullptr);
  jpeg_abort_compress(&c);
  EXPECT_EQ(c.global_state, C_IDLE);
  jpeg_destroy_compress(&c);
  EXPECT_EQ(c.memory, nullptr);
  EXPECT_EQ(c.global_state, 0);

  jpeg_decompressor d;
  d.error_handler = &errors.handler;
  jpeg_create_decompress(&d);
  EXPECT_EQ(d.global_state, D_IDLE);
  EXPECT_EQ(d.is_decompressor, 1);
  d.saved_markers = reinterpret_cast<jpeg_saved_marker *>(&d);  // pretend a list exists
  jpeg_abort_decompress(&d);
  EXPECT_EQ(d.saved_markers, nullptr);
  EXPECT_EQ(d.global_state, D_IDLE);
  jpeg_destroy_decompress(&d);
  EXPECT_EQ(d.memory, nullptr);
  // Abort on a destroyed record does nothing.
  jpeg_abort_decompress(&d);
  EXPECT_EQ(d.global_state, 0);
  // A record may be created again after destruction.
  jpeg_create_decompress(&d);
  EXPECT_EQ(d.global_state, D_IDLE);
  jpeg_destroy_decompress(&d);
}

TEST(Lifecycle, WrongVersionAndSizeRaiseWithParameters) {
  struct Case {
    int version;
    size_t size;
    int code;
    int p0, p1;
  } cases[] = {
      {61, sizeof(jpeg_compressor), 12, 62, 61},
      {70, sizeof(jpeg_compressor), 12, 62, 70},
      {62, sizeof(jpeg_compressor) - 8, 21, int(sizeof(jpeg_compressor)),
       int(sizeof(jpeg_compressor) - 8)},
  };
  // Versions 61 and 70 against library 62 raise 12 with (62, version). A size 8 bytes short raises
  // 21 with (the library's size, the caller's size).
  for (const Case &k : cases) {
    error_recorder errors;
    jpeg_compressor c;
    c.error_handler = &errors.handler;
    c.memory = reinterpret_cast<jpeg_memory_manager *>(&c);  // garbage the call must clear
    try {
      jpeg_CreateCompress(&c, k.version, k.size);
      FAIL() << "no error";
    } catch (const codec_error &e) {
      EXPECT_EQ(e.code, k.code);
      EXPECT_EQ(errors.handler.message_params.i[0], k.p0);
      EXPECT_EQ(errors.handler.message_params.i[1], k.p1);
    }
    // The garbage pointer must be gone even though creation raised, so the destroy below has
    // nothing bogus to free.
    EXPECT_EQ(c.memory, nullptr);
    jpeg_destroy_compress(&c);  // safe after a failed creation
    EXPECT_EQ(c.global_state, 0);
  }
  error_recorder errors;
  jpeg_decompressor d;
  d.error_handler = &errors.handler;
  try {
    // Size 12 is far below the real record, so the size check raises 21 with the library's size
    // first.
    jpeg_CreateDecompress(&d, LIBRARY_VERSION, 12);
    FAIL() << "no error";
  } catch (const codec_error &e) {
    EXPECT_EQ(e.code, 21);
    EXPECT_EQ(errors.handler.message_params.i[0], int(sizeof(jpeg_decompressor)));
    EXPECT_EQ(errors.handler.message_params.i[1], 12);
  }
  jpeg_destroy_decompress(&d);
}

TEST(Lifecycle, WrongStateRaises20WithTheState) {
  error_recorder errors;
  jpeg_compressor c;
  c.error_handler = &errors.handler;
  jpeg_create_compress(&c);
  // Forcing C_SCANNING makes the state check fail; the message prints that state's number, 101.
  c.global_state = C_SCANNING;
  try {
    tessera::check_state(&c, C_IDLE);
    FAIL() << "no error";
  } catch (const codec_error &e) {
    EXPECT_EQ(e.code, 20);
    EXPECT_STREQ(e.what(), "Improper call to JPEG library in state 101");
  }
  jpeg_destroy_compress(&c);
}

TEST(Lifecycle, TablesSurviveAbort) {
  error_recorder errors;
  jpeg_compressor c;
  c.error_handler = &errors.handler;
  jpeg_create_compress(&c);
  // Both tables start with sent at 0. They are kept through the abort below because they live in
  // the permanent pool.
  jpeg_quant_table *q = jpeg_alloc_quant_table(reinterpret_cast<jpeg_common *>(&c));
  jpeg_huff_table *h = jpeg_alloc_huff_table(reinterpret_cast<jpeg_common *>(&c));
  EXPECT_EQ(q->sent, 0);
  EXPECT_EQ(h->sent, 0);
  q->values[5] = 77;
  h->counts[3] = 9;
  jpeg_abort_compress(&c);
  EXPECT_EQ(q->values[5], 77);  // still owned by the permanent pool
  EXPECT_EQ(h->counts[3], 9);
  jpeg_destroy_compress(&c);
}

TEST(Lifecycle, VersionAndBuildInfo) {
  EXPECT_STREQ(tessera_version(), TESSERA_VERSION_STRING);
  // One line naming the build type and the options every build of the
  // library keeps (the float DCTs' results depend on the last one).
  std::string info = tessera_build_info();
  EXPECT_EQ(info.find('\n'), std::string::npos) << info;
  EXPECT_NE(info.find(" build, "), std::string::npos) << info;
  EXPECT_NE(info.find("-fno-strict-aliasing"), std::string::npos) << info;
  EXPECT_NE(info.find("-ffp-contract=off"), std::string::npos) << info;
}

TEST(Utilities, RoundingAndCopies) {
  // jround_up rounds up to a multiple (1 becomes 8, 16 stays 16). jdiv_round_up is ceiling
  // division (17/8 gives 3).
  EXPECT_EQ(jround_up(0, 8), 0);
  EXPECT_EQ(jround_up(1, 8), 8);
  EXPECT_EQ(jround_up(16, 8), 16);
  EXPECT_EQ(jdiv_round_up(17, 8), 3);
  EXPECT_EQ(jdiv_round_up(16, 8), 2);

  sample a0[4] = {1, 2, 3, 4}, a1[4] = {5, 6, 7, 8};
  sample b0[4] = {0, 0, 0, 0}, b1[4] = {0, 0, 0, 0};
  sample_row in[2] = {a0, a1}, out[2] = {b0, b1};
  // With zero rows this copies nothing. The next call copies row 1 of in into row 0 of out for 3
  // columns, giving 5, 6, 7, with the fourth sample left at 0.
  jcopy_sample_rows(in, 0, out, 0, 0, 4);
  EXPECT_EQ(b0[0], 0);
  jcopy_sample_rows(in, 1, out, 0, 1, 3);
  EXPECT_EQ(b0[0], 5);
  EXPECT_EQ(b0[2], 7);
  EXPECT_EQ(b0[3], 0);

  coef_block blocks[2];
  std::memset(blocks, 0, sizeof(blocks));
  blocks[0][63] = -5;
  // One whole block is copied, all 64 coefficients, and jzero_far then clears both blocks by byte
  // count.
  jcopy_block_row(&blocks[0], &blocks[1], 1);
  EXPECT_EQ(blocks[1][63], -5);
  jzero_far(blocks, sizeof(blocks));
  EXPECT_EQ(blocks[1][63], 0);
}

TEST(Utilities, ZigzagTable) {
  // The head checks the usual zigzag order, then every natural index 0 to 63 must appear. Entries
  // 64 to 79 all map to 63, so an index run past a block's end still lands inside it.
  const int32_t head[] = {0, 1, 8, 16, 9, 2, 3, 10, 17, 24};
  for (int i = 0; i < 10; i++) EXPECT_EQ(zigzag_to_natural[i], head[i]);
  bool seen[64] = {};
  for (int i = 0; i < 64; i++) seen[zigzag_to_natural[i]] = true;
  for (bool s : seen) EXPECT_TRUE(s);
  for (int i = 64; i < 80; i++) EXPECT_EQ(zigzag_to_natural[i], 63);
}

}  // namespace
