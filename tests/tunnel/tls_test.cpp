// wss:// checks the relay's certificate: an untrusted one or one for another
// host is refused; a trusted one for the address carries messages.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdlib>
#include <thread>

#include "platform/ws_client.hpp"
#include "support/temp_dir.hpp"

namespace kovra::platform {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// A TLS WebSocket server on 127.0.0.1 that keeps the first message of each connection.
class TlsRelay {
 public:
  TlsRelay(const std::string& cert, const std::string& key) {
    tls_.use_certificate_chain_file(cert);
    tls_.use_private_key_file(key, ssl::context::pem);
    acceptor_.non_blocking(true);
    thread_ = std::thread([this] { run(); });
  }
  ~TlsRelay() {
    stop_ = true;
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  void run() {
    while (!stop_) {
      beast::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      try {
        socket.non_blocking(false);
        beast::websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(socket), tls_);
        ws.next_layer().handshake(ssl::stream_base::server);
        ws.accept();
        beast::flat_buffer buffer;
        ws.read(buffer);
        std::lock_guard lock(mu_);
        received_ = beast::buffers_to_string(buffer.data());
      } catch (const std::exception&) {
        // a refused handshake
      }
    }
  }

  asio::io_context io_;
  ssl::context tls_{ssl::context::tls_server};
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string received_;
  std::thread thread_;
};

TEST(TunnelTls, TheRelaysCertificateIsChecked) {
  test::TempDir dir;
  const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  const std::string make =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout " +
      key + " -out " + cert + " 2>/dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0);
  TlsRelay relay(cert, key);
  const auto url = [&](const char* host) {
    return *parse_ws_url("wss://" + std::string(host) + ":" + std::to_string(relay.port()) + "/t");
  };
  WsClient::Options options;
  options.connect_limit = std::chrono::milliseconds(10000);

  {
    test::ScopedEnv none("SSL_CERT_FILE", (dir / "missing.pem").string());
    EXPECT_FALSE(WsClient::connect(url("127.0.0.1"), options)) << "an untrusted certificate";
  }
  test::ScopedEnv trusted("SSL_CERT_FILE", cert);
  EXPECT_FALSE(WsClient::connect(url("localhost"), options)) << "a certificate for another host";
  auto client = WsClient::connect(url("127.0.0.1"), options);
  ASSERT_TRUE(client) << client.error();
  (*client)->queue(false, "hello over tls");
  ASSERT_TRUE((*client)->flush());
  for (int i = 0; i < 2000 && relay.received().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(relay.received(), "hello over tls");
}

TEST(TunnelTls, RelayAddresses) {
  auto u = parse_ws_url("WSS://[::1]:8443/a/b?q=1#frag");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->secure);
  EXPECT_EQ(u->host, "::1");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->target, "/a/b?q=1");
  EXPECT_EQ(parse_ws_url("ws://relay.example")->port, 80);
  EXPECT_EQ(parse_ws_url("wss://relay.example")->target, "/");
  for (const char* bad : {"http://x", "ws://", "ws://x:0", "ws://x:99999", "ws://u@x", "ws://x:+1"})
    EXPECT_FALSE(parse_ws_url(bad)) << bad;
  for (const char* host : {"127.0.0.1", "127.9.9.9", "::1", "LOCALHOST"}) EXPECT_TRUE(is_loopback_host(host)) << host;
  for (const char* host : {"10.0.0.1", "relay.example", "localhost.example", "::"})
    EXPECT_FALSE(is_loopback_host(host)) << host;
}

}  // namespace
}  // namespace kovra::platform
