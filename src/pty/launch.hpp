// Launch commands of terminal sessions: the local agy (with its session
// settings file, its KOVRA_ variables and, for a gateway model, the search
// proxy) and the external engines Claude Code and Codex. A builder decides
// the program, arguments, working folder and environment, takes the session
// generation, and returns a `Launch` that the session start consumes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/process.hpp"
#include "pty/search_proxy.hpp"
#include "tarvik.hpp"

namespace kovra::pty {

// The pseudo-console command: never run through a shell.
struct PtyCommand {
  std::string program;
  std::vector<std::string> args;  // after the program
  std::filesystem::path cwd;
  platform::Environment env;  // the child's complete environment
};

// What a launcher hands to the session start. Move-only (it may own the proxy).
struct Launch {
  std::string tab_id;
  std::string cwd;  // the working folder actually used
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  PtyCommand command;
  std::uint64_t pty_gen = 0;
  bool local_agy = false;
  bool account_login = false;
  // Kept by the session for its whole life; deleted when it leaves the table
  // (end_launch_files). A start that fails should delete it too.
  std::optional<std::filesystem::path> settings_file;
  std::optional<SearchProxy> search_proxy;
  // KOVRA_ENGINEERING_HOOK_TOKEN of this launch (local agy only).
  std::optional<std::string> engineering_token;
  std::optional<std::string> resume_id;
  std::string engine_label;  // "agy", "Claude Code", "Codex"
};

// The gateway choice of an agy spawn: present only when the gateway is enabled
// and neither accountLogin nor forceNative is set.
struct GatewayChoice {
  std::string base_url;  // tarvik::base_url of the setting
  std::string model;     // the configured gateway model name
  std::string token;     // Config.settings.tarvik.token, given to agy as GEMINI_API_KEY
};

struct AgyLaunchRequest {
  std::string tab_id;
  std::string cwd;
  std::vector<std::string> args;  // already {"login"} for an account-login spawn
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::string agy_path;         // the agyPath setting
  std::uint16_t hook_port = 0;  // 0: no status line, no KOVRA_HOOK_PORT / KOVRA_MCP_POOL_TOKEN
  std::optional<GatewayChoice> gateway;
  std::string color_scheme;
  bool account_login = false;
};

// An expert preset as the launch needs it (agents::find_expert with its
// workingDir resolved, and agents::describe_expert for the instruction).
struct LaunchExpert {
  std::string revision;
  std::string working_dir;
  std::string model;
  std::string permission;  // "standard", "strict" or "plan"
  std::string instruction;
};

// What the builders use of other subsystems; the shell wires them.
struct LaunchServices {
  // Takes the next session generation; unset: pty::next_generation().
  std::function<std::uint64_t()> take_generation;
  // (project path, expert id) -> the preset or the lookup's failure text.
  // Unset: every expert is "专家不存在或已删除，请重新选择".
  std::function<Result<LaunchExpert>(std::string_view, std::string_view)> find_expert;
  // tarvik::list_models / resolve_model / custom_models_config. Unset
  // list_models: the gateway cannot be read.
  std::function<Result<std::vector<tarvik::TarvikModel>>(std::string_view)> list_models;
  std::function<std::optional<std::string>(std::string_view, const std::vector<tarvik::TarvikModel>&)> resolve_model;
  std::function<json::Json(const std::vector<tarvik::TarvikModel>&)> custom_models_config;
  // The token of the shared MCP pool (KOVRA_MCP_POOL_TOKEN).
  std::string mcp_pool_token;
  // The base environment; nothing: this process's environment.
  std::optional<platform::Environment> base_env;
  // Starts the search proxy; unset: start_search_proxy.
  std::function<std::optional<SearchProxy>(std::string, std::string)> start_proxy;
};

// Builds the local agy launch (expert, generation, locator, gateway routing,
// settings file, arguments, environment). Fails with the launch's own texts or
// the expert lookup's / gateway list's; a failure leaves nothing behind.
Result<Launch> build_agy_launch(const AgyLaunchRequest& request, const LaunchServices& services);

// Builds a Claude Code ("claude") or Codex ("codex") launch: the engine's
// located executable, no arguments, TERM (and DISABLE_AUTOUPDATER for claude).
// Fails with "不支持的外部执行引擎：{}" or the locator's text; the generation is
// taken last.
Result<Launch> build_external_launch(std::string_view tab_id, std::string_view cwd, std::uint16_t cols,
                                     std::uint16_t rows, std::string_view engine, const LaunchServices& services);

// --- the session settings file -------------------------------------------

// Every character but an ASCII letter, digit or "-" becomes "_".
std::string sanitize_tab_id(std::string_view tab_id);

// The session-settings folder in the private temporary folder.
Result<std::filesystem::path> session_settings_dir();

// "{sanitised tab}-{gen}.json" in `dir`.
std::filesystem::path settings_file_path(const std::filesystem::path& dir, std::string_view tab_id,
                                         std::uint64_t pty_gen);

// The compact settings JSON (keys in ascending byte order). `status_command`
// is set when the hook port is not 0; `custom_models` when routed.
std::string settings_file_json(std::string_view color_scheme, const std::optional<std::string>& status_command,
                               const std::optional<json::Json>& custom_models, bool strict);

// "{exe} --statusline-relay --port {} --tab {sanitised} --gen {}", the
// executable path quoted for a POSIX shell.
std::string status_line_command(const std::filesystem::path& exe, std::uint16_t hook_port, std::string_view tab_id,
                                std::uint64_t pty_gen);

// Deletes a session settings file; errors are ignored.
void remove_settings_file(const std::filesystem::path& file);

// --- status-line tabs ------------------------------------------------------

// The real tab id behind a status line's (sanitised tab, gen) while that agy
// launch is registered (from its build until end_launch_files).
std::optional<std::string> status_line_tab(std::string_view sanitised_tab, std::uint64_t pty_gen);

// Drops the status-line mapping of a generation (no-op when none).
void forget_status_line_tab(std::uint64_t pty_gen);

// What a session's end does with its launch files: deletes the settings file
// (unless it is `keep`, the replacing session's file, compared by components)
// and forgets the status-line mapping of `pty_gen`.
void end_launch_files(const std::optional<std::filesystem::path>& settings_file, std::uint64_t pty_gen,
                      const std::optional<std::filesystem::path>& keep = std::nullopt);

// --- small pieces ----------------------------------------------------------

// The conversation id after the first "--resume" (with a value) or "--resume=".
std::optional<std::string> resume_id_of(const std::vector<std::string>& args);

// The search model of a routed session: "codex/gpt-6.2-sol" when listed, else
// the first model; leading "tarvik/" removed.
std::string search_model_of(const std::vector<tarvik::TarvikModel>& models);

// A fresh random version-4 UUID as 32 lower-case hex digits.
std::string new_engineering_token();

// The checks of the external-engine spawn.
std::string project_dir_error(std::string_view resolver_error);    // "项目目录不可用：{}"
std::string session_dir_error(std::string_view resolver_error);    // "会话工作目录不可用：{}"
// True when `git worktree list --porcelain -z` output names `folder`
// (canonical) as a worktree; a bare repository's record names none.
bool worktree_list_contains(std::string_view porcelain, const std::filesystem::path& folder);

}  // namespace kovra::pty
