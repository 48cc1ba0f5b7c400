// The default error handler and the library's message table.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frame/internal.h"

namespace {

// Indexed by message code; entry 129 closes the table.
constexpr const char *message_texts[] = {
    "Bogus message code %d",
    "Sorry, there are legal restrictions on arithmetic coding",
    "ALIGN_TYPE is wrong, please fix",
    "MAX_ALLOC_CHUNK is wrong, please fix",
    "Bogus buffer control mode",
    "Invalid component ID %d in SOS",
    "DCT coefficient out of range",
    "IDCT output block size %d not supported",
    "Bogus Huffman table definition",
    "Bogus input colorspace",
    "Bogus JPEG colorspace",
    "Bogus marker length",
    "Wrong JPEG library version: library is %d, caller expects %d",
    "Sampling factors too large for interleaved scan",
    "Invalid memory pool code %d",
    "Unsupported JPEG data precision %d",
    "Invalid progressive parameters Ss=%d Se=%d Ah=%d Al=%d",
    "Invalid progressive parameters at scan script entry %d",
    "Bogus sampling factors",
    "Invalid scan script at entry %d",
    "Improper call to JPEG library in state %d",
    "JPEG parameter struct mismatch: library thinks size is %u, caller expects %u",
    "Bogus virtual array access",
    "Buffer passed to JPEG library is too small",
    "Suspension not allowed here",
    "CCIR601 sampling not implemented yet",
    "Too many color components: %d, max %d",
    "Unsupported color conversion request",
    "Bogus DAC index %d",
    "Bogus DAC value 0x%x",
    "Bogus DHT index %d",
    "Bogus DQT index %d",
    "Empty JPEG image (DNL not supported)",
    "Read from EMS failed",
    "Write to EMS failed",
    "Didn't expect more than one scan",
    "Input file read error",
    "Output file write error --- out of disk space?",
    "Fractional sampling not implemented yet",
    "Huffman code size table overflow",
    "Missing Huffman code table entry",
    "Maximum supported image dimension is %u pixels",
    "Empty input file",
    "Premature end of input file",
    "Cannot transcode due to multiple use of quantization table %d",
    "Scan script does not transmit all data",
    "Invalid color quantization mode change",
    "Not implemented yet",
    "Requested feature was omitted at compile time",
    "Backing store not supported",
    "Huffman table 0x%02x was not defined",
    "JPEG datastream contains no image",
    "Quantization table 0x%02x was not defined",
    "Not a JPEG file: starts with 0x%02x 0x%02x",
    "Insufficient memory (case %d)",
    "Cannot quantize more than %d color components",
    "Cannot quantize to fewer than %d colors",
    "Cannot quantize to more than %d colors",
    "Invalid JPEG file structure: two SOF markers",
    "Invalid JPEG file structure: missing SOS marker",
    "Unsupported JPEG process: SOF type 0x%02x",
    "Invalid JPEG file structure: two SOI markers",
    "Invalid JPEG file structure: SOS before SOF",
    "Failed to create temporary file %s",
    "Read failed on temporary file",
    "Seek failed on temporary file",
    "Write failed on temporary file --- out of disk space?",
    "Application transferred too few scanlines",
    "Unsupported marker type 0x%02x",
    "Virtual array controller messed up",
    "Image too wide for this implementation",
    "Read from XMS failed",
    "Write to XMS failed",
    "Tessera JPEG codec, interface version 62",
    "Tessera " TESSERA_VERSION_STRING,
    "Caution: quantization tables are too coarse for baseline JPEG",
    "Adobe APP14 marker: version %d, flags 0x%04x 0x%04x, transform %d",
    "Unknown APP0 marker (not JFIF), length %u",
    "Unknown APP14 marker (not Adobe), length %u",
    "Define Arithmetic Table 0x%02x: 0x%02x",
    "Define Huffman Table 0x%02x",
    "Define Quantization Table %d  precision %d",
    "Define Restart Interval %u",
    "Freed EMS handle %u",
    "Obtained EMS handle %u",
    "End Of Image",
    "        %3d %3d %3d %3d %3d %3d %3d %3d",
    "JFIF APP0 marker: version %d.%02d, density %dx%d  %d",
    "Warning: thumbnail image size does not match data length %u",
    "JFIF extension marker: type 0x%02x, length %u",
    "    with %d x %d thumbnail image",
    "Miscellaneous marker 0x%02x, length %u",
    "Unexpected marker 0x%02x",
    "        %4u %4u %4u %4u %4u %4u %4u %4u",
    "Quantizing to %d = %d*%d*%d colors",
    "Quantizing to %d colors",
    "Selected %d colors for quantization",
    "At marker 0x%02x, recovery action %d",
    "RST%d",
    "Smoothing not supported with nonstandard sampling ratios",
    "Start Of Frame 0x%02x: width=%u, height=%u, components=%d",
    "    Component %d: %dhx%dv q=%d",
    "Start of Image",
    "Start Of Scan: %d components",
    "    Component %d: dc=%d ac=%d",
    "  Ss=%d, Se=%d, Ah=%d, Al=%d",
    "Closed temporary file %s",
    "Opened temporary file %s",
    "JFIF extension marker: JPEG-compressed thumbnail image, length %u",
    "JFIF extension marker: palette thumbnail image, length %u",
    "JFIF extension marker: RGB thumbnail image, length %u",
    "Unrecognized component IDs %d %d %d, assuming YCbCr",
    "Freed XMS handle %u",
    "Obtained XMS handle %u",
    "Unknown Adobe color transform code %d",
    "Inconsistent progression sequence for component %d coefficient %d",
    "Corrupt JPEG data: %u extraneous bytes before marker 0x%02x",
    "Corrupt JPEG data: premature end of data segment",
    "Corrupt JPEG data: bad Huffman code",
    "Warning: unknown JFIF revision number %d.%02d",
    "Premature end of JPEG file",
    "Corrupt JPEG data: found marker 0x%02x instead of RST%d",
    "Invalid SOS parameters for sequential JPEG",
    "Application transferred too many scanlines",
    "Cannot write an ICC profile of %u bytes: no data, or more than 255 APP2 segments hold",
    "Corrupt JPEG data: inconsistent ICC profile segments, profile ignored",
    "Invalid crop request: %u columns from column %u of an output %u wide",
    "Column cropping is not supported with colour quantization or raw output",
    "Scan limit reached: the image has more than %d scans",
    nullptr,
};
// Adding a code to the enumeration without a text here, or a text without a code, stops the build.
static_assert(sizeof(message_texts) / sizeof(message_texts[0]) == tessera::MSG_LAST + 2,
              "the message table holds codes 0..128 and a closing null");

// Formats through the handler's format_message, so an application that replaces only that member
// changes what reaches standard error.
void default_show_message(jpeg_common *common) {
  char buffer[MESSAGE_BUFFER_LENGTH];
  common->error_handler->format_message(common, buffer);
  std::fprintf(stderr, "%s\n", buffer);
}

// Shows the message, frees every pool of the record through jpeg_destroy and ends the process with
// status 1. An application that wants to recover must install its own fatal_error, and fail aborts
// if that one returns.
[[noreturn]] void default_fatal_error(jpeg_common *common) {
  common->error_handler->show_message(common);
  jpeg_destroy(common);
  std::exit(1);
}

// A negative level is a warning: only the first is shown unless trace_level is at least 3, and
// every one is counted. So three warnings at trace_level 0 show one and leave warning_count at 3.
// Other levels are trace messages, shown when trace_level reaches them; level 0 shows at the
// default trace_level of 0.
void default_report_message(jpeg_common *common, int level) {
  jpeg_error_handler *err = common->error_handler;
  if (level < 0) {
    if (err->warning_count == 0 || err->trace_level >= 3)
      err->show_message(common);
    err->warning_count++;
  } else if (err->trace_level >= level) {
    err->show_message(common);
  }
}

// Fills buffer, which must hold MESSAGE_BUFFER_LENGTH bytes, with the current message and its
// parameters.
void default_format_message(jpeg_common *common, char *buffer) {
  jpeg_error_handler *err = common->error_handler;
  int code = err->message_code;
  const char *text = nullptr;
  // The main table is tried first and wins where the extra range overlaps it. Code 0 is never
  // looked up there and goes on to the extra table or to entry 0.
  if (code > 0 && code <= err->last_message && err->message_table != nullptr)
    text = err->message_table[code];
  else if (err->extra_message_table != nullptr && code >= err->first_extra_code &&
           code <= err->last_extra_code)
    text = err->extra_message_table[code - err->first_extra_code];
  // An unknown code, or a null entry such as the closing one, is formatted with entry 0, taking
  // the code as its first parameter. For example, code 200 with no extra table formats entry 0
  // with 200. The library's own entry 0 is used when the application table has none.
  if (text == nullptr) {
    err->message_params.i[0] = code;
    text = err->message_table != nullptr && err->message_table[0] != nullptr
               ? err->message_table[0]
               : message_texts[0];
  }

  // The first conversion decides between the string and the integers.
  const char *percent = std::strchr(text, '%');
  if (percent != nullptr && percent[1] == 's') {
    char param[MESSAGE_STRING_LENGTH + 1];
    // Copies a fixed MESSAGE_STRING_LENGTH bytes and terminates the copy, so the output stays
    // bounded even if the stored string has no terminator.
    std::memcpy(param, err->message_params.s, MESSAGE_STRING_LENGTH);
    param[MESSAGE_STRING_LENGTH] = '\0';
    std::snprintf(buffer, MESSAGE_BUFFER_LENGTH, text, param);
  } else {
    const int *p = err->message_params.i;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    // All eight integers are passed whatever the text uses; printf ignores the extra ones, and
    // snprintf truncates the output to the buffer.
    std::snprintf(buffer, MESSAGE_BUFFER_LENGTH, text, p[0], p[1], p[2], p[3], p[4], p[5],
                  p[6], p[7]);
#pragma GCC diagnostic pop
  }
}

// Clearing warning_count makes the next warning show again; trace_level and the tables stay as
// they were set.
void default_reset_error_handler(jpeg_common *common) {
  common->error_handler->warning_count = 0;
  common->error_handler->message_code = 0;
}

}  // namespace

// Installs the default members and the library's table, and returns the same handler. It must be
// in place before a create call, since create_record reports version errors through it and keeps
// it across the clearing of the record.
extern "C" TESSERA_API jpeg_error_handler *jpeg_std_error(jpeg_error_handler *handler) {
  handler->fatal_error = default_fatal_error;
  handler->report_message = default_report_message;
  handler->show_message = default_show_message;
  handler->format_message = default_format_message;
  handler->reset_error_handler = default_reset_error_handler;
  // At 0, only the first warning and level-0 trace messages are shown.
  handler->trace_level = 0;
  handler->warning_count = 0;
  handler->message_code = 0;
  handler->message_table = message_texts;
  // Matches the size that the static_assert above fixes for message_texts.
  handler->last_message = tessera::MSG_LAST;
  // With a null extra table, the range check in default_format_message never consults the first
  // and last extra codes.
  handler->extra_message_table = nullptr;
  handler->first_extra_code = 0;
  handler->last_extra_code = 0;
  return handler;
}
