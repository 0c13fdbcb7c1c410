// The account-switch steps of a local agy start: refusals for held queues
// and for tabs the switch does not allow, then the tab's new generation and
// the login terminal or resumed session recorded in the switch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "account_switch/sessions.hpp"
#include "account_switch/store.hpp"
#include "core/result.hpp"

namespace kovra::account_switch {

inline constexpr std::string_view kUnverifiedRecoveryText =
    "该会话有尚未核验的队列恢复记录，请通过「agy 账号」面板接续。";
inline constexpr std::string_view kInvalidGenerationText = "终端代次无效。";
inline constexpr std::string_view kVerifiedQueuePendingText =
    "原会话还有已核验但未发送的队列；请先处理或清空队列，再切换终端进程。";

// Runs under the terminal-session table lock; takes the store lock for the
// steps and sends a changed record's snapshot through `emit` after releasing
// it. A refusal changes nothing. `resume_id`: the launch's first --resume.
Status account_start(const AccountSwitchStore& store, const std::string& tab, uint64_t gen, bool account_login,
                     const std::optional<std::string>& resume_id, const EmitFn& emit);

}  // namespace kovra::account_switch
