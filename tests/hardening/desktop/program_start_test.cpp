// The real program started under the display with its folders in a
// temporary home: what it leaves on disk, what its children inherit, and how
// it holds up under a flood of idle connections.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "desktop/harness.hpp"
#include "platform/process.hpp"
#include "platform/run.hpp"
#include "shell/ws_client.hpp"

namespace kovra::test::desktop {
namespace {

// A port nobody listens on now.
uint16_t free_port() {
  asio::io_context io;
  // Binding to port 0 lets the kernel choose a free port. The acceptor closes on return, which
  // leaves the port for the program to bind.
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

// The pid of a process that has ended and been reaped, so it stands for a writer that is gone.
pid_t dead_pid() {
  platform::SpawnOptions o;
  o.program = "true";
  o.stdout_mode = o.stderr_mode = platform::Stdio::kNull;
  auto child = platform::spawn(o);
  EXPECT_TRUE(child);
  const pid_t pid = child->pid();
  (void)child->wait();
  return pid;
}

// Every file under `dir` whose bytes contain `needle`.
std::vector<std::string> files_containing(const fs::path& dir, const std::string& needle) {
  std::vector<std::string> found;
  std::error_code ec;
  // The program may delete files during the walk. An error ends the loop, and what was found up to
  // then is returned.
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // is_regular_file follows links, so links are ruled out separately; otherwise a file outside
    // `dir` could be read.
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    if (bytes.str().find(needle) != std::string::npos) found.push_back(it->path().string());
  }
  return found;
}

// The inode of the socket listening on 127.0.0.1:`port`, from /proc/net/tcp.
std::string listening_inode(uint16_t port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  const std::string local = fmt::format("0100007F:{:04X}", port);
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local_addr, remote, state, queues, timer, retr, uid, timeout, inode;
    // The queue and timer pairs are joined by colons and count as one field each, which makes the
    // inode the tenth.
    fields >> slot >> local_addr >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    // State 0A is LISTEN. Accepted connections have the same local address but another state.
    if (local_addr == local && state == "0A") return inode;
  }
  return {};
}

// The processes whose parent is `pid`.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only the all-digit names in /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends while it is read fails the read: it is no child any more.
    std::string text;
    try {
      std::ifstream stat(entry.path() / "stat");
      text.assign(std::istreambuf_iterator<char>(stat), {});
    } catch (const std::exception&) {
      continue;
    }
    // The command name stands in parentheses and may itself contain spaces or a parenthesis, so
    // the fixed fields start after the last one. From `42 (a) b) S 7` this reads state S and
    // parent 7.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == pid) out.push_back(std::stoi(name));
  }
  return out;
}

bool holds_socket(pid_t pid, const std::string& inode) {
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    std::error_code link_ec;
    // A socket's link reads like `socket:[12345]`, with the inode that /proc/net/tcp lists.
    if (fs::read_symlink(fd.path(), link_ec).string() == "socket:[" + inode + "]") return true;
  }
  return false;
}

// Connections that send nothing, held open.
class IdleConnections {
 public:
  IdleConnections(uint16_t port, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      auto& s = sockets_.emplace_back(io_);
      boost::system::error_code ec;
      s.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
      EXPECT_FALSE(ec) << ec.message();
    }
  }

 private:
  // Declared before the sockets, which refer to it, so that it is destroyed after them.
  asio::io_context io_;
  std::deque<asio::ip::tcp::socket> sockets_;
};

