#include "platform/ws_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "core/ascii.hpp"
#include "core/text.hpp"

namespace kovra::platform {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto kCancelStep = std::chrono::milliseconds(100);

// Runs `io` until `done` or the deadline; false on expiry or once `cancelled`
// (asked at least every step) says so.
template <class Done>
bool run_for(asio::io_context& io, Done done, Clock::time_point deadline, const std::function<bool()>& cancelled = {}) {
  // `done` is asked first, so a result that an earlier call's run already brought in counts even
  // when the deadline has passed.
  while (!done()) {
    if (cancelled && cancelled()) return false;
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    // A context that ran out of work stays stopped and would run nothing more without this.
    io.restart();
    // With a cancel check the wait is sliced: 250 ms left means waits of about 100, 100 and 50 ms
    // when nothing happens.
    const auto wait = cancelled ? std::min<Clock::duration>(left, kCancelStep) : left;
    if (io.run_one_for(wait) == 0 && io.stopped() && !done()) return false;  // nothing outstanding
  }
  return true;
}

// The addresses the system's resolver gives for TCP, in its order.
Result<std::vector<std::string>> system_lookup(const std::string& host, uint16_t port) {
  asio::io_context io;
  tcp::resolver resolver(io);
  beast::error_code ec;
  // This call has no time limit of its own; the deadline goes to lookup_detached, which is handed
  // this function.
  const auto results = resolver.resolve(host, std::to_string(port), ec);
  if (ec) return fail(ec.message());
  std::vector<std::string> out;
  // Only the address is kept; handshake adds the port again.
  for (const auto& entry : results) out.push_back(entry.endpoint().address().to_string());
  return out;
}

// The failure of a connect step that did not finish in time.
Status connect_failure(const WsClient::Options& options, const char* expired) {
  // run_for returns the same false for both causes, so the cancel check is asked once more to
  // choose the text.
  return fail(options.cancelled && options.cancelled() ? "连接已取消" : expired);
}

// One connection: its own io_context, run only by the calling thread.
template <class Stream>
class Client : public WsClient {
 public:
  template <class... A>
  explicit Client(std::unique_ptr<asio::io_context> io, A&&... a)
      : io_(std::move(io)), ws_(*io_, std::forward<A>(a)...) {
    // Beast calls this from within a read, so pings and pongs are noticed only while one is being
    // run. The captured `this` ties the callback to the object's address.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close) control_seen_ = true;
    });
  }

  WsRead read(std::chrono::milliseconds limit) override {
    // After a time-out the earlier read is still outstanding. Beast allows one read at a time, so
    // it is waited for again instead of starting another.
    if (!reading_) start_read();
    run_for(
        *io_, [&] { return read_done_; }, Clock::now() + limit);
    if (!read_done_) return {WsRead::Kind::TimedOut, {}, std::nullopt};
    // Both flags are reset before the result is looked at, so the next call starts a new read.
    reading_ = false;
    read_done_ = false;
    if (read_error_) {
      const bool closed = read_error_ == websocket::error::closed;
      if (!closed) return {WsRead::Kind::Failed, read_error_.message(), std::nullopt};
      WsRead out{WsRead::Kind::Closed, read_error_.message(), std::nullopt};
      // `none` stands for a close frame without a code; close_code then stays empty.
      if (ws_.reason().code != websocket::close_code::none) out.close_code = static_cast<uint16_t>(ws_.reason().code);
      return out;
    }
    WsRead out{ws_.got_text() ? WsRead::Kind::Text : WsRead::Kind::Binary, beast::buffers_to_string(buffer_.data()),
               std::nullopt};
    // Beast appends to the buffer, so without this the next message would begin with this one's
    // bytes.
    buffer_.consume(buffer_.size());
    return out;
  }

  // Only stores the message; sending begins at the next flush.
  void queue(bool binary, std::string message) override { pending_.emplace_back(binary, std::move(message)); }

  Status flush() override {
    // A write left over from a flush that timed out is waited for, not started twice. A write
    // error is kept for good: from then on each flush and ping fails with it.
    if (!write_error_ && !writing_) start_write();
    // A read in progress may finish during this run; its result stays in read_done_ and the buffer
    // until read is called.
    run_for(
        *io_, [&] { return !writing_; }, Clock::now() + flush_limit_);
    if (write_error_) return fail(write_error_.message());
    if (writing_) return fail("写入超时");
    return {};
  }

  Status ping() override {
    if (write_error_) return fail(write_error_.message());
    bool done = false;
    beast::error_code ec;
    // Beast lets a ping run beside an outstanding read or write, so it does not wait behind the
    // queued messages.
    ws_.async_ping({}, [&](beast::error_code e) {
      ec = e;
      done = true;
    });
    if (!run_for(
            *io_, [&] { return done; }, Clock::now() + flush_limit_))
      return fail("写入超时");
    if (ec) return fail(ec.message());
    return {};
  }

  bool take_control_seen() override { return std::exchange(control_seen_, false); }

  asio::io_context& io() { return *io_; }
  Stream& ws() { return ws_; }
  void set_flush_limit(std::chrono::milliseconds limit) { flush_limit_ = limit; }

 private:
  void start_read() {
    reading_ = true;
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      read_error_ = ec;
      read_done_ = true;
    });
  }
  // Writes the front message and, from its completion, the next one, until the queue is empty or a
  // write fails. writing_ stays true across the whole chain, which is what flush waits on.
  void start_write() {
    if (pending_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    // Text or binary is a setting of the stream, so it is set anew before each message.
    ws_.binary(pending_.front().first);
    ws_.async_write(asio::buffer(pending_.front().second), [this](beast::error_code ec, std::size_t) {
      // The write refers to the string inside the queue, so the entry may go only once the write
      // is over. Messages queued meanwhile do not move it, as a deque keeps its elements in place
      // when growing at the end.
      pending_.pop_front();
      if (ec) {
        write_error_ = ec;
        writing_ = false;
        return;
      }
      start_write();
    });
  }

  std::unique_ptr<asio::io_context> io_;  // outlives the stream
  Stream ws_;
  beast::flat_buffer buffer_;
  bool reading_ = false, read_done_ = false, writing_ = false, control_seen_ = false;
  beast::error_code read_error_, write_error_;
  // First: binary or text; second: the message.
  std::deque<std::pair<bool, std::string>> pending_;
  std::chrono::milliseconds flush_limit_{30000};
};

