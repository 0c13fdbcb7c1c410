// The phone's review of a tab's uncommitted changes: which folder to diff,
// and the worker that computes the diff and answers the requesting phone.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "mobile/state.hpp"

namespace kovra::mobile {

// The folder to diff: the published tab's worktree (else project) folder,
// or, without a tab, the canonical path of the registered project the
// request names. Fails with the text the phone shows.
Result<std::string> resolve_diff_dir(const std::string& tab_id, const std::string& project_path,
                                     const std::vector<MobileSessionMeta>& tabs,
                                     const std::vector<std::string>& project_paths);

// The largest diff reply: a larger one would fill the outbox by itself and
// be dropped with everything queued before it.
inline constexpr std::size_t kMaxDiffReply = Outbox::kMaxBytes / 2;

// A result that carries only an error text.
Msg git_diff_json(const std::string& error);

// Diffs `folder` and queues the reply unless the phone changed since
// `captured` (the epoch is compared and the message queued under `outbox_lock`).
void git_diff_worker(OutboxPtr outbox, std::string folder, std::string req_id, std::string tab_id,
                     std::shared_ptr<std::atomic<uint64_t>> epoch, uint64_t captured,
                     std::shared_ptr<std::mutex> outbox_lock);

// Answers one gitDiff request: at once when no folder can be chosen, else from a worker.
void serve_git_diff(MobileState& state, const ServiceRequest& request);

}  // namespace kovra::mobile
