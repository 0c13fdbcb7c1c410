#include "platform/loopback_http.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "core/sys_error.hpp"
#include "platform/listener.hpp"

namespace kovra::platform::loopback_http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// What an exchange costs its key's turn beside its body's bytes: a head's worth.
constexpr std::uint64_t kExchangeCost = 1024;

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

std::string_view reason_of(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

std::string serialize(const Response& r) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", r.status, reason_of(r.status));
  for (const auto& [name, value] : r.headers) out += fmt::format("{}: {}\r\n", name, value);
  out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", r.body.size());
  out += r.body;
  return out;
}

}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

struct ServerCore {
  Limits limits;
  std::uint16_t port = 0;
  std::string host;  // "127.0.0.1:PORT"

  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> retry_timer;
  std::optional<asio::steady_timer> parked_timer;
  bool parked_timer_armed = false;
  std::thread thread;

  // I/O thread only.
  std::unordered_set<Connection*> open;
  listener::ConnectionBook book;
  std::array<char, 16 * 1024> dropped_bytes;  // where lingering reads go

  std::mutex mu;  // below, from any thread
  std::condition_variable ready;
  // Trusted exchanges by key, with what each key has been served while it
  // has had exchanges queued; then the others.
  struct KeyQueue {
    std::deque<std::pair<std::uint64_t, Exchange>> exchanges;  // with their arrival numbers
    std::uint64_t served = 0;
  };
  std::unordered_map<std::string, KeyQueue> by_key;
  std::uint64_t served_floor = 0;  // what the key taken last had been served
  std::uint64_t arrivals = 0;
  std::deque<Exchange> untrusted;
  std::size_t queued = 0;
  bool stopped = false;
  bool io_alive = true;  // posting to `io` still runs the handler

  // While requests wait for room, the book looks again now and then: slow
  // bodies age into ones that may make room.
  void watch_parked() {
    if (parked_timer_armed || !book.has_parked()) return;
    parked_timer_armed = true;
    parked_timer->expires_after(50ms);
    parked_timer->async_wait([this](beast::error_code ec) {
      parked_timer_armed = false;
      if (ec) return;
      book.retry();
      watch_parked();
    });
  }

  // Queues a trusted exchange behind those of its key; a key that had none
  // queued starts from what the key taken last had been served.
  void queue_trusted(Exchange ex) {
    auto [mine, added] = by_key.try_emplace(ex.key);
    if (added) mine->second.served = served_floor;
    mine->second.exchanges.emplace_back(arrivals++, std::move(ex));
  }

  // Takes the next exchange; `mu` held and something queued. Of the keys
  // with exchanges queued, the one served the fewest bytes goes first (of
  // keys served alike, the smaller body first, then the older), so that a
  // small request waits for the exchange in progress and not for a large one
  // of each other key.
  Exchange take() {
    --queued;
    if (by_key.empty()) {
      Exchange next = std::move(untrusted.front());
      untrusted.pop_front();
      return next;
    }
    const auto rank = [](const KeyQueue& q) {
      const auto& [arrival, head] = q.exchanges.front();
      return std::tuple(q.served, head.request.body.size(), arrival);
    };
    auto mine = by_key.begin();
    for (auto it = std::next(by_key.begin()); it != by_key.end(); ++it)
      if (rank(it->second) < rank(mine->second)) mine = it;
    KeyQueue& q = mine->second;
    Exchange next = std::move(q.exchanges.front().second);
    q.exchanges.pop_front();
    served_floor = q.served;
    q.served += next.request.body.size() + kExchangeCost;
    if (q.exchanges.empty()) by_key.erase(mine);
    return next;
  }

  bool is_stopped() {
    std::lock_guard lock(mu);
    return stopped;
  }

  // Runs `fn` on the I/O thread, or here once it has ended. False when stopped
  // and nothing was run.
  template <class F>
  void run_on_io(F&& fn) {
    std::unique_lock lock(mu);
    if (io_alive) {
      asio::post(io, std::forward<F>(fn));
      return;
    }
    lock.unlock();
    fn();
  }
};

