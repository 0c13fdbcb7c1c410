// Throughput of one response carried through the tunnel (local server →
// stream thread → link → WebSocket → fake relay), beside the fake relay
// receiving the same bytes over a WebSocket by itself in the same run.
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/app_state.hpp"
#include "platform/ws_client.hpp"
#include "tunnel/fake_relay.hpp"
#include "tunnel/link.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kovra::test::FakeRelay;

// 64 MiB, which is exactly 4096 pieces of 16 KiB, so the plain client sends neither more nor less
// than the tunnel's response body.
constexpr std::size_t kBody = std::size_t{64} << 20;
constexpr std::size_t kPiece = 16384;
constexpr int kRounds = 3;

// The shift makes the unit 1,048,576 bytes: 64 MiB in half a second gives 128.
double mib_per_s(std::size_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / (1 << 20) / std::chrono::duration<double>(d).count();
}

// The relay receiving kBody bytes in 16 KiB binary messages from a plain client.
double websocket_alone(FakeRelay& relay) {
  auto url = kovra::platform::parse_ws_url(relay.url() + "/plain");
  auto client = kovra::platform::WsClient::connect(*url, {});
  if (!client) return 0;
  auto peer = relay.accept();
  const std::string piece(kPiece, 'x');
  const auto start = Clock::now();
  // Writing has its own thread so that this one can receive at the same time; the clock covers
  // both directions of work.
  std::thread writer([&] {
    for (std::size_t sent = 0; sent < kBody; sent += kPiece) {
      (*client)->queue(true, piece);
      // Flushes after every 64 pieces, which is 1 MiB, so the queue does not have to take the
      // whole body at once.
      if ((sent / kPiece) % 64 == 63) (void)(*client)->flush();
    }
    (void)(*client)->flush();
  });
  std::size_t got = 0;
  while (got < kBody) {
    auto m = peer->next();
    // If the connection ends early, the rate is worked out from the bytes that did arrive.
    if (!m) break;
    got += m->data.size();
  }
  const auto took = Clock::now() - start;
  writer.join();
  return mib_per_s(got, took);
}

// One GET through the tunnel whose response body is kBody bytes.
double through_tunnel(FakeRelay& relay, FakeRelay::Peer& peer, uint32_t id) {
  const auto start = Clock::now();
  // The id marks the stream, and next_frame is asked for that id alone. Each round passes a new
  // one, so frames of an earlier round are not mistaken for this one's.
  peer.send_binary(kovra::test::relay_frame(1, id, R"({"sub":"bench","method":"GET","url":"/"})"));
  std::size_t got = 0;
  for (;;) {
    auto f = peer.next_frame(id);
    // A stream that breaks off scores 0, and the best-of-rounds in main then ignores it.
    if (!f) return 0;
    // The first byte is the frame's kind. Kind 17 carries body bytes after 5 bytes that are not
    // counted, so a frame of 16389 bytes adds 16384; kinds 18 and 19 both end the response.
    if ((*f)[0] == 17) got += f->size() - 5;
    if ((*f)[0] == 18 || (*f)[0] == 19) break;
  }
  (void)relay;
  return mib_per_s(got, Clock::now() - start);
}

}  // namespace

int main() {
  const std::string body(kBody, 'y');
  kovra::test::RawHttpServer local([&](const std::string&) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  });
  FakeRelay relay;
  kovra::app::AppState config{kovra::app::Config{}};
  // Set before start_link, which is handed this state. The mapping's "bench" is the name that
  // through_tunnel puts in "sub", and its port is the local server's.
  config.with_config([&](kovra::app::Config& c) {
    c.settings.tunnelEnabled = true;
    c.settings.mobileRelayEnabled = true;
    c.settings.mobileRelayUrl = relay.url();
    c.settings.tunnelMappings = {{"b", "bench", local.port(), true}};
  });
  kovra::tunnel::TunnelState state;
  kovra::tunnel::start_link(config, state);
  auto peer = relay.accept();
  // Waits for the link's first message and takes it off the connection, so the rounds start with a
  // link that is up.
  if (!peer || !peer->next()) {
    std::fputs("the link did not register\n", stderr);
    return 1;
  }
  double alone = 0, tunnel = 0;
  for (int i = 0; i < kRounds; ++i) {
    // Keeps the best of the rounds for each side. The two alternate, so a slow spell of the
    // machine is likely to touch both.
    alone = std::max(alone, websocket_alone(relay));
    tunnel = std::max(tunnel, through_tunnel(relay, *peer, static_cast<uint32_t>(i + 1)));
  }
  std::printf("websocket alone:  %8.1f MiB/s\n", alone);
  std::printf("through tunnel:   %8.1f MiB/s\n", tunnel);
  std::printf("ratio:            %8.2f (goal >= 0.5)\n", alone > 0 ? tunnel / alone : 0.0);
  // Ends the link while the relay and the local server still exist.
  state.shutdown();
  return 0;
}
