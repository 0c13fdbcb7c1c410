// The tunnel's commands through the dispatcher, and the settings' relay
// switch starting and ending the real link against a fake relay.
#include "lib/tunnel_commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/project_services.hpp"
#include "command_harness.hpp"
#include "lib/command.hpp"
#include "lib/config_commands.hpp"
#include "main_loop.hpp"
#include "support/temp_dir.hpp"
#include "tunnel/fake_relay.hpp"
#include "tunnel/state.hpp"

namespace kovra::app {
namespace {

class TunnelCommands : public ::testing::Test {
 protected:
  TunnelCommands() {
    register_config_commands(table);
    register_tunnel_commands(table);
    loop.attach(app);
    app.set_event_sink([](std::string) -> Status { return {}; });
    state = &app.manage(std::make_unique<AppState>(load_config()));
    app.manage(std::make_unique<ProjectServices>());
    manage_tunnel(app);
    tunnel = app.try_state<tunnel::TunnelState>();
    tunnel->timing.retry_pause = std::chrono::milliseconds(200);
  }
  ~TunnelCommands() override { tunnel->shutdown(); }
  Result<json::Json> call(std::string name, std::string_view args = "{}") {
    return test::call_command(app, table, std::move(name), args);
  }
  std::string settings_arg(std::string_view extra) {
    return std::string(
               R"({"settings":{"theme":"dark","closeToTray":false,"notifyOnAttention":true,"notifyOnDone":true)") +
           std::string(extra) + "}}";
  }

  test::TempDir home;
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", (home / "cfg").string()};
  App app;
  CommandTable table;
  test::MainLoop loop;
  AppState* state = nullptr;
  tunnel::TunnelState* tunnel = nullptr;
};

TEST_F(TunnelCommands, ArgumentsAndValidationTexts) {
  const std::pair<const char*, const char*> refused[] = {
      {R"({"subdomain":"a"})", "localPort"},
      {R"({"subdomain":"a","localPort":70000})", "localPort"},
      {R"({"subdomain":"a","localPort":"80"})", "localPort"},
      {R"({"subdomain":"WWW","localPort":80})",
       "子域名前缀只能含小写字母/数字/连字符，首尾为字母或数字，且不能是保留字"},
      {R"({"subdomain":"a","localPort":0})", "本地端口需为 1-65535"},
  };
  for (const auto& [args, text] : refused) {
    auto r = call("tunnel_add", args);
    ASSERT_FALSE(r) << args;
    EXPECT_NE(r.error().find(text), std::string::npos) << args << ": " << r.error();
  }
  auto added = call("tunnel_add", R"({"subdomain":" Demo ","localPort":5173})");
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(added->dump().substr(0, 71), R"({"enabled":false,"relayEnabled":false,"online":false,"secretSet":false,)");
  const std::string id = (*added)["entries"][0]["id"];
  EXPECT_EQ((*added)["entries"][0]["subdomain"], "demo");
  EXPECT_EQ(call("tunnel_toggle", R"({"id":"x","enabled":true})").error(), "映射不存在");
  EXPECT_TRUE(call("tunnel_toggle", R"({"id":")" + id + R"(","enabled":false})"));
  EXPECT_FALSE(call("tunnel_update", R"({"id":")" + id + R"(","subdomain":"demo"})"));
  EXPECT_TRUE(call("tunnel_set_secret", R"({"secret":" k "})").value()["secretSet"]);
  EXPECT_TRUE(call("tunnel_remove", R"({"id":")" + id + R"("})"));
  EXPECT_EQ(call("tunnel_status")->at("entries").size(), 0u);
}

TEST_F(TunnelCommands, TheRelaySwitchStartsAndEndsTheLink) {
  test::FakeRelay relay;
  ASSERT_TRUE(call("tunnel_set_master", R"({"enabled":true})"));  // relay off: no link
  ASSERT_TRUE(
      call("update_settings", settings_arg(R"(,"mobileRelayEnabled":true,"mobileRelayUrl":")" + relay.url() + R"(")")));
  auto peer = relay.accept();
  ASSERT_TRUE(peer);
  auto reg = peer->next();
  ASSERT_TRUE(reg);
  const auto registration = nlohmann::json::parse(reg->data);
  const auto creds = nlohmann::json::parse(test::read_file(home / "cfg" / "kovra" / "mobile.json"));
  EXPECT_EQ(registration["token"], creds["token"]);
  EXPECT_EQ(registration["room"], creds["room"]);
  // The gateway's own token: a hyphenated version-4 UUID.
  EXPECT_EQ(registration["token"].get<std::string>().size(), 36u);
  peer->send_text(R"({"type":"tunnel-registered","active":[]})");
  for (int i = 0; i < 2000 && !tunnel->online->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(call("tunnel_status").value()["online"]);

  ASSERT_TRUE(call("update_settings", settings_arg("")));
  for (int i = 0; i < 2000 && !peer->ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(peer->ended());
  EXPECT_FALSE(call("tunnel_status").value()["online"]);
  EXPECT_EQ(relay.connections(), 1u);
}

}  // namespace
}  // namespace kovra::app
