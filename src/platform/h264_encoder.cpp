/*
 * Turns BGRA pictures into H.264 packets with libx264, reaching the FFmpeg libraries through a
 * table of function pointers filled at run time. The table is loaded once by the first call that
 * needs it, and create checks it before building anything, so the later methods use it unchecked.
 * Each encode copies the picture, converts it to YUV 4:2:0 in one reused frame, sends that frame
 * and asks for one packet. The frame, packet, picture counter and key request are shared between
 * calls without a lock, so calls on one encoder must not overlap.
 */
#include "platform/h264_encoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/dynlib.hpp"

namespace kovra::platform {

namespace {

// libavcodec pulls in image loaders of the toolkit (librsvg, gdk-pixbuf):
// loaded on first use, so that the helper modes of the application library
// never map them.
struct AvApi {
  decltype(&avcodec_find_encoder_by_name) find_encoder_by_name;
  decltype(&avcodec_alloc_context3) alloc_context3;
  decltype(&avcodec_open2) open2;
  decltype(&avcodec_free_context) free_context;
  decltype(&avcodec_send_frame) send_frame;
  decltype(&avcodec_receive_packet) receive_packet;
  decltype(&av_packet_alloc) packet_alloc;
  decltype(&av_packet_free) packet_free;
  decltype(&av_packet_unref) packet_unref;
  decltype(&av_frame_alloc) frame_alloc;
  decltype(&av_frame_free) frame_free;
  decltype(&av_frame_get_buffer) frame_get_buffer;
  decltype(&av_frame_make_writable) frame_make_writable;
  decltype(&av_opt_set) opt_set;
  decltype(&av_strerror) strerror;
  decltype(&sws_getContext) sws_get_context;
  decltype(&::sws_scale) scale;
  decltype(&sws_freeContext) sws_free_context;
};

// Uses the major version of the headers compiled against. The code reads and writes struct fields
// directly, and their layout may change between majors, so a library of another major must not be
// loaded.
#define KOVRA_AV_LIB(name, major) "lib" name ".so." AV_STRINGIFY(major)

// F is deduced from the slot, whose type comes from the library's own declaration. A slot paired
// with the wrong symbol name would still compile, so the two must be kept matching by hand.
template <class F>
Status bind(F& slot, const char* library, const char* symbol) {
  slot = reinterpret_cast<F>(KOVRA_TRY(load_symbol(library, symbol)));
  return {};
}

Result<AvApi> load_api() {
  const char* codec = KOVRA_AV_LIB("avcodec", LIBAVCODEC_VERSION_MAJOR);
  const char* util = KOVRA_AV_LIB("avutil", LIBAVUTIL_VERSION_MAJOR);
  const char* scale = KOVRA_AV_LIB("swscale", LIBSWSCALE_VERSION_MAJOR);
  AvApi a{};
  KOVRA_TRY(bind(a.find_encoder_by_name, codec, "avcodec_find_encoder_by_name"));
  KOVRA_TRY(bind(a.alloc_context3, codec, "avcodec_alloc_context3"));
  KOVRA_TRY(bind(a.open2, codec, "avcodec_open2"));
  KOVRA_TRY(bind(a.free_context, codec, "avcodec_free_context"));
  KOVRA_TRY(bind(a.send_frame, codec, "avcodec_send_frame"));
  KOVRA_TRY(bind(a.receive_packet, codec, "avcodec_receive_packet"));
  KOVRA_TRY(bind(a.packet_alloc, codec, "av_packet_alloc"));
  KOVRA_TRY(bind(a.packet_free, codec, "av_packet_free"));
  KOVRA_TRY(bind(a.packet_unref, codec, "av_packet_unref"));
  KOVRA_TRY(bind(a.frame_alloc, util, "av_frame_alloc"));
  KOVRA_TRY(bind(a.frame_free, util, "av_frame_free"));
  KOVRA_TRY(bind(a.frame_get_buffer, util, "av_frame_get_buffer"));
  KOVRA_TRY(bind(a.frame_make_writable, util, "av_frame_make_writable"));
  KOVRA_TRY(bind(a.opt_set, util, "av_opt_set"));
  KOVRA_TRY(bind(a.strerror, util, "av_strerror"));
  KOVRA_TRY(bind(a.sws_get_context, scale, "sws_getContext"));
  KOVRA_TRY(bind(a.scale, scale, "sws_scale"));
  KOVRA_TRY(bind(a.sws_free_context, scale, "sws_freeContext"));
  return a;
}

// The static is initialised once even when threads race for it, and a failed load is kept as well,
// so it is not tried again. The object is never deleted, which leaves the table usable by encoders
// destroyed during process exit.
const Result<AvApi>& api() {
  static const Result<AvApi>& loaded = *new Result<AvApi>(load_api());
  return loaded;
}

}  // namespace

std::string av_error_text(int code) {
  // Without the libraries there is no av_strerror to ask, so the bare number is given.
  if (!api()) return fmt::format("error {}", code);
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  api()->strerror(code, buf, sizeof buf);
  return buf;
}

struct H264Encoder::Impl {
  AVCodecContext* ctx = nullptr;
  SwsContext* sws = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  std::string extradata;
  // Kept between calls so that its memory is reused for each picture.
  std::vector<uint8_t> input;
  // Counts pictures in units of time_base: picture 90 stands at 90/30 = 3 seconds.
  int64_t pts = 0;
  bool key_next = false;

