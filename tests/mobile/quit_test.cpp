// The quit with phones connected, as the application wires it: the real
// state objects, the gateway started by the set-up and the real quit path.
// The gateway's threads use the application's state, so none may outlive it.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "mobile/state.hpp"
#include "platform/ws_client.hpp"
#include "wired_app.hpp"

namespace kovra::app {
namespace {

using namespace std::chrono_literals;

TEST(MobileQuit, QuittingEndsEveryGatewayThreadBeforeTheStateGoes) {
  test::WiredApp w;
  ASSERT_TRUE(w.wired) << w.wiring_error;
  auto& m = *w.gateway;
  const uint16_t port = w.port;

  // Phones that said hello: their sessions turn every 20 ms.
  std::vector<std::unique_ptr<platform::WsClient>> phones;
  for (int i = 0; i < 3; ++i) {
    auto phone = w.phone();
    ASSERT_TRUE(phone);
    phones.push_back(std::move(phone));
  }

  ASSERT_TRUE(w.quit());
  EXPECT_EQ(m.threads.load(), 0) << "gateway threads outlive the quit";
  {
    std::lock_guard lock(m.connections_mu);
    EXPECT_TRUE(m.connections.empty());
  }
  for (auto& phone : phones) {
    platform::WsRead r;
    for (auto until = std::chrono::steady_clock::now() + 5s;
         (r = phone->read(100ms)).kind == platform::WsRead::Kind::TimedOut &&
         std::chrono::steady_clock::now() < until;) {
    }
    EXPECT_NE(r.kind, platform::WsRead::Kind::TimedOut) << "a phone's session still runs";
  }
  EXPECT_FALSE(platform::loopback_port_answers(port));
}

}  // namespace
}  // namespace kovra::app