struct Connection : std::enable_shared_from_this<Connection> {
  Connection(std::shared_ptr<ServerCore> c, tcp::socket s)
      : core(std::move(c)), socket(std::move(s)), timer(core->io) {}
  ~Connection() {
    core->open.erase(this);
    core->book.remove(book_id);
    if (core->limits.connection_ended) core->limits.connection_ended();
  }

  std::shared_ptr<ServerCore> core;
  listener::ConnectionBook::Id book_id = 0;
  tcp::socket socket;
  asio::steady_timer timer;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::string_body>> parser;
  Request request;
  bool trusted = false;
  std::string key;
  std::shared_ptr<void> hold;
  std::size_t body_bound = 0;
  bool parked = false;                        // waiting for room in the book
  std::shared_ptr<Connection> parked_self;    // what keeps it while parked
  std::string out;
  bool timed_out = false;
  bool writing = false;
  bool body_read = false;  // the whole body arrived: nothing is left unread
  bool dropped = false;    // closed for a newcomer: nobody waits for an answer
  std::size_t lingered = 0;

  void start() {
    core->open.insert(this);
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(core->limits.header_bytes));
    // The bound comes with the admission; the head never fails for its length.
    parser->body_limit(boost::none);
    arm(std::min(core->limits.head_time, core->limits.request_time));
    http::async_read_header(socket, buffer, *parser,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
  }

