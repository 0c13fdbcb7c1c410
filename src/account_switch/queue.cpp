#include "account_switch/queue.hpp"

#include <utility>

#include "account_switch/begin.hpp"
#include "account_switch/snapshot.hpp"
#include "core/clock.hpp"

namespace kovra::account_switch {

Result<json::Json> update_queue(const AccountSwitchStore& store, const std::string& tab,
                                const std::string& recovery_id, std::vector<SwitchQueueItem> queued_items,
                                std::vector<std::string> in_flight_items, const EmitFn& emit) {
  json::Json snap;
  {
    auto lock = store.lock();
    AccountSwitchState& state = store.state(lock);
    auto it = state.recoveries.find(tab);
    if (it == state.recoveries.end() || it->second.id != recovery_id) return fail(std::string(kRecoveryChangedText));
    AccountSwitchSource& source = it->second.source;
    AccountSwitchSource kept = source;
    source.queuedItems = std::move(queued_items);
    source.inFlightItems = std::move(in_flight_items);
    source.inFlightText.reset();
    std::optional<AccountSwitchRecord> record_kept;
    if (state.record && state.record->id == recovery_id) {
      record_kept = state.record;
      state.record->source = source;
      state.record->updatedAtMs = core::now_ms();
    }
    if (Status saved = record_to_json(store.switch_file(), state); !saved) {
      source = std::move(kept);
      if (record_kept) state.record = std::move(record_kept);
      return fail(std::move(saved).error());
    }
    snap = snapshot(store, state);
  }
  if (emit) emit(snap);
  return snap;
}

}  // namespace kovra::account_switch

namespace kovra::json {

Result<account_switch::QueuedItemsArg> Codec<account_switch::QueuedItemsArg>::read(const Node& n, const Context&) {
  if (!n.is_array()) return fail(invalid_type(n, "a sequence"));
  account_switch::QueuedItemsArg out;
  out.items.reserve(n.items.size());
  for (const Node& item : n.items) out.items.push_back(KOVRA_TRY(account_switch::read_queue_item(item)));
  return out;
}

}  // namespace kovra::json
