// The preview's one shared record: its window, page, DevTools connection and
// design picks. Created once at start-up, alive until exit.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "preview/devtools_types.hpp"

namespace kovra::preview {

class PageSession;

struct PreviewTarget {
  std::string tab_id;
  std::string tab_title;
  std::string project_path;
};

// The bar's page with a fresh window token, and how to drop that token once
// the bar is gone.
struct BarPage {
  std::string url;
  std::function<void()> drop;
};

// The token of the last picker injection; the design routes refuse others.
// Its lock is its own and held only to read or replace it, so that the
// status server checks a request's token from its head without waiting for
// the preview lock.
class PickerToken {
 public:
  void set(std::string token);
  std::string get() const;
  // Compared in constant time; an empty token never matches.
  bool matches(std::string_view token) const;

 private:
  mutable std::mutex mu_;
  std::string value_;
};

struct PreviewShared {
  std::optional<std::string> window;  // label of the preview window, once built
  std::optional<std::string> page;    // label of the page webview, set with `window`
  std::optional<cdp::CdpConnection> cdp;
  std::string url;
  std::deque<std::string> recent_pick_ids;
  std::optional<PreviewTarget> target;
  std::optional<std::string> cdp_session_id;
  bool picker_on = false;
  // Drops the token of the bar now in the window.
  std::function<void()> drop_bar_token;
};

struct PreviewState {
  std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
  std::shared_ptr<PreviewShared> shared = std::make_shared<PreviewShared>();
  std::shared_ptr<PickerToken> picker_token = std::make_shared<PickerToken>();
  std::uint16_t cdp_port = 0;
  std::uint16_t hook_port = 0;
  // Serialises DevTools connects so that two never both store a connection.
  std::shared_ptr<std::mutex> connect_gate = std::make_shared<std::mutex>();
  // Serialises window opens so that two never both build a window.
  std::shared_ptr<std::mutex> open_gate = std::make_shared<std::mutex>();
  // How the page is inspected; the DevTools-protocol client when unset.
  std::shared_ptr<const PageSession> session;
  // A page for a new bar, from the bridge.
  std::function<BarPage()> bar_page;
};

}  // namespace kovra::preview
