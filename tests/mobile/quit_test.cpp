// The quit with phones connected, as the application wires it: the real
// state objects, the gateway started by the set-up and the real quit path.
// The gateway's threads use the application's state, so none may outlive it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/app_state.hpp"
#include "app/config.hpp"
#include "gateway_fixture.hpp"
#include "lib/mobile_commands.hpp"
#include "lib/quit.hpp"
#include "lib/state_objects.hpp"
#include "mobile/state.hpp"
#include "platform/ws_client.hpp"
#include "support/temp_dir.hpp"

namespace kovra::app {
namespace {

using namespace std::chrono_literals;

TEST(MobileQuit, QuittingEndsEveryGatewayThreadBeforeTheStateGoes) {
  test::TempDir home;
  test::ScopedEnv home_env{"HOME", home.path().string()};
  test::ScopedEnv config_env{"XDG_CONFIG_HOME", (home / "cfg").string()};
  test::ScopedEnv data_env{"XDG_DATA_HOME", (home / "data").string()};
  test::ScopedEnv runtime_env{"XDG_RUNTIME_DIR", (home / "run").string()};
  const uint16_t port = platform::free_loopback_port();

  auto app = std::make_unique<App>();
  app->set_event_sink([](std::string) -> Status { return {}; });
  app->set_exit([](int) {});
  Config config = load_config();
  config.settings.mobileEnabled = true;
  config.settings.mobilePort = port;
  config.settings.mobileBindAddress = "127.0.0.1";
  app->manage(std::make_unique<AppState>(std::move(config)));
  auto& quit = app->manage(std::make_unique<QuitState>());
  ASSERT_TRUE(manage_state_objects(*app));
  start_mobile(*app);
  auto& m = *app->try_state<mobile::MobileState>();
  for (auto until = std::chrono::steady_clock::now() + 10s;
       !platform::loopback_port_answers(port) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);

  // Phones that said hello: their sessions turn every 20 ms.
  const std::string token = mobile::mobile_creds_create(m.data_dir());
  std::vector<std::unique_ptr<platform::WsClient>> phones;
  for (int i = 0; i < 3; ++i) {
    auto phone = platform::WsClient::connect(*platform::parse_ws_url(fmt::format("ws://127.0.0.1:{}/", port)), {});
    ASSERT_TRUE(phone) << phone.error();
    (*phone)->queue(false, nlohmann::json{{"type", "hello"}, {"token", token}}.dump());
    ASSERT_TRUE((*phone)->flush());
    for (int n = 0; n < 3; ++n) ASSERT_EQ((*phone)->read(20s).kind, platform::WsRead::Kind::Text);
    phones.push_back(std::move(*phone));
  }

  request_quit(*app);
  ASSERT_TRUE(quit_ready(*app, quit.attempt()));
  after_event_loop(*app);
  EXPECT_EQ(m.threads.load(), 0) << "gateway threads outlive the quit";
  {
    std::lock_guard lock(m.connections_mu);
    EXPECT_TRUE(m.connections.empty());
  }
  for (auto& phone : phones) {
    platform::WsRead r;
    for (auto until = std::chrono::steady_clock::now() + 5s;
         (r = phone->read(100ms)).kind == platform::WsRead::Kind::TimedOut && std::chrono::steady_clock::now() < until;) {
    }
    EXPECT_NE(r.kind, platform::WsRead::Kind::TimedOut) << "a phone's session still runs";
  }
  EXPECT_FALSE(platform::loopback_port_answers(port));
  app.reset();
}

}  // namespace
}  // namespace kovra::app
