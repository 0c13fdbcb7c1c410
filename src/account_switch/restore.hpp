// Start-up restore of the account switch: loads `account-switch.json`,
// forgets what the previous process had verified and pauses a running switch.
#pragma once

#include <optional>
#include <string>

#include "account_switch/records.hpp"
#include "account_switch/store.hpp"

namespace kovra::account_switch {

// Reads the store's switch file and restores it into the store. A file that
// exists but cannot be loaded (unreadable, malformed, another version) is
// first renamed to a free name beside it so no later save overwrites it.
// Returns the error text for the "账号切换状态恢复失败: " line, or nothing.
// Does not start the reconciliation thread.
std::optional<std::string> restore_on_startup(AccountSwitchStore& store);

// The restore from an already parsed file (nullopt: nothing persisted);
// saves the file when the restore changed something.
std::optional<std::string> restore_loaded(AccountSwitchStore& store,
                                          std::optional<PersistedAccountSwitchFile> file);

// The text kept in `detail` of a switch paused by a restart.
inline constexpr std::string_view kRestartDetail =
    "客户端重启后上一进程的身份与就绪状态已清空，请核对当前本机登录状态后再继续；待发队列保持暂停。";

}  // namespace kovra::account_switch
