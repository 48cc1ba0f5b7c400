// The input controller and the header-state calls: frame checks, scan
// layout, table latching, scan counting, end of input and call states.
#include <gtest/gtest.h>

#include <cstring>

#include "support/jpeg_builder.h"

using namespace testing_support;

namespace {

// Luma is sampled 2x2 and the two chroma components 1x1 share table slot 1, so an interleaved MCU
// holds 4 + 1 + 1 = 6 blocks, as the layout test below checks.
const std::vector<component_spec> YCC420 = {
    {1, 2, 2, 0, 0, 0}, {2, 1, 1, 1, 1, 1}, {3, 1, 1, 1, 1, 1}};

// A decompression record over bytes, with a throwing error handler.
struct decoder {
  error_recorder errors;
  jpeg_decompressor d;
  memory_source src;
  explicit decoder(const std::vector<uint8_t> &bytes, size_t chunk = SIZE_MAX,
                   bool suspending = false)
      : src(bytes, chunk, suspending) {
    // The whole record is zeroed and the recorder's handler installed before
    // jpeg_create_decompress, so any error raised while the record is being set up already goes to
    // the throwing handler.
    std::memset(&d, 0, sizeof d);
    d.error_handler = &errors.handler;
    jpeg_create_decompress(&d);
    src.install(&d);
  }
  ~decoder() { jpeg_destroy_decompress(&d); }
  // Returns the code of a codec_error thrown by f, or 0 when f returns normally; other exception
  // types pass through uncaught.
  int error_of(const std::function<void()> &f) {
    try {
      f();
    } catch (const codec_error &e) {
      return e.code;
    }
    return 0;
  }
};

TEST(InputController, FrameChecksAtTheFirstScan) {
  // Builds n components with IDs 1..n, all sampled h x v and all naming table slot 0, so a case
  // varies only the count or the sampling.
  auto comps = [](int n, int h, int v) {
    std::vector<component_spec> c;
    for (int i = 0; i < n; i++) c.push_back({i + 1, h, v, 0, 0, 0});
    return c;
  };
  struct frame_case {
    const char *name;
    std::vector<uint8_t> bytes;
    int error;
    const char *text;
  };
  byte_writer precision;
  // An SOF 0xC1 frame whose sample precision is 12; it is refused with error 15 before any scan
  // data is looked at.
  precision.soi().sof(0xC1, 8, 8, comps(1, 1, 1), 12).sos(comps(1, 1, 1)).eoi();
  // The limits sit on both sides of each boundary: 65500 passes in both dimensions while 65501
  // fails in either, 10 components pass and 11 fail, and sampling factors 1 to 4 pass while 0 and
  // 5 fail.
  const frame_case cases[] = {
      {"65500 square", header_only(comps(1, 1, 1), {}, 65500, 65500), 0, ""},
      {"65501 wide", header_only(comps(1, 1, 1), {}, 65501, 8), 41,
       "Maximum supported image dimension is 65500 pixels"},
      {"65501 high", header_only(comps(1, 1, 1), {}, 8, 65501), 41,
       "Maximum supported image dimension is 65500 pixels"},
      {"12-bit samples", precision.bytes, 15, "Unsupported JPEG data precision 12"},
      {"10 components", header_only(comps(10, 1, 1), {}), 0, ""},
      {"11 components", header_only(comps(11, 1, 1), {}), 26,
       "Too many color components: 11, max 10"},
      {"sampling 0", header_only(comps(1, 0, 1), {}), 18, "Bogus sampling factors"},
      {"sampling 5", header_only(comps(2, 1, 5), {}), 18, "Bogus sampling factors"},
      {"sampling 4x4", header_only(comps(1, 4, 4), {}), 0, ""},
  };
  for (const frame_case &c : cases) {
    SCOPED_TRACE(c.name);
    header_run r = read_header_only(c.bytes);
    EXPECT_EQ(r.error, c.error);
    // The expected text is only compared when an error is expected; a passing case has an empty
    // text.
    if (c.error != 0) {
      EXPECT_EQ(r.error_text, c.text);
    }
  }
}

TEST(InputController, ScanLayoutChecksWhenTheScanStarts) {
  // Four components at 2x2 make an interleaved MCU of 16 blocks, refused with error 13.
  std::vector<component_spec> four_big = {
      {1, 2, 2, 0, 0, 0}, {2, 2, 2, 0, 0, 0}, {3, 2, 2, 0, 0, 0}, {4, 2, 2, 0, 0, 0}};
  // This component names quantization slot 2, which the header never defines; the next one names
  // Huffman slot 3 in the same way.
  std::vector<component_spec> no_quant = {{1, 1, 1, 2, 0, 0}};
  std::vector<component_spec> no_huff = {{1, 1, 1, 0, 3, 0}};
  struct scan_case {
    const char *name;
    std::vector<uint8_t> bytes;
    int error;
    const char *text;
  };
  const scan_case cases[] = {
      {"16-block MCU", header_only(four_big, {}), 13,
       "Sampling factors too large for interleaved scan"},
      {"undefined quantization table", header_only(no_quant, {}), 52,
       "Quantization table 0x02 was not defined"},
      {"undefined Huffman table", header_only(no_huff, {}), 50,
       "Huffman table 0x03 was not defined"},
  };
  for (const scan_case &c : cases) {
    SCOPED_TRACE(c.name);
    // The header read succeeds in every case, which shows these checks wait until
    // read_coefficients starts the scan.
    EXPECT_EQ(read_header_only(c.bytes).error, 0);
    read_result r = read_coefficients(c.bytes);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.error_text, c.text);
  }
}

