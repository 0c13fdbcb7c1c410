// The coding tool's hooks files: the global one with the built-in entry
// "kovra-hook", and the projects' own, as the hooks editor changes them.
// Every rewrite sorts the keys, indents by two spaces and replaces the file
// atomically; read-modify-write cycles hold the hooks-file lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json.hpp"
#include "core/json_document.hpp"
#include "core/result.hpp"

namespace kovra::hooks {

inline constexpr std::string_view kBuiltinHookName = "kovra-hook";

// ~/.gemini/config/hooks.json (./.gemini/config/hooks.json without a home).
std::filesystem::path hooks_file_path();

// Missing, or empty after byte-order marks and white space: an empty object.
Result<json_document::Value> read_hooks_file(const std::filesystem::path& path);

// The path in single quotes for a POSIX shell ("'" written as '\'').
std::string quote_exe_path(const std::filesystem::path& path);
// "<quoted exe> --hook-relay --port <port>"
std::string hook_command_line(const std::filesystem::path& exe, uint16_t port);
// The built-in entry for six events running `command`.
json_document::Value builtin_entry(const std::string& command);

std::mutex& hooks_file_lock();

// Sets "kovra-hook" of `file` (the global file by default) to the entry for
// the running executable and `port`, keeping every other entry.
Status install_builtin_hook(uint16_t port);
Status install_builtin_hook_at(const std::filesystem::path& file, const std::filesystem::path& exe, uint16_t port);

// The global file parses as is and holds the key "kovra-hook".
bool builtin_hook_entry();
bool builtin_hook_entry_at(const std::filesystem::path& file);

// Removes "kovra-hook"; a missing or unreadable file is left alone.
Status uninstall_builtin_hook_at(const std::filesystem::path& file);

// The start-up refresh: rewrites an existing built-in entry for `port`;
// a failure is one line on standard error.
void refresh_builtin_hook(uint16_t port);

// ---- the hooks editor ----

struct HookEntry {
  std::string name;
  std::string scope;
  bool enabled = true;
  std::vector<std::string> events;
  bool readonly = false;
  std::string rawJson;

  static constexpr std::string_view json_name = "struct HookEntry";
  static constexpr auto json_fields() {
    return std::tuple{json::field("name", &HookEntry::name),         json::field("scope", &HookEntry::scope),
                      json::field("enabled", &HookEntry::enabled),   json::field("events", &HookEntry::events),
                      json::field("readonly", &HookEntry::readonly), json::field("rawJson", &HookEntry::rawJson)};
  }
};

// The project path when given and not blank, trimmed.
std::optional<std::string> given_project(const std::optional<std::string>& project);

// "global" or "project" (with a project path); other scopes fail.
Result<std::filesystem::path> project_hooks_file(std::string_view scope, const std::optional<std::string>& project);

// The entries of one file, editable ones first, each group by name.
Result<std::vector<HookEntry>> list_entries(const std::filesystem::path& path, std::string_view scope);

// The editor's operations on the global file `global` or a project's file.
// hooks_save with `create` fails on a name the file already holds.
Result<json::Json> hooks_list(const std::filesystem::path& global, const std::optional<std::string>& project);
Status hooks_save(const std::filesystem::path& global, const std::string& scope,
                  const std::optional<std::string>& project, const std::string& name, const std::string& raw_json,
                  bool create = false);
Status hooks_set_enabled(const std::filesystem::path& global, const std::string& scope,
                         const std::optional<std::string>& project, const std::string& name, bool enabled);
Status hooks_delete(const std::filesystem::path& global, const std::string& scope,
                    const std::optional<std::string>& project, const std::string& name);

}  // namespace kovra::hooks
