// What the window does with the gateway: its status, the relay pairing link,
// unbinding the phone, and publishing tabs, queues and terminal snapshots.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "mobile/state.hpp"

namespace kovra::mobile {

// The `sessions` and `queues` messages from the window's last publication.
WsMessage sessions_msg(MobileState& state);
WsMessage queues_msg(MobileState& state);

void publish_sessions(MobileState& state, std::vector<MobileSessionMeta> tabs);
// Sends every phone a fresh `sessions` message (after the projects or the
// file switch changed).
void republish_sessions(MobileState& state);
void publish_queues(MobileState& state, std::map<std::string, std::vector<MobileQueueItem>> queues);
// Queues `snapshot` on that one connection; an unknown id sends nothing.
void send_snapshot(MobileState& state, uint64_t conn_id, const std::string& tab_id, const std::string& data);

// The addresses a phone on the LAN can use: IPv4 without loopback,
// link-local, benchmarking and shared space; sorted as text, unique;
// "127.0.0.1" when none is left.
std::vector<std::string> lan_addresses(const std::vector<std::string>& interface_addresses);

json::Json status(MobileState& state);
std::string relay_pairing_url(MobileState& state);
// Deletes the credentials and ends every connected session.
void unbind(MobileState& state);

}  // namespace kovra::mobile