TEST(InputController, MultipleScansAndLayoutOfEachScan) {
  coef_image img = make_ycc420(50, 35, 2);
  struct scans_case {
    const char *name;
    std::vector<uint8_t> bytes;
    bool multiple;
    int scans;
  };
  // The second case codes the components in the order Y, Cr, Cb, so a scan need not follow frame
  // order. Progressive with three components gives 10 scans and with one gives 6.
  const scans_case cases[] = {
      {"one interleaved scan", build_sequential(img), false, 1},
      {"a scan per component", build_sequential(img, {}, {{0}, {2}, {1}}), true, 3},
      {"luma, then both chroma", build_sequential(img, {}, {{0}, {1, 2}}), true, 2},
      {"progressive", build_progressive(img, standard_progression(3)), true, 10},
      {"progressive gray",
       build_progressive(make_gray(20, 20, 1, true), standard_progression(1)), true, 6},
  };
  for (const scans_case &c : cases) {
    SCOPED_TRACE(c.name);
    read_result r = read_coefficients(c.bytes, feed::chunks_of_7);
    ASSERT_EQ(r.error, 0) << r.error_text;
    EXPECT_EQ(r.multiple_scans, c.multiple);
    EXPECT_EQ(r.scans, c.scans);
    // Blocks outside the image are coded only by interleaved scans.
    std::string where;
    // The progressive gray case encodes a different image than img, so it is compared against a
    // fresh make_gray built with the same arguments.
    EXPECT_TRUE(same_coefficients(r.planes, c.name == std::string("progressive gray")
                                                ? make_gray(20, 20, 1, true)
                                                : img,
                                  false, &where))
        << where;
  }
}

