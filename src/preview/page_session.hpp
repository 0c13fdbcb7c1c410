// The preview page's inspection channel: a session that hands over the
// picker's console marks and takes element screenshots. Two kinds: the
// DevTools-protocol client (a browser with a debugging port) and the
// window layer's own page view.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "preview/state.hpp"

namespace kovra::app {
class App;
}

namespace kovra::preview {

// An element screenshot: the PNG's bytes for its file and their Base64 text
// for the front end, whichever the session did not get made once from the other.
struct PageShot {
  std::string png;
  std::string base64;
};

class PageSession {
 public:
  virtual ~PageSession() = default;
  // Makes sure a session to the page exists (rebuilding a dead one); whether
  // one does now. Sets or leaves `cdp_session_id` as the session stands.
  virtual bool attach(const PreviewState& state, app::App& app) const = 0;
  // The PNG of `clip` ({x, y, width, height, scale} in page pixels); none
  // when there is no session.
  virtual std::optional<Result<PageShot>> screenshot(const PreviewState& state, app::App& app,
                                                     const json::Json& clip) const = 0;
};

// The DevTools-protocol client on `cdp_port`.
std::shared_ptr<const PageSession> devtools_page_session();
// The page webview of the preview window, through the window layer; the
// DevTools-protocol client until the window is built.
std::shared_ptr<const PageSession> webview_page_session();

// The state's session, the DevTools-protocol client when it names none.
const PageSession& page_session_of(const PreviewState& state);

// What the page webview runs before every document: console marks of the
// picker are posted to the window layer's message handler.
std::string console_mark_relay_script();

}  // namespace kovra::preview
