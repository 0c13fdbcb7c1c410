/*
 * Connects the phone gateway and relay to the rest of the application. manage_mobile creates the
 * MobileState and fills it with callbacks that read the configuration, add projects, ask the
 * desktop user and emit events; it also plants callbacks in the engineering, quit and project
 * services, so those can reach the gateway in return. start_mobile then starts what the settings
 * switch on, and the registered commands pass the front end's calls to the mobile module. The
 * callbacks hold references to the application and its states, which must therefore outlive them.
 */
#include "lib/mobile_commands.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "app/app.hpp"
#include "app/app_state.hpp"
#include "app/paths.hpp"
#include "app/project_services.hpp"
#include "engineering/state.hpp"
#include "lib/command.hpp"
#include "lib/dispatcher.hpp"
#include "lib/projects.hpp"
#include "lib/quit.hpp"
#include "mobile/listener.hpp"
#include "mobile/relay.hpp"
#include "mobile/state.hpp"
#include "mobile/window.hpp"
#include "mobile_services/dispatch.hpp"
#include "platform/assets.hpp"
#include "platform/desktop.hpp"
#include "platform/dirs.hpp"
#include "platform/private_file.hpp"
#include "pty/session.hpp"
#include "tarvik.hpp"

namespace kovra::app {

namespace {

using mobile::MobileState;

// How long quitting waits for the gateway's threads.
constexpr auto kStopLimit = std::chrono::seconds(5);

constexpr std::string_view kFallbackPage =
    "<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
    "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\"><title>Velindrox Code</title></head>"
    "<body><p>Velindrox Code 移动端</p></body></html>";

// The phone page built into the front end, or a minimal page while it is not.
std::string embedded_page() {
  // An entry that cannot be decompressed is passed over like a missing one, which leads to the
  // fallback page.
  for (const auto& entry : platform::asset_table())
    if (entry.key == "/mobile.html")
      if (auto page = platform::decompress_asset(entry)) return *page;
  return std::string(kFallbackPage);
}

// The desktop user's answer to a folder a phone wants to add (60 s at most).
bool confirm_on_desktop(App& app, const std::string& path) {
  auto* desktop = app.desktop();
  if (!desktop) return false;
  platform::MessageDialogOptions options{"添加项目", "手机端请求添加项目：\n" + path, "添加", "取消"};
  // Shared with the detached thread, so an answer after the time limit still has a promise to go
  // to; it is then ignored.
  auto answer = std::make_shared<std::promise<bool>>();
  auto future = answer->get_future();
  std::thread([desktop, options, answer] { answer->set_value(desktop->confirm_dialog("main", options)); }).detach();
  // get() runs only on a ready future; a timeout counts as a refusal.
  return future.wait_for(std::chrono::seconds(60)) == std::future_status::ready && future.get();
}

// Must run after the states it looks up are managed: AppState is required, while a PtyState,
// Engineering, QuitState or ProjectServices not there yet just leaves its part unwired.
void wire_mobile(App& app, MobileState& m) {
  AppState& state = *app.try_state<AppState>();
  m.app = &app;
  m.settings = [&state] {
    // Read anew on each call, so a changed setting shows up without wiring again. The initialiser
    // is positional: its order must be that of the fields of GatewaySettings.
    return state.with_config([](Config& c) {
      const auto& s = c.settings;
      return mobile::GatewaySettings{
          s.mobileEnabled,      s.mobilePort,     s.mobileBindAddress,           s.mobileFsEnabled,
          s.mobileRelayEnabled, s.mobileRelayUrl, s.mobileSkipPermissionsAllowed};
    });
  };
  m.projects = [&state] {
    return state.with_config([](Config& c) {
      std::vector<mobile::ProjectRef> out;
      for (const auto& p : c.projects) out.push_back({p.name, p.path});
      return out;
    });
  };
  m.add_project = [&app](const std::string& path) -> Result<mobile::AddedProject> {
    auto added = KOVRA_TRY(add_project(app, path, false));
    return mobile::AddedProject{added.path, added.name, added.isNew};
  };
  m.data_dir = [] { return data_dir().string(); };
  m.upload_dir = []() -> Result<std::string> {
    auto temp = KOVRA_TRY(platform::private_temp_dir());
    return KOVRA_TRY(platform::ensure_private_subdir(temp, "kovra")).string();
  };
  m.embedded_page = embedded_page;
  m.services.emit_inbound = [&app](const mobile::Msg& payload) {
    (void)app.emit_json_text("mobile-inbound", mobile::dump(payload));
  };
  m.services.confirm_add_project = [&app](const std::string& path) { return confirm_on_desktop(app, path); };
  m.services.serve = mobile::make_serve(m, [&state] {
    return state.with_config([](Config& c) {
      const auto& s = c.settings;
      mobile::PhoneServiceSettings out{s.mergeAppSessions, s.agyPath, s.promptOptimizerModel, std::nullopt};
      // Filled only while tarvik is enabled; otherwise its address and token are not handed out.
      if (s.tarvik.enabled) out.gateway = mobile::OptimizerGateway{tarvik::base_url(s.tarvik.baseUrl), s.tarvik.token};
      return out;
    });
  });
  if (auto* pty_state = app.try_state<pty::PtyState>()) m.pty = pty_state->tables;
  if (auto* e = app.try_state<engineering::Engineering>()) {
    m.services.engineering_status = [e] {
      return mobile::from_json(engineering::serialize_mode(*e));
    };
    m.services.cancel_continuation = [e](const std::string& tab) { return engineering::cancel_continuation(*e, tab); };
    m.services.emit_engineering_state = [e](const std::string& tab) { engineering::emit_state(*e, tab); };
    // The reverse direction: engineering messages are converted to the mobile JSON type and
    // broadcast through the gateway's state.
    e->services.broadcast = [&m](const json::Json& message) {
      mobile::broadcast(m, mobile::WsMessage{false, mobile::dump(mobile::from_json(message))});
    };
  }
  if (auto* quit = app.try_state<QuitState>())
    quit->services.stop_mobile = [&m] {
      // Both are told to stop before the wait, so the five seconds cover their threads together.
      mobile::stop_gateway(m);
      mobile::stop_relay(m);
      // A thread stuck past this (a relay still connecting) is left to the process's end.
      (void)mobile::wait_for_threads(m, kStopLimit);
    };
  // These let code that holds ProjectServices start and stop both parts after start-up, without
  // knowing MobileState.
  if (auto* services = app.try_state<ProjectServices>()) {
    services->start_gateway = [&m] { mobile::start_gateway(m); };
    services->stop_gateway = [&m] { mobile::stop_gateway(m); };
    services->start_relay = [&m] { mobile::start_relay(m); };
    services->stop_relay = [&m] { mobile::stop_relay(m); };
    services->phone_list_changed = [&m] { mobile::republish_sessions(m); };
  }
}

}  // namespace

void manage_mobile(App& app) {
  // The state is handed to the application first and wired through the reference manage returns,
  // so the address captured by the callbacks is the managed one.
  wire_mobile(app, app.manage(std::make_unique<MobileState>()));
}

void start_mobile(App& app) {
  auto* m = app.try_state<MobileState>();
  // Gateway and relay are judged separately, so either can run without the other. An unwired state
  // has no settings callback and starts nothing.
  if (m && m->settings && m->settings().enabled) mobile::start_gateway(*m);
  if (m && m->settings && m->settings().relay_enabled) mobile::start_relay(*m);
}

// MobileState is supplied by the application, not by the front end. The two publish commands take
// their lists by value and move them on, so large lists are not copied again.
void register_mobile_commands(CommandTable& table) {
  table.add(command("mobile_status", Mode::Sync, params(state<MobileState>("state")),
                    [](MobileState& m) { return mobile::status(m); }));
  table.add(command("mobile_relay_pairing_url", Mode::Sync, params(state<MobileState>("state")),
                    [](MobileState& m) { return json::Json(mobile::relay_pairing_url(m)); }));
  table.add(command("mobile_unbind", Mode::Sync, params(state<MobileState>("state")),
                    [](MobileState& m) { mobile::unbind(m); }));
  table.add(command("mobile_publish_sessions", Mode::Sync,
                    params(state<MobileState>("state"), arg<std::vector<mobile::MobileSessionMeta>>("sessions")),
                    [](MobileState& m, std::vector<mobile::MobileSessionMeta> tabs) {
                      mobile::publish_sessions(m, std::move(tabs));
                    }));
  table.add(command(
      "mobile_publish_queues", Mode::Sync,
      params(state<MobileState>("state"), arg<std::map<std::string, std::vector<mobile::MobileQueueItem>>>("queues")),
      [](MobileState& m, std::map<std::string, std::vector<mobile::MobileQueueItem>> queues) {
        mobile::publish_queues(m, std::move(queues));
      }));
  table.add(command(
      "mobile_snapshot", Mode::Sync,
      params(state<MobileState>("state"), arg<uint64_t>("connId"), arg<std::string>("tabId"), arg<std::string>("data")),
      [](MobileState& m, uint64_t conn, const std::string& tab, const std::string& data) {
        mobile::send_snapshot(m, conn, tab, data);
      }));
}

}  // namespace kovra::app