  void arm(std::chrono::milliseconds limit) {
    timer.expires_after(limit);
    timer.async_wait([weak = weak_from_this()](beast::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) {
        self->timed_out = true;
        if (self->parked) {
          // No room came within its head time.
          self->unpark();
          self->core->book.unpark(self->book_id);
          return self->respond_and_close(503);
        }
        beast::error_code ignored;
        self->socket.cancel(ignored);
        if (self->writing) self->socket.close(ignored);
      }
    });
  }

  Admission admit() {
    const auto& req = parser->get();
    request.method = std::string(req.method_string());
    request.target = std::string(req.target());
    for (const auto& f : req) request.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    if (!core->limits.admit) {
      Admission all;
      all.trusted = true;
      all.body_bytes = core->limits.body_bytes;
      return all;
    }
    return core->limits.admit(request);
  }

  void on_header(beast::error_code ec) {
    if (ec) {
      if (ec == http::error::end_of_stream || timed_out) return close();
      return respond_and_close(400);
    }
    const auto& req = parser->get();
    // Only our own address: keeps web pages (DNS rebinding) away.
    int hosts = 0;
    std::string_view host;
    for (const auto& f : req) {
      if (iequals(f.name_string(), "Host")) {
        ++hosts;
        host = f.value();
      }
    }
    if (hosts != 1 || host != core->host) {
      if (!core->limits.host_refusal) return respond_and_close(403);
      Response refusal = core->limits.host_refusal(req.target());
      refusal.status = 403;
      return write(serialize(refusal));
    }
    Admission admission = admit();
    if (admission.refusal) return write(serialize(*admission.refusal));
    trusted = admission.trusted;
    key = std::move(admission.key);
    hold = std::move(admission.hold);
    body_bound = admission.body_bytes;
    const auto declared = parser->content_length();
    if (trusted && !key.empty()) {
      // What the body may still take: nothing when it is not read at all.
      const std::size_t bytes = !declared ? body_bound : *declared > body_bound ? 0 : *declared;
      const auto proof = core->book.prove(book_id, key, bytes, [weak = weak_from_this(), c = core.get()] {
        asio::post(c->io, [weak] {
          if (auto self = weak.lock(); self && self->parked) {
            self->unpark();
            self->read_request_body();
          }
        });
      });
      if (proof == listener::ConnectionBook::Proof::Refused) return respond_and_close(503);
      if (proof == listener::ConnectionBook::Proof::Parked) {
        // Waits, reading nothing, for a head time at most.
        parked = true;
        parked_self = shared_from_this();
        arm(core->limits.head_time);
        core->watch_parked();
        return;
      }
    } else if (trusted) {
      core->book.set_waiting(book_id, false);
    }
    read_request_body();
  }

  void unpark() {
    parked = false;
    parked_self.reset();  // the caller holds the connection
  }

  void read_request_body() {
    const auto& req = parser->get();
    const auto declared = parser->content_length();
    arm(core->limits.request_time);
    if (declared && *declared > body_bound) {
      // Not a byte of it: the consumer sees how much was declared.
      request.body_complete = false;
      request.body_over_limit = true;
      return hand_over();
    }
    parser->body_limit(std::uint64_t{body_bound});
    if (auto expect = req.find(http::field::expect); expect != req.end() && iequals(expect->value(), "100-continue")) {
      out = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(socket, asio::buffer(out), [self = shared_from_this()](beast::error_code wec, std::size_t) {
        if (wec) return self->close();
        self->read_body();
      });
      return;
    }
    read_body();
  }

  void read_body() {
    http::async_read(socket, buffer, *parser,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_body(ec); });
  }

  void on_body(beast::error_code ec) {
    request.body = std::move(parser->get().body());
    request.body_complete = !ec;
    request.body_over_limit = ec == http::error::body_limit;
    body_read = !ec;
    hand_over();
  }

  void hand_over() {
    core->book.body_read(book_id);
    timer.cancel();
    parser.reset();
    buffer.clear();
    buffer.shrink_to_fit();
    ServerCore& c = *core;
    std::unique_lock lock(c.mu);
    if (c.stopped || dropped) return;
    if (c.queued >= c.limits.queued || (!trusted && c.untrusted.size() >= c.limits.untrusted_queued)) {
      lock.unlock();
      return respond_and_close(503);
    }
    Exchange ex{std::move(request), Responder(shared_from_this()), trusted, key, std::move(hold)};
    if (trusted) {
      c.queue_trusted(std::move(ex));
    } else {
      c.untrusted.push_back(std::move(ex));
    }
    ++c.queued;
    lock.unlock();
    c.ready.notify_one();
  }

  void respond_and_close(int status) { write(serialize(Response{status, {}, {}})); }

  void write(std::string bytes) {
    if (writing || !socket.is_open()) return;
    writing = true;
    out = std::move(bytes);
    timed_out = false;
    arm(core->limits.write_time);
    asio::async_write(socket, asio::buffer(out), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->timer.cancel();
      if (ec || self->body_read) return self->close();
      self->linger();
    });
  }

  // Closing with unread bytes would reset the connection, and the peer could
  // lose the answer: what it still sends is read and dropped first. The
  // connection makes way for any newcomer meanwhile.
  void linger() {
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    core->book.release(book_id);
    arm(core->limits.linger_time);
    drop_incoming();
  }

  void drop_incoming() {
    socket.async_read_some(asio::buffer(core->dropped_bytes), [self = shared_from_this()](beast::error_code ec,
                                                                                           std::size_t n) {
      self->lingered += n;
      if (ec || self->lingered > self->core->limits.linger_bytes) return self->close();
      self->drop_incoming();
    });
  }

  void close() {
    auto keep = std::move(parked_self);  // let go when this returns
    parked = false;
    beast::error_code ignored;
    timer.cancel();
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
  }
};

// The connection is closed and let go on the I/O thread, which owns what
// ~Connection touches.
void Responder::release() {
  if (!connection_) return;
  auto core = connection_->core;
  core->run_on_io([c = std::move(connection_)] { c->close(); });
}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    release();
    connection_ = std::move(other.connection_);
  }
  return *this;
}

Responder::~Responder() {
  release();
}

void Responder::send(Response response) {
  if (!connection_) return;
  auto core = connection_->core;
  core->run_on_io([c = std::move(connection_), bytes = serialize(response)]() mutable {
    if (c->core->is_stopped()) return c->close();
    c->write(std::move(bytes));
  });
}

