// Messages that more than one account-switching module gives.
#pragma once

#include <string_view>

namespace kovra::account_switch {

inline constexpr std::string_view kNoSwitchText = "当前没有进行中的账号切换操作。";
inline constexpr std::string_view kVaultSwitchingText = "正在切换账号，请稍候";
inline constexpr std::string_view kProbingText = "正在用官方命令核验登录结果，请稍候几秒再操作。";
inline constexpr std::string_view kAllExitedText = "受影响的本机 agy 会话已全部退出，请打开官方换登终端登录目标账号。";
inline constexpr std::string_view kLoginOrLogoutRunningText = "换登终端或登出仍在进行，请先结束后再操作账号库";
inline constexpr std::string_view kNoSuchVaultAccountText = "账号库中没有该账号";
inline constexpr std::string_view kJournalCleanupFailedText = "意图日志清理失败";
inline constexpr std::string_view kMirrorReadBackText = "镜像文件读回与目标不一致";

}  // namespace kovra::account_switch
