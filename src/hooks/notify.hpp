// Desktop notifications: the cooled-down one of hook events and status
// lines, and the plain one of other subsystems.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kovra::app {
class App;
}

namespace kovra::hooks {

enum class NotifyKind : uint8_t { Attention = 0, Done = 1, Error = 2 };

// 3000 ms for done, 30000 ms for attention and error.
std::chrono::milliseconds cooldown_of(NotifyKind kind);

// When the last notification of each (session key, kind) was shown.
class NotifyCooldowns {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::size_t kPruneAbove = 1024;
  static constexpr std::chrono::milliseconds kPruneAge{3'600'000};

  NotifyCooldowns();  // the monotonic clock
  explicit NotifyCooldowns(Clock clock);

  // True when (key, kind) is out of its cool-down, and then records it as
  // shown now (pruning old entries once the map grows past its bound).
  bool pass(const std::string& key, NotifyKind kind);
  std::size_t size();

 private:
  Clock clock_;
  std::mutex mu_;
  std::map<std::pair<std::string, NotifyKind>, std::chrono::steady_clock::time_point> shown_;
};

// The working folder's last component, else the whole text, else "KOVRA".
std::string notify_label(std::string_view cwd);
// "{label} - 等待处理" / "{label} - 回合结束" / "{label} - 回合异常".
std::string notify_title(NotifyKind kind, std::string_view label);
std::string notify_body(NotifyKind kind, std::string_view message, std::string_view summary);

// Raised for a session key unless the main window has the focus, the kind's
// setting is off or the key and kind are cooling down. Failures are dropped.
void notify_hook_event(app::App& app, const std::string& key, std::string_view cwd, NotifyKind kind,
                       std::string_view message, std::string_view summary);

// Honours only the setting (notifyOnAttention when `attention`, else notifyOnDone).
void send_notification(app::App& app, bool attention, std::string_view title, std::string_view body);

}  // namespace kovra::hooks
