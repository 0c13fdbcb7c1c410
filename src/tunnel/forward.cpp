#include "tunnel/forward.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "core/ascii.hpp"
#include "core/text.hpp"
#include "platform/loopback_stream.hpp"

namespace kovra::tunnel {

namespace {

using namespace std::chrono_literals;
using platform::LoopbackStream;
using ReadState = LoopbackStream::ReadState;

constexpr auto kConnectLimit = 5s;
constexpr auto kReceiveLimit = 20ms;
// The read's wait while request bytes keep coming, so that the input queue
// is served about as fast as the relay fills it.
constexpr auto kBusyReceiveLimit = 1ms;
constexpr auto kPauseStep = 10ms;
// A local server that takes in nothing for this long ends its stream; a
// write waits in steps, between which it sees whether it is still wanted.
constexpr auto kSendLimit = 10s;
constexpr auto kSendStep = 20ms;
constexpr std::size_t kReadSize = 16384;
// A response head or one chunk beyond these ends the stream.
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxChunk = 16 * 1024 * 1024;

std::string_view trim(std::string_view s) {
  return core::trim_unicode_space(s);
}

bool generation_moved(const StreamContext& ctx) {
  return ctx.generation->load() != ctx.link_generation;
}

bool given_up(const StreamContext& ctx) {
  return ctx.given_up && ctx.given_up->load();
}

void send(OutgoingSender& out, TunnelFrameType type, uint32_t id, std::string_view payload = {}) {
  (void)out.send(frame(type, id, payload));
}

// Hexadecimal digits with an optional leading "+" that fit 64 bits.
std::optional<uint64_t> parse_hex(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return core::parse_hex_unsigned<uint64_t>(text);
}

bool is_hop_header(const std::string& lower) {
  static const char* const names[] = {
      "te", "trailer", "upgrade", "connection", "keep-alive", "proxy-authenticate", "proxy-authorization"};
  for (const char* n : names)
    if (lower == n) return true;
  return false;
}

void add_header(nlohmann::json& headers, const std::string& name, const std::string& value) {
  auto it = headers.find(name);
  if (it == headers.end()) {
    headers[name] = value;
  } else if (it->is_array()) {
    it->push_back(value);
  } else {
    *it = nlohmann::json::array({it->get<std::string>(), value});
  }
}

// Stream id into the finished queue, exactly once, as the last act before
// the local socket closes (the socket's owner is destroyed after this).
struct FinishNotice {
  StreamContext& ctx;
  ~FinishNotice() { (void)ctx.finished.send(FinishedStream{ctx.stream_id, ctx.serial}); }
};

enum class InputTurn : uint8_t { Idle, Served, Ended };

// The input queue served before each read: Ended when the stream must end
// (as failed when `given_up` says so). A queue whose sender has gone belongs
// to a connection that has ended: nothing the stream reads could reach the
// relay any more.
InputTurn serve_input(StreamContext& ctx, LoopbackStream& local) {
  const auto unwanted = [&] { return given_up(ctx) || generation_moved(ctx); };
  bool served = false;
  while (!given_up(ctx)) {
    auto item = ctx.input.try_recv();
    if (!item) {
      if (ctx.input.drained_and_closed()) return InputTurn::Ended;
      return served ? InputTurn::Served : InputTurn::Idle;
    }
    served = true;
    if (auto* data = std::get_if<StreamData>(&*item)) {
      if (!local.write_all(data->bytes, kSendLimit, unwanted)) return InputTurn::Ended;
    } else if (std::holds_alternative<StreamAbort>(*item)) {
      local.shutdown_both();
      return InputTurn::Ended;
    }
  }
  return InputTurn::Ended;
}

// How long the next read may wait: shortly after input, the short wait.
class ReadPace {
 public:
  void note(InputTurn turn) {
    if (turn == InputTurn::Served) last_input_ = std::chrono::steady_clock::now();
  }
  std::chrono::milliseconds wait() const {
    return std::chrono::steady_clock::now() - last_input_ < kReceiveLimit ? kBusyReceiveLimit : kReceiveLimit;
  }

