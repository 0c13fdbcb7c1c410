// The four tools of the kovra-image MCP server: their definitions and their
// calls, each turned into requests to the application's image-task service on
// 127.0.0.1 and its answers into texts and inline pictures.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kovra::imagen::server {

using Value = nlohmann::json;

// Where the image-task service listens and the token it asks for.
struct ServiceTarget {
  std::uint16_t port = 0;
  std::string token;
};

// A service answer: the status (200 for every success) and its JSON value.
struct ServiceAnswer {
  std::uint16_t status = 0;
  Value body;
};
// Either a failure text or an answer.
using ServiceOutcome = std::variant<std::string, ServiceAnswer>;

ServiceOutcome service_get(const ServiceTarget& target, std::string_view path);
ServiceOutcome service_post(const ServiceTarget& target, std::string_view path, const Value& body);

// {"jsonrpc": "2.0", "id": id or null, "result": result}.
Value rpc_result(const Value* id, Value result);

// A failure result: one text item, isError true.
Value tool_error(const Value* id, std::string_view text);

// The tool definitions, in their order.
Value tool_list();

// The waits of get_image_result: a monotonic clock and a sleep, replaceable
// in tests.
struct Waits {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The most a written message may take, its line end included: an answer
// attaches its pictures within it and shows texts a provider sets at any
// length cut short. Stdio clients refuse lines above 10 MiB.
inline constexpr std::size_t kMessageBudget = std::size_t{9} << 20;

// A message as the server writes it: compact JSON and a line end.
std::string message_line(const Value& message);

// The complete response to a "tools/call" request; never fails.
Value call_tool(const Value* id, const Value& request, const std::optional<ServiceTarget>& target,
                const Waits& waits = {});

}  // namespace kovra::imagen::server
