#include "remote/encoder.hpp"

#include <fmt/format.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#include <stb/stb_image_resize.h>

#include "core/base64.hpp"
#include "remote/avcc.hpp"

namespace kovra::remote {

std::string codec_msg_h264(std::string_view avcc) {
  return nlohmann::json{{"type", "remoteCodec"}, {"codec", "h264"}, {"avcc", base64::encode(avcc)}}.dump();
}

std::string codec_msg_jpeg() {
  return nlohmann::json{{"type", "remoteCodec"}, {"codec", "jpeg"}}.dump();
}

uint64_t picture_hash(std::span<const uint8_t> bytes) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    uint64_t word = 0;
    for (int b = 7; b >= 0; --b) word = word << 8 | bytes[i + b];
    h ^= word;
    h *= 0x100000001b3ULL;
  }
  return h;
}

Picture scale_to_max_side(Picture p, uint32_t maxSide) {
  const uint32_t longer = std::max(p.width, p.height);
  if (maxSide == 0 || maxSide >= longer) return p;
  const float r = static_cast<float>(maxSide) / static_cast<float>(longer);
  Picture out;
  out.width = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(r * p.width)));
  out.height = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(r * p.height)));
  out.bgra.resize(static_cast<size_t>(out.width) * out.height * 4);
  stbir_resize_uint8_generic(p.bgra.data(), static_cast<int>(p.width), static_cast<int>(p.height), 0, out.bgra.data(),
                             static_cast<int>(out.width), static_cast<int>(out.height), 0, 4, 3, 0, STBIR_EDGE_CLAMP,
                             STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR, nullptr);
  return out;
}

Result<std::string> compress_jpeg(const Picture& p, float quality) {
  tjhandle tj = tjInitCompress();
  if (!tj) return fail("JPEG 压缩器创建失败");
  int q = std::isnan(quality) ? 0 : static_cast<int>(std::clamp(quality, 1.0f, 100.0f));
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  int rc = tjCompress2(tj, p.bgra.data(), static_cast<int>(p.width), 0, static_cast<int>(p.height), TJPF_BGRA, &buf,
                       &size, TJSAMP_420, q, 0);
  std::string out;
  std::string error = rc == 0 ? "" : tjGetErrorStr2(tj);
  if (rc == 0) out.assign(reinterpret_cast<char*>(buf), size);
  tjFree(buf);
  tjDestroy(tj);
  if (rc != 0) return fail("JPEG 压缩失败: " + error);
  return out;
}

namespace {

void release_transform(EncoderState& s) {
  s.transform.reset();
  s.width = s.height = 0;
}

// A new transform for the size, announced with its record and a key frame.
Status make_transform(EncoderState& s, uint32_t width, uint32_t height, const TextSink& control) {
  const int64_t bit_rate = std::clamp<int64_t>(int64_t{width} * height * 2, 800000, 6000000);
  auto encoder = KOVRA_TRY(platform::H264Encoder::create(width, height, bit_rate));
  auto avcc = KOVRA_TRY(avcc_from_parameter_sets(encoder.extradata()));
  (void)control(codec_msg_h264(avcc));
  encoder.force_key_frame();
  s.transform = std::move(encoder);
  s.width = width;
  s.height = height;
  s.codecAnnounced = true;
  return {};
}

void store(EncoderInputs& in, EncodedFrame frame) {
  frame.seq = next_frame_seq();
  // A lost H.264 frame breaks the phone's reference chain: restart it.
  if (in.latestFrame.store(std::move(frame))) in.needKey = true;
  in.counters.stored.fetch_add(1);
}

void jpeg_path(Picture picture, EncoderInputs& in, uint64_t& lastJpegHash, uint32_t maxSide, float quality) {
  const uint64_t hash = picture_hash(picture.bgra);
  // A new link or a key request wants a picture even when nothing changed.
  const bool wanted = in.needKey.exchange(false);
  if (hash == lastJpegHash && !wanted) return;
  Picture scaled = scale_to_max_side(std::move(picture), maxSide);
  auto jpeg = compress_jpeg(scaled, quality);
  if (!jpeg) return;
  store(in, EncodedFrame{std::move(*jpeg), 0, static_cast<uint16_t>(std::min<uint32_t>(scaled.width, 0xFFFF)),
                         static_cast<uint16_t>(std::min<uint32_t>(scaled.height, 0xFFFF)), false, false});
  lastJpegHash = hash;
}

void give_up_h264(EncoderState& s, EncoderInputs& in, const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  s.h264Off = true;
  release_transform(s);
  s.codecAnnounced = false;
  (void)in.control(codec_msg_jpeg());
}

}  // namespace

EncodeOutcome remote_frame_encoder(Picture picture, EncoderInputs in, uint64_t& lastJpegHash, EncoderState& s) {
  uint32_t maxSide = 0;
  float quality = 0;
  {
    std::lock_guard lock(in.quality.mu);
    maxSide = in.quality.value.maxSide;
    quality = in.quality.value.jpegQuality;
  }
  const bool wanted = in.h264.load() && !s.h264Off;
  if (!wanted && s.transform) {
    release_transform(s);
    if (std::exchange(s.codecAnnounced, false)) (void)in.control(codec_msg_jpeg());
  }
  if (!wanted) {
    jpeg_path(std::move(picture), in, lastJpegHash, maxSide, quality);
    return EncodeOutcome::Done;
  }
  if (in.latestFrame.holds_frame()) return EncodeOutcome::Deferred;
  Picture scaled = scale_to_max_side(picture, maxSide);
  const uint32_t w = scaled.width & ~1u, h = scaled.height & ~1u;
  if (w != scaled.width || h != scaled.height) {
    std::vector<uint8_t> cut(static_cast<size_t>(w) * h * 4);
    for (uint32_t y = 0; w > 0 && y < h; ++y)
      std::memcpy(cut.data() + static_cast<size_t>(y) * w * 4,
                  scaled.bgra.data() + static_cast<size_t>(y) * scaled.width * 4, static_cast<size_t>(w) * 4);
    scaled = Picture{std::move(cut), w, h};
  }
  if (!s.transform || w != s.width || h != s.height) {
    if (auto made = make_transform(s, w, h, in.control); !made) {
      give_up_h264(s, in, fmt::format("H.264 编码器创建失败（{}），回退 JPEG", made.error()));
      jpeg_path(std::move(picture), in, lastJpegHash, maxSide, quality);
      return EncodeOutcome::Done;
    }
  }
  if (in.needKey.exchange(false)) s.transform->force_key_frame();
  auto encoded = s.transform->encode(scaled.bgra);
  Result<std::string> unit = fail("");
  if (encoded && *encoded) unit = annexb_to_avcc((*encoded)->data);
  if (!encoded || (*encoded && !unit)) {
    give_up_h264(s, in, fmt::format("H.264 编码失败（{}），回退 JPEG", encoded ? unit.error() : encoded.error()));
    jpeg_path(std::move(picture), in, lastJpegHash, maxSide, quality);
    return EncodeOutcome::Done;
  }
  if (*encoded)
    store(in, EncodedFrame{std::move(*unit), 0, static_cast<uint16_t>(std::min<uint32_t>(w, 0xFFFF)),
                           static_cast<uint16_t>(std::min<uint32_t>(h, 0xFFFF)), true, (*encoded)->key});
  return EncodeOutcome::Done;
}

}  // namespace kovra::remote
