#include "preview/design_picks.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>

#include "app/app.hpp"
#include "core/ascii.hpp"
#include "core/uuid.hpp"
#include "hooks/server.hpp"
#include "hooks/services.hpp"
#include "platform/desktop.hpp"
#include "platform/dirs.hpp"
#include "platform/private_file.hpp"
#include "preview/page_session.hpp"
#include "preview/picker_script.hpp"

namespace kovra::preview {

namespace http = platform::loopback_http;

namespace {

namespace fs = std::filesystem;
constexpr std::size_t kRecentPicks = 32;
constexpr std::size_t kKeptShots = 20;
constexpr auto kShotAge = std::chrono::seconds(604800);
// A pick holds 27 values, and up to 64 reports may be read at once.
constexpr json::Bounds kPickBounds{.values = 256};
const http::Header kCors{"Access-Control-Allow-Origin", "*"};
const http::Header kPlainText{"Content-Type", "text/plain; charset=utf-8"};

std::optional<std::string> text_of(const json::Json& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}
std::optional<double> number_of(const json::Json& v) {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

std::optional<PickedRect> rect_of(const json::Json& v) {
  std::optional<double> x, y, w, h;
  if (v.is_array() && v.size() == 4) {
    x = number_of(v[0]), y = number_of(v[1]), w = number_of(v[2]), h = number_of(v[3]);
  } else if (v.is_object()) {
    auto at = [&](const char* k) { return v.contains(k) ? number_of(v.at(k)) : std::nullopt; };
    x = at("x"), y = at("y"), w = at("w"), h = at("h");
  }
  if (!x || !y || !w || !h) return std::nullopt;
  return PickedRect{*x, *y, *w, *h};
}

// Not a number becomes the bound; infinities stay (and are written as null).
double at_least(double v, double low) { return std::isnan(v) ? low : std::max(v, low); }

json::Json finite_or_null(double v) { return std::isfinite(v) ? json::Json(v) : json::Json(nullptr); }

}  // namespace

Result<PickedElement> parse_picked_element(std::string_view text) {
  auto read = json::read(text, kPickBounds);
  if (!read) return fail(std::move(read).error());
  const json::Json& v = *read;
  static const char* kText[] = {"id", "url", "selector", "tag", "text", "html", "styles"};
  std::vector<const json::Json*> values;
  if (v.is_array()) {
    if (v.size() != 9) return fail("a pick array holds nine values");
    for (const auto& item : v) values.push_back(&item);
  } else if (v.is_object()) {
    for (const char* k : kText) values.push_back(v.contains(k) ? &v.at(k) : nullptr);
    values.push_back(v.contains("rect") ? &v.at("rect") : nullptr);
    values.push_back(v.contains("dpr") ? &v.at("dpr") : nullptr);
  } else {
    return fail("a pick is an object");
  }
  PickedElement pick;
  std::string* fields[] = {&pick.id, &pick.url, &pick.selector, &pick.tag, &pick.text, &pick.html, &pick.styles};
  for (std::size_t i = 0; i < 7; ++i) {
    auto t = values[i] ? text_of(*values[i]) : std::nullopt;
    if (!t) return fail(std::string("missing or not a text: ") + kText[i]);
    *fields[i] = std::move(*t);
  }
  auto rect = values[7] ? rect_of(*values[7]) : std::nullopt;
  if (!rect) return fail("missing or invalid: rect");
  auto dpr = values[8] ? number_of(*values[8]) : std::nullopt;
  if (!dpr) return fail("missing or not a number: dpr");
  pick.rect = *rect;
  pick.dpr = *dpr;
  return pick;
}

Result<fs::path> design_shot_dir() {
  return platform::ensure_private_subdir(KOVRA_TRY(platform::private_temp_dir()), "kovra-design");
}

fs::path design_shot_path(const fs::path& dir, std::string_view pick_id) {
  std::string name = "pick-";
  for (char c : pick_id) {
    bool plain = core::is_ascii_alnum(c) || c == '-' || c == '_';
    name += plain ? c : '_';
  }
  return dir / (name + ".png");
}

void prune_design_shots(const fs::path& dir) {
  struct Shot {
    fs::path path;
    std::optional<fs::file_time_type> time;
  };
  std::vector<Shot> shots;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() <= 4 || !name.starts_with("pick-") || it->path().extension() != ".png") continue;
    std::error_code tec;
    auto t = fs::last_write_time(it->path(), tec);
    shots.push_back({it->path(), tec ? std::nullopt : std::optional(t)});
  }
  auto now = fs::file_time_type::clock::now();
  std::erase_if(shots, [&](const Shot& s) {
    if (!s.time || *s.time > now || now - *s.time <= kShotAge) return false;
    std::error_code rec;
    fs::remove(s.path, rec);
    return true;
  });
  if (shots.size() <= kKeptShots) return;
  std::stable_sort(shots.begin(), shots.end(), [](const Shot& a, const Shot& b) {
    if (!a.time || !b.time) return !a.time && b.time;
    return *a.time < *b.time;
  });
  for (std::size_t i = 0; i + kKeptShots < shots.size(); ++i) {
    std::error_code rec;
    fs::remove(shots[i].path, rec);
  }
}