using Plain = websocket::stream<tcp::socket>;
using Secure = websocket::stream<beast::ssl_stream<tcp::socket>>;

// The TLS context lives beside the stream that uses it.
class SecureClient final : public Client<Secure> {
 public:
  // The base is built from `*tls` before the member takes it over.
  SecureClient(std::unique_ptr<asio::io_context> io, std::unique_ptr<ssl::context>&& tls)
      : Client<Secure>(std::move(io), *tls), tls_(std::move(tls)) {}

 private:
  std::unique_ptr<ssl::context> tls_;
};

// Brings the socket from unconnected to an open WebSocket. The order is fixed: TLS needs the TCP
// connection and the opening handshake travels inside TLS. An empty `tls_step` means a plain
// connection. The deadline is set once, so time spent on the lookup is gone for the connect and
// the opening handshake.
template <class Ws>
Status handshake(asio::io_context& io, Ws& ws, tcp::socket& socket, const WsUrl& url, const WsClient::Options& options,
                 const std::function<Status(beast::error_code&)>& tls_step) {
  const auto deadline = Clock::now() + options.connect_limit;
  beast::error_code ec;
  bool done = false;
  std::vector<tcp::endpoint> endpoints;
  // A literal address needs no lookup. The error left in `ec` for a host name is overwritten
  // later.
  if (const auto literal = asio::ip::make_address(url.host, ec); !ec) {
    endpoints.emplace_back(literal, url.port);
  } else {
    auto found = lookup_detached(options.lookup ? options.lookup : system_lookup, url.host, url.port, deadline,
                                 options.cancelled);
    // Two layers of result: no value at all means that the wait ended early, a failure inside it
    // is the lookup's own.
    if (!found) return connect_failure(options, "连接超时");
    if (!*found) return fail(found->error());
    for (const std::string& address : **found) {
      const auto ip = asio::ip::make_address(address, ec);
      if (ec) return fail(ec.message());
      endpoints.emplace_back(ip, url.port);
    }
  }
  done = false;
  // Tries the endpoints in their order until one connects; an empty list ends in an error.
  asio::async_connect(socket, endpoints, [&](beast::error_code e, const tcp::endpoint&) {
    ec = e;
    done = true;
  });
  if (!run_for(
          io, [&] { return done; }, deadline, options.cancelled)) {
    // Closing ends the pending operation; the client is then dropped by connect.
    socket.close(ec);
    return connect_failure(options, "连接超时");
  }
  if (ec) return fail(ec.message());
  if (tls_step) {
    if (auto ok = tls_step(ec); !ok) return ok;
  }
  // A longer incoming message makes the read fail instead of growing the buffer.
  ws.read_message_max(options.max_message);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.set(beast::http::field::user_agent, "kovra"); }));
  done = false;
  // The Host header needs the brackets that the parser took off: "::1" with port 8080 becomes
  // "[::1]:8080".
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  host += ":" + std::to_string(url.port);
  ws.async_handshake(host, url.target, [&](beast::error_code e) {
    ec = e;
    done = true;
  });
  if (!run_for(
          io, [&] { return done; }, deadline, options.cancelled)) {
    socket.close(ec);
    return connect_failure(options, "握手超时");
  }
  if (ec) return fail(ec.message());
  return {};
}

}  // namespace

