// A home folder and a data folder of their own, registered projects and the
// agent configuration commands reachable through the dispatcher.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "app/config.hpp"
#include "lib/agents_commands.hpp"
#include "lib/dispatcher.hpp"
#include "lib/mcp_commands.hpp"
#include "lib/permissions_commands.hpp"
#include "lib/plugins_commands.hpp"
#include "lib/rules_commands.hpp"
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

inline fs::path fixture_b(const std::string& name) {
  return fs::path(KOVRA_TEST_FIXTURES) / "agentcfg/fixtures/b" / name;
}

using RegisterCommands = void (*)(app::CommandTable&);

class AgentCfgFixture : public ::testing::Test {
 protected:
  explicit AgentCfgFixture(std::initializer_list<RegisterCommands> registrars) {
    fs::create_directories(home_dir);
    for (RegisterCommands add : registrars) add(table);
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

// MCP, skill, plugin and permission commands; a fake agy can be put on PATH.
class AgentCfgA : public AgentCfgFixture {
 protected:
  AgentCfgA()
      : AgentCfgFixture({app::register_mcp_commands, app::register_skills_commands, app::register_plugins_commands,
                         app::register_permissions_commands}) {}
};

// Expert, agent and rule commands.
class AgentCfgEnv : public AgentCfgFixture {
 protected:
  AgentCfgEnv() : AgentCfgFixture({app::register_agents_commands}) {}
};

}  // namespace kovra::test
