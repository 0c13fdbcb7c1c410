// Guards the terminal subsystem asks before it starts a session or sends
// input on the user's behalf. They read the store and change nothing.
#pragma once

#include <string>
#include <string_view>

#include "account_switch/records.hpp"
#include "account_switch/store.hpp"
#include "account_switch/texts.hpp"
#include "core/result.hpp"

namespace kovra::account_switch {

inline constexpr std::string_view kInputHeldText = "本机 agy 账号切换期间暂缓应用代发输入。";
inline constexpr std::string_view kLaunchUnauthorizedText = "该终端未获启动授权，请通过「agy 账号」面板操作。";

// Label and next step of an active stage (empty for a final one).
std::string_view stage_label(SwitchStage stage);
std::string_view stage_next_step(SwitchStage stage);

// The refusal text of a start during an active switch at `stage`.
std::string launch_refusal_text(SwitchStage stage);

// Application-sent input to `tab`: allowed, or the refusal text. Takes the lock.
Status app_input_held(const AccountSwitchStore& store, const std::string& tab);

// A terminal start: allowed, or a refusal text. Takes the lock.
Status pty_spawn_guard(const AccountSwitchStore& store, const std::string& tab, bool account_login, bool remote);

// A local start of `tab`; the caller holds the store lock.
Status tab_launch_allowed(const AccountSwitchState& state, const std::string& tab, bool account_login);

}  // namespace kovra::account_switch
