/*
 * Tests the text parsers for compressor options: scan-script files, quantization-table files, and
 * the option strings that pick quant slots and sampling factors. parser_harness gives each case a
 * fresh compressor with defaults applied and sentinel values in the component fields, and printed
 * captures stderr, where the parsers report errors. Scan scripts are compared by copying
 * scan_script back into scan records. Table files are checked first through a recording install
 * callback, then through the real installation into the compressor's quant tables, whose scaling
 * and clamping the expected values trace.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "adapters/table_parsers.h"
#include "frame/internal.h"
#include "support/image_files.h"

using namespace testing_support;

namespace {

// Owns an error recorder and a compressor created against it, and the destructor destroys that
// compressor. Because error_handler is set before jpeg_create_compress, every error from then on
// reaches the recorder.
struct parser_harness {
  error_recorder errors;
  jpeg_compressor c;
  parser_harness() {
    std::memset(&c, 0, sizeof(c));
    c.error_handler = &errors.handler;
    jpeg_create_compress(&c);
    // Colour space and component count are set before jpeg_set_defaults runs.
    c.input_color_space = CS_RGB;
    c.input_component_count = 3;
    jpeg_set_defaults(&c);
    // Values no parser sets, so every change shows.
    for (int i = 0; i < COMPONENT_LIMIT; i++) {
      c.components[i].h_sampling = c.components[i].v_sampling = 9;
      c.components[i].quant_table_index = 9;
    }
  }
  ~parser_harness() { jpeg_destroy_compress(&c); }
  // The compressor seen as jpeg_common, for the memory calls that take that type.
  jpeg_common *common() { return reinterpret_cast<jpeg_common *>(&c); }
};

// Runs a parser and returns what it printed on stderr.
template <typename F>
std::string printed(F run) {
  ::testing::internal::CaptureStderr();
  // Capture covers only this call, so the returned text is exactly what the parser wrote.
  run();
  return ::testing::internal::GetCapturedStderr();
}

// A comparable copy of one scan_script entry. script_of fills ss, se, ah and al from
// spectral_start, spectral_end, approx_high and approx_low.
struct scan {
  std::vector<int> components;
  int ss, se, ah, al;
  bool operator==(const scan &o) const {
    return components == o.components && ss == o.ss && se == o.se && ah == o.ah && al == o.al;
  }
};

// Copies scan_count entries and cuts each component_indexes array to its component_count.
std::vector<scan> script_of(const jpeg_compressor &c) {
  std::vector<scan> out;
  for (int i = 0; i < c.scan_count; i++) {
    const jpeg_scan_entry &e = c.scan_script[i];
    out.push_back({std::vector<int>(e.component_indexes, e.component_indexes + e.component_count),
                   e.spectral_start, e.spectral_end, e.approx_high, e.approx_low});
  }
  return out;
}

TEST(ScanScript, SyntaxTable) {
  std::string many;
  // 100 scans, the most the parser accepts; one more gives the "Too many scans" case.
  for (int i = 0; i < 100; i++) many += "0;\n";
  // An entry with no colon must default to spectral 0..63 with zero approximation bits. After a
  // colon, exactly four numbers and then a semicolon or the end of the file must follow.
  const struct {
    const char *name;
    std::string text;
    bool ok;
    const char *message;  // before " in file <name>"
    std::vector<scan> expected;
  } cases[] = {
      {"DC then AC scan", "0 1 2: 0 0 0 1;\n0: 1 5 0 2", true, nullptr,
       {{{0, 1, 2}, 0, 0, 0, 1}, {{0}, 1, 5, 0, 2}}},
      {"commas between indexes, sequential", "0,1,2;", true, nullptr, {{{0, 1, 2}, 0, 63, 0, 0}}},
      {"last entry ends at end of file", "0 1 2", true, nullptr, {{{0, 1, 2}, 0, 63, 0, 0}}},
      {"comments and line ends anywhere", "# script\n0#a\n 1 : 1#b\n 63 0 0 ; # done\n", true,
       nullptr, {{{0, 1}, 1, 63, 0, 0}}},
      {"dashes separate numbers", "1-2: 1-5-0-0;", true, nullptr, {{{1, 2}, 1, 5, 0, 0}}},
      {"four components", "0 1 2 3;", true, nullptr, {{{0, 1, 2, 3}, 0, 63, 0, 0}}},
      {"one hundred scans", many, true, nullptr, std::vector<scan>(100, scan{{0}, 0, 63, 0, 0})},
      {"five components", "0 1 2 3 4;", false, "Too many components in one scan", {}},
      {"101 scans", many + "0;", false, "Too many scans defined", {}},
      {"progression cut short", "0: 1 5 0;", false, "Invalid scan entry format", {}},
      {"colon inside progression", "0: 1 5: 0 2;", false, "Invalid scan entry format", {}},
      {"entry not ended", "0: 1 5 0 2 7;", false, "Invalid scan entry format", {}},
      {"entry ends in a separator", "0: 1 5 0 2,", false, "Invalid scan entry format", {}},
      {"colon with nothing after", "0:", false, "Invalid scan entry format", {}},
      {"word instead of a scan", "0;\nscan", false, "Non-numeric data", {}},
      {"word after an index", "0 x;", false, "Invalid scan entry format", {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    parser_harness h;
    temp_path file(c.text);
    // ok starts true, so a failed case shows only if the parser returns false.
    jbool ok = 1;
    std::string err = printed([&] { ok = read_scan_script(&h.c, file.path.c_str()); });
    EXPECT_EQ(ok != 0, c.ok);
    if (c.ok) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(script_of(h.c), c.expected);
    } else {
      // The message ends with the file's path, and no partial script may be left installed.
      EXPECT_EQ(err, std::string(c.message) + " in file " + file.path + "\n");
      EXPECT_EQ(h.c.scan_script, nullptr);
    }
  }
}

TEST(ScanScript, EmptyFileAndMissingFile) {
  parser_harness h;
  // A prior script and count that the empty file must leave in place.
  const jpeg_scan_entry previous[1] = {};
  h.c.scan_script = previous;
  h.c.scan_count = 1;
  temp_path empty("  # nothing\n");
  EXPECT_EQ(printed([&] { EXPECT_TRUE(read_scan_script(&h.c, empty.path.c_str())); }), "");
  EXPECT_EQ(h.c.scan_script, previous);
  EXPECT_EQ(h.c.scan_count, 1);
  // A missing file makes the parser print its open error and return false.
  EXPECT_EQ(printed([&] { EXPECT_FALSE(read_scan_script(&h.c, "/nonexistent/scans")); }),
            "Can't open scan definition file /nonexistent/scans\n");
}

// The script is a parameter like the others: it must survive the end of a
// cycle, which releases the image pool.
TEST(ScanScript, LivesInThePermanentPool) {
  temp_path file("0 1 2: 0 0 0 0;\n1: 1 63 0 0;");
  parser_harness h;
  ASSERT_TRUE(read_scan_script(&h.c, file.path.c_str()));
  // Releasing the image pool gives nothing back: the script is not in it.
  int64_t loaded = tessera::memory_total_allocated(h.common());
  h.c.memory->release_pool(h.common(), POOL_IMAGE);
  EXPECT_EQ(tessera::memory_total_allocated(h.common()), loaded);
  // And it is still whole after the cycle is abandoned.
  jpeg_abort_compress(&h.c);
  EXPECT_EQ(script_of(h.c), (std::vector<scan>{{{0, 1, 2}, 0, 0, 0, 0}, {{1}, 1, 63, 0, 0}}));
}

// The table file parser, with the table installation recorded.
struct installed {
  int slot;
  std::vector<uint32_t> values;
  int scale;
  jbool force;
};
// A global, because record_install is a plain function pointer with no context argument. Each case
// points it at its own log before parsing.
std::vector<installed> *install_log;
void record_install(jpeg_compressor *, int slot, const uint32_t *values, int scale, jbool force) {
  // Copies 64 values, since the callback receives one whole table.
  install_log->push_back({slot, std::vector<uint32_t>(values, values + 64), scale, force});
}

// count consecutive numbers from first, each followed by separator, then a newline. table_text(2)
// writes 2 through 65.
std::string table_text(int first, int count = 64, const char *separator = " ") {
  std::string t;
  for (int i = 0; i < count; i++) t += std::to_string(first + i) + separator;
  return t + "\n";
}

// The 65th number opens a second table that never fills, so one table is installed before the
// error. A comma is accepted only directly after digits. An empty file installs nothing and still
// succeeds.
TEST(QuantTableFile, Table) {
  const struct {
    const char *name;
    std::string text;
    bool ok;
    const char *message;
    int tables;
  } cases[] = {
      {"one table", table_text(1), true, nullptr, 1},
      {"65 numbers start a second table", table_text(1) + "7", false, "Invalid table data", 1},
      {"four tables", table_text(1) + table_text(2) + table_text(3) + table_text(4), true, nullptr, 4},
      {"five tables", table_text(1) + table_text(2) + table_text(3) + table_text(4) + table_text(5),
       false, "Too many tables", 4},
      {"word after the last table", table_text(1) + "end", false, "Non-numeric data", 1},
      {"comma right after each number", table_text(1, 64, ","), true, nullptr, 1},
      {"comma after a space", table_text(1, 63) + " ,64", false, "Invalid table data", 0},
      {"comments, one straight after digits", "# q\n" + table_text(1, 32, "#c\n") + table_text(33, 32),
       true, nullptr, 1},
      {"empty file", "", true, nullptr, 0},
      {"only a word", "x", false, "Non-numeric data", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    parser_harness h;
    std::vector<installed> log;
    install_log = &log;
    temp_path file(c.text);
    jbool ok = 1;
    std::string err = printed(
        [&] { ok = tessera::read_quant_tables_with(&h.c, file.path.c_str(), 75, 1, record_install); });
    EXPECT_EQ(ok != 0, c.ok);
    EXPECT_EQ(err, c.ok ? std::string() : std::string(c.message) + " in file " + file.path + "\n");
    ASSERT_EQ(static_cast<int>(log.size()), c.tables);
    for (int i = 0; i < c.tables; i++) {
      // Slots follow file order, 0 to 3, and the scale and force flag pass through unchanged.
      EXPECT_EQ(log[i].slot, i);
      EXPECT_EQ(log[i].scale, 75);
      EXPECT_EQ(log[i].force, 1);
      // table_text writes rising numbers, so the last value equals the first plus 63 only if all
      // 64 stayed in order.
      EXPECT_EQ(log[i].values[0] + 63, log[i].values[63]);
    }
    if (c.tables > 0) {
      EXPECT_EQ(log[0].values[0], 1u);
    }
  }
  parser_harness h;
  EXPECT_EQ(printed([&] {
              // A missing file prints the open error and installs nothing.
              EXPECT_FALSE(tessera::read_quant_tables_with(&h.c, "/nonexistent/q", 100, 0,
                                                           record_install));
            }),
            "Can't open table file /nonexistent/q\n");
}

// The real installation: scaled, clamped, into the compressor's slots.
TEST(QuantTableFile, InstallsIntoTheCompressor) {
  parser_harness h;
  std::string text = "# luminance\n";
  for (int i = 0; i < 64; i++) text += std::to_string(i == 0 ? 1 : i == 1 ? 1000 : 16) + " ";
  text += "\n";
  for (int i = 0; i < 64; i++) text += "99999999999 ";
  temp_path file(text);
  // The second table must land in the quant table already held in slot 1, not in a new one.
  const jpeg_quant_table *chroma_before = h.c.quant_tables[1];
  ASSERT_TRUE(read_quant_tables(&h.c, file.path.c_str(), 50, 1));
  const uint16_t *luma = h.c.quant_tables[0]->values;
  EXPECT_EQ(luma[0], 1);    // (1 * 50 + 50) / 100, never 0
  EXPECT_EQ(luma[1], 255);  // 500 limited to baseline
  // (16 * 50 + 50) / 100 = 8.
  EXPECT_EQ(luma[2], 8);
  EXPECT_EQ(h.c.quant_tables[1], chroma_before);
  // 99999999999 at scale 50 ends at the baseline limit.
  EXPECT_EQ(h.c.quant_tables[1]->values[63], 255);
  EXPECT_EQ(h.c.quant_tables[2], nullptr);
  ASSERT_TRUE(read_quant_tables(&h.c, file.path.c_str(), 100, 0));
  // At scale 100 without the baseline limit, 1000 is kept as it is.
  EXPECT_EQ(h.c.quant_tables[0]->values[1], 1000);
  EXPECT_EQ(h.c.quant_tables[1]->values[0], 32767);  // a saturated value clamps
  // A freshly installed table is marked as not sent.
  EXPECT_EQ(h.c.quant_tables[0]->sent, 0);

  // Installing tables is a parameter call: only an idle compressor takes one.
  h.c.global_state = C_SCANNING;
  try {
    read_quant_tables(&h.c, file.path.c_str(), 100, 0);
    ADD_FAILURE() << "no error";
  } catch (const codec_error &e) {
    EXPECT_EQ(e.code, 20);
  }
  // Set back before the harness destructor runs jpeg_destroy_compress.
  h.c.global_state = C_IDLE;
}

// Syntax errors return false and print nothing. A slot outside 0..3 also prints the range message.
// Components past the list take the last slot given.
TEST(OptionStrings, QuantSlots) {
  const struct {
    const char *text;
    bool ok;
    const char *message;
    std::vector<int> slots;  // first components; the rest repeat the last
  } cases[] = {
      {"0,1", true, "", {0, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {"2", true, "", {2, 2, 2, 2, 2, 2, 2, 2, 2, 2}},
      {"1,0,2,3", true, "", {1, 0, 2, 3, 3, 3, 3, 3, 3, 3}},
      {" 1, 2", true, "", {1, 2, 2, 2, 2, 2, 2, 2, 2, 2}},
      {"0;1", false, "", {}},
      {"x", false, "", {}},
      {"4", false, "JPEG quantization tables are numbered 0..3\n", {}},
      {"-1", false, "JPEG quantization tables are numbered 0..3\n", {}},
      {"99999999999999", false, "JPEG quantization tables are numbered 0..3\n", {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    parser_harness h;
    jbool ok = 1;
    EXPECT_EQ(printed([&] { ok = set_quant_slots(&h.c, c.text); }), c.message);
    EXPECT_EQ(ok != 0, c.ok);
    for (size_t i = 0; i < c.slots.size(); i++)
      EXPECT_EQ(h.c.components[i].quant_table_index, c.slots[i]) << i;
  }
  // An empty string is accepted and still assigns slots: the tenth component, preset to 9 by the
  // harness, ends up on slot 0.
  parser_harness empty;
  EXPECT_TRUE(set_quant_slots(&empty.c, ""));
  EXPECT_EQ(empty.c.components[9].quant_table_index, 0);
}

// The separator is x or X. Every component after the list is reset to 1x1, overwriting the
// harness's 9x9.
TEST(OptionStrings, SampleFactors) {
  const struct {
    const char *text;
    bool ok;
    const char *message;
    std::vector<int> factors;  // h, v of the first components; the rest 1x1
  } cases[] = {
      {"2x2", true, "", {2, 2}},
      {"2x2,1x1,1x1", true, "", {2, 2, 1, 1, 1, 1}},
      {"1X2,4x3", true, "", {1, 2, 4, 3}},
      {"2*2", false, "", {}},
      {"2x", false, "", {}},
      {"2", false, "", {}},
      {"2x2;1x1", false, "", {}},
      {"5x1", false, "JPEG sampling factors must be 1..4\n", {}},
      {"1x0", false, "JPEG sampling factors must be 1..4\n", {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    parser_harness h;
    jbool ok = 1;
    EXPECT_EQ(printed([&] { ok = set_sample_factors(&h.c, c.text); }), c.message);
    EXPECT_EQ(ok != 0, c.ok);
    if (!c.ok) continue;
    for (int i = 0; i < COMPONENT_LIMIT; i++) {
      // factors is a flat list of h, v pairs, so component i uses positions 2i and 2i + 1.
      size_t k = static_cast<size_t>(2 * i);
      EXPECT_EQ(h.c.components[i].h_sampling, k < c.factors.size() ? c.factors[k] : 1) << i;
      EXPECT_EQ(h.c.components[i].v_sampling, k < c.factors.size() ? c.factors[k + 1] : 1) << i;
    }
  }
}

}  // namespace
