// A progress bar on standard error, driven by the library's progress
// monitor (extended with the adapters' extra-pass counters, which the image
// readers and writers that make a pass of their own update).
#include <algorithm>
#include <chrono>

#include "tool.h"

#if defined(_WIN32)
#include <io.h>
#define stderr_is_terminal() (_isatty(_fileno(stderr)) != 0)
#else
#include <unistd.h>
#define stderr_is_terminal() (isatty(STDERR_FILENO) != 0)
#endif

namespace tool {

namespace {
constexpr double SHOW_AFTER_SECONDS = 0.5;  // short work never shows a bar
constexpr int BAR_WIDTH = 30;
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
  int filled = percent * BAR_WIDTH / 100;
  std::string bar(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(BAR_WIDTH - filled), '.');
  std::fprintf(stderr, "\rtessera: %s [%s] %3d%%", label_.c_str(), bar.c_str(), percent);
  std::fflush(stderr);
  active_ = true;
}

void progress_bar::clear_line() {
  if (!active_) return;
  std::string blank(label_.size() + BAR_WIDTH + 20, ' ');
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
