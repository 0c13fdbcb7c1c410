/*
 * Turns the texts a user enters for a channel into values a request can use, and failures into
 * messages to show. Addresses are taken apart by hand: host_of gives the lower-case host on which
 * the loopback test, the bypass list and the origin text rely. http_agent settles the proxy
 * question first, and agent_request then copies its proxy and time limit into the request. The
 * functions share no state.
 */
#include "imagen_studio/channel_rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/ascii.hpp"
#include "core/text.hpp"
#include "net/proxy.hpp"

namespace kovra::imagen_studio {

namespace {

constexpr std::string_view kUserAgent = "KOVRA/1.3.18";

std::string trimmed(std::string_view s) {
  return std::string(core::trim_unicode_space(s));
}

// A text made only of slashes ends up empty.
std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A decimal number with an optional leading "+", digits only.
std::optional<double> decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // At most nine digits are taken, so the value stays exact in a double; a lone "+" is empty by
  // now and is refused.
  if (s.empty() || s.size() > 9) return std::nullopt;
  double v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Rounds down to a multiple of 16, then clamps: 1000 gives 992, and 50 gives 48, raised to 64.
// Both bounds are multiples of 16, so the result is one too.
uint32_t round_side(double x) {
  double r = std::floor(x / 16.0) * 16.0;
  return static_cast<uint32_t>(std::clamp(r, 64.0, 4096.0));
}

// Yields the host in lower case without user name, port or brackets, and sets https from the
// scheme. A text without "://" is read from its start as the host and leaves https false.
std::string host_of(std::string_view url, bool& https) {
  std::string t = trimmed(url);
  std::string_view rest = t;
  https = false;
  if (auto p = rest.find("://"); p != std::string_view::npos) {
    https = core::ascii_lower(rest.substr(0, p)) == "https";
    rest = rest.substr(p + 3);
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The path is cut off first, so an "@" in it is not taken for the end of a user name. The last
  // "@" counts, as a password may hold one itself.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host;
  if (!authority.empty() && authority.front() == '[') {
    // Colons inside brackets belong to the IPv6 address: "[::1]:80" gives "::1". Without a closing
    // bracket the whole rest is taken.
    host = authority.substr(
        1, authority.find(']') == std::string_view::npos ? std::string_view::npos : authority.find(']') - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  return core::ascii_lower(host);
}

// Expects the form host_of returns, which is why "::1" stands here without brackets.
bool is_loopback_host(std::string_view h) {
  return h == "localhost" || h == "::1" || h == "0.0.0.0" || h == "127.0.0.1" || h.starts_with("127.") ||
         ends_with(h, ".localhost");
}

// Unset, blank and non-UTF-8 values all come back as none, so callers handle them alike.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !core::is_valid_utf8(v)) return std::nullopt;
  std::string t = trimmed(v);
  if (t.empty()) return std::nullopt;
  return t;
}

// The proxy URL with any user name and password left out.
std::string without_credentials(const std::string& proxy) {
  const size_t start = proxy.find("://");
  if (start == std::string::npos) return proxy;
  // The search for "@" goes back from the end of the authority, so one in the path or query is
  // ignored.
  const size_t end = proxy.find_first_of("/?#", start + 3);
  const size_t at = proxy.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at == std::string::npos || at < start) return proxy;
  return proxy.substr(0, start + 3) + proxy.substr(at + 1);
}

}  // namespace

std::string url_origin(std::string_view url) {
  bool https = false;
  const std::string host = host_of(url, https);
  std::string t = trimmed(url);
  std::string_view rest = t;
  std::string scheme = "http";
  if (auto p = rest.find("://"); p != std::string_view::npos) {
    scheme = core::ascii_lower(rest.substr(0, p));
    rest = rest.substr(p + 3);
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view port;
  // With brackets, a port is read only after the closing one, since the colons before it are part
  // of the address.
  if (auto close = authority.rfind(']'); !authority.empty() && authority.front() == '[') {
    if (close != std::string_view::npos && close + 1 < authority.size() && authority[close + 1] == ':')
      port = authority.substr(close + 2);
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    port = authority.substr(colon + 1);
  }
  std::string p(port);
  // Filling in the default makes an https address without a port equal to the same one with 443. A
  // missing scheme counts as http; another scheme without a port leaves nothing after the colon.
  if (p.empty()) p = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
  return fmt::format("{}://{}:{}", scheme, host, p);
}

// Works in three steps: read a width and height, fit them to the size limits, then round each
// side. "3:4" becomes 1536 by 2048, which already fits and is returned as "1536x2048".
std::optional<SizeResult> resolve_size(std::string_view text) {
  std::string s;
  const std::string t = trimmed(text);
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == ' ' || t[i] == '\t') continue;
    if (t.compare(i, 2, "\xC3\x97") == 0) {  // U+00D7
      s += 'x';
      // The sign takes two bytes in UTF-8, so the second is stepped over.
      ++i;
      continue;
    }
    s += t[i] == 'X' ? 'x' : t[i];
  }
  s = core::ascii_lower(s);
  if (s.empty() || s == "auto") return SizeResult{"auto", 0, 0, false};

