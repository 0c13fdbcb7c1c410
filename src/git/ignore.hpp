// The rules of one ignore file (.gitignore, .ignore, info/exclude, the global
// excludes file) with git's pattern syntax, matched in linear time (RE2).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace kovra::git {

class IgnoreFile {
 public:
  enum class Verdict : uint8_t { kNone, kIgnore, kKeep };

  // The patterns of `text`, relative to the folder `base` (absolute, "/"
  // separated, no trailing "/" except for the root).
  static IgnoreFile parse(std::string_view text, std::string base);
  // The most bytes read of an ignore file or a ".git" file.
  static constexpr std::size_t kMaxIgnoreFileBytes = 1 << 20;

  // The same read from a file; nothing when it cannot be read (not a regular
  // file, larger than the bound) or holds no rule.
  static std::optional<IgnoreFile> read(const std::filesystem::path& file, std::string base);

  // The last rule that matches `abs_path` decides; a path outside `base` matches none.
  Verdict match(std::string_view abs_path, bool is_dir) const;
  bool empty() const { return rules_.empty(); }

 private:
  struct Rule {
    std::shared_ptr<const re2::RE2> re;
    bool negate = false;
    bool dir_only = false;
  };
  std::string base_;
  std::vector<Rule> rules_;
};

// A glob of git's syntax (without "!", the trailing "/" or the leading "/")
// as an RE2 pattern over the "/"-separated path relative to the ignore file's
// folder; nothing for a pattern git never matches (unclosed "[", trailing "\").
std::optional<std::string> glob_to_regex(std::string_view glob, bool anchored);

}  // namespace kovra::git
