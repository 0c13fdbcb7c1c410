// H.264 through libavcodec's libx264: low latency, one packet per picture,
// constant 30 frames a second. Extradata and packets are Annex-B.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/result.hpp"

namespace kovra::platform {

class H264Encoder {
 public:
  // An encoder for B, G, R, A pictures of the given even size.
  static Result<H264Encoder> create(uint32_t width, uint32_t height, int64_t bit_rate);
  H264Encoder(H264Encoder&&) noexcept;
  H264Encoder& operator=(H264Encoder&&) noexcept;
  ~H264Encoder();

  // The sequence and picture parameter sets, with start codes.
  const std::string& extradata() const;
  // The next picture becomes a key frame.
  void force_key_frame();

  struct Packet {
    std::string data;  // with start codes
    bool key = false;
  };
  // Encodes one picture of width × height × 4 bytes; nothing when the
  // encoder gave no packet for it.
  Result<std::optional<Packet>> encode(std::span<const uint8_t> bgra);

  struct Impl;

 private:
  explicit H264Encoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The text of a libavcodec error code.
std::string av_error_text(int code);

}  // namespace kovra::platform
