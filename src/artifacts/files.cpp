/*
 * Finds the artifact files of conversations that belong to registered projects, and turns a path
 * given from outside into a real path inside one brain folder or an error. session_map links each
 * conversation id to one project and one brain folder; listing and path lookup by session both
 * start from it. Listing goes through list_into, which reads each file's sidecar and stops early
 * when its stop callback says so. Path lookup ends in resolve_safe_path, which checks the name,
 * the folders and the link-free result before a path is handed out.
 */
#include "artifacts/files.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "app/app_state.hpp"
#include "app/paths.hpp"
#include "core/sys_error.hpp"
#include "core/text.hpp"
#include "platform/dirs.hpp"
#include "platform/file_ops.hpp"
#include "sessions/data.hpp"

namespace kovra::artifacts {

namespace fs = std::filesystem;

// Atomic because a walk reads it while another thread may advance it. A walk compares it with the
// value it was started with.
std::atomic<uint64_t> REFRESH_GENERATION{0};

namespace {

bool lstat_of(const fs::path& p, struct stat& st) {
  return ::lstat(p.c_str(), &st) == 0;
}

bool dir_no_link(const fs::path& p) {
  struct stat st {};
  return lstat_of(p, st) && S_ISDIR(st.st_mode);
}

// Compares whole components, so /a/bc is not within /a/b, while equal paths count as within. It
// works on the text alone; links must be resolved beforehand where they matter.
bool within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// Times before 1970 become 0, since the result is unsigned. 5 s and 250,000,000 ns give 5250.
uint64_t millis_of(const struct timespec& t) {
  if (t.tv_sec < 0) return 0;
  return static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec) / 1'000'000;
}

template <class Stop>
void list_into(const fs::path& folder, bool in_scratch, bool include_scratch, std::vector<ArtifactFile>& out,
               const Stop& stop) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  // The names are collected and the directory closed before any recursion, so a walk holds one
  // directory handle at a time.
  std::vector<std::pair<std::string, unsigned char>> entries;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    entries.emplace_back(std::move(name), e->d_type);
  }
  ::closedir(dir);
  for (const auto& [raw, type] : entries) {
    if (stop()) return;
    const std::string name = core::utf8_lossy(raw);
    if (name.starts_with('.') || name.ends_with(".metadata.json")) continue;
    // The path is built from the raw bytes so that the file can be found; the UTF-8 name is for
    // rows and JSON.
    const fs::path path = folder / raw;
    struct stat st {};
    if (!lstat_of(path, st) || S_ISLNK(st.st_mode)) continue;
    if (S_ISDIR(st.st_mode)) {
      // Only a folder named scratch directly under the brain folder is entered. Once in_scratch is
      // true no subfolder is, so the walk goes at most one level down.
      if (!in_scratch && include_scratch && name == "scratch") list_into(path, true, include_scratch, out, stop);
      continue;
    }
    if (!S_ISREG(st.st_mode) || !is_safe_name(name)) continue;
    const RawMetadata meta = read_metadata(path);
    ArtifactFile f;
    f.name = name;
    f.relPath = in_scratch ? "scratch/" + name : name;
    f.path = core::utf8_lossy(path.native());
    f.kind = artifact_kind(path);
    f.summary = meta.summary.value_or("");
    f.updatedAt = millis_of(st.st_mtim);
    f.size = static_cast<uint64_t>(st.st_size);
    f.isScratch = in_scratch;
    f.requestFeedback = meta.requestFeedback.value_or(false);
    // Without a word from the sidecar, files in the brain folder count as user facing and scratch
    // files do not.
    f.userFacing = meta.userFacing.value_or(!in_scratch);
    out.push_back(std::move(f));
  }
}

}  // namespace

// The order matters: session_map uses the data-root index from project_conversations to pick an
// entry here.
std::vector<fs::path> brain_roots() {
  auto home = platform::home_dir();
  if (!home) return {};
  return {*home / ".gemini" / "antigravity-cli" / "brain", *home / ".gemini" / "antigravity" / "brain"};
}

