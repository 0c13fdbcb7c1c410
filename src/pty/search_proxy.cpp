#include "pty/search_proxy.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/http_client.hpp"
#include "core/text.hpp"
#include "platform/listener.hpp"
#include "platform/thread_name.hpp"

namespace kovra::pty {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kPollInterval = 300ms;
constexpr auto kUpstreamConnect = 2s;
constexpr auto kUpstreamRead = 300s;
constexpr int kUpstreamRedirects = 5;
constexpr auto kRequestReadLimit = 300s;

bool dropped_header(std::string_view name) {
  for (std::string_view h : {"host", "connection", "content-length", "accept-encoding", "transfer-encoding"})
    if (core::iequals_ascii(name, h)) return true;
  return false;
}

class Proxy;

// One client connection; requests on it are read, forwarded and answered in turn.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, Proxy& proxy) : stream_(std::move(socket)), proxy_(proxy) {}
  void start() { read_next(); }

 private:
  void read_next();
  void on_read(beast::error_code ec);
  void on_written(beast::error_code ec, bool keep_alive);

  beast::tcp_stream stream_;
  Proxy& proxy_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<http::response<http::string_body>> response_;
};

class Proxy {
 public:
  Proxy(std::string gateway, std::string model, std::shared_ptr<std::atomic<bool>> stop)
      : acceptor_(io_), gateway_(std::move(gateway)), model_(std::move(model)), stop_(std::move(stop)) {}

  bool listen() {
    beast::error_code ec = platform::listener::listen_loopback(acceptor_, 0);
    if (ec) return false;
    port_ = acceptor_.local_endpoint(ec).port();
    return !ec && port_ != 0;
  }
  std::uint16_t port() const { return port_; }

  // Runs until the stop switch is set or the listener fails.
  void loop() {
    accept_next();
    while (!stop_->load() && !listener_failed_) {
      io_.run_for(kPollInterval);
      if (io_.stopped()) io_.restart();
    }
    beast::error_code ec;
    acceptor_.close(ec);
  }

  http::response<http::string_body> answer(const http::request<http::string_body>& req);
  bool host_allowed(std::string_view host) const {
    return host == fmt::format("127.0.0.1:{}", port_) || host == fmt::format("localhost:{}", port_);
  }

 private:
  void accept_next() {
    platform::listener::async_accept(acceptor_, [this](beast::error_code ec, tcp::socket socket) {
      if (ec) {
        if (ec != asio::error::operation_aborted && ec != asio::error::connection_aborted) listener_failed_ = true;
        if (ec == asio::error::connection_aborted) accept_next();
        return;
      }
      std::make_shared<Connection>(std::move(socket), *this)->start();
      accept_next();
    });
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::string gateway_;
  std::string model_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::uint16_t port_ = 0;
  bool listener_failed_ = false;
};

http::response<http::string_body> plain_answer(unsigned version, int status, std::string body) {
  http::response<http::string_body> res{static_cast<http::status>(status), version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(body);
  return res;
}

http::response<http::string_body> Proxy::answer(const http::request<http::string_body>& req) {
  core::HttpRequest up;
  up.method = std::string(req.method_string());
  up.url = gateway_ + replace_search_model(std::string_view(req.target().data(), req.target().size()), model_);
  for (const auto& field : req) {
    std::string_view name(field.name_string().data(), field.name_string().size());
    if (dropped_header(name)) continue;
    up.headers.push_back({std::string(name), std::string(field.value())});
  }
  if (!req.body().empty()) up.body = replace_search_model(core::utf8_lossy(req.body()), model_);
  up.connect_timeout = kUpstreamConnect;
  up.stall_timeout = kUpstreamRead;
  up.max_redirects = kUpstreamRedirects;

  auto got = core::http_send(up);
  if (!got) return plain_answer(req.version(), 502, got.error().message);
  if (got->status >= 400) return plain_answer(req.version(), got->status, fmt::format("upstream error: {}", got->status));
  http::response<http::string_body> res{static_cast<http::status>(got->status), req.version()};
  if (auto type = got->header("content-type")) res.set(http::field::content_type, *type);
  res.body() = std::move(got->body);
  return res;
}

void Connection::read_next() {
  parser_.emplace();
  parser_->body_limit(boost::none);
  parser_->header_limit(1u << 20);
  stream_.expires_after(kRequestReadLimit);
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
}

void Connection::on_read(beast::error_code ec) {
  // A body cut short keeps what was read; without a whole header there is no request.
  if (ec && !parser_->is_header_done()) return;
  http::request<http::string_body> req = parser_->release();
  const bool keep_alive = !ec && req.keep_alive();
  http::response<http::string_body> res;
  if (!proxy_.host_allowed(std::string_view(req[http::field::host].data(), req[http::field::host].size())))
    res = plain_answer(req.version(), 403, "forbidden host");
  else
    res = proxy_.answer(req);  // blocks this thread: requests are handled one after another
  res.keep_alive(keep_alive);
  res.prepare_payload();
  response_ = std::make_shared<http::response<http::string_body>>(std::move(res));
  stream_.expires_after(kRequestReadLimit);
  http::async_write(stream_, *response_, [self = shared_from_this(), keep_alive](beast::error_code wec, std::size_t) {
    self->on_written(wec, keep_alive);
  });
}

void Connection::on_written(beast::error_code ec, bool keep_alive) {
  response_.reset();
  if (ec || !keep_alive) {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    return;
  }
  read_next();
}

}  // namespace

std::string replace_search_model(std::string_view text, std::string_view model) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = text.find(kSearchModelName, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(model);
    pos = hit + kSearchModelName.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::optional<SearchProxy> start_search_proxy(std::string gateway_base, std::string search_model) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto proxy = std::make_unique<Proxy>(std::move(gateway_base), std::move(search_model), stop);
  if (!proxy->listen()) return std::nullopt;
  const std::uint16_t port = proxy->port();
  try {
    std::thread([p = std::move(proxy)]() mutable {
      platform::set_current_thread_name("kovra-search-proxy");
      p->loop();
    }).detach();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return SearchProxy(fmt::format("http://127.0.0.1:{}", port), port, std::move(stop));
}

}  // namespace kovra::pty
