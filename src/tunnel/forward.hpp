// One tunnelled stream served by a port on 127.0.0.1: a plain HTTP/1.1
// request whose response goes back as head, body and end frames, or an
// upgraded stream that pipes raw bytes both ways.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/channel.hpp"
#include "tunnel/wire.hpp"

namespace kovra::tunnel {

// What the link hands to a stream thread.
struct StreamContext {
  uint32_t stream_id = 0;
  uint16_t local_port = 0;
  nlohmann::json head;
  core::Receiver<StreamInput> input;
  OutgoingSender outgoing;
  FinishedSender finished;
  uint64_t serial = 0;
  std::shared_ptr<std::atomic<bool>> paused;
  // Set by the link when the stream fell too far behind the relay.
  std::shared_ptr<std::atomic<bool>> given_up;
  std::shared_ptr<std::atomic<uint64_t>> generation;
  uint64_t link_generation = 0;
};

enum class StreamKind : uint8_t { Plain, Upgraded };

// Appends "name: value\r\n" for a string, one such line per string item of
// an array, and nothing for any other value.
void write_request_head(std::string& head, std::string_view name, const nlohmann::json& value);

// False when the relay's JSON head would not make one request: a method, URL,
// header name or header value holding CR, LF or NUL, or a header name that is
// not an HTTP token.
bool request_head_acceptable(const nlohmann::json& head);

// The request head written to the local server for the relay's JSON head.
std::string build_request_head(const nlohmann::json& head, StreamKind kind, uint16_t port);

enum class BodyMode : uint8_t { ContentLength, Chunked, UntilClose };

struct ResponseState {
  bool headSent = false;
  bool finished = false;
  BodyMode bodyMode = BodyMode::UntilClose;
  uint64_t remaining = 0;
  std::string chunk_buffer;
  std::string head_buffer;
};

// The JSON response head for the bytes before the blank line; sets the body
// mode (and `finished` for a length of 0).
std::string parse_response_head(std::string_view head, ResponseState& state);

// Frames bytes of the body by the body mode.
void stream_response_body(ResponseState& state, std::string_view bytes, uint32_t stream_id, OutgoingSender& out);
// 18 once after the head, 19 when no head went out.
void finish_stream(ResponseState& state, uint32_t stream_id, OutgoingSender& out);

// The stream threads' bodies.
void tunnel_forward_request(StreamContext ctx);
void forward_upgrade_stream(StreamContext ctx);

}  // namespace kovra::tunnel
