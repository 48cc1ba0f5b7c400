/*
 * Tests the adapters' message table: its code range 1001 to 1039, the null entry after it, and a
 * text for every code an adapter raises. It also checks that a standard error handler formats
 * these codes only after adapter_install_messages. Codes with no text, codes outside the range,
 * and the library's own codes are checked through the same handler.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/image_files.h"

using namespace testing_support;

namespace {

// A zeroed compressor serves only to carry the handler into format_message. The code and two
// integer parameters are set on the handler, and the formatted text is returned as a std::string.
std::string format(jpeg_error_handler *handler, int code, int p0 = 0, int p1 = 0) {
  jpeg_compressor record{};
  record.error_handler = handler;
  handler->message_code = code;
  handler->message_params.i[0] = p0;
  handler->message_params.i[1] = p1;
  char buffer[MESSAGE_BUFFER_LENGTH];
  handler->format_message(reinterpret_cast<jpeg_common *>(&record), buffer);
  return buffer;
}

TEST(AdapterMessages, TableCoversItsRange) {
  int first = 0, last = 0;
  const char *const *table = adapter_message_table(&first, &last);
  EXPECT_EQ(first, 1001);
  EXPECT_EQ(last, 1039);
  // Both out-parameters may be null, and the same table pointer comes back.
  EXPECT_EQ(adapter_message_table(nullptr, nullptr), table);
  // The entry just past the last code is a null terminator.
  EXPECT_EQ(table[last - first + 1], nullptr);
  // Every code an adapter raises has a text.
  const int raised[] = {
      ADAPTER_MSG_BMP_PALETTE_COUNT,  ADAPTER_MSG_BMP_BIT_DEPTH,      ADAPTER_MSG_BMP_BAD_HEADER,
      ADAPTER_MSG_BMP_PLANES,         ADAPTER_MSG_BMP_OUT_COLORSPACE, ADAPTER_MSG_BMP_COMPRESSED,
      ADAPTER_MSG_BMP_SIGNATURE,      ADAPTER_MSG_BMP_TRACE_WIN24,    ADAPTER_MSG_BMP_TRACE_WIN8,
      ADAPTER_MSG_BMP_TRACE_OS2_24,   ADAPTER_MSG_BMP_TRACE_OS2_8,    ADAPTER_MSG_GIF_COMPONENTS,
      ADAPTER_MSG_BMP_OUT_TOO_BIG,    ADAPTER_MSG_GIF_OUT_COLORSPACE, ADAPTER_MSG_PPM_SAMPLE_RANGE,
      ADAPTER_MSG_PPM_OUT_COLORSPACE, ADAPTER_MSG_PPM_NOT_NUMBER,     ADAPTER_MSG_PPM_BAD_HEADER,
      ADAPTER_MSG_PPM_TRACE_RAW_GRAY, ADAPTER_MSG_PPM_TRACE_TEXT_GRAY, ADAPTER_MSG_PPM_TRACE_RAW_RGB,
      ADAPTER_MSG_PPM_TRACE_TEXT_RGB, ADAPTER_MSG_TGA_COLORMAP,       ADAPTER_MSG_TGA_UNSUPPORTED,
      ADAPTER_MSG_TGA_OUT_COLORSPACE, ADAPTER_MSG_TGA_TRACE_RGB,      ADAPTER_MSG_TGA_TRACE_GRAY,
      ADAPTER_MSG_TGA_TRACE_MAPPED,   ADAPTER_MSG_BAD_COLORMAP_FILE,  ADAPTER_MSG_TOO_MANY_COLORS};
  // The table is indexed from the first code, so code 1001 is table[0].
  for (int code : raised) EXPECT_NE(table[code - first], nullptr) << code;
}

TEST(AdapterMessages, InstalledTableFormats) {
  jpeg_error_handler handler;
  jpeg_std_error(&handler);
  // Before installation, an adapter code is unknown to the standard table.
  EXPECT_EQ(format(&handler, 1039, 300), "Bogus message code 1039");
  adapter_install_messages(&handler);
  // Installing records the adapter range on the handler as its extra codes.
  EXPECT_EQ(handler.first_extra_code, 1001);
  EXPECT_EQ(handler.last_extra_code, 1039);
  EXPECT_EQ(format(&handler, ADAPTER_MSG_TOO_MANY_COLORS, 300),
            "Output file format cannot hold 300 colours");
  EXPECT_EQ(format(&handler, ADAPTER_MSG_BMP_TRACE_WIN24, 640, 480), "640x480 24-bit BMP image");
  EXPECT_EQ(format(&handler, ADAPTER_MSG_BAD_COLORMAP_FILE), "Invalid colour-map file");
  // Codes no adapter raises, and codes outside the range.
  EXPECT_EQ(format(&handler, 1016), "Bogus message code 1016");
  EXPECT_EQ(format(&handler, 1040), "Bogus message code 1040");
  // The library's own table is untouched.
  EXPECT_EQ(format(&handler, 43), "Premature end of input file");
}

}  // namespace
