/*
 * Finds files and folders by name below a project folder and sends the phone one result message.
 * The worker confines the root first, and only then walks the tree with an explicit stack. Limits
 * on matches, entries visited and depth bound the walk, which then returns what it has found so
 * far.
 */
#include "mobile_services/search.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <utility>

#include "core/text.hpp"

namespace kovra::mobile {

namespace {

namespace stdfs = std::filesystem;

// Names are lower-cased before they are compared with these, so entries here must be in lower
// case.
constexpr std::array<std::string_view, 8> kSkipped = {"out",   ".git",   "dist",   "build",
                                                      ".next", "target", ".cache", "node_modules"};

bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// `text` without Unicode white space at either end.
std::string trim_white(const std::string& text) {
  // `begin` is the first non-white character and `end` lies just past the last: " a b " gives 1
  // and 4, hence "a b".
  std::size_t begin = 0, end = 0, pos = 0;
  bool seen = false;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const char32_t c = core::next_code_point(text, pos);
    if (is_white(c)) continue;
    if (!seen) begin = at;
    seen = true;
    end = pos;
  }
  return seen ? text.substr(begin, end - begin) : std::string();
}

}  // namespace

Result<std::vector<app::DirEntry>> search_walk(const std::string& root, const std::string& query) {
  const std::string needle = core::lower_unicode(trim_white(query));
  std::vector<app::DirEntry> matches;
  // An empty needle would be found in every name, so a blank query gives no matches, even for a
  // missing root.
  if (needle.empty()) return matches;
  std::error_code ec;
  if (!stdfs::is_directory(stdfs::path(root), ec)) return fail("目录不存在: " + root);

  std::vector<std::pair<std::string, int>> stack{{root, 0}};
  std::size_t visited = 0;
  while (!stack.empty()) {
    auto [folder, depth] = std::move(stack.back());
    stack.pop_back();
    if (matches.size() >= kSearchMatches || visited >= kSearchVisited) break;
    auto entries = app::fs_list_dir(folder);
    // A folder that cannot be listed is passed over, and the walk goes on.
    if (!entries) continue;
    bool over = false;
    for (auto& e : *entries) {
      // Skipped entries count as visited too. The match limit is tested before an entry is added,
      // so the list cannot exceed it.
      if (++visited >= kSearchVisited || matches.size() >= kSearchMatches) {
        over = true;
        break;
      }
      if (!e.isDir) {
        // A link is never a folder here; skip it altogether.
        if (stdfs::is_symlink(stdfs::path(e.path), ec)) continue;
      } else {
        const std::string lower = core::lower_unicode(e.name);
        // Only folders are tested: a file named "build" can still match.
        if (std::find(kSkipped.begin(), kSkipped.end(), lower) != kSkipped.end()) continue;
        // The root has depth 0. Folders at depth 10 are still listed, but their subfolders are
        // only matched, not entered.
        if (depth < kSearchDepth) stack.emplace_back(e.path, depth + 1);
      }
      if (core::lower_unicode(e.name).find(needle) != std::string::npos)
        matches.push_back({e.name, e.path, e.isDir, 0, 0});
    }
    if (over) break;
  }
  // Sorted after the limit has applied, so a full list holds the first matches met, not the first
  // by sort order.
  app::sort_entries(matches);
  return matches;
}

void search_files_worker(OutboxPtr outbox, const FileScope& scope, const std::string& root, const std::string& query) {
  auto confined = confine(scope, root);
  Result<std::vector<app::DirEntry>> found =
      confined ? search_walk(root, query) : Result<std::vector<app::DirEntry>>(fail(confined.error()));
  Msg reply{{"query", query}, {"root", root}, {"type", "searchResults"}};
  if (found) {
    reply["entries"] = fs_entry_json(*found);
  } else {
    reply["entries"] = Msg::array();
    reply["error"] = found.error();
  }
  (void)outbox->push_text(dump(reply));
}

}  // namespace kovra::mobile