  double w = 0, h = 0, given_w = 0, given_h = 0;
  bool ratio = false;
  if (auto colon = s.find(':'); colon != std::string::npos) {
    std::string_view a_text = std::string_view(s).substr(0, colon), b_text = std::string_view(s).substr(colon + 1);
    auto a = decimal(a_text), b = decimal(b_text);
    // Each side needs one or two characters and a value from 1 to 64. A text that fails here is
    // still tried as a pixel pair, so "100:1" ends as none for lack of an "x".
    if (a_text.size() >= 1 && a_text.size() <= 2 && b_text.size() >= 1 && b_text.size() <= 2 && a && b && *a >= 1 &&
        *a <= 64 && *b >= 1 && *b <= 64) {
      ratio = true;
      // The longer side is set to 2048 and the other follows from the ratio.
      if (*a >= *b) {
        w = 2048, h = 2048 * *b / *a;
      } else {
        w = 2048 * *a / *b, h = 2048;
      }
    }
  }
  if (!ratio) {
    auto x = s.find('x');
    if (x == std::string::npos) return std::nullopt;
    auto a = decimal(std::string_view(s).substr(0, x)), b = decimal(std::string_view(s).substr(x + 1));
    if (!a || !b || *a < 64 || *a > 4096 || *b < 64 || *b > 4096) return std::nullopt;
    w = *a, h = *b;
  }
  // Kept from before the fitting: they decide the orientation and the clamped flag below.
  given_w = w, given_h = h;

