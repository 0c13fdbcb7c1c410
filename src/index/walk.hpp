// The project walk: regular files below a folder, with gitignore rules
// (.gitignore inside a git repository only, .ignore, the repository's
// info/exclude, the global excludes file unless left out, and the ignore
// files of the folders above), hidden entries and links skipped.
#pragma once

#include <filesystem>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "platform/file_ops.hpp"

namespace kovra::index::walk {

// git's wildmatch with WM_PATHNAME: "*" and "?" stop at "/", "**" spans
// folders where it stands between slashes.
bool wildmatch(std::string_view pattern, std::string_view text);

// The patterns of one ignore file, relative to its folder.
class IgnoreFile {
 public:
  IgnoreFile(std::string base, std::string_view text);
  enum class Verdict { none, ignore, include };
  // `rel` is relative to the file's folder, "/"-separated.
  Verdict match(std::string_view rel, bool is_dir) const;
  const std::string& base() const { return base_; }

 private:
  struct Pattern {
    std::string glob;
    bool negate = false, dir_only = false, anchored = false;
  };
  std::string base_;
  std::vector<Pattern> patterns_;
};

// The most bytes read of an ignore file, a ".git" file or a project's
// tsconfig.json / jsconfig.json.
inline constexpr std::size_t kMaxConfigFileBytes = 1 << 20;

// A file that steers the walk or the index but was not read: a FIFO, a
// device, a link out of the project, too large, unreadable.
struct RefusedFile {
  std::filesystem::path path;
  platform::ProjectFileRefusal why = platform::ProjectFileRefusal::kFailed;
};
using RefusedSink = std::function<void(const RefusedFile&)>;

// Reads a file of the project below `root` (see platform::read_project_file);
// an empty `root` follows links anywhere. Every refusal but a missing file
// goes to `refused`, when given.
std::optional<std::string> read_steering_file(const std::filesystem::path& path, const std::filesystem::path& root,
                                              const RefusedSink* refused);

struct Entry {
  std::filesystem::path path;
  std::string rel;  // relative to the walk root, "/"-separated
};

// One thing a walk meets, in walk order: a regular file, a folder (just before
// its contents), another entry (a link, a socket, ...) or an entry or folder
// that could not be read.
struct Item {
  enum class Kind : uint8_t { file, dir, other, error };
  Kind kind = Kind::file;
  std::filesystem::path path;
  std::string rel;
};

struct Options {
  // The user's core.excludesFile (or git/ignore under the config home).
  bool global_excludes = true;
  // Asked of every name before the ignore rules; empty keeps every name.
  std::function<bool(std::string_view name)> keep_dir, keep_file;
  // Told of every ignore file that exists but was not read.
  RefusedSink refused;
};

// Hands every item below `root` that no rule passes over to `visit`, until it
// answers false. Fails when the root itself cannot be listed.
Status walk(const std::filesystem::path& root, const Options& options, const std::function<bool(const Item&)>& visit);

// Lists the regular files below `root` that no rule ignores, and for which
// `keep_dir(rel)` (asked of every folder) and `keep_file(rel)` hold. Fails
// when the root itself cannot be listed; unreadable folders below are skipped.
Result<std::vector<Entry>> list_files(const std::filesystem::path& root,
                                      const std::function<bool(std::string_view name)>& keep_dir,
                                      const std::function<bool(std::string_view name)>& keep_file,
                                      const RefusedSink& refused = {});

// True when the walk from `root` would pass `rel` over: a hidden component,
// or an ignore rule on it or on a folder above it.
bool path_ignored(const std::filesystem::path& root, std::string_view rel, bool is_dir);

}  // namespace kovra::index::walk
