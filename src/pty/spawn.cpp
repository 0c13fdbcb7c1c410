/*
 * Turns a spawn request into a running terminal session along one of three routes: a local agy, an
 * external engine, or agy on another machine through ssh. The engine name picks the first split,
 * and a continuation target then diverts the agy route to ssh. Each route asks the spawn guard
 * first, makes its own checks, returns the first failure as text, and calls start_session only
 * with a complete launch. Settings, git and path resolution are reached through the callbacks in
 * SpawnServices.
 */
#include "pty/spawn.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "app/paths.hpp"
#include "core/sys_error.hpp"
#include "core/text.hpp"
#include "git/quoted_path.hpp"
#include "git/roots.hpp"
#include "git/runner.hpp"
#include "platform/process.hpp"
#include "platform/run.hpp"
#include "pty/start.hpp"

namespace kovra::pty {

namespace {

// Runs on the remote side with the folder as $1 and the expected commit as $2. Each git call needs
// its own exit, since a failed command substitution would otherwise just leave an empty variable,
// and an empty `changes` reads as a clean tree. The final exec replaces the shell, so agy takes
// over the terminal and its exit code becomes the command's.
constexpr std::string_view kScript =
    "cd \"$1\" || exit 1\n"
    "head=$(git rev-parse --verify HEAD) || exit 1\n"
    "if [ \"$head\" != \"$2\" ]; then\n"
    "    printf '%s\\n' 'B 工作区与来源的 Git 提交不同，请先同步。' >&2\n"
    "    exit 1\n"
    "fi\n"
    "changes=$(git -c core.quotePath=false status --porcelain --untracked-files=normal) || exit 1\n"
    "if [ -n \"$changes\" ]; then\n"
    "    printf '%s\\n' 'B 工作区有未提交改动：' \"$changes\" >&2\n"
    "    exit 1\n"
    "fi\n"
    "exec agy";

std::string trimmed(std::string_view text) { return std::string(core::trim_unicode_space(text)); }

Status guard(const SpawnServices&, PtyState& state, const std::string& tab, bool login, bool remote) {
  if (state.services.pty_spawn_guard) return state.services.pty_spawn_guard(tab, login, remote);
  return {};
}

// The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative there and
// count as control characters.
bool holds_control(std::string_view name) {
  return std::any_of(name.begin(), name.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// A name of a status line as git printed it, its own bytes when git quoted it
// for a quote or backslash; one holding a control character stays quoted, as
// the text is shown in a terminal.
std::string shown_name(std::string_view printed) {
  auto quoted = git::read_quoted_name(printed);
  // The quoted form must span the whole text; with anything left over, the name is shown as
  // printed.
  if (!quoted || quoted->length != printed.size() || holds_control(quoted->name)) return std::string(printed);
  return std::move(quoted->name);
}

// "XY NAME" or "XY FROM -> TO" with each name as shown_name gives it. A name
// that holds a quote is quoted, so a plain one holds none.
std::string status_line_names(std::string_view line) {
  if (line.size() < 4 || line[2] != ' ') return std::string(line);
  constexpr std::string_view kArrow = " -> ";
  std::string_view rest = line.substr(3);
  // Finds where the first name ends. For R  a.txt -> "b\"c" the first name is plain, so the search
  // for an arrow followed by a quote gives 5, and the result is R  a.txt -> b"c. When neither name
  // is quoted there is nothing to decode and the line is returned unchanged.
  std::size_t first_end = 0;
  if (auto quoted = git::read_quoted_name(rest))
    first_end = quoted->length;
  else if (auto arrow = rest.find(std::string(kArrow) + '"'); arrow != std::string_view::npos)
    first_end = arrow;
  else
    return std::string(line);
  std::string_view tail = rest.substr(first_end);
  if (!tail.empty() && !tail.starts_with(kArrow)) return std::string(line);
  std::string out(line.substr(0, 3));
  out += shown_name(rest.substr(0, first_end));
  if (!tail.empty()) {
    out += kArrow;
    out += shown_name(tail.substr(kArrow.size()));
  }
  return out;
}

// The first 12 lines of git's status output, each without its line end.
std::string first_status_lines(std::string_view out) {
  std::string joined;
  int lines = 0;
  while (!out.empty() && lines < 12) {
    auto nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (lines > 0) joined += '\n';
    joined += status_line_names(line);
    ++lines;
    // Keeps a last line that has no newline. Without this exit, nl + 1 would wrap to 0, remove
    // nothing and repeat the same line until the limit.
    if (nl == std::string_view::npos) break;
    out.remove_prefix(nl + 1);
  }
  return joined;
}

platform::Environment base_environment(const SpawnServices& services) {
  return services.launch.base_env ? *services.launch.base_env : platform::current_environment();
}

std::uint64_t take_generation(const SpawnServices& services) {
  return services.launch.take_generation ? services.launch.take_generation() : next_generation();
}

Result<std::uint64_t> spawn_remote(app::App& app, PtyState& state, const SpawnServices& services,
                                   const SpawnRequest& req) {
  // Requires a continuation; spawn_local_agy calls this only when one is set.
  const ContinuationTarget& target = *req.continuation;
  auto head = services.run_git(req.cwd, {"rev-parse", "--verify", "HEAD"});
  if (!head) return fail(head.error());
  auto status = services.run_git(req.cwd, {"status", "--porcelain", "--untracked-files=normal"});
  if (!status) return fail(status.error());
  // Any output counts as a change, untracked files included, the same rule the remote script
  // applies to its own folder.
  if (!status->empty()) return fail("来源工作区有未提交改动，请先提交并同步。\n" + first_status_lines(*status));
  // git ends the hash with a newline, while the script's $(...) strips it. Untrimmed, the two
  // commits would never compare equal.
  const std::string commit = trimmed(*head);
  KOVRA_TRY(check_ssh_host(target.host));
  KOVRA_TRY(check_remote_directory(target.directory));

  Launch launch;
  launch.tab_id = req.tabId;
  launch.cwd = req.cwd;
  launch.cols = req.cols;
  launch.rows = req.rows;
  launch.command.program = "ssh";
  launch.command.args = ssh_arguments(target.host, target.directory, commit);
  launch.command.cwd = req.cwd;
  launch.command.env = base_environment(services);
  platform::environment_set(launch.command.env, "TERM", "xterm-256color");
  // Taken after the checks, so a refused request uses up no generation.
  launch.pty_gen = take_generation(services);
  launch.engine_label = "ssh";
  return start_session(app, state, std::move(launch));
}

Result<std::uint64_t> spawn_local_agy(app::App& app, PtyState& state, const SpawnServices& services,
                                      const SpawnRequest& req) {
  KOVRA_TRY(guard(services, state, req.tabId, req.accountLogin, req.continuation.has_value()));
  // A login start ignores the request's own arguments.
  std::vector<std::string> args = req.accountLogin ? std::vector<std::string>{"login"} : req.args;
  // Leaves before the expert check and the settings read, so neither applies to a remote start.
  if (req.continuation) return spawn_remote(app, state, services, req);
  bool expert = std::any_of(args.begin(), args.end(), [](const std::string& a) { return a.starts_with("--kovra-expert="); });
  if (expert && state.services.app_input_held) KOVRA_TRY(state.services.app_input_held(req.tabId));

  SpawnSettings settings = services.read_settings ? services.read_settings() : SpawnSettings{};
  AgyLaunchRequest launch_req;
  launch_req.tab_id = req.tabId;
  launch_req.cwd = req.cwd;
  launch_req.args = std::move(args);
  launch_req.cols = req.cols;
  launch_req.rows = req.rows;
  launch_req.agy_path = settings.agy_path;
  launch_req.hook_port = settings.hook_port;
  // A login or a forced native start gets no gateway even when the setting is on.
  if (settings.tarvik_enabled && !req.forceNative && !req.accountLogin)
    launch_req.gateway = GatewayChoice{settings.tarvik_base_url, settings.tarvik_model, settings.tarvik_token};
  launch_req.color_scheme = req.colorScheme;
  launch_req.account_login = req.accountLogin;
  auto launch = build_agy_launch(launch_req, services.launch);
  if (!launch) return fail(launch.error());
  return start_session(app, state, std::move(*launch));
}

// Compares text only and resolves no links, so both paths must already be canonical.
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  return a.lexically_normal() == b.lexically_normal();
}

Result<std::uint64_t> spawn_external(app::App& app, PtyState& state, const SpawnServices& services,
                                     const SpawnRequest& req, const std::string& engine) {
  KOVRA_TRY(guard(services, state, req.tabId, false, false));
  std::vector<std::string> projects = services.read_settings ? services.read_settings().projects
                                                             : std::vector<std::string>{};
  if (engine != "claude" && engine != "codex") return fail(fmt::format("不支持的执行引擎：{}", engine));
  if (req.forceNative || req.accountLogin || req.continuation)
    return fail("外部执行引擎仅支持本机普通交互会话，不可与换登、原生回退或远程接续混用。");
  if (!req.args.empty()) return fail("外部执行引擎不接受 agy 启动参数。");
  const std::string project_path = trimmed(req.projectPath.value_or(""));
  if (project_path.empty()) return fail("启动外部执行引擎时必须指定已登记项目。");

  // The registered project: by comparison key, or by canonical path.
  const std::string key = services.path_key(project_path);
  // A failure here is not final: a registered path with an equal key can still match.
  auto canonical_request = services.canonical_dir(project_path);
  const std::string* matched = nullptr;
  for (const auto& registered : projects) {
    if (services.path_key(registered) == key) {
      matched = &registered;
      break;
    }
    // Catches a project registered under another spelling of the same folder, such as through a
    // symbolic link. The first match in stored order wins.
    if (canonical_request) {
      auto canonical_registered = services.canonical_dir(registered);
      if (canonical_registered && same_components(*canonical_registered, *canonical_request)) {
        matched = &registered;
        break;
      }
    }
  }
  if (!matched) return fail("目标项目未在当前工作区登记，已拒绝启动外部执行引擎。");

  auto project_dir = services.canonical_dir(*matched);
  if (!project_dir) return fail(project_dir_error(project_dir.error()));
  auto work_dir = services.canonical_dir(req.cwd);
  if (!work_dir) return fail(session_dir_error(work_dir.error()));
  bool accepted = same_components(*project_dir, *work_dir);
  if (!accepted) {
    // With -z the fields end in NUL, so a path holding a newline stays whole. A failing git counts
    // as no match and leads to the refusal below.
    auto list = services.run_git(*project_dir, {"worktree", "list", "--porcelain", "-z"});
    accepted = list && worktree_list_contains(*list, *work_dir);
  }
  if (!accepted) return fail("工作目录不属于当前已登记项目或其关联 Git Worktree。");

  // Starts in the resolved folder that was just checked, not in the spelling the request gave.
  auto launch = build_external_launch(req.tabId, work_dir->string(), req.cols, req.rows, engine, services.launch);
  if (!launch) return fail(launch.error());
  return start_session(app, state, std::move(*launch));
}

}  // namespace

std::string_view continuation_script() { return kScript; }

// A leading dash is refused because ssh could read the host as an option. dev@build-1 passes;
// dev@build-1:22 fails on the colon.
Status check_ssh_host(std::string_view host) {
  auto ok = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_' || c == '@';
  };
  if (host.empty() || host.front() == '-' || !std::all_of(host.begin(), host.end(), ok))
    return fail("请输入有效的 SSH 主机别名或 user@host。");
  return {};
}

// Spaces and quotes are allowed, since ssh_arguments quotes the folder for the shell.
Status check_remote_directory(std::string_view directory) {
  const auto refuse = [] { return fail("请输入 B 环境中的绝对项目路径。"); };
  if (directory.empty() || directory.front() != '/') return refuse();
  if (core::has_control_character(directory)) return refuse();
  return {};
}

// ssh hands the command to the remote login shell as one string, so the script, folder and commit
// are each quoted to arrive as single words. The word kovra fills $0, which makes the folder $1
// and the commit $2. -tt forces a terminal for agy, and strict key checking refuses a host whose
// key is not already known.
std::vector<std::string> ssh_arguments(std::string_view host, std::string_view directory, std::string_view commit) {
  return {"-tt",
          "-o",
          "StrictHostKeyChecking=yes",
          "-o",
          "ConnectTimeout=10",
          "--",
          std::string(host),
          fmt::format("exec sh -c {} kovra {} {}", core::shell_quote(kScript), core::shell_quote(directory), core::shell_quote(commit))};
}

SpawnServices default_spawn_services(std::function<SpawnSettings()> read_settings) {
  SpawnServices s;
  s.read_settings = std::move(read_settings);
  s.launch.take_generation = [] { return next_generation(); };
  s.run_git = [](const std::filesystem::path& cwd, const std::vector<std::string>& args) {
    return git::run_git(cwd.string(), args, git::Access::kReadOnly);
  };
  s.canonical_dir = [](std::string_view path) { return git::canonical_work_dir(std::filesystem::path(path)); };
  s.path_key = [](std::string_view path) { return app::normalize_path_separators(path); };
  return s;
}

Result<std::uint64_t> spawn_pty_session(app::App& app, PtyState& state, const SpawnServices& services,
                                        const SpawnRequest& request) {
  std::string engine = trimmed(request.engine.value_or(""));
  // A missing or blank engine means agy. Matching is case-sensitive, so "Agy" goes to
  // spawn_external and is refused there as unsupported.
  if (engine.empty()) engine = "agy";
  if (engine == "agy") return spawn_local_agy(app, state, services, request);
  return spawn_external(app, state, services, request, engine);
}

}  // namespace kovra::pty
