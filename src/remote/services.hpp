// What the remote view asks of the application shell, filled at start-up.
#pragma once

#include <functional>
#include <string>

#include "remote/session_record.hpp"

namespace kovra::remote {

struct RemoteServices {
  // A desktop notification.
  std::function<void(const std::string& title, const std::string& body)> notify;
  // The tray icon's tooltip; the empty text restores the usual one.
  std::function<void(const std::string& tooltip)> set_tray_tooltip;
};

RemoteServices& services();

// The desktop learns of every running session: a notification when one
// starts, the tray tooltip while any runs.
void session_started(const RemoteSession& session);
void session_ended(const RemoteSession& session);

}  // namespace kovra::remote
