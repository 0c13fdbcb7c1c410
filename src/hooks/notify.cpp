#include "hooks/notify.hpp"

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/app_state.hpp"
#include "core/text.hpp"
#include "hooks/services.hpp"
#include "platform/desktop.hpp"

namespace kovra::hooks {

namespace {

using std::chrono::steady_clock;

// The setting of a kind; true when there is no configuration to ask.
bool setting_on(app::App& app, NotifyKind kind) {
  auto* state = app.try_state<app::AppState>();
  if (!state) return true;
  return state->with_config([&](const app::Config& c) {
    switch (kind) {
      case NotifyKind::Attention: return c.settings.notifyOnAttention;
      case NotifyKind::Done: return c.settings.notifyOnDone;
      case NotifyKind::Error: return c.settings.notifyOnError;
    }
    return true;
  });
}

void show(app::App& app, std::string_view title, std::string_view body) {
  if (platform::DesktopHost* desktop = app.desktop()) (void)desktop->notify(title, body);
}

}  // namespace

std::chrono::milliseconds cooldown_of(NotifyKind kind) {
  using namespace std::chrono_literals;
  return kind == NotifyKind::Done ? 3000ms : 30000ms;
}

NotifyCooldowns::NotifyCooldowns() : clock_([] { return steady_clock::now(); }) {}
NotifyCooldowns::NotifyCooldowns(Clock clock) : clock_(std::move(clock)) {}

bool NotifyCooldowns::pass(const std::string& key, NotifyKind kind) {
  const auto age = [&](steady_clock::time_point at) {
    const auto now = clock_();
    return now <= at ? std::chrono::milliseconds(0) : std::chrono::duration_cast<std::chrono::milliseconds>(now - at);
  };
  std::lock_guard lock(mu_);
  auto entry = std::pair(key, kind);
  if (auto it = shown_.find(entry); it != shown_.end() && age(it->second) < cooldown_of(kind)) return false;
  shown_[entry] = clock_();
  if (shown_.size() > kPruneAbove) {
    std::erase_if(shown_, [&](const auto& e) { return e.first != entry && age(e.second) >= kPruneAge; });
  }
  return true;
}

std::size_t NotifyCooldowns::size() {
  std::lock_guard lock(mu_);
  return shown_.size();
}

std::string notify_label(std::string_view cwd) {
  std::string_view rest = cwd;
  // Trailing separators and "." components are not names.
  for (;;) {
    while (rest.size() > 1 && rest.back() == '/') rest.remove_suffix(1);
    if (rest.size() >= 2 && rest.ends_with("/.")) {
      rest.remove_suffix(1);
      continue;
    }
    break;
  }
  const std::size_t slash = rest.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
  if (!last.empty() && last != "." && last != "..") return core::utf8_lossy(last);
  if (!cwd.empty()) return core::utf8_lossy(cwd);
  return "KOVRA";
}

std::string notify_title(NotifyKind kind, std::string_view label) {
  switch (kind) {
    case NotifyKind::Attention: return fmt::format("{} - 等待处理", label);
    case NotifyKind::Done: return fmt::format("{} - 回合结束", label);
    case NotifyKind::Error: return fmt::format("{} - 回合异常", label);
  }
  return std::string(label);
}

std::string notify_body(NotifyKind kind, std::string_view message, std::string_view summary) {
  switch (kind) {
    case NotifyKind::Attention: return message.empty() ? "Antigravity 正在等待你的确认或输入" : std::string(message);
    case NotifyKind::Done: return summary.empty() ? "Antigravity 已完成本轮任务" : std::string(summary);
    case NotifyKind::Error: return summary.empty() ? "Antigravity 本轮执行出错" : std::string(summary);
  }
  return {};
}

void notify_hook_event(app::App& app, const std::string& key, std::string_view cwd, NotifyKind kind,
                       std::string_view message, std::string_view summary) {
  if (auto* services = app.try_state<StatusServices>(); services && services->main_window_focused) {
    if (services->main_window_focused().value_or(false)) return;
  }
  if (!setting_on(app, kind)) return;
  if (auto* cooldowns = app.try_state<NotifyCooldowns>(); cooldowns && !cooldowns->pass(key, kind)) return;
  show(app, notify_title(kind, notify_label(cwd)), notify_body(kind, message, summary));
}

void send_notification(app::App& app, bool attention, std::string_view title, std::string_view body) {
  if (!setting_on(app, attention ? NotifyKind::Attention : NotifyKind::Done)) return;
  show(app, title, body);
}

}  // namespace kovra::hooks
