// The application as start-up wires it, in a temporary home: the real state
// objects, the phone gateway on 127.0.0.1 started by the set-up step, and
// phones past their hello. The gateway's threads use the application's
// state, so the fixture quits the application before it goes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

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

namespace kovra::test {

class WiredApp {
 public:
  WiredApp() {
    using namespace std::chrono_literals;
    app->set_event_sink([](std::string) -> Status { return {}; });
    app->set_exit([](int) {});
    app::Config config = app::load_config();
    config.settings.mobileEnabled = true;
    config.settings.mobilePort = port;
    config.settings.mobileBindAddress = "127.0.0.1";
    app->manage(std::make_unique<app::AppState>(std::move(config)));
    quit_state = &app->manage(std::make_unique<app::QuitState>());
    if (auto st = app::manage_state_objects(*app); !st) {
      wiring_error = st.error();
      return;
    }
    wired = true;
    app::start_mobile(*app);
    gateway = app->try_state<mobile::MobileState>();
    for (auto until = std::chrono::steady_clock::now() + 10s;
         !platform::loopback_port_answers(port) && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(10ms);
  }
  ~WiredApp() {
    if (wired && !quit_done) (void)quit();
  }
  WiredApp(const WiredApp&) = delete;
  WiredApp& operator=(const WiredApp&) = delete;

  // The real quit path; whether the quit got ready.
  Status quit() {
    quit_done = true;
    app::request_quit(*app);
    Status ready = app::quit_ready(*app, quit_state->attempt());
    app::after_event_loop(*app);
    return ready;
  }

  // A phone connected and past its hello ("ok", "sessions", "queues" read).
  std::unique_ptr<platform::WsClient> phone() {
    using namespace std::chrono_literals;
    auto client = platform::WsClient::connect(*platform::parse_ws_url(fmt::format("ws://127.0.0.1:{}/", port)), {});
    EXPECT_TRUE(client) << (client ? "" : client.error());
    if (!client) return nullptr;
    const std::string token = mobile::mobile_creds_create(gateway->data_dir());
    (*client)->queue(false, nlohmann::json{{"type", "hello"}, {"token", token}}.dump());
    EXPECT_TRUE((*client)->flush());
    for (int n = 0; n < 3; ++n) EXPECT_EQ((*client)->read(20s).kind, platform::WsRead::Kind::Text);
    return std::move(*client);
  }

  TempDir home;
  ScopedEnv home_env{"HOME", home.path().string()};
  ScopedEnv config_env{"XDG_CONFIG_HOME", (home / "cfg").string()};
  ScopedEnv data_env{"XDG_DATA_HOME", (home / "data").string()};
  ScopedEnv runtime_env{"XDG_RUNTIME_DIR", (home / "run").string()};
  const uint16_t port = platform::free_loopback_port();
  std::unique_ptr<app::App> app = std::make_unique<app::App>();
  app::QuitState* quit_state = nullptr;
  mobile::MobileState* gateway = nullptr;
  bool wired = false;
  std::string wiring_error;
  bool quit_done = false;
};

}  // namespace kovra::test
