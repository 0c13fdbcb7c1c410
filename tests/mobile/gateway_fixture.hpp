// A phone gateway on 127.0.0.1 with live terminal sessions behind it, raw
// HTTP requests against it, and the scripted phone (tests/mobile/client).
#pragma once

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <string>

#include "mobile/creds.hpp"
#include "mobile/listener.hpp"
#include "mobile/state.hpp"
#include "platform/net.hpp"
#include "platform/run.hpp"
#include "pty/session_fixture.hpp"

namespace kovra::test {

// Sends `request` and reads until the server closes, `until` appears, or 10 s pass.
inline std::string exchange(uint16_t port, const std::string& request, std::string_view until = {}) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[65536];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10'000) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
      if (!until.empty() && got.find(until) != std::string::npos) break;
    }
  }
  ::close(fd);
  return got;
}

class GatewayTest : public SessionTest {
 protected:
  GatewayTest() {
    m.app = app.get();
    m.pty = state.tables;
    m.settings = [this] {
      mobile::GatewaySettings s;
      s.enabled = true;
      s.port = port;
      s.bind_address = "127.0.0.1";
      s.fs_enabled = fs_enabled;
      return s;
    };
    m.projects = [] { return std::vector<mobile::ProjectRef>{{"demo", "/work/demo"}}; };
    m.data_dir = [this] { return (dir / "data").string(); };
    m.embedded_page = [] { return std::string("<html>embedded page</html>"); };
    m.upload_dir = [this]() -> Result<std::string> { return (dir / "data").string(); };
    m.services.emit_inbound = [this](const mobile::Msg& payload) {
      (void)app->emit_json_text("mobile-inbound", mobile::dump(payload));
    };
  }
  ~GatewayTest() override { stop_and_wait(); }

  // A derived fixture whose members the gateway's threads read calls this
  // in its own destructor, before those members go.
  void stop_and_wait() {
    mobile::stop_gateway(m);
    // Sessions end within a turn; give their threads the state until then.
    auto until = std::chrono::steady_clock::now() + 20s;
    while (m.threads.load() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(m.threads.load(), 0) << "gateway threads still running";
  }

  void start_gateway() {
    mobile::start_gateway(m);
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!platform::loopback_port_answers(port) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(platform::loopback_port_answers(port));
  }

  std::string url(std::string_view path = "/") const { return fmt::format("ws://127.0.0.1:{}{}", port, path); }

  // Runs the scripted phone on a thread of its own.
  std::future<nlohmann::json> phone(nlohmann::json steps) {
    nlohmann::json plan = {{"steps", std::move(steps)}};
    return std::async(std::launch::async, [plan] {
      platform::RunOptions o;
      o.program = "node";
      o.args = {KOVRA_TEST_FIXTURES "/mobile/client/phone.mjs", plan.dump()};
      o.time_limit = std::chrono::seconds(60);
      auto r = platform::run(o);
      if (!r || r->exit_code != 0) return nlohmann::json{{"failed", r ? r->stderr : r.error()}};
      return nlohmann::json::parse(r->stdout, nullptr, false);
    });
  }

  nlohmann::json run_phone(nlohmann::json steps) {
    auto out = phone(std::move(steps)).get();
    EXPECT_TRUE(out.is_object() && out["failed"].is_null()) << out.dump();
    return out;
  }

  std::string token() { return mobile::mobile_creds_create(m.data_dir()); }

  size_t connections() {
    std::lock_guard lock(m.connections_mu);
    return m.connections.size();
  }
  bool wait_connections(size_t n) {
    auto until = std::chrono::steady_clock::now() + 20s;
    while (connections() != n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    return connections() == n;
  }

  static nlohmann::json hello(const std::string& token) { return {{"type", "hello"}, {"token", token}}; }

  uint16_t port = platform::free_loopback_port();
  std::atomic<bool> fs_enabled = false;
  mobile::MobileState m;
};

}  // namespace kovra::test
