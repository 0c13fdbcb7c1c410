// A small blocking HTTP client (libcurl). One call, one request; safe to use
// from any thread. No proxy is used unless the request names one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace kovra::core {

struct HttpHeader {
  std::string name;
  std::string value;
};

using HttpHeaders = std::vector<HttpHeader>;

// First header of that name (ASCII case ignored).
std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;  // sent in this order
  std::string body;     // bytes; sent when not empty, and always (maybe empty) by POST/PUT/PATCH
  // Name lookup and connect; a lookup that does not answer is not waited for.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // Whole exchange (connect, send, receive; all redirects); zero: no limit.
  std::chrono::milliseconds total_timeout{0};
  // Fails when no byte arrives for this long (whole seconds); zero: no limit.
  std::chrono::seconds stall_timeout{0};
  // A response body longer than this fails the request.
  std::optional<std::size_t> max_body;
  // Canonical proxy address ("http://", "socks4://", "socks4a://" or
  // "socks5://"); empty: direct, whatever the proxy environment variables say.
  std::string proxy;
  // Redirects followed (0: a redirect is returned as the response). Each hop
  // drops the Authorization header; 301/302 of a POST and 303 turn into GET.
  int max_redirects = 0;
  // Addresses to connect to in place of name resolution, as curl's
  // "host:port:address[,address]" entries.
  std::vector<std::string> resolve;
  // Looked at while the exchange waits, name lookup included (about once a
  // second when nothing moves): once it reads true the connection is dropped
  // and the request fails with HttpErrorKind::cancelled.
  const std::atomic<bool>* cancel = nullptr;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // in arrival order, names as received
  std::string body;
  std::string url;  // the address that answered (after redirects)

  std::optional<std::string_view> header(std::string_view name) const {
    return find_header(headers, name);
  }
};

enum class HttpErrorKind {
  invalid_request,  // malformed URL, unsupported scheme, proxy refused
  connect,          // name resolution, refused or unreachable, proxy failure
  timeout,
  tls,
  body_too_large,
  body_read,  // the answer's head arrived, its body broke off
  transport,  // the exchange broke off or the answer was not HTTP
  cancelled,  // the request's cancel flag was set
};

struct HttpError {
  HttpErrorKind kind;
  std::string message;  // English, e.g. "connection refused: ..."
};

template <class T>
using HttpResult = std::expected<T, HttpError>;

// Sends the request and reads the whole answer. Any status is a response;
// only a missing answer is an error.
HttpResult<HttpResponse> http_send(const HttpRequest& request);

enum class ProxyScheme { http, socks4, socks4a, socks5 };

struct ProxyAddress {
  ProxyScheme scheme = ProxyScheme::http;
  std::optional<std::string> username;  // set together with password
  std::optional<std::string> password;
  std::string host;  // IPv6 without its brackets
  std::uint16_t port = 0;
};

// The client's proxy parser: scheme "://" [user ":" password "@"] host [":" port].
Result<ProxyAddress> parse_proxy_address(std::string_view text);

}  // namespace kovra::core
