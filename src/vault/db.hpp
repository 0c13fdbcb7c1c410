// vault.db: the full-text vault of the conversations of the registered
// projects and the engineering memory, behind one connection and its mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/sqlite.hpp"

struct fts5_api;

namespace kovra::vault {

// The schema version of the vault tables (vault_files, vault_sessions, vault_fts).
inline constexpr int kVaultVersion = 4;

// Process-wide count of engineering-memory removals.
extern std::atomic<uint64_t> memory_generation;

struct SearchCache;

// The connection and what guards it; shared with the synchronisation threads.
struct VaultCore {
  // Timed: the main thread's callers wait only a moment for it.
  std::timed_mutex mu;
  std::optional<core::sqlite::Database> db;  // none when opening failed
  // Under `mu`: the search's statements on `db`, released before it.
  std::shared_ptr<SearchCache> search;
  // Under `mu`: the purge epoch at which each removed project went.
  std::map<std::string, uint64_t> removed;
  std::atomic<uint64_t> purge_epoch{0};
  // The last counts seen (files, messages), for readers that must not wait.
  std::atomic<int64_t> files{0}, messages{0};
  // Set when the application ends; passes stop between files.
  std::atomic<bool> stopping{false};
  // The clock that a pass's budget is counted on; tests set one of their own.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// A project list copied from the configuration, with the purge epoch it was copied at.
struct ProjectSnapshot {
  std::vector<std::string> projects;
  bool include_app = false;
  uint64_t epoch = 0;
};

class VaultState {
 public:
  explicit VaultState(std::shared_ptr<VaultCore> core) : core_(std::move(core)) {}
  ~VaultState() { core_->stopping = true; }
  VaultState(const VaultState&) = delete;
  VaultState& operator=(const VaultState&) = delete;

  VaultCore& operator*() const { return *core_; }
  const std::shared_ptr<VaultCore>& core() const { return core_; }

 private:
  std::shared_ptr<VaultCore> core_;
};

// Opens (creating the data folder and the file) and migrates `path`; never
// fails: a failure leaves the core without a connection.
std::shared_ptr<VaultCore> open_core(const std::filesystem::path& path);
// vault.db in the data folder.
std::unique_ptr<VaultState> open_db();

// Refreshes the cached counts; the caller holds `mu`. The messages are
// counted from what FTS5 keeps of its table, not by reading every row.
void refresh_counts(VaultCore& core);

// The connection's FTS5 interface, for functions of our own; none without FTS5.
fts5_api* fts5_of(core::sqlite::Database& db);

}  // namespace kovra::vault