  // Also runs for an encoder that create gave up on halfway: these free functions accept members
  // that are still null. The table is present because create makes an Impl only after api()
  // succeeded.
  ~Impl() {
    const AvApi& av = *api();
    av.packet_free(&packet);
    av.frame_free(&frame);
    av.sws_free_context(sws);
    av.free_context(&ctx);
  }
};

H264Encoder::H264Encoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// A moved-from encoder has a null impl_; it may be destroyed or assigned to, but its other methods
// would dereference null.
H264Encoder::H264Encoder(H264Encoder&&) noexcept = default;
H264Encoder& H264Encoder::operator=(H264Encoder&&) noexcept = default;
H264Encoder::~H264Encoder() = default;

Result<H264Encoder> H264Encoder::create(uint32_t width, uint32_t height, int64_t bit_rate) {
  // 4:2:0 stores one chroma sample for each 2 × 2 block of pixels, so 1280x720 is accepted and
  // 1281x720 refused.
  if (width == 0 || height == 0 || width % 2 || height % 2)
    return fail(fmt::format("H.264 要求非零偶数尺寸，收到 {}x{}", width, height));
  if (!api()) return fail("H.264 编码器不可用（" + api().error() + "）");
  const AvApi& av = *api();
  const AVCodec* codec = av.find_encoder_by_name("libx264");
  if (!codec) return fail("H.264 编码器不可用（缺少 libx264）");
  auto impl = std::make_unique<Impl>();
  impl->ctx = av.alloc_context3(codec);
  if (!impl->ctx) return fail("H.264 编码器创建失败");
  AVCodecContext* c = impl->ctx;
  c->width = static_cast<int>(width);
  c->height = static_cast<int>(height);
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  c->time_base = AVRational{1, 30};
  c->framerate = AVRational{30, 1};
  c->bit_rate = bit_rate;
  // At 30 pictures a second a key frame comes at the latest after 600 / 30 = 20 seconds, unless
  // force_key_frame asks for one sooner.
  c->gop_size = 600;
  c->max_b_frames = 0;
  // Puts the parameter sets in extradata instead of before each key frame, so a decoder needs
  // extradata() before the first packet.
  c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  av.opt_set(c->priv_data, "preset", "veryfast", 0);
  av.opt_set(c->priv_data, "tune", "zerolatency", 0);
  av.opt_set(c->priv_data, "profile", "baseline", 0);
  av.opt_set(c->priv_data, "forced-idr", "1", 0);
  if (int rc = av.open2(c, codec, nullptr); rc < 0) return fail("H.264 编码器打开失败: " + av_error_text(rc));
  if (c->extradata && c->extradata_size > 0)
    impl->extradata.assign(reinterpret_cast<const char*>(c->extradata), static_cast<size_t>(c->extradata_size));
  impl->sws = av.sws_get_context(c->width, c->height, AV_PIX_FMT_BGRA, c->width, c->height, AV_PIX_FMT_YUV420P,
                                 SWS_BILINEAR, nullptr, nullptr, nullptr);
  impl->frame = av.frame_alloc();
  impl->packet = av.packet_alloc();
  if (!impl->sws || !impl->frame || !impl->packet) return fail("H.264 编码器创建失败");
  // av_frame_get_buffer works out the plane sizes from these three fields, so they come first.
  impl->frame->format = c->pix_fmt;
  impl->frame->width = c->width;
  impl->frame->height = c->height;
  if (int rc = av.frame_get_buffer(impl->frame, 0); rc < 0) return fail("帧缓冲分配失败: " + av_error_text(rc));
  return H264Encoder(std::move(impl));
}

const std::string& H264Encoder::extradata() const {
  return impl_->extradata;
}

void H264Encoder::force_key_frame() {
  impl_->key_next = true;
}

Result<std::optional<H264Encoder::Packet>> H264Encoder::encode(std::span<const uint8_t> bgra) {
  Impl& e = *impl_;
  const AvApi& av = *api();
  // The cast comes first so that the product is computed in size_t: 1920 × 1080 × 4 = 8294400.
  const size_t want = static_cast<size_t>(e.ctx->width) * e.ctx->height * 4;
  if (bgra.size() != want) return fail(fmt::format("帧尺寸不符：需 {}，收到 {}", want, bgra.size()));
  // The encoder may still hold a reference to the buffers of the previous picture; this gives the
  // frame its own before they are overwritten.
  if (int rc = av.frame_make_writable(e.frame); rc < 0) return fail("帧缓冲不可写: " + av_error_text(rc));
  // swscale's vector code may read past the last row: a padded copy.
  e.input.resize(bgra.size() + AV_INPUT_BUFFER_PADDING_SIZE);
  std::copy(bgra.begin(), bgra.end(), e.input.begin());
  const uint8_t* src[1] = {e.input.data()};
  // Input rows are packed without gaps, 7680 bytes for a width of 1920. The frame's own linesize
  // may be wider than its rows.
  const int stride[1] = {e.ctx->width * 4};
  av.scale(e.sws, src, stride, 0, e.ctx->height, e.frame->data, e.frame->linesize);
  e.frame->pts = e.pts++;
  // NONE leaves the choice of picture type to the encoder.
  e.frame->pict_type = e.key_next ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  e.key_next = false;
  if (int rc = av.send_frame(e.ctx, e.frame); rc == AVERROR(EAGAIN)) {
    return std::optional<Packet>();
  } else if (rc < 0) {
    return fail("send_frame: " + av_error_text(rc));
  }
  int rc = av.receive_packet(e.ctx, e.packet);
  if (rc == AVERROR(EAGAIN)) return std::optional<Packet>();
  if (rc < 0) return fail("receive_packet: " + av_error_text(rc));
  // Copied out before the unref below, which releases the packet's bytes.
  Packet out{std::string(reinterpret_cast<const char*>(e.packet->data), static_cast<size_t>(e.packet->size)),
             (e.packet->flags & AV_PKT_FLAG_KEY) != 0};
  av.packet_unref(e.packet);
  return std::optional<Packet>(std::move(out));
}

}  // namespace kovra::platform
