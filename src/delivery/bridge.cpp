/*
 * Answers JSON requests made from a terminal tab to list, cancel or propose delivery tasks.
 * serve_bridge_route installs the callbacks; a request then passes through
 * delivery_bridge_request, which checks the token and bounds the body, to delivery_bridge_handle,
 * which checks session and project and picks the action. A proposal is only stored and announced
 * here, and its reply tells the caller to wait for the user's confirmation. Proposals live in the
 * shared Delivery state and are touched only under its mutex; the notice times have a mutex of
 * their own.
 */
#include "delivery/bridge.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "agent_state.hpp"
#include "app/app_state.hpp"
#include "app/paths.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "delivery/proposals.hpp"
#include "delivery/service.hpp"
#include "delivery/session.hpp"
#include "delivery/store.hpp"
#include "delivery/validate.hpp"
#include "engineering/state.hpp"
#include "git/roots.hpp"
#include "hooks/notify.hpp"

namespace kovra::delivery {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kProjectProposalCap = 8;
constexpr std::size_t kRecentTaskCount = 5;
constexpr std::size_t kSessionModelLimit = 128;
constexpr auto kNoticeInterval = std::chrono::seconds(60);

// Normalised project path → when its last proposal notice was raised.
struct NoticeTimes {
  std::mutex mu;
  std::map<std::string, Clock::time_point> shown;
};

NoticeTimes& proposal_notice_times() {
  static NoticeTimes times;
  return times;
}

// The text up to the first line feed, one trailing carriage return removed.
std::string first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

// Yields nothing when the model is unknown, longer than 128 bytes or holds control characters. The
// proposal then goes ahead without a session model instead of failing.
std::optional<std::string> session_model_of(app::App& app, const std::string& tab_id) {
  auto* store = app.try_state<agent_state::AgentStateStore>();
  if (!store) return std::nullopt;
  auto model = store->tab_model(tab_id);
  if (!model || model->size() > kSessionModelLimit || core::has_control_character(*model)) return std::nullopt;
  return model;
}

// Both sides are normalised, so paths that differ only in their separators count as one project.
bool same_project(std::string_view a, std::string_view b) {
  return app::normalize_path_separators(a) == app::normalize_path_separators(b);
}

BridgeReply status_action(Delivery& state, const std::string& project) {
  // The tasks are fetched before the lock is taken, so the proposals are not blocked meanwhile.
  auto tasks = recent_tasks(project);
  if (!tasks) return delivery_error_reply(500, tasks.error());
  std::size_t pending = 0;
  {
    std::lock_guard lock(state.proposals.mu);
    // Pruning comes first so that expired proposals are not counted as pending.
    prune_expired_proposals(state.proposals.items);
    pending = static_cast<std::size_t>(std::count_if(
        state.proposals.items.begin(), state.proposals.items.end(),
        [&](const DeliveryProposal& p) { return same_project(p.projectPath, project); }));
  }
  json::Json recent = json::Json::array();
  for (const Task& t : *tasks) {
    json::Json entry = json::Json::object();
    entry["taskId"] = t.id;
    entry["stage"] = t.stage;
    entry["detail"] = first_line(t.detail);
    entry["goal"] = first_line(t.goal);
    entry["commit"] = t.commit ? json::Json(*t.commit) : json::Json(nullptr);
    recent.push_back(std::move(entry));
  }
  json::Json out = json::Json::object();
  out["pendingProposals"] = pending;
  out["recentTasks"] = std::move(recent);
  return {200, std::move(out)};
}

BridgeReply cancel_action(Delivery& state, const std::string& project, const json::Node& body) {
  const json::Node* id_node = body.find("taskId");
  // A missing or non-string taskId becomes an empty id and goes through the same lookup as any
  // other.
  const std::string id = id_node && id_node->is_string() ? id_node->text : std::string();
  auto tasks = recent_tasks(project);
  if (!tasks) return delivery_error_reply(500, tasks.error());
  // Only ids among this project's recent tasks get further, which keeps a session from cancelling
  // a task of another project through this route.
  if (std::none_of(tasks->begin(), tasks->end(), [&](const Task& t) { return t.id == id; }))
    return delivery_error_reply(404, "该项目最近没有这个任务");
  if (!cancel_running(state, id)) return delivery_error_reply(409, "此任务当前未运行");
  return {200, json::Json{{"status", "canceling"}}};
}

void notify_proposal(app::App& app, const std::string& project) {
  {
    auto& times = proposal_notice_times();
    const auto now = Clock::now();
    std::lock_guard lock(times.mu);
    auto [it, fresh] = times.shown.try_emplace(app::normalize_path_separators(project), now);
    if (!fresh) {
      // The stored time is left alone when a notice is held back, so the interval runs from the
      // last one let through: after a notice at 0 s, one at 30 s is dropped and one at 65 s is
      // shown.
      if (now - it->second < kNoticeInterval) return;
      it->second = now;
    }
  }
  // The file name is empty when the path ends in a separator, hence the fallback title. By now the
  // lock on the times has been released.
  const std::string name = core::utf8_lossy(fs::path(project).filename().string());
  hooks::send_notification(app, true, fmt::format("{} - 有待确认的自动任务", name.empty() ? "KOVRA" : name),
                           "agy 提交了任务提议，请在 KOVRA 自动任务面板核对并确认");
}

BridgeReply propose_action(app::App& app, Delivery& state, const std::string& tab_id, std::uint64_t gen,
                           const std::string& project, const fs::path& work, const json::Node& body) {
  const json::Node* goal = body.find("goal");
  Request request;
  request.goal = goal && goal->is_string() ? goal->text : std::string();
  auto scope = string_array_field(body, "scope");
  if (!scope) return delivery_error_reply(422, scope.error());
  auto commands = parse_command_lists(body.find("commands"));
  if (!commands) return delivery_error_reply(422, commands.error());
  auto acceptance = string_array_field(body, "acceptance");
  if (!acceptance) return delivery_error_reply(422, acceptance.error());
  request.scope = std::move(*scope);
  request.commands = std::move(*commands);
  request.acceptance = std::move(*acceptance);
  // Set here for every proposal; the request body has no say in it.
  request.autoCommit = true;
  request.sessionModel = session_model_of(app, tab_id);

  // Everything that can refuse the request happens before the shared list is touched, so a failed
  // proposal leaves the tab's earlier one in place.
  if (auto valid = validate_delivery_request(request, work); !valid) return delivery_error_reply(422, valid.error());
  auto base = check_base_commit(work, std::nullopt);
  if (!base) return delivery_error_reply(422, base.error());

  DeliveryProposal proposal;
  proposal.id = core::random_uuid();
  proposal.tab_id = tab_id;
  proposal.gen = gen;
  proposal.projectPath = project;
  proposal.sourcePath = work;
  proposal.request = std::move(request);
  proposal.base = std::move(*base);
  proposal.created = Clock::now();
  proposal.createdMs = core::now_ms();
  // Copied now because `proposal` is moved into the list, while the event and the reply still need
  // the id.
  const std::string id = proposal.id;
  {
    std::lock_guard lock(state.proposals.mu);
    auto& items = state.proposals.items;
    prune_expired_proposals(items);
    // A tab holds at most one proposal, so a new one replaces its predecessor. Doing this before
    // the cap is checked spares other tabs' proposals from making way needlessly.
    std::erase_if(items, [&](const DeliveryProposal& p) { return p.tab_id == tab_id; });
    const auto ours = [&](const DeliveryProposal& p) { return same_project(p.projectPath, project); };
    // Makes room for the new entry: with 8 held for the project, the first in the list goes,
    // leaving 7 before the append. New entries are added at the back, so the front one is the
    // oldest added here.
    while (static_cast<std::size_t>(std::count_if(items.begin(), items.end(), ours)) >= kProjectProposalCap)
      items.erase(std::find_if(items.begin(), items.end(), ours));
    items.push_back(std::move(proposal));
  }
  (void)app.emit("delivery-proposal", json::Json{{"projectPath", project}, {"proposalId", id}});
  // Called outside the proposals lock, so sending the notification cannot hold up other users of
  // the list.
  notify_proposal(app, project);

  json::Json out = json::Json::object();
  out["proposalId"] = id;
  out["status"] = "pending_confirmation";
  out["message"] = "提议已提交，等待用户在 KOVRA 自动任务面板确认。你不能自行启动，请告知用户去确认。";
  out["validForMinutes"] = 30;
  return {200, std::move(out)};
}

// One lookup both proves the token and gives the tab's work folder. Absent engineering state looks
// the same to callers as an unknown tab.
std::optional<fs::path> work_folder_of(app::App& app, const std::string& tab_id, const std::string& token) {
  auto* engineering = app.try_state<engineering::Engineering>();
  if (!engineering) return std::nullopt;
  return engineering::find_tab_by_token(*engineering, tab_id, token);
}

}  // namespace

