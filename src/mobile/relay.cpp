#include "mobile/relay.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <thread>

#include "core/json.hpp"
#include "core/text.hpp"
#include "mobile/creds.hpp"
#include "mobile/session.hpp"
#include "platform/thread_name.hpp"
#include "platform/ws_client.hpp"

namespace kovra::mobile {

namespace {

using namespace std::chrono_literals;
using platform::ws::FrameKind;
using platform::ws::ReadState;

constexpr auto kPauseStep = 100ms;
constexpr auto kSendLimit = 10s;

// The relay connection as the session's socket.
class RelaySocket final : public PhoneSocket {
 public:
  explicit RelaySocket(platform::WsClient& ws) : ws_(ws) {}

  platform::ws::ReadOutcome read(int wait_ms) override {
    platform::ws::ReadOutcome out;
    auto got = ws_.read(std::chrono::milliseconds(wait_ms));
    switch (got.kind) {
      case platform::WsRead::Kind::Text:
      case platform::WsRead::Kind::Binary:
        out.state = ReadState::Frame;
        out.frame.kind = got.kind == platform::WsRead::Kind::Text ? FrameKind::Text : FrameKind::Binary;
        out.frame.payload = std::move(got.data);
        return out;
      case platform::WsRead::Kind::TimedOut:
        // A ping or pong of the relay counts as an inbound frame.
        if (ws_.take_control_seen()) {
          out.state = ReadState::Frame;
          out.frame.kind = FrameKind::Pong;
        }
        return out;
      case platform::WsRead::Kind::Closed:
        closed_ = true;
        out.state = ReadState::Frame;
        out.frame.kind = FrameKind::Close;
        out.frame.close_code = got.close_code;
        return out;
      case platform::WsRead::Kind::Failed:
        break;
    }
    closed_ = true;
    out.state = ReadState::Failed;
    return out;
  }
  Status write_text(std::string_view text) override { return write(false, text); }
  Status write_binary(std::string_view bytes) override { return write(true, bytes); }
  Status write_ping() override { return ws_.ping(); }
  bool closed() const override { return closed_; }

 private:
  Status write(bool binary, std::string_view payload) {
    ws_.queue(binary, std::string(payload));
    return ws_.flush();
  }
  platform::WsClient& ws_;
  bool closed_ = false;
};

// Waits `pause` in steps; false once the generation has moved on.
bool pause_while_current(std::chrono::milliseconds pause, const std::atomic<uint64_t>& generation, uint64_t started) {
  const auto steps = std::max<int64_t>(1, pause / kPauseStep);
  const auto step = pause / steps;
  for (int64_t i = 0; i < steps; ++i) {
    if (generation.load() != started) return false;
    std::this_thread::sleep_for(step);
  }
  return generation.load() == started;
}

void relay_loop(MobileState& state, const std::string& url, const std::shared_ptr<std::atomic<uint64_t>>& generation,
                uint64_t started, bool control) {
  while (generation->load() == started) {
    auto outcome = relay_connect(state, url, control ? "host" : "host-video", generation, started);
    if (!outcome) {
      const char* line = control ? "移动端中继连接结束：{}\n" : "移动端中继视频连接结束：{}\n";
      std::fputs(fmt::format(fmt::runtime(line), outcome.error()).c_str(), stderr);
    }
    if (control) state.relay_online->store(false);
    const bool displaced = outcome && *outcome;
    if (!pause_while_current(displaced ? state.relay_displaced_pause : state.relay_pause, *generation, started)) break;
  }
}

void spawn(MobileState& state, const char* name, std::string url, uint64_t started, bool control) {
  ++state.threads;
  try {
    std::thread([&state, name, url = std::move(url), gen = state.relay_generation, started, control] {
      platform::set_current_thread_name(name);
      if (control)
        relay_host_loop(state, url, gen, started);
      else
        relay_video_loop(state, url, gen, started);
      --state.threads;
    }).detach();
  } catch (const std::system_error&) {
    --state.threads;  // the relay stays off until the next restart
  }
}

}  // namespace

std::string register_message(std::string_view role, std::string_view room, std::string_view token) {
  return dump(Msg{{"role", role}, {"room", room}, {"token", token}, {"type", "register"}});
}

RelaySignal handle_relay_signal(std::string_view text) {
  // Only "type" is read and nothing built: every text that is no request
  // comes here, whatever its size.
  auto found = json::top_level_string(text, "type", json::Bounds{});
  if (!found || !*found) return RelaySignal::Other;
  const std::string& type = **found;
  if (type == "peer-online" || type == "peer-offline") return RelaySignal::PeerChange;
  if (type == "error") return RelaySignal::RelayError;
  if (type == "registered") return RelaySignal::Registered;
  return RelaySignal::Other;
}

void start_relay(MobileState& state) {
  const uint64_t started = state.relay_generation->load();
  const GatewaySettings s = state.settings ? state.settings() : GatewaySettings{};
  std::string url(core::trim_unicode_space(s.relay_url));
  if (url.empty()) return;
  spawn(state, "mobile-relay", url, started, true);
  spawn(state, "mobile-relay-video", std::move(url), started, false);
}

void stop_relay(MobileState& state) {
  state.relay_generation->fetch_add(1);
}

void relay_host_loop(MobileState& state, std::string url, std::shared_ptr<std::atomic<uint64_t>> generation,
                     uint64_t started) {
  relay_loop(state, url, generation, started, true);
}

void relay_video_loop(MobileState& state, std::string url, std::shared_ptr<std::atomic<uint64_t>> generation,
                      uint64_t started) {
  relay_loop(state, url, generation, started, false);
}

Result<bool> relay_connect(MobileState& state, const std::string& url, std::string_view role,
                           const std::shared_ptr<std::atomic<uint64_t>>& generation, uint64_t started) {
  const std::string dir = state.data_dir ? state.data_dir() : std::string();
  const std::string token = mobile_creds_create(dir);
  const std::string room = ensure_room(dir);
  const auto target = KOVRA_TRY(platform::parse_ws_url(url));
  platform::WsClient::Options options;
  options.flush_limit = kSendLimit;
  options.cancelled = [&] { return generation->load() != started; };
  options.lookup = state.relay_lookup;
  auto ws = KOVRA_TRY(platform::WsClient::connect(target, options));
  ws->queue(false, register_message(role, room, token));
  KOVRA_TRY(ws->flush());
  if (role == "host") state.relay_online->store(true);
  RelaySocket socket(*ws);
  return mobile_session_loop(state, socket, generation, started);
}

}  // namespace kovra::mobile
