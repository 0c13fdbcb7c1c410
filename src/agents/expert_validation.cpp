/*
 * Decides whether an expert preset may run in its project, stopping at the first check that fails
 * and returning its text. Permission and texts are checked before the disk is searched; the
 * working folder is then resolved, and the skills and MCP servers are looked up from that resolved
 * folder, with the model last. A stored preset passes through the same checks at lookup, so one
 * that was valid when saved can be refused later.
 */
#include "agents/expert_validation.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>

#include "app/config.hpp"
#include "core/sys_error.hpp"
#include "core/text.hpp"
#include "mcp/mcp_config.hpp"
#include "skills/skills.hpp"

namespace kovra::agents {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRequired = "请填写名称、目录、角色提示和输出格式，提示总长不超过 24000 字节";
constexpr std::string_view kGatewayPrefix = "tarvik/";

std::mutex g_lists_mu;
ModelLists g_lists;

// Returns a copy so that the lists are called without the lock: a slow list does not hold up
// set_model_lists, and a check under way keeps the lists it started with.
ModelLists current_lists() {
  std::lock_guard lock(g_lists_mu);
  return g_lists;
}

bool blank(std::string_view s) {
  return core::trim_unicode_space(s).empty();
}

// `inner` is `outer` or below it, compared by whole components.
bool within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  // Whole components keep /p/ab out of /p/a, which a plain text prefix would let in. Links and
  // `..` are not resolved here, so both paths must already be canonical.
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) break;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

Status check_permission(std::string_view permission) {
  if (permission == "plan" || permission == "strict" || permission == "standard") return {};
  if (permission == "readonly") return fail("当前 CLI 无法保证严格只读，已拒绝执行。计划模式也允许写入。");
  return fail("当前 CLI 无法执行该权限限制");
}

Status check_texts(const ExpertPreset& p) {
  if (blank(p.name) || blank(p.prompt) || blank(p.output) || blank(p.workingDir)) return fail(std::string(kRequired));
  // The limit counts the whole instruction text, with its labels and the skill and server names,
  // not just the prompt: 24000 bytes pass, 24001 are refused.
  const std::string text = describe_expert(p);
  if (text.find('\0') != std::string::npos || text.size() > kMaxInstructionBytes || p.model.starts_with('-'))
    return fail(std::string(kRequired));
  return {};
}

Result<std::string> working_folder(const fs::path& project, const std::string& working_dir) {
  std::error_code ec;
  // An absolute working_dir replaces the project in this join, so a folder already in canonical
  // form resolves to itself; the check below still demands that it lies in the project.
  const fs::path w = fs::canonical(project / working_dir, ec);
  if (ec) return fail("专家工作目录不可用：" + system_error_text(ec.value()));
  if (!fs::is_directory(w, ec) || !within(w, project)) return fail("工作目录必须位于当前项目内");
  if (!core::is_valid_utf8(w.native())) return fail("工作目录编码无效");
  return w.string();
}

Status check_skills(const std::vector<std::string>& names, const std::string& folder) {
  if (names.empty()) return {};
  const auto listed = skills::list_skills(folder);
  for (const auto& name : names) {
    const bool found = std::any_of(listed.begin(), listed.end(),
                                   [&](const skills::SkillEntry& s) { return s.enabled && s.name == name; });
    if (!found) return fail("技能不存在或已停用：" + name);
  }
  return {};
}

bool usable_server(const mcp::Servers& entry) {
  if (!entry.is_object()) return false;
  // Only a missing `disabled` or the boolean false leaves the server on; null, 0 or the text
  // "false" counts as disabled.
  if (auto d = entry.find("disabled"); d != entry.end() && !(d->is_boolean() && !d->get<bool>())) return false;
  for (const char* key : {"command", "serverUrl", "url"}) {
    auto v = entry.find(key);
    if (v != entry.end() && v->is_string() && !blank(v->get_ref<const std::string&>())) return true;
  }
  return false;
}

Status check_servers(const std::vector<std::string>& names, const std::string& folder) {
  if (names.empty()) return {};
  const auto [global, project] = mcp::read_scopes(std::string_view(folder));
  for (const auto& name : names) {
    const mcp::Servers* entry = nullptr;
    // The project's entry hides a global one of the same name, even when it is disabled or
    // invalid: the global one is then not tried.
    for (const mcp::Servers* scope : {&project, &global}) {
      if (!scope->is_object()) continue;
      if (auto it = scope->find(name); it != scope->end()) {
        entry = &*it;
        break;
      }
    }
    if (!entry || !usable_server(*entry)) return fail("MCP 服务不存在、配置无效或已停用：" + name);
  }
  return {};
}

Status check_model(const std::string& model) {
  if (model.empty()) return {};
  const app::Config config = app::load_config();
  const ModelLists lists = current_lists();
  std::vector<std::string> ids;
  // The prefix alone picks the list to ask, and a disabled gateway is refused without asking it.
  if (model.starts_with(kGatewayPrefix)) {
    if (!config.settings.tarvik.enabled) return fail("模型不可用：" + model);
    if (lists.gateway) ids = KOVRA_TRY(lists.gateway(config.settings.tarvik.baseUrl));
  } else if (lists.agy) {
    ids = KOVRA_TRY(lists.agy(config.settings.agyPath));
  }
  if (std::find(ids.begin(), ids.end(), model) == ids.end()) return fail("模型不可用：" + model);
  return {};
}

}  // namespace

void set_model_lists(ModelLists lists) {
  std::lock_guard lock(g_lists_mu);
  g_lists = std::move(lists);
}

Result<ExpertPreset> validate_expert(std::string_view project_path, ExpertPreset preset) {
  const fs::path project = KOVRA_TRY(check_expert_project(project_path));
  KOVRA_TRY(check_permission(preset.permission));
  KOVRA_TRY(check_texts(preset));
  preset.workingDir = KOVRA_TRY(working_folder(project, preset.workingDir));
  KOVRA_TRY(check_skills(preset.skills, preset.workingDir));
  KOVRA_TRY(check_servers(preset.mcp, preset.workingDir));
  KOVRA_TRY(check_model(preset.model));
  return preset;
}

Result<ExpertPreset> find_expert(std::string_view project_path, std::string_view expert_id) {
  auto list = KOVRA_TRY(experts_for_project(project_path));
  auto it = std::find_if(list.begin(), list.end(), [&](const ExpertPreset& p) { return p.id == expert_id; });
  if (it == list.end()) return fail("专家不存在或已删除，请重新选择");
  return validate_expert(project_path, std::move(*it));
}

}  // namespace kovra::agents
