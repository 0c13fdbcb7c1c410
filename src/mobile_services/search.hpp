// The phone's file search: names containing a text below a project folder.
#pragma once

#include <string>
#include <vector>

#include "app/file_listing.hpp"
#include "core/result.hpp"
#include "mobile_services/browse.hpp"

namespace kovra::mobile {

inline constexpr std::size_t kSearchMatches = 100;
inline constexpr std::size_t kSearchVisited = 100'000;
inline constexpr int kSearchDepth = 10;

// At most kSearchMatches entries below `root` whose names hold the trimmed,
// lower-cased `query`, sorted; links and build folders are neither matched nor
// entered. "目录不存在: {root}" when `root` is no folder.
Result<std::vector<app::DirEntry>> search_walk(const std::string& root, const std::string& query);

// The body of a search thread: confines the root, walks, queues one `searchResults`.
void search_files_worker(OutboxPtr outbox, const FileScope& scope, const std::string& root, const std::string& query);

}  // namespace kovra::mobile
