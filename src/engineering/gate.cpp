// The hook gate: binds a tab to its conversation and lets write_file and
// edit_file through only inside the approved scope of an approved batch.
#include <fmt/format.h>

#include "app/path_guard.hpp"
#include "engineering/state.hpp"
#include "hooks/services.hpp"

namespace kovra::engineering {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kContinueReason =
    "本批次仍需编排者验收。请只汇报实际改动和待执行的验收项，提醒用户在栏头点击 "
    "VERIFY，不要代替用户批准、重复实施或宣称验收通过。";

// Null stands for both a missing key and a value that is no object, so callers can descend through
// malformed events. The pointer leads into v and lives no longer than it.
const json::Json* member(const json::Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::optional<std::string> string_at(const json::Json& v, std::string_view key) {
  const json::Json* m = member(v, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// An absent or wrongly typed value is nullopt and not false; stop_steps relies on that difference.
std::optional<bool> bool_at(const json::Json& v, std::string_view key) {
  const json::Json* m = member(v, key);
  if (!m || !m->is_boolean()) return std::nullopt;
  return m->get<bool>();
}

// Component prefix: `inner` is `outer` or lies inside it.
bool lies_inside(const fs::path& outer, const fs::path& inner) {
  // Comparing whole components keeps "/w/app2" out of "/w/app", which a plain string prefix would
  // let in.
  auto o = outer.begin(), i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    // A path such as "/w/src/" ends in an empty component. Compared with "a.c" it would wrongly
    // put "/w/src/a.c" outside.
    if (o->empty() && std::next(o) == outer.end()) break;  // a trailing separator
    if (i == inner.end() || *o != *i) return false;
  }
  return true;
}

// The cwd in the form root has: absolute, normal, links resolved where they exist.
std::optional<fs::path> canonical_cwd(const std::string& cwd) {
  if (cwd.empty()) return std::nullopt;
  std::error_code ec;
  fs::path abs = fs::absolute(cwd, ec);
  if (ec) return std::nullopt;
  fs::path canonical = fs::weakly_canonical(abs, ec);
  return ec ? abs.lexically_normal() : canonical;
}

json::Json deny(std::string_view reason) {
  return {{"decision", "deny"}, {"reason", std::string(reason)}};
}

// Records the refusal in the batch as well as in the reply, so that the window can show the same
// reason. The true reports changed state.
GateOutcome denied(EngineeringBatch& b, std::string_view reason) {
  b.writeDenied = true;
  b.notice = std::string(reason);
  return {deny(reason), true};
}

// Each check that fails returns a refusal; the tab is touched as a permitted write only after the
// last one has passed. A call ID is required because PostToolUse finds the pending write by it.
GateOutcome write_check(EngineeringTab& tab, EngineeringBatch& b, const json::Json& event, const fs::path& cwd,
                        const std::string& call_id) {
  if (!b.approval) return denied(b, "请先在工程模式审批本批次");
  if (b.verifying) return denied(b, "VERIFY 阶段暂停受支持的源码写入，请先恢复实施");
  const json::Json* call = member(event, "toolCall");
  const json::Json* args = call ? member(*call, "args") : nullptr;
  const auto target_text = args ? string_at(*args, "TargetFile") : std::nullopt;
  if (!target_text || target_text->empty()) return denied(b, "无法解析此写入工具的 TargetFile");
  if (call_id.empty()) return denied(b, "写入 Hook 缺少调用 ID");
  // A relative target counts from the hook's cwd, not from the root: "a.c" with cwd /w/src means
  // /w/src/a.c.
  const fs::path target = fs::path(*target_text).is_absolute() ? fs::path(*target_text) : cwd / *target_text;
  auto guarded = app::workdir_path_guard(tab.root, target);
  if (!guarded) return denied(b, "写入路径越界或无法安全定位");
  const auto& scope = b.approval->scope;
  // A file entry must match exactly, a folder entry also covers what lies below it.
  const bool inside = std::any_of(scope.begin(), scope.end(), [&](const ScopeEntry& s) {
    return s.path.lexically_normal() == guarded->lexically_normal() || (s.is_dir && lies_inside(s.path, *guarded));
  });
  if (!inside) return denied(b, "目标文件超出已批准范围");
  // The pending entry blocks VERIFY until the write is reported back or cleared. Results turn
  // stale already at permission, since the file may change from this moment on.
  tab.pending_writes.insert(call_id);
  mark_stale(b.verification);
  mark_stale(b.review);
  b.continuation_armed = true;
  b.writeDenied = false;
  b.notice = "受支持的写入已通过工程范围检查";
  return {std::nullopt, true};
}

// Answers the end of an agent turn: at most a single reminder to wait for VERIFY, otherwise the
// cleanup after a cancel or an idle stop.
GateOutcome stop_steps(EngineeringTab& tab, EngineeringBatch& b, const json::Json& event, bool changed) {
  const auto reason = string_at(event, "terminationReason");
  const bool cancelled = reason == "USER_CANCELED";
  const auto idle = bool_at(event, "fullyIdle");
  const json::Json* num = member(event, "executionNum");
  const bool first = num && num->is_number_integer() && num->get<int64_t>() == 0;
  const auto active = bool_at(event, "continuationActive");
  // Missing fields count against the reminder: idle must be present and true, continuationActive
  // present and false, and executionNum the integer 0.
  if (b.continuation_armed && !b.continuation_spent && reason == "NO_TOOL_CALL" && idle == true && first && active &&
      !*active) {
    // Marked as spent before replying, so the Stop that ends the continued turn does not trigger
    // another continuation.
    b.continuation_spent = true;
    b.notice = "已提醒收尾，等待编排者运行 VERIFY";
    return {json::Json{{"decision", "continue"}, {"reason", std::string(kContinueReason)}}, true};
  }
  if (cancelled) {
    b.continuation_armed = false;
    b.continuation_spent = true;
    // This only asks the check to stop; check_status stores the canceled result and frees the tab.
    if (b.running_check) b.running_check->store(true);
    b.notice = "agy 已取消，本轮不会续跑";
  }
  // An idle or cancelled agent will not report its open writes any more, and leftovers would keep
  // the tab busy. With fullyIdle absent, only a cancel clears them.
  if (idle ? (*idle || cancelled) : cancelled) clear_pending_writes(tab);
  return {std::nullopt, changed || cancelled};
}

}  // namespace

GateOutcome engineering_hook_gate(Engineering& e, const std::string& tab_id, const std::string& token,
                                  const std::string& event_name, const json::Json& event) {
  std::lock_guard lock(e.mu);
  // 1. Only the session that registered the tab.
  auto it = e.tabs.find(tab_id);
  // An unknown tab and a wrong token get the same empty outcome, and neither changes any state.
  if (it == e.tabs.end() || !hooks::tokens_equal(token, it->second.hook_token)) return {};
  EngineeringTab& tab = it->second;
  // 2.
  bool changed = !tab.hookSeen;
  tab.hookSeen = true;
  // 3, 4. The session identity.
  const std::string conversation = string_at(event, "conversationId").value_or("");
  const auto cwd = canonical_cwd(string_at(event, "cwd").value_or(""));
  const json::Json* call = member(event, "toolCall");
  const auto tool = call ? string_at(*call, "name") : std::nullopt;
  const bool is_write = tool == "write_file" || tool == "edit_file";
  const std::string call_id = call ? string_at(*call, "id").value_or("") : std::string();
  // Requires a conversation ID and a cwd at or below the root; until then nothing is bound to the
  // tab.
  const bool confirmed = !conversation.empty() && cwd && lies_inside(tab.root, *cwd);
  // 5.
  if (!confirmed) {
    if (event_name == "PreToolUse" && is_write && tab.batch)
      return denied(*tab.batch, "无法确认 Hook 的会话或工作目录");
    return {std::nullopt, changed};
  }
  // 6. A new conversation replaces an old one's batch.
  if (conversation != tab.conversation) {
    // The first conversation, "" to "c1", keeps a batch begun earlier. A change from "c1" to "c2"
    // stops the running check and starts a new batch in the same mode, so an approval does not
    // carry over.
    if (!tab.conversation.empty()) {
      if (tab.batch) {
        if (tab.batch->running_check) tab.batch->running_check->store(true);
        tab.batch = new_batch(tab.batch->approvalMode);
      }
      clear_pending_writes(tab);
    }
    tab.conversation = conversation;
    changed = true;
  }
  // 7.
  if (event_name == "PostToolUse" && is_write) tab.pending_writes.erase(call_id);
  // 8, 9.
  if (!tab.batch) return {std::nullopt, changed};
  EngineeringBatch& b = *tab.batch;
  if (event_name == "Stop") return stop_steps(tab, b, event, changed);
  if (event_name == "PreToolUse" && is_write) return write_check(tab, b, event, *cwd, call_id);
  if (event_name == "PostToolUse" && is_write) {
    // The pending entry was already erased above, so a failed write does not leave the tab busy;
    // only the notice changes.
    if (auto error = string_at(event, "error"); error && !error->empty())
      b.notice = "写入工具报告失败，请检查 agy 输出";
    return {std::nullopt, true};
  }
  return {std::nullopt, changed};
}

}  // namespace kovra::engineering
