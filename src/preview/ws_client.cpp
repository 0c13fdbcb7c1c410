/*
 * Blocking calls built on asynchronous WebSocket operations, so that waiting for a message can be
 * given up after a time limit without cancelling the read. A started read stays outstanding in
 * Impl. Both `read` and `write_text` drive the same io_context, so either may finish that read;
 * its result then waits in `done` until the next `read` call collects it.
 */
#include "preview/ws_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <optional>

namespace kovra::preview {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct WsClient::Impl {
  asio::io_context ioc;
  // Built from `ioc`, so `ioc` must stay declared above it; destruction in reverse order also ends
  // the stream before its context.
  websocket::stream<tcp::socket> ws{ioc};
  beast::flat_buffer buffer;
  bool reading = false;
  std::optional<Frame> done;  // a read that completed while waiting for something else

  // A stream allows one outstanding read, so `read` calls this only when `done` is empty and
  // `reading` is false.
  void start_read() {
    reading = true;
    ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
      reading = false;
      Frame f;
      if (ec == websocket::error::closed) {
        f.got = Got::closed;
      } else if (ec) {
        f.got = Got::failed;
        f.data = ec.message();
      } else {
        f.got = ws.got_text() ? Got::text : Got::other;
        f.data = beast::buffers_to_string(buffer.data());
      }
      // The text was copied out above; without this the next message would be appended to the old
      // bytes.
      buffer.consume(buffer.size());
      done = std::move(f);
    });
  }
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsClient::~WsClient() = default;

Result<std::unique_ptr<WsClient>> WsClient::open(std::string_view url) {
  constexpr std::string_view scheme = "ws://";
  if (!url.starts_with(scheme)) return fail("unsupported WebSocket address: " + std::string(url));
  std::string_view rest = url.substr(scheme.size());
  std::size_t slash = rest.find('/');
  std::string authority(rest.substr(0, slash));
  std::string target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  std::size_t colon = authority.rfind(':');
  if (colon == std::string::npos) return fail("WebSocket address without a port: " + std::string(url));
  std::string host = authority.substr(0, colon);
  std::string port = authority.substr(colon + 1);
  auto impl = std::make_unique<Impl>();
  beast::error_code ec;
  tcp::resolver resolver(impl->ioc);
  auto endpoints = resolver.resolve(host, port, ec);
  if (ec) return fail(ec.message());
  asio::connect(impl->ws.next_layer(), endpoints, ec);
  if (ec) return fail(ec.message());
  impl->ws.read_message_max(256u << 20);
  impl->ws.handshake(authority, target, ec);
  if (ec) return fail(ec.message());
  return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

WsClient::Frame WsClient::read(std::chrono::milliseconds limit) {
  Impl& s = *impl_;
  if (!s.done && !s.reading) s.start_read();
  if (!s.done) {
    // A context that has run out of work stays stopped, and run_one_until would return 0 at once
    // without this.
    s.ioc.restart();
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!s.done && s.ioc.run_one_until(deadline) > 0) {
    }
  }
  // The read stays pending after a timeout, and the next call goes on waiting for the same
  // message.
  if (!s.done) return Frame{Got::timeout, {}};
  Frame f = std::move(*s.done);
  s.done.reset();
  return f;
}

Status WsClient::write_text(std::string_view text) {
  Impl& s = *impl_;
  bool written = false;
  beast::error_code result;
  s.ws.text(true);
  s.ws.async_write(asio::buffer(text.data(), text.size()), [&](beast::error_code ec, std::size_t) {
    written = true;
    result = ec;
  });
  s.ioc.restart();
  // The handler refers to locals of this call, so the loop runs until it has fired. A pending read
  // may complete first; that turn only fills `done`.
  while (!written && s.ioc.run_one() > 0) {
  }
  if (!written) return fail("write did not complete");
  if (result) return fail(result.message());
  return {};
}

}  // namespace kovra::preview
