// The tool's error handler, its owned codec records, the memory budget and
// the pixel limit.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "tool.h"
// After the library's headers: <windows.h> defines many macros.
#include "system.h"

namespace tool {
namespace {

std::string message_text(jpeg_common *common) {
  char buffer[MESSAGE_BUFFER_LENGTH];
  common->error_handler->format_message(common, buffer);
  return buffer;
}

reporter *reporter_of(jpeg_common *common) {
  return reinterpret_cast<reporter *>(common->error_handler);
}

void fatal(jpeg_common *common) {
  std::string message = message_text(common);
  if (message.rfind("Scan limit reached", 0) == 0) message += " (see --max-scans)";
  throw file_error(reporter_of(common)->file, message);
}

void report(jpeg_common *common, int level) {
  reporter *self = reporter_of(common);
  if (level < 0) {
    self->pub.warning_count++;
    self->warnings++;
    int code = self->pub.message_code;
    bool seen = std::find(self->shown_codes.begin(), self->shown_codes.end(), code) !=
                self->shown_codes.end();
    if (seen && self->pub.trace_level == 0) {
      self->repeated++;
      return;
    }
    if (!seen) self->shown_codes.push_back(code);
    if (self->bar != nullptr) self->bar->clear_line();
    std::fprintf(stderr, "tessera: %s: warning: %s\n", self->file.c_str(),
                 message_text(common).c_str());
  } else if (level <= self->pub.trace_level) {
    if (self->bar != nullptr) self->bar->clear_line();
    // Level 0 is a notice for every user; higher levels are tracing.
    if (level == 0)
      std::fprintf(stderr, "tessera: %s: %s\n", self->file.c_str(), message_text(common).c_str());
    else
      std::fprintf(stderr, "%s\n", message_text(common).c_str());
  }
}

int64_t physical_memory() {
#if defined(_WIN32)
  MEMORYSTATUSEX status;
  status.dwLength = sizeof(status);
  if (GlobalMemoryStatusEx(&status)) return static_cast<int64_t>(status.ullTotalPhys);
  return 0;
#else
  long pages = sysconf(_SC_PHYS_PAGES);
  long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<int64_t>(pages) * page_size;
#endif
}

}  // namespace

reporter::reporter(const std::string &file_name, int trace_level) : file(file_name) {
  jpeg_std_error(&pub);
  pub.fatal_error = fatal;
  pub.report_message = report;
  pub.trace_level = trace_level;
  adapter_install_messages(&pub);
}

void reporter::finish() {
  if (repeated > 0) {
    if (bar != nullptr) bar->clear_line();
    std::fprintf(stderr, "tessera: %s: warning: %d more warning%s like those above\n",
                 file.c_str(), repeated, repeated == 1 ? "" : "s");
    repeated = 0;
  }
}

int32_t memory_budget(const common_options &common) {
  int64_t budget = common.max_memory;
  if (budget < 0) {
    // Generous, so ordinary images never spill to temporary files.
    int64_t physical = physical_memory();
    budget = physical > 0 ? physical / 4 : int64_t{256} << 20;
    // Files processed at once share it. The field's largest value means no
    // limit: the default stays just below it.
    budget /= std::max(common.parallel, 1);
    budget = std::min<int64_t>(budget, INT32_MAX - 1);
  }
  // The record holds the budget in a signed 32-bit field, whose largest
  // value (2 GiB and more asked) means no limit.
  return static_cast<int32_t>(std::min<int64_t>(budget, INT32_MAX));
}

void check_pixel_limit(const std::string &file, uint64_t width, uint64_t height,
                       const common_options &common) {
  uint64_t pixels = width * height;
  if (common.max_pixels != 0 && pixels > common.max_pixels)
    throw file_error(file, "image of " + std::to_string(width) + "x" + std::to_string(height) +
                               " pixels (" + std::to_string(pixels) +
                               ") is above the --max-pixels limit of " +
                               std::to_string(common.max_pixels));
}

namespace {
// A budget from JPEGMEM wins over the tool's default, not over --max-memory.
void apply_budget(jpeg_common *record, const common_options &common) {
  if (common.max_memory < 0 && std::getenv("JPEGMEM") != nullptr) return;
  record->memory->memory_budget = memory_budget(common);
}
}  // namespace

compressor::compressor(const std::string &file, const common_options &common)
    : messages(file, common.verbose) {
  std::memset(&record, 0, sizeof(record));
  record.error_handler = &messages.pub;
  jpeg_create_compress(&record);
  apply_budget(reinterpret_cast<jpeg_common *>(&record), common);
}

compressor::~compressor() { jpeg_destroy_compress(&record); }

decompressor::decompressor(const std::string &file, const common_options &common)
    : messages(file, common.verbose) {
  std::memset(&record, 0, sizeof(record));
  record.error_handler = &messages.pub;
  jpeg_create_decompress(&record);
  apply_budget(reinterpret_cast<jpeg_common *>(&record), common);
  if (common.max_scans > 0) jpeg_set_scan_limit(&record, common.max_scans);
}

decompressor::~decompressor() { jpeg_destroy_decompress(&record); }

}  // namespace tool
