#include "platform/bridge.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <pthread.h>
#include <sys/random.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/sys_error.hpp"
#include "platform/listener.hpp"

namespace kovra::platform::bridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kBridgePath = "/bridge";
constexpr size_t kTokenBytes = 32;
// A window this far behind is not reading; it is dropped rather than fed.
constexpr size_t kMaxQueuedBytes = 4 * kMaxMessageBytes;
constexpr auto kHttpTimeout = 30s;
// A request (head and body) must arrive this soon after the connection opens
// or the last answer.
constexpr auto kRequestTimeout = 5s;
// Plain HTTP connections open at once; windows' WebSockets are not counted.
constexpr size_t kMaxHttpConnections = 256;
constexpr const char* kNoWindow = "没有可通知的窗口";

std::string random_token() {
  unsigned char bytes[kTokenBytes];
  size_t filled = 0;
  while (filled < sizeof bytes) {
    ssize_t n = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no system random source: no secret can be made
    }
    filled += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof bytes);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// The value of `name` in the query of `target`, none when it is absent.
std::optional<std::string_view> query_value(std::string_view target, std::string_view name) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  if (size_t hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name) return eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
  }
  return std::nullopt;
}

std::string_view target_path(std::string_view target) {
  return target.substr(0, std::min(target.find('?'), target.find('#')));
}

// The only value of header `field`, none when it is absent or repeated.
std::optional<std::string_view> single_header(const http::fields& fields, http::field field) {
  if (fields.count(field) != 1) return std::nullopt;
  auto value = fields[field];
  return std::string_view(value.data(), value.size());
}

}  // namespace

class WsSession;

// An open window connection and the token it came in with.
struct Connection {
  std::weak_ptr<WsSession> session;
  std::string token;
};

struct ServerCore {
  Handlers handlers;
  // Bridge thread only; outlives the sessions that `io` may still hold.
  listener::ConnectionBook http_book{kMaxHttpConnections};
  std::optional<asio::io_context> io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> retry_timer;
  uint16_t port = 0;
  std::string host;    // "127.0.0.1:PORT"
  std::string origin;  // "http://127.0.0.1:PORT"
  std::thread thread;

  std::mutex mu;  // everything below, from any thread
  bool stopped = false;
  std::vector<std::pair<std::string, std::string>> windows;  // token, label
  std::unordered_map<ConnectionId, Connection> connections;
  ConnectionId next_id = 1;

  // The label of the window holding `token`, compared in constant time.
  std::optional<std::string> label_for(std::string_view token) {
    std::lock_guard lock(mu);
    std::optional<std::string> found;
    for (const auto& [known, label] : windows) {
      if (known.size() == token.size() && CRYPTO_memcmp(known.data(), token.data(), token.size()) == 0) found = label;
    }
    return found;
  }
};

// One window's WebSocket. Lives on the bridge thread; others reach it by posting.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(ServerCore& core, tcp::socket socket, std::string label, std::string token)
      : core_(core), ws_(std::move(socket)), label_(std::move(label)), token_(std::move(token)) {}

  // Registered before the handshake completes, so that nothing sent once
  // the window sees its connection open is missed; writes wait for `open_`.
  void accept(const http::request<http::string_body>& req) {
    {
      std::lock_guard lock(core_.mu);
      if (core_.stopped) return;
      id_ = core_.next_id++;
      core_.connections.emplace(id_, Connection{weak_from_this(), token_});
    }
    beast::get_lowest_layer(ws_).expires_never();
    // A peer that answers no ping for a minute is gone.
    ws_.set_option(websocket::stream_base::timeout{kHttpTimeout, 60s, true});
    ws_.read_message_max(kMaxMessageBytes);
    ws_.auto_fragment(false);
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) { self->on_accept(ec); });
  }

  void enqueue(std::shared_ptr<const std::string> message) {
    if (closed_ || dropped_) return;
    if (queued_bytes_ + message->size() > kMaxQueuedBytes) {
      drop();
      return;
    }
    queued_bytes_ += message->size();
    queue_.push_back(std::move(message));
    if (open_ && !writing_) write_next();
  }

  // Ends the connection as if the window had gone.
  void cut() {
    if (!closed_ && !dropped_) drop();
  }

 private:
  void on_accept(beast::error_code ec) {
    if (ec) {
      finish();
      return;
    }
    open_ = true;
    if (!queue_.empty()) write_next();
    read_next();
  }

  void read_next() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec) {
      finish();
      return;
    }
    if (ws_.got_text() && core_.handlers.on_message) {
      std::string text = beast::buffers_to_string(buffer_.data());
      buffer_.consume(buffer_.size());
      core_.handlers.on_message(id_, label_, std::move(text));
    } else {
      buffer_.consume(buffer_.size());
    }
    read_next();
  }

  void write_next() {
    writing_ = true;
    ws_.text(true);
    ws_.async_write(asio::buffer(*queue_.front()),
                    [self = shared_from_this()](beast::error_code ec, size_t) { self->on_write(ec); });
  }

  void on_write(beast::error_code ec) {
    writing_ = false;
    if (dropped_ || closed_) {
      queue_.clear();
      return;
    }
    queued_bytes_ -= queue_.front()->size();
    queue_.pop_front();
    if (ec) {
      drop();
      return;
    }
    if (!queue_.empty()) write_next();
  }

  // Cuts the connection; the pending read then ends it.
  void drop() {
    dropped_ = true;
    discard_queue();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  // Keeps the message being written: the write still refers to it.
  void discard_queue() {
    queue_.erase(writing_ ? queue_.begin() + 1 : queue_.begin(), queue_.end());
    queued_bytes_ = 0;
  }

  void finish() {
    if (closed_) return;
    closed_ = true;
    discard_queue();
    {
      std::lock_guard lock(core_.mu);
      core_.connections.erase(id_);
    }
    if (open_ && core_.handlers.on_close) core_.handlers.on_close(id_);
  }

  ServerCore& core_;
  websocket::stream<beast::tcp_stream> ws_;
  std::string label_;
  std::string token_;
  ConnectionId id_ = 0;
  beast::flat_buffer buffer_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  size_t queued_bytes_ = 0;
  bool open_ = false;
  bool writing_ = false;
  bool dropped_ = false;
  bool closed_ = false;
};

