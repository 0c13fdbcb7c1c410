/*
 * Tests a channel by asking for its model list and judging the answer. test_request copies the
 * stored key, proxy and base out of the configuration, lets the caller's values take precedence,
 * and builds the address and key header for the mode. get_with_retries sends the request, and
 * verdict or explain_network_error words the result. The time reported runs from the start of the
 * test and includes retries and pauses.
 */
#include "imagen_studio/connection_test.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "app/app_state.hpp"
#include "core/ascii.hpp"
#include "core/text.hpp"
#include "imagen/agent.hpp"
#include "imagen/channel.hpp"
#include "imagen/images_api.hpp"
#include "imagen/submit.hpp"

namespace kovra::imagen {

namespace {

// Applies to each try, not to the whole test: three tries that time out, with their pauses, take
// about 46 seconds.
constexpr std::chrono::seconds kLimit{15};
constexpr std::string_view kReachable = "接口地址可达（/models 未开放，不影响生图调用 · {}ms{}）";

std::string trimmed(std::string_view s) {
  return std::string(core::trim_unicode_space(s));
}

bool contains(std::string_view s, std::string_view w) {
  return s.find(w) != std::string_view::npos;
}

// Filled by position below, and all three are strings, so a changed field order would compile and
// mix up key and proxy.
struct Stored {
  std::string key, proxy, base;
};

// The tests run from specific to general. A Gemini 403 that mentions the API key is a failure and
// must be caught before the later line that counts any other 403 as reachable. What is left, such
// as 429 or 500, is reported as a failure.
ConnectionTestResult verdict(const core::HttpResponse& r, bool gemini, uint64_t ms, const std::string& note) {
  const auto status = static_cast<uint16_t>(r.status);
  if (r.status < 400) return {true, fmt::format("连接成功（HTTP {} · {}ms{}）", r.status, ms, note), ms};
  const std::string& body = r.body;
  const std::string lower = core::ascii_lower(body);
  const bool key_invalid = contains(body, "API_KEY_INVALID");
  if (r.status == 401) return {false, fmt::format("鉴权失败（HTTP 401）：请检查密钥是否正确{}", note), ms};
  if (r.status == 400 && gemini && (key_invalid || contains(lower, "api key not valid")))
    return {false, fmt::format("鉴权失败（HTTP 400）：Google API Key 无效，请检查密钥{}", note), ms};
  if (r.status == 403 && gemini &&
      (key_invalid || contains(lower, "unregistered callers") || contains(lower, "api key") ||
       contains(lower, "permission_denied")))
    return {false, fmt::format("鉴权失败（HTTP 403）：{}{}", error_message(body, status), note), ms};
  if (r.status == 403 || r.status == 404 || r.status == 405)
    return {true, fmt::format(fmt::runtime(kReachable), ms, note), ms};
  return {false, fmt::format("连接异常：{}{}", error_message(body, status), note), ms};
}

}  // namespace

core::HttpResult<core::HttpResponse> get_with_retries(const ChannelAgent& agent, const std::string& url,
                                                      const core::HttpHeaders& headers) {
  core::HttpRequest req;
  req.url = url;
  req.headers.push_back({"User-Agent", std::string(kUserAgent)});
  req.headers.insert(req.headers.end(), headers.begin(), headers.end());
  req.total_timeout = kLimit;
  auto outcome = agent.send(req);
  for (int pause_ms : {450, 900}) {
    if (outcome || calls_stopped()) break;
    pause_for(std::chrono::milliseconds(pause_ms));
    // The stop may come during the pause, so it is checked again before the next send.
    if (calls_stopped()) break;
    outcome = agent.send(req);
  }
  return outcome;
}

ConnectionTestResult test_request(app::AppState& state, const ConnectionTestArgs& args, const std::atomic<bool>& stop) {
  // Ties this thread's calls to stop, so it has to be in place before the first request.
  const CallStopScope stopping(stop);
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  };

  const std::string wanted = args.profileId ? trimmed(*args.profileId) : "";
  const Stored stored = state.with_config([&](app::Config& c) {
    auto& s = c.settings.imagen;
    normalize_settings(s);
    // No profile id means the top-level settings. An unknown id gives empty values, so neither key
    // nor proxy is borrowed from elsewhere.
    if (wanted.empty()) return Stored{s.apiKey, s.proxyUrl, s.baseUrl};
    auto it = std::find_if(s.profiles.begin(), s.profiles.end(), [&](const auto& p) { return p.id == wanted; });
    return it == s.profiles.end() ? Stored{} : Stored{it->apiKey, it->proxyUrl, it->baseUrl};
  });

  const std::string base = trimmed(args.baseUrl);
  std::string key = trimmed(args.apiKey);
  // A stored key goes only to the server it was stored for.
  if (key.empty() && !base.empty() && same_origin(base, stored.base)) key = trimmed(stored.key);
  // An absent proxy falls back to the stored one; a blank one overrides it and leaves the proxy
  // empty.
  const std::string proxy = args.proxyUrl ? trimmed(*args.proxyUrl) : trimmed(stored.proxy);

  if (base.empty()) return {false, "请先填写接口地址", 0};
  if (key.empty()) return {false, "请先填写或保存密钥", 0};

  const bool gemini = args.mode == "gemini";
  std::string url;
  core::HttpHeaders headers;
  if (gemini) {
    url = gemini_base(base) + "/models";
    headers.push_back({"x-goog-api-key", key});
  } else if (args.mode == "async") {
    url = images_api_base(base) + "/models";
    // This mode sends the bare key, without "Bearer". Any mode other than "gemini" and "async"
    // takes the branch below.
    headers.push_back({"Authorization", key});
  } else {
    url = images_api_base(base) + "/models";
    headers.push_back({"Authorization", "Bearer " + key});
  }

  auto agent = http_agent(url, proxy, static_cast<uint32_t>(kLimit.count()));
  if (!agent) return {false, agent.error(), elapsed()};
  const std::string note = agent->description() ? " · 经" + *agent->description() : "";

  auto outcome = get_with_retries(*agent, url, headers);
  // A Gemini base may belong to a server that lists its models under "/v1" instead, so a 404 leads
  // to a second round with the key in both header forms. Its outcome replaces the first, even if
  // it fails.
  if (gemini && !contains(url, "/publishers/google") && outcome && outcome->status == 404) {
    outcome = get_with_retries(*agent, images_api_base(base) + "/models",
                               {{"x-goog-api-key", key}, {"Authorization", "Bearer " + key}});
  }
  const uint64_t ms = elapsed();
  if (!outcome) return {false, explain_network_error(outcome.error().message) + note, ms};
  return verdict(*outcome, gemini, ms, note);
}

}  // namespace kovra::imagen
