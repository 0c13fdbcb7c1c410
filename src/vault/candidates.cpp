#include "vault/candidates.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "vault/memory.hpp"

namespace kovra::vault {

namespace fs = std::filesystem;

namespace {

struct Kind {
  std::string_view name, label, required, lesson;
};

constexpr Kind kScope{"scope", "范围审批", "", "批次 {} 已建立路径范围审批；后续扩范围需重开批次。"};
constexpr Kind kFailure{"failure", "验收失败", "",
                        "批次 {} 验收命令失败；须先定位首个非零退出命令，修复后重跑整组验收。"};
constexpr Kind kPassed{"passed", "验收通过", "", "批次 {} 已记录真实命令验收通过；保持先机器验收再独立评审流程。"};
constexpr Kind kRecovered{"recovered", "验收失败后通过", "failure",
                          "批次 {} 验收曾失败，修复后已通过。后续改动应先复现失败条件，再执行完整验收。"};
constexpr Kind kStale{"stale", "检查结果过期", "", "批次 {} 因后续改动触发证据过期；工作树变更后必须重跑验收与复核。"};
constexpr Kind kResolved{"resolved", "评审整改后复查通过", "findings",
                         "批次 {} 评审整改后复查无阻断发现；提交前继续逐项回归核对引文。"};
constexpr Kind kFindings{"findings", "评审发现问题", "",
                         "批次 {} 独立评审检出问题；整改时需对照报告中的相对路径、行号与引文逐条闭环。"};

bool same_folder(const std::string& a, const std::string& b) {
  return fs::path(a).lexically_normal().native() == fs::path(b).lexically_normal().native() ||
         (fs::path(a) / "").lexically_normal() == (fs::path(b) / "").lexically_normal();
}

bool same_job(const LessonCandidateJob& a, const LessonCandidateJob& b) {
  return a.generation == b.generation && a.review_has_findings == b.review_has_findings &&
         same_folder(a.work_folder, b.work_folder) && a.batch_id == b.batch_id && a.verification == b.verification &&
         a.review == b.review;
}

}  // namespace

Status add_job_candidates(VaultCore& core, const std::string& key, const LessonCandidateJob& job) {
  const auto uuid = canonical_uuid(job.batch_id);
  if (!uuid) return fail("批次编号无效");
  const std::string short_id = uuid->substr(0, 8);
  auto add = [&](const Kind& k) -> Status {
    std::optional<std::string> required;
    if (!k.required.empty()) required = *uuid + "/" + std::string(k.required);
    return insert_candidate(core, job.generation, key, *uuid + "/" + std::string(k.name),
                            fmt::format("{} / 批次 {}", k.label, *uuid), fmt::format(fmt::runtime(k.lesson), short_id),
                            required);
  };
  KOVRA_TRY(add(kScope));
  if (job.verification == "failed") KOVRA_TRY(add(kFailure));
  if (job.verification == "passed") {
    KOVRA_TRY(add(kPassed));
    KOVRA_TRY(add(kRecovered));
  }
  if (job.verification == "stale") KOVRA_TRY(add(kStale));
  if (job.verification != "stale" && job.review == "stale") KOVRA_TRY(add(kStale));
  if (job.review == "completed") KOVRA_TRY(add(job.review_has_findings ? kFindings : kResolved));
  return {};
}

struct CandidateWorker::Impl {
  Services services;
  std::mutex mu;
  std::condition_variable wake, idle;
  std::deque<LessonCandidateJob> queue;
  bool busy = false, stopping = false;
  std::thread thread;
  std::optional<LessonCandidateJob> remembered;

  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      wake.wait(lock, [&] { return stopping || !queue.empty(); });
      if (queue.empty()) return;
      LessonCandidateJob job = std::move(queue.front());
      queue.pop_front();
      busy = true;
      lock.unlock();
      handle(job);
      lock.lock();
      busy = false;
      idle.notify_all();
    }
  }

  void handle(const LessonCandidateJob& job) {
    if (remembered && same_job(*remembered, job)) return;
    const auto key = services.memory_key ? services.memory_key(job.work_folder) : std::nullopt;
    if (!key) return;
    if (!services.registered || !services.registered(job.work_folder)) return;
    if (!add_job_candidates(*services.core, *key, job)) {
      std::fputs("工程经验候选写入失败\n", stderr);
      return;
    }
    remembered = job;
  }
};

CandidateWorker::CandidateWorker(Services services) : impl_(std::make_unique<Impl>()) {
  impl_->services = std::move(services);
}

CandidateWorker::~CandidateWorker() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    impl_->queue.clear();
  }
  impl_->wake.notify_all();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void CandidateWorker::submit(LessonCandidateJob job) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->thread.joinable()) impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
  impl_->queue.push_back(std::move(job));
  impl_->wake.notify_all();
}

void CandidateWorker::drain() {
  std::unique_lock lock(impl_->mu);
  impl_->idle.wait(lock, [&] { return impl_->queue.empty() && !impl_->busy; });
}

}  // namespace kovra::vault
