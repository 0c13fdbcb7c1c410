/*
 * Switches a project's in-session auto tasks on or off and reports the state found on disk.
 * Switching on writes the skill file and registers the index server; switching off removes the
 * managed skill files. The project's flag is saved after the file work, and the status is then
 * read back from the files. A marker inside the skill file decides whether it may be replaced or
 * deleted.
 */
#include "delivery/session.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "app/atomic_write.hpp"
#include "app/config.hpp"
#include "app/paths.hpp"
#include "core/sys_error.hpp"
#include "core/text.hpp"
#include "mcp/mcp_config.hpp"
#include "platform/dynlib.hpp"
#include "skills/skills.hpp"

namespace kovra::delivery {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kSkillName = "auto-task";
// The folder name of the managed skill in earlier versions.
constexpr std::string_view kOlderSkillName = "kovra-delivery";

fs::path skills_root(std::string_view project) {
  return fs::path(std::string(project)) / ".agents" / "skills";
}

// The registered command of the project's kovra-index entry.
std::optional<std::string> registered_command(std::string_view project) {
  auto text = core::read_utf8_file(mcp::project_config_path(project));
  if (!text) return std::nullopt;
  // A view into `text`: leading byte order marks are skipped without a copy.
  std::string_view rest = *text;
  while (rest.starts_with(kByteOrderMark)) rest.remove_prefix(kByteOrderMark.size());
  auto root = json::parse(rest);
  if (!root || !root->is_object()) return std::nullopt;
  const json::Node* servers = root->find("mcpServers");
  if (!servers || !servers->is_object()) return std::nullopt;
  const json::Node* entry = servers->find("kovra-index");
  if (!entry || !entry->is_object()) return std::nullopt;
  const json::Node* command = entry->find("command");
  if (!command || !command->is_string()) return std::nullopt;
  return command->text;
}

}  // namespace

fs::path auto_task_skill_path(std::string_view project) {
  return skills_root(project) / kSkillName / "SKILL.md";
}

fs::path disabled_auto_task_skill_path(std::string_view project) {
  return skills_root(project) / ".disabled" / kSkillName / "SKILL.md";
}

// The link itself is looked up, not its target, so a dangling link counts as present and, being
// unreadable, as foreign. A lookup error, such as a missing path, gives false.
bool is_foreign_skill(const fs::path& path) {
  std::error_code ec;
  (void)fs::symlink_status(path, ec);
  if (ec) return false;
  return !is_managed_skill(path);
}

const std::string_view kAutoTaskDescription =
    "自动任务：把对话里已确认的需求整理成提议，交给 KOVRA 用 agy 与 Tarvik "
    "模型在隔离工作区实现并独立评审。用户说自动任务、自动交付、交给后台完成时使用。";

// The first line must stay equal to kManagedSkillMarker. Without it the saved file would count as
// foreign: switching on again would be refused, and switching off would leave the file in place.
const std::string_view kAutoTaskBody =
    "<!-- kovra-managed:delivery v1 -->\n"
    "# 自动任务\n"
    "\n"
    "用户要求把已经讨论清楚的改动交给后台自动完成时，使用本技能。你只能提议，不能自行开始：真正启动需要用户在 KOVRA "
    "会话栏头“工程”抽屉的“自动任务”页中确认。\n"
    "\n"
    "## 步骤\n"
    "\n"
    "1. 先确认需求已经清楚。仍有产品取舍没有定下来时，先向用户提问，不要提议。\n"
    "2. 阅读代码，列出允许修改的项目相对路径，目录以 / 结尾。范围要小而准，不要写整个项目。\n"
    "3. 写出验收条目：每条是一个可以逐条核对的行为，例如“登录失败时给出明确提示”。\n"
    "4. 选择验收命令：优先使用项目已有的测试与检查命令，写成参数数组，例如 "
    "[\"cargo\", \"test\", \"--quiet\"]。不要使用 shell、解释器内联脚本或联网命令。\n"
    "5. 调用 MCP 工具 delivery_propose，参数为 goal、scope、commands、acceptance。\n"
    "6. 把返回结果如实告诉用户：提议已提交，请到 KOVRA 的自动任务面板核对并确认。需要了解进度时调用 "
    "delivery_status。\n"
    "\n"
    "## 约束\n"
    "\n"
    "- 不要自己动手修改工作区文件来代替交付。\n"
    "- 提议被拒绝或已失效时，说明原因，由用户决定是否重新提议。\n"
    "- 任务完成或暂停时 KOVRA 会发系统通知，不需要轮询。\n";