TEST(InputController, McuLayoutOfInterleavedAndSingleComponentScans) {
  // Stop right after the first scan started to look at its layout.
  auto first_scan = [](const std::vector<uint8_t> &bytes, const std::function<void(jpeg_decompressor *)> &check) {
    // With one byte per fill and a suspending source, read_coefficients suspends inside the first
    // MCU, after the first scan's layout has been computed but before the scan can finish.
    decoder dec(bytes, 1, true);
    // The header read is repeated until the source has supplied enough bytes for it to return
    // something other than READ_SUSPENDED.
    while (jpeg_read_header(&dec.d, 1) == READ_SUSPENDED) {
    }
    EXPECT_EQ(jpeg_read_coefficients(&dec.d), nullptr);  // suspended in the first MCU
    EXPECT_EQ(dec.d.global_state, D_READING_COEFS);
    check(&dec.d);
  };
  // A 50x35 4:2:0 image has 16x16 MCUs. That gives ceil(50/16) = 4 MCUs per row and ceil(35/16) =
  // 3 MCU rows. Luma covers ceil(50/8) = 7 by ceil(35/8) = 5 blocks, and 7 mod 2 = 1 and 5 mod 2 =
  // 1 give the last column and row widths. Chroma covers ceil(50/2) = 25 by ceil(35/2) = 18
  // samples.
  first_scan(header_only(YCC420, {}, 50, 35), [](jpeg_decompressor *d) {
    EXPECT_EQ(d->blocks_in_mcu, 6);
    EXPECT_EQ(std::vector<int>(d->mcu_block_owner, d->mcu_block_owner + 6),
              (std::vector<int>{0, 0, 0, 0, 1, 2}));
    EXPECT_EQ(d->mcus_per_row, 4u);
    EXPECT_EQ(d->mcu_rows_in_scan, 3u);
    EXPECT_EQ(d->total_imcu_rows, 3u);
    EXPECT_EQ(d->components[0].width_in_blocks, 7u);
    EXPECT_EQ(d->components[0].height_in_blocks, 5u);
    EXPECT_EQ(d->components[0].last_col_width, 1);
    EXPECT_EQ(d->components[0].last_row_height, 1);
    EXPECT_EQ(d->components[1].last_col_width, 1);
    EXPECT_EQ(d->components[0].mcu_sample_width, 16);
    EXPECT_EQ(d->components[1].downsampled_width, 25u);
    EXPECT_EQ(d->components[1].downsampled_height, 18u);
    EXPECT_EQ(d->max_h_sampling, 2);
    EXPECT_EQ(d->min_dct_scaled_size, 8);
  });
  // A component sampled 1x2 alone in its scan, 5 block rows high.
  std::vector<component_spec> tall = {{1, 1, 2, 0, 0, 0}, {2, 1, 1, 1, 1, 1}};
  byte_writer w;
  w.soi().dqt(0, standard_luma_quant()).dqt(1, standard_chroma_quant());
  // Only Huffman slot 0 is defined; component 2 names slot 1 but is not in this scan, and the scan
  // still starts.
  w.dht(0x00, standard_dc_luma()).dht(0x10, standard_ac_luma());
  w.sof(0xC0, 16, 40, tall).sos({tall[0]}).eoi();
  first_scan(w.bytes, [](jpeg_decompressor *d) {
    EXPECT_EQ(d->blocks_in_mcu, 1);
    EXPECT_EQ(d->mcus_per_row, 2u);
    EXPECT_EQ(d->mcu_rows_in_scan, 5u);
    EXPECT_EQ(d->components[0].last_row_height, 1);
    EXPECT_EQ(d->total_imcu_rows, 3u);
    // The scan names one of the frame's two components, so more scans must follow.
    EXPECT_TRUE(jpeg_has_multiple_scans(d));
  });
}

TEST(InputController, TablesOnlyAndMissingScan) {
  byte_writer tables;
  tables.soi().dqt(0, standard_luma_quant()).dht(0x00, standard_dc_luma()).eoi();
  byte_writer no_scan;
  no_scan.soi().dqt(0, standard_luma_quant()).sof(0xC0, 8, 8, {{1, 1, 1, 0, 0, 0}}).eoi();

  // With the fourth argument true, a datastream holding only tables is error 51. With false, the
  // same bytes return READ_TABLES_ONLY and leave the decoder idle with its tables loaded.
  EXPECT_EQ(read_header_only(tables.bytes, 0, {}, true).error, 51);
  header_run r = read_header_only(tables.bytes, 0, [](jpeg_decompressor *d) {
    EXPECT_EQ(d->global_state, D_IDLE);
    EXPECT_NE(d->quant_tables[0], nullptr);
    EXPECT_NE(d->dc_huff_tables[0], nullptr);
  }, false);
  EXPECT_EQ(r.error, 0);
  EXPECT_EQ(r.result, READ_TABLES_ONLY);
  // A frame followed by EOI with no SOS is error 59 even when a tables-only datastream would be
  // accepted.
  EXPECT_EQ(read_header_only(no_scan.bytes, 0, {}, false).error, 59);
}

