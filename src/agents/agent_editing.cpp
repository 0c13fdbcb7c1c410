#include "agents/agent_editing.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "agents/agent_files.hpp"
#include "app/atomic_write.hpp"
#include "core/json_document.hpp"
#include "core/sys_error.hpp"
#include "core/text.hpp"
#include "rules/yaml_scalar.hpp"

namespace kovra::agents {

namespace fs = std::filesystem;

namespace {

std::string_view trim(std::string_view s) {
  return core::trim_unicode_space(s);
}

constexpr std::string_view kQuoteFirst = "-?:!&*#[]{},|>@`%'";

bool is_kebab(std::string_view name) {
  if (name.empty() || name.front() == '-' || name.back() == '-') return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

bool something_at(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

std::string one_line(std::string_view description) {
  std::string d(trim(description));
  std::replace(d.begin(), d.end(), '\n', ' ');
  return d;
}

Status check_request(const AgentSaveRequest& r) {
  const std::string_view name = trim(r.name);
  if (!is_kebab(name)) return fail("名称需为小写字母、数字或连字符（kebab-case），且不以连字符开头或结尾");
  for (const auto& b : builtin_agents())
    if (b.name == name) return fail(fmt::format("「{}」为 Antigravity 内置代理保留名，请更换其他名称", name));
  if (!r.mainAgent && !r.subagent) return fail("mainAgent 与 subagent 至少需要启用一项");
  if (trim(r.description).empty()) return fail("描述不能为空");
  const auto& accepted = accepted_tool_names();
  for (const auto& tool : r.tools)
    if (std::find(accepted.begin(), accepted.end(), tool) == accepted.end())
      return fail(fmt::format("未知工具名「{}」", tool));
  return {};
}

// A project's agent file came with the project: its links may not lead out
// of it. `folder` is the agents folder that holds `file`.
Status write_agent(const fs::path& folder, const fs::path& file, std::string_view text) {
  if (auto project = project_of_agents_dir(folder)) return app::atomic_write_within(*project, file, text);
  return app::atomic_write(file, text);
}

// The file a request writes: the guarded existing one, or a new one.
Result<fs::path> target_of(const AgentSaveRequest& r) {
  if (r.existingPath && !trim(*r.existingPath).empty()) {
    KOVRA_TRY(check_agent_path(*r.existingPath));
    return fs::path(*r.existingPath);
  }
  const fs::path dir = KOVRA_TRY(agents_dir(r.scope, r.projectPath));
  // A new file goes only where it could later be edited and deleted.
  if (!is_allowed_agents_dir(dir))
    return fail("目标不在全局（~/.gemini/config/agents）或已配置项目（.agents/agents）目录内，已拒绝");
  constexpr std::string_view kNoFolder = "创建目录失败: ";
  if (auto project = project_of_agents_dir(dir)) {
    // A folder already there is left to the write, which names the file.
    std::error_code ec;
    KOVRA_TRY(fs::is_directory(dir, ec) ? app::check_within(*project, dir)
                                        : app::make_dirs_within(*project, dir, kNoFolder));
  } else {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(fmt::format("{}{}", kNoFolder, system_error_text(ec.value())));
  }
  const std::string name(trim(r.name));
  const fs::path file = dir / (name + ".md");
  if (something_at(file) || something_at(dir / name / "agent.md")) return fail(fmt::format("代理「{}」已存在", name));
  return file;
}

constexpr std::string_view kWrittenKeys[] = {"name", "description", "model", "mainAgent", "subagent", "tools"};

// The text of the file that write_agent replaces: a link out of the project
// is replaced, not read. `folder` is the agents folder that holds `file`.
Result<std::optional<std::string>> read_agent(const fs::path& folder, const fs::path& file) {
  if (auto project = project_of_agents_dir(folder)) return app::read_text_within(*project, file);
  return json_document::read_text(file);
}

// An edited file keeps what the editor does not show.
Result<std::vector<std::string>> kept_lines(const AgentSaveRequest& r, const fs::path& folder, const fs::path& target) {
  if (!r.existingPath || trim(*r.existingPath).empty()) return std::vector<std::string>{};
  auto read = read_agent(folder, target);
  if (!read) return fail(fmt::format("读取失败: {}", read.error()));
  if (!*read) return std::vector<std::string>{};
  return rules::other_front_matter(**read, kWrittenKeys);
}

}  // namespace

const std::vector<std::string_view>& accepted_tool_names() {
  static const std::vector<std::string_view> names = {"read_file",     "edit_file",      "write_file",   "search_web",
                                                      "run_command",   "manage_task",    "send_message", "ask_question",
                                                      "call_mcp_tool", "invoke_subagent"};
  return names;
}

Result<fs::path> agents_dir(std::string_view scope, const std::optional<std::string>& project_path) {
  if (scope == "project") {
    if (!project_path || trim(*project_path).empty()) return fail("未选择项目");
    return project_agents_dir(*project_path);
  }
  if (scope == "global") {
    auto dir = global_agents_dir();
    if (!dir) return fail("无法定位用户目录");
    return *dir;
  }
  return fail(fmt::format("未知作用域: {}", scope));
}

std::string yaml_quote(std::string_view value) {
  std::string_view t = trim(value);
  if (t.empty()) return {};
  const bool quote = t.find(": ") != std::string_view::npos || t.find(" #") != std::string_view::npos ||
                     t.find('"') != std::string_view::npos || kQuoteFirst.find(t.front()) != std::string_view::npos ||
                     // A closing apostrophe would be stripped on reading.
                     t.back() == '\'';
  if (!quote) return std::string(t);
  return rules::write_double_quoted(t);
}

std::string render_agent_file(const AgentSaveRequest& r, const std::vector<std::string>& kept) {
  const std::string_view name = trim(r.name);
  const std::string description = one_line(r.description);
  const std::string_view model = trim(r.model);
  std::string out = "---\n";
  out += fmt::format("name: {}\n", name);
  out += fmt::format("description: {}\n", yaml_quote(description));
  if (!model.empty() && model != "inherit") out += fmt::format("model: {}\n", model);
  if (r.mainAgent) out += "mainAgent: true\n";
  if (!r.subagent) out += "subagent: false\n";
  if (!r.tools.empty()) {
    out += "tools: [";
    for (size_t i = 0; i < r.tools.size(); ++i) out += (i ? ", " : "") + r.tools[i];
    out += "]\n";
  }
  for (const std::string& line : kept) out += line + '\n';
  out += "---\n\n";
  const std::string_view prompt = trim(r.prompt);
  if (!prompt.empty()) {
    out += prompt;
    out += '\n';
  } else {
    out += fmt::format("你是 {}，负责{}。\n", name, description);
    out += "\n工作原则：\n";
    out += "- 先阅读相关上下文与源码再行动\n";
    out += "- 改动保持精炼并与既有架构一致\n";
    out += "- 完成后简明汇报变更与验证结论\n";
  }
  return out;
}

Result<std::string> save_agent_file(const AgentSaveRequest& request) {
  KOVRA_TRY(check_request(request));
  const fs::path target = KOVRA_TRY(target_of(request));
  const fs::path folder = KOVRA_TRY(check_agent_path(target.native()));
  const std::vector<std::string> kept = KOVRA_TRY(kept_lines(request, folder, target));
  KOVRA_TRY(write_agent(folder, target, render_agent_file(request, kept)));
  return target.string();
}

Status set_agent_model(std::string_view path_text, std::string_view model) {
  const fs::path folder = KOVRA_TRY(check_agent_path(path_text));
  const fs::path path{std::string(path_text)};
  auto read = read_agent(folder, path);
  if (!read) return fail(fmt::format("读取失败: {}", read.error()));
  if (!*read) return fail(fmt::format("读取失败: {}", system_error_text(ENOENT)));
  const std::string& text = **read;

  std::string m(trim(model));
  if (m == "inherit") m.clear();

  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl;
    std::string line = text.substr(pos, end - pos);
    if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    pos = nl == std::string::npos ? text.size() : nl + 1;
  }

  if (lines.empty() || trim(lines[0]) != "---") return fail("该文件缺少标准 YAML frontmatter（---）");
  size_t close = 0;
  for (size_t i = 1; i < lines.size(); ++i)
    if (trim(lines[i]) == "---") {
      close = i;
      break;
    }
  if (close == 0) return fail("frontmatter 未闭合");

  std::optional<size_t> model_line;
  for (size_t i = 1; i < close; ++i) {
    const std::string& l = lines[i];
    if (!l.empty() && (l.front() == ' ' || l.front() == '\t')) continue;
    if (trim(l).starts_with("model:")) {
      model_line = i;
      break;
    }
  }
  if (model_line) {
    if (m.empty())
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(*model_line));
    else
      lines[*model_line] = "model: " + m;
  } else if (!m.empty()) {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(close), "model: " + m);
  }

  const std::string sep = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += sep;
    out += lines[i];
  }
  if (!text.empty() && text.back() == '\n') out += sep;
  return write_agent(folder, path, out);
}

}  // namespace kovra::agents