// One HTTP connection: asset requests until it closes, or a WebSocket upgrade.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(ServerCore& core, tcp::socket socket) : core_(core), stream_(std::move(socket)) {}
  ~HttpSession() { core_.http_book.remove(book_id_); }

  // Counted among the open connections (the oldest silent one makes room
  // when they are too many), then reading; false when refused.
  bool admit() {
    auto id = core_.http_book.admit([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->stream_.close();
    });
    if (!id) return false;
    book_id_ = *id;
    read_next();
    return true;
  }

 private:
  void read_next() {
    parser_.emplace();
    parser_->header_limit(16 * 1024);
    parser_->body_limit(64 * 1024);
    core_.http_book.set_waiting(book_id_, true);
    stream_.expires_after(kRequestTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec == http::error::end_of_stream) {
      close();
      return;
    }
    if (ec) return;
    core_.http_book.set_waiting(book_id_, false);
    handle(parser_->release());
  }

  void handle(http::request<http::string_body> req) {
    if (single_header(req, http::field::host) != std::string_view(core_.host)) {
      refuse(http::status::bad_request, "bad host");
      return;
    }
    std::string_view target(req.target().data(), req.target().size());
    if (websocket::is_upgrade(req)) {
      if (target_path(target) != kBridgePath) {
        refuse(http::status::not_found, "not found");
        return;
      }
      if (single_header(req, http::field::origin) != std::string_view(core_.origin)) {
        refuse(http::status::forbidden, "bad origin");
        return;
      }
      auto token = query_value(target, "token");
      std::optional<std::string> label = token ? core_.label_for(*token) : std::nullopt;
      if (!label) {
        refuse(http::status::forbidden, "bad token");
        return;
      }
      core_.http_book.remove(book_id_);
      std::make_shared<WsSession>(core_, stream_.release_socket(), std::move(*label), std::string(*token))->accept(req);
      return;
    }
    if (req.method() != http::verb::get) {
      refuse(http::status::method_not_allowed, "method not allowed");
      return;
    }
    std::optional<AssetResponse> asset;
    if (core_.handlers.assets) asset = core_.handlers.assets(target_path(target));
    if (!asset) {
      respond(http::status::not_found, "not found", "text/plain; charset=utf-8", "", req.keep_alive());
      return;
    }
    respond(http::status::ok, std::move(asset->body), asset->content_type, asset->content_encoding, req.keep_alive());
  }

  void refuse(http::status status, std::string why) {
    respond(status, std::move(why), "text/plain; charset=utf-8", "", false);
  }

  void respond(http::status status, std::string body, std::string_view type, std::string_view encoding,
               bool keep_alive) {
    res_ = {};
    res_.result(status);
    res_.version(11);
    res_.set(http::field::content_type, type);
    if (!encoding.empty()) res_.set(http::field::content_encoding, encoding);
    res_.set(http::field::cache_control, "no-cache");
    res_.set("X-Content-Type-Options", "nosniff");
    res_.keep_alive(keep_alive);
    res_.body() = std::move(body);
    res_.prepare_payload();
    stream_.expires_after(kHttpTimeout);
    http::async_write(stream_, res_, [self = shared_from_this(), keep_alive](beast::error_code ec, size_t) {
      if (ec) return;
      if (keep_alive)
        self->read_next();
      else
        self->close();
    });
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  ServerCore& core_;
  beast::tcp_stream stream_;
  listener::ConnectionBook::Id book_id_ = 0;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> res_;
};