TEST(InputController, TablesFromAnEarlierDatastreamServeAnAbbreviatedOne) {
  // The tables arrive in their own datastream; the image's lacks them.
  coef_image img = make_gray(30, 20, 9);
  build_options o;
  std::vector<uint8_t> full = build_sequential(img, o);
  byte_writer tables;
  tables.soi().dqt(0, img.quant_tables[0]).dqt(1, img.quant_tables[1]);
  tables.dht(0x00, standard_dc_luma()).dht(0x10, standard_ac_luma()).eoi();
  std::vector<uint8_t> image = full;
  // Each call removes one more matching segment: both DQT segments and all four DHT segments. This
  // leaves the image's datastream with no tables of its own.
  for (int code : {0xDB, 0xDB, 0xC4, 0xC4, 0xC4, 0xC4}) ASSERT_TRUE(replace_segment(image, code, {}));

  decoder dec(tables.bytes);
  // A second argument of 0 accepts the tables-only datastream; the tables stay in the record for
  // the next datastream.
  ASSERT_EQ(jpeg_read_header(&dec.d, 0), READ_TABLES_ONLY);
  // The same record is pointed at the new bytes from their start. Zeroing bytes_left drops
  // anything still buffered from the tables datastream, so the next read begins with a fill.
  dec.src.data = image;
  dec.src.position = 0;
  dec.src.pub.bytes_left = 0;
  ASSERT_EQ(jpeg_read_header(&dec.d, 1), READ_HEADER_OK);
  virt_block_array *arrays = jpeg_read_coefficients(&dec.d);
  ASSERT_NE(arrays, nullptr);
  block_array row = dec.d.memory->access_virtual_block_array(
      reinterpret_cast<jpeg_common *>(&dec.d), arrays[0], 1, 1, 0);
  EXPECT_EQ(std::memcmp(row[0][2], img.planes[0].at(1, 2).data(), sizeof(coef_block)), 0);
  EXPECT_TRUE(jpeg_finish_decompress(&dec.d));
  EXPECT_TRUE(dec.errors.warnings.empty());
}

TEST(InputController, QuantizationTableLatchedAtAComponentsFirstScan) {
  // Scans Y, Cb, Cr; between the Cb and Cr scans a DQT redefines slot 1.
  coef_image img = make_ycc420(24, 24, 6);
  std::vector<uint8_t> jpeg = build_sequential(img, {}, {{0}, {1}, {2}});
  std::array<uint16_t, 64> other;
  other.fill(7);
  // The index 2 selects the third SOS, the Cr scan, so the new DQT lands after the Cb scan has
  // already used slot 1.
  long third_sos = find_marker(jpeg, 0xDA, 2);
  ASSERT_GT(third_sos, 0);
  std::vector<uint8_t> dqt = byte_writer().dqt(1, other).bytes;
  jpeg.insert(jpeg.begin() + third_sos, dqt.begin(), dqt.end());
  read_result r = read_coefficients(jpeg);
  ASSERT_EQ(r.error, 0) << r.error_text;
  EXPECT_EQ(r.quant[0], img.quant_tables[0]);
  // Cb keeps the slot-1 table it latched at its own scan. Cr, whose first scan follows the
  // redefinition, gets the new table.
  EXPECT_EQ(r.quant[1], img.quant_tables[1]);
  EXPECT_EQ(r.quant[2], other);
  std::string where;
  // The coefficients are compared as coded, so the new table does not change them.
  EXPECT_TRUE(same_coefficients(r.planes, img, false, &where)) << where;
}

