// The benchmark: the library against stb, FFmpeg's mjpeg codec and Go's
// image/jpeg, on the same images, in one run; one table, also as CSV.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "bench.h"
#include "tessera/jpeg.h"

#ifndef TESSERA_SOURCE_DIR
// Fallback used only when the build does not define the source directory: the default output
// folder and sample path then resolve against the current working directory.
#define TESSERA_SOURCE_DIR "."
#endif

// The function the profile collects (see bench/profile.sh).
extern "C" __attribute__((noinline)) void tessera_bench_profile_work(void (*work)(void *),
                                                                     void *context) {
  // extern "C" and noinline keep one stable, unmangled frame around the profiled work, so a
  // profiler's samples under it can be picked out by this symbol name.
  work(context);
}

namespace bench {
namespace {

// NaN marks a value that was not measured. fixed() prints it as an empty cell, and every
// comparison with it is false, so a NaN spread fails the `spread >= 0` test and prints nothing.
constexpr double none = std::nan("");

// ---- Settings ----
struct settings {
  std::string out_dir = TESSERA_SOURCE_DIR "/bench/out";
  std::string sample = TESSERA_SOURCE_DIR "/samples/astronaut.ppm";
  std::string photos;  // folder with chelsea.png, coffee.png, camera.png
  std::string go_program;
  // Base number of timed rounds; runs_for scales it by image size, and main clamps it to at least
  // 1.
  int runs = 5;
  bool quick = false;  // 1 and 4 megapixels only, fewer rows
  std::string profile;  // "decode" or "encode": the library alone, for a profiler
  // Matched by wanted() against whole keys between commas, so "decode" does not also select
  // "decode-fast".
  std::string only;     // run only these groups (comma-separated keys)
  bool wall_clock = false;
};

// ---- One measured codec in one row ----
struct contender {
  contender() = default;
  contender(std::string name, std::function<double()> call)
      : codec(std::move(name)), run(std::move(call)) {}
  std::string codec;
  // A negative return means the call failed (the Go peer reports failure this way); measure()
  // drops such results instead of storing them.
  std::function<double()> run;  // one call; returns its own elapsed seconds
  // Left NaN unless a row fills them in: encode rows set bpp and PSNR, and memory rows set only
  // peak_mb and never get a run callable.
  double bpp = none, psnr = none, peak_mb = none;
  std::string note;
  // Only the timed rounds land here; the warm-up call in measure() is discarded.
  std::vector<double> times;
};

// A row with no contenders carries only its note, for example a transcode call this build of the
// library lacks; printing and the CSV both handle that case separately.
struct row {
  std::string group, test, image, file_encoder;
  double megapixels = 0;
  std::vector<contender> contenders;
  std::string note;
};

// Linear interpolation between sorted samples. For {1,2,3,4} at q=0.25: pos=0.75, lo=0, hi=1,
// giving 1+(2-1)*0.75=1.75. One sample gives that sample for any q, and an empty vector gives NaN.
// v is a copy, so sorting leaves the caller's order alone.
double quantile(std::vector<double> v, double q) {
  if (v.empty()) return none;
  std::sort(v.begin(), v.end());
  double pos = q * double(v.size() - 1);
  size_t lo = size_t(pos);
  size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (pos - double(lo));
}

// With the default runs=5: under 2 MP gets 11 rounds (the 1 MP frame), under 8 MP gets 5 (4 MP),
// and larger gets max(3, 3)=3 (16 MP). Smaller images run faster, so more rounds cost little.
int runs_for(const settings &s, double megapixels) {
  if (megapixels < 2) return s.runs * 2 + 1;
  if (megapixels < 8) return s.runs;
  return std::max(3, s.runs - 2);
}

// Each contender once untimed, then `runs` rounds, the order reversed on
// every other round so no codec always runs first after another.
void measure(row &r, int runs) {
  // Warm-up call, untimed: it lets each codec allocate its reusable buffers and fill caches before
  // any timed round.
  for (contender &c : r.contenders) c.run();
  for (int round = 0; round < runs; round++) {
    const size_t n = r.contenders.size();
    for (size_t k = 0; k < n; k++) {
      // Even rounds go forward and odd rounds go backward. With n=3, round 0 runs 0,1,2 and round
      // 1 runs 2,1,0.
      contender &c = r.contenders[round % 2 == 0 ? k : n - 1 - k];
      double t = c.run();
      if (t >= 0) c.times.push_back(t);
    }
  }
}

// ---- Output ----
std::string fixed(double v, int decimals) {
  // NaN becomes an empty string, so missing values leave blank cells in both the table and the
  // CSV.
  if (std::isnan(v)) return "";
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", decimals, v);
  return b;
}

struct table {
  std::vector<row> rows;
  std::vector<std::string> notes;

  // The library's median in seconds. It takes the first contender named "tessera" that has times;
  // memory rows and untimed rows give NaN, and their ratios then stay blank.
  static double ours_median(const row &r) {
    for (const contender &c : r.contenders)
      if (c.codec == "tessera" && !c.times.empty()) return quantile(c.times, 0.5);
    return none;
  }

  void print_row(const row &r) const {
    const double ours = ours_median(r);
    bool first = true;
    for (const contender &c : r.contenders) {
      // Median in milliseconds; quantile() returns seconds.
      const double med = c.times.empty() ? none : quantile(c.times, 0.5) * 1e3;
      // Half the interquartile range as a percentage of the median. With p25=9 ms, p75=11 ms and
      // median 10 ms: 50*(2)/10 = 10%, printed as ±10.0%.
      const double spread =
          c.times.empty() ? none
                          : 50.0 * (quantile(c.times, 0.75) - quantile(c.times, 0.25)) / (med / 1e3);
      // Megapixels per second. Example: 4 MP decoded in a median of 20 ms gives 200.0.
      const double mps = c.times.empty() ? none : r.megapixels / (med / 1e3);
      // Ratio of the library's median to this peer's. Example: tessera 8 ms against a peer's 10 ms
      // gives 0.80, and below 1 the library is faster. It is not computed for the library's own
      // line, and it stays blank when either median is missing.
      const double ratio = (c.codec != "tessera" && !std::isnan(ours) && !std::isnan(med))
                               ? ours * 1e3 / med
                               : none;
      // The test name is printed only on the row's first line; the other contenders' lines leave
      // that column blank.
      std::string name = first ? r.test : "";
      std::printf("%-44s %-16s %9s %7s %7s %9s %6s %7s %8s  %s\n", name.c_str(), c.codec.c_str(),
                  fixed(med, 2).c_str(), spread >= 0 ? ("±" + fixed(spread, 1) + "%").c_str() : "",
                  fixed(mps, 1).c_str(), fixed(ratio, 2).c_str(), fixed(c.bpp, 3).c_str(),
                  fixed(c.psnr, 2).c_str(), fixed(c.peak_mb, 1).c_str(), c.note.c_str());
      first = false;
    }
    // A note-only row (no contenders) prints its test name and note on one line.
    if (r.contenders.empty()) std::printf("%-44s %s\n", r.test.c_str(), r.note.c_str());
  }

  void print_header() const {
    std::printf("%-44s %-16s %9s %7s %7s %9s %6s %7s %8s  %s\n", "test", "codec", "median ms",
                "spread", "MP/s", "ours/peer", "bpp", "PSNR dB", "peak MB", "note");
    // The rule is as wide as the header's columns together.
    std::printf("%s\n", std::string(130, '-').c_str());
  }

  // Quotes a field only when it holds a comma or a double quote, doubling inner quotes. Example:
  // a"b,c becomes "a""b,c".
  static std::string csv_field(const std::string &s) {
    if (s.find_first_of(",\"") == std::string::npos) return s;
    std::string q = "\"";
    for (char ch : s) q += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    return q + "\"";
  }