namespace {

void accept_next(ServerCore& core) {
  listener::async_accept(*core.acceptor, [&core](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (!ec) {
      (void)std::make_shared<HttpSession>(core, std::move(socket))->admit();
      accept_next(core);
      return;
    }
    // Out of descriptors and the like: try again shortly instead of spinning.
    core.retry_timer->expires_after(100ms);
    core.retry_timer->async_wait([&core](beast::error_code wait_ec) {
      if (!wait_ec) accept_next(core);
    });
  });
}

}  // namespace

Result<std::unique_ptr<Server>> Server::start(Handlers handlers, uint16_t port) {
  auto core = std::make_shared<ServerCore>();
  core->handlers = std::move(handlers);
  core->io.emplace(1);
  core->work.emplace(core->io->get_executor());
  core->retry_timer.emplace(*core->io);
  core->acceptor.emplace(*core->io);

  tcp::acceptor& acceptor = *core->acceptor;
  beast::error_code ec = listener::listen_loopback(acceptor, port);
  if (!ec) core->port = acceptor.local_endpoint(ec).port();
  if (ec) return fail(fmt::format("cannot listen on 127.0.0.1:{}: {}", port, system_error_text(ec.value())));
  core->host = fmt::format("127.0.0.1:{}", core->port);
  core->origin = "http://" + core->host;

  accept_next(*core);
  core->thread = std::thread([c = core.get()] {
    pthread_setname_np(pthread_self(), "kovra-bridge");
    for (;;) {
      try {
        c->io->run();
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

std::string Server::add_window(std::string label) {
  std::string token = random_token();
  std::lock_guard lock(core_->mu);
  if (!core_->stopped) core_->windows.emplace_back(token, std::move(label));
  return token;
}

void Server::remove_window(std::string_view token) {
  std::lock_guard lock(core_->mu);
  std::erase_if(core_->windows, [&](const auto& window) { return window.first == token; });
  if (core_->stopped) return;
  for (const auto& [id, connection] : core_->connections) {
    if (connection.token != token) continue;
    asio::post(*core_->io, [session = connection.session] {
      if (auto s = session.lock()) s->cut();
    });
  }
}

uint16_t Server::port() const {
  return core_->port;
}

std::string Server::origin() const {
  return core_->origin;
}

std::string Server::page_url(std::string_view page, std::string_view token) const {
  return fmt::format("{}/{}#token={}", core_->origin, page, token);
}

void Server::stop() {
  ServerCore& core = *core_;
  {
    std::lock_guard lock(core.mu);
    core.stopped = true;
    core.windows.clear();
  }
  if (!core.io) return;
  core.io->stop();
  if (std::this_thread::get_id() == core.thread.get_id()) return;  // joined by the destructor
  if (core.thread.joinable()) core.thread.join();
  core.retry_timer.reset();
  core.acceptor.reset();
  core.work.reset();
  {
    std::lock_guard lock(core.mu);
    core.connections.clear();
  }
  // Destroys the sessions still held by pending operations.
  core.io.reset();
  core.handlers = {};  // they may hold an Outbox of this server
}

Status Outbox::send(ConnectionId id, std::string text) const {
  if (!core_) return fail("the bridge is not running");
  if (text.size() > kMaxMessageBytes) return fail("message too large for the bridge");
  auto message = std::make_shared<const std::string>(std::move(text));
  std::lock_guard lock(core_->mu);
  auto it = core_->connections.find(id);
  if (core_->stopped || it == core_->connections.end()) return fail(fmt::format("connection {} is closed", id));
  asio::post(*core_->io, [session = it->second.session, message] {
    if (auto s = session.lock()) s->enqueue(message);
  });
  return {};
}

Status Outbox::broadcast(std::string text) const {
  if (!core_) return fail(kNoWindow);
  if (text.size() > kMaxMessageBytes) return fail("message too large for the bridge");
  auto message = std::make_shared<const std::string>(std::move(text));
  std::lock_guard lock(core_->mu);
  if (core_->stopped || core_->connections.empty()) return fail(kNoWindow);
  for (const auto& [id, connection] : core_->connections) {
    asio::post(*core_->io, [session = connection.session, message] {
      if (auto s = session.lock()) s->enqueue(message);
    });
  }
  return {};
}

}  // namespace kovra::platform::bridge
