// The previews of group plans waiting to be started: checked plans kept in
// memory under their token for 15 minutes, at most 32 at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "delivery/group_plan.hpp"
#include "delivery/request.hpp"

namespace kovra::delivery::groups {

inline constexpr std::chrono::seconds kPreviewLifetime{900};
inline constexpr std::size_t kPreviewLimit = 32;

struct PreviewEntry {
  std::string project;
  std::filesystem::path source;
  std::string goal;
  std::vector<Request> requests;
  GroupPreview preview;
  std::chrono::steady_clock::time_point created;
};

struct PreviewStore {
  std::mutex mu;
  std::map<std::string, PreviewEntry> entries;
};

// 900 seconds or older; an entry from the future is not.
bool preview_expired(const PreviewEntry& entry, std::chrono::steady_clock::time_point now);

// Drops expired entries and, when the store is full, the oldest, then keeps
// `entry` under its preview's token.
void store_preview(PreviewStore& store, PreviewEntry entry, std::chrono::steady_clock::time_point now);
// A copy of the token's entry.
std::optional<PreviewEntry> find_preview(PreviewStore& store, const std::string& token);
// Removes and returns the token's entry.
std::optional<PreviewEntry> take_preview(PreviewStore& store, const std::string& token);

}  // namespace kovra::delivery::groups