  // One CSV line per contender, with the same derived values as print_row but more decimals, plus
  // the quartiles, the extremes and the number of timed runs.
  bool write_csv(const std::string &path) const {
    std::ofstream out(path);
    out << "group,test,image,file_encoder,megapixels,codec,clock,runs,median_ms,p25_ms,p75_ms,min_ms,"
           "max_ms,spread_pct,mpix_per_s,ours_over_peer,bpp,psnr_db,peak_mb,note\n";
    for (const row &r : rows) {
      const double ours = ours_median(r);
      for (const contender &c : r.contenders) {
        const bool timed = !c.times.empty();
        // The median stays in seconds here; each millisecond column multiplies by 1e3 itself.
        const double med = timed ? quantile(c.times, 0.5) : none;
        out << csv_field(r.group) << ',' << csv_field(r.test) << ',' << csv_field(r.image) << ','
            << csv_field(r.file_encoder) << ',' << fixed(r.megapixels, 3) << ','
            << csv_field(c.codec) << ',' << (use_cpu_clock() ? "cpu" : "wall") << ','
            << c.times.size() << ',' << fixed(med * 1e3, 3) << ','
            << fixed(timed ? quantile(c.times, 0.25) * 1e3 : none, 3) << ','
            << fixed(timed ? quantile(c.times, 0.75) * 1e3 : none, 3) << ','
            << fixed(timed ? quantile(c.times, 0) * 1e3 : none, 3) << ','
            << fixed(timed ? quantile(c.times, 1) * 1e3 : none, 3) << ','
            << fixed(timed ? 50.0 * (quantile(c.times, 0.75) - quantile(c.times, 0.25)) / med
                           : none,
                     2)
            << ',' << fixed(timed ? r.megapixels / med : none, 2) << ','
            << fixed(c.codec != "tessera" && timed ? ours / med : none, 3) << ','
            << fixed(c.bpp, 4) << ',' << fixed(c.psnr, 3) << ',' << fixed(c.peak_mb, 2) << ','
            << csv_field(c.note.empty() ? r.note : c.note) << '\n';
      }
      // Note-only rows keep the column count: group and test, empty cells, a runs count of 0, then
      // the note in the last column.
      if (r.contenders.empty())
        out << csv_field(r.group) << ',' << csv_field(r.test) << ",,,,,,0,,,,,,,,,,,,"
            << csv_field(r.note) << '\n';
    }
    // False when the file could not be opened or a write failed; run() reports this and exits with
    // 1.
    return bool(out);
  }
};

// ---- Test images ----
struct size_class {
  // Used both to label rows ("4MP") and to build file ids and image keys.
  const char *label;
  uint32_t width, height;
};
// 4:3 frames of about 1, 4 and 16 megapixels, multiples of 16 both ways.
constexpr size_class sizes[] = {
    {"1MP", 1152, 864}, {"4MP", 2304, 1728}, {"16MP", 4608, 3456}};

// Luma sampling factors with chroma fixed at 1x1: 2x2 is 4:2:0, 2x1 is 4:2:2 and 1x1 is 4:4:4.
struct sampling {
  const char *label;
  int luma_h, luma_v;  // 0: greyscale
  int chroma_format;   // for FFmpeg's encoder
};
// The first entry must stay 4:2:0: encode_rows takes its address as s420 and tells the 4:2:0 cases
// apart by pointer identity.
constexpr sampling samplings[] = {
    {"4:2:0", 2, 2, 420}, {"4:2:2", 2, 1, 422}, {"4:4:4", 1, 1, 444}, {"gray", 0, 0, 400}};

struct test_file {
  std::string id, path, encoder;
  bytes data;
  // The source image's megapixels, copied from the raster the file was encoded from, so rows can
  // compute MP/s and bpp.
  double megapixels = 0;
};

// Every file a decode row reads, kept in memory and on disk (for Go).
struct file_store {
  std::string dir;
  std::map<std::string, test_file> files;
  go_peer *go = nullptr;

  const test_file &add(const std::string &id, bytes data, const std::string &encoder,
                       double megapixels) {
    // operator[] reuses an existing entry, so adding an id twice replaces the earlier file. The
    // returned reference stays valid across later inserts because std::map does not move its
    // nodes.
    test_file &f = files[id];
    f.id = id;
    f.path = dir + "/" + id + ".jpg";
    f.encoder = encoder;
    f.data = std::move(data);
    f.megapixels = megapixels;
    // The file is written before Go loads it, since Go reads from this path.
    write_file(f.path, f.data.data(), f.data.size());
    if (go != nullptr && go->ok()) go->load(id, f.path);
    return f;
  }
  // Returns nullptr for an id never added. Callers skip rows for that reason, for example 16 MP
  // ids in quick mode.
  const test_file *find(const std::string &id) const {
    auto it = files.find(id);
    return it == files.end() ? nullptr : &it->second;
  }
};

// Turns labels into id and file-name parts: "photo-4MP-4:2:0" becomes "photo-4MP-4-2-0". Lookups
// such as "photo-4MP-4-2-0-baseline" depend on this exact mapping.
std::string slug(std::string s) {
  for (char &ch : s)
    if (ch == ':' || ch == ' ' || ch == '/') ch = '-';
  return s;
}

// FFmpeg's encoder takes a quantizer scale, not a 1..100 quality: the scale
// whose output size is nearest the library's at that quality stands in.
int calibrate_qscale(const raster &img, size_t target_size, int chroma_format) {
  int best = 1;
  double best_gap = 1e300;
  for (int q = 1; q <= 31; q++) {
    ffmpeg_handle e = ffmpeg_encoder(img, q, false, false, chroma_format);
    // Returns 0 when FFmpeg cannot build an encoder for this input or chroma format; every caller
    // reads 0 as "no FFmpeg contender".
    if (!e) return 0;
    ffmpeg_encode(e.get());
    size_t size = ffmpeg_encoded(e.get()).size();
    double gap = std::fabs(std::log(double(size) / double(target_size)));
    if (gap < best_gap) {
      best_gap = gap;
      best = q;
    }
    // Example with a target of 500 kB: scale 4 gives 520 kB (gap 0.039) and scale 5 gives 470 kB
    // (gap 0.062). The loop stops at 5 and returns 4, since higher scales only move further below
    // the target.
    if (size < target_size) break;  // sizes fall as the scale grows
  }
  return best;
}

// ---- Peak memory: one decode in a forked child, growth of its high-water mark ----
long status_kb(const char *field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
      return std::atol(line.c_str() + n + 1);
  return -1;
}

// The work runs in a forked child, so its allocations and high-water mark are its own and the
// parent's heap is untouched. The child sends one double back over a pipe.
double peak_growth_mb(const std::function<void()> &work) {
  // Flushes before fork so the child does not inherit a copy of unwritten buffered output.
  std::fflush(stdout);
  int fds[2];
  if (pipe(fds) != 0) return none;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // Free heap memory the parent left resident would hide growth.
    malloc_trim(0);
    {
      // Writing "5" to clear_refs resets the kernel's peak resident set (VmHWM) to the current
      // size, so the peak read below covers only the work.
      std::ofstream clear("/proc/self/clear_refs");
      clear << "5";
    }
    // Baseline after the trim and reset: the growth is measured from here.
    long base = status_kb("VmRSS");
    work();
    long peak = status_kb("VmHWM");
    // Kilobytes to decimal megabytes. Example: 40000 kB of growth gives 40.96 MB. -1 signals an
    // unreadable status, and the parent turns it into NaN.
    double mb = (base < 0 || peak < 0) ? -1 : double(peak - base) * 1024.0 / 1e6;
    // _exit skips the static destructors and stdio flushing of the copied parent state, so the
    // child leaves without side effects.
    if (write(fds[1], &mb, sizeof mb) < 0) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  double mb = none;
  // A failed fork, a short read (a child that crashed before writing) or a negative value all give
  // NaN.
  if (pid < 0 || read(fds[0], &mb, sizeof mb) != sizeof mb || mb < 0) mb = none;
  close(fds[0]);
  // Reaps the child so no zombie is left.
  if (pid > 0) waitpid(pid, nullptr, 0);
  return mb;
}

// Go's memory is measured by a separate run of the Go program in its -mem mode. It is expected to
// print "ok <bytes>" on its first line, and that value is converted to decimal MB. An empty
// program name, a failed start or any other reply gives NaN.
double go_peak_mb(const std::string &program, const std::string &path, bool rgba) {
  if (program.empty()) return none;
  // Program and path are wrapped in single quotes for the shell popen runs.
  std::string cmd = "'" + program + "' -mem '" + path + "'" + (rgba ? " rgba" : "");
  std::FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return none;
  char line[128] = {0};
  bool got = std::fgets(line, sizeof line, p) != nullptr;
  pclose(p);
  if (!got || std::strncmp(line, "ok ", 3) != 0) return none;
  return std::strtod(line + 3, nullptr) / 1e6;
}

// ---- The benchmark ----
class benchmark {
 public:
  // go_ is declared after s_, so it is built after s_ is copied; it starts the Go program named in
  // the settings.
  explicit benchmark(const settings &s) : s_(s), go_(s.go_program) {
    // The clock choice is global and is set before anything is timed; the CSV's clock column reads
    // it too.
    use_cpu_clock() = !s.wall_clock;
    // The Go process times its own calls, so it gets the same clock, which keeps its seconds
    // comparable with ours.
    if (go_.ok()) go_.set_clock(!s.wall_clock);
    store_.dir = s.out_dir + "/images";
    // The store loads each new file into Go as it is added, which lets the Go decode rows find
    // them by id.
    store_.go = &go_;
  }

