// The delivery bridge: what an agent in one of our terminal tabs may ask of
// the delivery service over the status server's `/kovra-delivery` route
// (propose a task, see the project's recent tasks, cancel a running one).
// Nothing started here: a proposal waits for the user's confirmation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "delivery/record.hpp"
#include "hooks/services.hpp"
#include "platform/loopback_http.hpp"

namespace kovra::delivery {

inline constexpr std::size_t kBridgeBodyLimit = 65536;
inline constexpr std::string_view kBridgeUnknownTab = "该终端未登记或令牌无效";

struct BridgeReply {
  std::uint16_t status = 200;
  json::Json value;
};

// {status, {"error": message}}.
BridgeReply delivery_error_reply(std::uint16_t status, std::string_view message);

// The tab's registered work folder when `token` is its hook token
// (constant-time comparison; an empty token never matches).
bool bridge_token_matches(app::App& app, const std::string& tab_id, const std::string& token);

// What arrived of a request body.
struct BridgeBody {
  std::string_view bytes;  // at most one byte past the limit
  bool complete = true;    // false when cut short (read error or time limit): not acted on
  bool oversized = false;  // more than the limit arrived or was declared
};

// Every check and the three actions.
BridgeReply delivery_bridge_handle(app::App& app, const std::string& tab_id, std::uint64_t gen,
                                   const std::string& token, const BridgeBody& body);

// The worker thread's entry: identity, handling, the JSON answer.
void delivery_bridge_request(app::App& app, platform::loopback_http::Exchange& exchange, const std::string& tab_id,
                             const std::string& token, std::uint64_t gen);

// Has the status server serve the bridge route: the tabs' token check and
// the worker's entry.
void serve_bridge_route(app::App& app, hooks::StatusServices& services);

// Missing or null: empty; otherwise an array of texts, else "{key} 必须是字符串数组".
Result<std::vector<std::string>> string_array_field(const json::Node& body, std::string_view key);
// An array of arrays of texts.
Result<std::vector<Command>> parse_command_lists(const json::Node* value);
// The project's five most recent tasks outside groups, newest first.
Result<std::vector<Task>> recent_tasks(const std::string& project);

}  // namespace kovra::delivery
