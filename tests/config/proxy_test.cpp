#include "net/proxy.hpp"

#include <gtest/gtest.h>

namespace kovra::net::proxy {
namespace {

TEST(ParseProxyUrl, Normalised) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"   ", ""},
      {"\u3000\t\u00a0", ""},
      {"/", ""},
      {"  http://127.0.0.1:7890/  ", "http://127.0.0.1:7890"},
      {"\u3000http://127.0.0.1:7890///\u2003", "http://127.0.0.1:7890"},
      {"127.0.0.1:7890", "http://127.0.0.1:7890"},
      {"proxy.lan", "http://proxy.lan"},
      {"HTTPS://10.0.0.2:8080", "http://10.0.0.2:8080"},
      {"Http://10.0.0.2", "http://10.0.0.2"},
      {"socks5h://10.0.0.2:1080", "socks5://10.0.0.2:1080"},
      {"SOCKS://10.0.0.2:1080", "socks5://10.0.0.2:1080"},
      {"socks5://10.0.0.2:1080", "socks5://10.0.0.2:1080"},
      {"socks4://10.0.0.2:1080", "socks4://10.0.0.2:1080"},
      {"socks4a://10.0.0.2:1080", "socks4a://10.0.0.2:1080"},
      {"http://  10.0.0.2:8080 /", "http://10.0.0.2:8080"},  // the address is trimmed again
      {"http://user:pass@10.0.0.2:8080", "http://user:pass@10.0.0.2:8080"},
      {"user:pass@10.0.0.2", "http://user:pass@10.0.0.2"},
      {"socks5://u:p@ss@[::1]:1080", "socks5://u:p@ss@[::1]:1080"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    auto result = parse_proxy_url(in);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, out);
  }
}

TEST(ParseProxyUrl, Refused) {
  const std::pair<std::string, std::string> cases[] = {
      {"ftp://10.0.0.2:21", "不支持的代理协议 ftp://（仅支持 http://、socks5://、socks4://）"},
      {"Ftp://10.0.0.2", "不支持的代理协议 ftp://（仅支持 http://、socks5://、socks4://）"},
      {"SOCKS6://h", "不支持的代理协议 socks6://（仅支持 http://、socks5://、socks4://）"},
      // The scheme is not trimmed.
      {"ht tp://h", "不支持的代理协议 ht tp://（仅支持 http://、socks5://、socks4://）"},
      {"://h", "不支持的代理协议 ://（仅支持 http://、socks5://、socks4://）"},
      // An empty address: the typed address keeps its blank, loses its "/".
      {"http:// /", "代理地址格式不合法：http:// "},
      {"socks5://\u3000/", "代理地址格式不合法：socks5://\u3000"},
      {"ftp:// /", "代理地址格式不合法：ftp:// "},  // checked before the scheme
      {"http://user@10.0.0.2:8080",
       "代理地址格式不合法（http://user@10.0.0.2:8080）：credentials without a password"},
      {" user@10.0.0.2 ", "代理地址格式不合法（user@10.0.0.2）：credentials without a password"},
      {"http://10.0.0.2:notaport", "代理地址格式不合法（http://10.0.0.2:notaport）：invalid port"},
      {"10.0.0.2:70000", "代理地址格式不合法（10.0.0.2:70000）：invalid port"},
      {"http://10.0.0.2/path", "代理地址格式不合法（http://10.0.0.2/path）：invalid host"},
      // "http://" loses its slashes and becomes the address "http:".
      {"http://", "代理地址格式不合法（http:）：invalid port"},
      {"http://:8080", "代理地址格式不合法（http://:8080）：missing host"},
      // Blanks are trimmed before the slashes go, not again after.
      {" / // ", "代理地址格式不合法（/ ）：invalid host"},
      {"http://10.0.0.2:8080 / /", "代理地址格式不合法（http://10.0.0.2:8080 / ）：invalid port"},
  };
  for (const auto& [in, message] : cases) {
    SCOPED_TRACE(in);
    auto result = parse_proxy_url(in);
    ASSERT_FALSE(result) << *result;
    EXPECT_EQ(result.error(), message);
  }
}

}  // namespace
}  // namespace kovra::net::proxy
