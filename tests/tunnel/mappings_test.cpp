// The tunnel's mappings, switches and secret: validation texts, saving, the
// restart of the link, and the status every operation returns.
#include "tunnel/mappings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/paths.hpp"
#include "support/temp_dir.hpp"

namespace kovra::tunnel {
namespace {

// The failure text, or "" on success.
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string() : r.error();
}

struct MappingsFixture : ::testing::Test {
  test::TempDir home;
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", home.path().string()};
  app::AppState config{app::Config{}};
  TunnelState state;
  Tunnel t{config, state};

  nlohmann::json saved_settings() {
    return nlohmann::json::parse(test::read_file(app::data_dir() / "config.json"))["settings"];
  }
};

TEST(TunnelMappings, SubdomainRules) {
  const std::string rule(kSubdomainRule);
  struct Case {
    std::string in;
    std::string out;  // empty: refused
  } cases[] = {
      {"  Demo-1 \u3000", "demo-1"},
      {"a", "a"},
      {std::string(63, 'b'), std::string(63, 'b')},
      {"WWW", ""},
      {"ns1", ""},
      {"internal", ""},
      {"healthz", ""},
      {"-a", ""},
      {"a-", ""},
      {"a_b", ""},
      {"", ""},
      {"   ", ""},
      {std::string(64, 'c'), ""},
      {"a.b", ""},
      {"ü", ""},
  };
  for (const auto& c : cases) {
    auto r = validate_subdomain(c.in);
    if (c.out.empty()) {
      EXPECT_EQ(error_of(r), rule) << c.in;
    } else {
      EXPECT_EQ(r.value_or("?"), c.out) << c.in;
    }
  }
}

TEST(TunnelMappings, BaseDomainIsTheBareHost) {
  const std::pair<const char*, const char*> cases[] = {
      {" wss://Relay.Example:8443/path/to// ", "Relay.Example"},
      {"https://relay.example/", "relay.example"},
      {"ws://h:1", "h"},
      {"relay.example/x", "relay.example"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base_domain(in), out) << in;
}

TEST_F(MappingsFixture, AddUpdateToggleRemoveSaveAndReport) {
  config.with_config([](app::Config& c) { c.settings.mobileRelayUrl = "wss://relay.example:443/r/"; });
  auto added = add_mapping(t, "  Blog ", 5173, Caller::Desktop);
  ASSERT_TRUE(added) << added.error();
  ASSERT_EQ(added->entries.size(), 1u);
  const auto id = added->entries[0].id;
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(added->entries[0].subdomain, "blog");
  EXPECT_TRUE(added->entries[0].enabled);
  EXPECT_EQ(added->entries[0].url, "https://blog.relay.example/");
  EXPECT_EQ(added->baseDomain, "relay.example");
  EXPECT_EQ(saved_settings()["tunnelMappings"][0]["subdomain"], "blog");

  EXPECT_EQ(error_of(add_mapping(t, "BLOG", 1, Caller::Desktop)), kSubdomainTaken);
  EXPECT_EQ(error_of(add_mapping(t, "x", 0, Caller::Desktop)), kPortRange);
  EXPECT_EQ(error_of(add_mapping(t, "api", 80, Caller::Desktop)), kSubdomainRule);
  ASSERT_TRUE(add_mapping(t, "shop", 65535, Caller::Desktop));
  const auto shop_id = status_snapshot(t).entries[1].id;

  // Its own subdomain is no clash; another's is, even for an unknown id.
  EXPECT_TRUE(update_mapping(t, id, "blog", 3000, Caller::Desktop));
  EXPECT_EQ(error_of(update_mapping(t, id, "Shop", 3000, Caller::Desktop)), kSubdomainTaken);
  EXPECT_EQ(error_of(update_mapping(t, "nope", "shop", 3000, Caller::Desktop)), kSubdomainTaken);
  EXPECT_EQ(error_of(update_mapping(t, "nope", "free", 3000, Caller::Desktop)), kNoMapping);
  EXPECT_EQ(error_of(toggle_mapping(t, "nope", false, Caller::Desktop)), kNoMapping);

  auto toggled = toggle_mapping(t, id, false, Caller::Desktop);
  ASSERT_TRUE(toggled);
  EXPECT_FALSE(toggled->entries[0].enabled);
  EXPECT_EQ(toggled->entries[0].localPort, 3000);

  const auto gen = state.generation->load();
  auto removed = remove_mapping(t, "nope");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->entries.size(), 2u);
  EXPECT_EQ(state.generation->load(), gen + 1);  // saved and restarted all the same
  removed = remove_mapping(t, shop_id);
  ASSERT_TRUE(removed);
  ASSERT_EQ(removed->entries.size(), 1u);
  EXPECT_EQ(saved_settings()["tunnelMappings"].size(), 1u);
}

TEST_F(MappingsFixture, FailuresChangeNothingAndLeaveTheLinkAlone) {
  ASSERT_TRUE(add_mapping(t, "a", 80, Caller::Desktop));
  const auto gen = state.generation->load();
  state.online->store(true);
  EXPECT_FALSE(add_mapping(t, "A", 81, Caller::Desktop));
  EXPECT_FALSE(update_mapping(t, "none", "b", 81, Caller::Desktop));
  EXPECT_EQ(state.generation->load(), gen);
  EXPECT_TRUE(state.online->load());
  EXPECT_EQ(status_snapshot(t).entries.size(), 1u);
}

TEST_F(MappingsFixture, OwnAndDebuggingPortsAreNeverPublished) {
  state.services.bridge_port = [] { return std::optional<uint16_t>(40111); };
  const auto s = config.config_copy().settings;
  for (uint16_t port : {s.hookPort, s.mobilePort, s.imagen.port, uint16_t{40111}, uint16_t{49813}, uint16_t{49824}}) {
    EXPECT_EQ(error_of(add_mapping(t, "p", port, Caller::Desktop)), kPortOwn) << port;
  }
  ASSERT_TRUE(add_mapping(t, "p", 49825, Caller::Desktop));
  EXPECT_EQ(error_of(update_mapping(t, status_snapshot(t).entries[0].id, "p", 49820, Caller::Desktop)), kPortOwn);
}

TEST_F(MappingsFixture, ThePhoneAddsDisabledAndCannotEnable) {
  auto added = add_mapping(t, "fromphone", 8080, Caller::Phone);
  ASSERT_TRUE(added);
  EXPECT_FALSE(added->entries[0].enabled);
  const auto id = added->entries[0].id;
  EXPECT_EQ(error_of(toggle_mapping(t, id, true, Caller::Phone)), kEnableOnDesktop);
  EXPECT_FALSE(status_snapshot(t).entries[0].enabled);
  EXPECT_TRUE(toggle_mapping(t, id, true, Caller::Desktop).value().entries[0].enabled);
  EXPECT_TRUE(toggle_mapping(t, id, false, Caller::Phone));
}

TEST_F(MappingsFixture, APortThePhoneSetsWaitsForTheDesktop) {
  const auto id = add_mapping(t, "site", 8080, Caller::Desktop).value().entries[0].id;
  // The phone renames the published port: it stays published.
  auto renamed = update_mapping(t, id, "shop", 8080, Caller::Phone);
  ASSERT_TRUE(renamed);
  EXPECT_TRUE(renamed->entries[0].enabled);
  // The phone points it at another port: switched off, saved so, until the desktop enables it.
  auto moved = update_mapping(t, id, "shop", 5432, Caller::Phone);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->entries[0].localPort, 5432);
  EXPECT_FALSE(moved->entries[0].enabled);
  EXPECT_EQ(saved_settings()["tunnelMappings"][0]["enabled"], false);
  EXPECT_EQ(error_of(toggle_mapping(t, id, true, Caller::Phone)), kEnableOnDesktop);
  // The desktop's own edit keeps the switch as it is.
  ASSERT_TRUE(toggle_mapping(t, id, true, Caller::Desktop));
  EXPECT_TRUE(update_mapping(t, id, "shop", 5433, Caller::Desktop).value().entries[0].enabled);
}

