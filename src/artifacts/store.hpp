// artifacts.db: one row per artifact file of the registered projects'
// conversations with its latest text and up to five earlier ones, brought up
// to date by the refresh.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <variant>

#include "artifacts/files.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"

namespace kovra::artifacts {

// How the front end names a row beside its id.
struct Target {
  std::string project;
  std::string session;
  std::string source;
  std::string rel;

  static constexpr std::string_view json_name = "struct Target";
  static constexpr auto json_fields() {
    return std::tuple{json::required("project", &Target::project), json::required("session", &Target::session),
                      json::required("source", &Target::source), json::required("rel", &Target::rel)};
  }
};

struct Missing {};
using ResolvedTarget = std::variant<std::filesystem::path, Missing>;

// artifacts.db in `folder` (the data folder), created with its schema.
Result<core::sqlite::Database> open_db_in(const std::filesystem::path& folder);
Result<core::sqlite::Database> open_db();

// The name of the data root above a brain folder ("antigravity-cli", "antigravity").
std::string source_label(const std::filesystem::path& brain);

Result<ResolvedTarget> resolve_target(const SessionMap& map, const Target& target);
Result<ResolvedTarget> check_target(core::sqlite::Database& db, const SessionMap& map, int64_t id,
                                    const Target& target);

// The stamp that tells whether a file changed: its native time count and size.
std::string file_stamp(const std::filesystem::path& file);

// Runs a refresh of `generation` over `map`; false when a newer refresh, a
// cancel or a purge overtook it. `before_entry` runs before each file.
Result<bool> refresh(core::sqlite::Database& db, const SessionMap& map, bool scratch, uint64_t generation,
                     const std::function<void()>& before_entry = {});
Result<bool> artifact_refresh(app::AppState& state, bool scratch);
void artifact_cancel();

// Deletes the rows of a removed project (their snapshots go with them).
Status purge_project_rows(core::sqlite::Database& db, const std::string& project);

}  // namespace kovra::artifacts