BridgeReply delivery_error_reply(std::uint16_t status, std::string_view message) {
  return {status, json::Json{{"error", std::string(message)}}};
}

bool bridge_token_matches(app::App& app, const std::string& tab_id, const std::string& token) {
  return work_folder_of(app, tab_id, token).has_value();
}

Result<std::vector<std::string>> string_array_field(const json::Node& body, std::string_view key) {
  const json::Node* value = body.find(key);
  std::vector<std::string> out;
  // An absent or null field counts as an empty list, whereas a single element that is not a string
  // refuses the whole field.
  if (!value || value->is_null()) return out;
  const auto refusal = [&] { return fail(fmt::format("{} 必须是字符串数组", key)); };
  if (!value->is_array()) return refusal();
  for (const json::Node& item : value->items) {
    if (!item.is_string()) return refusal();
    out.push_back(item.text);
  }
  return out;
}

Result<std::vector<Command>> parse_command_lists(const json::Node* value) {
  constexpr const char* kNotLists = "commands 必须是参数数组的数组";
  // Unlike the string array fields, `commands` has to be present. Empty outer or inner lists pass
  // this step, which checks only the shape.
  if (!value || !value->is_array()) return fail(kNotLists);
  std::vector<Command> out;
  for (const json::Node& command : value->items) {
    if (!command.is_array()) return fail(kNotLists);
    Command args;
    for (const json::Node& arg : command.items) {
      if (!arg.is_string()) return fail("命令参数必须是字符串");
      args.push_back(arg.text);
    }
    out.push_back(std::move(args));
  }
  return out;
}

