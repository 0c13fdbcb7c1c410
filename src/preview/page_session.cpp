/*
 * Attaches to the preview page and takes screenshots of it by one of two routes, the DevTools
 * protocol or the window layer's own view. The second hands over to the first as long as no page
 * view is recorded. In a screenshot's result an empty optional means there is no session, while an
 * error inside it means the session exists but the shot failed. The session objects have no
 * fields; what changes lives in the shared preview state.
 */
#include "preview/page_session.hpp"

#include "app/app.hpp"
#include "core/base64.hpp"
#include "platform/desktop.hpp"
#include "preview/design_picks.hpp"
#include "preview/devtools_client.hpp"

namespace kovra::preview {

namespace {

class DevToolsPageSession final : public PageSession {
 public:
  bool attach(const PreviewState& state, app::App& app) const override {
    return connect_picker(state, app).has_value();
  }
  std::optional<Result<PageShot>> screenshot(const PreviewState& state, app::App& app,
                                             const json::Json& clip) const override {
    auto handle = connect_picker(state, app);
    if (!handle) return std::nullopt;
    auto result = cdp::call(handle->connection, "Page.captureScreenshot", {{"format", "png"}, {"clip", clip}},
                            handle->session_id);
    if (!result) return Result<PageShot>(fail(result.error()));
    if (!result->is_object() || !result->contains("data") || !result->at("data").is_string())
      return Result<PageShot>(fail("captureScreenshot 未返回 data"));
    PageShot shot;
    // The received Base64 text is kept as it came and decoded once for the bytes, so nothing is
    // encoded a second time.
    shot.base64 = std::move(result->at("data").get_ref<std::string&>());
    auto png = base64::decode(shot.base64);
    if (!png) return Result<PageShot>(fail("截图数据不是有效的 Base64"));
    shot.png = std::move(*png);
    return Result<PageShot>(std::move(shot));
  }
};

// The page view reports the picker's marks through the window layer's message
// handler as soon as it exists; the session is the view itself. Before the
// window is built, a browser on the debugging port stands for the page.
class WebviewPageSession final : public PageSession {
 public:
  bool attach(const PreviewState& state, app::App& app) const override {
    return page_label(state, app).has_value() || devtools_page_session()->attach(state, app);
  }
  std::optional<Result<PageShot>> screenshot(const PreviewState& state, app::App& app,
                                             const json::Json& clip) const override {
    auto page = page_label(state, app);
    if (!page) return devtools_page_session()->screenshot(state, app, clip);
    platform::PageClip area;
    // Both arrays run in parallel: the order of the targets must match the order of the keys.
    double* into[] = {&area.x, &area.y, &area.width, &area.height, &area.scale};
    const char* keys[] = {"x", "y", "width", "height", "scale"};
    // Every field is checked before the capture, so a clip without "height" ends in an error
    // naming that key.
    for (int i = 0; i < 5; ++i) {
      if (!clip.contains(keys[i]) || !clip.at(keys[i]).is_number())
        return Result<PageShot>(fail(std::string("截图区域无效: ") + keys[i]));
      *into[i] = clip.at(keys[i]).get<double>();
    }
    auto png = app.desktop()->snapshot_png(*page, area);
    if (!png) return Result<PageShot>(fail(png.error()));
    PageShot shot;
    shot.base64 = base64::encode(*png);
    shot.png = std::move(*png);
    return Result<PageShot>(std::move(shot));
  }

 private:
  // The page's label once the window is built, recorded as the session.
  static std::optional<std::string> page_label(const PreviewState& state, app::App& app) {
    if (app.desktop() == nullptr) return std::nullopt;
    // One lock covers reading the page label and storing it as the session id, so the two cannot
    // drift apart between threads.
    std::lock_guard lock(*state.lock);
    if (!state.shared->page) return std::nullopt;
    state.shared->cdp_session_id = *state.shared->page;
    return *state.shared->page;
  }
};

}  // namespace

std::shared_ptr<const PageSession> devtools_page_session() {
  // Initialisation of a local static is thread-safe and happens once; later calls share the same
  // object.
  static const auto session = std::make_shared<DevToolsPageSession>();
  return session;
}

std::shared_ptr<const PageSession> webview_page_session() {
  static const auto session = std::make_shared<WebviewPageSession>();
  return session;
}

const PageSession& page_session_of(const PreviewState& state) {
  // The reference stays valid while the state keeps its session; the fallback lives in a static.
  return state.session ? *state.session : *devtools_page_session();
}

std::string console_mark_relay_script() {
  // The guard property makes a second run in the same document do nothing. Only the first argument
  // is posted, and a missing message handler is swallowed, so the page's own logging carries on.
  return R"JS((function () {
  if (window.__kovraMarkRelay) return;
  Object.defineProperty(window, '__kovraMarkRelay', { value: true });
  var log = console.log;
  console.log = function () {
    var first = arguments[0];
    if (typeof first === 'string' && first.indexOf('__KOVRA_') === 0) {
      try { window.webkit.messageHandlers.kovra.postMessage(first); } catch (e) {}
    }
    return log.apply(console, arguments);
  };
})();)JS";
}

}  // namespace kovra::preview