  double shortest = std::min(w, h), longest = std::max(w, h);
  const double r = longest / shortest;
  // Up to 3:1 the shape is kept: 300x600 is raised to 512x1024, and a long side above 3840 pulls
  // the short one down with it. Anything narrower gets the fixed 1536 by 512, whatever its ratio.
  if (r <= 3) {
    shortest = std::max(shortest, 512.0);
    longest = shortest * r;
    if (longest > 3840) longest = 3840, shortest = 3840 / r;
  } else {
    longest = 1536, shortest = 512;
  }
  if (shortest * longest > 8294400) {
    // Both sides shrink by k and the area by its square, hence the root. 4096x4096 is first cut to
    // 3840x3840, then k is 0.75 and the result 2880x2880.
    const double k = std::sqrt(8294400 / (shortest * longest));
    shortest *= k, longest *= k;
  }
  const double fw = given_h <= given_w ? longest : shortest;
  const double fh = given_h <= given_w ? shortest : longest;
  SizeResult out;
  out.width = round_side(fw);
  out.height = round_side(fh);
  out.pixels = fmt::format("{}x{}", out.width, out.height);
  constexpr double eps = 2.220446049250313e-16;
  // A ratio is compared before the rounding to 16, so that rounding alone does not mark it. A
  // pixel pair is compared after it: 1000x1000 comes out as 992x992 and is marked.
  out.clamped = ratio ? (std::abs(fw - given_w) > eps || std::abs(fh - given_h) > eps)
                      : (out.width != given_w || out.height != given_h);
  return out;
}

Result<std::optional<json::Json>> parse_extra_body(std::string_view text) {
  const std::string t = trimmed(text);
  if (t.empty()) return std::optional<json::Json>{};
  auto node = json::parse(t);
  if (!node) return fail(fmt::format("自定义请求体 JSON 不合法: {}", node.error()));
  if (!node->is_object()) return fail(std::string("自定义请求体必须是 JSON 对象"));
  return std::optional<json::Json>(json::to_json(*node));
}

std::string images_api_base(std::string_view text) {
  // Slashes go first, so that a base typed as "/v1/" is still recognised below.
  std::string rest = without_trailing_slashes(trimmed(text));
  if (rest.size() > 2 && ends_with(rest, "/v1")) return rest;
  return rest + "/v1";
}

std::string gemini_base(std::string_view text) {
  std::string s = without_trailing_slashes(trimmed(text));
  // Reduces a pasted model address to its base: "host/v1beta/models/abc" becomes "host/v1beta".
  // This has to precede the suffix tests, which look at the end of the text.
  if (auto p = s.find("/models/"); p != std::string::npos) {
    s = without_trailing_slashes(s.substr(0, p));
  } else if (ends_with(s, "/models")) {
    s = without_trailing_slashes(s.substr(0, s.size() - 7));
  }
  if (s.find("/publishers/google") != std::string::npos) return s;
  if (ends_with(s, "/v1beta")) return s;
  if (ends_with(s, "/v1")) return s + "beta";
  return s + "/v1beta";
}

// Entries are put in lower case here but the host is not, so it must arrive in lower case, as from
// host_of.
bool bypass_matches(std::string_view host, std::string_view list) {
  if (host.empty()) return false;
  size_t start = 0;
  // The bound is inclusive, so a list ending in a separator gives one last blank entry, which is
  // skipped; start then passes the size and ends the loop.
  while (start <= list.size()) {
    size_t end = list.find_first_of("\n,;", start);
    if (end == std::string_view::npos) end = list.size();
    std::string entry = core::ascii_lower(core::trim_unicode_space(list.substr(start, end - start)));
    start = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry == "<local>") {
      if (host.find('.') == std::string_view::npos) return true;
      continue;
    }
    // A port in the entry plays no part in the match: "corp.test:8080" covers the host on every
    // port.
    if (entry.find('/') == std::string::npos) entry = entry.substr(0, entry.find(':'));
    std::string_view rest = entry;
    if (rest.starts_with("*.")) {
      rest.remove_prefix(2);
    } else if (rest.starts_with(".")) {
      rest.remove_prefix(1);
    }
    if (rest.empty()) continue;
    // The added dot keeps whole labels apart: "a.test" covers "x.a.test" but not "nota.test".
    if (host == rest || ends_with(host, fmt::format(".{}", rest))) return true;
  }
  return false;
}

