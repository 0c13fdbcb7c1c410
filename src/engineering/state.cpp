#include "engineering/state.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "codex/engineering_status.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "engineering/delivery.hpp"
#include "hooks/services.hpp"

namespace kovra::engineering {

namespace fs = std::filesystem;

EngineeringBatch new_batch(EngineeringMode mode) {
  EngineeringBatch b;
  b.batchId = core::random_uuid();
  b.verification = plain_result("pending", "");
  b.review = plain_result("pending", "");
  b.notice = "等待用户审批";
  b.approvalMode = mode;
  return b;
}

void mark_stale(CheckResult& result) {
  if (!result.revision) return;
  result = plain_result("stale", "工作树改动已使结果失效，请重新执行");
}

void clear_pending_writes(EngineeringTab& tab) {
  tab.pending_writes.clear();
}

namespace {

void cancel_running(EngineeringBatch& b) {
  if (b.running_check) b.running_check->store(true);
}

std::string_view mode_text(EngineeringMode m) {
  return m == EngineeringMode::ENG ? "ENG" : "LITE";
}

std::string displayed_mode(const EngineeringBatch& b) {
  return b.verifying ? "VERIFY" : std::string(mode_text(b.approvalMode));
}

}  // namespace

void register_tab(Engineering& e, const std::string& tab_id, const fs::path& root, const std::string& hook_token) {
  {
    std::lock_guard lock(e.mu);
    if (auto it = e.tabs.find(tab_id); it != e.tabs.end()) {
      if (it->second.batch) cancel_running(*it->second.batch);
      e.tabs.erase(it);
    }
    EngineeringTab tab;
    tab.tab_id = tab_id;
    tab.root = root;
    tab.hook_token = hook_token;
    e.tabs.emplace(tab_id, std::move(tab));
  }
  emit_state(e, tab_id);
}

bool forget_tab(Engineering& e, const std::string& tab_id, const std::optional<std::string>& hook_token) {
  std::lock_guard lock(e.mu);
  auto it = e.tabs.find(tab_id);
  if (it == e.tabs.end()) return false;
  if (hook_token && it->second.hook_token != *hook_token) return false;
  if (it->second.batch) cancel_running(*it->second.batch);
  e.tabs.erase(it);
  return true;
}

bool cancel_continuation(Engineering& e, const std::string& tab_id) {
  std::lock_guard lock(e.mu);
  auto it = e.tabs.find(tab_id);
  if (it == e.tabs.end() || !it->second.batch) return false;
  auto& b = *it->second.batch;
  b.continuation_armed = false;
  b.continuation_spent = true;
  b.notice = "已取消本轮续跑";
  cancel_running(b);
  return true;
}

bool has_tab(Engineering& e, const std::string& tab_id) {
  std::lock_guard lock(e.mu);
  return e.tabs.contains(tab_id);
}

std::optional<fs::path> find_tab_by_token(Engineering& e, const std::string& tab_id, const std::string& token) {
  std::lock_guard lock(e.mu);
  auto it = e.tabs.find(tab_id);
  if (it == e.tabs.end() || !hooks::tokens_equal(token, it->second.hook_token)) return std::nullopt;
  return it->second.root;
}

json::Json view_of(const EngineeringTab& tab) {
  json::Json v = json::Json::object();
  v["tabId"] = tab.tab_id;
  v["root"] = tab.root.string();
  v["conversation"] = tab.conversation;
  v["hookSeen"] = tab.hookSeen;
  v["coverage"] = std::string(kCoverage);
  const EngineeringBatch* b = tab.batch ? &*tab.batch : nullptr;
  v["batchId"] = b ? json::Json(b->batchId) : json::Json(nullptr);
  codex::write_mode(v, b ? displayed_mode(*b) : std::string());
  codex::write_approval_mode(v, b ? std::optional(mode_text(b->approvalMode)) : std::nullopt);
  v["approved"] = b && b->approval.has_value();
  v["writeDenied"] = b && b->writeDenied;
  json::Json scope = json::Json::array();
  if (b && b->approval)
    for (const auto& entry : b->approval->scope) {
      fs::path rel = entry.path.lexically_relative(tab.root);
      std::string text = (rel.empty() || *rel.begin() == "..") ? entry.path.string() : rel.string();
      if (entry.is_dir) text += "/";
      scope.push_back(std::move(text));
    }
  v["scope"] = std::move(scope);
  v["notice"] = b ? b->notice : std::string();
  const CheckResult empty;
  v["verification"] = check_result_json(b ? b->verification : empty);
  v["review"] = check_result_json(b ? b->review : empty);
  v["running"] = b && b->running_check != nullptr;
  return v;
}

std::optional<json::Json> state_view(Engineering& e, const std::string& tab_id) {
  std::lock_guard lock(e.mu);
  auto it = e.tabs.find(tab_id);
  if (it == e.tabs.end()) return std::nullopt;
  return view_of(it->second);
}

json::Json serialize_mode(Engineering& e) {
  std::lock_guard lock(e.mu);
  json::Json out = json::Json::object();
  for (const auto& [id, tab] : e.tabs) {
    if (!tab.batch) continue;
    const auto& b = *tab.batch;
    out[id] = {{"mode", displayed_mode(b)},
               {"approved", b.approval.has_value()},
               {"hookSeen", tab.hookSeen && !tab.conversation.empty()},
               {"writeDenied", b.writeDenied},
               {"verification", b.verification.status},
               {"review", b.review.status}};
  }
  return out;
}

void emit_state(Engineering& e, const std::string& tab_id) {
  std::lock_guard emit_lock(e.emit_mu);
  const std::optional<json::Json> view = state_view(e, tab_id);
  if (view && (*view)["batchId"].is_string() && (*view)["approved"].get<bool>() && !(*view)["running"].get<bool>() &&
      e.services.submit_candidates)
    e.services.submit_candidates((*view)["root"].get<std::string>(), (*view)["batchId"].get<std::string>(),
                                 (*view)["verification"]["status"].get<std::string>(),
                                 (*view)["review"]["status"].get<std::string>(),
                                 !(*view)["review"]["findings"].empty());
  if (e.services.emit)
    e.services.emit("engineering-state", {{"tabId", tab_id}, {"snapshot", view ? *view : json::Json(nullptr)}});
  if (e.services.broadcast) e.services.broadcast({{"type", "engineering"}, {"engineering", serialize_mode(e)}});
}

}  // namespace kovra::engineering
