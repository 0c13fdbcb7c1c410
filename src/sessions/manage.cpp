/*
 * Exports, describes, deletes and compacts conversations. Export and details read the transcript
 * directly, while deletion and compaction hand the work to the agy command. Deletion touches the
 * app's own records only after agy has run and the conversation file is seen to be gone, so an
 * earlier refusal or failure leaves them in place.
 */
#include "sessions/manage.hpp"

#include <fmt/format.h>

#include <ctime>
#include <filesystem>

#include "agent_state.hpp"
#include "app/app_state.hpp"
#include "app/config.hpp"
#include "core/clock.hpp"
#include "core/sys_error.hpp"
#include "core/text.hpp"
#include "platform/file_ops.hpp"
#include "runtime/cli.hpp"
#include "scrollback.hpp"
#include "sessions/data.hpp"
#include "sessions/listing.hpp"
#include "sessions/transcript.hpp"

namespace kovra::sessions {

namespace {

std::string utc_now_text() {
  const std::time_t now = static_cast<std::time_t>(core::now_ms() / 1000);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

Result<std::string> export_text(std::string_view project_path, std::string_view session_id, std::string_view title,
                                std::string_view exported_at) {
  // With no size limit the transcript is streamed, so an export is not bound by the preview's
  // ceiling. A conversation without a transcript yields the heading alone.
  auto messages = KOVRA_TRY(read_transcript_steps(session_id));
  std::string out = fmt::format("# {}\n\n- 项目：{}\n- 会话：{}\n- 导出时间：{}\n\n---\n\n", title, project_path,
                                session_id, exported_at);
  for (const auto& m : messages) {
    if (m.role == "user")
      out += fmt::format("## 用户\n\n{}\n\n", m.text);
    else if (m.role == "assistant")
      out += fmt::format("## Antigravity\n\n{}\n\n", m.text);
    else
      out += fmt::format("> 工具调用：{}\n\n", m.text);
  }
  return out;
}

Status export_markdown(std::string_view project_path, std::string_view session_id, std::string_view title,
                       const std::string& dest) {
  const std::string text = KOVRA_TRY(export_text(project_path, session_id, title, utc_now_text()));
  // A new file replaces the old one only once it is whole: a failed write
  // leaves the file the user chose to replace as it was. A link is written
  // through, as before.
  std::filesystem::path target(dest);
  std::error_code ec;
  // symlink_status looks at the link itself; status would follow it and the link would go
  // unnoticed. Resolving it first makes the replacement land on the existing linked file and keeps
  // the link.
  if (std::filesystem::symlink_status(target, ec).type() == std::filesystem::file_type::symlink) {
    target = std::filesystem::weakly_canonical(target, ec);
    if (ec) return fail(system_error_text(ec.value()));
  }
  return platform::replace_file_locked(target, text, [] { return Status{}; });
}

SessionMeta session_meta(std::string_view session_id) {
  auto path = find_transcript(session_id);
  if (!path) return {};
  // The values come from the latest turn in the file's tail. No transcript, or nothing usable in
  // it, gives an empty model and thinking false, not an error.
  auto info = read_hook_transcript(*path);
  if (!info) return {};
  return {info->model, info->thinking};
}

Status delete_session(app::AppState& state, agent_state::AgentStateStore& agents, const std::string& project_path,
                      const std::string& session_id) {
  const std::string agy_path = state.with_config([](app::Config& c) { return c.settings.agyPath; });
  const std::string id(core::trim_unicode_space(session_id));
  if (id.empty()) return fail("会话 ID 为空");
  // The id goes to agy as an argument of its own; it must never read as an option.
  if (!valid_conversation_id(id) || id.starts_with('-')) return fail("会话 ID 无效");
  auto output = KOVRA_TRY(runtime::cli::run_agy(agy_path, {"conversations", "clean", "--yes", id}));
  // The command can succeed and still have skipped a running conversation, so its output is
  // searched; the test depends on agy's wording.
  if (output.find("Skipped ") != std::string::npos && output.find("active conversation") != std::string::npos)
    return fail("该会话当前正在运行中，请先关闭对应终端会话后再删除");
  if (conversation_file_exists(id)) return fail("清理命令已结束，但 CLI 会话轨迹仍存在，请确认会话已关闭后重试");
  agent_state::drop_session(agents, session_id);
  std::error_code ec;
  // The error is dropped: a scrollback file that is already missing does not fail the deletion.
  std::filesystem::remove(scrollback::file_path(project_path, session_id), ec);
  state.with_config([&](app::Config& c) {
    // The config is saved only when an override was really removed.
    if (c.titleOverrides.erase(session_id) > 0) (void)app::save_config(c);
  });
  return {};
}

Result<std::string> compact_sessions(app::AppState& state) {
  const std::string agy_path = state.with_config([](app::Config& c) { return c.settings.agyPath; });
  return runtime::cli::run_agy(agy_path, {"conversations", "compact", "--yes"});
}

}  // namespace kovra::sessions
