#include "net/proxy.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/http_client.hpp"
#include "core/text.hpp"

namespace kovra::net::proxy {
namespace {

std::string_view trim_and_strip_slashes(std::string_view text) {
  text = core::trim_unicode_space(text);
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

// Typed scheme -> the scheme the HTTP client takes.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kSchemes{{
    {"http", "http"},
    {"https", "http"},
    {"socks", "socks5"},
    {"socks5", "socks5"},
    {"socks5h", "socks5"},
    {"socks4", "socks4"},
    {"socks4a", "socks4a"},
}};

}  // namespace

Result<std::string> parse_proxy_url(std::string_view text) {
  const std::string_view typed = trim_and_strip_slashes(text);
  if (typed.empty()) return std::string();

  std::string canonical;
  const auto sep = typed.find("://");
  if (sep == std::string_view::npos) {
    canonical = fmt::format("http://{}", typed);
  } else {
    const std::string_view address = trim_and_strip_slashes(typed.substr(sep + 3));
    if (address.empty()) return fail(fmt::format("代理地址格式不合法：{}", typed));
    const std::string scheme = core::ascii_lower(typed.substr(0, sep));
    std::string_view replaced;
    for (const auto& [from, to] : kSchemes) {
      if (scheme == from) replaced = to;
    }
    if (replaced.empty()) {
      return fail(fmt::format("不支持的代理协议 {}://（仅支持 http://、socks5://、socks4://）", scheme));
    }
    canonical = fmt::format("{}://{}", replaced, address);
  }

  if (auto parsed = core::parse_proxy_address(canonical); !parsed) {
    return fail(fmt::format("代理地址格式不合法（{}）：{}", typed, parsed.error()));
  }
  return canonical;
}

}  // namespace kovra::net::proxy

namespace kovra::net::proxy {

bool bypass_matches(std::string_view host, std::string_view list) {
  if (host.empty()) return false;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find_first_of("\n,;", start);
    if (end == std::string_view::npos) end = list.size();
    const std::string entry_text = core::ascii_lower(core::trim_unicode_space(list.substr(start, end - start)));
    start = end + 1;
    std::string_view entry = entry_text;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry == "<local>") {
      if (host.find('.') == std::string_view::npos) return true;
      continue;
    }
    if (entry.find('/') == std::string_view::npos) entry = entry.substr(0, entry.find(':'));
    if (entry.starts_with("*.") || entry.starts_with(".")) {
      const std::string_view rest = entry.substr(entry.starts_with("*.") ? 2 : 1);
      if (host == rest || (host.size() > rest.size() && host.ends_with(rest) && host[host.size() - rest.size() - 1] == '.'))
        return true;
      continue;
    }
    if (host == entry || (host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.'))
      return true;
  }
  return false;
}

}  // namespace kovra::net::proxy
