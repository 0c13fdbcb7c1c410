#include "runtime/cli.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>

#include "app/atomic_write.hpp"
#include "app/paths.hpp"
#include "core/json_document.hpp"
#include "core/sys_error.hpp"
#include "core/text.hpp"
#include "platform/dirs.hpp"
#include "platform/process.hpp"
#include "platform/run.hpp"

namespace kovra::runtime::cli {

namespace fs = std::filesystem;

namespace {

std::string trimmed(std::string_view text) { return std::string(core::trim_unicode_space(text)); }

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// A relative manual path names the file as seen from here; the tools start
// in other folders, so they get it as an absolute path.
fs::path from_here(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  return ec ? path : absolute;
}

bool has_exec_bit(const fs::path& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec || !fs::is_regular_file(st)) return false;
  using fs::perms;
  return (st.permissions() & (perms::owner_exec | perms::group_exec | perms::others_exec)) != perms::none;
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<fs::path> home() { return platform::home_dir(); }

// The npm global prefix: $NPM_CONFIG_PREFIX when set, else ~/.npm-global.
std::vector<fs::path> npm_bin_dirs() {
  std::vector<fs::path> dirs;
  if (auto prefix = env("NPM_CONFIG_PREFIX"); prefix && !prefix->empty()) dirs.push_back(fs::path(*prefix) / "bin");
  if (auto h = home()) {
    fs::path fallback = *h / ".npm-global" / "bin";
    if (dirs.empty() || dirs.front() != fallback) dirs.push_back(fallback);
  }
  return dirs;
}

std::optional<fs::path> on_search_path(std::string_view name) {
  return platform::find_program_on_path(name, env("PATH").value_or(""));
}


std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Exit code, or 128 + the signal that ended the child.
int exit_code_of(const platform::RunOutput& out) {
  if (out.exit_code) return *out.exit_code;
  return 128 + out.signal.value_or(0);
}

bool is_engine(std::string_view id) { return id == "codex" || id == "claude"; }

}  // namespace

LaunchCommand command_for_path(const fs::path& path) { return {path.string(), {}}; }

AgyCommand resolve_agy_path(std::string_view agy_path) {
  auto with_source = [](const fs::path& p, std::string source) {
    LaunchCommand c = command_for_path(p);
    return AgyCommand{std::move(c.program), std::move(c.args), std::move(source)};
  };
  std::string manual = trimmed(agy_path);
  if (!manual.empty() && is_file(manual)) return with_source(from_here(manual), "manual");
  if (auto found = on_search_path("agy")) return with_source(*found, "path");
  std::vector<fs::path> candidates;
  if (auto h = home()) {
    candidates.push_back(*h / ".gemini" / "bin" / "agy");
    candidates.push_back(*h / ".local" / "bin" / "agy");
  }
  for (const auto& dir : npm_bin_dirs()) candidates.push_back(dir / "agy");
  for (const auto& c : candidates)
    if (is_file(c)) return with_source(c, "known");
  return AgyCommand{"agy", {}, "fallback"};
}

Result<std::string> run_agy(std::string_view agy_path, const std::vector<std::string>& args,
                            std::chrono::steady_clock::duration time_limit) {
  AgyCommand cmd = resolve_agy_path(agy_path);
  platform::RunOptions options;
  options.program = cmd.program;
  options.args = cmd.args;
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.time_limit = time_limit;
  options.output_wait_after_exit = kOutputWaitAfterExit;
  auto ran = platform::run_detailed(options);
  if (!ran) {
    if (ran.error().stage == platform::RunError::Stage::kStart) return fail("无法启动 agy: " + ran.error().message);
    return fail(ran.error().message);
  }
  if (ran->timed_out) return fail("agy 执行超时");
  std::string out = trimmed(core::utf8_lossy(ran->stdout));
  std::string err = trimmed(core::utf8_lossy(ran->stderr));
  if (ran->exit_code == 0) return out.empty() ? err : out;
  if (!err.empty()) return fail(err);
  if (!out.empty()) return fail(out);
  return fail(fmt::format("执行失败，退出码 {}", exit_code_of(*ran)));
}

AgyPathInfo describe_agy_path(std::string_view agy_path) {
  AgyCommand cmd = resolve_agy_path(agy_path);
  AgyPathInfo info{cmd.program, cmd.source};
  if (!trimmed(agy_path).empty() && cmd.source != "manual") info.source = "manual-invalid";
  return info;
}

std::vector<std::string> agy_env_conflicts() {
  std::vector<std::string> present;
  for (const char* name : {"GEMINI_API_KEY", "GOOGLE_API_KEY", "GOOGLE_GEMINI_BASE_URL"})
    if (env(name)) present.emplace_back(name);
  return present;
}

std::string engine_display_name(std::string_view id) {
  if (id == "codex") return "Codex";
  if (id == "claude") return "Claude Code";
  if (id == "agy") return "Antigravity (agy)";
  return std::string(id);
}

fs::path engine_overrides_file() { return app::data_dir() / "cli-engines.json"; }

namespace {

// The file's overrides: none when it is missing, nullopt when it is there but
// cannot be read or is malformed.
std::optional<EngineOverrides> load_engine_overrides(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) return EngineOverrides{};
  auto text = json_document::read_text(file);
  if (!text || !*text) return std::nullopt;
  auto node = json::parse(**text);
  if (!node || !node->is_object()) return std::nullopt;
  EngineOverrides overrides;
  const json::Node* paths = node->find("paths");
  if (!paths) return overrides;
  if (!paths->is_object()) return std::nullopt;
  for (const auto& [id, value] : paths->members) {
    if (!value.is_string()) return std::nullopt;
    overrides.paths[id] = value.text;
  }
  return overrides;
}

}  // namespace

