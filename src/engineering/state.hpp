// Engineering mode's memory: one entry per registered agy tab, the batch it
// works on, the view the window and the phones see, and the announcement of
// a change. Two locks: the emit lock before the tab-table lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "engineering/checks.hpp"

namespace kovra::engineering {

enum class EngineeringMode : uint8_t { ENG, LITE };
constexpr auto json_values(EngineeringMode) {
  return std::array{std::pair{EngineeringMode::ENG, std::string_view("ENG")},
                    std::pair{EngineeringMode::LITE, std::string_view("LITE")}};
}

}  // namespace kovra::engineering

// The mode as an argument: its name, or a one-key object naming it.
template <>
struct kovra::json::Codec<kovra::engineering::EngineeringMode> {
  static Result<kovra::engineering::EngineeringMode> read(const Node& n, const Context& c) {
    if (n.is_object() && n.members.size() == 1) {
      Node name;
      name.kind = Node::Kind::String;
      name.text = n.members.front().first;
      return read(name, c);
    }
    if (!n.is_string()) return fail(invalid_type(n, "enum EngineeringMode"));
    for (const auto& [e, text] : json_values(kovra::engineering::EngineeringMode{}))
      if (text == n.text) return e;
    return fail(unknown_variant(n.text, {"ENG", "LITE"}));
  }
  static Json write(kovra::engineering::EngineeringMode v, const Context&) {
    return v == kovra::engineering::EngineeringMode::ENG ? "ENG" : "LITE";
  }
};

namespace kovra::engineering {

struct BatchApproval {
  std::string plan;
  std::vector<ScopeEntry> scope;
  std::vector<std::vector<std::string>> commands;
};

struct EngineeringBatch {
  std::string batchId;
  CheckResult verification;
  CheckResult review;
  std::string notice;
  std::optional<BatchApproval> approval;
  std::shared_ptr<std::atomic<bool>> running_check;
  EngineeringMode approvalMode = EngineeringMode::ENG;
  bool verifying = false;
  bool continuation_armed = false;
  bool continuation_spent = false;
  bool writeDenied = false;
};

struct EngineeringTab {
  std::string tab_id;
  std::filesystem::path root;
  std::string hook_token;
  std::string conversation;
  std::optional<EngineeringBatch> batch;
  std::set<std::string> pending_writes;
  bool hookSeen = false;
};

// What an announcement reaches; start-up fills these, tests their own.
struct EngineeringServices {
  // Sends an event to the windows.
  std::function<void(std::string_view event, const json::Json& payload)> emit;
  // Sends one message to the connected phones.
  std::function<void(const json::Json& message)> broadcast;
  // The lesson-candidate worker: (root, batch id, verification, review, has findings).
  std::function<void(const std::string&, const std::string&, const std::string&, const std::string&, bool)>
      submit_candidates;
  // Starts work off the calling thread (the batch check task).
  std::function<void(std::function<void()>)> spawn;
  // The settings of a headless run, taken when a check is queued.
  std::function<agy_headless::RunSettings()> snapshot_settings;
};

class Engineering {
 public:
  std::mutex emit_mu;
  std::mutex mu;  // the tab table
  std::map<std::string, EngineeringTab> tabs;
  EngineeringServices services;
};

inline constexpr std::string_view kCoverage =
    "门禁仅检查此桌面会话 agy 的 write_file / edit_file。Hook "
    "未启用、超时或故障可能放行。命令、MCP、外部进程和其他写入入口未受此门禁约束。agy "
    "原生审批和沙箱仍生效。";

EngineeringBatch new_batch(EngineeringMode mode);
void mark_stale(CheckResult& result);
void clear_pending_writes(EngineeringTab& tab);

void register_tab(Engineering& e, const std::string& tab_id, const std::filesystem::path& root,
                  const std::string& hook_token);
bool forget_tab(Engineering& e, const std::string& tab_id, const std::optional<std::string>& hook_token);
bool cancel_continuation(Engineering& e, const std::string& tab_id);
bool has_tab(Engineering& e, const std::string& tab_id);
// The tab's work folder when `token` is its hook token (constant-time; empty never matches).
std::optional<std::filesystem::path> find_tab_by_token(Engineering& e, const std::string& tab_id,
                                                       const std::string& token);

// The view of one tab; the caller holds the tab-table lock.
json::Json view_of(const EngineeringTab& tab);
std::optional<json::Json> state_view(Engineering& e, const std::string& tab_id);
json::Json serialize_mode(Engineering& e);
void emit_state(Engineering& e, const std::string& tab_id);

// --- the hook gate ---------------------------------------------------------------

struct GateOutcome {
  std::optional<json::Json> decision;
  bool changed = false;
};

GateOutcome engineering_hook_gate(Engineering& e, const std::string& tab_id, const std::string& token,
                                  const std::string& event_name, const json::Json& event);

// --- the commands ------------------------------------------------------------------

Status engineering_begin(Engineering& e, const std::string& tab_id, EngineeringMode mode);
// `unacknowledged`: the messages of the dangerous items of these paths and
// commands that the user has not acknowledged; any refuses the approval.
Status engineering_approve(Engineering& e, const std::string& tab_id, const std::string& batch_id,
                           const std::string& plan, const std::vector<std::string>& paths,
                           const std::vector<std::vector<std::string>>& commands,
                           const std::vector<std::string>& unacknowledged = {});
Status engineering_resume(Engineering& e, const std::string& tab_id, const std::string& batch_id);
// Starts the batch check task through the services; `prepare` may adjust the
// job (tests shorten its limits).
Status engineering_run(Engineering& e, const std::string& tab_id, const std::string& batch_id, bool review,
                       const std::function<void(CheckJob&)>& prepare = {});
void engineering_cancel(Engineering& e, const std::string& tab_id);
Result<json::Json> engineering_handoff(Engineering& e, const std::string& tab_id, const std::string& batch_id);

namespace checks {
// Runs the job and stores its result in the batch, when the batch is still the job's.
void check_status(Engineering& e, const CheckJob& job);
// One pass of the stale-result test.
void run_checks_task(Engineering& e);
}  // namespace checks

}  // namespace kovra::engineering
