// Turns the capture thread's pictures into H.264 or JPEG frames and keeps
// the newest one for the pump.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/h264_encoder.hpp"
#include "platform/x11_capture.hpp"
#include "remote/session_record.hpp"

namespace kovra::remote {

using Picture = platform::x11::Picture;

// Owned by the capture thread; a new one for each capture engine.
struct EncoderState {
  std::optional<platform::H264Encoder> transform;
  uint32_t width = 0;  // the size the transform was made for
  uint32_t height = 0;
  bool h264Off = false;         // H.264 failed: JPEG for the rest of the engine
  bool codecAnnounced = false;  // "h264" sent and not withdrawn
};

// What the encoder needs of the session, as the capture thread holds it.
struct EncoderInputs {
  Guarded<QualityState>& quality;
  LatestFrame& latestFrame;
  Counters& counters;
  std::atomic<bool>& needKey;
  std::atomic<bool>& h264;
  const TextSink& control;
};

enum class EncodeOutcome : uint8_t {
  Done,     // encoded, or nothing to send for it
  Deferred  // the pump has not taken the last H.264 frame: offer the picture again
};

EncodeOutcome remote_frame_encoder(Picture picture, EncoderInputs in, uint64_t& lastJpegHash, EncoderState& state);

// The picture with its longer side at most `maxSide` (0: unchanged).
Picture scale_to_max_side(Picture picture, uint32_t maxSide);

// FNV-1a over the picture's whole 8-byte little-endian words.
uint64_t picture_hash(std::span<const uint8_t> bytes);

// A JPEG file of a B, G, R, A picture, or the failure text.
Result<std::string> compress_jpeg(const Picture& picture, float quality);

std::string codec_msg_h264(std::string_view avcc);
std::string codec_msg_jpeg();

}  // namespace kovra::remote
