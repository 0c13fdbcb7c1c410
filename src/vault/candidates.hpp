// Lesson candidates of an engineering batch: what one snapshot of an
// approved batch proposes, and the background worker that writes them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/uuid.hpp"
#include "vault/db.hpp"

namespace kovra::vault {

struct LessonCandidateJob {
  std::string work_folder;
  std::string batch_id;
  std::string verification;  // "passed", "failed", "stale", ...
  std::string review;        // "completed", "stale", ...
  uint64_t generation = 0;
  bool review_has_findings = false;
};

using core::canonical_uuid;

// Writes the job's pending candidates under `key`, in order; the first failure ends it.
Status add_job_candidates(VaultCore& core, const std::string& key, const LessonCandidateJob& job);

// Takes jobs in order on its own thread, dropping one equal to the last that succeeded.
class CandidateWorker {
 public:
  struct Services {
    std::shared_ptr<VaultCore> core;
    // The memory key of a work folder (its main project's plain text), none when unusable.
    std::function<std::optional<std::string>(const std::string& work_folder)> memory_key;
    // Whether the work folder or its main project is registered.
    std::function<bool(const std::string& work_folder)> registered;
  };

  explicit CandidateWorker(Services services);
  ~CandidateWorker();
  CandidateWorker(const CandidateWorker&) = delete;
  CandidateWorker& operator=(const CandidateWorker&) = delete;

  // Never blocks; the worker starts with the first job.
  void submit(LessonCandidateJob job);
  // Waits until every submitted job was handled (for tests and shutdown).
  void drain();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kovra::vault
