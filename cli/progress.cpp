// A progress bar on standard error, driven by the library's progress
// monitor (extended with the adapters' extra-pass counters, which the image
// readers and writers that make a pass of their own update).
#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "tool.h"
// After the library's headers: <windows.h> defines many macros.
#include "system.h"
#if defined(_WIN32)
#define stderr_is_terminal() (_isatty(_fileno(stderr)) != 0)
#else
#include <sys/ioctl.h>
#define stderr_is_terminal() (isatty(STDERR_FILENO) != 0)
#endif

namespace tool {

namespace {
constexpr double SHOW_AFTER_SECONDS = 0.5;  // short work never shows a bar
constexpr int BAR_WIDTH = 30;
constexpr int MIN_BAR_WIDTH = 10;

// The columns of the terminal on standard error, else COLUMNS, else 80.
int terminal_width() {
#if defined(_WIN32)
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info))
    return info.srWindow.Right - info.srWindow.Left + 1;
#else
  struct winsize size;
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
#endif
  const char *columns = std::getenv("COLUMNS");
  int width = columns != nullptr ? std::atoi(columns) : 0;
  return width > 0 ? width : 80;
}

// The line drawn for `percent`, at most width - 1 columns (the last column
// would wrap on some terminals): the bar shrinks first, then the label
// loses its start, then the bar goes.
std::string progress_line(const std::string &label, int percent, int width) {
  const int fixed = 9 + 2 + 2 + 4;  // "tessera: " " [" "] " "100%"
  int room = width - 1 - fixed;
  int bar_width = std::min(BAR_WIDTH, std::max(MIN_BAR_WIDTH, room - static_cast<int>(label.size())));
  std::string shown = label;
  int label_room = room - bar_width;
  if (label_room < std::min(static_cast<int>(label.size()), 8)) {
    bar_width = 0;
    label_room = width - 1 - 9 - 5;  // "tessera: " label " 100%"
  }
  if (static_cast<int>(shown.size()) > label_room)
    shown = label_room > 3 ? "..." + label.substr(label.size() - static_cast<size_t>(label_room - 3))
                           : "";
  char number[8];
  std::snprintf(number, sizeof number, "%3d%%", percent);
  if (width - 1 < 9 + 1 + 4) return number;
  std::string line = "tessera: " + shown;
  if (bar_width > 0) {
    int filled = percent * bar_width / 100;
    line += " [" + std::string(static_cast<size_t>(filled), '#') +
            std::string(static_cast<size_t>(bar_width - filled), '.') + "] ";
  } else {
    line += " ";
  }
  return line + number;
}
}  // namespace

double now_seconds() {
  using clock = std::chrono::steady_clock;
  return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

struct progress_bar::monitor {
  adapter_progress_monitor pub;  // must stay first: the library sees this
  progress_bar *owner;
  double offset;  // weight of the phases before this one
  double weight;
};

progress_bar::progress_bar(const std::string &label, progress_mode mode)
    : label_(label), mode_(mode), start_seconds_(now_seconds()) {
  if (mode_ == progress_mode::automatic && !stderr_is_terminal()) mode_ = progress_mode::never;
}

progress_bar::~progress_bar() { clear_line(); }

void progress_bar::attach(jpeg_common *record, double weight) {
  if (mode_ == progress_mode::never) return;
  auto phase = std::make_unique<monitor>();
  phase->pub = adapter_progress_monitor{};
  phase->pub.pub.on_progress = &progress_bar::on_progress;
  phase->owner = this;
  phase->offset = total_weight_;
  phase->weight = weight;
  total_weight_ += weight;
  record->progress = &phase->pub.pub;
  phases_.push_back(std::move(phase));
}

void progress_bar::on_progress(jpeg_common *common) {
  auto *phase = reinterpret_cast<monitor *>(common->progress);
  const adapter_progress_monitor &m = phase->pub;
  double passes = double(m.pub.passes_total) + m.extra_passes_total;
  double done = double(m.pub.passes_done) + m.extra_passes_done;
  if (m.pub.units_total > 0) done += double(m.pub.units_done) / m.pub.units_total;
  double fraction = passes > 0 ? done / passes : 0.0;
  phase->owner->update(std::clamp(fraction, 0.0, 1.0), phase);
}

void progress_bar::update(double fraction_of_phase, monitor *phase) {
  double overall = (phase->offset + phase->weight * fraction_of_phase) / total_weight_;
  int percent = std::clamp(static_cast<int>(overall * 100.0), 0, 99);
  if (percent <= last_percent_ && active_) return;  // never moves backwards
  if (mode_ == progress_mode::automatic && now_seconds() - start_seconds_ < SHOW_AFTER_SECONDS)
    return;
  draw(std::max(percent, last_percent_));
}

void progress_bar::draw(int percent) {
  last_percent_ = percent;
  std::string line = progress_line(label_, percent, terminal_width());
  drawn_columns_ = line.size();
  std::fprintf(stderr, "\r%s", line.c_str());
  std::fflush(stderr);
  active_ = true;
}

void progress_bar::clear_line() {
  if (!active_) return;
  std::string blank(drawn_columns_, ' ');
  std::fprintf(stderr, "\r%s\r", blank.c_str());
  std::fflush(stderr);
  active_ = false;
}

void progress_bar::done() {
  if (mode_ == progress_mode::never) return;
  if (last_percent_ < 0 && mode_ != progress_mode::always) return;  // never shown
  draw(100);
  std::fprintf(stderr, "\n");
  active_ = false;
  last_percent_ = -1;
}

}  // namespace tool
