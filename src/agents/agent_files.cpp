#include "agents/agent_files.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "app/atomic_write.hpp"
#include "app/config.hpp"
#include "app/paths.hpp"
#include "core/json_document.hpp"
#include "core/sys_error.hpp"
#include "core/text.hpp"
#include "platform/dirs.hpp"
#include "platform/fs.hpp"
#include "rules/yaml_scalar.hpp"

namespace kovra::agents {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOutside =
    "目标不在全局（~/.gemini/config/agents）或已配置项目（.agents/agents）目录内，已拒绝";

std::string_view trim(std::string_view s) {
  return core::trim_unicode_space(s);
}

std::vector<std::string> inline_list(std::string_view v) {
  while (!v.empty() && v.front() == '[') v.remove_prefix(1);
  while (!v.empty() && v.back() == ']') v.remove_suffix(1);
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= v.size()) {
    size_t end = v.find(',', start);
    if (end == std::string_view::npos) end = v.size();
    std::string piece = rules::read_scalar(trim(v.substr(start, end - start)));
    if (!piece.empty()) out.push_back(std::move(piece));
    start = end + 1;
  }
  return out;
}

// The comparison key of a folder: canonical when it exists, else as given.
std::string folder_key(const fs::path& dir) {
  std::error_code ec;
  fs::path canonical = fs::canonical(dir, ec);
  const fs::path& p = ec ? dir : canonical;
  return app::normalize_path_separators(core::utf8_lossy(p.native()));
}

}  // namespace

const std::vector<BuiltinAgentEntry>& builtin_agents() {
  static const std::vector<BuiltinAgentEntry> list = {
      {"research", "只读代码库与文档调研子代理（运行于只读无网沙箱，专注多步搜索与源码分析）", "inherit"},
      {"browser", "内置 Webview 浏览器交互子代理（页面导航、点击填表、截图核验；请勿创建同名覆盖）", "flash"},
      {"self", "通用独立上下文子代理（完整继承主会话的工具权限、系统提示词与模型配置）", "inherit"},
  };
  return list;
}

std::optional<fs::path> global_agents_dir() {
  auto home = platform::home_dir();
  if (!home) return std::nullopt;
  return *home / ".gemini" / "config" / "agents";
}

fs::path project_agents_dir(std::string_view project_path) {
  return fs::path(std::string(trim(project_path))) / ".agents" / "agents";
}

AgentFileEntry parse_agent_text(std::string_view text, std::string path, std::string_view scope,
                                std::string_view default_name) {
  AgentFileEntry e;
  e.path = std::move(path);
  e.scope = std::string(scope);
  std::string name;
  std::string model;
  e.prompt = std::string(trim(text));

  const auto finish = [&]() {
    e.name = name.empty() ? std::string(default_name) : std::move(name);
    e.model = model == "inherit" ? std::string() : std::move(model);
    return e;
  };

  const auto block = rules::split_front_matter(text);
  if (!block) return finish();
  std::string prompt(core::trim_unicode_space_end(block->body));

  bool list = false;
  for (std::string_view line : block->lines) {
    std::string_view t = trim(line);
    if (t.empty() || t.front() == '#') continue;
    if (line.front() == ' ' || line.front() == '\t') {
      if (list && t.front() == '-') {
        std::string item = rules::read_scalar(trim(t.substr(1)));
        if (!item.empty()) e.tools.push_back(std::move(item));
      }
      continue;
    }
    list = false;
    size_t colon = t.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = trim(t.substr(0, colon));
    std::string value = rules::read_scalar(trim(t.substr(colon + 1)));
    if (key == "name") {
      name = std::move(value);
    } else if (key == "description") {
      e.description = std::move(value);
    } else if (key == "model") {
      model = std::move(value);
    } else if (key == "tools") {
      if (value.empty())
        list = true;
      else
        e.tools = inline_list(value);
    } else if (key == "mainAgent") {
      e.mainAgent = core::iequals_ascii(value, "true");
    } else if (key == "subagent") {
      e.subagent = !core::iequals_ascii(value, "false");
    }
  }
  e.prompt = std::move(prompt);
  return finish();
}

std::optional<AgentFileEntry> parse_agent_file(const fs::path& file, std::string_view scope,
                                               std::string_view default_name, const std::optional<fs::path>& project) {
  auto text = project ? app::read_text_within(*project, file) : json_document::read_text(file);
  if (!text || !*text) return std::nullopt;
  return parse_agent_text(**text, core::utf8_lossy(file.native()), scope, default_name);
}

