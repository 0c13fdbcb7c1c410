// The executable's desktop mode under the display: the executable, which
// carries a C++ runtime of its own, loads the desktop application with the
// shared one, shows its window and answers over the bridge.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "harness.hpp"
#include "platform/process.hpp"
#include "shell/ws_client.hpp"

namespace kovra::test::desktop {
namespace {

// Whether /proc/<pid>/maps names a file whose name contains `name`.
bool maps_file(pid_t pid, std::string_view name) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(name) != std::string::npos) return true;
  return false;
}

TEST_F(DesktopTest, DesktopModeStartsAndAnswersOverTheBridge) {
  TempDir home;
  fs::create_directories(home / "cfg" / "kovra");
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
  write_file(home / "cfg" / "kovra" / "config.json",
             R"({"settings":{"theme":"system","closeToTray":false,"notifyOnAttention":true,"notifyOnDone":true}})");
  const fs::path url_file = home / "url";

  platform::Environment env = platform::current_environment();
  platform::environment_set(env, "HOME", home.path().string());
  platform::environment_set(env, "XDG_CONFIG_HOME", (home / "cfg").string());
  platform::environment_set(env, "XDG_RUNTIME_DIR", (home / "run").string());
  platform::environment_set(env, "KOVRA_WINDOW_URL_FILE", url_file.string());
  platform::environment_set(env, "DBUS_SESSION_BUS_ADDRESS", session_bus());
  platform::environment_set(env, "DBUS_SYSTEM_BUS_ADDRESS", system_bus());
  platform::SpawnOptions options;
  options.program = KOVRA_EXE;
  options.env = env;
  options.stdout_mode = platform::Stdio::kNull;
  options.stderr_mode = platform::Stdio::kInherit;
  auto child = platform::spawn(options);
  ASSERT_TRUE(child) << child.error();

  // The window's page, once the application has made it.
  std::string url;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (url.empty() && std::chrono::steady_clock::now() < until) {
    auto exited = child->peek_exit();
    ASSERT_TRUE(exited && !*exited) << "the application ended before it showed its window";
    if (fs::exists(url_file)) url = read_file(url_file);
    if (url.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(url.empty()) << "no window URL";
  const std::string origin = url.substr(0, url.find('/', std::string_view("http://").size()));
  const auto port = static_cast<uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
  const std::string token = url.substr(url.find("#token=") + 7);
  const std::string host = origin.substr(std::string_view("http://").size());

  EXPECT_EQ(http_request(port, http::verb::get, "/index.html", host).status, 200u);
  WsClient bridge(port, "/bridge?token=" + token, WsClient::Options{host, origin});
  ASSERT_TRUE(bridge.open());
  ASSERT_TRUE(bridge.send(R"({"id":1,"cmd":"get_config"})"));
  auto answer = bridge.read();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_NE(answer->find(R"("id":1,"ok":true)"), std::string::npos) << *answer;
  EXPECT_NE(answer->find(R"("theme":"system")"), std::string::npos) << *answer;

  // The desktop application runs on the shared C++ runtime beside the executable's own.
  EXPECT_TRUE(maps_file(child->pid(), "libkovra_app.so"));
  EXPECT_TRUE(maps_file(child->pid(), "libstdc++.so"));
  child->kill_tree();
  (void)child->wait();
}

}  // namespace
}  // namespace kovra::test::desktop
