// The project list of connected phones follows the desktop's registry: a
// project added or removed on the desktop reaches every phone at once, not
// only with the next publication of the window's tabs. So does the switch
// of the phone's file features.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "../shell/command_harness.hpp"
#include "../shell/main_loop.hpp"
#include "lib/config_commands.hpp"
#include "lib/dispatcher.hpp"
#include "lib/projects.hpp"
#include "platform/ws_client.hpp"
#include "wired_app.hpp"

namespace kovra::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// The next text message; null when none came.
json next(platform::WsClient& phone) {
  auto r = phone.read(20s);
  return r.kind == platform::WsRead::Kind::Text ? json::parse(r.data) : json();
}

void send(platform::WsClient& phone, const json& request) {
  phone.queue(false, request.dump());
  ASSERT_TRUE(phone.flush());
}

// The types of the messages before the answer to a ping: what is still queued.
std::vector<std::string> types_until_pong(platform::WsClient& phone) {
  send(phone, {{"type", "ping"}});
  std::vector<std::string> out;
  for (json m = next(phone); m.is_object() && m["type"] != "pong"; m = next(phone)) out.push_back(m["type"]);
  return out;
}

TEST(MobileProjects, EveryPhoneGetsTheListWhenTheDesktopAddsOrRemovesAProject) {
  test::WiredApp w;
  ASSERT_TRUE(w.wired) << w.wiring_error;
  auto first = w.phone(), second = w.phone();
  ASSERT_TRUE(first && second);
  const fs::path folder = fs::canonical(w.home.path()) / "Demo";
  fs::create_directories(folder);

  ASSERT_TRUE(add_project(*w.app, folder.string()));
  const json listed = json::array({{{"name", "Demo"}, {"path", folder.string()}}});
  for (auto* phone : {first.get(), second.get()}) {
    const json got = next(*phone);
    ASSERT_TRUE(got.is_object()) << "no message";
    EXPECT_EQ(got["type"], "sessions") << got;
    EXPECT_EQ(got["projects"], listed) << got;
  }

  // A folder registered already changes nothing.
  ASSERT_TRUE(add_project(*w.app, folder.string()));
  EXPECT_EQ(types_until_pong(*first), std::vector<std::string>{});

  ASSERT_TRUE(remove_project(*w.app, folder.string()));
  for (auto* phone : {first.get(), second.get()}) {
    const json got = next(*phone);
    ASSERT_TRUE(got.is_object()) << "no message";
    EXPECT_EQ(got["type"], "sessions") << got;
    EXPECT_EQ(got["projects"], json::array()) << got;
  }
}

// A project added from a phone is announced once, after that phone's answer.
TEST(MobileProjects, AProjectAddedFromAPhoneIsAnnouncedOnceAfterItsAnswer) {
  test::WiredApp w;
  ASSERT_TRUE(w.wired) << w.wiring_error;
  w.gateway->services.confirm_add_project = [](const std::string&) { return true; };
  auto adder = w.phone(), other = w.phone();
  ASSERT_TRUE(adder && other);
  const fs::path folder = fs::canonical(w.home.path()) / "from-phone";
  fs::create_directories(folder);

  send(*adder, {{"type", "addProject"}, {"path", folder.string()}});
  EXPECT_EQ(next(*adder),
            (json{{"added", true}, {"name", "from-phone"}, {"path", folder.string()}, {"type", "projectAdded"}}));
  EXPECT_EQ(types_until_pong(*adder), std::vector<std::string>{"sessions"});
  EXPECT_EQ(types_until_pong(*other), std::vector<std::string>{"sessions"});
}

// Switching file management on or off in the settings reaches a connected
// phone at once; another setting sends nothing.
TEST(MobileProjects, APhoneLearnsAtOnceWhenItsFileFeaturesAreSwitched) {
  test::MainLoop loop;
  test::WiredApp w;
  ASSERT_TRUE(w.wired) << w.wiring_error;
  loop.attach(*w.app);
  CommandTable table;
  register_config_commands(table);
  auto phone = w.phone();
  ASSERT_TRUE(phone);

  auto update = [&](const std::string& key, const json& value) {
    auto config = test::call_command(*w.app, table, "get_config", "{}");
    ASSERT_TRUE(config) << config.error();
    json settings = json::parse((*config)["settings"].dump());
    settings[key] = value;
    auto r = test::call_command(*w.app, table, "update_settings", json{{"settings", settings}}.dump());
    ASSERT_TRUE(r) << r.error();
  };
  for (bool on : {true, false}) {
    update("mobileFsEnabled", on);
    const json got = next(*phone);
    ASSERT_TRUE(got.is_object()) << "no message";
    EXPECT_EQ(got["type"], "sessions") << got;
    EXPECT_EQ(got["fsEnabled"], on) << got;
  }
  update("theme", "dark");
  EXPECT_EQ(types_until_pong(*phone), std::vector<std::string>{});
}

}  // namespace
}  // namespace kovra::app
