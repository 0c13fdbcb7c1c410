// `vault-index.json`: what the user sees of the account vault (the saved
// accounts, when they were saved, a short fingerprint, note, tags and the
// last quota sample of each). The credentials themselves are never in it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace kovra::account_switch {

struct VaultQuotaTier {
  std::string name;
  double utilization = 0;  // percent, 0 to 100

  bool operator==(const VaultQuotaTier&) const = default;
  static constexpr std::string_view json_name = "struct VaultQuotaTier";
  static constexpr auto json_fields() {
    return std::tuple{json::required("name", &VaultQuotaTier::name),
                      json::required("utilization", &VaultQuotaTier::utilization)};
  }
};

struct VaultQuotaSnapshot {
  uint64_t sampledAtMs = 0;
  std::string status;
  std::string plan;
  std::vector<VaultQuotaTier> tiers;

  bool operator==(const VaultQuotaSnapshot&) const = default;
  static constexpr std::string_view json_name = "struct VaultQuotaSnapshot";
  static constexpr auto json_fields() {
    using Q = VaultQuotaSnapshot;
    return std::tuple{json::required("sampledAtMs", &Q::sampledAtMs), json::required("status", &Q::status),
                      json::field("plan", &Q::plan), json::field("tiers", &Q::tiers)};
  }
};

struct VaultIndexEntry {
  std::string email;  // also the key of the account's credential copy
  uint64_t savedAtMs = 0;
  std::string fingerprintShort;
  std::string note;
  std::vector<std::string> tags;
  std::optional<VaultQuotaSnapshot> lastQuota;  // written as null when none

  bool operator==(const VaultIndexEntry&) const = default;
  static constexpr std::string_view json_name = "struct VaultIndexEntry";
  static constexpr auto json_fields() {
    using E = VaultIndexEntry;
    return std::tuple{json::required("email", &E::email),
                      json::required("savedAtMs", &E::savedAtMs),
                      json::required("fingerprintShort", &E::fingerprintShort),
                      json::field("note", &E::note),
                      json::field("tags", &E::tags),
                      json::field("lastQuota", &E::lastQuota)};
  }
};

struct VaultIndexFile {
  uint32_t schemaVersion = 1;
  std::vector<VaultIndexEntry> entries;

  bool operator==(const VaultIndexFile&) const = default;
  static constexpr std::string_view json_name = "struct VaultIndexFile";
  static constexpr auto json_fields() {
    return std::tuple{json::required("schemaVersion", &VaultIndexFile::schemaVersion),
                      json::field("entries", &VaultIndexFile::entries)};
  }
};

inline constexpr std::string_view kIndexUnreadable = "账号库索引无法读取";
inline constexpr std::string_view kIndexWriteFailed = "账号库索引写入失败";

// The index; a missing or blank file is {1, []}. Anything else that is not
// a strict VaultIndexFile of schema 0 or 1 fails with "账号库索引无法读取".
Result<VaultIndexFile> account_index_read(const std::filesystem::path& file);

// Two-space pretty JSON without a final line break, through the atomic file
// write. Any failure is "账号库索引写入失败".
Status account_index_write(const std::filesystem::path& file, const VaultIndexFile& index);

}  // namespace kovra::account_switch
