// evolution.sqlite with the versions of a project's agent assets and the rule
// proposals, and the versioned write: the only road by which the evolution
// loop changes a file of a project.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/app_state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"

namespace kovra::evolution {

// One stored version of an asset, without its content.
struct AssetVersion {
  std::string versionId;
  std::string assetKind;
  std::string relPath;
  std::optional<std::string> parentVersion;
  std::string sha256;
  std::string note;
  std::string source;
  std::int64_t createdAt = 0;

  static constexpr std::string_view json_name = "struct AssetVersion";
  static constexpr auto json_fields() {
    using json::required;
    return std::tuple{required("versionId", &AssetVersion::versionId),
                      required("assetKind", &AssetVersion::assetKind),
                      required("relPath", &AssetVersion::relPath),
                      json::field("parentVersion", &AssetVersion::parentVersion),
                      required("sha256", &AssetVersion::sha256),
                      required("note", &AssetVersion::note),
                      required("source", &AssetVersion::source),
                      required("createdAt", &AssetVersion::createdAt)};
  }
};

// A registered project's canonical folder and its key.
struct Project {
  std::filesystem::path folder;
  std::string key;
};

// The newest version of one path; `absent` when it records that no file was there.
struct LatestVersion {
  std::string versionId;
  std::string sha256;
  bool absent = false;
};

// The project given exactly as registered: its canonical folder and the
// SHA-256 of that folder's text.
Result<Project> resolve_project(app::AppState& state, std::string_view project_path);

// evolution.sqlite in the data folder, with its tables.
Result<core::sqlite::Database> open_store();

Result<std::optional<LatestVersion>> latest_asset_version(core::sqlite::Database& db, std::string_view key,
                                                          std::string_view path);

Result<AssetVersion> insert_asset_version(core::sqlite::Database& db, std::string_view key, std::string_view kind,
                                          std::string_view path, const std::optional<std::string>& parent,
                                          std::string_view content, std::string_view note, std::string_view source,
                                          bool absent = false);

// Writes the file through a temporary beside it, walking the folders from the
// project folder without following a link; the digest of what was read back.
// Temporaries that interrupted writes left in that folder are removed first.
Result<std::string> write_asset_file(const std::filesystem::path& folder, std::string_view path,
                                     std::string_view content);

// Removes the file at `path` without following a link; nothing there is fine.
Status remove_asset_file(const std::filesystem::path& folder, std::string_view path);

// A regular file's current text at `path` without following links: none when
// nothing or a folder is there.
Result<std::optional<std::string>> read_current_asset(const std::filesystem::path& folder, std::string_view path);

// When the file's current text is not the newest stored version, it is
// stored first as a "变更前自动备份" snapshot, and a missing file as an
// empty snapshot marked absent; the parent for the next version.
Result<std::optional<std::string>> snapshot_hand_edit(const Project& project, core::sqlite::Database& db,
                                                      std::string_view kind, std::string_view path);

// Guarded, snapshotted, atomic, digest-checked write with its version row.
Result<AssetVersion> write_asset_version(const Project& project, core::sqlite::Database& db, std::string_view kind,
                                         std::string_view path, std::string_view content, std::string_view note,
                                         std::string_view source);

// Baseline snapshots of the project's evolvable files not stored yet.
Result<int> discover_assets(const Project& project, core::sqlite::Database& db);

json::Json serialize_asset_version(const AssetVersion& version);

// The asset's current text; empty when there is none.
Result<std::string> read_asset_baseline(const std::filesystem::path& folder, std::string_view path);

// Lines ended by "\n" (a "\r" before it dropped); no empty last line.
std::vector<std::string> text_lines(std::string_view text);

// "--- a/{path}", "+++ b/{path}", then past the common leading lines every
// old line with "-" and every new line with "+".
std::string diff_preview(std::string_view path, std::string_view old_text, std::string_view new_text);

// The asset versions of a project, newest first (at most `limit`).
Result<std::vector<AssetVersion>> list_versions(core::sqlite::Database& db, std::string_view key, int limit);

}  // namespace kovra::evolution
