// The HTTP agent of every provider request: direct or through a proxy (the
// channel's own, else the proxy environment), and the messages of failures.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/http_client.hpp"
#include "core/result.hpp"

namespace kovra::imagen {

// The most of one answer body read into memory (four pictures at the download
// cap, in Base64); a longer answer fails rather than filling memory.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{256} << 20;

// The most values one answer may hold, a member's key counted as one: a parsed
// value costs tens of bytes where its text may take two, so an answer of many
// small values would fill memory many times its size. Real answers hold a few
// dozen, their pictures as long Base64 texts.
inline constexpr std::size_t kMaxAnswerValues = 100'000;

class ChannelAgent {
 public:
  ChannelAgent(std::string proxy, std::chrono::seconds limit, std::optional<std::string> description)
      : proxy_(std::move(proxy)), limit_(limit), description_(std::move(description)) {}

  // Sends with the agent's proxy, 12 s to connect, the agent's overall limit
  // and up to 5 redirects (unless the request asks for none: max_redirects < 0);
  // a body is read up to the request's own cap, else kMaxAnswerBytes.
  core::HttpResult<core::HttpResponse> send(core::HttpRequest request) const;

  const std::optional<std::string>& description() const { return description_; }
  bool proxied() const { return !proxy_.empty(); }

 private:
  std::string proxy_;
  std::chrono::seconds limit_;
  std::optional<std::string> description_;
};

// While one lives, the requests this thread sends through a ChannelAgent stop
// once `flag` reads true (failing as cancelled), and the channel's pauses end.
class CallStopScope {
 public:
  explicit CallStopScope(const std::atomic<bool>& flag);
  ~CallStopScope();
  CallStopScope(const CallStopScope&) = delete;
  CallStopScope& operator=(const CallStopScope&) = delete;

 private:
  const std::atomic<bool>* outer_;
};

// This thread's calls have been told to stop.
bool calls_stopped();

Result<ChannelAgent> http_agent(std::string_view target_url, std::string_view manual_proxy, uint32_t limit_secs);

// The target's host as the agent sees it (lower-case, no brackets).
std::string target_host(std::string_view url);

// "HTTP {status}: {text}" from an error answer's body.
std::string error_message(std::string_view body, uint16_t status);
std::string explain_network_error(std::string_view error);

// A generic value as compact text (invalid UTF-8 replaced).
inline std::string write_value(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The first `chars` characters of write_value(value), written no further: a
// long answer quoted in a message is not written whole first.
std::string write_value_head(const nlohmann::json& value, std::size_t chars);

// One JSON value (a leading byte-order mark let pass); fails with the
// reader's error text. Refused as it is read: more than 512 levels of
// nesting, more than kMaxAnswerValues values.
Result<nlohmann::json> read_json(std::string_view body);

// The text with the user name and password of a proxy address left out.
std::string hide_proxy_credentials(std::string_view text);

}  // namespace kovra::imagen
