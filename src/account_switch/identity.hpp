// What running agy sessions report about themselves (status lines and hook
// events) checked against the switch: the login terminal's account, and the
// resumed session's account, conversation and readiness. And the guard that
// holds automatic agy runs on the native account during a switch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "account_switch/store.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace kovra::app {
class App;
}

namespace kovra::account_switch {

inline constexpr std::string_view kAgyRunRefusalText =
    "账号切换进行中，使用 agy 原生账号的自动任务已暂停。请在切换结束后恢复，或改用 Tarvik 模型。";

// One report of a terminal session. E-mails count from status lines only.
struct StatusReport {
  std::string tab_id;
  uint64_t gen = 0;
  std::string session_id;  // may be empty
  std::string state;       // "idle" when the process waits for input; may be empty
  std::optional<std::string> email;
  bool from_status_line = false;
};

// Applies the report of a session the store tracks under that generation.
// The snapshot to send (after this returns) when the switch or the live
// identity changed; none otherwise. Takes the store lock.
std::optional<json::Json> verify_identity_from_status(const AccountSwitchStore& store, const StatusReport& report);

// A headless agy run on agy's own account: refused while a switch is
// active; allowed without an application handle or store.
Status agy_run_guard(app::App* app);

}  // namespace kovra::account_switch
