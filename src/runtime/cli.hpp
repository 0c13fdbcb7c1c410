// Finding and running the coding tools: agy, and the engines codex and claude.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace kovra::app {
class CommandTable;
}

namespace kovra::runtime::cli {

// A launchable command: `program` with `args` before the caller's own.
struct LaunchCommand {
  std::string program;
  std::vector<std::string> args;
};

// A resolved agy; `source` is "manual", "path", "known" or "fallback".
struct AgyCommand {
  std::string program;
  std::vector<std::string> args;
  std::string source;
};

// What the front end shows about the resolved agy.
struct AgyPathInfo {
  std::string display;
  std::string source;  // the resolved source, or "manual-invalid"

  static constexpr std::string_view json_name = "struct AgyPathInfo";
  static constexpr auto json_fields() {
    return std::tuple{json::field("display", &AgyPathInfo::display), json::field("source", &AgyPathInfo::source)};
  }
};

// The executable itself; programs are never wrapped in a shell here.
LaunchCommand command_for_path(const std::filesystem::path& path);

// The manual path (trimmed) when it names a regular file, else `agy` in an
// absolute PATH entry, else ~/.gemini/bin, ~/.local/bin or the npm prefix's
// bin folder, else the bare name "agy". Never fails; nothing is cached.
AgyCommand resolve_agy_path(std::string_view agy_path);

// How long run_agy lets agy run unless told otherwise.
inline constexpr std::chrono::minutes kAgyTimeLimit{10};

// How long the output of a tool that has ended is waited for: a helper it
// left running may hold it open.
inline constexpr std::chrono::milliseconds kOutputWaitAfterExit{1500};

// Runs agy with `args` (stdin from /dev/null) and answers its trimmed output,
// or the failure message. A run past `time_limit` is killed with its tree;
// output still held open 1.5 s after agy ended (by a helper it left running)
// is not waited for.
Result<std::string> run_agy(std::string_view agy_path, const std::vector<std::string>& args,
                            std::chrono::steady_clock::duration time_limit = kAgyTimeLimit);

AgyPathInfo describe_agy_path(std::string_view agy_path);

// The names of GEMINI_API_KEY, GOOGLE_API_KEY and GOOGLE_GEMINI_BASE_URL that
// are set in this process's environment (also when empty), in that order.
std::vector<std::string> agy_env_conflicts();

// "Codex", "Claude Code", "Antigravity (agy)"; any other id as it is.
std::string engine_display_name(std::string_view id);

// The manual engine paths of cli-engines.json, sorted by id.
struct EngineOverrides {
  std::map<std::string, std::string> paths;
};

// "手动指定" (manual), "PATH" or "常见目录" (common folder).
struct EngineLocation {
  std::filesystem::path path;
  std::string label;
};

// cli-engines.json in the data folder.
std::filesystem::path engine_overrides_file();

// Never fails: a missing or malformed file, or `paths` not an object of
// texts, gives no entries.
EngineOverrides read_engine_overrides(const std::filesystem::path& file);

// The manual path (an invalid one is an error), else the id in an absolute
// PATH entry, else ~/.local/bin, the npm prefix's bin folder
// ($NPM_CONFIG_PREFIX, then ~/.npm-global) and, for claude, ~/.claude/local.
// Reads the file every call.
Result<EngineLocation> locate_cli_engines(const std::filesystem::path& file, std::string_view id);

// The located executable of codex or claude, with cli-engines.json in the data folder.
Result<std::filesystem::path> engine_path(std::string_view id);

// Validates and stores (or, for a blank path, removes) the manual path of
// codex or claude in `file`.
Status set_engine_path(const std::filesystem::path& file, std::string_view id, std::string_view path);

// One row of the engine list.
struct CliEngineInfo {
  std::string id;
  std::string name;
  bool available = false;
  std::string path;
  std::optional<std::string> version;
  std::string detail;

  static constexpr std::string_view json_name = "struct CliEngineInfo";
  static constexpr auto json_fields() {
    using C = CliEngineInfo;
    return std::tuple{json::field("id", &C::id),           json::field("name", &C::name),
                      json::field("available", &C::available), json::field("path", &C::path),
                      json::field("version", &C::version), json::field("detail", &C::detail)};
  }
};

// How long the version probe waits for a tool.
inline constexpr std::chrono::seconds kProbeTimeLimit{3};

// Runs the tool with --version and answers the first non-empty line of its
// output (at most 80 characters), or the failure message.
Result<std::string> probe_version(const std::filesystem::path& path);

// The row of codex or claude. Never fails: failures go into `detail`.
CliEngineInfo probe_engine(const std::filesystem::path& file, std::string_view id);

// The row of agy for the given agyPath setting.
CliEngineInfo probe_agy(std::string_view agy_path);

// The three rows: agy, codex, claude.
std::vector<CliEngineInfo> list_engines(std::string_view agy_path, const std::filesystem::path& file);

}  // namespace kovra::runtime::cli

namespace kovra::app {
// agy_path_info, agy_path_test, agy_env_conflicts, cli_set_path, cli_engines.
void register_cli_commands(CommandTable& table);
}  // namespace kovra::app