namespace {

void accept_next(const std::shared_ptr<ServerCore>& core) {
  listener::async_accept(*core->acceptor, [weak = std::weak_ptr<ServerCore>(core)](beast::error_code ec,
                                                                                tcp::socket socket) {
    auto c = weak.lock();
    if (!c || ec == asio::error::operation_aborted) return;
    if (!ec) {
      auto connection = std::make_shared<Connection>(c, std::move(socket));
      // Full: the oldest connection still silent makes room (else this one goes).
      auto id = c->book.admit([weak_conn = std::weak_ptr<Connection>(connection)] {
        if (auto dropped = weak_conn.lock()) {
          dropped->dropped = true;
          dropped->close();
        }
      });
      if (id) {
        connection->book_id = *id;
        connection->start();
      }
      accept_next(c);
      return;
    }
    // Out of descriptors and the like: try again shortly instead of spinning.
    c->retry_timer->expires_after(100ms);
    c->retry_timer->async_wait([weak](beast::error_code wait_ec) {
      if (auto again = weak.lock(); again && !wait_ec) accept_next(again);
    });
  });
}

}  // namespace

Result<std::unique_ptr<Server>> Server::bind(std::uint16_t port, Limits limits) {
  auto core = std::make_shared<ServerCore>();
  core->limits = limits;
  core->book = listener::ConnectionBook(limits.connections, 0,
                                        {limits.key_connections, limits.key_body_bytes, limits.keyed_body_bytes,
                                         limits.keyed_connections, limits.slow_body, limits.passing_body_bytes});
  core->acceptor.emplace(core->io);
  core->retry_timer.emplace(core->io);
  core->parked_timer.emplace(core->io);

  tcp::acceptor& acceptor = *core->acceptor;
  beast::error_code ec = listener::listen_loopback(acceptor, port);
  if (!ec) core->port = acceptor.local_endpoint(ec).port();
  if (ec) return fail(system_error_text(ec.value()));
  core->host = fmt::format("127.0.0.1:{}", core->port);

  core->work.emplace(core->io.get_executor());
  accept_next(core);
  core->thread = std::thread([c = core.get()] {
    pthread_setname_np(pthread_self(), "kovra-status-io");
    for (;;) {
      try {
        c->io.run();
        return;
      } catch (...) {
        // A throwing handler loses its own connection, not the server.
      }
    }
  });
  return std::unique_ptr<Server>(new Server(std::move(core)));
}

Server::~Server() {
  stop();
}

std::uint16_t Server::port() const {
  return core_->port;
}

Result<Exchange> Server::receive() {
  ServerCore& c = *core_;
  std::unique_lock lock(c.mu);
  c.ready.wait(lock, [&] { return c.stopped || c.queued > 0; });
  if (c.stopped) return fail("本地状态服务器已停止");
  return c.take();
}

std::size_t Server::queued() const {
  std::lock_guard lock(core_->mu);
  return core_->queued;
}

void Server::stop() {
  ServerCore& c = *core_;
  {
    std::lock_guard lock(c.mu);
    if (c.stopped) return;
    c.stopped = true;
  }
  c.ready.notify_all();
  asio::post(c.io, [&c] {
    beast::error_code ignored;
    c.acceptor->close(ignored);
    c.retry_timer->cancel();
    c.parked_timer->cancel();
    const std::vector<std::weak_ptr<Connection>> open = [&] {
      std::vector<std::weak_ptr<Connection>> all;
      for (Connection* conn : c.open) all.push_back(conn->weak_from_this());
      return all;
    }();
    for (const auto& weak : open)
      if (auto conn = weak.lock()) conn->close();
  });
  c.work.reset();
  if (c.thread.joinable()) c.thread.join();
  std::deque<Exchange> left;
  {
    std::lock_guard lock(c.mu);
    c.io_alive = false;
    while (c.queued > 0) left.push_back(c.take());
  }
  // Handlers posted after the loop ended, then the requests never taken.
  c.io.restart();
  c.io.poll();
  left.clear();
}

}  // namespace kovra::platform::loopback_http
