/*
 * Sends an HTTP request through libcurl and blocks until the answer, an error or a cancel.
 * http_send() parses the proxy, then loops over redirects itself, calling perform() for each hop
 * with the time still left of one shared deadline. perform() sets up a fresh curl handle whose
 * callbacks collect the head and body through a Sink and watch the cancel flag. When curl fails,
 * describe_failure() turns its code, the system error and the Sink's state into an HttpError; an
 * HTTP status such as 404 is an answer, not an error.
 */
#include "core/http_client.hpp"

#include <curl/curl.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/text.hpp"

namespace kovra::core {
namespace {

std::string_view trim_ascii(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// curl's global set-up must come before the first handle; call_once makes threads that arrive
// together wait until it is done.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using CurlList = std::unique_ptr<curl_slist, SlistDeleter>;

// Where one exchange's answer goes.
struct Sink {
  // Points into the Exchange that perform() returns, so the callbacks fill the result directly.
  HttpResponse* response;
  std::optional<std::size_t> max_body;
  bool over_limit = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  std::string& body = sink->response->body;
  // The limit counts what is already held: with a limit of 10 and 8 bytes stored, a piece of 3 is
  // refused whole. Each exchange has its own Sink, so the bodies of redirects are not added up.
  if (sink->max_body && body.size() + n > *sink->max_body) {
    sink->over_limit = true;
    return 0;  // makes curl stop with CURLE_WRITE_ERROR
  }
  body.append(data, n);
  return n;
}

// curl hands over one complete header line a call, line end included. The blank line that ends the
// head has no colon and is passed over.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  HttpHeaders& headers = sink->response->headers;
  if (line.starts_with("HTTP/")) {
    headers.clear();  // a new response (after 100 Continue or a proxy's CONNECT)
  } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    // A line that starts with white space continues the header before it and is joined to it with
    // one space.
    if (!headers.empty() && !trim_ascii(line).empty()) {
      headers.back().value += ' ';
      headers.back().value += trim_ascii(line);
    }
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    // Split at the first colon, so a value may hold colons of its own, as a URL does.
    headers.push_back({std::string(trim_ascii(line.substr(0, colon))),
                       std::string(trim_ascii(line.substr(colon + 1)))});
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // The flag belongs to the caller and may be set from another thread during the transfer.
  return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;  // 1 aborts the transfer
}

const char* scheme_text(ProxyScheme s) {
  switch (s) {
    case ProxyScheme::http: return "http";
    case ProxyScheme::socks4: return "socks4";
    case ProxyScheme::socks4a: return "socks4a";
    case ProxyScheme::socks5: return "socks5";
  }
  return "http";
}

// The type also decides who looks up the target's name: curl does it on this machine for SOCKS4
// and SOCKS5 and leaves it to the proxy for SOCKS4A and HTTP.
curl_proxytype curl_proxy_type(ProxyScheme s) {
  switch (s) {
    case ProxyScheme::http: return CURLPROXY_HTTP;
    case ProxyScheme::socks4: return CURLPROXY_SOCKS4;
    case ProxyScheme::socks4a: return CURLPROXY_SOCKS4A;
    case ProxyScheme::socks5: return CURLPROXY_SOCKS5;
  }
  return CURLPROXY_HTTP;
}

HttpError make_error(HttpErrorKind kind, std::string_view prefix, std::string_view detail) {
  return {kind, detail.empty() ? std::string(prefix) : fmt::format("{}: {}", prefix, detail)};
}

// Turns curl's result into our kind and an English text whose first words
// say what happened ("timed out", "connection refused", "tls", "proxy", ...).
HttpError describe_failure(CURL* h, CURLcode code, const char* errbuf, bool via_proxy,
                           const Sink& sink) {
  // perform() clears the buffer beforehand, so an empty one means curl wrote no detail and its
  // general text for the code is used.
  std::string_view detail = errbuf[0] ? errbuf : curl_easy_strerror(code);
  long os_error = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_error);
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return make_error(HttpErrorKind::invalid_request, "invalid url", detail);
    case CURLE_COULDNT_RESOLVE_HOST:
      return make_error(HttpErrorKind::connect, "dns error", detail);
    case CURLE_COULDNT_RESOLVE_PROXY:
      return make_error(HttpErrorKind::connect, "proxy dns error", detail);
    case CURLE_COULDNT_CONNECT: {
      // A refused connection reads "proxy connection refused: ..." when a proxy is in use, since
      // it is the proxy that curl connects to.
      std::string prefix = via_proxy ? "proxy " : "";
      if (os_error == ECONNREFUSED) {
        prefix += "connection refused";
      } else if (os_error == ENETUNREACH || os_error == EHOSTUNREACH) {
        prefix += "network unreachable";
      } else {
        prefix += "connect failed";
      }
      return make_error(HttpErrorKind::connect, prefix, detail);
    }
    case CURLE_PROXY:
      return make_error(HttpErrorKind::connect, "proxy error", detail);
    case CURLE_OPERATION_TIMEDOUT:
      // curl names the phase that ran out of time; a lookup is "Resolving".
      if (detail.starts_with("Resolving")) {
        return make_error(HttpErrorKind::timeout, via_proxy ? "proxy dns lookup timed out" : "dns lookup timed out",
                          detail);
      }
      return make_error(HttpErrorKind::timeout, "timed out", detail);
    case CURLE_PEER_FAILED_VERIFICATION:
      return make_error(HttpErrorKind::tls, "tls certificate verification failed", detail);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return make_error(HttpErrorKind::tls, "tls error", detail);
    case CURLE_GOT_NOTHING:
      return make_error(HttpErrorKind::transport,
                        "unexpected end of file: the server closed the connection without an answer",
                        "");
    case CURLE_PARTIAL_FILE:
      return make_error(HttpErrorKind::body_read, "unexpected end of file", detail);
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: {
      // Once the head has arrived, a broken receive is a body cut off.
      long status = 0;
      // The status stays 0 until a response head has been read.
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      const HttpErrorKind kind =
          code == CURLE_RECV_ERROR && status > 0 ? HttpErrorKind::body_read : HttpErrorKind::transport;
      if (os_error == ECONNRESET || os_error == EPIPE) return make_error(kind, "connection reset", detail);
      return make_error(kind, code == CURLE_SEND_ERROR ? "send failed" : "receive failed", detail);
    }
    case CURLE_WRITE_ERROR:
    case CURLE_FILESIZE_EXCEEDED:
      // over_limit tells a stop made by on_body() from other write errors. The second code comes
      // from CURLOPT_MAXFILESIZE_LARGE, when the size is known to be too large.
      if (sink.over_limit || code == CURLE_FILESIZE_EXCEEDED) {
        return {HttpErrorKind::body_too_large,
                fmt::format("response body exceeds the limit of {} bytes",
                            sink.max_body.value_or(0))};
      }
      return make_error(HttpErrorKind::transport, "write failed", detail);
    case CURLE_ABORTED_BY_CALLBACK:
      return {HttpErrorKind::cancelled, "cancelled"};
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
      return make_error(HttpErrorKind::transport, "invalid response", detail);
    default:
      return make_error(HttpErrorKind::transport, "request failed", detail);
  }
}

