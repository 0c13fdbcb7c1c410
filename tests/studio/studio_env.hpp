// A home and a data folder of their own, the image studio's commands reachable
// through the dispatcher, and every event the windows were sent.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/config.hpp"
#include "app/paths.hpp"
#include "lib/dispatcher.hpp"
#include "lib/imagen_commands.hpp"
#include "shell/command_harness.hpp"
#include "shell/main_loop.hpp"
#include "support/temp_dir.hpp"

namespace kovra::test {

namespace fs = std::filesystem;

// Members are built from top to bottom, and the order matters: the temporary folder comes first,
// then the variables that point into it, and the app after both. A derived fixture adds its own
// state to the app once all of this stands.
class StudioFixture : public ::testing::Test {
 protected:
  StudioFixture() {
    fs::create_directories(home_dir);
    app::register_imagen_commands(table);
    loop.attach(app);
    // Events can arrive from other threads, so the list is guarded by events_mu here and wherever
    // it is read.
    app.set_event_sink([this](std::string message) {
      std::lock_guard lock(events_mu);
      events.push_back(std::move(message));
      return Status{};
    });
    state = &app.manage(std::make_unique<app::AppState>(app::load_config()));
  }

  // The arguments pass through JSON text, so they are parsed as a real message would be. Only
  // successful answers are recorded; error texts do not appear in everything_sent.
  Result<json::Json> call(std::string name, const json::Json& args = json::Json::object()) {
    auto r = call_command(app, table, std::move(name), json::dump_compact(args));
    if (r) answers.push_back(json::dump_compact(*r));
    return r;
  }
  // A failure is reported and null is returned, so the test runs on.
  json::Json ok(std::string name, const json::Json& args = json::Json::object()) {
    auto r = call(name, args);
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error());
    return r ? *r : json::Json();
  }
  std::string error(std::string name, const json::Json& args = json::Json::object()) {
    auto r = call(name, args);
    EXPECT_FALSE(r) << name << " answered " << (r ? json::dump_compact(*r) : "");
    return r ? "" : r.error();
  }
  // The closing quote is part of the search, so a longer event name with the same beginning does
  // not match.
  std::vector<std::string> events_named(std::string_view event) {
    std::lock_guard lock(events_mu);
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e.find("\"event\":\"" + std::string(event) + "\"") != std::string::npos) out.push_back(e);
    return out;
  }
  // Every answer and every event so far, as one text.
  std::string everything_sent() {
    std::lock_guard lock(events_mu);
    std::string all;
    for (const auto& a : answers) all += a + "\n";
    for (const auto& e : events) all += e + "\n";
    return all;
  }
  fs::path config_file() const { return app::data_dir() / "config.json"; }
  // The settings in memory; use app::load_config to check the file.
  imagen::ImagenSettings stored() { return state->config_copy().settings.imagen; }

  TempDir root;
  fs::path home_dir = root / "home";
  ScopedEnv home{"HOME", home_dir.string()};
  ScopedEnv xdg{"XDG_CONFIG_HOME", (root / "cfg").string()};
  // Before the app: its picture workers still send events while it goes.
  std::mutex events_mu;
  std::vector<std::string> events;
  std::vector<std::string> answers;
  app::App app;
  app::CommandTable table;
  MainLoop loop;
  app::AppState* state = nullptr;
};

}  // namespace kovra::test
