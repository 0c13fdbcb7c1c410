// pty_spawn: the checks of a spawn request and the choice between the local
// agy launch, the external engines and the remote continuation over ssh. All
// three end in start_session.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "pty/launch.hpp"
#include "pty/session.hpp"

namespace kovra::pty {

struct ContinuationTarget {
  std::string host;
  std::string directory;

  static constexpr std::string_view json_name = "struct ContinuationTarget";
  static constexpr auto json_fields() {
    return std::tuple{json::required("host", &ContinuationTarget::host),
                      json::required("directory", &ContinuationTarget::directory)};
  }
};

struct SpawnRequest {
  std::string tabId;
  std::string cwd;
  std::vector<std::string> args;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::string colorScheme;
  bool accountLogin = false;
  bool forceNative = false;
  std::optional<ContinuationTarget> continuation;
  std::optional<std::string> engine;
  std::optional<std::string> projectPath;

  static constexpr std::string_view json_name = "struct SpawnRequest";
  static constexpr auto json_fields() {
    return std::tuple{json::required("tabId", &SpawnRequest::tabId),
                      json::required("cwd", &SpawnRequest::cwd),
                      json::required("args", &SpawnRequest::args),
                      json::required("cols", &SpawnRequest::cols),
                      json::required("rows", &SpawnRequest::rows),
                      json::required("colorScheme", &SpawnRequest::colorScheme),
                      json::field("accountLogin", &SpawnRequest::accountLogin),
                      json::field("forceNative", &SpawnRequest::forceNative),
                      json::field("continuation", &SpawnRequest::continuation),
                      json::field("engine", &SpawnRequest::engine),
                      json::field("projectPath", &SpawnRequest::projectPath)};
  }
};

// What a spawn reads of the configuration (under its lock, all at once).
struct SpawnSettings {
  std::string agy_path;
  std::uint16_t hook_port = 0;
  bool tarvik_enabled = false;
  std::string tarvik_base_url;  // tarvik::base_url of the setting
  std::string tarvik_model;
  std::string tarvik_token;
  std::vector<std::string> projects;  // registered paths, in stored order
};

struct SpawnServices {
  std::function<SpawnSettings()> read_settings;
  LaunchServices launch;
  // git with these arguments in that folder: its standard output, or its
  // message (standard error, or the text of a failed start).
  std::function<Result<std::string>(const std::filesystem::path&, const std::vector<std::string>&)> run_git;
  // The canonical form of a folder, or the resolver's message.
  std::function<Result<std::filesystem::path>(std::string_view)> canonical_dir;
  // app::normalize_path_separators.
  std::function<std::string(std::string_view)> path_key;
};

// Services from this process: git through the child-process runner,
// canonical paths from the file system, separators as the configuration
// compares them, and the launch builders' defaults with the generation counter.
SpawnServices default_spawn_services(std::function<SpawnSettings()> read_settings);

// The command's body: the generation, or the first failing check's text.
Result<std::uint64_t> spawn_pty_session(app::App& app, PtyState& state, const SpawnServices& services,
                                        const SpawnRequest& request);

// --- the remote continuation -----------------------------------------------------

// The twelve-line script the remote `sh` runs.
std::string_view continuation_script();


// "请输入有效的 SSH 主机别名或 user@host。" unless the host is a plain alias or user@host.
Status check_ssh_host(std::string_view host);

// "请输入 B 环境中的绝对项目路径。" unless the folder is absolute and free of control characters.
Status check_remote_directory(std::string_view directory);

// ssh's arguments after the program.
std::vector<std::string> ssh_arguments(std::string_view host, std::string_view directory, std::string_view commit);

}  // namespace kovra::pty