class ProgramStart : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so this one has
    // to stop by itself.
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* sub : {"cfg/kovra", "cache", "data", "run", "bin", "work"}) fs::create_directories(home / sub);
    // XDG_RUNTIME_DIR is required to be accessible to its owner alone.
    fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
    hook_port = free_port();
    agy = home / "bin" / "agy";
    // Stands in for the agent. It answers --version; otherwise it pipes a SessionStart hook into
    // the program's relay mode, keeps the relay's output in agy.out beside itself, and stays alive
    // as a running session.
    write_file(agy,
               "#!/bin/sh\n"
               "[ \"$1\" = --version ] && { echo 1.0.0; exit 0; }\n"
               "printf '%s' '{\"hookEventName\":\"SessionStart\",\"conversationId\":\"flooded\"}' |\n"
               "  \"" KOVRA_EXE "\" --hook-relay --port \"$KOVRA_HOOK_PORT\" > \"$0.out\"\n"
               "exec sleep 60\n");
    fs::permissions(agy, fs::perms::owner_all);
    // Points the program at the chosen hook port and at the stub, so the tests know where it
    // listens and what a new session runs.
    write_file(home / "cfg" / "kovra" / "config.json",
               fmt::format(R"({{"settings":{{"theme":"system","closeToTray":false,"notifyOnAttention":true,"notifyOnDone":true,)"
                           R"("hookPort":{},"agyPath":"{}"}}}})",
                           hook_port, agy.string()));
  }
  void TearDown() override {
    // Empty when SetUp stopped early or the spawn failed. The whole tree is killed because the
    // program has children of its own.
    if (child) {
      child->kill_tree();
      (void)child->wait();
    }
  }

  // Starts the program with the usual soft limit of 1,024 descriptors; its
  // window's page address.
  std::string start() {
    platform::Environment env = platform::current_environment();
    for (auto [name, sub] : {std::pair{"HOME", ""}, {"XDG_CONFIG_HOME", "cfg"}, {"XDG_CACHE_HOME", "cache"},
                             {"XDG_DATA_HOME", "data"}, {"XDG_RUNTIME_DIR", "run"}})
      platform::environment_set(env, name, (home / sub).string());
    // The address contains the window's token, so the file lies outside `home`, where a test
    // searches for that token.
    platform::environment_set(env, "KOVRA_WINDOW_URL_FILE", (scratch / "url").string());
    platform::environment_set(env, "DBUS_SESSION_BUS_ADDRESS", session_bus());
    platform::environment_set(env, "DBUS_SYSTEM_BUS_ADDRESS", system_bus());
    platform::SpawnOptions options;
    options.program = "/bin/sh";
    // The argument after the command becomes `$0`, here the program's path. `exec` replaces the
    // shell, so the child's pid is the program's own, which children_of relies on. `-Sn` lowers
    // only the soft limit and leaves the program able to raise it.
    options.args = {"-c", "ulimit -Sn 1024 && exec \"$0\"", KOVRA_EXE};
    options.cwd = home / "work";
    options.env = env;
    options.stdout_mode = platform::Stdio::kNull;
    options.stderr_mode = platform::Stdio::kInherit;
    auto spawned = platform::spawn(options);
    EXPECT_TRUE(spawned) << spawned.error();
    if (!spawned) return {};
    child = std::move(*spawned);
    std::string url;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (url.empty() && std::chrono::steady_clock::now() < until) {
      // A program that has already ended fails the test at once instead of using up the minute.
      auto exited = child->peek_exit();
      EXPECT_TRUE(exited && !*exited) << "the program ended before it showed its window";
      if (!exited || *exited) return {};
      // The file can exist before anything is written to it, so the loop goes on until the text is
      // not empty.
      if (fs::exists(scratch / "url")) url = read_file(scratch / "url");
      if (url.empty()) std::this_thread::sleep_for(50ms);
    }
    // Empty if the minute ran out; the callers assert that it is not.
    return url;
  }

  // Waits up to a minute for `done`.
  static bool wait_for(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }

  TempDir home;
  TempDir scratch;  // the test's own files, outside the program's folders
  uint16_t hook_port = 0;
  fs::path agy;
  std::optional<platform::Child> child;
};

TEST_F(ProgramStart, TokenNeverReachesTheDiskFoldersArePrivateLeftoversGo) {
  const pid_t dead = dead_pid();
  const fs::path cfg = home / "cfg" / "kovra";
  const fs::path stale = cfg / fmt::format(".config.json.tmp-{}-1766100000000", dead);
  // This name carries the test's own pid, a live process, so the clean-up has to leave the file
  // alone.
  const fs::path live = cfg / fmt::format(".config.json.tmp-{}-1766100000000", ::getpid());
  write_file(stale, "{\"settings\":");
  write_file(live, "{}");

  const std::string url = start();
  ASSERT_FALSE(url.empty());
  const std::string token = url.substr(url.find("#token=") + 7);
  // An empty needle would match every file and a very short one could match by chance, so the
  // length is checked before the search.
  ASSERT_GE(token.size(), 32u);
  // The page is loaded once WebKit has written its cache entry for it.
  ASSERT_TRUE(wait_for([&] { return !files_containing(home / "cache", "/index.html").empty(); }))
      << "WebKit cached nothing of the page";

  // The wait above gives this weight: the page, loaded with its token, has already left traces in
  // the cache.
  EXPECT_EQ(files_containing(home.path(), token), std::vector<std::string>{});
  for (const fs::path& dir : {cfg, home / "cache" / "kovra", home / "data" / "kovra"}) {
    ASSERT_TRUE(fs::exists(dir)) << dir;
    // SetUp made the configuration folder without setting a mode, and the other two are left to
    // the program. All three must end up at exactly 0700.
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all) << dir;
  }
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(live));
}