EngineOverrides read_engine_overrides(const fs::path& file) {
  return load_engine_overrides(file).value_or(EngineOverrides{});
}

Result<EngineLocation> locate_cli_engines(const fs::path& file, std::string_view id) {
  if (!is_engine(id)) return fail(fmt::format("不支持的执行引擎：{}", id));
  EngineOverrides overrides = read_engine_overrides(file);
  if (auto it = overrides.paths.find(std::string(id)); it != overrides.paths.end()) {
    std::string manual = trimmed(it->second);
    if (!manual.empty()) {
      if (is_file(manual)) return EngineLocation{from_here(manual), "手动指定"};
      return fail(fmt::format("手动配置的 {} 路径无效或不可执行：{}", id, manual));
    }
  }
  if (auto found = on_search_path(id)) return EngineLocation{*found, "PATH"};
  std::vector<fs::path> dirs;
  if (auto h = home()) dirs.push_back(*h / ".local" / "bin");
  for (const auto& dir : npm_bin_dirs()) dirs.push_back(dir);
  if (auto h = home(); h && id == "claude") dirs.push_back(*h / ".claude" / "local");
  for (const auto& dir : dirs)
    if (fs::path candidate = dir / id; is_file(candidate)) return EngineLocation{candidate, "常见目录"};
  return fail(fmt::format("未检测到 {} CLI，请先安装或在设置中指定完整路径。", engine_display_name(id)));
}

Result<fs::path> engine_path(std::string_view id) {
  auto located = KOVRA_TRY(locate_cli_engines(engine_overrides_file(), id));
  return located.path;
}

Status set_engine_path(const fs::path& file, std::string_view id, std::string_view path) {
  if (!is_engine(id)) return fail(fmt::format("仅支持配置 codex 或 claude 的路径，收到：{}", id));
  std::optional<EngineOverrides> loaded = load_engine_overrides(file);
  EngineOverrides overrides = loaded.value_or(EngineOverrides{});
  std::string value = trimmed(path);
  if (value.empty()) {
    overrides.paths.erase(std::string(id));
  } else {
    fs::path p(value);
    if (!p.is_absolute()) return fail("请填写可执行文件的完整绝对路径。");
    std::error_code ec;
    auto st = fs::status(p, ec);
    if (!fs::exists(st)) return fail(fmt::format("指定路径不存在：{}", value));
    if (!fs::is_regular_file(st)) return fail("指定路径必须是可执行文件，不能是目录。");
    if (!has_exec_bit(p)) return fail("指定文件没有可执行权限。");
    overrides.paths[std::string(id)] = value;
  }
  json::Json paths = json::Json::object();
  for (const auto& [k, v] : overrides.paths) paths[k] = v;
  json::Json doc = json::Json::object();
  doc["paths"] = std::move(paths);
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return fail("无法创建配置目录：" + system_error_text(ec.value()));
  // A file that could not be read keeps what the user had in it beside the new
  // one; a folder in its place stays, and the rename below fails on it.
  if (!loaded && !fs::is_directory(fs::symlink_status(file, ec))) KOVRA_TRY(app::keep_aside(file));
  if (auto written = app::atomic_write_steps(file, json::dump_file(doc)); !written) {
    const bool renaming = written.error().step == app::WriteFailure::Step::kRename;
    return fail((renaming ? "无法保存引擎配置：" : "无法写入引擎配置：") + written.error().message);
  }
  return {};
}

