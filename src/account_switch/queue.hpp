// The held send queue of a paused tab, kept up to date by the front end.
#pragma once

#include <string>
#include <vector>

#include "account_switch/records.hpp"
#include "account_switch/sessions.hpp"
#include "account_switch/store.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace kovra::account_switch {

inline constexpr std::string_view kRecoveryChangedText = "原会话恢复记录已经变更，请重新读取。";

// account_switch_update_queue: replaces the queued and in-flight items of the
// tab's recovery `recovery_id` (and of the record of that switch) and clears
// its in-flight text. A failed write puts the previous queue back.
Result<json::Json> update_queue(const AccountSwitchStore& store, const std::string& tab,
                                const std::string& recovery_id, std::vector<SwitchQueueItem> queued_items,
                                std::vector<std::string> in_flight_items, const EmitFn& emit);

// The `queuedItems` argument: items as objects or [text, sendAt] pairs.
struct QueuedItemsArg {
  std::vector<SwitchQueueItem> items;
};

}  // namespace kovra::account_switch

namespace kovra::json {

template <>
struct Codec<account_switch::QueuedItemsArg> {
  static Result<account_switch::QueuedItemsArg> read(const Node& n, const Context& c);
};

}  // namespace kovra::json
