/*
 * Binds five preview command names to functions of the preview module. Each params list says where
 * the values come from and the lambda takes them in the same order, so the two must change
 * together. The handlers work on a shared PreviewState and keep nothing themselves; only opening
 * the window is registered as Async.
 */
#include "lib/preview_commands.hpp"

#include <optional>
#include <string>

#include "lib/command.hpp"
#include "lib/dispatcher.hpp"
#include "preview/window.hpp"

namespace kovra::app {

using preview::PreviewState;
using std::string;

void register_preview_commands(CommandTable& t) {
  t.add(command("preview_open", Mode::Async,
                params(app_handle(), state<PreviewState>("preview"), arg<string>("tabId"), arg<string>("tabTitle"),
                       arg<string>("projectPath"), arg<std::optional<string>>("url")),
                [](App& app, PreviewState& s, const string& tab, const string& title, const string& project,
                   const std::optional<string>& url) {
                  // The braces fill the request by position, and tab, title and project are all
                  // strings, so a swapped pair would still compile.
                  return preview::open_window(app, s, {tab, title, project, url});
                }));
  t.add(command("preview_navigate", Mode::Sync,
                params(app_handle(), state<PreviewState>("preview"), arg<string>("url")),
                [](App& app, PreviewState& s, const string& url) { return preview::navigate(app, s, url); }));
  t.add(command("preview_history", Mode::Sync,
                params(app_handle(), state<PreviewState>("preview"), arg<string>("action")),
                [](App& app, PreviewState& s, const string& action) -> Status {
                  // Nothing from this call reaches the caller: the command answers an empty Status
                  // whatever the action text was.
                  preview::history(app, s, action);
                  return {};
                }));
  t.add(command("preview_set_picker", Mode::Sync, params(app_handle(), state<PreviewState>("preview"), arg<bool>("on")),
                [](App& app, PreviewState& s, bool on) { return preview::set_picker(app, s, on); }));
  t.add(command("preview_get_state", Mode::Sync, params(state<PreviewState>("preview")),
                [](PreviewState& s) { return preview::get_state(s); }));
}

}  // namespace kovra::app
