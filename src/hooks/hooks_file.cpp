#include "hooks/hooks_file.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "app/atomic_write.hpp"
#include "core/text.hpp"
#include "platform/dirs.hpp"
#include "platform/dynlib.hpp"

namespace kovra::hooks {

namespace fs = std::filesystem;
using Value = json_document::Value;

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kTopNotObject = "hooks.json 顶层不是 JSON 对象";
constexpr std::string_view kEditorEvents[] = {"SessionStart",  "PreToolUse",     "PostToolUse",
                                              "PreInvocation", "PostInvocation", "Stop"};

std::string path_text(const fs::path& p) {
  return core::utf8_lossy(p.native());
}

// A project's file came with the project: its links may not lead out of it.
Status write_hooks(const fs::path& file, const Value& value, const std::optional<std::string>& project = std::nullopt) {
  if (project) return app::atomic_write_within(*project, file, json_document::dump(value));
  return json_document::write(file, value, &app::atomic_write);
}

// The file as it is, for the checks that take no repair: none on any failure.
std::optional<Value> parse_unchanged(const fs::path& file) {
  auto text = json_document::read_text(file);
  if (!text || !*text) return std::nullopt;
  auto value = json_document::parse(**text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

Result<fs::path> resolve(const fs::path& global, std::string_view scope, const std::optional<std::string>& project) {
  if (scope == "project") {
    const std::optional<std::string> root = given_project(project);
    if (!root) return fail("项目级 Hook 需要先选择项目");
    return fs::path(*root) / ".agents" / "hooks.json";
  }
  if (scope == "global") return global;
  return fail(fmt::format("未知作用域: {}", scope));
}

// The project that holds the file of `scope`.
std::optional<std::string> project_of(std::string_view scope, const std::optional<std::string>& project) {
  return scope == "project" ? given_project(project) : std::nullopt;
}

HookEntry entry_of(const std::string& name, const Value& value, std::string_view scope) {
  HookEntry e;
  e.name = name;
  e.scope = std::string(scope);
  if (value.is_object()) {
    if (auto it = value.find("enabled"); it != value.end() && it->is_boolean()) e.enabled = it->get<bool>();
    for (std::string_view event : kEditorEvents) {
      auto it = value.find(std::string(event));
      if (it != value.end() && it->is_array() && !it->empty()) e.events.emplace_back(event);
    }
  }
  e.readonly = scope == "global" && name == kBuiltinHookName;
  try {
    e.rawJson = json_document::dump(value);
  } catch (...) {
    e.rawJson = "{}";
  }
  return e;
}

// Under the hooks-file lock.
Status install_locked(const fs::path& file, const fs::path& exe, uint16_t port) {
  Value root = KOVRA_TRY(read_hooks_file(file));
  if (!root.is_object()) return fail(std::string(kTopNotObject));
  root[std::string(kBuiltinHookName)] = builtin_entry(hook_command_line(exe, port));
  return write_hooks(file, root);
}

}  // namespace

fs::path hooks_file_path() {
  const fs::path base = platform::home_dir().value_or(fs::path("."));
  return base / ".gemini" / "config" / "hooks.json";
}

namespace {

Result<Value> parse_hooks_text(const fs::path& path, const Result<std::optional<std::string>>& text) {
  if (!text) return fail(fmt::format("读取 {} 失败（为保护已有配置已中止）: {}", path_text(path), text.error()));
  if (!*text) return Value::object();
  std::string_view rest = **text;
  while (rest.starts_with(kBom)) rest.remove_prefix(kBom.size());
  if (core::trim_unicode_space(rest).empty()) return Value::object();
  auto value = json_document::parse(rest);
  if (!value) return fail(fmt::format("{} 解析失败: {}", path_text(path), value.error()));
  return std::move(*value);
}

// The file a change is made to: a project's file came with the project, and a
// link of it out of the project is neither written through nor replaced by a
// copy of what it leads to.
Result<Value> read_for_change(const fs::path& file, const std::optional<std::string>& project) {
  if (!project) return read_hooks_file(file);
  KOVRA_TRY(app::check_file_within(*project, file));
  return parse_hooks_text(file, app::read_text_within(*project, file));
}

}  // namespace

Result<Value> read_hooks_file(const fs::path& path) {
  return parse_hooks_text(path, json_document::read_text(path));
}

std::string quote_exe_path(const fs::path& path) { return core::shell_quote(core::utf8_lossy(path.native())); }

std::string hook_command_line(const fs::path& exe, uint16_t port) {
  return fmt::format("{} --hook-relay --port {}", quote_exe_path(exe), port);
}

Value builtin_entry(const std::string& command) {
  Value handler = Value::object();
  handler["command"] = command;
  handler["timeout"] = 5;
  handler["type"] = "command";
  Value group = Value::object();
  group["hooks"] = Value::array({handler});
  group["matcher"] = "*";
  Value entry = Value::object();
  for (const char* event : {"PostInvocation", "PreInvocation", "SessionStart", "Stop"}) {
    entry[event] = Value::array({handler});
  }
  entry["PostToolUse"] = Value::array({group});
  entry["PreToolUse"] = Value::array({group});
  entry["enabled"] = true;
  return entry;
}

std::mutex& hooks_file_lock() {
  static std::mutex mu;
  return mu;
}

Status install_builtin_hook(uint16_t port) {
  std::lock_guard lock(hooks_file_lock());
  auto exe = platform::executable_path();
  if (!exe) return fail(fmt::format("无法获取当前可执行文件路径: {}", exe.error()));
  return install_locked(hooks_file_path(), *exe, port);
}

Status install_builtin_hook_at(const fs::path& file, const fs::path& exe, uint16_t port) {
  std::lock_guard lock(hooks_file_lock());
  return install_locked(file, exe, port);
}

bool builtin_hook_entry() {
  return builtin_hook_entry_at(hooks_file_path());
}

bool builtin_hook_entry_at(const fs::path& file) {
  const std::optional<Value> root = parse_unchanged(file);
  return root && root->is_object() && root->contains(std::string(kBuiltinHookName));
}

Status uninstall_builtin_hook_at(const fs::path& file) {
  std::lock_guard lock(hooks_file_lock());
  auto text = json_document::read_text(file);
  if (!text || !*text) return {};
  auto root = json_document::parse(**text);
  if (!root) return fail(fmt::format("hooks.json 解析失败: {}", root.error()));
  if (root->is_object()) root->erase(std::string(kBuiltinHookName));
  return write_hooks(file, *root);
}

void refresh_builtin_hook(uint16_t port) {
  if (!builtin_hook_entry()) return;
  if (Status s = install_builtin_hook(port); !s) {
    std::fputs(fmt::format("hooks 自动更新失败: {}\n", s.error()).c_str(), stderr);
    std::fflush(stderr);
  }
}

// ---- the hooks editor ----

std::optional<std::string> given_project(const std::optional<std::string>& project) {
  if (!project) return std::nullopt;
  std::string root(core::trim_unicode_space(*project));
  if (root.empty()) return std::nullopt;
  return root;
}

Result<fs::path> project_hooks_file(std::string_view scope, const std::optional<std::string>& project) {
  return resolve(hooks_file_path(), scope, project);
}

Result<std::vector<HookEntry>> list_entries(const fs::path& path, std::string_view scope) {
  const Value root = KOVRA_TRY(read_hooks_file(path));
  if (!root.is_object()) return fail(fmt::format("{} 顶层不是 JSON 对象", path_text(path)));
  std::vector<HookEntry> out;
  for (auto it = root.begin(); it != root.end(); ++it) out.push_back(entry_of(it.key(), it.value(), scope));
  std::ranges::stable_sort(out, [](const HookEntry& a, const HookEntry& b) {
    return std::tie(a.readonly, a.name) < std::tie(b.readonly, b.name);
  });
  return out;
}

Result<json::Json> hooks_list(const fs::path& global, const std::optional<std::string>& project) {
  std::vector<HookEntry> global_entries = KOVRA_TRY(list_entries(global, "global"));
  std::vector<HookEntry> project_entries;
  json::Json project_path(nullptr);
  if (const std::optional<std::string> root = given_project(project)) {
    const fs::path file = fs::path(*root) / ".agents" / "hooks.json";
    project_entries = KOVRA_TRY(list_entries(file, "project"));
    project_path = path_text(file);
  }
  json::Json out = json::Json::object();
  out["globalPath"] = path_text(global);
  out["projectPath"] = std::move(project_path);
  out["global"] = KOVRA_TRY(json::write(global_entries));
  out["project"] = KOVRA_TRY(json::write(project_entries));
  return out;
}

Status hooks_save(const fs::path& global, const std::string& scope, const std::optional<std::string>& project,
                  const std::string& name, const std::string& raw_json, bool create) {
  const fs::path file = KOVRA_TRY(resolve(global, scope, project));
  std::lock_guard lock(hooks_file_lock());
  const std::string key(core::trim_unicode_space(name));
  if (key.empty()) return fail("Hook 名称不能为空");
  if (scope == "global" && key == kBuiltinHookName) return fail("kovra-hook 为 KOVRA 内置状态探针，不可手动修改");
  auto definition = json_document::parse(raw_json);
  if (!definition) return fail(fmt::format("Hook JSON 格式错误: {}", definition.error()));
  if (!definition->is_object()) return fail("Hook 定义必须是 JSON 对象");
  const std::optional<std::string> root_of = project_of(scope, project);
  Value root = KOVRA_TRY(read_for_change(file, root_of));
  if (!root.is_object()) return fail(std::string(kTopNotObject));
  if (create && root.contains(key)) return fail(fmt::format("已存在同名 Hook「{}」", key));
  root[key] = std::move(*definition);
  return write_hooks(file, root, root_of);
}

Status hooks_set_enabled(const fs::path& global, const std::string& scope, const std::optional<std::string>& project,
                         const std::string& name, bool enabled) {
  const fs::path file = KOVRA_TRY(resolve(global, scope, project));
  std::lock_guard lock(hooks_file_lock());
  if (scope == "global" && name == kBuiltinHookName) return fail("kovra-hook 为 KOVRA 内置探针，请在设置页统一启停");
  const std::optional<std::string> root_of = project_of(scope, project);
  Value root = KOVRA_TRY(read_for_change(file, root_of));
  auto it = root.is_object() ? root.find(name) : root.end();
  if (!root.is_object() || it == root.end() || !it->is_object()) return fail(fmt::format("未找到 Hook「{}」", name));
  (*it)["enabled"] = enabled;
  return write_hooks(file, root, root_of);
}

Status hooks_delete(const fs::path& global, const std::string& scope, const std::optional<std::string>& project,
                    const std::string& name) {
  const fs::path file = KOVRA_TRY(resolve(global, scope, project));
  std::lock_guard lock(hooks_file_lock());
  if (scope == "global" && name == kBuiltinHookName) return fail("kovra-hook 为 KOVRA 内置状态探针，不可删除");
  const std::optional<std::string> root_of = project_of(scope, project);
  Value root = KOVRA_TRY(read_for_change(file, root_of));
  if (root.is_object()) root.erase(name);
  return write_hooks(file, root, root_of);
}

}  // namespace kovra::hooks