// Looks at the text alone and resolves nothing: another name for this machine gives false, and so
// does a bracketed IPv6 address.
bool is_loopback_host(std::string_view host) {
  if (core::ascii_lower(host) == "localhost") return true;
  beast::error_code ec;
  const auto address = asio::ip::make_address(std::string(host), ec);
  return !ec && address.is_loopback();
}

Result<WsUrl> parse_ws_url(std::string_view url) {
  WsUrl out;
  const std::string lower = core::ascii_lower(url);
  if (lower.starts_with("wss://")) {
    out.secure = true;
    url.remove_prefix(6);
  } else if (lower.starts_with("ws://")) {
    url.remove_prefix(5);
  } else {
    return fail("不是 ws:// 或 wss:// 地址");
  }
  const std::size_t path_at = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, path_at);
  std::string target(path_at == std::string_view::npos ? "/" : url.substr(path_at));
  if (const auto hash = target.find('#'); hash != std::string::npos) target.erase(hash);
  if (target.empty() || target.front() != '/') target.insert(0, "/");
  // Only the authority is searched; an "@" in the path or query is allowed.
  if (authority.find('@') != std::string_view::npos) return fail("地址不能带用户信息");
  std::string_view port_text;
  if (authority.starts_with("[")) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("地址的主机无效");
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return fail("地址的主机无效");
      port_text = rest.substr(1);
    }
  } else {
    const std::size_t colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (out.host.empty()) return fail("地址缺少主机");
  out.port = out.secure ? 443 : 80;
  // A missing port and an empty one ("host:") both keep the scheme's default.
  if (!port_text.empty()) {
    auto port = core::parse_unsigned<uint16_t>(port_text);
    if (!port || *port == 0 || port_text.front() == '+') return fail("地址的端口无效");
    out.port = *port;
  }
  out.target = std::move(target);
  return out;
}

Result<std::unique_ptr<WsClient>> WsClient::connect(const WsUrl& url, const Options& options) {
  if (!url.secure) {
    // On any failure below the client is destroyed on return, and its socket with it.
    auto client = std::make_unique<Client<Plain>>(std::make_unique<asio::io_context>());
    KOVRA_TRY(handshake(client->io(), client->ws(), client->ws().next_layer(), url, options, {}));
    client->set_flush_limit(options.flush_limit);
    return std::unique_ptr<WsClient>(std::move(client));
  }
  auto tls = std::make_unique<ssl::context>(ssl::context::tls_client);
  beast::error_code ec;
  tls->set_default_verify_paths(ec);
  if (ec) return fail(ec.message());
  tls->set_verify_mode(ssl::verify_peer);
  auto client = std::make_unique<SecureClient>(std::make_unique<asio::io_context>(), std::move(tls));
  // The TLS layer, which sits between the WebSocket stream and the TCP socket.
  auto& stream = client->ws().next_layer();
  const auto tls_step = [&](beast::error_code& e) -> Status {
    // The server name is sent in the first TLS message, so it must be set before the handshake.
    if (!SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str())) return fail("TLS 设置失败");
    // verify_peer alone checks the chain; this also ties the certificate to the host of the URL.
    stream.set_verify_callback(ssl::host_name_verification(url.host));
    bool done = false;
    stream.async_handshake(ssl::stream_base::client, [&](beast::error_code r) {
      e = r;
      done = true;
    });
    if (!run_for(
            client->io(), [&] { return done; }, Clock::now() + options.connect_limit, options.cancelled))
      return connect_failure(options, "TLS 握手超时");
    if (e) return fail(e.message());
    return {};
  };
  // The lowest layer is the TCP socket, which handshake connects and closes.
  KOVRA_TRY(handshake(client->io(), client->ws(), beast::get_lowest_layer(client->ws()), url, options, tls_step));
  client->set_flush_limit(options.flush_limit);
  return std::unique_ptr<WsClient>(std::move(client));
}

}  // namespace kovra::platform