Result<std::vector<Task>> recent_tasks(const std::string& project) {
  auto list = KOVRA_TRY(delivery_store_list(project));
  std::vector<Task> out;
  for (auto& record : list.records) {
    // Keeps the first five records in the order the store lists them; a store error is passed on
    // by KOVRA_TRY above.
    if (out.size() == kRecentTaskCount) break;
    out.push_back(std::move(record.task));
  }
  return out;
}

BridgeReply delivery_bridge_handle(app::App& app, const std::string& tab_id, std::uint64_t gen,
                                   const std::string& token, const BridgeBody& body) {
  auto* state = app.try_state<Delivery>();
  const auto work = work_folder_of(app, tab_id, token);
  if (!state || !work) return delivery_error_reply(401, kBridgeUnknownTab);
  // The generation number tells this session from a later one in the same tab, so a request from a
  // replaced session is turned away even though its token matched.
  if (!session_is_live(*state, tab_id, gen)) return delivery_error_reply(409, "终端会话已结束或已被替换");

  // Tasks and proposals are filed under the main project, so sessions in different worktrees of it
  // share one list and one cap.
  const std::string project = core::utf8_lossy(git::main_project_of_worktree(*work).string());
  auto* config = app.try_state<app::AppState>();
  // Enabling either the main project or the work folder itself is enough.
  if (!config || (!session_delivery_enabled(*config, project) &&
                  !session_delivery_enabled(*config, core::utf8_lossy(work->string()))))
    return delivery_error_reply(403, "此项目没有启用会话内自动任务，请在 KOVRA 自动任务面板中开启");

  // Size is tested before completeness, so a body cut off for being too large gets 413 and not the
  // 400 for bad JSON.
  if (body.oversized || body.bytes.size() > kBridgeBodyLimit) return delivery_error_reply(413, "请求体过大");
  // A body that did not arrive whole is refused without parsing, even if the part received happens
  // to be valid JSON.
  auto parsed = body.complete ? json::parse(body.bytes) : fail("incomplete body");
  if (!parsed) return delivery_error_reply(400, "请求体不是有效 JSON");
  const json::Node* action = parsed->is_object() ? parsed->find("action") : nullptr;
  const std::string name = action && action->is_string() ? action->text : std::string();
  if (name == "status") return status_action(*state, project);
  if (name == "cancel") return cancel_action(*state, project, *parsed);
  if (name == "propose") return propose_action(app, *state, tab_id, gen, project, *work, *parsed);
  return delivery_error_reply(400, "未知操作");
}

void delivery_bridge_request(app::App& app, platform::loopback_http::Exchange& exchange, const std::string& tab_id,
                             const std::string& token, std::uint64_t gen) {
  BridgeReply reply;
  if (!bridge_token_matches(app, tab_id, token)) {
    reply = delivery_error_reply(401, kBridgeUnknownTab);
  } else {
    const auto& request = exchange.request;
    // One byte beyond the limit is kept, enough for the handler's own size test to notice an
    // oversized body without being handed all of it.
    BridgeBody body{std::string_view(request.body).substr(0, kBridgeBodyLimit + 1), request.body_complete, false};
    // A body refused unread for its declared length is as large as declared.
    const auto declared = core::parse_unsigned<std::uint64_t>(request.header("Content-Length").value_or(""));
    // Any one of three signs is enough: the server stopped at its limit, the received bytes exceed
    // ours, or the declared length does. A missing or malformed Content-Length simply does not
    // count.
    body.oversized = request.body_over_limit || request.body.size() > kBridgeBodyLimit ||
                     (declared && *declared > kBridgeBodyLimit);
    reply = delivery_bridge_handle(app, tab_id, gen, token, body);
  }
  exchange.responder.send({reply.status, {{"Content-Type", "application/json"}}, json::dump_compact(reply.value)});
}

void serve_bridge_route(app::App& app, hooks::StatusServices& services) {
  // Both callbacks hold `app` by reference, so it must outlive `services` or any copy of them.
  services.tab_token_matches = [&app](const std::string& tab, const std::string& token) {
    return bridge_token_matches(app, tab, token);
  };
  services.delivery_bridge = [&app](platform::loopback_http::Exchange& ex, const std::string& tab,
                                    const std::string& token, std::uint64_t gen) {
    delivery_bridge_request(app, ex, tab, token, gen);
  };
}

}  // namespace kovra::delivery