// Both the folder and its parent must be directories and not links. A root or a bare name without
// a parent is refused.
bool is_real_dir(const fs::path& path) {
  if (!dir_no_link(path)) return false;
  const fs::path parent = path.parent_path();
  if (parent.empty() || parent == path) return false;
  return dir_no_link(parent);
}

bool is_safe_name(std::string_view name) {
  // The explicit length 4 puts the NUL byte into the refused set. With both slashes refused too, a
  // name that passes is a single path component.
  return !name.empty() && !name.starts_with('.') && !name.ends_with(".metadata.json") &&
         name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

Result<fs::path> resolve_safe_path(const fs::path& brain, std::string_view relative) {
  const bool scratch = relative.starts_with("scratch/");
  const std::string_view name = scratch ? relative.substr(8) : relative;
  const fs::path candidate = brain / std::string(relative);
  if (!is_safe_name(name) || !is_real_dir(brain)) return fail(std::string(kUnsafePath));
  // The scratch folder itself could be a link leading elsewhere, so it gets its own check.
  if (scratch && !dir_no_link(brain / "scratch")) return fail(std::string(kUnsafePath));
  struct stat st {};
  if (!lstat_of(candidate, st) || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return fail(std::string(kUnsafePath));
  std::error_code ec;
  fs::path real = fs::canonical(candidate, ec);
  if (ec) return fail("产物文件不存在或无法访问: " + system_error_text(ec.value()));
  fs::path real_brain = fs::canonical(brain, ec);
  // canonical has resolved every link by now, so comparing components shows where the file really
  // lies.
  if (ec || !within(real, real_brain) || real == real_brain) return fail(std::string(kOutsideBrain));
  return real;
}

std::vector<std::pair<std::string, size_t>> project_conversations(std::string_view project_path,
                                                                  bool merge_app_sessions) {
  std::vector<std::pair<std::string, size_t>> out;
  const std::string key = app::normalize_path_separators(project_path);
  if (key.empty()) return out;
  const auto roots = sessions::agy_data_roots(merge_app_sessions);
  for (size_t i = 0; i < roots.size(); ++i)
    for (auto& row : sessions::read_conversation_summaries(roots[i].path, key, true))
      out.emplace_back(std::move(row.conversation_id), i);
  return out;
}

SessionMap session_map(app::AppState& state) {
  // Only copies leave the callback, so the directory checks and summary reads below run outside
  // with_config.
  auto [projects, merge] = state.with_config([](app::Config& c) {
    std::vector<std::string> paths;
    for (const auto& p : c.projects) paths.push_back(p.path);
    return std::pair{paths, c.settings.mergeAppSessions};
  });
  SessionMap map;
  std::set<std::string> ambiguous;
  const auto roots = brain_roots();
  for (const std::string& project : projects) {
    std::error_code ec;
    if (!fs::is_directory(project, ec)) continue;
    for (auto& [id, index] : project_conversations(project, merge)) {
      // Also skips everything when there is no home folder, because roots is then empty.
      if (index >= roots.size() || !sessions::valid_conversation_id(id)) continue;
      SessionLocation location{project, roots[index] / id};
      auto [it, added] = map.try_emplace(id, location);
      if (!added) {
        // The same id under another project or brain folder has no clear owner. A repeat with the
        // same location is harmless.
        if (it->second.project != location.project || it->second.brain != location.brain) ambiguous.insert(id);
        it->second = std::move(location);
      }
    }
  }
  // Erased only after the last project: erasing at once would let a third claim put the id back as
  // if it were unique.
  for (const auto& id : ambiguous) map.erase(id);
  return map;
}

Result<fs::path> session_brain_dir(const SessionMap& map, const std::string& session_id) {
  auto it = map.find(session_id);
  if (it == map.end()) return fail(std::string(kNotInRegistry));
  return it->second.brain;
}

void list_artifact_files(const fs::path& folder, bool in_scratch, std::vector<ArtifactFile>& out) {
  list_into(folder, in_scratch, true, out, [] { return false; });
}

// May leave a partial list in out when the generation moves, so the caller has to check the
// generation again.
void walk_tree(const fs::path& folder, bool in_scratch, bool include_scratch, std::vector<ArtifactFile>& out,
               uint64_t generation) {
  list_into(folder, in_scratch, include_scratch, out, [generation] { return REFRESH_GENERATION.load() != generation; });
}

// Reads plan.md.metadata.json for plan.md. A sidecar that is missing, a link, over 65,536 bytes or
// malformed gives empty metadata and not an error, so the artifact is still listed.
RawMetadata read_metadata(const fs::path& file) {
  const fs::path sidecar = fs::path(file.native() + ".metadata.json");
  struct stat st {};
  if (!lstat_of(sidecar, st) || !S_ISREG(st.st_mode) || st.st_size > 65'536) return {};
  // Never waits on a FIFO or device that has taken the sidecar's place.
  auto read = platform::read_regular_file(sidecar, 65'536, platform::Links::kRefuse);
  if (!read || read->truncated) return {};
  auto node = json::parse(read->bytes);
  if (!node || !node->is_object()) return {};
  RawMetadata meta;
  std::set<std::string_view> keys;
  for (const auto& [key, value] : node->members) {
    // A repeated key discards the whole sidecar, including fields already read, as does a wrong
    // type below. A null value counts as absent, and unknown keys are ignored.
    if (!keys.insert(key).second) return {};
    if (value.is_null()) continue;
    if (key == "summary") {
      if (!value.is_string()) return {};
      meta.summary = value.text;
    } else if (key == "requestFeedback" || key == "userFacing") {
      if (value.kind != json::Node::Kind::Bool) return {};
      (key == "userFacing" ? meta.userFacing : meta.requestFeedback) = value.boolean;
    }
  }
  return meta;
}

// Goes by the extension alone, ignoring ASCII case: PLAN.MD is markdown, while README, .env and a
// name ending in a dot are text.
std::string artifact_kind(const fs::path& file) {
  const std::string name = file.filename().native();
  const size_t dot = name.rfind('.');
  if (name.empty() || dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "text";
  std::string ext = name.substr(dot + 1);
  if (!core::is_valid_utf8(ext)) return "text";
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c += 32;
  if (ext == "md" || ext == "markdown") return "markdown";
  for (std::string_view image : {"png", "jpg", "jpeg", "gif", "svg", "bmp", "ico", "webp"})
    if (ext == image) return "image";
  return "text";
}

void sort_listing(std::vector<ArtifactFile>& files) {
  std::stable_sort(files.begin(), files.end(), [](const ArtifactFile& a, const ArtifactFile& b) {
    if (a.isScratch != b.isScratch) return !a.isScratch;
    if (a.updatedAt != b.updatedAt) return a.updatedAt > b.updatedAt;
    return a.name < b.name;
  });
}

Result<std::vector<ArtifactFile>> list_session_artifacts(app::AppState& state, const std::string& session_id) {
  const fs::path brain = KOVRA_TRY(session_brain_dir(session_map(state), session_id));
  std::vector<ArtifactFile> files;
  // A registered conversation without a brain folder gives an empty list; only an unregistered one
  // is an error.
  if (!is_real_dir(brain)) return files;
  list_artifact_files(brain, false, files);
  sort_listing(files);
  return files;
}

Result<fs::path> session_artifact_path(app::AppState& state, const std::string& session_id, const std::string& path) {
  const fs::path brain = KOVRA_TRY(session_brain_dir(session_map(state), session_id));
  std::string slashed = path;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  const fs::path target(slashed);
  // This check is textual and lets brain/../x through, but the relative form is then ../x, which
  // is_safe_name refuses for its leading dot.
  if (!target.is_absolute() || !within(target, brain)) return fail("文件与会话不匹配");
  std::string relative = core::utf8_lossy(target.lexically_relative(brain).native());
  std::replace(relative.begin(), relative.end(), '\\', '/');
  return resolve_safe_path(brain, relative);
}

}  // namespace kovra::artifacts