namespace {

struct Shot {
  std::string data_url, path, error;
};

Shot capture(const PreviewState& state, app::App& app, const PickedElement& pick) {
  json::Json clip = {{"x", finite_or_null(at_least(pick.rect.x, 0))},
                     {"y", finite_or_null(at_least(pick.rect.y, 0))},
                     {"width", finite_or_null(at_least(pick.rect.w, 1))},
                     {"height", finite_or_null(at_least(pick.rect.h, 1))},
                     {"scale", finite_or_null(at_least(pick.dpr, 0.1))}};
  auto result = page_session_of(state).screenshot(state, app, clip);
  if (!result) return {};
  if (!*result) return {{}, {}, result->error()};
  const PageShot& picture = **result;
  auto dir = design_shot_dir();
  if (!dir) return {{}, {}, dir.error()};
  fs::path file = design_shot_path(*dir, pick.id);
  if (auto wrote = platform::write_new_private_file(file, picture.png); !wrote) return {{}, {}, wrote.error()};
  prune_design_shots(*dir);
  return {"data:image/png;base64," + picture.base64, file.string(), {}};
}

void design_capture_picked(app::App& app, PreviewState state, PickedElement pick) {
  std::string tab_id;
  {
    std::lock_guard lock(*state.lock);
    if (state.shared->target) tab_id = state.shared->target->tab_id;
  }
  Shot shot = capture(state, app, pick);
  json::Json payload = {{"id", pick.id},
                        {"targetTabId", tab_id},
                        {"url", pick.url},
                        {"selector", pick.selector},
                        {"tag", pick.tag},
                        {"text", pick.text},
                        {"html", pick.html},
                        {"styles", pick.styles},
                        {"rect", json::Json::array({finite_or_null(pick.rect.x), finite_or_null(pick.rect.y),
                                                    finite_or_null(pick.rect.w), finite_or_null(pick.rect.h)})},
                        {"screenshot", shot.data_url},
                        {"screenshotPath", shot.path},
                        {"screenshotError", shot.error}};
  (void)app.emit("design-picked", payload);
  app.post_main([&app] {
    if (auto* desktop = app.desktop()) desktop->show_window("main");
  });
}

}  // namespace

void spawn_design_capture(const PreviewState& state, app::App& app, PickedElement pick) {
  {
    std::lock_guard lock(*state.lock);
    auto& recent = state.shared->recent_pick_ids;
    if (std::find(recent.begin(), recent.end(), pick.id) != recent.end()) return;
    recent.push_back(pick.id);
    if (recent.size() > kRecentPicks) recent.pop_front();
    if (!state.shared->target) return;
  }
  // On the application's long-work threads, which are joined before it goes.
  app.spawn_long([&app, state, pick = std::move(pick)] { design_capture_picked(app, state, pick); });
}

void picker_off(const PreviewState& state, app::App& app) {
  {
    std::lock_guard lock(*state.lock);
    if (!state.shared->picker_on) return;
    state.shared->picker_on = false;
  }
  (void)app.emit("preview-ui-refresh", nullptr);
}

void on_picker_console(app::App& app, const PreviewState& state, const std::string& text) {
  constexpr std::string_view kPick = "__KOVRA_PICK__";
  if (text == "__KOVRA_PICK_OFF__") {
    picker_off(state, app);
  } else if (text.starts_with(kPick)) {
    // Any page can log; only a mark under the live picker's token is a pick.
    std::string_view rest = std::string_view(text).substr(kPick.size());
    const std::string token = state.picker_token->get();
    if (token.empty() || !rest.starts_with(token)) return;
    rest.remove_prefix(token.size());
    {
      std::lock_guard lock(*state.lock);
      if (!state.shared->picker_on) return;
    }
    if (auto pick = parse_picked_element(rest)) spawn_design_capture(state, app, std::move(*pick));
  }
}

std::optional<cdp::CdpHandle> connect_picker(const PreviewState& state, app::App& app) {
  return cdp::connect(state, [&app, state](std::string text) { on_picker_console(app, state, text); });
}

std::string picker_script_for(const PreviewState& state) {
  std::string token = core::random_uuid_hex();
  state.picker_token->set(token);
  return inject_design_picker(state.hook_port, token);
}

std::optional<http::Response> design_head_answer(const PreviewState& state, const http::Request& head) {
  if (head.method == "OPTIONS") {
    return http::Response{
        204,
        {kCors, {"Access-Control-Allow-Methods", "POST, OPTIONS"}, {"Access-Control-Allow-Headers", "Content-Type"}},
        {}};
  }
  if (!state.picker_token->matches(hooks::query_param(head.target, "t")))
    return http::Response{403, {kCors, kPlainText}, "token"};
  return std::nullopt;
}

void design_route(app::App& app, const PreviewState& state, http::Exchange& ex, bool off) {
  // A pick report is a few kilobytes; anything far larger is not one.
  constexpr std::size_t kMaxPickBytes = 256 * 1024;
  const http::Request& req = ex.request;
  // The token may have been replaced since the head was checked.
  if (auto answer = design_head_answer(state, req)) {
    ex.responder.send(std::move(*answer));
    return;
  }
  if (!off && (req.body_over_limit || req.body.size() > kMaxPickBytes)) {
    ex.responder.send({413, {kCors, kPlainText}, "too large"});
    return;
  }
  if (off) {
    picker_off(state, app);
  } else if (auto pick = parse_picked_element(req.body)) {
    spawn_design_capture(state, app, std::move(*pick));
  }
  ex.responder.send({200, {kCors, kPlainText}, "ok"});
}

void serve_design_routes(app::App& app, hooks::StatusServices& services) {
  services.design_head = [&app](const http::Request& head) -> std::optional<http::Response> {
    auto* state = app.try_state<PreviewState>();
    if (!state) return http::Response{404, {}, {}};
    return design_head_answer(*state, head);
  };
  services.design = [&app](http::Exchange& ex, bool off) {
    if (auto* state = app.try_state<PreviewState>())
      design_route(app, *state, ex, off);
    else
      ex.responder.send({404, {}, {}});
  };
}

void attach_thread(app::App& app, PreviewState state) {
  (void)page_session_of(state).attach(state, app);
  (void)app.emit("preview-ui-refresh", nullptr);
}

}  // namespace kovra::preview
