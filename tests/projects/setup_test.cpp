// The setup step on a fake window layer: the order of its steps, and the
// steps that fail without stopping the others.
#include "lib/setup.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <thread>

#include "../shell/fake_desktop.hpp"
#include "app/app.hpp"
#include "app/app_state.hpp"
#include "app/project_services.hpp"
#include "core/http_client.hpp"
#include "imagen/service.hpp"
#include "imagen_studio/mcp_registration.hpp"
#include "index/db.hpp"
#include "index/fts_shards.hpp"
#include "index/indexer.hpp"
#include "platform/file_ops.hpp"
#include "lib/state_objects.hpp"
#include "mcp/mcp_config.hpp"
#include "support/temp_dir.hpp"

namespace kovra::app {
namespace {

namespace fs = std::filesystem;

// A loopback port that stays taken while the object lives.
class TakenPort {
 public:
  // No port is set in the zeroed address, so bind lets the kernel choose a free one and
  // getsockname reads back which. Nothing ever accepts a connection; holding the port is enough to
  // make another bind on it fail.
  TakenPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~TakenPort() { ::close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

class Setup : public ::testing::Test {
 protected:
  // The ScopedEnv members are set before this body runs, so load_config() already sees the
  // temporary folders. AppState has to be managed before the port is changed, since try_state
  // looks it up.
  Setup() {
    app.set_desktop(&desktop);
    app.set_event_sink([](std::string) -> Status { return {}; });
    app.manage(std::make_unique<AppState>(load_config()));
    // The image service on a free port, not the shared default.
    app.try_state<AppState>()->with_config([](Config& c) { c.settings.imagen.port = 0; });
    EXPECT_TRUE(manage_state_objects(app));
    resources.on_step = [this](std::string_view step) { steps.emplace_back(step); };
  }
  // Members are destroyed in reverse order, steps before resources, so the server is taken down
  // here while the members that it or the step callback could touch still exist.
  ~Setup() override { resources.status_server.reset(); }

  // Declared first because the ScopedEnv initialisers below build their paths from it, and thus
  // also destroyed last.
  test::TempDir home;
  test::ScopedEnv home_env{"HOME", home.path().string()};
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", (home / "cfg").string()};
  test::ScopedEnv runtime{"XDG_RUNTIME_DIR", (home / "run").string()};
  // Stands before app, which is given its address, so that it is destroyed after app.
  test::FakeDesktop desktop;
  App app;
  SetupResources resources;
  std::vector<std::string> steps;
};

TEST_F(Setup, StepsRunInOrderAndTheOwnFolderOpensLast) {
  fs::create_directories(home / "proj");
  const std::string folder = fs::canonical(home / "proj").string();
  TakenPort taken;  // the status server's port is another test's business
  // The taken port makes setup() write a line to stderr; it is captured to keep the test output
  // quiet and then dropped, as another test checks its text.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(setup(app, resources, taken.port(), {"kovra", "--open", folder}));
  (void)testing::internal::GetCapturedStderr();
  // The whole list is compared, so a step added, dropped or moved in setup() has to be changed
  // here too. "status server" is in it although its port is taken: a step is reported even when it
  // fails.
  EXPECT_EQ(steps, (std::vector<std::string>{"tray", "status server", "project clean-up", "project pass",
                                             "delivery restore", "scheduler", "account switch restore", "hook refresh",
                                             "stale indexes", "index refresh", "mobile gateway", "image token", "image service", "image mcp registration", "tunnel",
                                             "open folder"}));
  EXPECT_EQ(desktop.take_calls().front(), "tray KOVRA");
  // Loading the config again, instead of asking AppState, shows that the project and the token
  // were saved.
  Config saved = load_config();
  ASSERT_EQ(saved.projects.size(), 1u);
  EXPECT_EQ(saved.projects[0].path, folder);
  EXPECT_EQ(saved.settings.imagen.token.size(), 36u);
  // mcpEnabled is on by default: the start registers kovra-image.
  EXPECT_TRUE(mcp::read_servers(mcp::global_config_path()).contains("kovra-image"));
  // The image-task service answers with that token on the port it recorded.
  auto outcome = imagen::http_service_outcome();
  // The optional is tested before it is dereferenced, then the variant must hold the port. With
  // port 0 in the config, the real port has to be learnt from this outcome.
  ASSERT_TRUE(outcome && std::holds_alternative<uint16_t>(*outcome));
  core::HttpRequest request;
  request.url = fmt::format("http://127.0.0.1:{}/kovra-imagen/tasks", std::get<uint16_t>(*outcome));
  request.headers = {{"Authorization", "Bearer " + saved.settings.imagen.token}};
  auto answer = core::http_send(request);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, R"({"tasks":[]})");
  // The settings panel's status reads the same start outcome.
  const auto status = imagen::mcp_status(*app.try_state<AppState>(), app.try_state<imagen::StudioServices>());
  EXPECT_TRUE(status.serverOk) << status.serverError;
  EXPECT_EQ(status.boundPort, std::get<uint16_t>(*outcome));
}

// Index databases of no registered project go with their companions; with
// the index on, each project gets its MCP entry and a scan.
TEST_F(Setup, StaleIndexesGoAndRegisteredProjectsAreScanned) {
  fs::create_directories(home / "proj");
  std::ofstream(home / "proj" / "a.py") << "def a():\n    pass\n";
  const std::string folder = (home / "proj").string();
  app.try_state<AppState>()->with_config([&](Config& c) {
    ProjectEntry entry;
    entry.path = folder;
    c.projects.push_back(entry);
    c.settings.indexEnabled = true;
  });
  const fs::path dir = index::index_dir();
  fs::create_directories(dir);
  // Six of the seven names share the key of a project that is not registered and must go;
  // notes.txt matches no index name and must stay.
  for (const char* name :
       {"0000000000000001.db", "0000000000000001.db-wal", "0000000000000001.db-shm", "0000000000000001.shards.lock",
        "0000000000000001.shard-0.db", "notes.txt", "0000000000000001.db.building-1-0"})
    std::ofstream(dir / name) << "x";
  ASSERT_TRUE(index::open_db(index::db_path(folder)));
  // Shard files of the project that a scan elsewhere holds stay; leftovers of
  // a scan that ended go.
  const fs::path held = index::FtsShards::shard_path(index::db_path(folder), 1);
  std::ofstream(held) << "x";
  // Both lock and the build below live to the end of the test, so the lock is held and the build
  // is unfinished while setup() cleans up. The second half of the check tells a lock gained from a
  // call that merely worked.
  auto lock = platform::try_lock_file(index::shard_lock_path(index::db_path(folder)));
  ASSERT_TRUE(lock && *lock);
  // So does the build of an index that a scan elsewhere makes.
  auto build = index::IndexBuild::start(index::db_path((home / "other").string()));
  ASSERT_TRUE(build) << build.error();
  TakenPort taken;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(setup(app, resources, taken.port(), {"kovra"}));
  (void)testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists(dir / "0000000000000001.db"));
  EXPECT_FALSE(fs::exists(dir / "0000000000000001.db-wal"));
  EXPECT_FALSE(fs::exists(dir / "0000000000000001.db-shm"));
  EXPECT_FALSE(fs::exists(dir / "0000000000000001.shards.lock"));
  EXPECT_FALSE(fs::exists(dir / "0000000000000001.shard-0.db"));
  EXPECT_TRUE(fs::exists(held));
  EXPECT_FALSE(fs::exists(dir / "0000000000000001.db.building-1-0"));
  EXPECT_TRUE(fs::exists(build->path()));
  EXPECT_TRUE(fs::exists(dir / "notes.txt"));
  EXPECT_TRUE(fs::exists(index::db_path(folder)));
  EXPECT_TRUE(fs::exists(home / "proj" / ".agents" / "mcp_config.json"));
  auto& table = app.try_state<index::IndexState>()->table();
  // The scan may go on after setup() returns, so its entry is polled for up to 400 × 50 ms = 20 s.
  // If it never finishes, the loop still ends and the file count below fails.
  for (int i = 0; i < 400 && table.get(folder).updatedAt == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(table.get(folder).files, 1u);
}

TEST_F(Setup, ATakenHookPortWritesItsLineAndTheStepsGoOn) {
  TakenPort taken;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(setup(app, resources, taken.port(), {"kovra"}));
  const std::string err = testing::internal::GetCapturedStderr();
  // Just the start of the line is fixed, as the reason after the colon comes from the failure
  // itself.
  EXPECT_TRUE(err.starts_with(fmt::format("本地状态服务器启动失败（端口 {}）: ", taken.port()))) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_EQ(resources.status_server, nullptr);
  EXPECT_EQ(steps.back(), "open folder");
}

TEST_F(Setup, AFreePortStartsTheStatusServer) {
  uint16_t port = 0;
  {
    // The inner scope closes the probe's socket, which frees the port number before setup() tries
    // to use it.
    TakenPort probe;
    port = probe.port();
  }
  testing::internal::CaptureStderr();
  ASSERT_TRUE(setup(app, resources, port, {"kovra"}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_NE(resources.status_server, nullptr);
  EXPECT_EQ(resources.status_server->port(), port);
}

}  // namespace
}  // namespace kovra::app