 private:
  std::chrono::steady_clock::time_point last_input_{};
};

bool is_token_char(char c) {
  return core::is_ascii_alnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// CR, LF or NUL: what would end or cut a line of the request head.
bool breaks_line(const nlohmann::json& value) {
  return value.is_string() &&
         value.get_ref<const std::string&>().find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
}

}  // namespace

bool request_head_acceptable(const nlohmann::json& head) {
  if (!head.is_object()) return true;
  for (const char* key : {"method", "url"})
    if (auto it = head.find(key); it != head.end() && breaks_line(*it)) return false;
  auto headers = head.find("headers");
  if (headers == head.end() || !headers->is_object()) return true;
  for (auto it = headers->begin(); it != headers->end(); ++it) {
    if (it.key().empty() || !std::ranges::all_of(it.key(), is_token_char)) return false;
    if (breaks_line(it.value())) return false;
    if (it.value().is_array() && std::ranges::any_of(it.value(), breaks_line)) return false;
  }
  return true;
}

void write_request_head(std::string& head, std::string_view name, const nlohmann::json& value) {
  const auto line = [&](const std::string& v) {
    head.append(name);
    head.append(": ");
    head.append(v);
    head.append("\r\n");
  };
  if (value.is_string()) {
    line(value.get<std::string>());
  } else if (value.is_array()) {
    for (const auto& item : value)
      if (item.is_string()) line(item.get<std::string>());
  }
}

std::string build_request_head(const nlohmann::json& head, StreamKind kind, uint16_t port) {
  const bool object = head.is_object();
  const auto text_of = [&](const char* key, const char* fallback) {
    if (object) {
      auto it = head.find(key);
      if (it != head.end() && it->is_string()) return it->get<std::string>();
    }
    return std::string(fallback);
  };
  std::string out = text_of("method", "GET") + " " + text_of("url", "/") + " HTTP/1.1\r\n";
  const std::string host_line = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (object) {
    auto headers = head.find("headers");
    // nlohmann's object iterates its keys in ascending byte order.
    if (headers != head.end() && headers->is_object()) {
      for (auto it = headers->begin(); it != headers->end(); ++it) {
        const std::string lower = core::ascii_lower(it.key());
        if (lower == "host") continue;
        if (kind == StreamKind::Plain && (lower == "connection" || lower == "proxy-connection")) continue;
        if (kind == StreamKind::Upgraded && lower == "origin") {
          out += "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n";
          continue;
        }
        write_request_head(out, it.key(), it.value());
      }
    }
  }
  out += host_line;
  out += kind == StreamKind::Plain ? "Connection: close\r\n\r\n" : "\r\n";
  return out;
}

std::string parse_response_head(std::string_view head_bytes, ResponseState& state) {
  const std::string text = core::utf8_lossy(head_bytes);
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find("\r\n", start);
    lines.push_back(std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  // The status line: at most three pieces split at single spaces.
  const std::string_view status_line = lines.front();
  uint16_t status = 502;
  std::string status_text;
  if (const std::size_t first = status_line.find(' '); first != std::string_view::npos) {
    const std::string_view rest = status_line.substr(first + 1);
    const std::size_t second = rest.find(' ');
    const std::string_view code = rest.substr(0, second);
    if (auto parsed = core::parse_unsigned<uint16_t>(trim(code))) status = *parsed;
    if (second != std::string_view::npos) status_text = std::string(rest.substr(second + 1));
  }
  nlohmann::json headers = nlohmann::json::object();
  std::optional<uint64_t> length;
  bool chunked = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::size_t colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos) continue;
    const std::string name(trim(line.substr(0, colon)));
    const std::string value(trim(line.substr(colon + 1)));
    const std::string lower = core::ascii_lower(name);
    if (lower == "content-length") {
      length = core::parse_unsigned<uint64_t>(value);
    } else if (lower == "transfer-encoding") {
      if (core::ascii_lower(value).find("chunked") != std::string::npos) chunked = true;
      continue;
    } else if (is_hop_header(lower)) {
      continue;
    }
    add_header(headers, name, value);
  }
  if (chunked) {
    state.bodyMode = BodyMode::Chunked;
  } else if (length) {
    state.bodyMode = BodyMode::ContentLength;
    state.remaining = *length;
    headers["Content-Length"] = std::to_string(*length);
    if (*length == 0) state.finished = true;
  } else {
    state.bodyMode = BodyMode::UntilClose;
  }
  const nlohmann::json out = {{"headers", std::move(headers)}, {"status", status}, {"statusText", status_text}};
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void stream_response_body(ResponseState& state, std::string_view bytes, uint32_t id, OutgoingSender& out) {
  switch (state.bodyMode) {
    case BodyMode::ContentLength: {
      const auto take = static_cast<std::size_t>(std::min<uint64_t>(state.remaining, bytes.size()));
      if (take > 0) {
        send(out, TunnelFrameType::ResponseBody, id, bytes.substr(0, take));
        state.remaining -= take;
      }
      if (state.remaining == 0) {
        state.finished = true;
        send(out, TunnelFrameType::ResponseEnd, id);
      }
      return;
    }
    case BodyMode::UntilClose:
      send(out, TunnelFrameType::ResponseBody, id, bytes);
      return;
    case BodyMode::Chunked:
      break;
  }
  std::string& buf = state.chunk_buffer;
  buf.append(bytes);
  while (buf.size() >= 2) {
    const std::size_t eol = buf.find("\r\n");
    if (eol == std::string::npos) break;
    std::string line = core::utf8_lossy(std::string_view(buf).substr(0, eol));
    std::string_view size_text = trim(line);
    size_text = trim(size_text.substr(0, size_text.find(';')));
    const auto size = parse_hex(size_text);
    if (!size) {
      buf.clear();
      return;
    }
    if (*size == 0) {
      state.finished = true;
      send(out, TunnelFrameType::ResponseEnd, id);
      buf.clear();
      return;
    }
    if (*size > kMaxChunk) {
      // A chunk larger than we hold ends the response where it stands.
      finish_stream(state, id, out);
      buf.clear();
      return;
    }
    const std::size_t need = eol + 2 + static_cast<std::size_t>(*size) + 2;
    if (buf.size() < need) break;
    send(out, TunnelFrameType::ResponseBody, id,
         std::string_view(buf).substr(eol + 2, static_cast<std::size_t>(*size)));
    buf.erase(0, need);
  }
}

void finish_stream(ResponseState& state, uint32_t id, OutgoingSender& out) {
  if (!state.headSent) {
    send(out, TunnelFrameType::ResponseFail, id);
    return;
  }
  if (state.finished) return;
  state.finished = true;
  send(out, TunnelFrameType::ResponseEnd, id);
}

namespace {

// Connects to the mapped port and writes the request head; on failure the
// relay is told with `fail`.
bool open_local(StreamContext& ctx, std::optional<LoopbackStream>& socket, StreamKind kind, TunnelFrameType fail) {
  auto connected = LoopbackStream::connect(ctx.local_port, kConnectLimit);
  if (connected) {
    LoopbackStream& local = socket.emplace(std::move(*connected));
    local.set_send_limit(kSendStep);
    if (local.write_all(build_request_head(ctx.head, kind, ctx.local_port), kSendLimit,
                        [&] { return generation_moved(ctx); }))
      return true;
  }
  send(ctx.outgoing, fail, ctx.stream_id);
  return false;
}

}  // namespace

void tunnel_forward_request(StreamContext ctx) {
  std::optional<LoopbackStream> socket;  // closed after the notice
  FinishNotice notice{ctx};
  if (!open_local(ctx, socket, StreamKind::Plain, TunnelFrameType::ResponseFail)) return;
  LoopbackStream& local = *socket;
  if (generation_moved(ctx)) return;
  ResponseState state;
  std::vector<char> buffer(kReadSize);
  ReadPace pace;
  for (;;) {
    const auto input = serve_input(ctx, local);
    if (input == InputTurn::Ended) {
      if (given_up(ctx)) {
        local.reset_on_close();
        finish_stream(state, ctx.stream_id, ctx.outgoing);
      }
      return;
    }
    pace.note(input);
    if (ctx.paused->load()) {
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(kPauseStep, pace.wait()));
    } else {
      const auto read = local.read(buffer.data(), buffer.size(), pace.wait());
      if (read.state == ReadState::Ended || read.state == ReadState::Failed) {
        finish_stream(state, ctx.stream_id, ctx.outgoing);
        return;
      }
      if (read.state == ReadState::Bytes) {
        const std::string_view bytes(buffer.data(), read.size);
        if (state.headSent) {
          stream_response_body(state, bytes, ctx.stream_id, ctx.outgoing);
        } else {
          // Look for the blank line from just before the new bytes.
          const std::size_t from = state.head_buffer.size() < 3 ? 0 : state.head_buffer.size() - 3;
          state.head_buffer.append(bytes);
          const std::size_t blank = state.head_buffer.find("\r\n\r\n", from);
          if (blank != std::string::npos) {
            const std::string head = state.head_buffer.substr(0, blank);
            const std::string body = state.head_buffer.substr(blank + 4);
            state.head_buffer.clear();
            send(ctx.outgoing, TunnelFrameType::ResponseHead, ctx.stream_id, parse_response_head(head, state));
            state.headSent = true;
            if (state.finished)
              send(ctx.outgoing, TunnelFrameType::ResponseEnd, ctx.stream_id);
            else if (!body.empty())
              stream_response_body(state, body, ctx.stream_id, ctx.outgoing);
          } else if (state.head_buffer.size() > kMaxHead) {
            finish_stream(state, ctx.stream_id, ctx.outgoing);
            return;
          }
        }
        if (state.finished) return;
      }
    }
    if (generation_moved(ctx)) return;
  }
}

void forward_upgrade_stream(StreamContext ctx) {
  std::optional<LoopbackStream> socket;  // closed after the notice
  FinishNotice notice{ctx};
  if (!open_local(ctx, socket, StreamKind::Upgraded, TunnelFrameType::UpgradeClose)) return;
  LoopbackStream& local = *socket;
  if (generation_moved(ctx)) return;
  std::vector<char> buffer(kReadSize);
  ReadPace pace;
  for (;;) {
    const auto input = serve_input(ctx, local);
    if (input == InputTurn::Ended) {
      if (given_up(ctx)) {
        local.reset_on_close();
        send(ctx.outgoing, TunnelFrameType::UpgradeClose, ctx.stream_id);
      }
      return;
    }
    pace.note(input);
    if (ctx.paused->load()) {
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(kPauseStep, pace.wait()));
    } else {
      const auto read = local.read(buffer.data(), buffer.size(), pace.wait());
      if (read.state == ReadState::Bytes) {
        send(ctx.outgoing, TunnelFrameType::UpgradeData, ctx.stream_id, std::string_view(buffer.data(), read.size));
      } else if (read.state != ReadState::TimedOut) {
        send(ctx.outgoing, TunnelFrameType::UpgradeClose, ctx.stream_id);
        return;
      }
    }
    if (generation_moved(ctx)) return;
  }
}

}  // namespace kovra::tunnel