namespace {

bool registered_exactly(app::Config& config, const std::string& project) {
  return std::any_of(config.projects.begin(), config.projects.end(),
                     [&](const app::ProjectEntry& p) { return p.path == project; });
}

// Deletes a managed file of `project`, then its folder when that is left empty.
Status remove_managed(std::string_view project, const fs::path& file) {
  // A missing file or a user's own skill counts as success and is left alone.
  if (!is_managed_skill(file)) return {};
  const std::string root(project);
  KOVRA_TRY(app::check_within(root, file));
  KOVRA_TRY(app::remove_within(root, file, false, "无法删除技能文件："));
  std::error_code ec;
  // Other files beside the skill keep the folder. Failing to remove it does not fail the call,
  // since the skill file is already gone.
  if (fs::is_empty(file.parent_path(), ec) && !ec) (void)app::remove_within(root, file.parent_path(), false);
  return {};
}

}  // namespace

Result<SessionStatus> delivery_session_set(app::AppState& state, const std::string& project, bool enabled) {
  constexpr const char* kRemoved = "项目已从列表移除";
  if (!state.with_config([&](app::Config& c) { return registered_exactly(c, project); })) return fail(kRemoved);

  // Runs for both directions, but only on a file with the marker; a failed deletion does not stop
  // the switch.
  if (is_managed_skill(skills_root(project) / kOlderSkillName / "SKILL.md"))
    (void)skills::delete_skill("project", project, kOlderSkillName);

  if (enabled) {
    // Both places are checked before anything is registered or written, so a refusal leaves
    // neither half done.
    if (is_foreign_skill(auto_task_skill_path(project)) || is_foreign_skill(disabled_auto_task_skill_path(project)))
      return fail("项目里已有同名技能 auto-task，且不是 KOVRA 创建的，已拒绝覆盖");
    KOVRA_TRY(mcp::register_index_server(project));
    KOVRA_TRY(skills::save_skill("project", project, kSkillName, kAutoTaskDescription, kAutoTaskBody));
  } else {
    KOVRA_TRY(remove_managed(project, auto_task_skill_path(project)));
    KOVRA_TRY(remove_managed(project, disabled_auto_task_skill_path(project)));
  }

  KOVRA_TRY(state.with_config([&](app::Config& config) -> Status {
    // Changed and saved as a copy first: if saving fails, the configuration in memory keeps its
    // old flag.
    app::Config copy = config;
    auto it = std::find_if(copy.projects.begin(), copy.projects.end(),
                           [&](const app::ProjectEntry& p) { return p.path == project; });
    // Looked up again because the project may have left the list since the check at the top.
    if (it == copy.projects.end()) return fail(kRemoved);
    it->deliveryInSession = enabled;
    KOVRA_TRY(app::save_config(copy));
    config = std::move(copy);
    return {};
  }));
  return check_mcp_registration(project, enabled);
}

bool is_managed_skill(const fs::path& path) {
  auto text = core::read_utf8_file(path);
  return text && text->find(kManagedSkillMarker) != std::string::npos;
}

bool session_delivery_enabled(app::AppState& state, std::string_view project) {
  const std::string wanted = app::normalize_path_separators(project);
  return state.with_config([&](app::Config& config) {
    return std::any_of(config.projects.begin(), config.projects.end(), [&](const app::ProjectEntry& p) {
      return p.deliveryInSession && app::normalize_path_separators(p.path) == wanted;
    });
  });
}

SessionStatus check_mcp_registration(std::string_view project, bool enabled) {
  SessionStatus status;
  status.enabled = enabled;
  const auto command = registered_command(project);
  status.mcpRegistered = command.has_value();
  if (command) {
    // Compared only when a command is registered and the own path is known. A false mismatch flag
    // therefore proves a match only together with mcpRegistered and a known path.
    if (auto exe = platform::executable_path()) status.mcpPathMismatch = *command != core::utf8_lossy(exe->string());
  }
  // Looks at the active place only; a managed skill under .disabled reports as not installed.
  status.skillInstalled = is_managed_skill(auto_task_skill_path(project));
  return status;
}

}  // namespace kovra::delivery
