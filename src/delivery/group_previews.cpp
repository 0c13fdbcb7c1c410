/*
 * Keeps previews in a map that threads may share: storing, finding and taking each hold the
 * store's mutex for their whole body, and entries are handed out by value, so no caller keeps a
 * reference into the map. Expiry is applied only while storing. Finding and taking return an entry
 * whatever its age, so a caller that cares has to ask preview_expired itself.
 */
#include "delivery/group_previews.hpp"

#include <algorithm>

namespace kovra::delivery::groups {

bool preview_expired(const PreviewEntry& entry, std::chrono::steady_clock::time_point now) {
  return now >= entry.created && now - entry.created >= kPreviewLifetime;
}

void store_preview(PreviewStore& store, PreviewEntry entry, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(store.mu);
  std::erase_if(store.entries, [&](const auto& item) { return preview_expired(item.second, now); });
  // With 32 entries left after the purge, one goes and the insert below brings the count back to
  // 32.
  if (store.entries.size() >= kPreviewLimit) {
    auto oldest = std::min_element(store.entries.begin(), store.entries.end(),
                                   [](const auto& a, const auto& b) { return a.second.created < b.second.created; });
    store.entries.erase(oldest);
  }
  // Copied before the move below, which leaves the entry's own strings unspecified.
  const std::string token = entry.preview.token;
  entry.created = now;
  store.entries.insert_or_assign(token, std::move(entry));
}

std::optional<PreviewEntry> find_preview(PreviewStore& store, const std::string& token) {
  std::lock_guard lock(store.mu);
  auto it = store.entries.find(token);
  if (it == store.entries.end()) return std::nullopt;
  return it->second;
}

std::optional<PreviewEntry> take_preview(PreviewStore& store, const std::string& token) {
  std::lock_guard lock(store.mu);
  auto it = store.entries.find(token);
  if (it == store.entries.end()) return std::nullopt;
  PreviewEntry entry = std::move(it->second);
  store.entries.erase(it);
  return entry;
}

}  // namespace kovra::delivery::groups