TEST_F(MappingsFixture, SecretAndMasterSwitch) {
  EXPECT_TRUE(set_secret(t, "  abc \n").value().secretSet);
  EXPECT_EQ(saved_settings().contains("tunnelSecret"), true);
  EXPECT_EQ(config.config_copy().settings.tunnelSecret, "abc");
  EXPECT_FALSE(set_secret(t, "   ").value().secretSet);
  EXPECT_TRUE(set_master(t, true).value().enabled);
  EXPECT_TRUE(saved_settings()["tunnelEnabled"].get<bool>());
  // The status never carries the secret.
  ASSERT_TRUE(set_secret(t, "hidden-value"));
  EXPECT_EQ(status_json(status_snapshot(t)).dump().find("hidden-value"), std::string::npos);
}

TEST_F(MappingsFixture, StatusFlagsFollowTheLinkAndTheRelayLists) {
  config.with_config([](app::Config& c) {
    c.settings.tunnelMappings = {
        {"1", "a", 80, true}, {"2", "b", 81, true}, {"3", "c", 82, false}, {"4", "d", 83, true}};
  });
  state.active->replace({"A", "b", "c"});
  state.conflicts->replace({"b", "d"});
  auto offline = status_snapshot(t);
  for (const auto& e : offline.entries) EXPECT_FALSE(e.active || e.conflict) << e.subdomain;
  EXPECT_EQ(offline.entries[0].url, "");
  state.online->store(true);
  const auto s = status_snapshot(t);
  const std::pair<bool, bool> expected[] = {{true, false}, {false, true}, {false, false}, {false, true}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(s.entries[i].active, expected[i].first) << i;
    EXPECT_EQ(s.entries[i].conflict, expected[i].second) << i;
  }
  EXPECT_TRUE(status_json(s).dump().starts_with(
      R"({"enabled":false,"relayEnabled":false,"online":true,"secretSet":false,"baseDomain":"","entries":[)"));
  EXPECT_EQ(entry_json(s.entries[0]).dump(),
            R"({"id":"1","subdomain":"a","localPort":80,"enabled":true,"active":true,"conflict":false,"url":""})");
}

TEST_F(MappingsFixture, ARestartEmptiesTheRelayListsAndStartsOnlyWithBothSwitches) {
  state.online->store(true);
  state.active->replace({"a"});
  state.conflicts->replace({"b"});
  restart_link(t, true, false);
  EXPECT_FALSE(state.online->load());
  EXPECT_TRUE(state.active->copy().empty());
  EXPECT_TRUE(state.conflicts->copy().empty());
  EXPECT_FALSE(state.started_for.has_value());
}

}  // namespace
}  // namespace kovra::tunnel
