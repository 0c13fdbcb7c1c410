#include "tunnel/fake_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace kovra::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

std::string relay_frame(uint8_t type, uint32_t id, const std::string& payload) {
  std::string out(1, static_cast<char>(type));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((id >> shift) & 0xFF));
  return out + payload;
}

namespace {

uint32_t frame_id(const std::string& f) {
  if (f.size() < 5) return 0xFFFFFFFF;
  uint32_t id = 0;
  for (int i = 1; i < 5; ++i) id = id << 8 | static_cast<unsigned char>(f[i]);
  return id;
}

struct Session : FakeRelay::Peer, std::enable_shared_from_this<Session> {
  explicit Session(std::shared_ptr<asio::io_context> io, tcp::socket socket)
      : io_(std::move(io)), ws(std::move(socket)) {}

  void start(std::function<void(std::string)> on_open, std::chrono::milliseconds delay) {
    auto self = shared_from_this();
    http::async_read(ws.next_layer(), buffer, request, [self, on_open, delay](beast::error_code ec, std::size_t) {
      if (ec) return self->finish();
      self->timer = std::make_unique<asio::steady_timer>(self->ws.get_executor(), delay);
      self->timer->async_wait([self, on_open](beast::error_code) {
        on_open(std::string(self->request.target()));
        self->ws.read_message_max(std::size_t{256} << 20);
        self->ws.async_accept(self->request, [self](beast::error_code e) {
          if (e) return self->finish();
          self->buffer.consume(self->buffer.size());
          self->read();
        });
      });
    });
  }
  std::unique_ptr<asio::steady_timer> timer;

  std::optional<FakeRelay::Message> next(std::chrono::milliseconds limit) override {
    std::unique_lock lock(mu);
    cv.wait_until(lock, Clock::now() + limit, [&] { return !inbox.empty() || gone; });
    if (inbox.empty()) return std::nullopt;
    auto m = std::move(inbox.front());
    inbox.pop_front();
    return m;
  }

  std::optional<std::string> next_frame(uint32_t id, std::chrono::milliseconds limit) override {
    std::unique_lock lock(mu);
    std::optional<std::string> found;
    cv.wait_until(lock, Clock::now() + limit, [&] {
      for (auto it = inbox.begin(); it != inbox.end(); ++it) {
        if (it->binary && frame_id(it->data) == id) {
          found = std::move(it->data);
          inbox.erase(it);
          return true;
        }
      }
      return gone;
    });
    return found;
  }

  void send_text(std::string text) override { post({false, std::move(text)}, false); }
  void send_binary(std::string bytes) override { post({true, std::move(bytes)}, false); }
  void send_binary_paced(std::string bytes, std::size_t backlog) override {
    while (unwritten.load() > backlog && !ended()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    send_binary(std::move(bytes));
  }
  void close() override { post({}, true); }
  void close_with(uint16_t code) override { post({}, true, code); }
  bool ended() const override {
    std::lock_guard lock(mu);
    return gone;
  }
  void hold_reading(bool h) override { held = h; }

 private:
  struct Out {
    FakeRelay::Message message;
    bool close = false;
    uint16_t code = websocket::close_code::normal;
  };

  void post(FakeRelay::Message m, bool close, uint16_t code = websocket::close_code::normal) {
    unwritten += m.data.size();
    asio::post(ws.get_executor(), [self = shared_from_this(), out = Out{std::move(m), close, code}]() mutable {
      self->outq.push_back(std::move(out));
      if (!self->writing) self->write();
    });
  }

  void write() {
    if (outq.empty()) {
      writing = false;
      return;
    }
    writing = true;
    auto self = shared_from_this();
    if (outq.front().close) {
      ws.async_close(websocket::close_reason(outq.front().code), [self](beast::error_code) {
        self->drop_unwritten();
        self->writing = false;
      });
      return;
    }
    ws.binary(outq.front().message.binary);
    ws.async_write(asio::buffer(outq.front().message.data), [self](beast::error_code ec, std::size_t) {
      self->unwritten -= self->outq.front().message.data.size();
      self->outq.pop_front();
      if (ec) {
        self->drop_unwritten();
        self->writing = false;
        return;
      }
      self->write();
    });
  }

  void drop_unwritten() {
    for (const auto& out : outq) unwritten -= out.message.data.size();
    outq.clear();
  }

  void read() {
    auto self = shared_from_this();
    if (held) {
      if (!hold_timer) hold_timer = std::make_unique<asio::steady_timer>(ws.get_executor());
      hold_timer->expires_after(std::chrono::milliseconds(10));
      hold_timer->async_wait([self](beast::error_code) {
        if (!beast::get_lowest_layer(self->ws).is_open()) return self->finish();
        self->read();
      });
      return;
    }
    ws.async_read(buffer, [self](beast::error_code ec, std::size_t) {
      if (ec) return self->finish();
      {
        std::lock_guard lock(self->mu);
        self->inbox.push_back({!self->ws.got_text(), beast::buffers_to_string(self->buffer.data())});
      }
      self->buffer.consume(self->buffer.size());
      self->cv.notify_all();
      self->read();
    });
  }

  void finish() {
    {
      std::lock_guard lock(mu);
      gone = true;
    }
    cv.notify_all();
  }

  std::shared_ptr<asio::io_context> io_;

 public:
  websocket::stream<tcp::socket> ws;

 private:
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<FakeRelay::Message> inbox;
  bool gone = false;
  std::atomic<bool> held{false};
  std::unique_ptr<asio::steady_timer> hold_timer;
  std::deque<Out> outq;
  std::atomic<std::size_t> unwritten{0};  // bytes posted and not yet written
  bool writing = false;
};

}  // namespace

struct FakeRelay::Impl {
  std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>();
  tcp::acceptor acceptor{*io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<Session>> fresh;
  std::vector<std::shared_ptr<Session>> all;
  std::vector<std::weak_ptr<Session>> born;  // every accepted socket, open or not
  std::string target;
  std::chrono::milliseconds delay{0};

  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      auto session = std::make_shared<Session>(io, std::move(socket));
      {
        std::lock_guard lock(mu);
        born.push_back(session);
      }
      std::chrono::milliseconds wait{0};
      {
        std::lock_guard lock(mu);
        wait = std::exchange(delay, std::chrono::milliseconds{0});
      }
      session->start(
          [this, session](std::string t) {
            {
              std::lock_guard lock(mu);
              target = std::move(t);
              fresh.push_back(session);
              all.push_back(session);
            }
            cv.notify_all();
          },
          wait);
      accept();
    });
  }
};

