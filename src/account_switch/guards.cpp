#include "account_switch/guards.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace kovra::account_switch {

std::string_view stage_label(SwitchStage stage) {
  switch (stage) {
    case SwitchStage::AwaitingExits: return "等待会话退出";
    case SwitchStage::AwaitingLogin: return "登录";
    case SwitchStage::Resuming: return "恢复";
    case SwitchStage::Paused: return "已暂停";
    case SwitchStage::IdentityMismatch: return "身份不符";
    case SwitchStage::IdentityUnverified: return "身份未确认";
    case SwitchStage::SessionInaccessible: return "会话不可访问";
    case SwitchStage::Completed:
    case SwitchStage::Canceled: break;
  }
  return {};
}

std::string_view stage_next_step(SwitchStage stage) {
  switch (stage) {
    case SwitchStage::AwaitingExits:
      return "先结束受影响的本机 agy 会话（在各会话执行 /exit，保留标签），或在面板取消切换";
    case SwitchStage::AwaitingLogin:
      return "在面板点「打开换登终端」并在浏览器完成官方登录，终端结束后会自动核验；也可在面板取消切换";
    case SwitchStage::Resuming:
      return "等待恢复进程完成身份、会话 ID 与输入就绪核验，或在面板查看进度、取消切换";
    case SwitchStage::Paused: return "在面板核对本机登录后继续，或取消切换";
    case SwitchStage::IdentityMismatch: return "在面板重新打开换登终端登录目标账号，或取消切换";
    case SwitchStage::IdentityUnverified: return "在面板点「刷新登录状态」或重新打开换登终端，也可取消切换";
    case SwitchStage::SessionInaccessible: return "在面板选择回原账号继续，或核对交接摘要后开启新会话";
    case SwitchStage::Completed:
    case SwitchStage::Canceled: break;
  }
  return {};
}

std::string launch_refusal_text(SwitchStage stage) {
  return fmt::format(
      "本机 agy 账号切换进行中（当前阶段：{}），已暂缓启动其他本机会话。下一步：{}。"
      "入口：「agy 账号」面板（侧栏「账号配额」中的「切换 agy 账号」，或会话菜单「返回账号切换面板」）。",
      stage_label(stage), stage_next_step(stage));
}

Status app_input_held(const AccountSwitchStore& store, const std::string& tab) {
  return store.with_state([&](const AccountSwitchState& state) -> Status {
    const std::vector<std::string> paused = paused_tab_ids(state);
    if (std::binary_search(paused.begin(), paused.end(), tab)) return fail(std::string(kInputHeldText));
    const auto& record = state.record;
    if (!record || !is_active(record->stage)) return {};
    if (record->reusedExistingLogin) {
      if (record->loginTabId == tab) return fail(std::string(kInputHeldText));
      return {};
    }
    return fail(std::string(kInputHeldText));
  });
}

Status pty_spawn_guard(const AccountSwitchStore& store, const std::string& tab, bool account_login, bool remote) {
  return store.with_state([&](const AccountSwitchState& state) -> Status {
    if (state.record && state.record->vaultSwitchInFlight) return fail(std::string(kVaultSwitchingText));
    if (remote) return {};
    return tab_launch_allowed(state, tab, account_login);
  });
}

Status tab_launch_allowed(const AccountSwitchState& state, const std::string& tab, bool account_login) {
  const auto& record = state.record;
  if (record && record->vaultSwitchInFlight) return fail(std::string(kVaultSwitchingText));
  if (record && is_active(record->stage)) {
    if (account_login) {
      if (record->stage == SwitchStage::AwaitingLogin && record->loginTabId == tab && !record->loginPtyGen)
        return {};
    } else if (record->stage == SwitchStage::Resuming && record->resumeTabId == tab && !record->resumePtyGen) {
      return {};
    }
    return fail(launch_refusal_text(record->stage));
  }
  if (account_login) return fail(std::string(kLaunchUnauthorizedText));
  const auto recovery = state.recoveries.find(tab);
  if (recovery != state.recoveries.end() && recovery->second.pauseReason)
    return fail(std::string(kLaunchUnauthorizedText));
  return {};
}

}  // namespace kovra::account_switch