TEST(InputController, SecondScanOfASingleScanImageIsRefused) {
  coef_image img = make_gray(16, 16, 3);
  std::vector<uint8_t> jpeg = build_sequential(img);
  long sos = find_marker(jpeg, 0xDA);
  long eoi = static_cast<long>(jpeg.size()) - 2;
  // The copied bytes run from the SOS marker up to, but not including, the final two-byte EOI.
  // They are inserted as a second scan before the EOI.
  std::vector<uint8_t> scan(jpeg.begin() + sos, jpeg.begin() + eoi);
  jpeg.insert(jpeg.begin() + eoi, scan.begin(), scan.end());
  read_result r = read_coefficients(jpeg);
  EXPECT_EQ(r.error, 35);
  EXPECT_EQ(r.error_text, "Didn't expect more than one scan");
}

TEST(InputController, NothingIsReadAfterTheEndOfImage) {
  coef_image img = make_gray(16, 8, 3);
  std::vector<uint8_t> jpeg = build_sequential(img);
  // Four bytes after EOI, including an SOI marker, must stay unread.
  jpeg.insert(jpeg.end(), {0x12, 0x34, 0xFF, 0xD8});
  decoder dec(jpeg);
  ASSERT_EQ(jpeg_read_header(&dec.d, 1), READ_HEADER_OK);
  EXPECT_FALSE(jpeg_input_complete(&dec.d));
  ASSERT_NE(jpeg_read_coefficients(&dec.d), nullptr);
  EXPECT_EQ(dec.d.global_state, D_STOPPING);
  // read_coefficients stops at EOI: the state becomes D_STOPPING and the four trailing bytes stay
  // in the source.
  EXPECT_TRUE(jpeg_input_complete(&dec.d));
  size_t left = dec.src.pub.bytes_left;
  EXPECT_EQ(left, 4u);
  // Further consume calls report REACHED_EOI again without taking bytes, as the unchanged
  // bytes_left shows.
  EXPECT_EQ(jpeg_consume_input(&dec.d), REACHED_EOI);
  EXPECT_EQ(jpeg_consume_input(&dec.d), REACHED_EOI);
  EXPECT_EQ(dec.src.pub.bytes_left, left);
  EXPECT_TRUE(jpeg_finish_decompress(&dec.d));
  EXPECT_EQ(dec.d.global_state, D_IDLE);
}

TEST(DecompressCalls, CallsOutsideTheirStates) {
  coef_image img = make_gray(16, 16, 3);
  std::vector<uint8_t> jpeg = build_progressive(img, standard_progression(1));
  {
    decoder dec(jpeg);
    // read_coefficients before the header is read is error 20, raised without any warning first.
    EXPECT_EQ(dec.error_of([&] { jpeg_read_coefficients(&dec.d); }), 20);
    EXPECT_EQ(dec.errors.warnings.size(), 0u);
  }
  {
    decoder dec(jpeg);
    EXPECT_EQ(dec.error_of([&] { jpeg_has_multiple_scans(&dec.d); }), 20);
    EXPECT_EQ(dec.error_of([&] { jpeg_finish_decompress(&dec.d); }), 20);
    // jpeg_input_complete is allowed before the header read; the two calls above are not.
    EXPECT_EQ(dec.error_of([&] { jpeg_input_complete(&dec.d); }), 0);
    ASSERT_EQ(jpeg_read_header(&dec.d, 1), READ_HEADER_OK);
    int code = 0;
    try {
      jpeg_read_header(&dec.d, 1);
    } catch (const codec_error &e) {
      code = e.code;
      // State 202 is the state after a completed header read; a second header read there is
      // refused.
      EXPECT_STREQ(e.what(), "Improper call to JPEG library in state 202");
    }
    EXPECT_EQ(code, 20);
    EXPECT_EQ(jpeg_consume_input(&dec.d), REACHED_SOS);  // reads nothing
  }
  {
    decoder dec(jpeg, 1, true);
    while (jpeg_read_header(&dec.d, 1) == READ_SUSPENDED) {
    }
    ASSERT_EQ(jpeg_read_coefficients(&dec.d), nullptr);
    ASSERT_EQ(dec.d.global_state, D_READING_COEFS);
    // In D_READING_COEFS, consume_input is refused with error 20; input must be driven through
    // read_coefficients.
    EXPECT_EQ(dec.error_of([&] { jpeg_consume_input(&dec.d); }), 20);
    virt_block_array *arrays;
    // Each null return is a suspension; the loop ends once the whole image has been read.
    while ((arrays = jpeg_read_coefficients(&dec.d)) == nullptr) {
    }
    // A second call after success returns the same arrays.
    EXPECT_EQ(jpeg_read_coefficients(&dec.d), arrays);
    EXPECT_TRUE(jpeg_finish_decompress(&dec.d));
    // After finish, the record is idle again and asking for coefficients is error 20.
    EXPECT_EQ(dec.error_of([&] { jpeg_read_coefficients(&dec.d); }), 20);
  }
}

