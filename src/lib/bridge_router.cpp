#include "lib/bridge_router.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "lib/quit.hpp"
#include "platform/desktop.hpp"
#include "preview/design_picks.hpp"
#include "preview/state.hpp"

namespace kovra::app {

namespace bridge = platform::bridge;

namespace {

constexpr std::array<std::string_view, 4> kPreviewBarCommands = {"preview_get_state", "preview_history",
                                                                 "preview_navigate", "preview_set_picker"};

using Answer = std::function<void(Result<json::Json>)>;

// --- framework operations ----------------------------------------------------

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;

  static constexpr std::string_view json_name = "struct DialogFilter";
  static constexpr auto json_fields() {
    return std::tuple{json::required("name", &DialogFilter::name),
                      json::required("extensions", &DialogFilter::extensions)};
  }
};

struct DialogOptions {
  std::optional<std::string> title;
  std::optional<bool> directory;
  std::optional<bool> multiple;
  std::optional<std::string> defaultPath;
  std::optional<std::vector<DialogFilter>> filters;

  static constexpr std::string_view json_name = "struct DialogOptions";
  static constexpr auto json_fields() {
    return std::tuple{json::field("title", &DialogOptions::title), json::field("directory", &DialogOptions::directory),
                      json::field("multiple", &DialogOptions::multiple),
                      json::field("defaultPath", &DialogOptions::defaultPath),
                      json::field("filters", &DialogOptions::filters)};
  }
};

struct ThemeOptions {
  std::optional<std::string> theme;

