// A TCP connection to a port on 127.0.0.1 read with short waits, for loops
// that check a stop condition between reads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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

  // SO_SNDTIMEO; a failure is ignored.
  void set_send_limit(std::chrono::milliseconds limit);

  enum class ReadState : uint8_t { Bytes, TimedOut, Ended, Failed };
  struct ReadOutcome {
    ReadState state = ReadState::Failed;
    std::size_t size = 0;
  };
  // One receive of at most `capacity` bytes, waiting at most `wait`.
  ReadOutcome read(char* buffer, std::size_t capacity, std::chrono::milliseconds wait);
  // All of `bytes`; fails when the peer takes in nothing for `stall_limit`,
  // or when `cancelled` answers true, which is asked each time a send waited
  // the send limit.
  Status write_all(std::string_view bytes, std::chrono::milliseconds stall_limit,
                   const std::function<bool()>& cancelled);
  // Both directions; a failure is ignored.
  void shutdown_both();
  // What is still unsent is dropped at the close, which resets the
  // connection instead of waiting for the peer to take it in.
  void reset_on_close();

 private:
  explicit LoopbackStream(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace kovra::platform