TEST(CoefficientReader, ReadsEverythingWhateverOutputWasAskedFor) {
  // As if the application had asked for 1/8-size gray output first.
  coef_image img = make_ycc420(40, 24, 8);
  for (bool progressive : {false, true}) {
    SCOPED_TRACE(progressive ? "progressive" : "sequential");
    std::vector<uint8_t> jpeg =
        progressive ? build_progressive(img, standard_progression(3)) : build_sequential(img);
    // The hook lowers every scaled size to 1 and marks only component 0 as needed. The coefficient
    // arrays must still hold every component at full block size.
    read_result r = read_coefficients(jpeg, feed::whole, {}, [](jpeg_decompressor *d) {
      d->scale_denominator = 8;
      d->min_dct_scaled_size = 1;
      for (int ci = 0; ci < d->component_count; ci++) {
        d->components[ci].dct_scaled_size = 1;
        d->components[ci].component_needed = ci == 0;
      }
    });
    ASSERT_EQ(r.error, 0) << r.error_text;
    std::string where;
    EXPECT_TRUE(same_coefficients(r.planes, img, true, &where)) << where;
  }
}

// pub must stay the first member, because on_progress casts the monitor pointer back to the whole
// log.
struct progress_log {
  jpeg_progress_monitor pub;
  int calls = 0;
  int32_t last_done = 0, first_total = 0, last_total = 0;
};

void on_progress(jpeg_common *common) {
  auto *log = reinterpret_cast<progress_log *>(common->progress);
  // units_total is recorded at the first call because it is only an estimate there; later calls
  // may change it.
  if (log->calls++ == 0) log->first_total = log->pub.units_total;
  // Progress never goes backwards and stays below the total, and the coefficient read counts as a
  // single pass.
  EXPECT_GE(log->pub.units_done, log->last_done);
  EXPECT_LT(log->pub.units_done, log->pub.units_total);
  log->last_done = log->pub.units_done;
  log->last_total = log->pub.units_total;
  EXPECT_EQ(log->pub.passes_total, 1);
}

TEST(CoefficientReader, ReportsProgress) {
  // 40 rows of 16-row iMCUs gives ceil(40/16) = 3.
  coef_image img = make_ycc420(40, 40, 8);  // 3 iMCU rows
  struct progress_case {
    const char *name;
    std::vector<uint8_t> bytes;
    int32_t estimate;
  };
  // Estimates from 3 iMCU rows. One scan gives 3. A scan per component gives 3 x 3 = 9.
  // Progressive gives 3 x (2 + 3 x 3) = 33.
  const progress_case cases[] = {
      {"single scan", build_sequential(img), 3},
      {"scan per component", build_sequential(img, {}, {{0}, {1}, {2}}), 9},
      {"progressive", build_progressive(img, standard_progression(3)), 33},
  };
  for (const progress_case &c : cases) {
    SCOPED_TRACE(c.name);
    progress_log log;
    log.pub.on_progress = on_progress;
    read_result r = read_coefficients(c.bytes, feed::whole,
                                      [&](jpeg_decompressor *d) { d->progress = &log.pub; });
    ASSERT_EQ(r.error, 0) << r.error_text;
    EXPECT_EQ(log.first_total, c.estimate);
    // More calls than the 3 iMCU rows show progress is reported inside scans and not only per row
    // of the image.
    EXPECT_GT(log.calls, 3);
    EXPECT_GT(log.last_done, 0);
  }
}

}  // namespace