TEST_F(ProgramStart, ChildrenInheritNoListenerAndIdleConnectionsLockNobodyOut) {
  const std::string url = start();
  ASSERT_FALSE(url.empty());
  const std::string origin = url.substr(0, url.find('/', std::string_view("http://").size()));
  const auto port = static_cast<uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
  const std::string host = origin.substr(std::string_view("http://").size());
  const std::string token = url.substr(url.find("#token=") + 7);
  ASSERT_TRUE(wait_for([&] { return !listening_inode(hook_port).empty(); })) << "no status server";

  // WebKit's processes hold neither listener.
  ASSERT_TRUE(wait_for([&] { return !children_of(child->pid()).empty(); }));
  for (uint16_t listener : {port, hook_port}) {
    const std::string inode = listening_inode(listener);
    ASSERT_FALSE(inode.empty()) << listener;
    // The wait for a first child matters, because with no children this loop would check nothing.
    for (pid_t c : children_of(child->pid())) EXPECT_FALSE(holds_socket(c, inode)) << "child " << c;
  }

  // Each flood alone is larger than the soft limit of 1,024 the program was started with.
  IdleConnections idle_bridge(port, 1200);
  IdleConnections idle_status(hook_port, 1200);
  WsClient bridge(port, "/bridge?token=" + token, WsClient::Options{host, origin});
  ASSERT_TRUE(bridge.open());
  // Events arrive on the same connection as replies, so messages are dropped until one carries the
  // request's id. A failed read returns an object without `ok`, which the callers' checks then
  // print.
  const auto ask = [&](int id, const std::string& cmd, const json::Json& args) -> json::Json {
    EXPECT_TRUE(bridge.send(json::Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump()));
    for (;;) {
      auto message = bridge.read();
      if (!message) return {{"error", message.error()}};
      json::Json m = json::Json::parse(*message);
      if (m.contains("id") && m["id"] == id) return m;
    }
  };

  // A settings save reaches the disk.
  json::Json config = ask(1, "get_config", json::Json::object());
  ASSERT_EQ(config["ok"], true) << config.dump();
  // The whole settings object goes back with one value changed, so the other settings keep their
  // values.
  json::Json settings = config["value"]["settings"];
  settings["theme"] = "dark";
  json::Json saved = ask(2, "update_settings", {{"settings", settings}});
  EXPECT_EQ(saved["ok"], true) << saved.dump();
  // SetUp wrote the theme as `system` and without a space after the colon, so this text can only
  // come from the program's own save.
  EXPECT_NE(read_file(home / "cfg" / "kovra" / "config.json").find(R"("theme": "dark")"), std::string::npos);

  // A new session starts, and its hook relay reaches the status server.
  json::Json spawned = ask(3, "pty_spawn",
                           {{"tabId", "flood-tab"}, {"cwd", (home / "work").string()}, {"args", json::Json::array()},
                            {"cols", 80}, {"rows", 24}, {"colorScheme", "dark"}});
  ASSERT_EQ(spawned["ok"], true) << spawned.dump();
  bool reported = false;
  // Other events, and status events that do not name this tab, are read and passed over. A failed
  // read ends the test.
  while (!reported) {
    auto message = bridge.read();
    ASSERT_TRUE(message) << "no session-status of the new session: " << message.error();
    reported = message->find(R"("event":"session-status")") != std::string::npos &&
               message->find("flood-tab") != std::string::npos;
  }
  // The stub's shell creates this file when it starts the relay, so it shows that the session ran
  // the configured agent.
  EXPECT_TRUE(wait_for([&] { return fs::exists(agy.string() + ".out"); }));
}

}  // namespace
}  // namespace kovra::test::desktop
