#include "lib/startup.hpp"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/app_state.hpp"
#include "app/atomic_write.hpp"
#include "app/config.hpp"
#include "app/paths.hpp"
#include "lib/awake.hpp"
#include "lib/bridge_router.hpp"
#include "lib/debug_port.hpp"
#include "lib/main_window.hpp"
#include "lib/manifest.hpp"
#include "lib/quit.hpp"
#include "lib/setup.hpp"
#include "lib/state_objects.hpp"
#include "platform/assets.hpp"
#include "platform/desktop.hpp"
#include "platform/process.hpp"
#include "platform/single_instance.hpp"
#include "preview/window.hpp"
#include "tunnel/state.hpp"

namespace kovra::app {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void startup_failed(const std::string& message) {
  std::fputs((message + "\n").c_str(), stderr);
  std::fflush(stderr);
  std::_Exit(101);
}

// The debugging port reserved for the preview's browser: one named in the
// browser arguments of the environment, else the first free probed port.
// The main window never gets one.
uint16_t choose_debugging_port() {
  uint16_t port = probe_debugging_port();
  if (const char* given = std::getenv("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS"))
    if (auto named = debugging_port_in_arguments(given)) port = *named;
  return port;
}

// For browser tests: the main window's page, written where the environment asks.
void write_window_url(const std::string& url) {
  const char* file = std::getenv("KOVRA_WINDOW_URL_FILE");
  if (file == nullptr || *file == '\0') return;
  int fd = ::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  (void)!::write(fd, url.data(), url.size());
  ::close(fd);
}

// The bridge's port of the last run, so the pages keep their origin.
fs::path bridge_port_file() { return data_dir() / "bridge-port"; }

uint16_t remembered_bridge_port() {
  std::ifstream in(bridge_port_file());
  unsigned port = 0;
  return (in >> port) && port <= 65535 ? static_cast<uint16_t>(port) : 0;
}

std::optional<platform::bridge::AssetResponse> lookup_asset(std::string_view path) {
  auto asset = platform::find_asset(path);
  if (!asset) return std::nullopt;
  return platform::bridge::AssetResponse{std::move(asset->data), std::string(asset->mime), ""};
}

}  // namespace

int run(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  // Many sessions, windows and their connections: all the descriptors allowed.
  platform::raise_descriptor_limit();

  // 1. The configuration; nothing is written yet.
  Config config = load_config();
  const uint16_t hook_port = config.settings.hookPort;

  // A second launch hands its arguments to the running instance before any
  // state object reads or rewrites a file.
  std::error_code ec;
  const std::string cwd = std::filesystem::current_path(ec).string();
  auto guard = platform::SingleInstance::acquire(AppContext{}.identifier, args, cwd);
  if (!guard) startup_failed(fmt::format("KOVRA 启动失败: {}", guard.error()));
  if (!*guard) return 0;  // handed over
  // The data folder is the user's alone; what writes interrupted by a crash
  // left in it goes.
  fs::create_directories(data_dir(), ec);
  fs::permissions(data_dir(), fs::perms::owner_all, fs::perm_options::replace, ec);
  (void)remove_stale_temporaries(data_dir());

  // 2. The debugging port of the preview.
  const uint16_t debug_port = choose_debugging_port();

  // 3. The window layer: dialogs, notifications, tray, clipboard.
  auto desktop = platform::load_desktop_host(argc, argv);
  if (!desktop) startup_failed(fmt::format("KOVRA 启动失败: {}", desktop.error()));
  platform::DesktopHost& host = **desktop;

  // 4. The managed state objects, each once.
  App app;
  app.set_desktop(&host);
  app.set_main_poster([&host](std::function<void()> fn) { host.post(std::move(fn)); });
  int exit_code = 0;
  app.set_exit([&host, &exit_code](int code) {
    exit_code = code;
    host.quit(code);
  });
  app.manage(std::make_unique<AppState>(std::move(config)));
  auto& quit = app.manage(std::make_unique<QuitState>());
  auto& awake = app.manage(std::make_unique<KeepAwakeControl>([&host]() -> Result<std::function<void()>> {
    int fd = KOVRA_TRY(host.inhibit_idle_sleep("编码工具或自动任务正在运行"));
    return std::function<void()>([fd] { ::close(fd); });
  }));
  quit.services.stop_awake = [&awake] { awake.stop_for_exit(); };
  if (auto managed = manage_state_objects(app); !managed) startup_failed(managed.error());
  // The preview's shared record: its browser's debugging port and the status
  // server the picker in its page reports to.
  manage_preview(app, debug_port, hook_port);

  // 5. The bridge and the main window.
  const uint16_t last_port = remembered_bridge_port();
  auto link = start_bridge(app, lookup_asset, last_port);
  if (!link) startup_failed(fmt::format("KOVRA 启动失败: {}", link.error()));
  if (link->server->port() != last_port) (void)atomic_write(bridge_port_file(), std::to_string(link->server->port()));
  if (auto* tunnel_state = app.try_state<tunnel::TunnelState>())
    tunnel_state->services.bridge_port = [port = link->server->port()] { return std::optional<uint16_t>(port); };
  if (auto* preview_state = app.try_state<preview::PreviewState>())
    preview_state->bar_page = [server = link->server.get()] {
      std::string token = server->add_window("preview-bar");
      return preview::BarPage{server->page_url("preview.html", token), [server, token] { server->remove_window(token); }};
    };
  host.set_window_resize_handler([&app](const std::string& label, double width, double height) {
    if (label == preview::kWindowLabel) preview::on_window_resized(app, width, height);
  });
  host.set_window_event_handler(
      [&app](const std::string& label, platform::WindowEvent event) { on_window_event(app, label, event); });
  // Files dropped onto the main window reach its page with their paths.
  host.set_file_drop_handler([&app](const std::string& label, std::vector<std::string> paths) {
    if (label == "main" && !paths.empty()) (void)app.emit("file-drop", json::Json{{"paths", std::move(paths)}});
  });
  const AppContext context = build_context();
  host.set_default_icon(context.default_icon);
  platform::WindowOptions main_window = context.main_window;
  main_window.url = link->main_url;
  if (auto made = host.create_window(main_window); !made) startup_failed(fmt::format("KOVRA 启动失败: {}", made.error()));
  write_window_url(link->main_url);

  (**guard).on_second_instance([&app](std::vector<std::string> second_args, std::string cwd) {
    app.post_main([&app, second_args = std::move(second_args), cwd = std::move(cwd)] {
      on_second_instance(app, second_args, cwd);
    });
  });

  // 6. The setup step, once the event loop runs.
  SetupResources resources;
  host.post([&app, &resources, hook_port, args] {
    if (auto ready = setup(app, resources, hook_port, args); !ready) {
      std::fputs(fmt::format("Failed to setup app: {}\n", ready.error()).c_str(), stderr);
      app.exit(101);
    }
  });

  host.run();
  // The scheduler thread ends by itself after a confirmed quit; on any other
  // way out it is stopped here, before anything it uses is torn down.
  resources.scheduler.reset();
  after_event_loop(app);
  // The guard outlives `app` and `host`, which its handler uses: stop taking
  // launches before they go.
  guard->reset();
  resources.status_server.reset();
  awake.stop_for_exit();
  link->server->stop();
  return exit_code;
}

}  // namespace kovra::app
