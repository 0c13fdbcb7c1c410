#include "account_switch/begin.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "account_switch/snapshot.hpp"
#include "account_switch/texts.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"

namespace kovra::account_switch {

namespace {

constexpr uint64_t kCliStatusTrustMs = 60000;

constexpr std::string_view kNeedTarget = "切换并接续必须先指定目标邮箱。";
constexpr std::string_view kNeedSource = "切换并接续当前任务需要指定来源会话。";
constexpr std::string_view kNeedSessionId =
    "当前会话尚未生成会话记录，无法恢复历史；请先发送首条消息或改用「切换本机登录」。";

std::string invalid_length(size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

struct StageChoice {
  SwitchStage stage;
  std::string detail;
};

StageChoice choose_stage(SwitchMode mode, bool reused, const std::string& email, size_t affected, bool source_runs) {
  if (mode == SwitchMode::Handoff) {
    if (reused && source_runs)
      return {SwitchStage::AwaitingExits,
              fmt::format("当前有效登录 {} 可直接复用（无需退出其他会话），请先在原会话执行 /exit 结束后自动恢复。", email)};
    if (reused)
      return {SwitchStage::Resuming,
              fmt::format("当前有效登录 {} 已核验匹配，跳过换登并直接恢复原会话，核验通过后恢复队列。", email)};
    if (affected > 0)
      return {SwitchStage::AwaitingExits,
              fmt::format("等待 {} 个受共享登录影响的本机 agy 会话退出，期间待发队列已暂停。", affected)};
    return {SwitchStage::AwaitingLogin, std::string(kAllExitedText)};
  }
  if (reused)
    return {SwitchStage::Completed,
            fmt::format("当前本机已登录 {}（已核验），可直接复用该登录启动后续会话，无需中断现有任务。", email)};
  if (affected > 0)
    return {SwitchStage::AwaitingExits,
            fmt::format("等待 {} 个受共享登录影响的本机 agy 会话退出后，再打开官方换登终端。", affected)};
  return {SwitchStage::AwaitingLogin, "当前没有运行中的本机 agy 会话，请打开官方换登终端完成登录。"};
}

Result<AccountSwitchBeginReq> read_begin_array(const json::Node& node) {
  constexpr std::string_view kExpected = "struct AccountSwitchBeginReq with 4 elements";
  const auto& items = node.items;
  if (items.empty()) return fail(invalid_length(0, kExpected));
  if (items.size() > 4) return fail(invalid_length(items.size(), "fewer elements in array"));
  AccountSwitchBeginReq req;
  req.mode = KOVRA_TRY(read_begin_mode(items[0], {}));
  if (items.size() > 1) req.targetAccount = KOVRA_TRY(json::read<std::string>(items[1]));
  if (items.size() > 2) req.forceRelogin = KOVRA_TRY(json::read<bool>(items[2]));
  if (items.size() > 3) req.source = KOVRA_TRY(read_begin_source(items[3], {}));
  return req;
}

}  // namespace

// --- the request -------------------------------------------------------------

Result<SwitchQueueItem> read_queue_item(const json::Node& node) {
  if (!node.is_array()) return json::read<SwitchQueueItem>(node);
  const auto& items = node.items;
  if (items.empty()) return fail(invalid_length(0, "struct SwitchQueueItem with 2 elements"));
  if (items.size() > 2) return fail(invalid_length(items.size(), "fewer elements in array"));
  SwitchQueueItem item;
  item.text = KOVRA_TRY(json::read<std::string>(items[0]));
  if (items.size() > 1) item.sendAt = KOVRA_TRY(json::read<std::optional<uint64_t>>(items[1]));
  return item;
}

Result<AccountSwitchSource> read_request_source(const json::Node& node) {
  if (!node.is_object()) return fail(json::invalid_type(node, AccountSwitchSource::json_name));
  // Queued items given as pairs are read here and handed on as objects, so
  // the record reader keeps its key rules (duplicates, missing fields).
  json::Node copy = node;
  for (auto& [key, value] : copy.members) {
    if (key != "queuedItems" || !value.is_array()) continue;
    for (json::Node& item : value.items) {
      if (!item.is_array()) continue;
      const SwitchQueueItem read = KOVRA_TRY(read_queue_item(item));
      json::Node object;
      object.kind = json::Node::Kind::Object;
      json::Node text;
      text.kind = json::Node::Kind::String;
      text.text = read.text;
      object.members.emplace_back("text", std::move(text));
      if (read.sendAt) {
        json::Node at;
        at.kind = json::Node::Kind::Uint;
        at.uint_value = *read.sendAt;
        object.members.emplace_back("sendAt", std::move(at));
      }
      item = std::move(object);
    }
  }
  return json::read<AccountSwitchSource>(copy);
}

Result<SwitchMode> read_begin_mode(const json::Node& node, const json::Context&) {
  if (!node.is_object()) return json::read<SwitchMode>(node);
  // {"login_only": null}: a variant without content, named by its one key.
  if (node.members.size() != 1) return fail(json::invalid_value(node, "map with a single key"));
  const auto& [name, value] = node.members.front();
  json::Node tag;
  tag.kind = json::Node::Kind::String;
  tag.text = name;
  const SwitchMode mode = KOVRA_TRY(json::read<SwitchMode>(tag));
  if (!value.is_null()) return fail(json::invalid_type(value, "unit variant"));
  return mode;
}

Result<std::optional<AccountSwitchSource>> read_begin_source(const json::Node& node, const json::Context&) {
  if (node.is_null()) return std::optional<AccountSwitchSource>{};
  return std::optional<AccountSwitchSource>(KOVRA_TRY(read_request_source(node)));
}

Result<AccountSwitchBeginReq> read_begin_req(const json::Node& node) {
  if (node.is_array()) return read_begin_array(node);
  return json::read_record<AccountSwitchBeginReq>(node, {});
}

// --- the record creation step -------------------------------------------------

bool host_trusted(const HostAccount& host, uint64_t now) {
  if (!host.verifiedLive) return false;
  if (host.source != "cli_status") return true;
  const uint64_t age = now > host.observedAtMs ? now - host.observedAtMs : 0;
  return age <= kCliStatusTrustMs;
}

std::vector<std::string> affected_tabs(pty::SessionTable::Locked& table) {
  std::vector<std::string> tabs;
  for (const auto& [tab, session] : table.map())
    if (session.localAgy && !session.accountLogin) tabs.push_back(tab);
  std::sort(tabs.begin(), tabs.end());
  return tabs;
}

Result<json::Json> begin_switch(const AccountSwitchStore& store, AccountSwitchState& state,
                                const AccountSwitchBeginReq& req, const std::vector<std::string>& affected_tabs) {
  // One switch at a time.
  if (state.record && is_active(state.record->stage)) return snapshot(store, state);

  const std::string target(core::trim_unicode_space(req.targetAccount));
  const bool handoff = req.mode == SwitchMode::Handoff;
  std::optional<AccountSwitchSource> source;
  if (handoff) {
    if (target.empty()) return fail(std::string(kNeedTarget));
    if (!req.source) return fail(std::string(kNeedSource));
    if (core::trim_unicode_space(req.source->sessionId).empty()) return fail(std::string(kNeedSessionId));
    source = req.source;
  }

  // The account the source ran under is the store's knowledge, not the request's.
  std::optional<QueueRecovery> previous_recovery;
  if (source) {
    if (auto it = state.recoveries.find(source->tabId); it != state.recoveries.end()) previous_recovery = it->second;
    if (auto it = state.tabAccounts.find(source->tabId); it != state.tabAccounts.end())
      source->sourceAccount = it->second;
    else if (previous_recovery)
      source->sourceAccount = previous_recovery->source.sourceAccount;
    else
      source->sourceAccount.reset();
  }

  const uint64_t now = core::now_ms();
  const std::optional<HostAccount>& host = state.hostAccount;
  const bool reused = !req.forceRelogin && !target.empty() && host && host_trusted(*host, now) &&
                      same_email(host->email, target);
  const std::string email = host ? host->email : std::string();

  const bool source_runs =
      source && std::find(affected_tabs.begin(), affected_tabs.end(), source->tabId) != affected_tabs.end();
  StageChoice choice = choose_stage(req.mode, reused, email, affected_tabs.size(), source_runs);

  AccountSwitchRecord record;
  record.id = core::random_uuid();
  record.mode = req.mode;
  record.stage = choice.stage;
  record.targetAccount = target;
  record.forceRelogin = req.forceRelogin;
  record.reusedExistingLogin = reused;
  record.source = source;
  record.queuePaused = handoff;
  if (handoff && previous_recovery) record.priorPauseReason = previous_recovery->pauseReason;
  if (choice.stage == SwitchStage::Resuming) record.resumeTabId = source->tabId;
  if (req.mode == SwitchMode::LoginOnly && reused) record.observedEmail = email;
  record.detail = std::move(choice.detail);
  record.createdAtMs = now;
  record.updatedAtMs = now;

  std::optional<AccountSwitchRecord> previous_record = std::exchange(state.record, std::move(record));

  if (source)
    state.recoveries.insert_or_assign(source->tabId, QueueRecovery{state.record->id, *source, target,
                                                                   PauseReason::Switching});

  // A failed write leaves the store as it was.
  if (Status saved = record_to_json(store.switch_file(), state); !saved) {
    state.record = std::move(previous_record);
    if (source) {
      if (previous_recovery)
        state.recoveries.insert_or_assign(source->tabId, std::move(*previous_recovery));
      else
        state.recoveries.erase(source->tabId);
    }
    return fail(std::move(saved).error());
  }
  return snapshot(store, state);
}

Result<json::Json> begin(const AccountSwitchStore& store, pty::SessionTable& sessions, const AccountSwitchBeginReq& req,
                         const EmitFn& emit) {
  Result<json::Json> out;
  {
    auto table = sessions.lock();
    const std::vector<std::string> tabs = affected_tabs(table);
    auto lock = store.lock();
    out = begin_switch(store, store.state(lock), req, tabs);
  }
  if (out && emit) emit(*out);
  return out;
}

}  // namespace kovra::account_switch
