// The server side of a WebSocket (RFC 6455) on a connected, blocking TCP
// socket, for one thread that alone reads and writes it: the opening
// handshake, reading one message with a wait limit, and writing frames.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kovra::platform::ws {

// Largest message read from a client.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{64} << 20;

struct HandshakeRequest {
  std::string path;
  std::string host;
  std::optional<std::string> origin;
};

// Reads the upgrade request (up to its blank line) and answers 101 Switching
// Protocols. `accept` may refuse the request (answered 403). A request that is
// no valid upgrade is answered 400. Fails with the reason.
Result<HandshakeRequest> server_handshake(int fd, bool (*accept)(const HandshakeRequest&) = nullptr);

// An Origin of another site than the Host it was sent to.
bool origin_is_foreign(const HandshakeRequest& req);

enum class FrameKind : uint8_t { Text, Binary, Ping, Pong, Close };

struct Frame {
  FrameKind kind = FrameKind::Text;
  std::string payload;
  std::optional<uint16_t> close_code;  // Close only
};

enum class ReadState : uint8_t { Frame, Timeout, Failed };

struct ReadOutcome {
  ReadState state = ReadState::Timeout;
  Frame frame;
};

class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}

  // Waits at most `wait_ms` for the start of a frame; once one has begun the
  // rest is read with the socket's own limits. A ping is answered with a pong
  // before it is returned. Fragments are joined into one message.
  ReadOutcome read(int wait_ms);

  Status write_text(std::string_view text) { return write_frame(0x1, text); }
  Status write_binary(std::string_view bytes) { return write_frame(0x2, bytes); }
  Status write_ping() { return write_frame(0x9, {}); }
  Status write_close(uint16_t code);

  bool closed() const { return closed_; }

  // Largest message read from now on (at most kMaxMessageBytes); a longer one
  // fails the read and closes the connection.
  void set_message_limit(std::size_t bytes) { max_message_ = std::min(bytes, kMaxMessageBytes); }

 private:
  Status write_frame(uint8_t opcode, std::string_view payload);
  Result<Frame> read_frame_body(bool& fin, uint8_t& opcode);

  int fd_;
  bool closed_ = false;
  std::size_t max_message_ = kMaxMessageBytes;
  std::string partial_;  // a fragmented message being joined
  std::optional<FrameKind> partial_kind_;
};

}  // namespace kovra::platform::ws
