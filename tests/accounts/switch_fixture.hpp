// A store in a temporary data folder, real terminal sessions (local agy
// sessions and login terminals are /bin/sh sleepers flagged as such), the
// snapshots a command sends, and the switch file read back from disk.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "account_switch/records.hpp"
#include "account_switch/sessions.hpp"
#include "account_switch/store.hpp"
#include "accounts/records_fixture.hpp"
#include "app/app_state.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "lib/account_switch_commands.hpp"
#include "lib/dispatcher.hpp"
#include "pty/input.hpp"
#include "pty/session_fixture.hpp"
#include "shell/command_harness.hpp"
#include "support/temp_dir.hpp"

namespace kovra::account_switch {


class SwitchTest : public test::SessionTest {
 protected:
  SwitchTest() : store(data.path()) {
    store.set_quota_fallback(false);
    emit = [this](const json::Json& snapshot) {
      std::lock_guard lock(events_mu);
      events.push_back(snapshot);
    };
  }

  // --- the store ---
  void set(const std::function<void(AccountSwitchState&)>& change) { store.with_state(change); }
  AccountSwitchState copy() const {
    return store.with_state([](const AccountSwitchState& s) { return s; });
  }
  AccountSwitchRecord record() const {
    auto r = copy().record;
    EXPECT_TRUE(r.has_value());
    return r.value_or(AccountSwitchRecord{});
  }
  void put(const AccountSwitchRecord& r) {
    set([&](AccountSwitchState& s) { s.record = r; });
  }

  // --- the file ---
  bool on_disk_exists() const { return std::filesystem::is_regular_file(store.switch_file()); }
  PersistedAccountSwitchFile on_disk() const {
    auto parsed = parse_switch_file(test::read_file(store.switch_file()));
    EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error());
    return parsed.value_or(PersistedAccountSwitchFile{});
  }
  // The file matches memory.
  void expect_saved() const {
    const AccountSwitchState s = copy();
    const PersistedAccountSwitchFile f = on_disk();
    EXPECT_EQ(f.record, s.record);
    EXPECT_EQ(f.recoveries, s.recoveries);
  }
  // Every write of the switch file fails: its path is a folder (chmod does
  // not stop root).
  void break_writes() const {
    if (!std::filesystem::is_directory(store.switch_file())) std::filesystem::remove(store.switch_file());
    std::filesystem::create_directories(store.switch_file() / "keep");
  }

  // --- the snapshots sent ---
  std::vector<json::Json> sent() {
    std::lock_guard lock(events_mu);
    return events;
  }
  size_t sent_count() {
    std::lock_guard lock(events_mu);
    return events.size();
  }

  // --- terminal sessions ---
  std::uint64_t run_agy(const std::string& tab) { return start(tab, "sleep 60", opts().agy()); }
  std::uint64_t run_login_terminal(const std::string& tab) { return start(tab, "sleep 60", opts().agy().login()); }
  std::uint64_t run_other_engine(const std::string& tab) { return start(tab, "sleep 60", opts().label("claude")); }
  bool runs(const std::string& tab) {
    auto locked = state.tables.sessions->lock();
    return locked.find(tab) != nullptr;
  }
  pty::SessionTable& sessions() { return *state.tables.sessions; }

  test::TempDir data;
  AccountSwitchStore store;
  EmitFn emit;
  std::mutex events_mu;
  std::vector<json::Json> events;
};

// The commands as a window calls them, on an application that manages the
// store, the terminal sessions and the configuration.
class SwitchCommandTest : public SwitchTest {
 protected:
  SwitchCommandTest() {
    app::register_account_switch_commands(table);
    app->manage(std::make_unique<AccountSwitchStore>(store));
    config = &app->manage(std::make_unique<app::AppState>(app::Config{}));
  }
  std::string call(std::string name, std::string_view args = "{}") {
    return test::answer_text(test::call_command(*app, table, std::move(name), args));
  }
  // `account-switch-state` payloads the application sent.
  std::vector<json::Json> app_events() {
    std::vector<json::Json> out;
    std::lock_guard lock(log->mu);
    for (const json::Json& m : log->other)
      if (m["event"] == "account-switch-state") out.push_back(m["payload"]);
    return out;
  }
  void set_agy_path(std::string path) {
    config->with_config([&](app::Config& c) { c.settings.agyPath = std::move(path); });
  }

  app::CommandTable table;
  app::AppState* config = nullptr;
};

}  // namespace kovra::account_switch
