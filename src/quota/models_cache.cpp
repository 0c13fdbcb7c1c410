#include "quota/models_cache.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "runtime/cli.hpp"

namespace kovra::quota {

namespace {

bool id_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '/' || c == ':' || c == '@' || c == '_';
}

std::optional<ModelEntry> entry_of(std::string_view raw) {
  const std::string_view line = core::trim_unicode_space(raw);
  if (line.empty()) return std::nullopt;
  if (line.size() > 8 && line.starts_with("Fetching ")) return std::nullopt;
  const std::string_view id = core::first_word(line);
  if (id.size() == line.size()) return std::nullopt;  // one word only
  if (id.starts_with("tarvik/")) return std::nullopt;
  if (!std::all_of(id.begin(), id.end(), [](char c) { return id_byte(static_cast<unsigned char>(c)); }))
    return std::nullopt;
  return ModelEntry{std::string(id), std::string(core::trim_unicode_space(line.substr(id.size()))), "native"};
}

}  // namespace

std::vector<ModelEntry> parse_agy_models(std::string_view output) {
  std::vector<ModelEntry> models;
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto entry = entry_of(line)) models.push_back(std::move(*entry));
  }
  return models;
}

AgyModelCache::AgyModelCache(Fetch fetch, Clock clock) : fetch_(std::move(fetch)), clock_(std::move(clock)) {
  if (!fetch_)
    fetch_ = [](std::string_view agy_path) { return runtime::cli::run_agy(agy_path, {"models"}, kModelListTimeLimit); };
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

Result<std::vector<ModelEntry>> AgyModelCache::get(const std::string& agy_path) {
  {
    std::lock_guard lock(mu_);
    // A stored moment after the current one counts as fresh.
    if (entry_ && entry_->path == agy_path && !entry_->models.empty() && clock_() - entry_->stored < kModelListTtl)
      return entry_->models;
  }
  const std::string output = KOVRA_TRY(fetch_(agy_path));
  std::vector<ModelEntry> models = parse_agy_models(output);
  if (models.empty()) return models;
  std::lock_guard lock(mu_);
  entry_ = Entry{agy_path, clock_(), models};
  return models;
}

Result<std::vector<ModelEntry>> agy_models_cached(const std::string& agy_path) {
  static AgyModelCache cache;
  return cache.get(agy_path);
}

}  // namespace kovra::quota