Result<std::string> probe_version(const fs::path& path) {
  LaunchCommand cmd = command_for_path(path);
  platform::RunOptions options;
  options.program = cmd.program;
  options.args = cmd.args;
  options.args.push_back("--version");
  options.time_limit = kProbeTimeLimit;
  options.kill_tree_on_timeout = false;
  options.output_wait_after_exit = kOutputWaitAfterExit;
  auto ran = platform::run_detailed(options);
  if (!ran) {
    if (ran.error().stage == platform::RunError::Stage::kStart) return fail("无法启动进程：" + ran.error().message);
    if (ran.error().stage == platform::RunError::Stage::kOutput)
      return fail("读取版本输出失败：" + ran.error().message);
    return fail("检测进程状态失败：" + ran.error().message);
  }
  if (ran->timed_out) return fail("检测版本超时");
  std::string out = trimmed(core::utf8_lossy(ran->stdout));
  std::string err = trimmed(core::utf8_lossy(ran->stderr));
  if (ran->exit_code != 0) {
    const std::string& taken = err.empty() ? out : err;
    if (taken.empty()) return fail(fmt::format("版本检测退出码 {}", exit_code_of(*ran)));
    return fail(core::first_chars(lines_of(taken).front(), 120));
  }
  const std::string& taken = out.empty() ? err : out;
  if (taken.empty()) return fail("未返回版本信息");
  for (std::string_view line : lines_of(taken)) {
    std::string_view t = core::trim_unicode_space(line);
    if (!t.empty()) return core::first_chars(t, 80);
  }
  return fail("未返回版本信息");
}

CliEngineInfo probe_engine(const fs::path& file, std::string_view id) {
  CliEngineInfo row{std::string(id), engine_display_name(id), false, "", std::nullopt, ""};
  auto located = locate_cli_engines(file, id);
  if (!located) {
    row.detail = located.error();
    return row;
  }
  row.path = located->path.string();
  auto version = probe_version(located->path);
  if (version) {
    row.available = true;
    row.version = *version;
    row.detail = located->label + "，版本检测通过；作为交互终端运行";
  } else {
    row.detail = fmt::format("{}，但不可用：{}", located->label, version.error());
  }
  return row;
}

CliEngineInfo probe_agy(std::string_view agy_path) {
  CliEngineInfo row{"agy", engine_display_name("agy"), false, "", std::nullopt, ""};
  AgyPathInfo info = describe_agy_path(agy_path);
  // Nothing was found: the fallback's bare name is not probed as a file of
  // the current folder, which is not what the runs would start.
  if (info.source == "fallback") {
    row.detail = "未在 PATH 或常见目录检测到 agy";
    return row;
  }
  row.path = info.display;
  auto version = probe_version(info.display);
  if (!version) {
    row.detail = version.error();
    return row;
  }
  row.available = true;
  row.version = *version;
  if (info.source == "path")
    row.detail = "来自系统 PATH，版本检测通过";
  else if (info.source == "known")
    row.detail = "来自默认安装位置，版本检测通过";
  else if (info.source == "manual")
    row.detail = "手动指定路径，版本检测通过";
  else if (info.source == "manual-invalid")
    row.detail = "手动路径无效，已按自动检测位置验证通过";
  else
    row.detail = "版本检测通过";
  return row;
}

std::vector<CliEngineInfo> list_engines(std::string_view agy_path, const fs::path& file) {
  return {probe_agy(agy_path), probe_engine(file, "codex"), probe_engine(file, "claude")};
}

}  // namespace kovra::runtime::cli
