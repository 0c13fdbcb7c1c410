// Starting a switch: the request and the record creation step.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "account_switch/records.hpp"
#include "account_switch/sessions.hpp"
#include "account_switch/store.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "pty/session.hpp"

namespace kovra::account_switch {

// `mode` as a text or {"<mode>": null}; `source` null or a source whose
// queued items may be [text, sendAt] pairs.
Result<SwitchMode> read_begin_mode(const json::Node& node, const json::Context& c);
Result<std::optional<AccountSwitchSource>> read_begin_source(const json::Node& node, const json::Context& c);

struct AccountSwitchBeginReq {
  SwitchMode mode = SwitchMode::LoginOnly;
  std::string targetAccount;
  bool forceRelogin = false;
  std::optional<AccountSwitchSource> source;

  static constexpr std::string_view json_name = "struct AccountSwitchBeginReq";
  static constexpr auto json_fields() {
    return std::tuple{json::required("mode", &AccountSwitchBeginReq::mode).read_with(read_begin_mode),
                      json::field("targetAccount", &AccountSwitchBeginReq::targetAccount),
                      json::field("forceRelogin", &AccountSwitchBeginReq::forceRelogin),
                      json::field("source", &AccountSwitchBeginReq::source).read_with(read_begin_source)};
  }
};

// Creates the switch record (the caller holds the store lock): the snapshot
// after the change, the current one while a switch is active, or a refusal.
// `affected_tabs`: the running local agy sessions but the login terminal.
Result<json::Json> begin_switch(const AccountSwitchStore& store, AccountSwitchState& state,
                                const AccountSwitchBeginReq& req, const std::vector<std::string>& affected_tabs);

// Whether the host account may stand for the target's login at `now`: a
// verified one, and from `agy login --status` only for 60000 ms.
bool host_trusted(const HostAccount& host, uint64_t now);

// account_switch_begin: counts the affected tabs and creates the record with
// the session table held, then sends the snapshot through `emit`.
Result<json::Json> begin(const AccountSwitchStore& store, pty::SessionTable& sessions, const AccountSwitchBeginReq& req,
                         const EmitFn& emit);

// The affected tabs of a locked session table: local agy sessions other than
// the login terminal, in ascending byte order.
std::vector<std::string> affected_tabs(pty::SessionTable::Locked& table);

// The request as the front end sends it: an object (unknown keys skipped) or
// the array [mode, targetAccount, forceRelogin, source]; `mode` as a text or
// {"<mode>": null}.
Result<AccountSwitchBeginReq> read_begin_req(const json::Node& node);

// A source as the front end sends it: queued items as objects or as
// [text, sendAt] pairs.
Result<AccountSwitchSource> read_request_source(const json::Node& node);

// A queued item: {text, sendAt} or [text, sendAt].
Result<SwitchQueueItem> read_queue_item(const json::Node& node);

}  // namespace kovra::account_switch

namespace kovra::json {

template <>
struct Codec<account_switch::AccountSwitchBeginReq> {
  static Result<account_switch::AccountSwitchBeginReq> read(const Node& n, const Context&) {
    return account_switch::read_begin_req(n);
  }
};

}  // namespace kovra::json
