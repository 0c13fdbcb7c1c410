#include "pty/phone.hpp"

#include <algorithm>

namespace kovra::pty {

namespace {

std::pair<std::uint64_t, core::Receiver<Bytes>> add_subscriber(OutputSubscribers& subscribers, const std::string& tab) {
  auto [tx, rx] = core::make_channel<Bytes>(kSubscriptionPieces);
  std::uint64_t id = next_generation();
  subscribers.map[tab].push_back(OutputSubscriber{id, std::move(tx)});
  return {id, std::move(rx)};
}

void emit_refit(app::App& app, std::string_view tab_id) {
  json::Json payload = json::Json::object();
  payload["kind"] = "refit";
  payload["tabId"] = std::string(tab_id);
  (void)app.emit("mobile-inbound", payload);
}

}  // namespace

void mark_phone_attached(PhoneAttachCounts& counts, std::string_view tab_id) {
  std::lock_guard lock(counts.mu);
  ++counts.map[std::string(tab_id)];
}

void mark_phone_detached(app::App& app, PhoneAttachCounts& counts, std::string_view tab_id) {
  bool removed = false;
  {
    std::lock_guard lock(counts.mu);
    auto it = counts.map.find(std::string(tab_id));
    if (it == counts.map.end()) return;
    if (--it->second == 0) {
      counts.map.erase(it);
      removed = true;
    }
  }
  if (removed) emit_refit(app, tab_id);
}

void refit_unless_held(app::App& app, PhoneAttachCounts& counts, std::string_view tab_id) {
  {
    std::lock_guard lock(counts.mu);
    if (counts.map.contains(std::string(tab_id))) return;
  }
  emit_refit(app, tab_id);
}

Bytes session_snapshot(OutputTails& tails, std::string_view tab_id) {
  std::lock_guard lock(tails.mu);
  auto it = tails.map.find(std::string(tab_id));
  return it == tails.map.end() ? Bytes() : it->second.copy();
}

std::pair<std::uint64_t, core::Receiver<Bytes>> subscribe_output(OutputSubscribers& subscribers, std::string_view tab_id) {
  std::lock_guard lock(subscribers.mu);
  return add_subscriber(subscribers, std::string(tab_id));
}

void publish_output(OutputSubscribers& subscribers, const std::string& tab_id, std::string_view piece) {
  std::lock_guard lock(subscribers.mu);
  auto it = subscribers.map.find(tab_id);
  if (it == subscribers.map.end()) return;
  auto& list = it->second;
  std::erase_if(list, [&](OutputSubscriber& sub) { return !sub.sender.offer(Bytes(piece)); });
  if (list.empty()) subscribers.map.erase(it);
}

void unsubscribe_output(OutputSubscribers& subscribers, std::string_view tab_id, std::uint64_t subscriber_id) {
  std::lock_guard lock(subscribers.mu);
  auto it = subscribers.map.find(std::string(tab_id));
  if (it == subscribers.map.end()) return;
  std::erase_if(it->second, [&](const OutputSubscriber& s) { return s.id == subscriber_id; });
  if (it->second.empty()) subscribers.map.erase(it);
}

Attachment snapshot_and_subscribe(PtyTables& tables, std::string_view tab_id) {
  const std::string tab(tab_id);
  Attachment a;
  std::lock_guard tails_lock(tables.output_tails->mu);
  if (auto it = tables.output_tails->map.find(tab); it != tables.output_tails->map.end()) a.snapshot = it->second.copy();
  std::lock_guard subs_lock(tables.output_subscribers->mu);
  std::tie(a.subscriber_id, a.output) = add_subscriber(*tables.output_subscribers, tab);
  return a;
}

void send_phone_text(SessionTable& table, std::string_view tab_id, std::string_view bytes) {
  std::shared_ptr<InputWriter> writer;
  {
    auto locked = table.lock();
    if (PtySession* session = locked.find(tab_id)) writer = session->writer;
  }
  if (writer) (void)writer->write(bytes);
}

}  // namespace kovra::pty
