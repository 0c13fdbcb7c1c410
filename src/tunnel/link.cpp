#include "tunnel/link.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <map>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/app_state.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "platform/thread_name.hpp"
#include "platform/ws_client.hpp"
#include "tunnel/forward.hpp"
#include "tunnel/ports.hpp"
#include "tunnel/wire.hpp"

namespace kovra::tunnel {

namespace {

using namespace std::chrono_literals;
constexpr auto kReceiveLimit = 20ms;
// The read's wait while streams are sending, so that their frames go out
// as fast as they come.
constexpr auto kBusyReceiveLimit = 1ms;
// Frames the streams may have queued before the link has taken them: a stream
// whose frame finds the queue full waits, and so reads no faster than the relay
// takes in (about 4 MiB of 16 KiB reads).
constexpr std::size_t kQueuedFrames = 256;
// The relay's texts list subdomains, no more than the mappings registered; a
// request head holds an HTTP request's headers, a few dozen (servers commonly
// refuse more than 100 to 2,000). Each head stays with its stream.
constexpr json::Bounds kTextBounds{.values = 65536};
constexpr json::Bounds kHeadBounds{.values = 8192};

bool current(const TunnelState& state, uint64_t gen) {
  return state.generation->load() == gen;
}

// A link that ends clears `online` unless a newer link has been started,
// whose confirmation it must not undo.
void clear_online_unless_newer(TunnelState& state, uint64_t gen) {
  std::lock_guard lock(state.start_mu);
  if (!state.started_for || *state.started_for <= gen) state.online->store(false);
}

// The port of the first enabled mapping for `sub`; none while the master
// switch is off or when the port is one the tunnel may not publish.
std::optional<uint16_t> match_port(app::AppState& config, const TunnelState& state, const std::string& sub) {
  return config.with_config([&](app::Config& c) -> std::optional<uint16_t> {
    const auto& s = c.settings;
    if (!s.tunnelEnabled) return std::nullopt;
    for (const auto& m : s.tunnelMappings) {
      if (!m.enabled || !core::iequals_ascii(m.subdomain, sub)) continue;
      if (m.localPort == 0 || port_refused(s, state.services, m.localPort)) return std::nullopt;
      return m.localPort;
    }
    return std::nullopt;
  });
}

// One running stream thread, counted until the thread's function goes.
class StreamSlot {
 public:
  explicit StreamSlot(std::shared_ptr<std::atomic<std::size_t>> running) : running_(std::move(running)) {
    running_->fetch_add(1);
  }
  StreamSlot(StreamSlot&& other) noexcept = default;
  StreamSlot& operator=(StreamSlot&&) = delete;
  ~StreamSlot() {
    if (running_) running_->fetch_sub(1);
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> running_;
};

// One connection's stream table and queues.
class Connection {
 public:
  Connection(app::AppState& config, TunnelState& state, uint64_t gen) : config_(config), state_(state), gen_(gen) {
    auto [out_tx, out_rx] = core::make_channel<std::string>(kQueuedFrames);
    auto [fin_tx, fin_rx] = core::make_channel<FinishedStream>(0);
    out_tx_ = std::move(out_tx);
    out_rx_ = std::move(out_rx);
    fin_tx_ = std::move(fin_tx);
    fin_rx_ = std::move(fin_rx);
  }

  // False when the connection must end.
  bool on_text(const std::string& text) {
    auto read = json::read_document(text, kTextBounds);
    if (!read) return true;
    const nlohmann::json& parsed = *read;
    if (!parsed.is_object()) return true;
    auto type = parsed.find("type");
    if (type == parsed.end() || !type->is_string()) return true;
    if (*type == "error") return false;
    if (*type == "tunnel-registered" && current(state_, gen_)) {
      state_.online->store(true);
      const auto field = [&](const char* key) -> const nlohmann::json* {
        auto it = parsed.find(key);
        return it == parsed.end() ? nullptr : &*it;
      };
      state_.active->replace(parse_name_list(field("active")));
      state_.conflicts->replace(parse_name_list(field("conflicts")));
    }
    return true;
  }