void list_agent_files(const fs::path& dir, std::string_view scope, std::vector<AgentFileEntry>& out,
                      const std::optional<fs::path>& project) {
  for (const fs::path& path : platform::list_dir(dir)) {
    std::error_code st_ec;
    const fs::file_status st = fs::status(path, st_ec);
    if (st_ec) continue;
    const std::string file_name = path.filename().native();
    if (fs::is_regular_file(st) && path.extension() == ".md") {
      if (auto e = parse_agent_file(path, scope, core::utf8_lossy(path.stem().native()), project))
        out.push_back(std::move(*e));
    } else if (fs::is_directory(st) && core::is_valid_utf8(file_name) && !file_name.starts_with('.')) {
      const fs::path inner = path / "agent.md";
      if (!fs::is_regular_file(fs::status(inner, st_ec)) || st_ec) continue;
      if (auto e = parse_agent_file(inner, scope, file_name, project)) out.push_back(std::move(*e));
    }
  }
}

std::vector<AgentFileEntry> list_agents(const std::optional<std::string>& project_path) {
  std::vector<AgentFileEntry> out;
  if (auto global = global_agents_dir()) list_agent_files(*global, "global", out);
  if (project_path && !trim(*project_path).empty())
    list_agent_files(project_agents_dir(*project_path), "project", out, fs::path(std::string(trim(*project_path))));
  std::stable_sort(out.begin(), out.end(), [](const AgentFileEntry& a, const AgentFileEntry& b) {
    if (a.scope != b.scope) return a.scope < b.scope;
    return a.name < b.name;
  });
  return out;
}

bool is_allowed_agents_dir(const fs::path& dir) {
  const std::string key = folder_key(dir);
  if (auto global = global_agents_dir(); global && folder_key(*global) == key) return true;
  return project_of_agents_dir(dir).has_value();
}

std::optional<fs::path> project_of_agents_dir(const fs::path& dir) {
  const std::string key = folder_key(dir);
  if (auto global = global_agents_dir(); global && folder_key(*global) == key) return std::nullopt;
  const app::Config config = app::load_config();
  for (const app::ProjectEntry& p : config.projects)
    if (folder_key(fs::path(p.path) / ".agents" / "agents") == key) return fs::path(p.path);
  return std::nullopt;
}

Result<fs::path> check_agent_path(std::string_view path_text) {
  const fs::path path{std::string(path_text)};
  const fs::path file_name = path.filename();
  if (file_name.extension() != ".md") return fail("目标文件必须是 .md 格式");
  fs::path folder = path.parent_path();
  if (file_name == "agent.md") {
    if (folder.empty()) return fail("非法代理文件路径");
    // "." or ".." is no agent folder: the file would lie in or above the folder checked.
    if (folder.filename() == "." || folder.filename() == "..") return fail(std::string(kOutside));
    folder = folder.parent_path();
  }
  if (folder.empty()) return fail("非法代理文件路径");
  if (!is_allowed_agents_dir(folder)) return fail(std::string(kOutside));
  return folder;
}

Status delete_agent_file(std::string_view path_text) {
  const fs::path allowed = KOVRA_TRY(check_agent_path(path_text));
  const fs::path path{std::string(path_text)};
  // A project's agent file is removed only where the project holds it.
  const std::optional<fs::path> project = project_of_agents_dir(allowed);
  if (project) KOVRA_TRY(app::check_within(*project, path));
  constexpr std::string_view kFailed = "删除失败: ";
  const auto remove = [&](const fs::path& entry) -> Result<bool> {
    if (project) return app::remove_within(*project, entry, false, kFailed);
    std::error_code ec;
    const bool removed = fs::remove(entry, ec);
    if (ec) return fail(fmt::format("{}{}", kFailed, system_error_text(ec.value())));
    return removed;
  };
  if (!KOVRA_TRY(remove(path))) return fail(fmt::format("{}{}", kFailed, system_error_text(ENOENT)));
  // The agent's own folder goes only when it is an empty folder; a link to a
  // folder (removed by remove() whatever it holds) stays.
  std::error_code ec;
  if (path.filename() == "agent.md" && path.parent_path() != allowed &&
      fs::symlink_status(path.parent_path(), ec).type() == fs::file_type::directory)
    (void)remove(path.parent_path());
  return {};
}

}  // namespace kovra::agents
