/*
 * Chooses how a provider request travels, sends it within limits and words its failures.
 * http_agent settles the route once, from the target host, the typed proxy and the proxy
 * environment, and the ChannelAgent it returns keeps that route for its sends. CallStopScope sets
 * a thread-local flag that send hands to the HTTP client, so a stop reaches the calls without an
 * extra parameter. The other functions read JSON answers within bounds and turn error bodies and
 * network errors into short messages.
 */
#include "imagen/agent.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/ascii.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "net/proxy.hpp"

namespace kovra::imagen {
namespace {

// The flag of the innermost CallStopScope on this thread, null outside one. It is borrowed, so the
// caller's flag must outlive the scope, and requests sent from another thread do not see it.
thread_local const std::atomic<bool>* stop_flag = nullptr;

struct Target {
  bool https = false;
  std::string host;
};

Target parse_target(std::string_view url) {
  Target t;
  std::string_view rest = core::trim_unicode_space(url);
  if (auto sep = rest.find("://"); sep != std::string_view::npos) {
    t.https = core::ascii_lower(rest.substr(0, sep)) == "https";
    rest.remove_prefix(sep + 3);
  }
  // The authority is cut off first, so that an '@' or ':' in the path or query is not taken for
  // user information or a port.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // An IPv6 host holds colons itself, so it ends at the bracket and not at the first ':'.
  if (authority.starts_with('[')) {
    authority.remove_prefix(1);
    t.host = core::ascii_lower(authority.substr(0, authority.find(']')));
  } else {
    t.host = core::ascii_lower(authority.substr(0, authority.find(':')));
  }
  return t;
}

// Compares exactly, so it expects the lower-case host without brackets that parse_target yields.
bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "::1" || host == "0.0.0.0" || host == "127.0.0.1" ||
         host.starts_with("127.") || host.ends_with(".localhost");
}

// Gives nothing when the variable is unset or not valid UTF-8. A variable set to an empty text is
// still returned, which is why the callers test for blank values.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !core::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// The user-information part of a typed proxy address, empty when none.
std::string_view proxy_userinfo(std::string_view text) {
  text = core::trim_unicode_space(text);
  if (auto sep = text.find("://"); sep != std::string_view::npos) text.remove_prefix(sep + 3);
  text = text.substr(0, text.find('/'));
  const auto at = text.rfind('@');
  return at == std::string_view::npos ? std::string_view() : text.substr(0, at);
}

}  // namespace

std::string hide_proxy_credentials(std::string_view text) {
  // Every "scheme://user:password@" inside the text loses its user part.
  std::string out(text);
  for (size_t at = out.find("://"); at != std::string::npos; at = out.find("://", at + 3)) {
    const size_t start = at + 3;
    const size_t end = out.find_first_of("/ \t\r\n（）()，,", start);
    const size_t at_sign = out.rfind('@', end == std::string::npos ? out.size() : end);
    if (at_sign != std::string::npos && at_sign >= start && (end == std::string::npos || at_sign < end))
      out.replace(start, at_sign - start, "***");
  }
  return out;
}

// Remembers the flag that was in force, so scopes may nest. They must end in reverse order and on
// the thread that made them, or the destructor puts back the wrong flag.
CallStopScope::CallStopScope(const std::atomic<bool>& flag) : outer_(std::exchange(stop_flag, &flag)) {}

CallStopScope::~CallStopScope() {
  stop_flag = outer_;
}

bool calls_stopped() {
  return stop_flag && stop_flag->load();
}

core::HttpResult<core::HttpResponse> ChannelAgent::send(core::HttpRequest request) const {
  // A cancel flag set by the caller wins over the thread's own.
  if (!request.cancel) request.cancel = stop_flag;
  request.proxy = proxy_;
  request.connect_timeout = std::chrono::seconds(12);
  // The agent's limit is a ceiling: with a limit of 30 s, a request asking for 60 s or for none
  // gets 30 s, while one asking for 10 s keeps it.
  if (request.total_timeout.count() == 0 || request.total_timeout > limit_) request.total_timeout = limit_;
  request.max_redirects = request.max_redirects < 0 ? 0 : 5;
  if (!request.max_body) request.max_body = kMaxAnswerBytes;
  auto response = core::http_send(request);
  if (!response && !proxy_.empty()) {
    // The client's message may quote the user information outside a full address, so the exact
    // text is replaced first and the address form after it.
    response.error().message = core::replace_all(std::move(response.error().message), proxy_userinfo(proxy_), "***");
    response.error().message = hide_proxy_credentials(response.error().message);
  }
  return response;
}

std::string target_host(std::string_view url) { return parse_target(url).host; }

