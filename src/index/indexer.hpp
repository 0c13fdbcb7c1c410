// The indexer: the one thread of the desktop process that writes index
// databases, its jobs, and the per-project status it keeps.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/channel.hpp"
#include "core/json.hpp"
#include "index/scan.hpp"

namespace kovra::index {

struct ScanJob {
  std::string projectPath;
  bool force = false;
};
struct UpdateJob {
  std::string projectPath;
  std::vector<std::filesystem::path> paths;
};
struct RemoveJob {
  std::string projectPath;
};
using IndexJob = std::variant<ScanJob, UpdateJob, RemoveJob>;

struct IndexStatus {
  bool indexing = false;
  std::uint64_t files = 0;
  std::uint64_t symbols = 0;
  std::optional<std::string> lastError;
  std::uint64_t updatedAt = 0;
};

json::Json status_json(const IndexStatus& status);

// The status table shared by the indexer and its readers.
struct StatusTable {
  std::mutex mu;
  std::map<std::string, IndexStatus> entries;

  IndexStatus get(const std::string& project);
};

// The managed state of the code index.
class IndexState {
 public:
  IndexState(core::Sender<IndexJob> sender, std::shared_ptr<StatusTable> table)
      : sender_(std::move(sender)), table_(std::move(table)) {}

  // Queues a job; dropped silently when the indexer has gone.
  void submit(IndexJob job);
  StatusTable& table() { return *table_; }
  // The last focus-driven rescan, milliseconds since 1970 (0 at start).
  std::mutex focus_mu;
  std::uint64_t last_focus_rescan_ms = 0;

 private:
  std::mutex sender_mu_;
  core::Sender<IndexJob> sender_;
  std::shared_ptr<StatusTable> table_;
};

inline void submit_job(IndexState& state, IndexJob job) { state.submit(std::move(job)); }

// The scan that brings a project's index up to date: files whose time
// changed are parsed again, files gone are dropped.
inline void submit_refresh(IndexState& state, const std::string& project) {
  submit_job(state, ScanJob{project, false});
}

// The indexer thread's body: one job at a time in arrival order until every
// sender has gone.
void run_indexer(core::Receiver<IndexJob> receiver, std::shared_ptr<StatusTable> table);

// One job with the given parsers (the indexer's loop body).
void run_job(ParserPool& pool, StatusTable& table, const IndexJob& job);

// Creates the channel, starts the named `kovra-indexer` thread (never joined)
// and returns the state; fails when the thread cannot be started.
Result<std::unique_ptr<IndexState>> start_indexer();

}  // namespace kovra::index
