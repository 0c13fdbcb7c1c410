// The delivery service state: the agent proposals and group previews waiting
// for the user, which tasks (and group drafts) run now and how each is told to
// stop, and whether the application is quitting. Created empty at start-up;
// nothing of it is stored.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/result.hpp"
#include "delivery/group_previews.hpp"
#include "delivery/proposals.hpp"

namespace kovra::delivery {

// Shared between the running table and the run; set once, never cleared.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
// Task ids (and group draft keys) to the flags of their running work.
using RunningTable = std::map<std::string, CancelFlag>;

class Delivery {
 public:
  // Agent proposals waiting for the user, behind their own lock.
  ProposalList proposals;
  // Whether a tab's live terminal session has this generation; filled at
  // start-up. Unset: every registered tab counts as live.
  std::function<bool(const std::string& tab_id, std::uint64_t gen)> session_live;
  // Checked group plans waiting for their start, behind their own lock.
  groups::PreviewStore previews;

  // Set only under the running-table lock; read anywhere.
  bool quitting() const { return quitting_.load(); }

 private:
  friend Result<CancelFlag> claim_running(Delivery& state, const std::string& key);
  friend void release_running(Delivery& state, const std::string& key);
  friend void mark_quitting(Delivery& state);
  friend bool cancel_running(Delivery& state, const std::string& key);
  friend bool cancel_requested(Delivery& state, const std::string& key);
  friend std::size_t running_count(Delivery& state);
  friend std::optional<CancelFlag> running_flag(Delivery& state, const std::string& key);
  friend Status with_running_table(Delivery& state, const std::function<Status(const RunningTable&)>& fn);

  std::mutex running_mu_;
  RunningTable running_;
  // Present keys whose flag a cancel set, rather than the quit.
  std::set<std::string> canceled_;
  std::atomic<bool> quitting_{false};
};

bool session_is_live(Delivery& state, const std::string& tab_id, std::uint64_t gen);

// A new flag under `key`; "客户端正在退出" while quitting, "此任务正在运行" when taken.
Result<CancelFlag> claim_running(Delivery& state, const std::string& key);
void release_running(Delivery& state, const std::string& key);
// Stops new claims and sets every present flag; those already set stay
// cancelled.
void mark_quitting(Delivery& state);
// Sets the flag of a present key; false when the key is absent.
bool cancel_running(Delivery& state, const std::string& key);
// Whether a cancel, not the quit, set the flag of a present key.
bool cancel_requested(Delivery& state, const std::string& key);
std::size_t running_count(Delivery& state);
// The flag of a present key.
std::optional<CancelFlag> running_flag(Delivery& state, const std::string& key);
// `fn` with the table, its lock held throughout (so no claim or release
// happens meanwhile).
Status with_running_table(Delivery& state, const std::function<Status(const RunningTable&)>& fn);

}  // namespace kovra::delivery
