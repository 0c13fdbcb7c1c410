// A small WebSocket and HTTP client for the bridge tests, with a time limit
// on every wait so that a faulty server fails a test instead of hanging it.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace kovra::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

inline constexpr std::chrono::seconds kWait{20};

struct HttpAnswer {
  unsigned status = 0;
  std::string body;
  std::string content_type;
  std::string content_encoding;
};

inline HttpAnswer http_request(uint16_t port, http::verb verb, const std::string& target, const std::string& host) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(kWait);
  stream.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  http::request<http::string_body> req(verb, target, 11);
  req.set(http::field::host, host);
  req.keep_alive(false);
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  beast::error_code ec;
  http::async_read(stream, buffer, res, [&](beast::error_code e, size_t) { ec = e; });
  io.run();
  if (ec) return {};
  return {res.result_int(), res.body(), std::string(res[http::field::content_type]),
          std::string(res[http::field::content_encoding])};
}

class WsClient {
 public:
  struct Options {
    std::string host;                   // the Host header
    std::optional<std::string> origin;  // no Origin header when none
    bool small_receive_buffer = false;  // for a client that stops reading
  };

  WsClient(uint16_t port, const std::string& target, const Options& options) : ws_(io_) {
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.open(tcp::v4());
    if (options.small_receive_buffer) socket.set_option(asio::socket_base::receive_buffer_size(4096));
    beast::get_lowest_layer(ws_).expires_after(kWait);
    beast::get_lowest_layer(ws_).connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    ws_.set_option(websocket::stream_base::decorator([origin = options.origin](websocket::request_type& req) {
      if (origin) req.set(http::field::origin, *origin);
    }));
    bool done = false;
    beast::error_code ec;
    ws_.async_handshake(response_, options.host, target, [&](beast::error_code e) {
      ec = e;
      done = true;
    });
    run_until(done);
    status_ = response_.result_int();
    open_ = done && !ec;
    beast::get_lowest_layer(ws_).expires_never();
    ws_.read_message_max(size_t{128} << 20);
  }

  bool open() const { return open_; }
  // The status of the answer to the upgrade: 101 when accepted.
  unsigned status() const { return status_; }

  Status send(const std::string& text) {
    beast::error_code ec;
    ws_.text(true);
    ws_.write(asio::buffer(text), ec);
    if (ec) return fail(ec.message());
    return {};
  }

  // The next text frame; fails on a closed connection or after `wait`.
  Result<std::string> read(std::chrono::milliseconds wait = kWait) {
    bool done = false;
    beast::error_code ec;
    beast::flat_buffer buffer;
    ws_.async_read(buffer, [&](beast::error_code e, size_t) {
      ec = e;
      done = true;
    });
    if (!run_until(done, wait)) {
      beast::get_lowest_layer(ws_).socket().close();
      run_until(done);
      return fail("no message in time");
    }
    if (ec) return fail(ec.message());
    return beast::buffers_to_string(buffer.data());
  }

 private:
  bool run_until(bool& done, std::chrono::milliseconds wait = kWait) {
    io_.restart();
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (!done) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= decltype(left)::zero() || io_.run_one_for(left) == 0) break;
    }
    return done;
  }

  asio::io_context io_;
  websocket::stream<beast::tcp_stream> ws_;
  websocket::response_type response_;
  unsigned status_ = 0;
  bool open_ = false;
};

}  // namespace kovra::test
