/*
 * Speaks the server's side of RFC 6455 on a connected descriptor. server_handshake must come
 * first: it takes the HTTP head off the socket, and not one byte beyond it, so that
 * Connection::read starts exactly at the first frame. The reader joins fragments into whole
 * messages and answers pings and closes itself. A broken rule or failed receive sets closed_,
 * after which reading is over, since the position in the stream can no longer be relied on.
 */
#include "platform/ws_server.hpp"

#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include "core/base64.hpp"
#include "core/sys_error.hpp"
#include "core/text.hpp"
#include "platform/tcp.hpp"

namespace kovra::platform::ws {

namespace {

using tcp::send_all;

constexpr std::size_t kMaxHeadBytes = 16 * 1024;
constexpr int kHeadWaitMs = 10'000;
constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

bool wait_readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    // A hang-up or an error also counts as readable; the receive that follows reports it.
    int n = ::poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

// The peer or this side shut the stream for reading (what is unread stays).
bool stream_ended(int fd) {
  // A zero wait only looks at the present state.
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Fills all `n` bytes or fails; on failure the bytes already taken are gone from the socket, so
// the caller cannot try again.
Status recv_exact(int fd, char* out, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::recv(fd, out, n, 0);
    if (got == 0) return fail("connection closed");
    if (got < 0) {
      if (errno == EINTR) continue;
      // Reached on a non-blocking socket or after its receive limit expired: each stall gets one
      // further wait of up to 10 s.
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_readable(fd, kHeadWaitMs)) continue;
      return fail(last_system_error());
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return {};
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Compares whole items of a comma-separated list, ignoring case: "keep-alive, Upgrade" contains
// "upgrade", while "upgrade-x" does not.
bool has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    if (core::iequals_ascii(trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// The request head, consumed exactly up to its blank line.
Result<std::string> read_head(int fd) {
  std::string buf(kMaxHeadBytes, '\0');
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHeadWaitMs);
  for (;;) {
    // Peeked bytes stay unread, so with half a head waiting this returns at once. Hence the
    // deadline is checked each round and the loop pauses between looks.
    if (std::chrono::steady_clock::now() > deadline || !wait_readable(fd, kHeadWaitMs)) return fail("no request head");
    // Asked before the peek: if the stream had ended by then, the peek sees all that will ever
    // come. Asked afterwards, the last bytes could slip in between and be missed.
    const bool ended = stream_ended(fd);
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_PEEK);
    if (n <= 0) return fail("connection closed");
    std::string_view peeked(buf.data(), static_cast<std::size_t>(n));
    if (auto end = peeked.find("\r\n\r\n"); end != std::string_view::npos) {
      // The 4 covers the blank line's own characters. Frames sent right behind the head stay in
      // the socket.
      std::string head(end + 4, '\0');
      KOVRA_TRY(recv_exact(fd, head.data(), head.size()));
      return head;
    }
    // A full buffer without a blank line can never succeed, as each peek starts at the same byte.
    if (static_cast<std::size_t>(n) >= kMaxHeadBytes) return fail("request head too large");
    // Nothing more can come once the peer or this side had shut the stream.
    if (ended) return fail("connection closed");
    // Wait for more of the head to arrive.
    ::poll(nullptr, 0, 5);
  }
}

// The proof RFC 6455 asks for: SHA-1 over the client's key as sent, not decoded, followed by the
// fixed GUID, in Base64.
std::string accept_key(std::string_view key) {
  std::string joined = std::string(key) + std::string(kGuid);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  return base64::encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// The descriptor stays open; closing it is left to the caller.
void refuse(int fd, std::string_view status) {
  (void)send_all(fd,
                 std::string("HTTP/1.1 ") + std::string(status) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

}  // namespace

bool origin_is_foreign(const HandshakeRequest& req) {
  // A request without an Origin is not counted as foreign.
  if (!req.origin) return false;
  std::string_view origin = *req.origin;
  auto scheme = origin.find("://");
  // This covers the origin "null", which browsers send for pages without one of their own.
  if (scheme == std::string_view::npos) return true;
  std::string_view authority = origin.substr(scheme + 3);
  if (auto slash = authority.find('/'); slash != std::string_view::npos) authority = authority.substr(0, slash);
  return !core::iequals_ascii(authority, req.host);
}

Result<HandshakeRequest> server_handshake(int fd, bool (*accept)(const HandshakeRequest&)) {
  std::string head = KOVRA_TRY(read_head(fd));
  std::string_view rest(head);
  // Always found, since read_head returns only heads that contain a blank line.
  auto line_end = rest.find("\r\n");
  std::string_view request_line = rest.substr(0, line_end);
  rest.remove_prefix(line_end + 2);
  HandshakeRequest req;
  {
    // First and last space: in "GET /a HTTP/1.1" they are at 3 and 6, which leaves the two
    // characters "/a".
    auto sp1 = request_line.find(' ');
    auto sp2 = request_line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 <= sp1 || request_line.substr(0, sp1) != "GET") {
      refuse(fd, "400 Bad Request");
      return fail("not a GET request");
    }
    req.path = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  }
  std::string key, version;
  bool upgrade = false, connection = false;
  while (!rest.empty()) {
    auto end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
    auto colon = line.find(':');
    // Also passes over the empty line that ends the head.
    if (colon == std::string_view::npos) continue;
    std::string_view name = trim(line.substr(0, colon));
    std::string_view value = trim(line.substr(colon + 1));
    // Upgrade and Connection may be spread over several lines, so a match in one of them is
    // enough; for the other fields the last line wins.
    if (core::iequals_ascii(name, "upgrade"))
      upgrade = upgrade || has_token(value, "websocket");
    else if (core::iequals_ascii(name, "connection"))
      connection = connection || has_token(value, "upgrade");
    else if (core::iequals_ascii(name, "sec-websocket-key"))
      key = std::string(value);
    else if (core::iequals_ascii(name, "sec-websocket-version"))
      version = std::string(value);
    else if (core::iequals_ascii(name, "host"))
      req.host = std::string(value);
    else if (core::iequals_ascii(name, "origin"))
      req.origin = std::string(value);
  }
  if (!upgrade || !connection || key.empty() || version != "13") {
    refuse(fd, "400 Bad Request");
    return fail("not a WebSocket upgrade");
  }
  // Asked before the 101 answer, while a refusal can still be sent as plain HTTP. A null `accept`
  // admits every valid upgrade.
  if (accept && !accept(req)) {
    refuse(fd, "403 Forbidden");
    return fail("upgrade refused");
  }
  KOVRA_TRY(send_all(fd,
                     "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Accept: " +
                         accept_key(key) + "\r\n\r\n"));
  return req;
}

// Reads one frame and unmasks it. Only the payload of the result is filled; read() derives the
// kind from `opcode` and from the fragments before it.
Result<Frame> Connection::read_frame_body(bool& fin, uint8_t& opcode) {
  unsigned char h[2];
  KOVRA_TRY(recv_exact(fd_, reinterpret_cast<char*>(h), 2));
  fin = (h[0] & 0x80) != 0;
  opcode = h[0] & 0x0F;
  if ((h[0] & 0x70) != 0) return fail("reserved bits set");
  if ((h[1] & 0x80) == 0) return fail("client frame not masked");
  // Up to 125 is the length itself; 126 and 127 announce 2 or 8 further bytes, highest first.
  // After 126 the bytes 0x01 0x00 mean 256.
  uint64_t len = h[1] & 0x7F;
  if (len == 126) {
    unsigned char b[2];
    KOVRA_TRY(recv_exact(fd_, reinterpret_cast<char*>(b), 2));
    len = (uint64_t{b[0]} << 8) | b[1];
  } else if (len == 127) {
    unsigned char b[8];
    KOVRA_TRY(recv_exact(fd_, reinterpret_cast<char*>(b), 8));
    len = 0;
    for (unsigned char c : b) len = (len << 8) | c;
  }
  if (opcode >= 0x8 && (len > 125 || !fin)) return fail("bad control frame");
  // Checked before anything is allocated. The first test also keeps the sum in the second from
  // wrapping round on a huge 64-bit length. Fragments already held count towards the limit.
  if (len > max_message_ || partial_.size() + len > max_message_) return fail("message too large");
  unsigned char mask[4];
  KOVRA_TRY(recv_exact(fd_, reinterpret_cast<char*>(mask), 4));
  Frame f;
  f.payload.resize(static_cast<std::size_t>(len));
  if (len > 0) KOVRA_TRY(recv_exact(fd_, f.payload.data(), f.payload.size()));
  // The four mask bytes repeat: payload byte 5 is combined with mask byte 1.
  for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ mask[i % 4]);
  return f;
}

// Returns at the first complete message or control frame. Fragments are kept in members, so a
// time-out between two of them loses nothing and the next call goes on collecting.
ReadOutcome Connection::read(int wait_ms) {
  if (closed_) return {ReadState::Failed, {}};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A deadline already passed becomes a wait of 0, which still takes a frame that is there. The
    // limit covers only a frame's first byte; once begun, the frame is read to its end.
    if (!wait_readable(fd_, std::max<int>(0, static_cast<int>(left.count())))) return {ReadState::Timeout, {}};
    bool fin = false;
    uint8_t opcode = 0;
    auto frame = read_frame_body(fin, opcode);
    if (!frame) {
      closed_ = true;
      return {ReadState::Failed, {}};
    }
    switch (opcode) {
      case 0x8: {
        Frame f{FrameKind::Close, {}, std::nullopt};
        // The code comes highest byte first: 0x03 0xE8 is 1000. Without one the answer carries
        // 1000, while the returned close_code stays empty.
        if (frame->payload.size() >= 2)
          f.close_code = static_cast<uint16_t>((static_cast<unsigned char>(frame->payload[0]) << 8) |
                                               static_cast<unsigned char>(frame->payload[1]));
        (void)write_close(f.close_code.value_or(1000));
        closed_ = true;
        return {ReadState::Frame, std::move(f)};
      }
      case 0x9:
        (void)write_frame(0xA, frame->payload);
        // The pong has to be written before this, as the payload is moved away here.
        return {ReadState::Frame, Frame{FrameKind::Ping, std::move(frame->payload), std::nullopt}};
      case 0xA:
        return {ReadState::Frame, Frame{FrameKind::Pong, std::move(frame->payload), std::nullopt}};
      case 0x1:
      case 0x2:
        // Control frames may come between fragments, but a new message may not start before the
        // last one is finished.
        if (partial_kind_) {
          closed_ = true;
          return {ReadState::Failed, {}};
        }
        if (fin)
          return {ReadState::Frame,
                  Frame{opcode == 0x1 ? FrameKind::Text : FrameKind::Binary, std::move(frame->payload), std::nullopt}};
        partial_kind_ = opcode == 0x1 ? FrameKind::Text : FrameKind::Binary;
        partial_ = std::move(frame->payload);
        // Back to the loop for the next fragment, under the same deadline.
        break;
      case 0x0:
        if (!partial_kind_) {
          closed_ = true;
          return {ReadState::Failed, {}};
        }
        partial_ += frame->payload;
        if (fin) {
          Frame f{*partial_kind_, std::move(partial_), std::nullopt};
          // A moved-from string has no certain content, and the size check counts partial_.
          partial_.clear();
          partial_kind_.reset();
          return {ReadState::Frame, std::move(f)};
        }
        break;
      default:
        closed_ = true;
        return {ReadState::Failed, {}};
    }
  }
}

// Sends the payload as one final, unmasked frame, as a server must not mask. 300 bytes get the
// length bytes 126, 0x01, 0x2C.
Status Connection::write_frame(uint8_t opcode, std::string_view payload) {
  std::string head;
  head.push_back(static_cast<char>(0x80 | opcode));
  const uint64_t len = payload.size();
  if (len < 126) {
    head.push_back(static_cast<char>(len));
  } else if (len <= 0xFFFF) {
    head.push_back(126);
    head.push_back(static_cast<char>(len >> 8));
    head.push_back(static_cast<char>(len & 0xFF));
  } else {
    head.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8) head.push_back(static_cast<char>((len >> shift) & 0xFF));
  }
  // A small payload joins its head in one send; a large one is not copied. It then takes two
  // sends, and no other writer may come between them.
  if (payload.size() < 4096) {
    head.append(payload);
    return send_all(fd_, head);
  }
  KOVRA_TRY(send_all(fd_, head));
  return send_all(fd_, payload);
}

Status Connection::write_close(uint16_t code) {
  char body[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return write_frame(0x8, std::string_view(body, 2));
}

}  // namespace kovra::platform::ws
