/*
 * Answers a phone's request for a folder's uncommitted changes with one gitDiff message. The
 * serving function copies the published tabs under their lock, settles the folder, and either
 * refuses at once or hands the diff to a worker. The worker queues its reply only if the epoch
 * captured with the request still holds. Results and refusals share one envelope that repeats the
 * request's ids.
 */
#include "mobile_services/git_diff.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "core/json.hpp"
#include "core/text.hpp"
#include "gitdiff/diff.hpp"
#include "mobile_services/worker.hpp"

namespace kovra::mobile {

namespace fs = std::filesystem;

namespace {

Msg reply(const std::string& req_id, const std::string& tab_id, const std::string& folder, Msg result) {
  return Msg{{"type", "gitDiff"},
             {"reqId", req_id},
             {"tabId", tab_id},
             {"projectPath", folder},
             {"result", std::move(result)}};
}

}  // namespace

Result<std::string> resolve_diff_dir(const std::string& tab_id, const std::string& project_path,
                                     const std::vector<MobileSessionMeta>& tabs,
                                     const std::vector<std::string>& project_paths) {
  // A tab id decides alone: when that tab has ended or has no folder the request fails, and
  // `project_path` is not tried instead.
  if (!tab_id.empty()) {
    for (const auto& tab : tabs) {
      if (tab.tabId != tab_id) continue;
      if (!tab.worktreePath.empty()) return tab.worktreePath;
      if (!tab.projectPath.empty()) return tab.projectPath;
      return fail("会话没有可用的工作目录");
    }
    return fail("会话已结束或不存在，请返回列表后重试");
  }
  if (core::trim_unicode_space(project_path).empty()) return fail("未指定项目目录");
  std::error_code ec;
  // Both sides are made canonical, so links, ".." and trailing slashes cannot make one folder look
  // like two.
  const fs::path wanted = fs::canonical(project_path, ec);
  if (ec) return fail("目录不存在或无法访问");
  for (const auto& path : project_paths) {
    const fs::path canonical = fs::canonical(path, ec);
    // A registered project whose folder is gone must not stop the search through the others.
    if (ec) continue;
    if (canonical == wanted) return canonical.string();
  }
  return fail("只能查看已登记项目的差异");
}

Msg git_diff_json(const std::string& error) {
  return Msg{{"isGitRepo", false}, {"noHead", false}, {"files", Msg::array()}, {"error", error}};
}

void git_diff_worker(OutboxPtr outbox, std::string folder, std::string req_id, std::string tab_id,
                     std::shared_ptr<std::atomic<uint64_t>> epoch, uint64_t captured,
                     std::shared_ptr<std::mutex> outbox_lock) {
  const gitdiff::GitDiffResult result = gitdiff::compute_diff(folder);
  std::string text = dump(reply(req_id, tab_id, folder, from_json(gitdiff::diff_to_json(result))));
  // The limit applies to the finished JSON text, escapes included, as that is what the outbox has
  // to hold. The short substitute keeps the two repository flags of the real result.
  if (text.size() > kMaxDiffReply) {
    Msg body = git_diff_json(fmt::format("改动过大，超出手机可显示的 {} MiB，请在电脑端查看", kMaxDiffReply >> 20));
    body["isGitRepo"] = result.isGitRepo;
    body["noHead"] = result.noHead;
    text = dump(reply(req_id, tab_id, folder, std::move(body)));
  }
  // Held across both the comparison and the push, so a change of epoch made under this lock cannot
  // fall between them.
  std::lock_guard lock(*outbox_lock);
  if (epoch->load() != captured) return;
  outbox->push_text(std::move(text));
}

void serve_git_diff(MobileState& state, const ServiceRequest& request) {
  const ClientMsg& m = request.msg;
  std::vector<MobileSessionMeta> tabs;
  {
    // Copied so that the lock is free again before the file system is asked about any folder.
    std::lock_guard lock(state.tabs_mu);
    tabs = state.published_tabs;
  }
  std::vector<std::string> paths;
  if (state.projects)
    for (const auto& p : state.projects()) paths.push_back(p.path);
  const std::string req_id = m.text("reqId"), tab_id = m.text("tabId");
  auto folder = resolve_diff_dir(tab_id, m.text("projectPath"), tabs, paths);
  if (!folder) {
    request.outbox->push_text(dump(reply(req_id, tab_id, "", git_diff_json(folder.error()))));
    return;
  }
  // Everything is captured by value, because the worker may still run after `request` has gone.
  auto started = start_worker(
      [outbox = request.outbox, dir = *folder, req_id, tab_id, epoch = request.reply_epoch, captured = request.epoch,
       lock = request.outbox_lock] { git_diff_worker(outbox, dir, req_id, tab_id, epoch, captured, lock); });
  if (!started) request.outbox->push_text(dump(reply(req_id, tab_id, *folder, git_diff_json(started.error()))));
}

}  // namespace kovra::mobile