Result<ChannelAgent> http_agent(std::string_view url, std::string_view manual_proxy, std::chrono::seconds limit) {
  ChannelAgent agent;
  agent.limit = limit;
  bool https = false;
  const std::string host = host_of(url, https);
  // Returns before the manual proxy is parsed, so a faulty one does no harm to a loopback target.
  if (is_loopback_host(host)) return agent;

  std::string proxy, label;
  if (const std::string manual = trimmed(manual_proxy); !manual.empty()) {
    proxy = KOVRA_TRY(net::proxy::parse_proxy_url(manual));
    label = "手动代理";
  } else {
    // Read only without a manual proxy, which therefore wins over the bypass list.
    for (const char* name : {"NO_PROXY", "no_proxy"}) {
      if (auto list = env_text(name); list && bypass_matches(host, *list)) return agent;
    }
    std::vector<const char*> names;
    if (https) {
      names = {"HTTPS_PROXY", "https_proxy"};
    } else {
      names = {"HTTP_PROXY", "http_proxy"};
    }
    names.push_back("ALL_PROXY");
    names.push_back("all_proxy");
    for (const char* name : names) {
      auto value = env_text(name);
      if (!value) continue;
      // A faulty or empty variable is passed over for the next name, whereas a faulty manual proxy
      // ends the call with an error.
      if (auto parsed = net::proxy::parse_proxy_url(*value); parsed && !parsed->empty()) {
        proxy = *parsed;
        label = "环境变量代理";
        break;
      }
    }
  }
  if (proxy.empty()) return agent;
  if (auto checked = core::parse_proxy_address(proxy); !checked)
    return fail(fmt::format("代理初始化失败（{}）：{}", proxy, checked.error()));
  agent.proxy = proxy;
  // The description is meant for display and drops the credentials, while agent.proxy keeps them
  // for the connection.
  agent.description = fmt::format("{} {}", label, without_credentials(proxy));
  return agent;
}

core::HttpRequest agent_request(const ChannelAgent& agent, std::string url, const core::HttpHeaders& headers) {
  core::HttpRequest req;
  req.url = std::move(url);
  req.headers.push_back({"User-Agent", std::string(kUserAgent)});
  req.headers.insert(req.headers.end(), headers.begin(), headers.end());
  req.connect_timeout = std::chrono::seconds(12);
  req.total_timeout = agent.limit;
  req.proxy = agent.proxy;
  req.max_redirects = 5;
  return req;
}

std::string error_message(std::string_view body, uint16_t status) {
  std::string text(body);
  if (auto node = json::parse(body); node && node->is_object()) {
    const json::Node* err = node->find("error");
    // The first string found wins: error.message, then error itself, then a top-level message,
    // else the whole body. A 503 with {"error":{"code":1},"message":"busy"} reads "HTTP 503:
    // busy".
    const json::Node* inner = err && err->is_object() ? err->find("message") : nullptr;
    const json::Node* top = node->find("message");
    if (inner && inner->is_string()) {
      text = inner->text;
    } else if (err && err->is_string()) {
      text = err->text;
    } else if (top && top->is_string()) {
      text = top->text;
    }
  }
  return fmt::format("HTTP {}: {}", status, core::first_chars(core::utf8_lossy(text), 500));
}

// The first matching test decides, so the order matters: "proxy connection refused" gets the proxy
// hint, not the refused one.
std::string explain_network_error(std::string_view error) {
  const std::string e = core::ascii_lower(error);
  auto has = [&](std::string_view w) { return e.find(w) != std::string::npos; };
  if (has("dns") || has("resolve"))
    return fmt::format("DNS 解析失败：请检查域名拼写、本机 DNS 与代理/VPN 设置（{}）", error);
  if (has("timed out") || has("timeout"))
    return fmt::format("请求超时：上游可能拥堵或网络不佳，可稍后重试（{}）", error);
  // Must stay ahead of the general TLS test, which would match these errors too.
  if ((has("tls") || has("ssl")) && (has("unexpected end of file") || has("eof")))
    return fmt::format(
        "TLS "
        "握手被对端中断（EOF）：常见于未走代理直连被拦截，或代理节点临时抖动；请确认已开启系统代理/"
        "TUN，或在上方「代理地址」填写本地代理如 "
        "http://127.0.0.1:7890（{}）",
        error);
  if (has("tls") || has("certificate") || has("ssl"))
    return fmt::format("TLS 握手失败：请检查系统时间、证书链与代理设置（{}）", error);
  if (has("proxy")) return fmt::format("代理连接失败：请检查代理地址与端口是否已启动（{}）", error);
  if (has("refused")) return fmt::format("连接被拒绝：接口地址或端口可能有误，或被防火墙拦截（{}）", error);
  if (has("reset")) return fmt::format("连接被重置：网络抖动或被中间设备拦截，可重试（{}）", error);
  return fmt::format("网络错误：{}", error);
}

}  // namespace kovra::imagen_studio
