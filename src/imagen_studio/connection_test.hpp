// The connection test of a provider channel: one GET of its model list,
// turned into a verdict sentence with the time it took.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "core/http_client.hpp"
#include "core/json.hpp"
#include "imagen/agent.hpp"

namespace kovra::app {
class AppState;
}

namespace kovra::imagen {

struct ConnectionTestArgs {
  std::string baseUrl;
  std::string apiKey;
  std::string mode;
  std::optional<std::string> proxyUrl;
  std::optional<std::string> profileId;

  static constexpr std::string_view json_name = "struct ConnectionTestArgs";
  static constexpr auto json_fields() {
    using A = ConnectionTestArgs;
    return std::tuple{json::required("baseUrl", &A::baseUrl), json::required("apiKey", &A::apiKey),
                      json::required("mode", &A::mode), json::field("proxyUrl", &A::proxyUrl),
                      json::field("profileId", &A::profileId)};
  }
};

struct ConnectionTestResult {
  bool ok = false;
  std::string message;
  uint64_t latencyMs = 0;

  static constexpr std::string_view json_name = "struct ConnectionTestResult";
  static constexpr auto json_fields() {
    using R = ConnectionTestResult;
    return std::tuple{json::field("ok", &R::ok), json::field("message", &R::message),
                      json::field("latencyMs", &R::latencyMs)};
  }
};

// Blocks for the whole request (retries included); holds the configuration
// lock only while it reads the stored key and proxy. Once `stop` reads true
// the request in flight is dropped and nothing is tried again.
ConnectionTestResult test_request(app::AppState& state, const ConnectionTestArgs& args, const std::atomic<bool>& stop);

// One GET with the User-Agent and `headers`; a transport failure is tried
// again after 450 ms and 900 ms, an HTTP answer of any status is returned.
// The calls of this thread told to stop (CallStopScope) end the tries.
core::HttpResult<core::HttpResponse> get_with_retries(const ChannelAgent& agent, const std::string& url,
                                                      const core::HttpHeaders& headers);

}  // namespace kovra::imagen
