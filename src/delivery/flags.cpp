#include "delivery/flags.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "core/text.hpp"

namespace kovra::delivery {

namespace {

using std::string_view;

constexpr std::array<string_view, 53> kRiskyPrograms = {
    "sh",     "bash",  "zsh",     "fish",    "dash",   "ksh",   "cmd",   "powershell", "pwsh",  "python", "python2",
    "python3", "node", "deno",    "bun",     "ruby",   "perl",  "php",   "curl",       "wget",  "rm",     "rmdir",
    "sudo",   "su",    "ssh",     "scp",     "rsync",  "nc",    "ncat",  "dd",         "mkfs",  "chmod",  "chown",
    "env",    "xargs", "nohup",   "exec",    "eval",   "command", "timeout", "time",   "nice",  "stdbuf", "find",
    "awk",    "gawk",  "npx",     "pnpx",    "bunx",   "make",  "just",  "osascript",  "open"};

struct SubcommandRule {
  string_view program;
  std::vector<string_view> subcommands;  // empty: any arguments
};

const std::vector<SubcommandRule>& package_runners() {
  static const std::vector<SubcommandRule> rules = {
      {"npm", {"exec", "x"}}, {"pnpm", {"exec", "dlx", "x"}}, {"yarn", {"exec", "dlx"}},
      {"cargo", {"run"}},     {"go", {"run"}}};
  return rules;
}

const std::vector<SubcommandRule>& local_checks() {
  static const std::vector<SubcommandRule> rules = {
      {"cargo", {"test", "check", "clippy", "fmt", "doc", "build"}},
      {"git", {"diff", "status", "log", "show"}},
      {"npm", {"run", "run-script", "test", "t"}},
      {"pnpm", {"run", "test", "t"}},
      {"yarn", {"run", "test", "t"}},
      {"go", {"test", "vet", "build"}},
      {"tsc", {}},
      {"eslint", {}},
      {"vitest", {}},
      {"jest", {}},
      {"pytest", {}},
      {"mypy", {}},
      {"ruff", {}},
      {"prettier", {}}};
  return rules;
}

constexpr std::array<string_view, 8> kInlineScript = {"-c", "-e", "/c", "/k", "-ec", "--eval", "-command",
                                                      "-encodedcommand"};

constexpr std::array<string_view, 24> kWritingOptions = {
    "-exec",      "--exec",       "--init",       "--open",       "--shell",        "-vettool",
    "--plugin",   "-ldflags",     "-gcflags",     "--global",     "-toolexec",      "--vettool",
    "--plugins",  "--require",    "-asmflags",    "--toolexec",   "--registry",     "--pastebin",
    "--setupfiles", "--userconfig", "--globalsetup", "--script-shell", "--install-types", "--python-executable"};

constexpr std::array<string_view, 7> kEntryFiles = {".npmrc",   ".yarnrc",  ".yarnrc.yml", "makefile",
                                                    "justfile", "build.rs", "package.json"};
constexpr std::array<string_view, 10> kEntryParts = {".git",    ".cargo",  ".husky",  ".agents", ".github",
                                                     ".claude", ".cursor", ".gemini", ".vscode", ".mcp.json"};

template <class List>
bool contains(const List& list, string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

const SubcommandRule* find_rule(const std::vector<SubcommandRule>& rules, string_view program) {
  for (const auto& rule : rules)
    if (rule.program == program) return &rule;
  return nullptr;
}

std::vector<string_view> split_any(string_view text, string_view separators) {
  std::vector<string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || separators.find(text[i]) != string_view::npos) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

std::string hex64(std::uint64_t value) { return fmt::format("{:016x}", value); }

std::string normalized_program(string_view first) {
  string_view t = core::trim_unicode_space(first);
  const size_t sep = t.find_last_of("/\\");
  if (sep != string_view::npos) t = t.substr(sep + 1);
  std::string name = core::lower_unicode(t);
  if (core::char_count(name) >= 4 &&
      (name.ends_with(".exe") || name.ends_with(".cmd") || name.ends_with(".bat")))
    name.resize(name.size() - 4);
  std::string base = name;
  while (!base.empty() && ((base.back() >= '0' && base.back() <= '9') || base.back() == '.')) base.pop_back();
  if (!base.empty() && contains(kRiskyPrograms, base)) return base;
  return name;
}

// The second argument, or the third after a "+toolchain"; none for an option.
std::optional<std::string> subcommand(const Command& cmd) {
  if (cmd.size() < 2) return std::nullopt;
  const std::string* arg = &cmd[1];
  if (arg->starts_with("+")) {
    if (cmd.size() < 3) return std::nullopt;
    arg = &cmd[2];
  }
  if (arg->starts_with("-")) return std::nullopt;
  return core::lower_unicode(*arg);
}

bool listed(const SubcommandRule& rule, const std::optional<std::string>& sub) {
  return sub && contains(rule.subcommands, *sub);
}

std::string joined(const Command& cmd) {
  std::string out;
  for (size_t i = 0; i < cmd.size(); ++i) {
    if (i) out += ' ';
    out += cmd[i];
  }
  return out;
}

bool writes_or_runs(const std::string& name, const std::string& arg) {
  const std::string lower = core::lower_unicode(arg);
  const string_view option = string_view(lower).substr(0, lower.find('='));
  if (contains(kWritingOptions, option)) return true;
  if (path_leaves_project(arg)) return true;
  if (const size_t eq = arg.find('='); eq != std::string::npos && path_leaves_project(string_view(arg).substr(eq + 1)))
    return true;
  if (lower.starts_with("-o") && lower.size() > 2 && path_leaves_project(string_view(lower).substr(2))) return true;
  return name == "pytest" && lower.starts_with("-p");
}

std::optional<std::string> command_message(const Command& cmd) {
  const std::string name = normalized_program(cmd[0]);
  const auto sub = subcommand(cmd);
  const SubcommandRule* check = find_rule(local_checks(), name);
  const auto args = std::span(cmd).subspan(1);

  const SubcommandRule* runner = find_rule(package_runners(), name);
  if (contains(kRiskyPrograms, name) || (runner && listed(*runner, sub)))
    return "验收命令使用了解释器、shell 或具备联网与破坏能力的程序：" + cmd[0];
  if (!check && std::any_of(args.begin(), args.end(),
                            [](const std::string& a) { return contains(kInlineScript, core::lower_unicode(a)); }))
    return "验收命令带有内联脚本参数：" + joined(cmd);
  if (std::any_of(args.begin(), args.end(), [](const std::string& a) { return a.find("://") != std::string::npos; }))
    return "验收命令的参数含有网络地址：" + joined(cmd);
  if (name == "cargo" && std::any_of(args.begin(), args.end(), [](const std::string& a) {
        return a == "--config" || a.starts_with("--config=") || a.starts_with("-Z");
      }))
    return "验收命令覆盖了 cargo 配置：" + joined(cmd);
  if (std::any_of(args.begin(), args.end(), [&](const std::string& a) { return writes_or_runs(name, a); }))
    return "验收命令带有会写出文件或执行外部程序的选项：" + joined(cmd);
  if (cmd[0].find_first_of("/\\") != std::string::npos) return "验收命令以路径方式指定程序，请确认其来源：" + cmd[0];
  if (!check || (!check->subcommands.empty() && !listed(*check, sub)))
    return "验收命令不在常见本地检查命令之内，请确认它不会联网、安装依赖或改动仓库之外的内容：" + joined(cmd);
  return std::nullopt;
}

std::string command_code(size_t position, const Command& cmd) {
  std::string bytes;
  for (size_t i = 0; i < cmd.size(); ++i) {
    if (i) bytes.push_back('\0');
    bytes += cmd[i];
  }
  return fmt::format("command:{}:{}", position, hex64(core::fnv1a64(bytes)));
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::optional<std::string> scope_message(const std::string& entry) {
  const std::string t(core::trim_unicode_space(entry));
  std::string n = t;
  std::replace(n.begin(), n.end(), '\\', '/');
  string_view r = n;
  while (r.starts_with("./")) r.remove_prefix(2);
  const bool whole = r.empty() || r == "." || r == "/";
  const auto parts = split_any(n, "/");
  const bool parent = contains(parts, "..");
  const bool absolute = is_windows_absolute(t);
  if (whole) return "允许改动范围覆盖整个项目：" + t;
  if (parent || absolute) return "允许改动范围含有上级目录或绝对路径：" + t;
  if (is_sensitive_path(r)) return "允许改动范围包含版本管理、钩子、持续集成或构建脚本入口：" + t;
  return std::nullopt;
}

}  // namespace

bool is_windows_absolute(string_view t) {
  if (t.size() >= 3 && is_ascii_letter(t[0]) && t[1] == ':' && is_separator(t[2])) return true;
  return t.size() >= 2 && is_separator(t[0]) && is_separator(t[1]);
}

bool path_leaves_project(string_view text) {
  if (text.empty()) return false;
  if (is_separator(text[0]) || text[0] == '~') return true;
  if (is_windows_absolute(text)) return true;
  return contains(split_any(text, "/\\"), "..");
}

bool is_sensitive_path(string_view path) {
  std::string p = core::lower_unicode(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  string_view s = p;
  while (s.ends_with('/')) s.remove_suffix(1);
  const size_t slash = s.rfind('/');
  const string_view last = slash == string_view::npos ? s : s.substr(slash + 1);
  if (contains(kEntryFiles, last)) return true;
  for (string_view part : split_any(p, "/"))
    if (contains(kEntryParts, part)) return true;
  return false;
}

std::vector<Flag> check_acceptance_command(const Request& request) {
  std::vector<Flag> flags;
  for (size_t i = 0; i < request.commands.size(); ++i) {
    const Command& cmd = request.commands[i];
    if (cmd.empty()) continue;
    if (auto message = command_message(cmd)) flags.push_back({command_code(i, cmd), std::move(*message)});
  }
  for (size_t i = 0; i < request.scope.size(); ++i) {
    const std::string& entry = request.scope[i];
    if (auto message = scope_message(entry)) {
      const std::string code =
          fmt::format("scope:{}:{}", i, hex64(core::fnv1a64(core::trim_unicode_space(entry))));
      flags.push_back({code, std::move(*message)});
    }
  }
  return flags;
}

std::vector<std::string> unacknowledged_flags(const Request& request, const std::vector<std::string>& acknowledged) {
  std::vector<std::string> messages;
  for (auto& flag : check_acceptance_command(request))
    if (!contains(acknowledged, flag.code)) messages.push_back(std::move(flag.message));
  return messages;
}

json::Json serialize_flag(const std::vector<Flag>& flags) {
  return json::Codec<std::vector<Flag>>::write(flags, json::Context{});
}

}  // namespace kovra::delivery
