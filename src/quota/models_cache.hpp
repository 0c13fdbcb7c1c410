// The models that the installed agy offers (`agy models`), kept for five
// minutes in one process-wide entry.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace kovra::quota {

// One model choice; agy's own models have the group "native".
struct ModelEntry {
  std::string id;
  std::string displayName;
  std::string group;

  static constexpr std::string_view json_name = "struct ModelEntry";
  static constexpr auto json_fields() {
    return std::tuple{json::required("id", &ModelEntry::id), json::required("displayName", &ModelEntry::displayName),
                      json::required("group", &ModelEntry::group)};
  }
  bool operator==(const ModelEntry&) const = default;
};

// How long a fetched list is used.
inline constexpr std::chrono::seconds kModelListTtl{300};
// How long `agy models` may run before it is stopped.
inline constexpr std::chrono::seconds kModelListTimeLimit{60};

// The entries of the printed table, in line order: progress lines
// ("Fetching ..."), one-word lines, gateway ids ("tarvik/...") and lines whose
// first word holds a character other than [A-Za-z0-9-./:@_] are skipped.
std::vector<ModelEntry> parse_agy_models(std::string_view output);

class AgyModelCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // (manual agy path) -> the output of `agy models`, or the failure message.
  using Fetch = std::function<Result<std::string>(std::string_view agy_path)>;

  // By default agy runs through the agy runner and time is the monotonic clock.
  explicit AgyModelCache(Fetch fetch = {}, Clock clock = {});

  // The cached list when it was fetched for exactly `agy_path` less than
  // 300 s ago; otherwise agy is asked (without the lock held). A failure or
  // an empty list leaves the cache as it was.
  Result<std::vector<ModelEntry>> get(const std::string& agy_path);

 private:
  struct Entry {
    std::string path;
    std::chrono::steady_clock::time_point stored;
    std::vector<ModelEntry> models;
  };
  Fetch fetch_;
  Clock clock_;
  std::mutex mu_;
  std::optional<Entry> entry_;
};

// The process-wide cache, for `agyPath` as the setting holds it.
Result<std::vector<ModelEntry>> agy_models_cached(const std::string& agy_path);

}  // namespace kovra::quota
