/*
 * Keeps the table of running work, one shared stop flag per key. A claim hands out the flag and a
 * release drops the key; cancel and quit both stop work by setting that same flag, and the set of
 * cancelled keys tells the two apart. One mutex guards table, set and quit switch, so they change
 * together.
 */
#include "delivery/service.hpp"

namespace kovra::delivery {

bool session_is_live(Delivery& state, const std::string& tab_id, std::uint64_t gen) {
  return !state.session_live || state.session_live(tab_id, gen);
}

Result<CancelFlag> claim_running(Delivery& state, const std::string& key) {
  std::lock_guard lock(state.running_mu_);
  // Read under the lock mark_quitting holds: a claim either lands first and has its flag set by
  // the quit, or is refused here.
  if (state.quitting_.load()) return fail("客户端正在退出");
  if (state.running_.contains(key)) return fail("此任务正在运行");
  auto flag = std::make_shared<std::atomic<bool>>(false);
  state.running_.emplace(key, flag);
  state.canceled_.erase(key);
  return flag;
}

void release_running(Delivery& state, const std::string& key) {
  std::lock_guard lock(state.running_mu_);
  state.running_.erase(key);
  state.canceled_.erase(key);
}

void mark_quitting(Delivery& state) {
  std::lock_guard lock(state.running_mu_);
  state.quitting_.store(true);
  for (auto& [key, flag] : state.running_) {
    // Set before: a cancel the quit overtook.
    if (flag->exchange(true)) state.canceled_.insert(key);
  }
}

bool cancel_running(Delivery& state, const std::string& key) {
  std::lock_guard lock(state.running_mu_);
  auto it = state.running_.find(key);
  if (it == state.running_.end()) return false;
  it->second->store(true);
  state.canceled_.insert(key);
  return true;
}

bool cancel_requested(Delivery& state, const std::string& key) {
  std::lock_guard lock(state.running_mu_);
  return state.canceled_.contains(key);
}

std::size_t running_count(Delivery& state) {
  std::lock_guard lock(state.running_mu_);
  return state.running_.size();
}

std::optional<CancelFlag> running_flag(Delivery& state, const std::string& key) {
  std::lock_guard lock(state.running_mu_);
  auto it = state.running_.find(key);
  if (it == state.running_.end()) return std::nullopt;
  return it->second;
}

Status with_running_table(Delivery& state, const std::function<Status(const RunningTable&)>& fn) {
  std::lock_guard lock(state.running_mu_);
  // The mutex is not recursive, so `fn` must not call the functions here that lock it.
  return fn(state.running_);
}

}  // namespace kovra::delivery
