/*
 * Exercises the default error handler that jpeg_std_error fills in: its field defaults and
 * built-in message table, how format_message substitutes integer and string parameters and falls
 * back to "Bogus message code" text, an add-on table for a caller's code range, and how
 * report_message weighs warnings and traces against trace_level. Harness pairs a zeroed compressor
 * record with the handler and redirects show_message into a vector through client_data. Tests then
 * count and compare what would have been displayed.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tessera/jpeg.h"

namespace {

// A record with the default handler whose shown messages are collected.
struct Harness {
  jpeg_error_handler handler;
  jpeg_compressor record;
  // Every formatted message that report_message chooses to display, in order; its size is how the
  // tests count displays.
  std::vector<std::string> shown;

  Harness() {
    jpeg_std_error(&handler);
    // The lambda captures nothing, so it converts to the plain function pointer the handler needs;
    // it reaches its Harness through client_data instead, which is set further down.
    handler.show_message = [](jpeg_common *c) {
      char buffer[MESSAGE_BUFFER_LENGTH];
      c->error_handler->format_message(c, buffer);
      static_cast<Harness *>(c->client_data)->shown.push_back(buffer);
    };
    // With the record zeroed, every field other than the two set below is null or zero, so the
    // handler runs on a record that jpeg_create_compress never touched.
    std::memset(&record, 0, sizeof(record));
    record.error_handler = &handler;
    record.client_data = this;
  }
  jpeg_common *common() { return reinterpret_cast<jpeg_common *>(&record); }
  // Only the first ints.size() slots of message_params.i are overwritten; later slots keep values
  // from earlier calls. For example, format(12, {62, 61}) gives "Wrong JPEG library version:
  // library is 62, caller expects 61".
  std::string format(int code, std::vector<int> ints = {}) {
    handler.message_code = code;
    for (size_t i = 0; i < ints.size(); i++) handler.message_params.i[i] = ints[i];
    char buffer[MESSAGE_BUFFER_LENGTH];
    handler.format_message(common(), buffer);
    return buffer;
  }
};

TEST(ErrorHandler, Defaults) {
  jpeg_error_handler h;
  // With every byte set to 0x55, each field starts nonzero, so each check below proves
  // jpeg_std_error wrote the value. The call also returns the handler it was given.
  std::memset(&h, 0x55, sizeof(h));
  EXPECT_EQ(jpeg_std_error(&h), &h);
  EXPECT_EQ(h.trace_level, 0);
  EXPECT_EQ(h.warning_count, 0);
  // 128 is the highest built-in code; entry 129 is null, past the table's end.
  EXPECT_EQ(h.last_message, 128);
  EXPECT_EQ(h.extra_message_table, nullptr);
  EXPECT_EQ(h.first_extra_code, 0);
  EXPECT_EQ(h.last_extra_code, 0);
  EXPECT_STREQ(h.message_table[1], "Sorry, there are legal restrictions on arithmetic coding");
  EXPECT_STREQ(h.message_table[123], "Application transferred too many scanlines");
  EXPECT_STREQ(h.message_table[127],
               "Column cropping is not supported with colour quantization or raw output");
  EXPECT_STREQ(h.message_table[128], "Scan limit reached: the image has more than %d scans");
  EXPECT_EQ(h.message_table[129], nullptr);
}

TEST(ErrorHandler, FormatsIntegerStringAndBogusCodes) {
  Harness t;
  struct Case {
    int code;
    std::vector<int> ints;
    const char *expected;
  } cases[] = {
      {12, {62, 61}, "Wrong JPEG library version: library is 62, caller expects 61"},
      {21, {-1, 8}, "JPEG parameter struct mismatch: library thinks size is 4294967295, caller expects 8"},
      {50, {0x11}, "Huffman table 0x11 was not defined"},
      {16, {1, 63, 0, 2}, "Invalid progressive parameters Ss=1 Se=63 Ah=0 Al=2"},
      {1, {}, "Sorry, there are legal restrictions on arithmetic coding"},
      {124, {70000}, "Cannot write an ICC profile of 70000 bytes: no data, or more than 255 APP2 segments hold"},
      {126, {4, 200, 203}, "Invalid crop request: 4 columns from column 200 of an output 203 wide"},
      {128, {300}, "Scan limit reached: the image has more than 300 scans"},
      {129, {}, "Bogus message code 129"},
      {-3, {}, "Bogus message code -3"},
      {0, {77}, "Bogus message code 0"},
      {86, {1, 2, 3, 4, 5, 6, 7, 8}, "          1   2   3   4   5   6   7   8"},
  };
  // The code is streamed into each failure message to name the case. The -1 in case 21 prints as
  // 4294967295, so that format reads the parameter as unsigned. Codes 0, -3 and 129 all fall
  // outside the built-in range.
  for (const Case &k : cases) EXPECT_EQ(t.format(k.code, k.ints), k.expected) << k.code;

  // Code 63 reads its parameter from message_params.s rather than the integers.
  t.handler.message_code = 63;
  std::strcpy(t.handler.message_params.s, "");
  char buffer[MESSAGE_BUFFER_LENGTH];
  t.handler.format_message(t.common(), buffer);
  EXPECT_STREQ(buffer, "Failed to create temporary file ");
}

TEST(ErrorHandler, AddOnTable) {
  Harness t;
  static const char *const extra[] = {
      "first %d",  // 1000
      "x", "x", "x", "x",
      nullptr,     // 1005
      "string %s", "x", "x", "x",
      "last %u %u",  // 1010
  };
  // The add-on table is indexed by code minus first_extra_code: 1000 maps to entry 0 and 1010 to
  // entry 10. The null entry at 1005, and codes outside [1000, 1010], give the bogus-code text.
  t.handler.extra_message_table = extra;
  t.handler.first_extra_code = 1000;
  t.handler.last_extra_code = 1010;
  EXPECT_EQ(t.format(1000, {7}), "first 7");
  EXPECT_EQ(t.format(1010, {1, 2}), "last 1 2");
  EXPECT_EQ(t.format(1005, {9}), "Bogus message code 1005");
  EXPECT_EQ(t.format(1011, {9}), "Bogus message code 1011");
  EXPECT_EQ(t.format(999, {9}), "Bogus message code 999");

  // A string parameter that fills every slot still formats within bounds.
  t.handler.message_code = 1006;
  // This leaves no terminator inside the field, yet the output holds exactly MESSAGE_STRING_LENGTH
  // letters: the read stops at the field's length.
  std::memset(t.handler.message_params.s, 'a', MESSAGE_STRING_LENGTH);
  char buffer[MESSAGE_BUFFER_LENGTH];
  t.handler.format_message(t.common(), buffer);
  EXPECT_EQ(std::string(buffer), "string " + std::string(MESSAGE_STRING_LENGTH, 'a'));

  // A caller's text longer than the buffer is cut, never overrun.
  static std::string long_text(400, 'z');
  // Both the string and the table are static, so the pointer stays valid after the handler keeps
  // it.
  static const char *const huge[] = {long_text.c_str()};
  t.handler.extra_message_table = huge;
  t.handler.first_extra_code = t.handler.last_extra_code = 2000;
  // The 16 extra '#' bytes are a guard: the text must stop at MESSAGE_BUFFER_LENGTH - 1
  // characters, and the first byte past the buffer must stay untouched.
  char guarded[MESSAGE_BUFFER_LENGTH + 16];
  std::memset(guarded, '#', sizeof(guarded));
  t.handler.message_code = 2000;
  t.handler.format_message(t.common(), guarded);
  EXPECT_EQ(std::strlen(guarded), size_t(MESSAGE_BUFFER_LENGTH - 1));
  EXPECT_EQ(guarded[MESSAGE_BUFFER_LENGTH], '#');
}

TEST(ErrorHandler, WarningsAndTraceLevels) {
  Harness t;
  auto warn = [&t]() {
    t.handler.message_code = 118;
    // A level of -1 marks a warning; each call raises warning_count whether or not it is shown.
    t.handler.report_message(t.common(), -1);
  };
  warn();
  warn();
  warn();
  EXPECT_EQ(t.shown.size(), 1u);  // only the first warning of a cycle shows
  EXPECT_EQ(t.handler.warning_count, 3);
  // This clears warning_count and message_code, so the next warning counts as the first again and
  // is shown.
  t.handler.reset_error_handler(t.common());
  EXPECT_EQ(t.handler.warning_count, 0);
  EXPECT_EQ(t.handler.message_code, 0);
  warn();
  EXPECT_EQ(t.shown.size(), 2u);

  t.handler.trace_level = 3;
  warn();
  warn();
  EXPECT_EQ(t.shown.size(), 4u);  // all shown from trace level 3 on
  EXPECT_EQ(t.handler.trace_level, 3);

  Harness u;
  u.handler.message_code = 102;  // level 1 trace: hidden at level 0
  u.handler.report_message(u.common(), 1);
  EXPECT_TRUE(u.shown.empty());
  u.handler.message_code = 75;
  u.handler.report_message(u.common(), 0);
  ASSERT_EQ(u.shown.size(), 1u);
  EXPECT_EQ(u.shown[0], "Caution: quantization tables are too coarse for baseline JPEG");
}

}  // namespace