  void on_binary(std::string_view message) {
    auto f = parse_frame(message);
    if (!f) return;
    switch (static_cast<TunnelFrameType>(f->type)) {
      case TunnelFrameType::RequestOpen:
        return open(*f, false);
      case TunnelFrameType::UpgradeOpen:
        return open(*f, true);
      case TunnelFrameType::RequestBody:
      case TunnelFrameType::UpgradeData:
        if (auto it = table_.find(f->stream_id); it != table_.end()) feed(it, f->payload);
        return;
      case TunnelFrameType::RequestEnd:
        if (auto it = table_.find(f->stream_id); it != table_.end()) (void)it->second.input.send(StreamEndInput{});
        return;
      case TunnelFrameType::StreamCancel:
      case TunnelFrameType::UpgradeClose:
        if (auto it = table_.find(f->stream_id); it != table_.end()) {
          (void)it->second.input.send(StreamAbort{});
          table_.erase(it);
        }
        return;
      case TunnelFrameType::StreamPause:
      case TunnelFrameType::StreamResume:
        if (auto it = table_.find(f->stream_id); it != table_.end())
          it->second.paused->store(f->type == static_cast<uint8_t>(TunnelFrameType::StreamPause));
        return;
      default:
        return;
    }
  }

  // The link's own refusals, then the frames queued by the streams, in
  // order; answers whether there were any.
  bool drain_outgoing(platform::WsClient& ws) {
    bool any = !refusals_.empty();
    for (auto& refusal : refusals_) ws.queue(true, std::move(refusal));
    refusals_.clear();
    while (auto message = out_rx_.try_recv()) {
      ws.queue(true, std::move(*message));
      any = true;
    }
    return any;
  }

  // Rows of streams that ended, each only when it is still the row the
  // stream was started for.
  void drain_finished() {
    while (auto done = fin_rx_.try_recv()) {
      auto it = table_.find(done->stream_id);
      if (it != table_.end() && it->second.serial == done->serial) table_.erase(it);
    }
  }

  std::size_t open_streams() const { return table_.size(); }

 private:
  using Row = std::map<uint32_t, StreamEntry>::iterator;

  // Body bytes for a stream, unless its local server is too far behind:
  // then the stream ends as failed and later bytes for it are dropped.
  void feed(Row row, std::string_view bytes) {
    auto charge = budget_.charge(row->second.queued, bytes.size());
    if (!charge) {
      row->second.given_up->store(true);
      table_.erase(row);
      return;
    }
    (void)row->second.input.send(StreamData{std::string(bytes), std::move(*charge)});
  }

  void open(const ParsedFrame& f, bool upgrade) {
    auto read = json::read_document(f.payload, kHeadBounds);
    nlohmann::json head = read ? std::move(*read) : nullptr;
    std::string sub;
    if (head.is_object()) {
      auto it = head.find("sub");
      if (it != head.end() && it->is_string()) sub = it->get<std::string>();
    }
    // Never through the bounded queue, which only this thread empties.
    const auto refuse = [&] {
      refusals_.push_back(
          frame_head(upgrade ? TunnelFrameType::UpgradeClose : TunnelFrameType::ResponseFail, f.stream_id));
    };
    if (!request_head_acceptable(head)) return refuse();
    const auto port = match_port(config_, state_, sub);
    if (!port) return refuse();
    if (state_.streams->load() >= kMaxStreams) return refuse();
    // A reopened id ends the stream that held it.
    if (auto old = table_.find(f.stream_id); old != table_.end()) {
      (void)old->second.input.send(StreamAbort{});
      table_.erase(old);
    }
    auto [in_tx, in_rx] = core::make_channel<StreamInput>(0);
    StreamEntry entry{std::move(in_tx), std::make_shared<std::atomic<bool>>(false), ++serial_,
                      std::make_shared<std::atomic<std::size_t>>(0), std::make_shared<std::atomic<bool>>(false)};
    StreamContext ctx{f.stream_id,  *port,        std::move(head), std::move(in_rx),  out_tx_, fin_tx_,
                      entry.serial, entry.paused, entry.given_up,  state_.generation, gen_};
    const bool started =
        state_.threads.start([upgrade, ctx = std::move(ctx), slot = StreamSlot(state_.streams)]() mutable {
          if (upgrade)
            forward_upgrade_stream(std::move(ctx));
          else
            tunnel_forward_request(std::move(ctx));
        });
    if (!started) return refuse();
    table_.emplace(f.stream_id, std::move(entry));
  }

