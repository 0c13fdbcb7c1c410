/*
 * Exercises the settings, project and open-request code against a config in a temporary folder.
 * Some tests go through the dispatcher and others call functions such as add_project() directly;
 * both work on the AppState held by the App. Checks compare the answer, the config in memory and
 * the file read back by load_config(). Events sent to the front end are collected by the fixture's
 * sink.
 */
#include "lib/config_commands.hpp"

#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "command_harness.hpp"
#include "lib/command.hpp"
#include "lib/main_window.hpp"
#include "lib/projects.hpp"
#include "main_loop.hpp"
#include "support/temp_dir.hpp"

namespace kovra::app {
namespace {

namespace fs = std::filesystem;
using test::answer_text;

class ConfigCommands : public ::testing::Test {
 protected:
  ConfigCommands() {
    register_config_commands(table);
    loop.attach(app);
    app.set_event_sink([this](std::string m) -> Status {
      // The lock lets events arrive on one thread while a test reads them on another.
      std::lock_guard lock(mu);
      events.push_back(std::move(m));
      return {};
    });
    // Runs after the XDG_CONFIG_HOME guard is set up, so it loads from the temporary folder.
    state = &app.manage(std::make_unique<AppState>(load_config()));
  }
  Result<json::Json> call(std::string name, std::string_view args = "{}") {
    return test::call_command(app, table, std::move(name), args);
  }
  // Builds arguments that the settings reader accepts with nothing added. `extra` is pasted in
  // front of the closing braces, so it must be empty or start with a comma.
  std::string settings_arg(std::string_view extra) {
    return std::string(R"({"settings":{"theme":"dark","closeToTray":false,"notifyOnAttention":true,"notifyOnDone":true)") +
           std::string(extra) + "}}";
  }

