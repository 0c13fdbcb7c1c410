#include "account_switch/agy_login.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "core/sys_error.hpp"
#include "core/text.hpp"
#include "platform/run.hpp"
#include "runtime/cli.hpp"

namespace kovra::agy_login {

namespace {

using namespace std::chrono_literals;

constexpr auto kProcessLimit = 10s;
constexpr auto kPipeWait = 1500ms;
constexpr auto kBusyRetryPause = 30ms;
constexpr int kStartAttempts = 6;

constexpr std::string_view kSignedInAs = "Signed in as ";
constexpr std::string_view kFormatText = "官方命令输出格式无法识别，无法确认";

// Bytes of the UTF-8 character that starts with `lead`.
std::size_t char_length(unsigned char lead) {
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Position of the first Unicode white-space character, or npos.
std::size_t find_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = std::min(char_length(static_cast<unsigned char>(text[i])), text.size() - i);
    if (core::trim_unicode_space(text.substr(i, n)).empty()) return i;
    i += n;
  }
  return std::string_view::npos;
}

// The address of "Signed in as <address> (<remark>)" followed by dots only.
std::optional<std::string_view> signed_in_address(std::string_view line) {
  if (!line.starts_with(kSignedInAs) || line.size() == kSignedInAs.size()) return std::nullopt;
  const std::string_view rest = line.substr(kSignedInAs.size());
  const std::size_t space = find_space(rest);
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view address = rest.substr(0, space);
  std::string_view after = rest.substr(space);
  if (!after.starts_with(" (")) return std::nullopt;
  after.remove_prefix(2);
  const std::size_t close = after.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  if (after.substr(close + 1).find_first_not_of('.') != std::string_view::npos) return std::nullopt;
  const std::size_t at = address.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == address.size()) return std::nullopt;
  return address;
}

}  // namespace

AgyProcess agy_env(std::string_view agy_path, const std::vector<std::string>& args) {
  runtime::cli::AgyCommand resolved = runtime::cli::resolve_agy_path(agy_path);
  AgyProcess command;
  command.program = std::move(resolved.program);
  command.args = std::move(resolved.args);
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.env_unset = {"GEMINI_API_KEY", "GOOGLE_API_KEY", "GOOGLE_GEMINI_BASE_URL"};
  return command;
}

Result<AgyRunOutput> run_with_timeout(const AgyProcess& command) {
  platform::RunOptions options;
  options.program = command.program;
  options.args = command.args;
  options.env_unset = command.env_unset;
  options.time_limit = kProcessLimit;
  // Only agy itself is stopped; what it started is not looked for.
  options.kill_tree_on_timeout = false;
  options.output_wait_after_exit = kPipeWait;

  // A program file still open for writing elsewhere cannot be started for a
  // moment (text file busy): retried like the sharing violation it matches.
  const std::string busy = system_error_text(ETXTBSY);
  std::expected<platform::RunOutput, platform::RunError> ran;
  for (int attempt = 1;; ++attempt) {
    ran = platform::run_detailed(options);
    if (ran || ran.error().stage != platform::RunError::Stage::kStart) break;
    if (ran.error().message != busy || attempt == kStartAttempts)
      return fail(fmt::format("无法启动 agy: {}", ran.error().message));
    std::this_thread::sleep_for(kBusyRetryPause);
  }
  if (!ran) return fail(fmt::format("等待 agy 结束失败: {}", ran.error().message));
  if (ran->timed_out)
    return fail(fmt::format("agy 子命令超过 {} 秒未返回，已终止。",
                            std::chrono::duration_cast<std::chrono::seconds>(kProcessLimit).count()));
  if (ran->stdout_unfinished) return fail("读取 agy 标准输出超时。");

  AgyRunOutput out;
  out.stdout = core::utf8_lossy(ran->stdout);
  if (!ran->stderr_unfinished) out.stderr = core::utf8_lossy(ran->stderr);
  if (ran->exit_code) out.exitCode = static_cast<int32_t>(*ran->exit_code);
  out.success = out.exitCode == 0;
  return out;
}

Result<std::string> parse_login_status(std::string_view stdout) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= stdout.size()) {
    std::size_t end = stdout.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = stdout.size();
    std::string_view line = stdout.substr(start, end - start);
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    line = core::trim_unicode_space(line);
    if (!line.empty()) lines.push_back(line);
    if (last) break;
    start = end + 1;
  }
  if (lines.empty()) return fail("官方命令没有输出，无法确认");
  if (lines.size() > 1) return fail(std::string(kFormatText));
  const auto address = signed_in_address(lines.front());
  if (!address) return fail(std::string(kFormatText));
  return std::string(*address);
}

Result<std::string> login_status(std::string_view agy_path) {
  const AgyRunOutput out = KOVRA_TRY(run_with_timeout(agy_env(agy_path, {"login", "--status"})));
  if (!out.exitCode) return fail("官方命令被信号中断，无法确认");
  if (!out.success) return fail(fmt::format("官方命令退出码为 {}，视为未登录或无法确认", *out.exitCode));
  return parse_login_status(out.stdout);
}

}  // namespace kovra::agy_login
