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