  app::AppState& config_;
  TunnelState& state_;
  uint64_t gen_;
  uint64_t serial_ = 0;
  std::map<uint32_t, StreamEntry> table_;
  InputBudget budget_{kStreamQueueBytes, kLinkQueueBytes};
  std::vector<std::string> refusals_;
  OutgoingSender out_tx_;
  core::Receiver<std::string> out_rx_;
  FinishedSender fin_tx_;
  core::Receiver<FinishedStream> fin_rx_;
};

void link_loop(app::AppState& config, TunnelState& state, const std::string& url, uint64_t gen) {
  platform::set_current_thread_name("tunnel-link");
  while (current(state, gen)) {
    if (auto ended = tunnel_link_worker(config, state, url, gen); !ended)
      std::fputs(fmt::format("隧道链路结束：{}\n", ended.error()).c_str(), stderr);
    clear_online_unless_newer(state, gen);
    const auto steps = state.timing.retry_pause / state.timing.retry_step;
    for (int64_t i = 0; i < steps; ++i) {
      if (!current(state, gen)) return;
      std::this_thread::sleep_for(state.timing.retry_step);
    }
  }
}

}  // namespace

std::optional<std::string> link_url(std::string_view relay_url) {
  std::string url(core::trim_unicode_space(relay_url));
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (url.empty()) return std::nullopt;
  return url + "/__kovra_tunnel__";
}

Status tunnel_link_worker(app::AppState& config, TunnelState& state, const std::string& url, uint64_t gen) {
  auto [secret, mappings] = config.with_config(
      [](app::Config& c) { return std::make_pair(c.settings.tunnelSecret, c.settings.tunnelMappings); });
  const auto target = KOVRA_TRY(platform::parse_ws_url(url));
  // The secret never travels in the clear: plain ws:// only to this machine.
  if (!target.secure && !platform::is_loopback_host(target.host))
    return fail("中继地址须为 wss://（ws:// 只用于本机）");
  // A link whose generation moved on gives up its connect, its host name
  // lookup included, so the shutdown never waits for either.
  platform::WsClient::Options options;
  options.cancelled = [&] { return !current(state, gen); };
  options.lookup = state.services.relay_lookup;
  auto ws = KOVRA_TRY(platform::WsClient::connect(target, options));
  // A newer link registers instead of one that was still connecting.
  if (!current(state, gen)) return {};
  const std::string room = state.services.relay_room ? state.services.relay_room() : std::string();
  const std::string token = state.services.phone_token ? state.services.phone_token() : std::string();
  ws->queue(false, registration_json(room, secret, token, mappings));
  KOVRA_TRY(ws->flush());

  Connection conn(config, state, gen);
  bool ended = false;
  bool sending = false;
  while (!ended && current(state, gen)) {
    auto message = ws->read(sending ? kBusyReceiveLimit : kReceiveLimit);
    switch (message.kind) {
      case platform::WsRead::Kind::Text:
        ended = !conn.on_text(message.data);
        break;
      case platform::WsRead::Kind::Binary:
        conn.on_binary(message.data);
        break;
      case platform::WsRead::Kind::TimedOut:
        break;
      case platform::WsRead::Kind::Closed:
      case platform::WsRead::Kind::Failed:
        ended = true;
        break;
    }
    if (ended) break;
    sending = conn.drain_outgoing(*ws);
    conn.drain_finished();
    if (!ws->flush()) break;
  }
  clear_online_unless_newer(state, gen);
  return {};
}

void start_link(app::AppState& config, TunnelState& state) {
  const uint64_t gen = state.generation->load();
  const auto url = link_url(config.with_config([](app::Config& c) { return c.settings.mobileRelayUrl; }));
  if (!url) return;
  std::lock_guard lock(state.start_mu);
  if (state.started_for == gen) return;
  state.started_for = gen;
  (void)state.threads.start([&config, &state, url = *url, gen] { link_loop(config, state, url, gen); });
}

void tunnel_start_link(app::App& app) {
  auto* config = app.try_state<app::AppState>();
  auto* state = app.try_state<TunnelState>();
  if (config && state) start_link(*config, *state);
}

}  // namespace kovra::tunnel