bool is_body_method(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

// One exchange; a redirect is not followed, its target is in `location`.
struct Exchange {
  HttpResponse response;
  std::string location;
};

// Runs one exchange on a handle of its own. A `timeout` of zero means no limit to curl, so a
// caller whose time has run out must not call this. Any status counts as success here, redirects
// included.
HttpResult<Exchange> perform(const HttpRequest& req, const std::optional<ProxyAddress>& proxy,
                             std::chrono::milliseconds timeout) {
  CurlHandle handle(curl_easy_init());
  if (!handle) return std::unexpected(HttpError{HttpErrorKind::transport, "curl init failed"});
  CURL* h = handle.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  Exchange out;
  HttpResponse& response = out.response;
  Sink sink{&response, req.max_body};

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps curl from using signals for its time-outs, which would disturb a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // A name lookup still running when the exchange ends (cancelled, out of
  // time) is left to finish on curl's resolver thread instead of waited for.
  curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  // Other protocols that curl knows, such as file, are refused, for the first URL and for redirect
  // targets alike.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // http_send() follows redirects itself, so that it can keep the deadline and change the headers
  // between hops.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (req.stall_timeout.count() > 0) {
    // Together these give up when the transfer stays below one byte a second for the given number
    // of seconds; curl reports that as a time-out.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(req.stall_timeout.count()));
  }
  if (req.cancel) {
    // curl calls no progress function while NOPROGRESS has its default of 1, so without this line
    // a cancel would go unseen during the transfer.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(req.cancel));
  }
  if (req.max_body) {
    // Stops early when the server announces too large a size; on_body() covers answers that
    // announce none.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*req.max_body));
  }

  // An empty proxy and "*" for no_proxy keep the environment variables out.
  std::string proxy_text;
  if (proxy) {
    const bool v6 = proxy->host.find(':') != std::string::npos;
    proxy_text = fmt::format("{}://{}{}{}:{}", scheme_text(proxy->scheme), v6 ? "[" : "",
                             proxy->host, v6 ? "]" : "", proxy->port);
    curl_easy_setopt(h, CURLOPT_PROXY, proxy_text.c_str());
    curl_easy_setopt(h, CURLOPT_PROXYTYPE, static_cast<long>(curl_proxy_type(proxy->scheme)));
    // Overrides a no_proxy variable of the environment, which could otherwise send some hosts past
    // the proxy.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    // Keeps the proxy's answer to CONNECT away from on_header(), so its headers do not mix with
    // the server's.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (proxy->username) {
      curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, proxy->username->c_str());
      // The password has no check of its own, because parse_proxy_address() sets both or neither.
      // Set apart from the name, it may contain colons.
      curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, proxy->password->c_str());
    }
  } else {
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  }

  // Method and body.
  const bool sends_body = !req.body.empty() || is_body_method(req.method);
  // Tested first, so a HEAD request never sends a body, even when one is given.
  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (!sends_body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    // Replaces just the method word; the request is otherwise handled as a GET without a body, for
    // example a DELETE.
    if (req.method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else {
    // With the size given, the body may hold zero bytes, and an empty POST is sent with length 0.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    // curl does not copy these bytes; `req` keeps them alive until the transfer is over.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  // Headers in the caller's order; curl's own Expect and form Content-Type
  // are switched off unless the caller sets them.
  CurlList list;
  const auto add = [&](const std::string& line) {
    // Appending to a list that has entries returns the same head. The old pointer is therefore
    // released before reset(), which would otherwise free the list just extended. On failure the
    // list stays as it was.
    if (curl_slist* head = curl_slist_append(list.get(), line.c_str())) {
      (void)list.release();
      list.reset(head);
    }
  };
  for (const HttpHeader& header : req.headers) {
    // "Name;" is curl's way to send a header with an empty value.
    add(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
  }
  // A name with a colon and no value takes the header out. With Expect left in, curl may hold back
  // a large body while it waits for a 100 Continue.
  if (!find_header(req.headers, "Expect")) add("Expect:");
  if (sends_body && !find_header(req.headers, "Content-Type")) add("Content-Type:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  CurlList pins;
  // Each entry is in curl's "host:port:address" form and answers the lookup of that name without
  // asking DNS.
  for (const std::string& entry : req.resolve) {
    curl_slist* head = curl_slist_append(pins.get(), entry.c_str());
    if (head) {
      (void)pins.release();
      pins.reset(head);
    }
  }
  if (pins) curl_easy_setopt(h, CURLOPT_RESOLVE, pins.get());

  const CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    return std::unexpected(describe_failure(h, code, errbuf, proxy.has_value(), sink));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  const char* effective = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
  // The text belongs to the handle, so it is copied before the handle goes away.
  response.url = effective ? effective : req.url;
  const char* location = nullptr;
  curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
  if (location) out.location = location;
  return out;
}

}  // namespace

// The first match wins, whatever its letter case. The view points into `headers` and ends with
// them.
std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name) {
  for (const HttpHeader& header : headers) {
    if (iequals_ascii(header.name, name)) return std::string_view(header.value);
  }
  return std::nullopt;
}

HttpResult<HttpResponse> http_send(const HttpRequest& request) {
  init_curl_once();
  std::optional<ProxyAddress> proxy;
  if (!request.proxy.empty()) {
    auto parsed = parse_proxy_address(request.proxy);
    if (!parsed) {
      return std::unexpected(HttpError{HttpErrorKind::invalid_request,
                                       fmt::format("invalid proxy: {}", parsed.error())});
    }
    proxy = std::move(*parsed);
  }

  using Clock = std::chrono::steady_clock;
  const bool limited = request.total_timeout.count() > 0;
  // One deadline for all hops: with 10 seconds in total and 4 spent on the first, the second gets
  // 6. Unused when no total is set.
  const Clock::time_point deadline = Clock::now() + request.total_timeout;
  const HttpRequest* hop = &request;
  std::optional<HttpRequest> redirected;  // a copy, made only when a redirect is followed
  for (int redirects = 0;; ++redirects) {
    // Looked at before each hop, so a cancel between two exchanges starts no further one.
    if (request.cancel && request.cancel->load())
      return std::unexpected(HttpError{HttpErrorKind::cancelled, "cancelled"});
    std::chrono::milliseconds left{0};
    if (limited) {
      left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // The cast cuts off fractions, so less than a millisecond becomes 0. Passed on, that 0 would
      // mean no limit to curl.
      if (left.count() <= 0) {
        return std::unexpected(HttpError{HttpErrorKind::timeout, "timed out: no time left"});
      }
    }
    auto exchange = perform(*hop, proxy, left);
    if (!exchange) return std::unexpected(std::move(exchange).error());
    const int status = exchange->response.status;
    const bool redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    // With no redirects allowed, or no target given, the 3xx answer itself goes back to the
    // caller.
    if (request.max_redirects <= 0 || !redirect || exchange->location.empty()) {
      return std::move(exchange->response);
    }
    // With a maximum of 2, two redirects are followed and a third one is the error.
    if (redirects == request.max_redirects) {
      return std::unexpected(HttpError{
          HttpErrorKind::transport, fmt::format("too many redirects (more than {})", redirects)});
    }
    if (!redirected) {
      redirected = request;
      // From here on `hop` points at the copy, so the edits below take effect in the next round
      // while the caller's request stays unchanged.
      hop = &*redirected;
    }
    redirected->url = std::move(exchange->location);
    // Dropped at the first redirect, even to the same host, and not put back on later hops.
    std::erase_if(redirected->headers,
                  [](const HttpHeader& h) { return iequals_ascii(h.name, "Authorization"); });
    // 303 turns every method but HEAD into GET; 301 and 302 do so for POST. 307 and 308 repeat the
    // method and body as they are.
    if (status == 303 || ((status == 301 || status == 302) && redirected->method == "POST")) {
      if (redirected->method != "HEAD") redirected->method = "GET";
      redirected->body.clear();
      // These two describe the body just cleared and would be wrong on a request without one.
      std::erase_if(redirected->headers, [](const HttpHeader& h) {
        return iequals_ascii(h.name, "Content-Type") || iequals_ascii(h.name, "Content-Length");
      });
    }
  }
}

Result<ProxyAddress> parse_proxy_address(std::string_view text) {
  ProxyAddress out;
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return fail("missing scheme");
  const std::string_view scheme = text.substr(0, sep);
  if (iequals_ascii(scheme, "http")) {
    out.scheme = ProxyScheme::http;
  } else if (iequals_ascii(scheme, "socks4")) {
    out.scheme = ProxyScheme::socks4;
  } else if (iequals_ascii(scheme, "socks4a")) {
    out.scheme = ProxyScheme::socks4a;
  } else if (iequals_ascii(scheme, "socks5")) {
    out.scheme = ProxyScheme::socks5;
  } else {
    return fail("unsupported proxy scheme");
  }
  std::string_view rest = text.substr(sep + 3);

  // The last "@" ends the credentials and the first colon splits them, so a password may contain
  // both: "a:b:c@h" is user "a" with password "b:c".
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view credentials = rest.substr(0, at);
    const auto colon = credentials.find(':');
    if (colon == std::string_view::npos) return fail("credentials without a password");
    out.username = std::string(credentials.substr(0, colon));
    out.password = std::string(credentials.substr(colon + 1));
    rest = rest.substr(at + 1);
  }

  std::string_view host;
  std::optional<std::string_view> port;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return fail("invalid IPv6 host");
    host = rest.substr(1, close - 1);
    // Also refuses "[]" and a bracketed IPv4 address.
    if (host.find(':') == std::string_view::npos) return fail("invalid IPv6 host");
    for (char c : host) {
      const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!hex && c != ':' && c != '.') return fail("invalid IPv6 host");
    }
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("invalid host");
      port = after.substr(1);
    }
  } else {
    // An IPv6 address without brackets fails: "fe80::1" gives host "fe80" and port ":1", which is
    // no number.
    const auto colon = rest.find(':');
    host = rest.substr(0, colon);
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
    if (host.empty()) return fail("missing host");
    for (char c : host) {
      const auto u = static_cast<unsigned char>(c);
      // Bytes from 0x80 up let host names in other scripts through unchanged.
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || u >= 0x80;
      if (!ok) return fail("invalid host");
    }
  }
  out.host = std::string(host);

  if (!port) {
    // The usual ports, 80 for HTTP and 1080 for SOCKS.
    out.port = out.scheme == ProxyScheme::http ? 80 : 1080;
  } else {
    // Five digits at most keep the sum below 100000, so it cannot overflow before the range check.
    if (port->empty() || port->size() > 5) return fail("invalid port");
    unsigned value = 0;
    for (char c : *port) {
      if (c < '0' || c > '9') return fail("invalid port");
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return fail("invalid port");
    out.port = static_cast<std::uint16_t>(value);
  }
  return out;
}

}  // namespace kovra::core
