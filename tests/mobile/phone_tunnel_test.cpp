// The phone's tunnel requests through the gateway on 127.0.0.1: the status,
// a mapping added from the phone (saved switched off), the desktop's own
// switch refused to the phone, the rule texts and undecodable requests.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/paths.hpp"
#include "gateway_fixture.hpp"
#include "support/temp_dir.hpp"
#include "tunnel/mappings.hpp"
#include "tunnel/state.hpp"

namespace kovra::test {
namespace {

using nlohmann::json;

class PhoneTunnelTest : public GatewayTest {
 protected:
  PhoneTunnelTest() {
    app::Config c;
    c.settings.mobileRelayUrl = " wss://relay.example.com:8443/host/ ";
    config = &app->manage(std::make_unique<app::AppState>(std::move(c)));
    app->manage(std::make_unique<tunnel::TunnelState>());
  }

  // The phone says hello, sends `requests` and waits for `n` replies (one
  // per request unless told).
  json replies(const std::vector<json>& requests, std::optional<size_t> n = std::nullopt) {
    json steps = json::array(
        {{{"open", "p"}, {"url", url()}}, {{"send", "p"}, {"text", hello(token())}}, {{"count", "p"}, {"n", 3}}});
    for (const auto& r : requests) steps.push_back({{"send", "p"}, {"text", r}});
    steps.push_back({{"count", "p"}, {"n", 3 + n.value_or(requests.size())}});
    steps.push_back({{"sleep", 300}});  // nothing more arrives
    auto out = run_phone(steps);
    json got = json::array();
    const auto& p = out["received"]["p"];
    for (size_t i = 3; i < p.size(); ++i) got.push_back(p[i]);
    return got;
  }

  json saved_mappings() {
    return json::parse(read_file(app::data_dir() / "config.json"))["settings"]["tunnelMappings"];
  }

  TempDir xdg_home;
  ScopedEnv xdg{"XDG_CONFIG_HOME", xdg_home.path().string()};
  app::AppState* config = nullptr;
};

json error_reply(std::string_view text) {
  return {{"message", text}, {"type", "tunnelError"}};
}

TEST_F(PhoneTunnelTest, ListAddAndTheDesktopOnlySwitch) {
  start_gateway();
  auto got =
      replies({{{"type", "tunnelList"}}, {{"type", "tunnelAdd"}, {"subdomain", "  Demo-App "}, {"localPort", 5173}}});
  ASSERT_EQ(got.size(), 2u) << got.dump();
  EXPECT_EQ(got[0], (json{{"baseDomain", "relay.example.com"},
                          {"enabled", false},
                          {"entries", json::array()},
                          {"online", false},
                          {"relayEnabled", false},
                          {"secretSet", false},
                          {"type", "tunnelStatus"}}));
  ASSERT_EQ(got[1]["type"], "tunnelStatus") << got[1];
  ASSERT_EQ(got[1]["entries"].size(), 1u);
  const auto entry = got[1]["entries"][0];
  const std::string id = entry["id"];
  EXPECT_EQ(entry, (json{{"active", false},
                         {"conflict", false},
                         {"enabled", false},
                         {"id", id},
                         {"localPort", 5173},
                         {"subdomain", "demo-app"},
                         {"url", "https://demo-app.relay.example.com/"}}));
  // Saved, and saved switched off.
  auto saved = saved_mappings();
  ASSERT_EQ(saved.size(), 1u) << saved.dump();
  EXPECT_EQ(saved[0]["subdomain"], "demo-app");
  EXPECT_EQ(saved[0]["enabled"], false);

  // The phone may switch it off but never on; the master switch likewise
  // answers with the status.
  got = replies({{{"type", "tunnelToggle"}, {"id", id}, {"enabled", true}},
                 {{"type", "tunnelToggle"}, {"id", id}, {"enabled", false}},
                 {{"type", "tunnelToggle"}, {"id", "nope"}, {"enabled", false}}});
  ASSERT_EQ(got.size(), 3u) << got.dump();
  EXPECT_EQ(got[0], error_reply("请在电脑端启用"));
  EXPECT_EQ(got[1]["type"], "tunnelStatus");
  EXPECT_EQ(got[1]["entries"][0]["enabled"], false);
  EXPECT_EQ(got[2], error_reply("映射不存在"));
  EXPECT_EQ(saved_mappings()[0]["enabled"], false);
}

TEST_F(PhoneTunnelTest, RuleTextsUpdateRemoveAndUndecodableRequests) {
  start_gateway();
  auto first = replies({{{"type", "tunnelAdd"}, {"subdomain", "web"}, {"localPort", 8080}}});
  ASSERT_EQ(first.size(), 1u) << first.dump();
  const std::string id = first[0]["entries"][0]["id"];
  // Undecodable requests get no reply at all: each valid one after them
  // answers in its own turn.
  auto got = replies(
      {
          {{"type", "tunnelAdd"}, {"subdomain", "WEB"}, {"localPort", 9000}},
          {{"type", "tunnelAdd"}, {"subdomain", "www"}, {"localPort", 9000}},
          {{"type", "tunnelAdd"}, {"subdomain", "-a"}, {"localPort", 9000}},
          {{"type", "tunnelAdd"}, {"subdomain", "ok"}, {"localPort", 0}},
          {{"type", "tunnelAdd"}, {"subdomain", "ok"}, {"localPort", 65536}},
          {{"type", "tunnelAdd"}, {"subdomain", "ok"}, {"localPort", "80"}},
          {{"type", "tunnelSetMaster"}, {"enabled", 1}},
          {{"type", "tunnelUpdate"}, {"id", id}, {"subdomain", "Web"}, {"localPort", 8081}},
          {{"type", "tunnelUpdate"}, {"id", "nope"}, {"subdomain", "x"}, {"localPort", 1}},
          {{"type", "tunnelRemove"}, {"id", "nope"}},
          {{"type", "tunnelRemove"}, {"id", id}},
      },
      8);
  const std::string rule(tunnel::kSubdomainRule);
  ASSERT_EQ(got.size(), 8u) << got.dump();
  EXPECT_EQ(got[0], error_reply("该子域名前缀已存在"));
  EXPECT_EQ(got[1], error_reply(rule));
  EXPECT_EQ(got[2], error_reply(rule));
  EXPECT_EQ(got[3], error_reply("本地端口需为 1-65535"));
  ASSERT_EQ(got[4]["type"], "tunnelStatus") << got[4];
  EXPECT_EQ(got[4]["entries"][0]["subdomain"], "web");
  EXPECT_EQ(got[4]["entries"][0]["localPort"], 8081);
  EXPECT_EQ(got[5], error_reply("映射不存在"));
  EXPECT_EQ(got[6]["entries"].size(), 1u);  // an unknown id removes nothing
  EXPECT_EQ(got[7]["entries"], json::array());
  EXPECT_EQ(saved_mappings(), json::array());
}

}  // namespace
}  // namespace kovra::test
