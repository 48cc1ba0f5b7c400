// Shared pieces of the benchmark program: images, codec entry points of the
// library and of each peer, timing helpers.
#ifndef TESSERA_BENCH_H
#define TESSERA_BENCH_H

#include <chrono>
#include <ctime>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct jpeg_compressor;

namespace bench {

// An interleaved 8-bit image (1 or 3 components, or 4 for RGBA).
struct raster {
  uint32_t width = 0, height = 0;
  int components = 0;
  std::vector<uint8_t> pixels;
  size_t bytes() const { return pixels.size(); }
  double megapixels() const { return double(width) * height / 1e6; }
};

using bytes = std::vector<uint8_t>;

// The clock the codec calls are timed with: the process's CPU time by
// default (steady on a machine shared with other work; the benchmark runs
// no threads of its own), or wall-clock time.
inline bool &use_cpu_clock() {
  static bool cpu = true;
  return cpu;
}

inline double now_seconds() {
  if (use_cpu_clock()) {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
  }
  using clock = std::chrono::steady_clock;
  return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

// ---- images.cpp ----
bool read_ppm(const std::string &path, raster *out, std::string *error);
bool read_png(const std::string &path, raster *out);  // through stb's loader
raster to_gray(const raster &rgb);
raster to_rgb(const raster &gray);
// Bilinear resize of the centre crop that has the target's aspect ratio.
raster fit(const raster &src, uint32_t width, uint32_t height);
// Four photographs (repeated when fewer) in a 2x2 mosaic, each fitted to a
// quadrant, plus light deterministic noise like a camera sensor's.
raster mosaic(const std::vector<raster> &photos, uint32_t width, uint32_t height);
// Synthetic photo-like content: smooth shading, textured regions at several
// scales, hard-edged shapes and noise; deterministic.
raster generated(uint32_t width, uint32_t height, uint32_t seed);
double psnr(const raster &a, const raster &b);
bool write_file(const std::string &path, const void *data, size_t size);

// ---- codec_ours.cpp: the library ----
struct ours_decode_options {
  int scale_denominator = 1;  // 1, 2, 4 or 8
  bool fast = false;          // ifast inverse DCT, no fancy upsampling
  int32_t memory_budget = 0;  // bytes for buffers; 0 keeps the library's default
  // A region (width 0: the whole image): rows above it skipped, columns cut
  // to it, the cycle abandoned after its last row, as a region viewer does.
  uint32_t crop_x = 0, crop_y = 0, crop_width = 0, crop_height = 0;
  bool rgba = false;  // colour files to RGBA (4 bytes a pixel) rather than RGB
};
int32_t ours_default_memory_budget();
enum class ours_encode_mode { standard, optimized, progressive };
struct ours_encode_options {
  int quality = 75;
  int luma_h = 2, luma_v = 2;  // chroma 1x1
  ours_encode_mode mode = ours_encode_mode::standard;
  // Optimized tables also for the standard and progressive modes.
  bool optimize = false;
  // Called after the settings above, before jpeg_start_compress: other
  // tables, library opt-ins.
  std::function<void(jpeg_compressor *)> configure;
};
// Three planes (Y, Cb, Cr) of 4:2:0 data, each its own width and height.
struct planes {
  uint32_t width[3] = {0, 0, 0}, height[3] = {0, 0, 0};
  bytes data[3];
};
// A decoder bound to one file: decode() runs the whole call sequence into
// an output buffer the object keeps between runs.
class ours_decoder {
 public:
  ours_decoder(const bytes *jpeg, ours_decode_options options);
  void decode();
  const raster &output() const { return out_; }
  void release() { out_ = raster(); rows_.clear(); }

 private:
  const bytes *jpeg_;
  ours_decode_options options_;
  raster out_;
  std::vector<uint8_t *> rows_;
};
// A 4-component image is taken as RGBA (alpha ignored).
bytes ours_encode(const raster &img, const ours_encode_options &o, bytes *reuse = nullptr);
// 4:2:0 planes the caller made (raw data in); settings as ours_encode's.
bytes ours_encode_planes(const planes &p, uint32_t width, uint32_t height,
                         const ours_encode_options &o);
bool ours_decode_to(const bytes &jpeg, raster *out);  // default settings
// The coefficients of `jpeg` written again with optimized tables.
bytes ours_reoptimize(const bytes &jpeg);
// Lossless transcoding; false when the library lacks those calls.
bool ours_transcoding_available();
bool ours_transform_available();
bytes ours_to_progressive(const bytes &jpeg, bytes *reuse = nullptr);
bytes ours_rotate_90(const bytes &jpeg, bytes *reuse = nullptr);

// ---- codec_stb.cpp: stb's decoder and writer ----
// Decodes to the file's own component count; returns the pixel count.
size_t stb_decode(const bytes &jpeg, raster *keep = nullptr);
bytes stb_encode(const raster &img, int quality, bytes *reuse = nullptr);
bool stb_decode_to(const bytes &jpeg, raster *out);

// ---- codec_ffmpeg.cpp: FFmpeg's mjpeg codec and swscale ----
struct ffmpeg_state;
struct ffmpeg_deleter {
  void operator()(ffmpeg_state *s) const;
};
using ffmpeg_handle = std::unique_ptr<ffmpeg_state, ffmpeg_deleter>;
std::string ffmpeg_version();
// lowres 0..3 decodes at 1/1, 1/2, 1/4, 1/8; rgb converts the planes to
// interleaved RGB (or RGBA with rgba; grey is left as it is) with swscale
// afterwards.
ffmpeg_handle ffmpeg_decoder(const bytes &jpeg, int lowres, bool rgb, bool fast,
                             bool rgba = false);
void ffmpeg_decode(ffmpeg_state *s);
const raster &ffmpeg_rgb(const ffmpeg_state *s);  // after a decode with rgb
// Encoder of 4:2:0 (or greyscale) input at a fixed quantizer scale 1..31;
// with rgb the RGB (or RGBA, for a 4-component image) to YCbCr conversion
// is part of each run.
ffmpeg_handle ffmpeg_encoder(const raster &img, int qscale, bool optimal_huffman, bool rgb,
                             int chroma_format = 420);
void ffmpeg_encode(ffmpeg_state *s);
const bytes &ffmpeg_encoded(ffmpeg_state *s);
int ffmpeg_max_lowres();
// The YCbCr planes an encoder made from its input (after construction).
planes ffmpeg_input_planes(const ffmpeg_state *s);
// The encoder's default entropy table choice ("default" or "optimal").
std::string ffmpeg_default_huffman();

// ---- go_peer.cpp: the Go program, driven over a pipe ----
class go_peer {
 public:
  explicit go_peer(const std::string &program);
  ~go_peer();
  bool ok() const { return pid_ > 0; }
  bool load(const std::string &id, const std::string &path);
  bool load_raw(const std::string &id, const std::string &path, const raster &img);
  // Seconds for one call inside the Go process, or a negative value.
  double decode(const std::string &id, bool rgba);
  double encode(const std::string &id, int quality, const std::string &out_path = "");
  const std::string &program() const { return program_; }
  bool set_clock(bool cpu) { return ask(cpu ? "clock cpu" : "clock wall").rfind("ok", 0) == 0; }

 private:
  std::string ask(const std::string &line);
  std::string program_;
  int pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string pending_;
};

// ---- rate_distortion.cpp ----
struct rd_image {
  std::string name;
  raster img;
  bool generated = false;
};
// One of the library's modes in the section.
struct rd_mode {
  std::string name;
  ours_encode_mode mode = ours_encode_mode::standard;
  bool optimize = false;
  // Called with each point's quality after jpeg_set_quality.
  std::function<void(jpeg_compressor *, int quality)> configure;
};
struct rd_settings {
  std::string csv_dir;
  std::vector<rd_mode> modes;  // empty: the library's standard set
  bool stb = true;
  bool curves = true;       // the rate-distortion table of each codec and mode
  bool attribution = true;  // each factor of the gap to FFmpeg alone
};
// Prints the section and writes rd.csv (every point) and rd-bd.csv.
int rate_distortion(const std::vector<rd_image> &images, const rd_settings &s);


}  // namespace bench

#endif
