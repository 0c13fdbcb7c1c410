// Live sessions in real pseudo terminals for the tests: an App whose events
// are captured (pty-data decoded per tab and generation), sessions started
// from /bin/sh scripts, and a tear-down that ends every session and waits
// until all of their workers have let go.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "core/base64.hpp"
#include "core/json.hpp"
#include "platform/process.hpp"
#include "pty/start.hpp"
#include "pty/workers.hpp"
#include "support/temp_dir.hpp"

namespace kovra::test {

using namespace std::chrono_literals;

struct EventLog {
  using Key = std::pair<std::string, std::uint64_t>;

  std::mutex mu;
  std::condition_variable cv;
  std::map<Key, std::string> data;         // decoded pty-data, in arrival order
  std::map<Key, std::size_t> data_events;  // how many pty-data events
  std::map<Key, std::uint32_t> exits;      // pty-exit codes
  std::vector<json::Json> other;           // every other event: {event, payload}
  bool bad_data = false;

  void add(const std::string& message) {
    auto m = json::Json::parse(message);
    const std::string name = m["event"].get<std::string>();
    const json::Json& p = m["payload"];
    std::lock_guard lock(mu);
    if (name == "pty-data") {
      Key key{p["tabId"].get<std::string>(), p["ptyGen"].get<std::uint64_t>()};
      auto bytes = base64::decode(p["data"].get<std::string>());
      if (!bytes || bytes->empty()) bad_data = true;
      else data[key] += *bytes;
      ++data_events[key];
    } else if (name == "pty-exit") {
      exits[{p["tabId"].get<std::string>(), p["ptyGen"].get<std::uint64_t>()}] = p["exitCode"].get<std::uint32_t>();
    } else {
      other.push_back(m);
    }
    cv.notify_all();
  }

  bool wait(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, pred);
  }
  bool wait_output(const Key& key, std::string_view needle, std::chrono::milliseconds limit = 20s) {
    std::size_t from = 0;  // searched already
    return wait(
        [&] {
          const std::string& d = data[key];
          if (d.find(needle, from) != std::string::npos) return true;
          from = d.size() > needle.size() ? d.size() - needle.size() : 0;
          return false;
        },
        limit);
  }
  std::optional<std::uint32_t> wait_exit(const Key& key, std::chrono::milliseconds limit = 20s) {
    if (!wait([&] { return exits.contains(key); }, limit)) return std::nullopt;
    std::lock_guard lock(mu);
    return exits[key];
  }
  std::string output(const Key& key) {
    std::lock_guard lock(mu);
    return data[key];
  }
};

struct Notifications {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> shown;
  std::size_t count() {
    std::lock_guard lock(mu);
    return shown.size();
  }
};

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() {
    app->set_event_sink([log = log](std::string message) -> Status {
      log->add(message);
      return {};
    });
    state.services.notify = [n = notes](const std::string& title, const std::string& body) {
      std::lock_guard lock(n->mu);
      n->shown.emplace_back(title, body);
    };
  }

  ~SessionTest() override { end_sessions(); }

  // Ends every session and waits for its workers. A test whose services
  // capture its own locals calls this before they go: the waiters call them.
  void end_sessions() {
    pty::shutdown_all(state.tables);
    // Readers and waiters each hold a handle to the table.
    auto until = std::chrono::steady_clock::now() + 20s;
    while (state.tables.sessions.use_count() > 1 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(5ms);
    EXPECT_EQ(state.tables.sessions.use_count(), 1) << "session workers still running";
  }

 public:
  struct Options {
    bool local_agy = false;
    bool account_login = false;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    std::optional<std::string> token;
    std::string engine = "agy";
    std::optional<std::filesystem::path> settings_file;

    Options& agy() { return local_agy = true, *this; }
    Options& login() { return account_login = true, *this; }
    Options& size(std::uint16_t c, std::uint16_t r) { return cols = c, rows = r, *this; }
    Options& hook_token(std::string t) { return token = std::move(t), *this; }
    Options& label(std::string l) { return engine = std::move(l), *this; }
    Options& settings(std::filesystem::path p) { return settings_file = std::move(p), *this; }
  };
  static Options opts() { return {}; }

  pty::Launch sh_launch(const std::string& tab, const std::string& script, const Options& o) {
    return sh_launch_in(dir.path(), tab, script, o);
  }
  // A launch of `script` under /bin/sh in `dir`.
  static pty::Launch sh_launch_in(const std::filesystem::path& dir, const std::string& tab, const std::string& script,
                                  const Options& o) {
    pty::Launch l;
    l.tab_id = tab;
    l.cwd = dir.string();
    l.cols = o.cols;
    l.rows = o.rows;
    l.command.program = "/bin/sh";
    l.command.args = {"-c", script};
    l.command.cwd = dir;
    l.command.env = platform::current_environment();
    l.pty_gen = pty::next_generation();
    l.local_agy = o.local_agy;
    l.account_login = o.account_login;
    l.engineering_token = o.token;
    l.engine_label = o.engine;
    l.settings_file = o.settings_file;
    return l;
  }

 protected:
  // Starts `script` under /bin/sh in a new session of `tab`.
  std::uint64_t start(const std::string& tab, const std::string& script, Options o) {
    auto gen = pty::start_session(*app, state, sh_launch(tab, script, o));
    EXPECT_TRUE(gen.has_value()) << (gen ? "" : gen.error());
    return gen.value_or(0);
  }
  std::uint64_t start(const std::string& tab, const std::string& script) { return start(tab, script, Options{}); }

  std::unique_ptr<app::App> app = std::make_unique<app::App>();
  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
  std::shared_ptr<Notifications> notes = std::make_shared<Notifications>();
  pty::PtyState& state = app->manage(std::make_unique<pty::PtyState>());
  TempDir dir;
};

}  // namespace kovra::test