// The order of the checks is the precedence: a loopback target, the typed proxy, the bypass list,
// then the proxy variables. A direct agent has an empty proxy and no description.
Result<ChannelAgent> http_agent(std::string_view target_url, std::string_view manual_proxy, uint32_t limit_secs) {
  const Target target = parse_target(target_url);
  const std::chrono::seconds limit(limit_secs);
  const auto build = [&](std::string proxy, std::string_view label) -> Result<ChannelAgent> {
    if (auto parsed = core::parse_proxy_address(proxy); !parsed)
      return fail(hide_proxy_credentials(fmt::format("代理初始化失败（{}）：{}", proxy, parsed.error())));
    // Must be made before `proxy` is moved into the agent.
    std::string description = hide_proxy_credentials(fmt::format("{} {}", label, proxy));
    return ChannelAgent(std::move(proxy), limit, std::move(description));
  };
  if (is_loopback_host(target.host)) return ChannelAgent("", limit, std::nullopt);

  const std::string_view manual = core::trim_unicode_space(manual_proxy);
  if (!manual.empty()) {
    auto parsed = net::proxy::parse_proxy_url(manual);
    if (!parsed) {
      // A typed proxy that cannot be read is an error and does not fall back to the environment,
      // so the user learns of the mistake.
      return fail(hide_proxy_credentials(core::replace_all(parsed.error(), proxy_userinfo(manual), "***")));
    }
    return build(std::move(*parsed), "手动代理");
  }

  // Consulted only when no proxy was typed; a typed one also serves hosts on the bypass list.
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    auto value = env_text(name);
    if (value && !core::trim_unicode_space(*value).empty() && net::proxy::bypass_matches(target.host, *value))
      return ChannelAgent("", limit, std::nullopt);
  }
  // The first usable variable wins: the scheme's own before ALL_PROXY, upper case before lower.
  // Values that are blank or that parse_proxy_url refuses are passed over.
  std::vector<const char*> names;
  if (target.https) {
    names = {"HTTPS_PROXY", "https_proxy"};
  } else {
    names = {"HTTP_PROXY", "http_proxy"};
  }
  names.push_back("ALL_PROXY");
  names.push_back("all_proxy");
  for (const char* name : names) {
    auto value = env_text(name);
    if (!value || core::trim_unicode_space(*value).empty()) continue;
    auto parsed = net::proxy::parse_proxy_url(*value);
    if (parsed && !parsed->empty()) return build(std::move(*parsed), "环境变量代理");
  }
  return ChannelAgent("", limit, std::nullopt);
}

namespace {

// Collects written text and stops the writer once it holds `cap` bytes.
class HeadOutput final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  // Thrown to leave the serializer early; write_value_head catches it, and the text gathered so
  // far stays in the caller's string.
  struct Full {};
  HeadOutput(std::string& out, std::size_t cap) : out_(out), cap_(cap) {}
  void write_character(char c) override { write_characters(&c, 1); }
  void write_characters(const char* s, std::size_t n) override {
    // The size never passes `cap_`, so the subtraction cannot wrap around.
    out_.append(s, std::min(n, cap_ - out_.size()));
    if (out_.size() >= cap_) throw Full{};
  }

 private:
  std::string& out_;
  std::size_t cap_;
};

}  // namespace

std::string write_value_head(const nlohmann::json& value, std::size_t chars) {
  // A character takes at most four bytes.
  std::string text;
  // For 300 characters the cap is 1204 bytes. The first 300 take at most 1200, so a character
  // split at the cap lies beyond what first_chars keeps.
  auto out = std::make_shared<HeadOutput>(text, chars * 4 + 4);
  nlohmann::detail::serializer<nlohmann::json> writer(out, ' ', nlohmann::json::error_handler_t::replace);
  try {
    // The flags match write_value (compact, non-ASCII left as it is), so the head is a true prefix
    // of that text.
    writer.dump(value, false, false, 0);
  } catch (const HeadOutput::Full&) {
  }
  return core::first_chars(text, chars);
}

Result<nlohmann::json> read_json(std::string_view body) {
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);  // a provider's byte-order mark is let pass
  return json::read_document(body, json::Bounds{kMaxAnswerValues});
}

// Looks for `error.message`, then a string `error`, then a top-level `message`, and else quotes
// the body itself. Status 429 with {"error":{"message":"quota"}} gives "HTTP 429: quota".
std::string error_message(std::string_view body, uint16_t status) {
  std::string text(body);
  auto parsed = read_json(body);
  if (parsed && parsed->is_object()) {
    const auto error = parsed->find("error");
    const auto message = parsed->find("message");
    if (error != parsed->end() && error->is_object() && error->contains("message") &&
        (*error)["message"].is_string()) {
      text = (*error)["message"].get<std::string>();
    } else if (error != parsed->end() && error->is_string()) {
      text = error->get<std::string>();
    } else if (message != parsed->end() && message->is_string()) {
      text = message->get<std::string>();
    }
  }
  return fmt::format("HTTP {}: {}", status, core::first_chars(core::utf8_lossy(text), 500));
}

// The first match wins, so the order matters: "proxy connect timed out" is reported as a timeout,
// and a TLS end-of-file must be tested before TLS in general. The original text is quoted in each
// message.
std::string explain_network_error(std::string_view error) {
  const std::string lower = core::ascii_lower(error);
  const auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
  if (has("dns") || has("resolve"))
    return fmt::format("DNS 解析失败：请检查域名拼写、本机 DNS 与代理/VPN 设置（{}）", error);
  if (has("timed out") || has("timeout")) return fmt::format("请求超时：上游可能拥堵或网络不佳，可稍后重试（{}）", error);
  if ((has("tls") || has("ssl")) && (has("unexpected end of file") || has("eof")))
    return fmt::format(
        "TLS 握手被对端中断（EOF）：常见于未走代理直连被拦截，或代理节点临时抖动；请确认已开启系统代理/TUN，或在上方「代理地址」填写本地代理如 "
        "http://127.0.0.1:7890（{}）",
        error);
  if (has("tls") || has("certificate") || has("ssl"))
    return fmt::format("TLS 握手失败：请检查系统时间、证书链与代理设置（{}）", error);
  if (has("proxy")) return fmt::format("代理连接失败：请检查代理地址与端口是否已启动（{}）", error);
  if (has("refused")) return fmt::format("连接被拒绝：接口地址或端口可能有误，或被防火墙拦截（{}）", error);
  if (has("reset")) return fmt::format("连接被重置：网络抖动或被中间设备拦截，可重试（{}）", error);
  return fmt::format("网络错误：{}", error);
}

}  // namespace kovra::imagen
