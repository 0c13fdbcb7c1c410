// The artifact files the coding tool leaves in a conversation's brain folder:
// the brain roots, which conversation belongs to which registered project,
// listing a brain folder with its sidecars, and resolving a relative path
// inside a brain folder or refusing it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace kovra::app {
class AppState;
}

namespace kovra::artifacts {

// Advanced by every refresh, cancel and purge; a walk stops when it moves.
extern std::atomic<uint64_t> REFRESH_GENERATION;

struct SessionLocation {
  std::string project;
  std::filesystem::path brain;
};

using SessionMap = std::map<std::string, SessionLocation>;

struct RawMetadata {
  std::optional<std::string> summary;
  std::optional<bool> requestFeedback;
  std::optional<bool> userFacing;
};

struct ArtifactFile {
  std::string name;
  std::string relPath;
  std::string path;
  std::string kind;
  std::string summary;
  uint64_t updatedAt = 0;
  uint64_t size = 0;
  bool isScratch = false;
  bool requestFeedback = false;
  bool userFacing = true;

  static constexpr std::string_view json_name = "struct ArtifactFile";
  static constexpr auto json_fields() {
    using A = ArtifactFile;
    return std::tuple{json::field("name", &A::name),
                      json::field("relPath", &A::relPath),
                      json::field("path", &A::path),
                      json::field("kind", &A::kind),
                      json::field("summary", &A::summary),
                      json::field("updatedAt", &A::updatedAt),
                      json::field("size", &A::size),
                      json::field("isScratch", &A::isScratch),
                      json::field("requestFeedback", &A::requestFeedback),
                      json::field("userFacing", &A::userFacing)};
  }
};

inline constexpr std::string_view kUnsafePath = "产物已失效或路径不安全";
inline constexpr std::string_view kOutsideBrain = "拒绝访问：目标路径不在 Antigravity 产物目录内";
inline constexpr std::string_view kNotInRegistry =
    "暂不可读。无法确认会话属于已登记项目。新会话请等历史记录同步后刷新。";

std::vector<std::filesystem::path> brain_roots();
bool is_real_dir(const std::filesystem::path& path);
bool is_safe_name(std::string_view name);
Result<std::filesystem::path> resolve_safe_path(const std::filesystem::path& brain, std::string_view relative);

// (conversation id, data-root index) of the conversations that name the project alone.
std::vector<std::pair<std::string, size_t>> project_conversations(std::string_view project_path,
                                                                  bool merge_app_sessions);
SessionMap session_map(app::AppState& state);
Result<std::filesystem::path> session_brain_dir(const SessionMap& map, const std::string& session_id);

void list_artifact_files(const std::filesystem::path& folder, bool in_scratch, std::vector<ArtifactFile>& out);
void walk_tree(const std::filesystem::path& folder, bool in_scratch, bool include_scratch,
               std::vector<ArtifactFile>& out, uint64_t generation);
RawMetadata read_metadata(const std::filesystem::path& file);
std::string artifact_kind(const std::filesystem::path& file);

// Brain-folder files before scratch files, newer first, then by name.
void sort_listing(std::vector<ArtifactFile>& files);

// The rows of `artifacts_list`, and the preview of `artifacts_read`.
Result<std::vector<ArtifactFile>> list_session_artifacts(app::AppState& state, const std::string& session_id);
Result<std::filesystem::path> session_artifact_path(app::AppState& state, const std::string& session_id,
                                                    const std::string& path);

}  // namespace kovra::artifacts
