// What the studio needs of a provider channel before anything is generated:
// size texts, custom request bodies, the base URLs of the two protocols, the
// HTTP agent with its proxy choice, and the texts of HTTP and network errors.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace kovra::imagen_studio {

struct SizeResult {
  std::string pixels;  // "auto" or "{w}x{h}"
  uint32_t width = 0;
  uint32_t height = 0;
  bool clamped = false;
};

// A ratio ("16:9"), a pixel pair ("2048x2048") or "auto"; none for any other text.
std::optional<SizeResult> resolve_size(std::string_view text);

// None for a blank text; otherwise the JSON object, or the message for the user.
Result<std::optional<json::Json>> parse_extra_body(std::string_view text);

// "{base}/v1" unless the base already ends with "/v1".
std::string images_api_base(std::string_view text);
// The Gemini API base ending in "/v1beta", or a Vertex AI base unchanged.
std::string gemini_base(std::string_view text);

// How one request goes out: direct or through a proxy, with its limits.
struct ChannelAgent {
  std::string proxy;        // canonical proxy URL; empty: direct
  std::string description;  // "{label} {proxy}"; empty when direct
  std::chrono::seconds limit{0};
};

// Loopback targets go direct; then the channel's own proxy, then the proxy
// environment variables (NO_PROXY honoured). Fails for a bad manual proxy.
Result<ChannelAgent> http_agent(std::string_view url, std::string_view manual_proxy, std::chrono::seconds limit);

// The request as the agent sends it (User-Agent first, then `headers`).
core::HttpRequest agent_request(const ChannelAgent& agent, std::string url, const core::HttpHeaders& headers);

// "HTTP {status}: {text}" with the provider's own message when it gives one.
std::string error_message(std::string_view body, uint16_t status);
// A readable hint for a transport failure, the client's text in brackets.
std::string explain_network_error(std::string_view error);

// "scheme://host:port" in lower case, the port filled in for http and https:
// what tells two addresses of one server from two servers.
std::string url_origin(std::string_view url);

// True when the bypass list (NO_PROXY form) names the host.
bool bypass_matches(std::string_view host, std::string_view list);

}  // namespace kovra::imagen_studio
