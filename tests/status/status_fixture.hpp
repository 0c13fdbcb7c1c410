// A running status server on an ephemeral port with the application state
// around it: live sessions that the test declares, captured events and a
// recording desktop.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent_state.hpp"
#include "app/app.hpp"
#include "app/app_state.hpp"
#include "core/json.hpp"
#include "hooks/notify.hpp"
#include "hooks/server.hpp"
#include "hooks/services.hpp"
#include "platform/loopback_exchange.hpp"
#include "platform/run.hpp"
#include "shell/fake_desktop.hpp"

namespace kovra::test {

// Live sessions: tab → (generation, token); status lines name tabs by their
// sanitised ids.
class FakeSessions : public hooks::SessionDirectory {
 public:
  void add(std::string tab, uint64_t gen, std::string token, std::string sanitised = {}) {
    std::lock_guard lock(mu_);
    if (sanitised.empty()) sanitised = tab;
    live_[tab] = {gen, std::move(token)};
    sanitised_[{sanitised, gen}] = tab;
  }
  void remove(const std::string& tab) {
    std::lock_guard lock(mu_);
    live_.erase(tab);
  }
  std::optional<hooks::SessionGuard> lock_if_current(const std::string& tab, uint64_t gen,
                                                     std::string_view token) override {
    std::unique_lock lock(table_mu_);
    std::lock_guard inner(mu_);
    auto it = live_.find(tab);
    if (gen == 0 || it == live_.end() || it->second.first != gen || !hooks::tokens_equal(it->second.second, token))
      return std::nullopt;
    return hooks::SessionGuard(std::move(lock));
  }
  std::optional<std::string> tab_of_sanitised(std::string_view sanitised, uint64_t gen) override {
    std::lock_guard lock(mu_);
    auto it = sanitised_.find({std::string(sanitised), gen});
    if (it == sanitised_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::mutex table_mu_;  // stands for the terminal-session table
  std::mutex mu_;
  std::map<std::string, std::pair<uint64_t, std::string>> live_;
  std::map<std::pair<std::string, uint64_t>, std::string> sanitised_;
};

// The status server of an application whose `StatusServices` serve the
// bridge route, on an ephemeral port; stopped, and its bridge threads
// joined, when it goes.
class BridgeStatusServer {
 public:
  BridgeStatusServer() = default;
  void start(app::App& app) {
    services_ = app.try_state<hooks::StatusServices>();
    auto started = hooks::StatusServer::start(app, 0);
    ASSERT_TRUE(started) << (started ? "" : started.error());
    server_ = std::move(*started);
  }
  ~BridgeStatusServer() {
    if (server_) server_->stop();
    if (services_) {
      services_->delivery_requests.close();
      services_->delivery_requests.join();
    }
  }
  uint16_t port() const { return server_->port(); }

 private:
  hooks::StatusServices* services_ = nullptr;
  std::unique_ptr<hooks::StatusServer> server_;
};

struct HttpReply {
  int status = 0;
  std::string head;
  std::string body;
};

// One request over a fresh connection; `raw` is sent as it is.
inline std::optional<HttpReply> http_raw(uint16_t port, const std::string& raw) {
  platform::LoopbackLimits limits;
  limits.connect_timeout = std::chrono::seconds(5);
  limits.io_timeout = std::chrono::seconds(15);
  auto bytes = platform::loopback_exchange(port, raw, limits);
  if (!bytes) return std::nullopt;
  const auto split = bytes->find("\r\n\r\n");
  if (split == std::string::npos || bytes->size() < 12) return std::nullopt;
  HttpReply r;
  r.status = std::stoi(bytes->substr(9, 3));
  r.head = bytes->substr(0, split);
  r.body = bytes->substr(split + 4);
  return r;
}

inline std::string request_text(uint16_t port, std::string_view method, std::string_view target,
                                std::string_view body, std::string_view extra_headers = {}) {
  return fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n{}"
                     "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                     method, target, port, extra_headers, body.size(), body);
}

class StatusServerTest : public ::testing::Test {
 protected:
  StatusServerTest() {
    app.set_desktop(&desktop);
    app.set_event_sink([this](std::string message) {
      std::lock_guard lock(events_mu);
      events.push_back(std::move(message));
      return Status{};
    });
    state = &app.manage(std::make_unique<app::AppState>(app::Config{}));
    store = &app.manage(std::make_unique<agent_state::AgentStateStore>());
    cooldowns = &app.manage(std::make_unique<hooks::NotifyCooldowns>([this] { return now.load(); }));
    sessions = std::make_shared<FakeSessions>();
    auto services = std::make_unique<hooks::StatusServices>();
    services->sessions = sessions;
    this->services = &app.manage(std::move(services));
    start_server();
  }
  ~StatusServerTest() override {
    if (server) server->stop();
  }

  // Starts the server anew, on another port: its threads, which read
  // `services` unlocked, then see what the test set there since.
  void restart_server() {
    if (server) server->stop();
    server.reset();
    start_server();
  }

  uint16_t port() const { return server->port(); }

  std::optional<HttpReply> post(std::string_view target, std::string_view body, std::string_view token = {}) {
    const std::string headers = token.empty() ? std::string() : fmt::format("X-KOVRA-Hook-Token: {}\r\n", token);
    return http_raw(port(), request_text(port(), "POST", target, body, headers));
  }
  std::optional<HttpReply> hook(std::string_view tab, uint64_t gen, std::string_view body, std::string_view token) {
    return post(fmt::format("/kovra-hook?tab={}&gen={}", tab, gen), body, token);
  }
  std::optional<HttpReply> status_line(std::string_view tab, uint64_t gen, std::string_view body,
                                       std::string_view token) {
    return post(fmt::format("/kovra-statusline?tab={}&gen={}", tab, gen), body, token);
  }
  // The real `--hook-relay` helper as a session of (tab, gen, token) runs it: its answer.
  std::string hook_relay(const std::string& input, const std::string& tab, uint64_t gen, const std::string& token) {
    platform::RunOptions options;
    options.program = KOVRA_EXE;
    options.args = {"--hook-relay", "--port", std::to_string(port())};
    options.env_set = {{"KOVRA_TAB_ID", tab}, {"KOVRA_PTY_GEN", std::to_string(gen)},
                       {"KOVRA_ENGINEERING_HOOK_TOKEN", token}};
    options.stdin_data = input;
    options.time_limit = std::chrono::seconds(30);
    auto out = platform::run(options);
    EXPECT_TRUE(out) << (out ? "" : out.error());
    return out ? out->stdout : std::string();
  }
  // The loop handles requests in order: once this one is answered, every
  // earlier one has been worked through.
  void drain() { ASSERT_TRUE(post("/kovra-drain", "")); }

  // The payloads of the `session-status` events so far, taken.
  std::vector<json::Json> take_status_events() {
    drain();
    std::lock_guard lock(events_mu);
    std::vector<json::Json> out;
    for (const std::string& e : events) {
      json::Json m = json::Json::parse(e);
      if (m["event"] == "session-status") out.push_back(m["payload"]);
    }
    events.clear();
    return out;
  }
  std::optional<agent_state::AgentSessionState> session(const std::string& key) {
    drain();
    return store->session(key);
  }
  std::vector<std::string> notifications() {
    drain();
    return desktop.take_notifications();
  }

  void start_server() {
    auto started = hooks::StatusServer::start(app, 0);
    EXPECT_TRUE(started) << (started ? "" : started.error());
    if (started) server = std::move(*started);
  }

  FakeDesktop desktop;
  app::App app;
  app::AppState* state = nullptr;
  agent_state::AgentStateStore* store = nullptr;
  hooks::NotifyCooldowns* cooldowns = nullptr;
  hooks::StatusServices* services = nullptr;
  std::shared_ptr<FakeSessions> sessions;
  std::atomic<std::chrono::steady_clock::time_point> now{std::chrono::steady_clock::now()};
  std::mutex events_mu;
  std::vector<std::string> events;
  std::unique_ptr<hooks::StatusServer> server;
};

}  // namespace kovra::test
