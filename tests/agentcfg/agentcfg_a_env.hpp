// A home folder and a data folder of their own, registered projects, a fake
// agy on PATH, and the MCP, skill, plugin and permission commands reachable
// through the dispatcher.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "lib/app_state.hpp"
#include "lib/config.hpp"
#include "lib/dispatcher.hpp"
#include "lib/mcp_commands.hpp"
#include "lib/permissions_commands.hpp"
#include "lib/plugins_commands.hpp"
#include "lib/skills_commands.hpp"
#include "shell/command_harness.hpp"
#include "shell/main_loop.hpp"
#include "support/fake_tool.hpp"
#include "support/temp_dir.hpp"

namespace kovra::test {

namespace fs = std::filesystem;

inline fs::path fixture_a(const std::string& name) {
  return fs::path(KOVRA_TEST_FIXTURES) / "agentcfg/fixtures/a" / name;
}

class AgentCfgA : public ::testing::Test {
 protected:
  AgentCfgA() {
    fs::create_directories(home_dir);
    app::register_mcp_commands(table);
    app::register_skills_commands(table);
    app::register_plugins_commands(table);
    app::register_permissions_commands(table);
    loop.attach(app);
    state = &app.manage(std::make_unique<app::AppState>(app::load_config()));
  }

  // A project folder (created) registered in config.json and in memory.
  fs::path add_project(const std::string& name) {
    fs::path dir = root / name;
    fs::create_directories(dir);
    app::ProjectEntry entry{dir.string(), name, std::nullopt, false};
    state->with_config([&](app::Config& c) {
      c.projects.push_back(entry);
      EXPECT_TRUE(app::save_config(c));
      return 0;
    });
    return dir;
  }

  Result<json::Json> call(std::string name, const json::Json& args = json::Json::object()) {
    return call_command(app, table, std::move(name), json::dump_compact(args));
  }
  // "ok <compact reply>" or "error <text>".
  std::string answer(std::string name, const json::Json& args = json::Json::object()) {
    return answer_text(call(std::move(name), args));
  }

  TempDir root;
  fs::path home_dir = root / "home";
  ScopedEnv home{"HOME", home_dir.string()};
  ScopedEnv xdg{"XDG_CONFIG_HOME", (root / "cfg").string()};
  app::App app;
  app::CommandTable table;
  MainLoop loop;
  app::AppState* state = nullptr;
};

}  // namespace kovra::test
