// Headless Chromium on a loopback debugging port, and the console marks a
// DevTools session hands over, for the preview tests.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "preview/devtools_client.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace kovra::preview {

using namespace std::chrono_literals;

// Tests compare against this layout: with no body margin the button's box is x 40, y 300, 120 by
// 40, and #c33 is reported as rgb(204, 51, 51). The third list item is the only one with classes.
constexpr std::string_view kPage = R"(<!doctype html><html><head><style>
body { margin: 0; font: 16px sans-serif; }
#b { position: absolute; left: 40px; top: 300px; width: 120px; height: 40px; background: #c33; color: #fff; }
</style></head><body><ul><li>one</li><li>two</li><li class="x y">three</li><li>four</li></ul>
<button id="b">Pick me</button></body></html>)";

// Chromium showing `url`.
class Chromium {
 public:
  // Blocks until the port is known, the start has failed, or 60 s have passed. In the last two
  // cases port() stays 0, so callers check it before use.
  explicit Chromium(const std::string& url) {
    std::vector<std::string> args = {"chromium", "--headless", "--no-sandbox", "--disable-gpu",
                                     "--no-first-run", "--remote-debugging-address=127.0.0.1",
                                     "--remote-debugging-port=0", "--user-data-dir=" + profile_.path().string(),
                                     "--window-size=800,600", url};
    // These pointers borrow the buffers of args, which must not change until the spawn is done.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "chromium", &quiet, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&quiet);
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      // With debugging port 0 Chromium picks a port itself and writes it first in this file in its
      // profile. The file is reopened each round because it may not exist or may still be empty.
      std::ifstream in(profile_ / "DevToolsActivePort");
      int p = 0;
      if (in >> p && p > 0) {
        port_ = static_cast<std::uint16_t>(p);
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
  }
  ~Chromium() { stop(); }
  void stop() {
    // pid_ is cleared after the child is reaped, so the destructor after an explicit stop() cannot
    // signal a process that has since been given the same id.
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::uint16_t port() const { return port_; }

 private:
  // Destroyed only after the destructor body has reaped the browser, so the profile outlives the
  // process using it.
  test::TempDir profile_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// Console marks handed over by the event loop.
class Marks {
 public:
  // The callback keeps a plain pointer to this object, which must outlive its use.
  cdp::ConsoleCallback callback() {
    return [this](std::string text) {
      std::lock_guard lock(mu_);
      texts_.push_back(std::move(text));
      cv_.notify_all();
    };
  }
  // The first mark beginning with `prefix`, waiting up to 20 s.
  std::optional<std::string> wait_for(std::string_view prefix) {
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    // Marks are never removed, so one that came before the call matches at once, and asking again
    // for the same prefix gives the same first mark.
    cv_.wait_for(lock, 20s, [&] {
      for (auto& t : texts_)
        if (t.starts_with(prefix)) return found = t, true;
      return false;
    });
    return found;
  }
  // Compares whole texts, where wait_for takes a prefix.
  std::size_t count(std::string_view exact) {
    std::lock_guard lock(mu_);
    return std::count(texts_.begin(), texts_.end(), exact);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> texts_;
};

}  // namespace kovra::preview