  int run();

 private:
  bool load_photos();
  void make_images();
  void make_files();
  void decode_rows();
  void encode_rows();
  void crop_rows();
  void rgba_rows();
  void transcode_rows();
  void memory_rows();
  int rd_section();
  // --only takes a comma-separated list of group keys.
  bool wanted(const std::string &key) const {
    if (s_.only.empty()) return true;
    const std::string list = "," + s_.only + ",";
    return list.find("," + key + ",") != std::string::npos;
  }
  void finish_row(row &r);
  row decode_row(const std::string &group, const std::string &test, const test_file &f,
                 const std::string &image, const ours_decode_options &o, bool color);
  int profile();

  settings s_;
  go_peer go_;
  file_store store_;
  table table_;
  std::vector<raster> photos_;
  // Pointers into the static sizes table: every size, or all but 16 MP in quick mode, or only 4 MP
  // for profiling.
  std::vector<const size_class *> sizes_;
  std::map<std::string, raster> images_;  // "photo 4MP", "generated 4MP"
  // Filled by make_files and read by decode_rows. color is false for the greyscale files, which
  // get no RGB peers or Go RGBA path.
  struct decode_case {
    std::string test, id, image;
    bool color;
  };
  std::vector<decode_case> decode_cases_;
};

// The sample PPM is required, and failing to read it stops the run. The three PNGs are optional,
// are looked up only when --photos is given, and missing ones are skipped without an error.
bool benchmark::load_photos() {
  raster astronaut;
  std::string error;
  if (!read_ppm(s_.sample, &astronaut, &error)) {
    std::fprintf(stderr, "bench: %s\n", error.c_str());
    return false;
  }
  photos_.push_back(astronaut);
  for (const char *name : {"chelsea", "coffee", "camera"}) {
    raster p;
    if (!s_.photos.empty() && read_png(s_.photos + "/" + name + ".png", &p))
      photos_.push_back(p);
  }
  // The shortfall is only noted; mosaic() repeats what it has.
  if (photos_.size() < 4)
    table_.notes.push_back("only " + std::to_string(photos_.size()) +
                           " photograph(s) found: the mosaic repeats them");
  return true;
}

// One mosaic per selected size. The generated image is always made at 4 MP with seed 7, so its
// files stay the same between runs.
void benchmark::make_images() {
  for (const size_class *sc : sizes_) {
    std::string key = std::string("photo ") + sc->label;
    images_[key] = mosaic(photos_, sc->width, sc->height);
  }
  images_["generated 4MP"] = generated(2304, 1728, 7);
}

// Measures, then prints a "==" group heading when the group differs from the previous row's. The
// row is printed before it is moved into the table.
void benchmark::finish_row(row &r) {
  measure(r, runs_for(s_, r.megapixels));
  if (table_.rows.empty() || table_.rows.back().group != r.group)
    std::printf("== %s\n", r.group.c_str());
  table_.print_row(r);
  std::fflush(stdout);
  table_.rows.push_back(std::move(r));
}

// Builds one decode row: the library, stb if unscaled, FFmpeg's planes and, for colour, its RGB
// path, plus Go if unscaled, then checks the peers' pixels once. Decoder state sits in shared_ptrs
// so the copyable std::function callables keep it alive after the row is moved into the table.
row benchmark::decode_row(const std::string &group, const std::string &test,
                          const test_file &f, const std::string &image,
                          const ours_decode_options &o, bool color) {
  row r;
  r.group = group;
  r.test = test;
  r.image = image;
  r.file_encoder = f.encoder;
  r.megapixels = f.megapixels;
  // The decoder keeps its output buffer between runs, so timed runs measure decoding rather than
  // allocation.
  auto dec = std::make_shared<ours_decoder>(&f.data, o);
  r.contenders.push_back({"tessera", [dec] {
                            double t0 = now_seconds();
                            dec->decode();
                            return now_seconds() - t0;
                          }});
  // stb and Go have no scaled decoding, so a scaled row drops them.
  const bool scaled = o.scale_denominator != 1;
  if (!scaled) {
    const bytes *data = &f.data;
    r.contenders.push_back({"stb", [data] {
                              double t0 = now_seconds();
                              stb_decode(*data);
                              return now_seconds() - t0;
                            }});
  }
  // Maps the scale denominator to FFmpeg's lowres: 2 becomes 1, 4 becomes 2, 8 becomes 3, and
  // anything else becomes 0.
  int lowres = o.scale_denominator == 2 ? 1 : o.scale_denominator == 4 ? 2
                                           : o.scale_denominator == 8 ? 3 : 0;
  std::shared_ptr<ffmpeg_state> rgb_check;
  // An FFmpeg build whose maximum lowres is below the one asked for gets no contender in this row.
  if (lowres <= ffmpeg_max_lowres()) {
    // The unique handle is released into a shared_ptr with the same deleter, because the lambda
    // has to be copyable.
    std::shared_ptr<ffmpeg_state> native(ffmpeg_decoder(f.data, lowres, false, o.fast).release(),
                                         ffmpeg_deleter());
    r.contenders.push_back({"ffmpeg", [native] {
                              double t0 = now_seconds();
                              ffmpeg_decode(native.get());
                              return now_seconds() - t0;
                            }});
    // FFmpeg's own output here is YCbCr planes, with no colour conversion, and the note makes that
    // unequal work visible.
    r.contenders.back().note = "planes";
    if (color) {
      std::shared_ptr<ffmpeg_state> rgb(ffmpeg_decoder(f.data, lowres, true, o.fast).release(),
                                        ffmpeg_deleter());
      r.contenders.push_back({"ffmpeg+sws", [rgb] {
                                double t0 = now_seconds();
                                ffmpeg_decode(rgb.get());
                                return now_seconds() - t0;
                              }});
      r.contenders.back().note = "RGB";
      // Kept for the one-off pixel check below.
      rgb_check = rgb;
    }
  }
  if (!scaled && go_.ok()) {
    go_peer *go = &go_;
    std::string id = f.id;
    // Seconds measured inside the Go process, or a negative value on failure, which measure() then
    // drops.
    r.contenders.push_back({"go", [go, id] { return go->decode(id, false); }});
    r.contenders.back().note = color ? "YCbCr planes" : "";
    if (color) {
      r.contenders.push_back({"go+rgba", [go, id] { return go->decode(id, true); }});
      r.contenders.back().note = "RGBA";
    }
  }
  // Each peer's output checked once against the library's, so a misused
  // peer cannot pass for a fast one.
  dec->decode();
  raster other;
  // A peer whose size differs gets its size noted; one below 30 dB PSNR against the library's
  // output gets a MISMATCH note on every contender with that codec name.
  auto check = [&](const char *codec, const raster &out) {
    if (out.width != dec->output().width || out.height != dec->output().height) {
      for (contender &c : r.contenders)
        if (c.codec == codec)
          c.note += " output " + std::to_string(out.width) + "x" + std::to_string(out.height);
      return;
    }
    double db = psnr(dec->output(), out);
    if (db < 30)
      for (contender &c : r.contenders)
        if (c.codec == codec) c.note += " MISMATCH " + fixed(db, 1) + " dB";
  };
  // The stb check runs only when unscaled, matching when stb is added.
  if (!scaled && stb_decode_to(f.data, &other)) check("stb", other);
  if (rgb_check) {
    ffmpeg_decode(rgb_check.get());
    check("ffmpeg+sws", ffmpeg_rgb(rgb_check.get()));
  }
  return r;
}

// Writes every size and sampling, baseline and progressive, at q90 from the library. Greyscale
// files are made from the grey conversion of the same mosaic, and the megapixels come from the
// photo so the rows compare.
void benchmark::make_files() {
  for (const size_class *sc : sizes_) {
    const raster &photo = images_[std::string("photo ") + sc->label];
    const raster gray = to_gray(photo);
    for (const sampling &sp : samplings) {
      const bool color = sp.luma_h != 0;
      const raster &src = color ? photo : gray;
      const std::string image = std::string("photo ") + sc->label;
      const std::string stem = slug(std::string("photo-") + sc->label + "-" + sp.label);
      ours_encode_options eo;
      eo.quality = 90;
      eo.luma_h = sp.luma_h;
      eo.luma_v = sp.luma_v;
      for (bool progressive : {false, true}) {
        eo.mode = progressive ? ours_encode_mode::progressive : ours_encode_mode::standard;
        const std::string mode = progressive ? "progressive" : "baseline";
        store_.add(stem + "-" + mode, ours_encode(src, eo), "tessera q90", photo.megapixels());
        // Example: test "4:2:0 baseline 4MP" reading id "photo-4MP-4-2-0-baseline".
        decode_cases_.push_back(
            {std::string(sp.label) + " " + mode + " " + sc->label, stem + "-" + mode, image, color});
      }
      // The same content from an independent encoder (baseline only: none
      // of the peers writes progressive files), at the quantizer scale whose
      // size is nearest the library's file; 4 megapixels only, for time.
      if (std::string(sc->label) != "4MP") continue;
      // Always found, since the baseline file was added in the loop just above.
      const size_t target = store_.find(stem + "-baseline")->data.size();
      bytes independent;
      std::string by;
      const int qs = calibrate_qscale(src, target, sp.chroma_format);
      // A scale of 0 means FFmpeg cannot write this sampling. Only greyscale then falls back to
      // Go, which encodes the raw grey bytes written to disk and is read back from its output
      // file.
      if (qs > 0) {
        ffmpeg_handle e = ffmpeg_encoder(src, qs, false, false, sp.chroma_format);
        ffmpeg_encode(e.get());
        independent = ffmpeg_encoded(e.get());
        by = "ffmpeg qscale " + std::to_string(qs);
      } else if (!color && go_.ok()) {
        const std::string raw = store_.dir + "/raw-gray.bin";
        const std::string out = store_.dir + "/go-gray.jpg";
        write_file(raw, src.pixels.data(), src.pixels.size());
        if (go_.load_raw("raw-gray", raw, src) && go_.encode("raw-gray", 90, out) >= 0) {
          std::ifstream in(out, std::ios::binary);
          independent.assign(std::istreambuf_iterator<char>(in), {});
          by = "go q90";
        }
        // The raw input and the Go output are temporary and are removed whether or not Go
        // succeeded.
        std::remove(raw.c_str());
        std::remove(out.c_str());
      }
      if (!independent.empty()) {
        store_.add(stem + "-other", std::move(independent), by, photo.megapixels());
        // The label keeps the encoder's name up to its first space: "ffmpeg qscale 7" gives
        // "(ffmpeg file)".
        decode_cases_.push_back({std::string(sp.label) + " baseline " + sc->label + " (" +
                                     by.substr(0, by.find(' ')) + " file)",
                                 stem + "-other", image, color});
      }
    }
  }
  // Generated content, 4 megapixels.
  const raster &gen = images_["generated 4MP"];
  ours_encode_options eo;
  eo.quality = 90;
  for (bool progressive : {false, true}) {
    eo.mode = progressive ? ours_encode_mode::progressive : ours_encode_mode::standard;
    const std::string mode = progressive ? "progressive" : "baseline";
    store_.add("generated-4MP-420-" + mode, ours_encode(gen, eo), "tessera q90", gen.megapixels());
    decode_cases_.push_back(
        {"4:2:0 " + mode + " 4MP generated", "generated-4MP-420-" + mode, "generated 4MP", true});
  }
  // The generated image's FFmpeg file is calibrated to the size of the library's baseline file of
  // the same image.
  const int qs = calibrate_qscale(gen, store_.find("generated-4MP-420-baseline")->data.size(), 420);
  if (qs > 0) {
    ffmpeg_handle e = ffmpeg_encoder(gen, qs, false, false, 420);
    ffmpeg_encode(e.get());
    store_.add("generated-4MP-420-other", ffmpeg_encoded(e.get()),
               "ffmpeg qscale " + std::to_string(qs), gen.megapixels());
    decode_cases_.push_back({"4:2:0 baseline 4MP generated (ffmpeg file)",
                             "generated-4MP-420-other", "generated 4MP", true});
  }
}

void benchmark::decode_rows() {
  if (wanted("decode")) {
    const std::string group = "decode: default settings (islow, fancy upsampling), to RGB";
    for (const decode_case &dc : decode_cases_) {
      const test_file &f = *store_.find(dc.id);
      // {} gives the default options: full scale, the slow path and the library's default memory
      // budget.
      row r = decode_row(group, dc.test, f, dc.image, {}, dc.color);
      // rfind(prefix, 0) == 0 is a starts-with test. Files not written by the library get a note
      // on the library's contender, the first one.
      if (f.encoder.rfind("tessera", 0) != 0) r.contenders.front().note = "file by " + f.encoder;
      finish_row(r);
    }
    // Progressive files need every coefficient at once; beyond the default
    // budget the library keeps them in a temporary file. The same files with
    // room for everything in memory, for comparison (the library alone).
    for (const char *size : {"4MP", "16MP"}) {
      const test_file *f = store_.find(std::string("photo-") + size + "-4-2-0-progressive");
      if (f == nullptr) continue;
      ours_decode_options roomy;
      // 2e9 bytes, still within int32_t's range of about 2.147e9.
      roomy.memory_budget = 2000000000;
      row r;
      r.group = group;
      r.test = std::string("4:2:0 progressive ") + size + ", 2 GB budget";
      r.image = std::string("photo ") + size;
      r.file_encoder = f->encoder;
      r.megapixels = f->megapixels;
      auto dec = std::make_shared<ours_decoder>(&f->data, roomy);
      r.contenders.push_back({"tessera", [dec] {
                                double t0 = now_seconds();
                                dec->decode();
                                return now_seconds() - t0;
                              }});
      r.contenders.back().note = "no temporary file";
      // A library-only row, so the ours/peer column stays empty.
      finish_row(r);
    }
  }
  if (wanted("decode-fast")) {
    // Only the library and FFmpeg see the fast flag; stb and Go run their usual decode.
    ours_decode_options fast;
    fast.fast = true;
    const std::string group = "decode-fast: ifast, no fancy upsampling (peers: their fastest path)";
    for (const char *size : {"4MP", "16MP"}) {
      for (const char *mode : {"baseline", "progressive"}) {
        const test_file *f = store_.find(std::string("photo-") + size + "-4-2-0-" + mode);
        if (f == nullptr) continue;
        row r = decode_row(group, std::string("4:2:0 ") + mode + " " + size + " fast", *f,
                           std::string("photo ") + size, fast, true);
        finish_row(r);
      }
    }
  }
  if (wanted("decode-scaled")) {
    const std::string group = "decode-scaled: to RGB at 1/2 and 1/8 (stb and Go cannot scale)";
    // In quick mode no 16 MP files exist, so the 4 MP ones are scaled instead.
    const char *size = s_.quick ? "4MP" : "16MP";
    for (int denom : {2, 8}) {
      for (const char *mode : {"baseline", "progressive"}) {
        const test_file *f = store_.find(std::string("photo-") + size + "-4-2-0-" + mode);
        if (f == nullptr) continue;
        ours_decode_options o;
        o.scale_denominator = denom;
        row r = decode_row(group,
                           std::string("4:2:0 ") + mode + " " + size + " 1/" + std::to_string(denom),
                           *f, std::string("photo ") + size, o, true);
        finish_row(r);
      }
    }
  }
}

// The centre quarter of the area (half the width, half the height) against
// a decode of the whole image, both to RGB; the library alone: the peers
// have no region decoding.
void benchmark::crop_rows() {
  if (!wanted("decode-crop")) return;
  const std::string group = "decode-crop: the centre 1/4 of the area against the whole image";
  const char *size = s_.quick ? "4MP" : "16MP";
  for (const char *mode : {"baseline", "progressive"}) {
    const test_file *f = store_.find(std::string("photo-") + size + "-4-2-0-" + mode);
    if (f == nullptr) continue;
    auto whole = std::make_shared<ours_decoder>(&f->data, ours_decode_options{});
    // The whole image is decoded once, untimed, and copied as the reference for the crop check;
    // release() then frees the decoder's buffers until the timed runs refill them.
    whole->decode();
    const raster full = whole->output();
    whole->release();
    ours_decode_options o;
    // For the 4608x3456 frame: x 1152, y 864, width 2304, height 1728.
    o.crop_x = full.width / 4;
    o.crop_y = full.height / 4;
    o.crop_width = full.width / 2;
    o.crop_height = full.height / 2;
    auto region = std::make_shared<ours_decoder>(&f->data, o);
    row r;
    r.group = group;
    r.test = std::string("4:2:0 ") + mode + " " + size + " crop " + std::to_string(o.crop_width) +
             "x" + std::to_string(o.crop_height);
    r.image = std::string("photo ") + size;
    r.file_encoder = f->encoder;
    r.megapixels = f->megapixels;
    r.contenders.push_back({"tessera", [region] {
                              double t0 = now_seconds();
                              region->decode();
                              return now_seconds() - t0;
                            }});
    r.contenders.back().note = "crop + skip, rest abandoned";
    r.contenders.push_back({"tessera-whole", [whole] {
                              double t0 = now_seconds();
                              whole->decode();
                              return now_seconds() - t0;
                            }});
    r.contenders.back().note = "whole image";
    // The region's samples are the whole decode's at the same place.
    region->decode();
    const raster &part = region->output();
    // The start moved left to an iMCU column; the end stayed.
    const uint32_t x0 = o.crop_x + o.crop_width - part.width;
    // The height must match exactly; only the left edge may move.
    bool same = part.height == o.crop_height;
    const size_t comps = size_t(full.components);
    // An exact byte comparison, row by row, against the same place in the whole decode.
    for (uint32_t y = 0; same && y < part.height; y++)
      same = std::memcmp(part.pixels.data() + size_t(y) * part.width * comps,
                         full.pixels.data() + (size_t(o.crop_y + y) * full.width + x0) * comps,
                         size_t(part.width) * comps) == 0;
    if (!same) r.contenders.front().note += " MISMATCH";
    finish_row(r);
    // Frees both decoders' buffers before the next mode. The row's copies of the shared_ptrs keep
    // the objects alive, but not their pixels.
    region->release();
    whole->release();
  }
}

// 4-byte pixels, as display and upload code wants them: decoding to RGBA
// and encoding from RGBA, against FFmpeg with swscale to or from RGBA, Go's
// decode with its RGBA conversion, and the library's own RGB path.
void benchmark::rgba_rows() {
  // Decode rows for 4 MP, plus 16 MP unless in quick mode, and then one encode row from RGBA at 4
  // MP.
  if (!wanted("rgba")) return;
  const std::string group = "rgba: 4:2:0 baseline decoded to RGBA, RGBA encoded (q90)";
  std::vector<std::string> sizes = {"4MP"};
  if (!s_.quick) sizes.push_back("16MP");
  for (const std::string &size : sizes) {
    const test_file *f = store_.find("photo-" + size + "-4-2-0-baseline");
    if (f == nullptr) continue;
    row r;
    r.group = group;
    r.test = "decode to RGBA " + size;
    r.image = "photo " + size;
    r.file_encoder = f->encoder;
    r.megapixels = f->megapixels;
    ours_decode_options to_rgba;
    to_rgba.rgba = true;
    auto dec = std::make_shared<ours_decoder>(&f->data, to_rgba);
    auto rgb = std::make_shared<ours_decoder>(&f->data, ours_decode_options{});
    r.contenders.push_back({"tessera", [dec] {
                              double t0 = now_seconds();
                              dec->decode();
                              return now_seconds() - t0;
                            }});
    r.contenders.back().note = "RGBA";
    r.contenders.push_back({"tessera-rgb", [rgb] {
                              double t0 = now_seconds();
                              rgb->decode();
                              return now_seconds() - t0;
                            }});
    r.contenders.back().note = "RGB, for comparison";
    // Arguments (lowres 0, rgb, not fast, rgba): each run includes swscale's conversion to RGBA.
    std::shared_ptr<ffmpeg_state> ff(ffmpeg_decoder(f->data, 0, true, false, true).release(),
                                     ffmpeg_deleter());
    r.contenders.push_back({"ffmpeg+sws", [ff] {
                              double t0 = now_seconds();
                              ffmpeg_decode(ff.get());
                              return now_seconds() - t0;
                            }});
    r.contenders.back().note = "RGBA";
    if (go_.ok()) {
      go_peer *go = &go_;
      std::string id = f->id;
      r.contenders.push_back({"go+rgba", [go, id] { return go->decode(id, true); }});
      r.contenders.back().note = "RGBA";
    }
    // FFmpeg's pixels checked once against ours.
    dec->decode();
    ffmpeg_decode(ff.get());
    const raster &theirs = ffmpeg_rgb(ff.get());
    if (theirs.pixels.size() != dec->output().pixels.size() || psnr(dec->output(), theirs) < 30)
      r.contenders[2].note += " MISMATCH";
    finish_row(r);
    dec->release();
    rgb->release();
  }

  const raster &photo = images_["photo 4MP"];
  // An RGBA copy of the RGB photo with alpha 0xFF. assign fills every byte with 0xFF, and the loop
  // then overwrites the first three of each group of four, so pixel 2 takes bytes 8 to 10 and
  // keeps byte 11 as alpha.
  auto rgba = std::make_shared<raster>(photo);
  rgba->components = 4;
  rgba->pixels.assign(photo.pixels.size() / 3 * 4, 0xFF);
  for (size_t i = 0; i < photo.pixels.size() / 3; i++)
    std::memcpy(&rgba->pixels[i * 4], &photo.pixels[i * 3], 3);
  row r;
  r.group = group;
  r.test = "encode from RGBA 4MP";
  r.image = "photo 4MP";
  r.megapixels = photo.megapixels();
  ours_encode_options eo;
  eo.quality = 90;
  auto out = std::make_shared<bytes>();
  r.contenders.push_back({"tessera", [rgba, eo, out] {
                            double t0 = now_seconds();
                            ours_encode(*rgba, eo, out.get());
                            return now_seconds() - t0;
                          }});
  r.contenders.back().note = "RGBA";
  const raster *src = &photo;
  r.contenders.push_back({"tessera-rgb", [src, eo, out] {
                            double t0 = now_seconds();
                            ours_encode(*src, eo, out.get());
                            return now_seconds() - t0;
                          }});
  r.contenders.back().note = "RGB, for comparison";
  // Alpha is ignored, so encoding the RGBA copy must give bytes identical to encoding the RGB
  // photo; any difference is flagged.
  if (ours_encode(*rgba, eo) != ours_encode(photo, eo)) r.contenders.front().note += " MISMATCH";
  const int qs = calibrate_qscale(photo, ours_encode(photo, eo).size(), 420);
  if (qs != 0) {
    // rgb=true on a 4-component image: FFmpeg converts from RGBA to YCbCr inside each timed run.
    std::shared_ptr<ffmpeg_state> ff(ffmpeg_encoder(*rgba, qs, false, true, 420).release(),
                                     ffmpeg_deleter());
    r.contenders.push_back({"ffmpeg+sws", [ff] {
                              double t0 = now_seconds();
                              ffmpeg_encode(ff.get());
                              return now_seconds() - t0;
                            }});
    r.contenders.back().note = "RGBA, qscale " + std::to_string(qs);
  }
  finish_row(r);
}

// Each case makes one row: the library in the case's mode, stb and Go only for standard tables
// with 4:2:0 or grey, and FFmpeg from planes and from RGB for every mode but progressive. Bits per
// pixel and PSNR come from decoding each output with the library.
void benchmark::encode_rows() {
  if (!wanted("encode")) return;
  struct encode_case {
    std::string image;
    int quality;
    ours_encode_mode mode;
    const sampling *sp;
  };
  // 4:2:0 cases are recognised by this pointer, not by their label.
  const sampling *s420 = &samplings[0];
  std::vector<encode_case> cases;
  for (int q : {75, 90})
    for (ours_encode_mode m :
         {ours_encode_mode::standard, ours_encode_mode::optimized, ours_encode_mode::progressive})
      cases.push_back({"photo 4MP", q, m, s420});
  if (!s_.quick) cases.push_back({"photo 16MP", 90, ours_encode_mode::standard, s420});
  cases.push_back({"generated 4MP", 75, ours_encode_mode::standard, s420});
  // The other samplings (greyscale from a grey image), standard tables.
  for (const sampling &sp : samplings) {
    if (&sp == s420) continue;
    for (int q : {75, 90}) cases.push_back({"photo 4MP", q, ours_encode_mode::standard, &sp});
    if (!s_.quick) cases.push_back({"photo 16MP", 90, ours_encode_mode::standard, &sp});
  }

  // Key example "photo 4MP 4:2:0 q90". The standard and optimized cases share one calibration,
  // since both use the standard-table size as their target.
  std::map<std::string, int> qscales;  // by image, sampling and quality
  std::map<std::string, raster> grays;  // by image
  for (const encode_case &ec : cases) {
    const bool gray = ec.sp->luma_h == 0;
    // Each image's grey version is made once, on first need.
    if (gray && !grays.count(ec.image)) grays[ec.image] = to_gray(images_[ec.image]);
    const raster &img = gray ? grays[ec.image] : images_[ec.image];
    const std::string group =
        ec.sp == s420 ? "encode: RGB in memory to 4:2:0 JPEG"
                      : "encode: RGB in memory to 4:2:2 and 4:4:4 JPEG, grey to greyscale";
    const char *mode_name = ec.mode == ours_encode_mode::standard    ? "standard tables"
                            : ec.mode == ours_encode_mode::optimized ? "optimized"
                                                                     : "progressive";
    row r;
    r.group = group;
    r.test = "q" + std::to_string(ec.quality) + " " + mode_name + " " + ec.image;
    if (ec.sp != s420) r.test = std::string(ec.sp->label) + " " + r.test;
    r.image = ec.image;
    r.megapixels = img.megapixels();
    // Converts bytes to bits per pixel. For 4 MP (3,981,312 pixels), 500,000 bytes gives
    // 500000*8/3981312 ≈ 1.005 bpp.
    const double bits = 8.0 / img.megapixels() / 1e6;
    // bpp is always set. PSNR is set only when the library can decode the output, and it is
    // measured against the exact source raster.
    auto quality_of = [&](contender &c, const bytes &jpeg) {
      raster back;
      c.bpp = double(jpeg.size()) * bits;
      if (!ours_decode_to(jpeg, &back)) return;
      // A peer may write grey input as a colour file: judged on its luma.
      if (back.components != img.components && img.components == 1) {
        back = to_gray(back);
        c.note += "colour file; ";
      }
      c.psnr = psnr(img, back);
    };

    ours_encode_options eo;
    eo.quality = ec.quality;
    eo.mode = ec.mode;
    eo.luma_h = gray ? 1 : ec.sp->luma_h;
    eo.luma_v = gray ? 1 : ec.sp->luma_v;
    auto out = std::make_shared<bytes>();
    const raster *src = &img;
    r.contenders.push_back({"tessera", [src, eo, out] {
                              double t0 = now_seconds();
                              ours_encode(*src, eo, out.get());
                              return now_seconds() - t0;
                            }});
    // An untimed encode, to get the output whose size and quality the row reports.
    ours_encode(img, eo, out.get());
    quality_of(r.contenders.back(), *out);
    ours_encode_options standard = eo;
    standard.mode = ours_encode_mode::standard;
    // FFmpeg is calibrated to the library's standard-table size in every mode, so optimized rows
    // show what optimized tables save at the same FFmpeg scale.
    const size_t ours_standard_size = ours_encode(img, standard).size();

    // stb's writer and Go write 4:2:0 from colour input, greyscale from grey.
    const bool same_sampling_elsewhere = ec.sp == s420 || gray;
    if (ec.mode == ours_encode_mode::standard && same_sampling_elsewhere) {
      auto stb_out = std::make_shared<bytes>();
      // Reserved to the raw image's size so the reused output buffer does not grow during timed
      // runs.
      stb_out->reserve(img.bytes());
      const int q = ec.quality;
      r.contenders.push_back({"stb", [src, q, stb_out] {
                                double t0 = now_seconds();
                                stb_encode(*src, q, stb_out.get());
                                return now_seconds() - t0;
                              }});
      stb_encode(img, q, stb_out.get());
      quality_of(r.contenders.back(), *stb_out);
      r.contenders.back().note += "q" + std::to_string(q);
    }
    if (ec.mode != ours_encode_mode::progressive) {
      const std::string key =
          ec.image + " " + ec.sp->label + " q" + std::to_string(ec.quality);
      if (!qscales.count(key))
        qscales[key] = calibrate_qscale(img, ours_standard_size, ec.sp->chroma_format);
      const int qs = qscales[key];
      const bool optimal = ec.mode == ours_encode_mode::optimized;
      for (bool rgb : {false, true}) {
        // A scale of 0 ends the loop for both variants. A null encoder skips only that variant.
        if (qs == 0) break;  // no such sampling in this FFmpeg build
        std::shared_ptr<ffmpeg_state> e(
            ffmpeg_encoder(img, qs, optimal, rgb, ec.sp->chroma_format).release(),
            ffmpeg_deleter());
        if (!e) continue;
        r.contenders.push_back({rgb ? "ffmpeg+sws" : "ffmpeg", [e] {
                                  double t0 = now_seconds();
                                  ffmpeg_encode(e.get());
                                  return now_seconds() - t0;
                                }});
        ffmpeg_encode(e.get());
        quality_of(r.contenders.back(), ffmpeg_encoded(e.get()));
        r.contenders.back().note = std::string(rgb ? "from RGB" : "from planes") + ", qscale " +
                                   std::to_string(qs) + (optimal ? ", optimal tables" : "");
      }
    }
    if (ec.mode == ours_encode_mode::standard && same_sampling_elsewhere && go_.ok()) {
      // Example id: "raw-photo-4MP-gray" for the grey 4 MP case.
      std::string id = slug("raw " + ec.image + (gray ? " gray" : ""));
      std::string raw = store_.dir + "/" + id + ".rgb";
      write_file(raw, img.pixels.data(), img.pixels.size());
      if (go_.load_raw(id, raw, img)) {
        go_peer *go = &go_;
        const int q = ec.quality;
        // The timed call passes no output path; the untimed call below writes the file that the
        // quality check reads.
        r.contenders.push_back({"go", [go, id, q] { return go->encode(id, q); }});
        std::string out_path = store_.dir + "/" + id + "-q" + std::to_string(q) + ".jpg";
        if (go_.encode(id, q, out_path) >= 0) {
          std::ifstream in(out_path, std::ios::binary);
          bytes jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
          quality_of(r.contenders.back(), jpeg);
        }
        r.contenders.back().note +=
            "q" + std::to_string(q) + (gray ? ", from grey" : ", from RGBA");
      }
      // The raw input is removed here; the Go JPEG written for the quality check stays in the
      // images folder.
      std::remove(raw.c_str());
    }
    finish_row(r);
  }
}

void benchmark::transcode_rows() {
  if (!wanted("transcode")) return;
  const std::string group = "transcode: coefficients, no pixels (the library alone: no peer has it)";
  const test_file *f = store_.find("photo-4MP-4-2-0-baseline");
  if (f == nullptr) return;
  struct job {
    const char *test;
    bool available;
    // Each job runs with the input file and a reusable output buffer. The pointer is compared
    // below to spot the rotation.
    bytes (*call)(const bytes &, bytes *);
  };
  const job jobs[] = {
      {"baseline to progressive 4MP 4:2:0", ours_transcoding_available(), ours_to_progressive},
      {"rotate 90 degrees 4MP 4:2:0", ours_transform_available(), ours_rotate_90}};
  for (const job &j : jobs) {
    row r;
    r.group = group;
    r.test = j.test;
    r.image = "photo 4MP";
    r.file_encoder = f->encoder;
    r.megapixels = f->megapixels;
    // An unavailable call gets a printed, note-only row that is never measured.
    if (!j.available) {
      r.note = "pending: the transcoding calls are not in this build of the library";
      if (table_.rows.empty() || table_.rows.back().group != r.group)
        std::printf("== %s\n", r.group.c_str());
      table_.print_row(r);
      table_.rows.push_back(r);
      continue;
    }
    auto out = std::make_shared<bytes>();
    const bytes *in = &f->data;
    auto call = j.call;
    r.contenders.push_back({"tessera", [in, out, call] {
                              double t0 = now_seconds();
                              call(*in, out.get());
                              return now_seconds() - t0;
                            }});
    call(*in, out.get());
    // Output bits per pixel, with the input's bpp in the note for comparison.
    r.contenders.back().bpp = double(out->size()) * 8.0 / (f->megapixels * 1e6);
    r.contenders.back().note = "in " + fixed(double(in->size()) * 8.0 / (f->megapixels * 1e6), 3) + " bpp";
    // The result read by stb, against the input read by the library (turned
    // clockwise for the rotation): the same image up to upsampling details.
    raster before, after;
    if (ours_decode_to(*in, &before) && stb_decode_to(*out, &after)) {
      // Recognises the rotation job by comparing function pointers.
      if (call == ours_rotate_90) {
        raster turned = before;
        turned.width = before.height;
        turned.height = before.width;
        // A clockwise turn: turned(x, y) takes before(row height-1-x, column y). With a 4x3 input,
        // turned(0,0) is before's bottom-left pixel. Three bytes per pixel, as the library's RGB
        // decode gives.
        for (uint32_t y = 0; y < turned.height; y++)
          for (uint32_t x = 0; x < turned.width; x++)
            std::memcpy(&turned.pixels[(size_t(y) * turned.width + x) * 3],
                        &before.pixels[(size_t(before.height - 1 - x) * before.width + y) * 3], 3);
        before = std::move(turned);
      }
      r.contenders.back().psnr = psnr(before, after);
      r.contenders.back().note += ", PSNR: stb on the result against the input";
    }
    finish_row(r);
  }
}

// No timing here: each contender's decode runs once in a forked child (or the Go program's own
// -mem run), and rows are printed and stored without measure().
void benchmark::memory_rows() {
  if (!wanted("memory")) return;
  const std::string size = s_.quick ? "4MP" : "16MP";
  const std::string group = "memory: peak growth of the resident set during one decode, " + size;
  for (const char *mode : {"baseline", "progressive"}) {
    const test_file *f = store_.find("photo-" + size + "-4-2-0-" + mode);
    if (f == nullptr) continue;
    row r;
    r.group = group;
    r.test = std::string("4:2:0 ") + mode + " " + size;
    r.image = "photo " + size;
    r.file_encoder = f->encoder;
    r.megapixels = f->megapixels;
    const bytes *data = &f->data;
    auto add = [&r](const std::string &codec, double mb, const std::string &note) {
      contender c;
      c.codec = codec;
      c.peak_mb = mb;
      c.note = note;
      r.contenders.push_back(c);
    };
    // Expected RGB output in MB at 3 bytes a pixel. Example: 16 MP (15.93 MP) gives 47.8 MB.
    const double rgb_mb = f->megapixels * 3;
    const std::string out_note = "output " + fixed(rgb_mb, 1) + " MB";
    // The decoder is built inside the child, so its buffers count towards the growth.
    add("tessera", peak_growth_mb([data] {
          ours_decoder d(data, {});
          d.decode();
        }),
        out_note + " RGB");
    add("tessera 2GB", peak_growth_mb([data] {
          ours_decode_options roomy;
          roomy.memory_budget = 2000000000;
          ours_decoder d(data, roomy);
          d.decode();
        }),
        out_note + " RGB, budget 2 GB");
    // stb_decode without a keep raster, so the pixels are not kept by the benchmark.
    add("stb", peak_growth_mb([data] { stb_decode(*data); }), out_note + " RGB");
    add("ffmpeg", peak_growth_mb([data] {
          ffmpeg_handle h = ffmpeg_decoder(*data, 0, false, false);
          // 1.5 bytes a pixel for the 4:2:0 planes: 16 MP gives 23.9 MB.
          ffmpeg_decode(h.get());
        }),
        "output " + fixed(f->megapixels * 1.5, 1) + " MB planes");
    add("ffmpeg+sws", peak_growth_mb([data] {
          ffmpeg_handle h = ffmpeg_decoder(*data, 0, true, false);
          ffmpeg_decode(h.get());
        }),
        out_note + " RGB + planes");
    if (go_.ok()) {
      add("go", go_peak_mb(go_.program(), f->path, false), "YCbCr planes");
      add("go+rgba", go_peak_mb(go_.program(), f->path, true), "RGBA");
    }
    if (table_.rows.empty() || table_.rows.back().group != r.group)
      std::printf("== %s\n", r.group.c_str());
    table_.print_row(r);
    table_.rows.push_back(r);
  }
}

// Work for a profiler: the library alone, on the 4-megapixel photo.
struct profile_job {
  // One job for either direction; repeats comes from --runs.
  const raster *img;
  const bytes *jpeg;
  bool decode;
  int repeats;
};

// The decoder and output buffer are built once outside the loop, so repeats reuse their buffers as
// the timed runs do.
void profile_work(void *context) {
  auto *job = static_cast<profile_job *>(context);
  ours_decoder dec(job->jpeg, {});
  bytes out;
  ours_encode_options eo;
  eo.quality = 90;
  for (int i = 0; i < job->repeats; i++) {
    if (job->decode)
      dec.decode();
    else
      ours_encode(*job->img, eo, &out);
  }
}

// Encodes the 4 MP mosaic at q90 with the default options (4:2:0, standard tables). Any --profile
// value other than "decode" profiles encoding.
int benchmark::profile() {
  const raster &img = images_["photo 4MP"];
  ours_encode_options eo;
  eo.quality = 90;
  bytes jpeg = ours_encode(img, eo);
  profile_job job{&img, &jpeg, s_.profile == "decode", s_.runs};
  std::printf("profile: %s, 4:2:0 q90 baseline, %ux%u, %d runs\n", s_.profile.c_str(), img.width,
              img.height, s_.runs);
  tessera_bench_profile_work(profile_work, &job);
  return 0;
}

// The rate-distortion section: each photograph at its own size, the 1 MP
// mosaic and generated content.
int benchmark::rd_section() {
  rd_settings rs;
  rs.csv_dir = s_.out_dir;
  rs.curves = wanted("rd");
  rs.attribution = wanted("rd-attribution");
  // Returns success without work when neither rate-distortion group is selected.
  if (!rs.curves && !rs.attribution) return 0;
  std::vector<rd_image> images;
  const char *names[] = {"astronaut", "chelsea", "coffee", "camera"};
  // Up to four photographs at their own sizes, each converted with to_rgb before being handed on.
  for (size_t i = 0; i < photos_.size() && i < 4; i++)
    images.push_back({names[i], to_rgb(photos_[i]), false});
  // Built here rather than taken from images_, because make_images may not have run.
  images.push_back({"mosaic 1MP", mosaic(photos_, 1152, 864), false});
  images.push_back({"generated 1MP", generated(1152, 864, 7), true});
  // A second generated image, with a different seed, only outside quick mode.
  if (!s_.quick) images.push_back({"generated 1MP b", generated(1152, 864, 11), true});
  return rate_distortion(images, rs);
}

int benchmark::run() {
  if (!load_photos()) return 1;
  // Quick mode drops the 16 MP frame.
  for (const size_class &sc : sizes)
    if (!s_.quick || std::string(sc.label) != "16MP") sizes_.push_back(&sc);
  if (!s_.profile.empty()) {
    // Profiling uses only the 4 MP mosaic and returns before any directory, file or table is made.
    sizes_ = {&sizes[1]};
    images_["photo 4MP"] = mosaic(photos_, sizes[1].width, sizes[1].height);
    return profile();
  }
  // The shell's mkdir -p also creates the output folder above the images folder.
  if (std::system(("mkdir -p '" + store_.dir + "'").c_str()) != 0) return 1;
  std::printf("tessera %s; FFmpeg %s (mjpeg, static); stb (libstb-dev); Go image/jpeg: %s\n",
              tessera_version(), ffmpeg_version().c_str(),
              go_.ok() ? go_.program().c_str() : "not available");
  std::printf("library memory budget by default: %d bytes (JPEGMEM); beyond it whole-image "
              "buffers go to a temporary file\n",
              int(ours_default_memory_budget()));
  std::printf("images: %zu photograph(s) in a 2x2 mosaic, fitted and lightly grained; "
              "generated content; %d runs (more for smaller images), median\n",
              photos_.size(), s_.runs);
  std::printf("clock: %s\n", s_.wall_clock ? "wall-clock time"
                                           : "CPU time of the process (user + system)");
  std::printf("times: one codec call on data in memory; spread = half the interquartile range; "
              "ours/peer < 1: the library is faster\n\n");
  // The rate-distortion section alone needs none of the timing rows' files.
  const bool timing_rows = s_.only.empty() || wanted("decode") || wanted("decode-fast") ||
                           wanted("decode-scaled") || wanted("decode-crop") ||
                           wanted("encode") || wanted("transcode") || wanted("memory");
  if (timing_rows) {
    make_images();
    make_files();
  }
  // Printed even when only the rate-distortion section runs.
  table_.print_header();
  decode_rows();
  crop_rows();
  rgba_rows();
  encode_rows();
  transcode_rows();
  memory_rows();
  // A failed rate-distortion section exits before the notes and the CSV are written.
  if (rd_section() != 0) return 1;
  // Notes come after all rows, including the one about repeated photographs.
  for (const std::string &n : table_.notes) std::printf("note: %s\n", n.c_str());
  const std::string csv = s_.out_dir + "/results.csv";
  if (!table_.write_csv(csv)) {
    std::fprintf(stderr, "bench: cannot write %s\n", csv.c_str());
    return 1;
  }
  std::printf("\nwritten: %s\n", csv.c_str());
  return 0;
}

void usage() {
  std::fprintf(stderr,
               "usage: tessera-bench [--out DIR] [--sample PPM] [--photos DIR] [--go PROGRAM]\n"
               "                     [--runs N] [--quick] [--only GROUPS] [--wall]\n"
               "                     [--profile decode|encode]\n"
               "groups: decode,decode-fast,decode-scaled,decode-crop,rgba,encode,transcode,\n"
               "        memory,rd,rd-attribution\n");
}

}  // namespace
}  // namespace bench

int main(int argc, char **argv) {
  // Large blocks stay in the heap once freed instead of going back to the
  // system: a codec that allocates its output on every call (stb's API does)
  // then pays for its own work, not for fresh pages at each run.
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  // With both thresholds at 1 GiB, blocks below that size come from the heap, and freed memory is
  // not trimmed back to the system between runs.
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  bench::settings s;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Takes the next argument as the option's value. A missing value prints the usage and exits
    // with 2.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        bench::usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--out") s.out_dir = value();
    else if (a == "--sample") s.sample = value();
    else if (a == "--photos") s.photos = value();
    else if (a == "--go") s.go_program = value();
    else if (a == "--runs") s.runs = std::max(1, std::atoi(value().c_str()));
    else if (a == "--quick") s.quick = true;
    else if (a == "--only") s.only = value();
    else if (a == "--profile") s.profile = value();
    else if (a == "--wall") s.wall_clock = true;
    else {
      // Any unknown argument prints the usage and ends with status 2.
      bench::usage();
      return 2;
    }
  }
  // The constructor sets the clock and starts the Go program before run() does anything.
  bench::benchmark b(s);
  return b.run();
}
