#include "mobile/listener.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "core/text.hpp"
#include "mobile/session.hpp"
#include "platform/listener.hpp"
#include "platform/process.hpp"
#include "platform/tcp.hpp"
#include "platform/thread_name.hpp"
#include "platform/ws_server.hpp"

namespace kovra::mobile {

namespace tcp = platform::tcp;

namespace {

constexpr int kPollMs = 150;
constexpr int kSocketLimitMs = 10'000;
// Descriptors left to the rest of the program: a connection given one of
// the last of them is closed at once.
constexpr unsigned kDescriptorReserve = 256;

bool same_site(const platform::ws::HandshakeRequest& req) {
  return !platform::ws::origin_is_foreign(req);
}

std::optional<std::string> read_raw(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return body;
}

}  // namespace

// The listener's connections that have not said hello. A connection dropped
// from the book has its socket shut down, which ends its thread's blocking
// reads and writes; the thread still closes the descriptor itself, after
// leaving the book, so a shut-down never meets a reused number.
class HelloGate {
 public:
  using Id = platform::listener::ConnectionBook::Id;

  std::optional<Id> admit(int fd, std::string peer) {
    std::lock_guard lock(mu_);
    return book_.admit([fd] { (void)::shutdown(fd, SHUT_RDWR); }, std::move(peer));
  }
  void set_waiting(Id id, bool waiting) {
    std::lock_guard lock(mu_);
    book_.set_waiting(id, waiting);
  }
  void leave(Id id) {
    std::lock_guard lock(mu_);
    book_.remove(id);
  }
  void expire(platform::listener::ConnectionBook::Clock::time_point cutoff) {
    std::lock_guard lock(mu_);
    book_.expire(cutoff);
  }

 private:
  std::mutex mu_;
  platform::listener::ConnectionBook book_{kMaxBeforeHello, kMaxBeforeHelloPerPeer};
};

HelloTicket::HelloTicket(std::shared_ptr<HelloGate> gate, uint64_t id) : gate_(std::move(gate)), id_(id) {}

HelloTicket::~HelloTicket() {
  leave();
}

void HelloTicket::leave() {
  if (gate_) gate_->leave(id_);
  gate_.reset();
}

void HelloTicket::answering(bool busy) {
  if (gate_) gate_->set_waiting(id_, !busy);
}

bool looks_like_upgrade(std::string_view peeked) {
  std::string text = core::utf8_lossy(peeked);
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text.find("upgrade: websocket") != std::string::npos;
}

void start_gateway(MobileState& state) {
  const uint64_t captured = state.lan_generation->load();
  const GatewaySettings s = state.settings ? state.settings() : GatewaySettings{};
  ++state.threads;
  try {
    std::thread([&state, gen = state.lan_generation, captured, address = s.bind_address, port = s.port] {
      platform::set_current_thread_name("mobile-gateway");
      run_listener(state, gen, captured, address, port);
      --state.threads;
    }).detach();
  } catch (const std::system_error&) {
    // The gateway stays down until the next start.
    --state.threads;
  }
}

void stop_gateway(MobileState& state) {
  state.lan_generation->fetch_add(1);
}

void run_listener(MobileState& state, std::shared_ptr<std::atomic<uint64_t>> generation, uint64_t captured,
                  std::string address, uint16_t port) {
  auto listener = tcp::listen_ipv4(address, port);
  if (!listener) {
    std::fputs(fmt::format("移动端网关启动失败（端口 {}）: {}\n", port, listener.error()).c_str(), stderr);
    return;
  }
  const int lfd = *listener;
  auto gate = std::make_shared<HelloGate>();
  for (;;) {
    auto accepted = tcp::accept_one(lfd);
    if (generation->load() != captured) {
      tcp::close_fd(accepted.fd);
      break;
    }
    gate->expire(std::chrono::steady_clock::now() - state.hello_limit);
    if (accepted.state == tcp::AcceptState::WouldBlock) {
      pollfd p{lfd, POLLIN, 0};
      (void)::poll(&p, 1, kPollMs);
      continue;
    }
    if (accepted.state == tcp::AcceptState::Transient) {
      // Out of descriptors or an aborted peer: wait, never give up the port.
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
      continue;
    }
    if (accepted.state == tcp::AcceptState::Failed) break;
    if (platform::descriptor_in_reserve(accepted.fd, kDescriptorReserve)) {
      tcp::close_fd(accepted.fd);
      continue;
    }
    auto id = gate->admit(accepted.fd, std::move(accepted.peer));
    if (!id) {
      tcp::close_fd(accepted.fd);
      continue;
    }
    HelloTicket ticket(gate, *id);
    ++state.threads;
    try {
      std::thread([&state, fd = accepted.fd, generation, captured, ticket = std::move(ticket)]() mutable {
        mobile_handle_connection(state, fd, generation, captured, ticket);
        --state.threads;
      }).detach();
    } catch (const std::system_error&) {
      --state.threads;
      ticket.leave();
      tcp::close_fd(accepted.fd);
      break;
    }
  }
  tcp::close_fd(lfd);
}

namespace {

void serve_connection(MobileState& state, int fd, std::shared_ptr<std::atomic<uint64_t>> generation, uint64_t captured,
                      HelloTicket& ticket) {
  if (!tcp::set_blocking_with_limits(fd, kSocketLimitMs, kSocketLimitMs)) return;
  auto peeked = tcp::peek(fd, 1024);
  if (!peeked || peeked->empty()) return;
  if (!looks_like_upgrade(*peeked)) {
    // A page on its way is not dropped to make room.
    ticket.answering(true);
    return mobile_serve_page(state, fd);
  }
  // An upgrade from a page of another site is refused.
  if (!platform::ws::server_handshake(fd, &same_site)) return;
  platform::ws::Connection ws(fd);
  (void)mobile_session_loop(state, ws, std::move(generation), captured, [&ticket] { ticket.leave(); });
}

}  // namespace

void mobile_handle_connection(MobileState& state, int fd, std::shared_ptr<std::atomic<uint64_t>> generation,
                              uint64_t captured, HelloTicket& ticket) {
  serve_connection(state, fd, std::move(generation), captured, ticket);
  ticket.leave();
  tcp::close_fd(fd);
}

void mobile_serve_page(MobileState& state, int fd) {
  tcp::recv_once(fd, 4096);
  std::optional<std::string> body;
  if (state.data_dir) body = read_raw(std::filesystem::path(state.data_dir()) / "mobile.html");
  if (!body) body = state.embedded_page ? state.embedded_page() : std::string();
  const std::string head = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
      body->size());
  (void)tcp::send_all(fd, head);
  (void)tcp::send_all(fd, *body);
}

}  // namespace kovra::mobile
