// Design picks: the page's reports of a picked element, the element
// screenshot through the DevTools session, and the event to the window.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "platform/loopback_http.hpp"
#include "preview/devtools_client.hpp"
#include "preview/state.hpp"

namespace kovra::app {
class App;
}

namespace kovra::hooks {
struct StatusServices;
}

namespace kovra::preview {

struct PickedRect {
  double x = 0, y = 0, w = 0, h = 0;
};

struct PickedElement {
  std::string id, url, selector, tag, text, html, styles;
  PickedRect rect;
  double dpr = 1;
};

// A pick as the page script writes it (an object, or an array of the nine values).
Result<PickedElement> parse_picked_element(std::string_view text);

// The console callback's work, on the DevTools event-loop thread.
void on_picker_console(app::App& app, const PreviewState& state, const std::string& text);

// Keeps the first report of a pick and starts its capture on a thread of its own.
void spawn_design_capture(const PreviewState& state, app::App& app, PickedElement pick);

// The page switched the picker off.
void picker_off(const PreviewState& state, app::App& app);

// The folder of pick screenshots, "kovra-design" in the user's private
// temporary folder: made 0700 when missing, refused when it is a link or not
// the user's. And a pick's file in it.
Result<std::filesystem::path> design_shot_dir();
std::filesystem::path design_shot_path(const std::filesystem::path& dir, std::string_view pick_id);

// At most 20 pick screenshots, none older than 7 days.
void prune_design_shots(const std::filesystem::path& dir);

// `connect` with the console callback that reads the picker's marks.
std::optional<cdp::CdpHandle> connect_picker(const PreviewState& state, app::App& app);

// The picker script under a fresh token, which the design routes then take.
std::string picker_script_for(const PreviewState& state);

// What a design request earns from its head alone: the preflight's answer,
// or the refusal of a token that is not the last injection's; none lets its
// body be read. Takes no lock but the token's.
std::optional<platform::loopback_http::Response> design_head_answer(const PreviewState& state,
                                                                    const platform::loopback_http::Request& head);

// Answers "/kovra-design" (`off` false) or "/kovra-design-off".
void design_route(app::App& app, const PreviewState& state, platform::loopback_http::Exchange& exchange, bool off);

// Serves both design routes on the status server, with the preview state the
// application manages.
void serve_design_routes(app::App& app, hooks::StatusServices& services);

// Body of the thread started by each switch-on of the picker.
void attach_thread(app::App& app, PreviewState state);

}  // namespace kovra::preview
