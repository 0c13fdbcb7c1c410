/*
 * Prepares the text that hands an approved task to an agy implementer, and keeps the same task
 * from being handed out twice. prepare records one pending draft per tab in drafts_ and claims the
 * task in active_; finish closes the draft by its id. Withdrawing frees the task, while submitting
 * keeps it claimed. Both maps change only under mu_.
 */
#include "codex/delegation.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include "core/sys_error.hpp"
#include "core/text.hpp"

namespace kovra::codex {

namespace {

constexpr std::size_t kMaxTaskBytes = 131072;

std::string trimmed(std::string_view s) { return std::string(core::trim_unicode_space(s)); }

}  // namespace

// Makes texts that differ only in line endings or trailing white space compare equal. The whole
// text is trimmed first, so "  a \r\n\tb  " becomes "a\n\tb": the tab stays, the first line's
// indentation goes.
std::string normalized_task_text(std::string_view task) {
  const std::string text = trimmed(task);
  std::string out;
  std::size_t i = 0;
  while (true) {
    std::size_t j = text.find('\n', i);
    std::string_view line = std::string_view(text).substr(i, j == std::string::npos ? std::string::npos : j - i);
    if (j != std::string::npos && line.ends_with('\r')) line.remove_suffix(1);
    // Trailing white space only; leading indentation is part of the task.
    const std::string_view inner = core::trim_unicode_space(line);
    // inner points into line, so the pointer difference is the length of the indentation. For a
    // tab, b and two spaces it is 1, plus 1 for b, which keeps two characters.
    line = inner.empty() ? std::string_view() : line.substr(0, static_cast<std::size_t>(inner.data() - line.data()) + inner.size());
    out += line;
    if (j == std::string::npos) break;
    out += '\n';
    i = j + 1;
  }
  return out;
}

Result<DelegationDraft> CodexRuns::prepare(const std::string& tab_id, const CodingTask& req) {
  const std::string task = trimmed(req.task), acceptance = trimmed(req.acceptance);
  if (!req.confirmed) return fail("请先确认本次实现者和阶段 5 已批准任务");
  if (task.empty() || acceptance.empty() || task.size() + acceptance.size() > kMaxTaskBytes)
    return fail("请填写已批准的任务书与验收口径（合计最多 128 KiB）");
  std::error_code ec;
  // Resolving links gives one key for a folder reached by different paths. The draft text still
  // shows the path as given.
  std::filesystem::path folder = std::filesystem::canonical(req.projectPath, ec);
  if (ec) return fail(fmt::format("无法定位项目目录：{}", system_error_text(ec.value())));
  if (!std::filesystem::is_directory(folder, ec)) return fail("项目路径不是目录");
  // The acceptance text is not part of the key, so changing it alone does not make a new task.
  TaskKey key{folder, normalized_task_text(task)};

  DelegationDraft draft;
  draft.id = boost::uuids::to_string(boost::uuids::random_generator()());
  draft.text = fmt::format(
      "继续 /coding 阶段 6，由原会话按现有 /coding 审批与子代理流程安排一位 agy "
      "隔离实现者。请先核对阶段 5 的批准记录，使用任务书限定的改动范围，等待交付后由原会话按验收口径检查。\n\n"
      "项目路径：{}\n来源会话工作目录：{}\n\n已批准任务书\n{}",
      req.projectPath, req.sourcePath, task + "\n\n验收口径\n" + acceptance);

  // Both checks and both insertions share one lock, so two tabs cannot claim the same task at
  // once.
  std::lock_guard lock(mu_);
  if (drafts_.contains(tab_id)) return fail("请先提交或撤回此会话的 agy 草稿");
  if (active_.contains(key)) return fail("此项目的同一任务已有 agy 草稿、正在执行或已交付，请核对原会话");
  // Copies the key first, because the next line moves it away.
  active_.insert(key);
  drafts_[tab_id] = Pending{draft.id, std::move(key)};
  return draft;
}

Status CodexRuns::finish(const std::string& tab_id, const std::string& draft_id, bool submitted) {
  std::lock_guard lock(mu_);
  auto it = drafts_.find(tab_id);
  // The id check keeps a late call for an old draft from closing a newer one in the same tab.
  if (it == drafts_.end() || it->second.id != draft_id) return fail("当前会话的 agy 委派草稿已提交、已撤回或已更换");
  if (!submitted) active_.erase(it->second.key);
  drafts_.erase(it);
  return {};
}

}  // namespace kovra::codex
