#include "app/config.hpp"

#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <unordered_map>

#include <fmt/format.h>

#include "app/atomic_write.hpp"
#include "app/paths.hpp"
#include "core/clock.hpp"
#include "platform/fs.hpp"
#include "platform/protect.hpp"

namespace kovra::app {

namespace fs = std::filesystem;

namespace {

// Protects with the data folder's key. Values read from the file are
// remembered, so saving an unchanged secret writes the same text again.
class DataSecrets final : public json::SecretBox {
 public:
  bool is_protected(std::string_view stored) const override { return platform::is_protected(stored); }

  Result<std::string> protect(std::string_view plain) const override {
    const fs::path key = key_file();
    {
      std::lock_guard lock(mu_);
      if (auto it = known_.find(cache_key(key, plain)); it != known_.end()) return it->second;
    }
    // The first secret of a fresh data folder comes before its first file.
    std::error_code ec;
    fs::create_directories(key.parent_path(), ec);
    auto stored = platform::protect(key, plain);
    if (stored) remember(key, plain, *stored);
    return stored;
  }

  Result<std::string> unprotect(std::string_view stored) const override {
    const fs::path key = key_file();
    auto plain = platform::unprotect(key, stored);
    if (plain) remember(key, *plain, std::string(stored));
    return plain;
  }

 private:
  static fs::path key_file() { return data_dir() / "secret.key"; }
  static std::string cache_key(const fs::path& key, std::string_view plain) {
    return key.string() + '\0' + std::string(plain);
  }
  void remember(const fs::path& key, std::string_view plain, std::string stored) const {
    std::lock_guard lock(mu_);
    known_.insert_or_assign(cache_key(key, plain), std::move(stored));
  }

  mutable std::mutex mu_;
  mutable std::unordered_map<std::string, std::string> known_;
};

// config.json files found unreadable by a load and not yet set aside.
std::mutex g_unreadable_mu;
std::set<fs::path> g_unreadable;

std::optional<std::string> read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(buf).str();
}

// Moves an unreadable config.json aside before it is replaced.
Status keep_unreadable(const fs::path& file) {
  std::lock_guard lock(g_unreadable_mu);
  if (!g_unreadable.contains(file)) return {};
  // A linked config.json keeps its link: the file it names is moved aside.
  const fs::path real = KOVRA_TRY(final_target(file));
  std::error_code ec;
  if (fs::exists(fs::symlink_status(real, ec))) {
    fs::path aside = real;
    aside += fmt::format(".unreadable-{}", core::now_ms());
    KOVRA_TRY(platform::rename_replace(real, aside));
  }
  g_unreadable.erase(file);
  return {};
}

}  // namespace

fs::path config_path() { return data_dir() / "config.json"; }

const json::SecretBox& data_secrets() {
  static const DataSecrets secrets;
  return secrets;
}

json::Context file_context() { return json::Context{json::Form::File, &data_secrets()}; }

Result<Config> deserialize_config(std::string_view text) { return json::read_text<Config>(text, file_context()); }

Config load_config_from(const fs::path& file) {
  Config config;
  std::error_code ec;
  const bool exists = fs::exists(file, ec);
  auto text = exists ? read_file(file) : std::nullopt;
  auto parsed = text ? deserialize_config(*text) : Result<Config>(fail("unreadable"));
  if (parsed) {
    config = std::move(*parsed);
  } else if (exists) {
    std::lock_guard lock(g_unreadable_mu);
    g_unreadable.insert(file);
  }
  imagen::normalize_settings(config.settings.imagen);
  return config;
}

Config load_config() { return load_config_from(config_path()); }

Result<std::string> config_file_text(const Config& config) {
  auto value = json::write(config, file_context());
  if (!value) return fail(std::move(value).error());
  return json::dump_file(*value);
}

Status save_config_to(const Config& config, const fs::path& file) {
  auto text = KOVRA_TRY(config_file_text(config));
  KOVRA_TRY(keep_unreadable(file));
  return atomic_write(file, text);
}

Status save_config(const Config& config) { return save_config_to(config, config_path()); }

std::string config_to_json_value(const Config& config) {
  // The front-end form has no secrets to protect, so writing cannot fail.
  auto value = json::write(config, json::Context{});
  return value ? json::dump_compact(*value) : std::string("{}");
}

}  // namespace kovra::app