  static constexpr std::string_view json_name = "struct ThemeOptions";
  static constexpr auto json_fields() { return std::tuple{json::field("theme", &ThemeOptions::theme)}; }
};

template <class T>
Result<T> read_options(std::string_view operation, const json::Node& args) {
  if (args.is_null()) return T{};
  auto read = json::read<T>(args);
  if (!read) return fail(fmt::format("invalid args for command `{}`: {}", operation, read.error()));
  return read;
}

platform::FileDialogOptions dialog_options(const DialogOptions& o) {
  platform::FileDialogOptions out;
  out.title = o.title.value_or("");
  out.directory = o.directory.value_or(false);
  out.multiple = o.multiple.value_or(false);
  out.default_path = o.defaultPath.value_or("");
  for (const DialogFilter& f : o.filters.value_or(std::vector<DialogFilter>{}))
    out.filters.emplace_back(f.name, f.extensions);
  return out;
}

// A setting of the browser-test mode: the variable `name` of the program's own
// environment, only while it also holds KOVRA_WINDOW_URL_FILE (that mode, see
// startup). A page cannot set either; a normal run has neither.
std::optional<std::string> browser_test_setting(const char* name) {
  const char* mode = std::getenv("KOVRA_WINDOW_URL_FILE");
  const char* value = std::getenv(name);
  if (mode == nullptr || *mode == '\0' || value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Browser tests have no desktop to click the folder chooser on: with
// KOVRA_TEST_FOLDER_CHOICE a folder chooser answers that folder without
// showing. Otherwise the chooser always shows.
std::optional<std::string> test_folder_choice() { return browser_test_setting("KOVRA_TEST_FOLDER_CHOICE"); }

// A list of paths when several may be chosen, else one path; null when cancelled.
Result<json::Json> dialog_open(App&, platform::DesktopHost& host, const std::string& window, const json::Node& args) {
  auto options = KOVRA_TRY(read_options<DialogOptions>("plugin:dialog|open", args));
  std::optional<std::vector<std::string>> chosen;
  if (auto folder = test_folder_choice(); folder && options.directory.value_or(false))
    chosen = std::vector<std::string>{*folder};
  else
    chosen = host.open_dialog(window, dialog_options(options));
  if (!chosen) return json::Json(nullptr);
  if (options.multiple.value_or(false)) return json::Json(*chosen);
  if (chosen->empty()) return json::Json(nullptr);
  return json::Json(chosen->front());
}

Result<json::Json> dialog_save(App&, platform::DesktopHost& host, const std::string& window, const json::Node& args) {
  auto options = KOVRA_TRY(read_options<DialogOptions>("plugin:dialog|save", args));
  auto chosen = host.save_dialog(window, dialog_options(options));
  if (!chosen) return json::Json(nullptr);
  return json::Json(*chosen);
}

struct PickerTarget {
  std::string tabId;
  std::string tabTitle;
  std::string projectPath;
  std::string url;

  static constexpr std::string_view json_name = "struct PickerTarget";
  static constexpr auto json_fields() {
    return std::tuple{
        json::required("tabId", &PickerTarget::tabId), json::required("tabTitle", &PickerTarget::tabTitle),
        json::required("projectPath", &PickerTarget::projectPath), json::required("url", &PickerTarget::url)};
  }
};

// Browser tests show the previewed page in a browser of their own: with
// KOVRA_TEST_PREVIEW_PICKER set, this points the preview at that page for a
// tab and answers the picker script, with its fresh token, that the test runs
// in the page. Absent otherwise.
Result<json::Json> test_preview_picker(App& app, platform::DesktopHost&, const std::string&, const json::Node& args) {
  auto* state = app.try_state<preview::PreviewState>();
  if (!browser_test_setting("KOVRA_TEST_PREVIEW_PICKER") || !state)
    return fail("Command plugin:test|preview_picker not found");
  auto target = KOVRA_TRY(read_options<PickerTarget>("plugin:test|preview_picker", args));
  {
    std::lock_guard lock(*state->lock);
    state->shared->target = preview::PreviewTarget{target.tabId, target.tabTitle, target.projectPath};
    state->shared->url = target.url;
    state->shared->picker_on = true;
  }
  return json::Json(preview::picker_script_for(*state));
}

// "light", "dark", or absent to follow the system.
Result<json::Json> window_set_theme(App&, platform::DesktopHost& host, const std::string& window, const json::Node& args) {
  auto options = KOVRA_TRY(read_options<ThemeOptions>("plugin:window|set_theme", args));
  std::string theme = options.theme.value_or("");
  if (!theme.empty() && theme != "light" && theme != "dark")
    return fail(fmt::format("invalid args `theme` for command `plugin:window|set_theme`: {}",
                            json::unknown_variant(theme, {"light", "dark"})));
  KOVRA_TRY(host.set_window_theme(window, theme));
  return json::Json(nullptr);
}

// The window's own "退出": the quit handshake, as the tray's entry starts it.
Result<json::Json> app_quit(App& app, platform::DesktopHost&, const std::string&, const json::Node&) {
  request_quit(app);
  return json::Json(nullptr);
}

// Where an operation runs: dialogs on the main thread; window calls, which
// may take tens of milliseconds, one after another off the command path.
enum class Runs { kOnMain, kWindowQueue };

struct FrameworkOperation {
  std::string_view name;
  Result<json::Json> (*run)(App&, platform::DesktopHost&, const std::string& window, const json::Node& args);
  Runs runs;
};

constexpr FrameworkOperation kFrameworkOperations[] = {
    {"plugin:dialog|open", dialog_open, Runs::kOnMain},
    {"plugin:dialog|save", dialog_save, Runs::kOnMain},
    {"plugin:window|set_theme", window_set_theme, Runs::kWindowQueue},
    {"plugin:app|quit", app_quit, Runs::kOnMain},
    {"plugin:test|preview_picker", test_preview_picker, Runs::kWindowQueue},
};

const FrameworkOperation* find_operation(std::string_view name) {
  for (const FrameworkOperation& op : kFrameworkOperations)
    if (op.name == name) return &op;
  return nullptr;
}

// --- routing -------------------------------------------------------------------

std::string answer_text(const json::Json& id, Result<json::Json> answer) {
  json::Json message = json::Json::object();
  message["id"] = id;
  message["ok"] = answer.has_value();
  if (answer)
    message["value"] = std::move(*answer);
  else
    message["error"] = std::move(answer.error());
  return json::dump_compact(message);
}

void reply(const bridge::Outbox& outbox, bridge::ConnectionId connection, const json::Json& id,
           Result<json::Json> answer) {
  std::string text = answer_text(id, std::move(answer));
  // An answer the bridge cannot carry still ends the call, as a failure.
  if (text.size() > bridge::kMaxMessageBytes)
    text = answer_text(id, fail(fmt::format("结果超过 {} MiB 传输上限，无法送达窗口", bridge::kMaxMessageBytes >> 20)));
  // A window that went away meanwhile needs no answer.
  (void)outbox.send(connection, std::move(text));
}

// Moves the member `key` out of an object node; null when it is absent.
json::Node take_member(json::Node& object, std::string_view key) {
  for (auto it = object.members.rbegin(); it != object.members.rend(); ++it)
    if (it->first == key) return std::move(it->second);
  return json::Node{};
}

bool is_number(const json::Node& node) {
  return node.kind == json::Node::Kind::Int || node.kind == json::Node::Kind::Uint ||
         node.kind == json::Node::Kind::Float;
}

// Runs calls in order on the runtime, one at a time, so that a slow one holds
// up only the calls behind it.
class SerialQueue {
 public:
  explicit SerialQueue(App& app) : app_(app), state_(std::make_shared<State>()) {}

  void post(std::function<void()> call) {
    {
      std::lock_guard lock(state_->mu);
      state_->calls.push_back(std::move(call));
      if (state_->running) return;
      state_->running = true;
    }
    app_.spawn([state = state_] { drain(*state); });
  }

 private:
  struct State {
    std::mutex mu;
    std::deque<std::function<void()>> calls;
    bool running = false;
  };

  static void drain(State& state) {
    for (;;) {
      std::function<void()> call;
      {
        std::lock_guard lock(state.mu);
        if (state.calls.empty()) {
          state.running = false;
          return;
        }
        call = std::move(state.calls.front());
        state.calls.pop_front();
      }
      call();
    }
  }

  App& app_;
  std::shared_ptr<State> state_;
};

class BridgeRouter {
 public:
  BridgeRouter(App& app, const CommandTable& table) : app_(app), table_(table), window_calls_(app) {}

  // Set once, before any window holds a token.
  void attach(bridge::Outbox outbox) { outbox_ = std::move(outbox); }

  void route(bridge::ConnectionId connection, const std::string& window, std::string text) {
    auto message = json::parse(text);
    if (!message || !message->is_object()) return;  // nothing to answer to
    const json::Node* id = message->find("id");
    if (!id || !is_number(*id)) return;
    Answer answer = [outbox = outbox_, connection, id = json::to_json(*id)](Result<json::Json> result) {
      reply(outbox, connection, id, std::move(result));
    };

    const json::Node* cmd = message->find("cmd");
    if (!cmd || !cmd->is_string()) {
      answer(fail("invalid invoke message: `cmd` must be a string"));
      return;
    }
    std::string name = cmd->text;
    if (!window_may_call(window, name)) {
      answer(fail(fmt::format("Command {} not allowed for window {}", name, window)));
      return;
    }
    json::Node args = take_member(*message, "args");

    if (name.starts_with("plugin:")) {
      run_operation(name, window, std::move(args), std::move(answer));
      return;
    }
    Invocation invocation{std::move(name), std::move(args), window, std::move(answer)};
    if (!dispatch_command(app_, table_, std::move(invocation)))
      invocation.resolve(fail(fmt::format("Command {} not found", invocation.command)));
  }

 private:
  void run_operation(const std::string& name, const std::string& window, json::Node args, Answer answer) {
    const FrameworkOperation* op = find_operation(name);
    if (!op) {
      answer(fail(fmt::format("Command {} not found", name)));
      return;
    }
    auto call = std::make_shared<std::pair<json::Node, Answer>>(std::move(args), std::move(answer));
    auto run = [app = &app_, op, window, call] {
      platform::DesktopHost* host = app->desktop();
      if (!host)
        call->second(fail(fmt::format("Command {} is not available without a window", op->name)));
      else
        call->second(op->run(*app, *host, window, call->first));
    };
    // Dialogs belong to the main thread. The window layer takes window calls
    // from any thread; the sync commands on the main thread do not wait for them.
    if (op->runs == Runs::kOnMain)
      app_.post_main(std::move(run));
    else
      window_calls_.post(std::move(run));
  }

  App& app_;
  const CommandTable& table_;
  bridge::Outbox outbox_;
  SerialQueue window_calls_;
};

}  // namespace

bool window_may_call(std::string_view window, std::string_view command) {
  if (window == "main") return true;
  if (window == "preview-bar")
    return std::find(kPreviewBarCommands.begin(), kPreviewBarCommands.end(), command) != kPreviewBarCommands.end();
  return false;
}

Result<BridgeLink> start_bridge(App& app, bridge::AssetLookup assets, uint16_t preferred_port,
                                const CommandTable& table) {
  auto router = std::make_shared<BridgeRouter>(app, table);
  bridge::Handlers handlers;
  handlers.assets = std::move(assets);
  handlers.on_message = [router](bridge::ConnectionId connection, const std::string& window, std::string text) {
    router->route(connection, window, std::move(text));
  };
  // The same port as last time keeps the pages' origin, and with it their
  // local storage; a port that is taken gives way to a free one.
  auto started = preferred_port != 0 ? bridge::Server::start(handlers, preferred_port)
                                     : Result<std::unique_ptr<bridge::Server>>(fail("no preferred port"));
  if (!started) started = bridge::Server::start(std::move(handlers));
  auto server = KOVRA_TRY(std::move(started));
  router->attach(server->outbox());
  app.set_event_sink([outbox = server->outbox()](std::string message) { return outbox.broadcast(std::move(message)); });

  BridgeLink link;
  link.main_url = server->page_url("index.html", server->add_window("main"));
  link.server = std::move(server);
  return link;
}

}  // namespace kovra::app
