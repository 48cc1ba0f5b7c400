// FFmpeg's own mjpeg decoder and encoder (libavcodec) and its converter
// (libswscale), from the minimal static build bench/setup.sh makes.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <cstring>
#include <stdexcept>

#include "bench.h"

namespace bench {

// Per-handle state shared by the decode and encode paths: the codec context, frame, packet and
// swscale context live for the handle's lifetime and are reused by every run, so repeated runs
// time only the codec work.
struct ffmpeg_state {
  AVCodecContext *ctx = nullptr;
  AVFrame *frame = nullptr;
  AVPacket *packet = nullptr;
  SwsContext *sws = nullptr;
  // When decoding, this converts each decoded frame to packed pixels. When encoding, it makes
  // every run convert `source` into `frame` again instead of reusing the planes built once by the
  // constructor.
  bool rgb = false;
  bool rgba = false;  // decoding: to RGBA rather than RGB
  int sws_flags = SWS_BILINEAR;
  // Decoding: the padded input and the RGB output.
  bytes input;
  raster rgb_out;
  // Encoding: the RGB input, converted into `frame` by each run when rgb.
  const raster *source = nullptr;
  bytes encoded;
  // Incremented by each encode run, so the encoder sees strictly increasing timestamps: 0, 1, 2
  // and so on.
  int64_t pts = 0;
};

// Releases the swscale context, packet, frame and codec context before the state itself, and also
// handles a state left partly built when die() throws during setup.
void ffmpeg_deleter::operator()(ffmpeg_state *s) const {
  if (s == nullptr) return;
  sws_freeContext(s->sws);
  av_packet_free(&s->packet);
  av_frame_free(&s->frame);
  avcodec_free_context(&s->ctx);
  delete s;
}

namespace {
[[noreturn]] void die(const char *what) { throw std::runtime_error(std::string("ffmpeg: ") + what); }

// Lowers libav logging to errors only, once per process, so benchmark output is not mixed with
// codec chatter.
void quiet() {
  static bool done = false;
  if (!done) av_log_set_level(AV_LOG_ERROR);
  done = true;
}
}  // namespace

std::string ffmpeg_version() { return av_version_info(); }

// Returns 0 when no mjpeg decoder is present, so callers can loop over lowres values from 0 up to
// this bound.
int ffmpeg_max_lowres() {
  const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
  return codec != nullptr ? codec->max_lowres : 0;
}

ffmpeg_handle ffmpeg_decoder(const bytes &jpeg, int lowres, bool rgb, bool fast, bool rgba) {
  quiet();
  ffmpeg_handle s(new ffmpeg_state);
  const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
  if (codec == nullptr) die("no mjpeg decoder");
  s->ctx = avcodec_alloc_context3(codec);
  // A single thread keeps the timings comparable with single-threaded codecs.
  s->ctx->thread_count = 1;
  s->ctx->lowres = lowres;
  if (avcodec_open2(s->ctx, codec, nullptr) < 0) die("cannot open the decoder");
  s->frame = av_frame_alloc();
  s->packet = av_packet_alloc();
  // libavcodec may read past the end of the packet, so the copy is followed by
  // AV_INPUT_BUFFER_PADDING_SIZE zero bytes. The packet size below still counts only the real JPEG
  // bytes.
  s->input.assign(jpeg.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  std::memcpy(s->input.data(), jpeg.data(), jpeg.size());
  // The packet points into `input` without owning it, so the same packet is resent on every decode
  // run.
  s->packet->data = s->input.data();
  s->packet->size = int(jpeg.size());
  // RGBA output implies conversion, so `rgb` is set when either flag is true.
  s->rgb = rgb || rgba;
  s->rgba = rgba;
  s->sws_flags = fast ? SWS_FAST_BILINEAR : SWS_BILINEAR;
  return s;
}

void ffmpeg_decode(ffmpeg_state *s) {
  // Drops the previous run's frame before receiving a new one into it.
  av_frame_unref(s->frame);
  if (avcodec_send_packet(s->ctx, s->packet) < 0) die("send_packet");
  if (avcodec_receive_frame(s->ctx, s->frame) < 0) die("receive_frame");
  // Grayscale frames and runs with rgb off return without conversion, and `rgb_out` keeps whatever
  // it held before.
  if (!s->rgb || s->frame->format == AV_PIX_FMT_GRAY8) return;
  const int w = s->frame->width, h = s->frame->height;
  // Reuses the cached context while size, format and flags stay the same, so conversion setup is
  // paid once.
  s->sws = sws_getCachedContext(s->sws, w, h, AVPixelFormat(s->frame->format), w, h,
                                s->rgba ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24, s->sws_flags,
                                nullptr, nullptr, nullptr);
  if (s->sws == nullptr) die("no swscale context");
  const int n = s->rgba ? 4 : 3;
  // The buffer is only reallocated when the dimensions change. For example, 640x480 RGBA needs
  // 640*480*4 = 1228800 bytes with a row stride of 2560.
  if (s->rgb_out.width != uint32_t(w) || s->rgb_out.height != uint32_t(h)) {
    s->rgb_out.width = uint32_t(w);
    s->rgb_out.height = uint32_t(h);
    s->rgb_out.components = n;
    s->rgb_out.pixels.resize(size_t(w) * size_t(h) * size_t(n));
  }
  uint8_t *dst[4] = {s->rgb_out.pixels.data(), nullptr, nullptr, nullptr};
  int dst_stride[4] = {w * n, 0, 0, 0};
  sws_scale(s->sws, s->frame->data, s->frame->linesize, 0, h, dst, dst_stride);
}

const raster &ffmpeg_rgb(const ffmpeg_state *s) { return s->rgb_out; }

ffmpeg_handle ffmpeg_encoder(const raster &img, int qscale, bool optimal_huffman, bool rgb,
                             int chroma_format) {
  quiet();
  ffmpeg_handle s(new ffmpeg_state);
  const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  if (codec == nullptr) die("no mjpeg encoder");
  // Any value other than 444, 422 or 400, such as 411, falls back to 4:2:0.
  AVPixelFormat format = chroma_format == 444   ? AV_PIX_FMT_YUVJ444P
                         : chroma_format == 422 ? AV_PIX_FMT_YUVJ422P
                         : chroma_format == 400 ? AV_PIX_FMT_GRAY8
                                                : AV_PIX_FMT_YUVJ420P;
  bool supported = false;
  for (const AVPixelFormat *f = codec->pix_fmts; f != nullptr && *f != AV_PIX_FMT_NONE; f++)
    supported = supported || *f == format;
  // Returns an empty handle instead of throwing when the encoder does not list this pixel format.
  if (!supported) return nullptr;
  s->ctx = avcodec_alloc_context3(codec);
  s->ctx->width = int(img.width);
  s->ctx->height = int(img.height);
  s->ctx->pix_fmt = format;
  s->ctx->time_base = AVRational{1, 25};
  s->ctx->thread_count = 1;
  s->ctx->flags |= AV_CODEC_FLAG_QSCALE;
  // Fixed-quality mode: qscale is scaled to lambda, so qscale 2 becomes 2 * FF_QP2LAMBDA (118) =
  // 236.
  s->ctx->global_quality = qscale * FF_QP2LAMBDA;
  s->ctx->qmin = 1;
  s->ctx->qmax = 31;
  av_opt_set(s->ctx->priv_data, "huffman", optimal_huffman ? "optimal" : "default", 0);
  if (avcodec_open2(s->ctx, codec, nullptr) < 0) die("cannot open the encoder");
  s->frame = av_frame_alloc();
  s->frame->format = format;
  s->frame->width = int(img.width);
  s->frame->height = int(img.height);
  if (av_frame_get_buffer(s->frame, 0) < 0) die("frame buffer");
  s->packet = av_packet_alloc();
  // Only a pointer is kept, so `img` must outlive the handle whenever `rgb` is set.
  s->source = &img;
  s->rgb = rgb;
  s->sws = sws_getContext(int(img.width), int(img.height),
                          img.components == 1   ? AV_PIX_FMT_GRAY8
                          : img.components == 4 ? AV_PIX_FMT_RGBA
                                                : AV_PIX_FMT_RGB24,
                          int(img.width), int(img.height), format, SWS_BILINEAR, nullptr,
                          nullptr, nullptr);
  if (s->sws == nullptr) die("no swscale context");
  // The native run starts from planes made once, here.
  const uint8_t *src[4] = {img.pixels.data(), nullptr, nullptr, nullptr};
  int src_stride[4] = {int(img.width) * img.components, 0, 0, 0};
  sws_scale(s->sws, src, src_stride, 0, int(img.height), s->frame->data, s->frame->linesize);
  return s;
}

void ffmpeg_encode(ffmpeg_state *s) {
  if (s->rgb) {
    // The encoder may still hold a reference to the frame buffer, so writing into it first
    // requires a buffer that is not shared.
    if (av_frame_make_writable(s->frame) < 0) die("frame not writable");
    const uint8_t *src[4] = {s->source->pixels.data(), nullptr, nullptr, nullptr};
    int src_stride[4] = {int(s->source->width) * s->source->components, 0, 0, 0};
    sws_scale(s->sws, src, src_stride, 0, int(s->source->height), s->frame->data,
              s->frame->linesize);
  }
  s->frame->pts = s->pts++;
  s->frame->quality = s->ctx->global_quality;
  // Each run is sent as an intra picture, with the fixed quality copied onto the frame.
  s->frame->pict_type = AV_PICTURE_TYPE_I;
  av_packet_unref(s->packet);
  if (avcodec_send_frame(s->ctx, s->frame) < 0) die("send_frame");
  if (avcodec_receive_packet(s->ctx, s->packet) < 0) die("receive_packet");
}

// Copies three planes without row padding. Chroma sizes are rounded up to half, as in 4:2:0, so a
// width of 641 gives chroma planes 321 wide.
planes ffmpeg_input_planes(const ffmpeg_state *s) {
  planes p;
  const int w = s->frame->width, h = s->frame->height;
  for (int k = 0; k < 3; k++) {
    p.width[k] = uint32_t(k == 0 ? w : (w + 1) / 2);
    p.height[k] = uint32_t(k == 0 ? h : (h + 1) / 2);
    p.data[k].resize(size_t(p.width[k]) * p.height[k]);
    for (uint32_t y = 0; y < p.height[k]; y++)
      std::memcpy(p.data[k].data() + size_t(y) * p.width[k],
                  s->frame->data[k] + size_t(y) * size_t(s->frame->linesize[k]), p.width[k]);
  }
  return p;
}

std::string ffmpeg_default_huffman() {
  const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  // Returns an empty string when there is no encoder or the option cannot be read.
  if (codec == nullptr) return "";
  AVCodecContext *ctx = avcodec_alloc_context3(codec);
  uint8_t *value = nullptr;
  std::string out;
  if (av_opt_get(ctx->priv_data, "huffman", 0, &value) >= 0 && value != nullptr) out = (char *)value;
  av_free(value);
  avcodec_free_context(&ctx);
  return out;
}

// Copies the last packet each call; the returned reference changes on the next call for this
// handle.
const bytes &ffmpeg_encoded(ffmpeg_state *s) {
  s->encoded.assign(s->packet->data, s->packet->data + s->packet->size);
  return s->encoded;
}

}  // namespace bench