FakeRelay::FakeRelay() : impl_(std::make_unique<Impl>()) {
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->accept();
  impl_->thread = std::thread([io = impl_->io] {
    auto guard = asio::make_work_guard(*io);
    io->run();
  });
}

FakeRelay::~FakeRelay() {
  impl_->io->stop();
  impl_->thread.join();
  // Pending handlers hold their sessions, and the sessions the context: close
  // every socket and run the aborted handlers out, so nothing is left behind.
  beast::error_code ec;
  impl_->acceptor.close(ec);
  std::vector<std::shared_ptr<Session>> alive;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& w : impl_->born)
      if (auto s = w.lock()) alive.push_back(std::move(s));
  }
  for (auto& s : alive) {
    beast::get_lowest_layer(s->ws).close(ec);
    if (s->timer) s->timer->cancel();
  }
  alive.clear();
  impl_->io->restart();
  impl_->io->run_for(std::chrono::seconds(5));
  std::lock_guard lock(impl_->mu);
  impl_->fresh.clear();
  impl_->all.clear();
}

std::string FakeRelay::last_target() {
  std::lock_guard lock(impl_->mu);
  return impl_->target;
}

std::shared_ptr<FakeRelay::Peer> FakeRelay::accept(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  if (!impl_->cv.wait_for(lock, limit, [&] { return !impl_->fresh.empty(); })) return nullptr;
  auto s = impl_->fresh.front();
  impl_->fresh.pop_front();
  return s;
}

void FakeRelay::delay_next_handshake(std::chrono::milliseconds d) {
  std::lock_guard lock(impl_->mu);
  impl_->delay = d;
}

std::size_t FakeRelay::connections() {
  std::lock_guard lock(impl_->mu);
  return impl_->all.size();
}

// --- the local HTTP server ---------------------------------------------------

namespace {

// A listening socket on a free port of 127.0.0.1.
int listen_on_loopback(int backlog, uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, backlog);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

RawHttpServer::RawHttpServer(Answer answer) : answer_(std::move(answer)) {
  listen_fd_ = listen_on_loopback(64, port_);
  acceptor_ = std::thread([this] {
    for (;;) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) {
        if (stop_) return;
        continue;
      }
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

RawHttpServer::~RawHttpServer() {
  stop_ = true;
  acceptor_.join();
  for (auto& t : threads_) t.join();
  ::close(listen_fd_);
}

void RawHttpServer::serve(int fd) {
  std::string raw;
  char buf[65536];
  std::size_t want = std::string::npos;
  bool eof = false;
  while (!stop_ && !eof) {
    if (want == std::string::npos) {
      const auto blank = raw.find("\r\n\r\n");
      if (blank != std::string::npos) {
        std::size_t length = 0;
        std::string head = raw.substr(0, blank);
        for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos)
          length = std::stoul(head.substr(at + 17));
        want = blank + 4 + length;
      }
    }
    if (want != std::string::npos && raw.size() >= want) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0)
      eof = true;
    else
      raw.append(buf, static_cast<std::size_t>(n));
  }
  {
    std::lock_guard lock(mu_);
    requests_.push_back(raw);
  }
  cv_.notify_all();
  const std::string reply = eof ? std::string() : answer_(raw);
  for (std::string_view left = reply; !left.empty();) {
    const ssize_t n = ::send(fd, left.data(), std::min<std::size_t>(left.size(), 64 * 1024), MSG_NOSIGNAL);
    if (n <= 0) break;
    left.remove_prefix(static_cast<std::size_t>(n));
    bytes_sent_ += static_cast<std::size_t>(n);
  }
  if (!reply.empty()) ::shutdown(fd, SHUT_WR);
  // Until the client goes.
  while (!stop_ && !eof) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) eof = true;
  }
  if (eof) {
    std::lock_guard lock(mu_);
    ++closed_by_client_;
  }
  cv_.notify_all();
  ::close(fd);
}

HoldingServer::HoldingServer() {
  listen_fd_ = listen_on_loopback(4096, port_);
  acceptor_ = std::thread([this] {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      fds_.push_back(fd);
    }
  });
}

HoldingServer::~HoldingServer() {
  stop_ = true;
  acceptor_.join();
  for (int fd : fds_) ::close(fd);
  ::close(listen_fd_);
}

std::size_t HoldingServer::accepted() {
  std::lock_guard lock(mu_);
  return fds_.size();
}

std::size_t HoldingServer::open_connections() {
  std::lock_guard lock(mu_);
  // A client that has closed shows as hung up; asking reads nothing.
  std::size_t open = 0;
  for (int fd : fds_) {
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) == 0) ++open;
  }
  return open;
}

std::vector<std::string> RawHttpServer::requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

bool RawHttpServer::wait_requests(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

std::size_t RawHttpServer::closed_by_client() {
  std::lock_guard lock(mu_);
  return closed_by_client_;
}

}  // namespace kovra::test
