// A TCP connection to a port on 127.0.0.1 read with a short receive limit,
// for loops that check a stop condition between reads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/result.hpp"

namespace kovra::platform {

class LoopbackStream {
 public:
  // Connects within `timeout`.
  static Result<LoopbackStream> connect(uint16_t port, std::chrono::milliseconds timeout);

  LoopbackStream(LoopbackStream&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  LoopbackStream& operator=(LoopbackStream&&) = delete;
  ~LoopbackStream();

  // SO_RCVTIMEO and SO_SNDTIMEO; a failure is ignored.
  void set_receive_limit(std::chrono::milliseconds limit);
  void set_send_limit(std::chrono::milliseconds limit);

  enum class ReadState : uint8_t { Bytes, TimedOut, Ended, Failed };
  struct ReadOutcome {
    ReadState state = ReadState::Failed;
    std::size_t size = 0;
  };
  // One receive of at most `capacity` bytes, waiting at most the receive limit.
  ReadOutcome read(char* buffer, std::size_t capacity);
  // All of `bytes`; fails when the peer takes in nothing for the send limit.
  Status write_all(std::string_view bytes);
  // Both directions; a failure is ignored.
  void shutdown_both();

 private:
  explicit LoopbackStream(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace kovra::platform