  test::TempDir home;
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", (home / "cfg").string()};
  App app;
  CommandTable table;
  test::MainLoop loop;
  AppState* state = nullptr;
  std::mutex mu;
  std::vector<std::string> events;
};

TEST_F(ConfigCommands, GetConfigAnswersTheFrontEndForm) {
  auto r = call("get_config");
  ASSERT_TRUE(r) << r.error();
  // The temporary folder holds no config yet, so the answer must equal the defaults, in the same
  // text form that config_to_json_value() gives.
  EXPECT_EQ(json::dump_compact(*r), config_to_json_value(default_config()));
}

// The three tunnel fields, `imagen` and `prototypeServers` keep their stored values whatever the
// page sends. Here the call sends imagen port 1 and an empty server list, yet port 40000 and the
// one server remain, while ordinary fields such as hookPort take the new value.
TEST_F(ConfigCommands, UpdateSettingsKeepsTheFiveOwnedByOtherCommands) {
  state->with_config([](Config& c) {
    c.settings.tunnelSecret = "keep-me";
    c.settings.imagen.port = 40000;
    c.settings.prototypeServers.push_back({"srv_1", "n", "h", 22, "", "/r", ""});
    c.settings.tarvik.token = "kept-token";
    return 0;
  });
  auto r = call("update_settings",
                settings_arg(R"(,"tunnelEnabled":true,"tunnelSecret":"new","tunnelMappings":[{"id":"m","subdomain":"s","localPort":1}],)"
                             R"("imagen":{"port":1},"prototypeServers":[],"hookPort":1234,"tarvik":{"enabled":true})"));
  ASSERT_TRUE(r) << r.error();
  const Config c = state->config_copy();
  EXPECT_EQ(c.settings.theme, "dark");
  EXPECT_FALSE(c.settings.closeToTray);
  EXPECT_EQ(c.settings.hookPort, 1234);
  // `tarvik` is merged and not replaced: `enabled` comes from the call, while the token missing
  // from it survives.
  EXPECT_TRUE(c.settings.tarvik.enabled);
  EXPECT_EQ(c.settings.tarvik.token, "kept-token");  // the page never holds it
  EXPECT_FALSE(c.settings.tunnelEnabled);
  EXPECT_EQ(c.settings.tunnelSecret, "keep-me");
  EXPECT_TRUE(c.settings.tunnelMappings.empty());
  EXPECT_EQ(c.settings.imagen.port, 40000);
  EXPECT_EQ(c.settings.prototypeServers.size(), 1u);
  EXPECT_EQ(json::dump_compact(*r), config_to_json_value(c));
  EXPECT_EQ(load_config(), c);  // saved
}

TEST_F(ConfigCommands, UpdateSettingsArgumentErrors) {
  // A missing argument and a missing field inside it give different messages; the front part
  // naming the argument is the same.
  EXPECT_EQ(answer_text(call("update_settings", "{}")),
            "error invalid args `settings` for command `update_settings`: command update_settings missing required key settings");
  EXPECT_EQ(answer_text(call("update_settings", R"({"settings":{}})")),
            "error invalid args `settings` for command `update_settings`: missing field `theme`");
  // An image value the reader refuses fails the whole call, though it would be dropped.
  EXPECT_TRUE(answer_text(call("update_settings", settings_arg(R"(,"imagen":{"port":"1"})"))).starts_with("error invalid args `settings`"));
  // None of the refused calls may have changed a setting.
  EXPECT_EQ(state->config_copy(), default_config());
}

TEST_F(ConfigCommands, UpdateSettingsSaveFailureRollsBack) {
  // Makes the config path itself a folder with something in it, so a file cannot be renamed over
  // it.
  fs::create_directories(config_path() / "blocked");  // every rename fails
  auto r = call("update_settings", settings_arg(""));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("原子写失败")) << r.error();
  // The call asked for "dark"; the failed save must put the earlier theme back, or memory would
  // hold a setting that is lost at the next start.
  EXPECT_EQ(state->config_copy().settings.theme, "system");  // memory and file agree
}

TEST_F(ConfigCommands, AddProjectRegistersOnceAndRefusesPendingCleanup) {
  test::TempDir work;
  fs::create_directories(work / "App");
  test::write_file(work / "file.txt", "x");
  const std::string canonical = fs::canonical(work / "App").string();

  // The spaces, the double quotes and the trailing slash around the path are all removed before
  // the folder is resolved to its canonical path.
  auto r = call("add_project", json::dump_compact(json::Json{{"path", "  \"" + (work / "App").string() + "/\"  "}}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["projects"][0]["path"], canonical);
  EXPECT_EQ((*r)["projects"][0]["name"], "App");
  EXPECT_EQ(load_config().projects.size(), 1u);

  // Another spelling of the same folder is not new.
  auto again = add_project(app, (work / "App" / ".." / "App").string());
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->isNew);
  EXPECT_EQ(state->config_copy().projects.size(), 1u);

  // A regular file exists, so its canonical path appears in the message; a missing path cannot be
  // resolved and is shown as given.
  EXPECT_EQ(answer_text(call("add_project", json::dump_compact(json::Json{{"path", (work / "file.txt").string()}}))),
            "error 目录不存在: " + fs::canonical(work / "file.txt").string());
  EXPECT_EQ(answer_text(call("add_project", R"({"path":"/no/such/folder"})")), "error 目录不存在: /no/such/folder");

  fs::create_directories(work / "Old");
  const std::string old = fs::canonical(work / "Old").string();
  // The key alone is enough to refuse the folder; the entry carries no value.
  state->with_config([&](Config& c) { return c.pendingCleanup[old] = std::nullopt; });
  EXPECT_EQ(add_project(app, old).error(), "上次移除的本地数据尚未清理完毕，请重启客户端后重试");
}

// Folder a gives the first event, b the second with isNew true, and b again the third with isNew
// false. The missing folder and the `--open` without a path add no event and leave the slot alone.
// The slot holds only the latest request, so b is answered with isNew false.
TEST_F(ConfigCommands, OpenRequestFillsThePendingSlotAndTellsTheFrontEnd) {
  test::TempDir work;
  fs::create_directories(work / "a");
  fs::create_directories(work / "b");
  EXPECT_EQ(answer_text(call("take_pending_open")), "ok null");
  on_second_instance(app, {"kovra", "--open", (work / "a").string()});
  open_project_request(app, (work / "b").string());
  open_project_request(app, (work / "b").string());
  open_project_request(app, (work / "missing").string());
  on_second_instance(app, {"kovra", "--open"});
  const std::string b = fs::canonical(work / "b").string();
  EXPECT_EQ(answer_text(call("take_pending_open")),
            "ok " + json::dump_compact(json::Json{{"path", b}, {"isNew", false}}));
  // Taking the request empties the slot, so the same folder is not opened twice.
  EXPECT_EQ(answer_text(call("take_pending_open")), "ok null");
  std::lock_guard lock(mu);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1], json::dump_compact(json::Json{{"event", "open-project"},
                                                     {"payload", {{"path", b}, {"isNew", true}}}}));
}

// Relative paths are resolved against the folder passed as the third argument, not the test's own
// working folder. The quoted third request names the same folder as the first, so two projects are
// stored and the pending request has isNew false.
TEST_F(ConfigCommands, ASecondLaunchOpensARelativeFolderFromItsOwnWorkingFolder) {
  test::TempDir work;
  fs::create_directories(work / "launched here" / "项目");
  const std::string from = (work / "launched here").string();
  on_second_instance(app, {"kovra", "--open", "项目"}, from);
  on_second_instance(app, {"kovra", "--open", "."}, from);
  on_second_instance(app, {"kovra", "--open", "\"项目\""}, from);
  const std::string folder = fs::canonical(work / "launched here" / "项目").string();
  const std::string launched = fs::canonical(work / "launched here").string();
  std::vector<std::string> paths;
  for (const auto& p : state->config_copy().projects) paths.push_back(p.path);
  EXPECT_EQ(paths, (std::vector<std::string>{folder, launched}));
  EXPECT_EQ(answer_text(call("take_pending_open")),
            "ok " + json::dump_compact(json::Json{{"path", folder}, {"isNew", false}}));
}

}  // namespace
}  // namespace kovra::app
