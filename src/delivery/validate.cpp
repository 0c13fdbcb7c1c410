#include "delivery/validate.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/path_guard.hpp"
#include "core/text.hpp"
#include "delivery/flags.hpp"
#include "git/roots.hpp"
#include "git/runner.hpp"
#include "runtime/cli.hpp"
#include "runtime/worker.hpp"

namespace kovra::delivery {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kShapeMessage = "请核对任务目标、允许改动路径和验收命令";

bool blank(std::string_view text) { return core::trim_unicode_space(text).empty(); }

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool shape_ok(const Request& r) {
  if (blank(r.goal) || r.goal.size() > 32768) return false;
  if (r.scope.empty() || r.scope.size() > 256) return false;
  for (const auto& entry : r.scope)
    if (entry.size() > 4096 || has_nul(entry)) return false;
  if (r.commands.empty() || r.commands.size() > 20) return false;
  for (const auto& cmd : r.commands) {
    if (cmd.empty() || cmd.size() > 64 || blank(cmd[0])) return false;
    for (const auto& arg : cmd)
      if (arg.size() > 4096 || has_nul(arg)) return false;
  }
  return true;
}

bool acceptance_ok(const Request& r) {
  if (r.acceptance.size() > 50) return false;
  return std::all_of(r.acceptance.begin(), r.acceptance.end(), [](const std::string& item) {
    return !blank(item) && core::char_count(item) <= 2048 && !has_nul(item);
  });
}

size_t total_chars(const Request& r) {
  size_t total = core::char_count(r.goal);
  for (const auto& entry : r.scope) total += core::char_count(entry);
  for (const auto& cmd : r.commands)
    for (const auto& arg : cmd) total += core::char_count(arg) + 1;
  for (const auto& item : r.acceptance) total += core::char_count(item);
  return total;
}

// Not trimmed; and within what the runners accept, so that a confirmed task
// never stops on its model after its worktree was made.
bool model_name_ok(const std::string& name) {
  return !name.empty() && !core::has_unicode_space(name) && runtime::worker::model_name_allowed(name);
}

Status check_engine(const std::optional<std::string>& engine, std::string_view unsupported) {
  if (!engine) return {};
  const std::string value(core::trim_unicode_space(*engine));
  if (value.empty() || value == "agy") return {};
  if (value == "codex" || value == "claude") {
    KOVRA_TRY(runtime::cli::engine_path(value));
    return {};
  }
  return fail(fmt::format(fmt::runtime(unsupported), value));
}

}  // namespace

Status validate_delivery_request(const Request& r, const fs::path& source) {
  if (!shape_ok(r)) return fail(std::string(kShapeMessage));
  if (!acceptance_ok(r)) return fail("验收条目最多 50 条，每条不超过 2048 字符且不能为空");
  if (total_chars(r) > 12000) return fail("目标、路径、命令与验收条目合计超过 12000 字符，请精简");
  if (r.sessionModel && (r.sessionModel->size() > 128 || core::has_control_character(*r.sessionModel)))
    return fail("会话模型名称无效");
  for (const auto* model : {&r.codingModel, &r.reviewModel, &r.codingFallbackModel, &r.reviewFallbackModel})
    if (*model && !model_name_ok(**model)) return fail("模型名称无效");
  KOVRA_TRY(check_engine(r.codingEngine, "不支持的编码引擎：{}（仅支持 agy、codex 或 claude）"));
  KOVRA_TRY(check_engine(r.reviewEngine, "不支持的审核引擎：{}（仅支持 agy、codex 或 claude）"));
  KOVRA_TRY(validate_scope(source, r.scope));
  return {};
}

Result<std::vector<ScopeEntry>> validate_scope(const fs::path& source, const std::vector<std::string>& scope) {
  std::vector<ScopeEntry> entries;
  for (const auto& entry : scope) {
    const std::string trimmed(core::trim_unicode_space(entry));
    if (is_windows_absolute(trimmed)) return fail("允许路径须使用项目相对路径");
    // A root part: project-relative paths never start at a separator.
    if (!trimmed.empty() && (trimmed[0] == '/' || trimmed[0] == '\\')) return fail("路径包含跳转或无效前缀");
    fs::path resolved = KOVRA_TRY(app::workdir_path_guard(source, fs::path(trimmed)));
    const bool folder = trimmed.ends_with('/');
    std::error_code ec;
    const auto status = fs::status(resolved, ec);
    if (!ec && fs::exists(status) && fs::is_directory(status) != folder)
      return fail("请用末尾斜杠区分目录：" + entry);
    entries.push_back({std::move(resolved), folder});
  }
  return entries;
}

Result<fs::path> project_folder_in(const fs::path& worktree, const fs::path& source, const fs::path& project) {
  std::error_code ec;
  const fs::path folder = KOVRA_TRY(git::canonical_work_dir(fs::exists(source, ec) ? source : project));
  const fs::path inner = folder.lexically_relative(KOVRA_TRY(git::show_toplevel(folder)));
  if (inner.empty() || inner == ".") return worktree;
  const std::string shown = core::utf8_lossy(inner.generic_string());
  auto found = git::canonical_work_dir(worktree / inner);
  // Also a folder that a link in the worktree takes elsewhere.
  if (!found || found->lexically_relative(worktree) != inner) return fail("任务工作树中没有项目目录：" + shown);
  return *found;
}

Result<std::string> run_git_text(const fs::path& folder, const std::vector<std::string>& args) {
  const std::string bytes = KOVRA_TRY(git::run_git_in(folder, args));
  return git::decode_utf8_strict(bytes);
}

Result<std::string> run_git_write_text(const fs::path& folder, const std::vector<std::string>& args) {
  const std::string bytes = KOVRA_TRY(git::run_git_write_in(folder, args));
  return git::decode_utf8_strict(bytes);
}

Result<std::string> check_base_commit(const fs::path& folder, const std::optional<std::string>& expected) {
  const std::string out = KOVRA_TRY(run_git_text(folder, {"rev-parse", "--verify", "HEAD"}));
  std::string base(core::trim_unicode_space(out));
  if (expected && *expected != base)
    return fail("来源工作区的基线提交已变化，请重新整理需求或重新填写任务后确认。");
  return base;
}

}  // namespace kovra::delivery
