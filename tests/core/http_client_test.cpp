#include "core/http_client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <thread>

#include "support/fake_http_server.hpp"
#include "support/silent_name_server.hpp"

namespace kovra::core {
namespace {

using test::FakeHttpServer;
using test::FakeResponse;

HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  r.total_timeout = std::chrono::seconds(20);
  return r;
}

TEST(HttpClient, GetSendsHeadersInOrderAndReadsTheAnswer) {
  FakeHttpServer server;
  server.route("GET /hello", test::respond(200, "hi there")
                                 .with_header("X-Reply", "yes")
                                 .with_header("X-Reply", "second"));
  HttpRequest req = get(server.url("/hello?a=1&b=two"));
  req.headers = {{"X-One", "1"}, {"Authorization", "Bearer k"}, {"X-Empty", ""}, {"X-Two", "2"}};

  auto res = http_send(req);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "hi there");
  EXPECT_EQ(res->header("x-reply"), "yes");  // first of two, case ignored
  EXPECT_EQ(res->header("content-type"), "text/plain");
  EXPECT_FALSE(res->header("X-Missing"));

  ASSERT_EQ(server.request_count(), 1u);
  const auto seen = server.requests()[0];
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/hello?a=1&b=two");
  EXPECT_EQ(seen.header("X-Empty"), "");
  EXPECT_EQ(seen.header("Host"), fmt::format("127.0.0.1:{}", server.port()));
  std::vector<std::string> ours;
  for (const auto& [name, value] : seen.headers) {
    if (name.starts_with("X-") || name == "Authorization") ours.push_back(name + "=" + value);
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"X-One=1", "Authorization=Bearer k", "X-Empty=",
                                            "X-Two=2"}));
}

TEST(HttpClient, MethodsAndBodies) {
  struct Case {
    std::string method;
    std::string body;
    std::optional<std::string> content_length;  // as the server saw it
  };
  const std::string binary("a\0b\r\n\xff", 6);
  const Case cases[] = {
      {"GET", "", std::nullopt},
      {"POST", "", "0"},
      {"POST", binary, "6"},
      {"PUT", "{\"x\":1}", "7"},
      {"PATCH", "p", "1"},
      {"DELETE", "", std::nullopt},
      {"OPTIONS", "", std::nullopt},
  };
  FakeHttpServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.body.size()));
    server.clear_requests();
    HttpRequest req = get(server.url("/m"));
    req.method = c.method;
    req.body = c.body;
    auto res = http_send(req);
    ASSERT_TRUE(res) << res.error().message;
    ASSERT_EQ(server.request_count(), 1u);
    const auto seen = server.requests()[0];
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(seen.header("Content-Length"), c.content_length);
    // curl's own form type and Expect stay out unless asked for.
    EXPECT_FALSE(seen.header("Content-Type"));
    EXPECT_FALSE(seen.header("Expect"));
  }
}

TEST(HttpClient, HeadReadsHeadersOnly) {
  FakeHttpServer server;
  server.set_default(test::respond(200, "not sent"));
  HttpRequest req = get(server.url("/h"));
  req.method = "HEAD";
  auto res = http_send(req);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "");
  EXPECT_EQ(res->header("Content-Length"), "8");
}

TEST(HttpClient, LargeBodyBothWays) {
  FakeHttpServer server;
  const std::string big = test::generated_bytes(3 << 20);
  server.route("/echo", [](const test::RecordedRequest& r) { return test::respond(200, r.body); });
  HttpRequest req = get(server.url("/echo"));
  req.method = "POST";
  req.body = big;
  req.headers = {{"Content-Type", "application/octet-stream"}};
  auto res = http_send(req);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->body.size(), big.size());
  EXPECT_TRUE(res->body == big);
  EXPECT_EQ(server.requests()[0].header("Content-Type"), "application/octet-stream");
}

TEST(HttpClient, ErrorStatusesAreResponses) {
  FakeHttpServer server;
  for (int status : {201, 204, 400, 401, 404, 429, 500, 503}) {
    SCOPED_TRACE(status);
    server.enqueue("/s", test::json_response(status, status == 204 ? "" : R"({"e":1})"));
    auto res = http_send(get(server.url("/s")));
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, status);
    EXPECT_EQ(res->body, status == 204 ? "" : R"({"e":1})");
  }
}

TEST(HttpClient, RedirectsAreReturnedUnlessFollowingIsAskedFor) {
  FakeHttpServer server;
  server.route("/a", test::respond(302).with_header("Location", "/b?x=1"));
  server.route("/b", test::respond(200, "at b"));

  auto plain = http_send(get(server.url("/a")));
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(plain->status, 302);
  EXPECT_EQ(plain->header("location"), "/b?x=1");
  EXPECT_EQ(server.request_count(), 1u);

  server.clear_requests();
  HttpRequest req = get(server.url("/a"));
  req.method = "POST";
  req.body = "payload";
  req.headers = {{"Authorization", "Bearer secret"}, {"Content-Type", "text/plain"},
                 {"X-Keep", "k"}};
  req.max_redirects = 5;
  auto followed = http_send(req);
  ASSERT_TRUE(followed) << followed.error().message;
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "at b");
  EXPECT_EQ(followed->url, server.url("/b?x=1"));
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer secret");
  EXPECT_EQ(seen[1].method, "GET");  // a 302 of a POST turns into GET
  EXPECT_EQ(seen[1].target, "/b?x=1");
  EXPECT_EQ(seen[1].body, "");
  EXPECT_FALSE(seen[1].header("Authorization"));
  EXPECT_FALSE(seen[1].header("Content-Type"));
  EXPECT_EQ(seen[1].header("X-Keep"), "k");
}

TEST(HttpClient, RedirectKeepsMethodFor307AndStopsAtTheLimit) {
  FakeHttpServer server;
  server.route("/t", test::respond(307).with_header("Location", "/u"));
  server.route("/loop", test::respond(302).with_header("Location", "/loop"));

  HttpRequest req = get(server.url("/t"));
  req.method = "POST";
  req.body = "again";
  req.max_redirects = 1;
  auto res = http_send(req);
  ASSERT_TRUE(res) << res.error().message;
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, "again");

  server.clear_requests();
  HttpRequest loop = get(server.url("/loop"));
  loop.max_redirects = 2;
  auto looped = http_send(loop);
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().kind, HttpErrorKind::transport);
  EXPECT_NE(looped.error().message.find("too many redirects"), std::string::npos);
  EXPECT_EQ(server.request_count(), 3u);
}

TEST(HttpClient, BodyCapBoundary) {
  constexpr std::size_t cap = 1000;
  // With a Content-Length the limit is known up front; chunked it is found
  // while reading.
  const auto chunked = [](std::size_t n) {
    FakeResponse r;
    const std::string all = test::generated_bytes(n);
    for (std::size_t i = 0; i < n; i += 300) r.chunks.push_back(all.substr(i, 300));
    return r;
  };
  FakeHttpServer server;
  server.route("/exact", test::generated_response(cap));
  server.route("/over", test::generated_response(cap + 1));
  server.route("/exact-chunked", chunked(cap));
  server.route("/over-chunked", chunked(cap + 1));
  for (std::string path : {"/exact", "/exact-chunked"}) {
    SCOPED_TRACE(path);
    HttpRequest req = get(server.url(path));
    req.max_body = cap;
    auto res = http_send(req);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->body, test::generated_bytes(cap));
  }
  for (std::string path : {"/over", "/over-chunked"}) {
    SCOPED_TRACE(path);
    HttpRequest req = get(server.url(path));
    req.max_body = cap;
    auto res = http_send(req);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, HttpErrorKind::body_too_large);
    EXPECT_EQ(res.error().message, "response body exceeds the limit of 1000 bytes");
  }
}

TEST(HttpClient, ConnectRefused) {
  auto res = http_send(get(fmt::format("http://127.0.0.1:{}/", test::closed_port())));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, HttpErrorKind::connect);
  EXPECT_TRUE(res.error().message.starts_with("connection refused")) << res.error().message;
}

TEST(HttpClient, TotalTimeoutAgainstASlowServer) {
  FakeHttpServer server;
  server.set_default(test::respond(200, "late").after_ms(8000));
  HttpRequest req = get(server.url("/slow"));
  req.total_timeout = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  auto res = http_send(req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, HttpErrorKind::timeout);
  EXPECT_TRUE(res.error().message.starts_with("timed out")) << res.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
}

TEST(HttpClient, StallTimeoutWhenNothingArrives) {
  FakeHttpServer server;
  server.set_default(test::respond(200, "late").after_ms(8000));
  HttpRequest req = get(server.url("/stall"));
  req.stall_timeout = std::chrono::seconds(1);
  auto res = http_send(req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, HttpErrorKind::timeout);
}

// A request cut short by its cancel flag drops the connection instead of
// waiting out the server; a flag set before the start sends nothing.
TEST(HttpClient, CancelFlagDropsTheConnection) {
  FakeHttpServer server;
  server.set_default(test::silent_response());
  std::atomic<bool> cancel{false};
  HttpRequest req = get(server.url("/never"));
  req.method = "POST";
  req.body = "{}";
  req.total_timeout = std::chrono::seconds(60);
  req.cancel = &cancel;
  std::thread canceller([&] {
    if (server.wait_for_requests(1)) cancel = true;
  });
  auto res = http_send(req);
  canceller.join();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, HttpErrorKind::cancelled) << res.error().message;
  EXPECT_TRUE(server.wait_for_dropped(1));

  auto before = http_send(req);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().kind, HttpErrorKind::cancelled);
  EXPECT_EQ(server.request_count(), 1u);
}

// A host whose name server never answers: the cancel flag and the limits end
// the request while the lookup is still unanswered, and a limit that ran out
// there says it was the lookup that did not finish.
TEST(HttpClient, AnUnansweredNameLookupDoesNotHoldTheRequest) {
  using std::chrono::milliseconds;
  struct Case {
    const char* what;
    bool cancel;  // set once the lookup has asked the server
    milliseconds connect_timeout, total_timeout;
    HttpErrorKind kind;
    const char* opening;  // of the error text
  } cases[] = {
      {"cancelled", true, std::chrono::seconds(60), milliseconds(0), HttpErrorKind::cancelled, "cancelled"},
      {"connect limit", false, milliseconds(300), milliseconds(0), HttpErrorKind::timeout, "dns lookup timed out: "},
      {"whole limit", false, std::chrono::seconds(60), milliseconds(300), HttpErrorKind::timeout,
       "dns lookup timed out: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto failure = test::with_silent_name_server([&c](int dns) -> std::string {
      std::atomic<bool> cancel{false};
      HttpRequest req;
      req.url = "http://never-answers.example/";
      req.connect_timeout = c.connect_timeout;
      req.total_timeout = c.total_timeout;
      req.cancel = &cancel;
      std::optional<HttpResult<HttpResponse>> res;
      std::thread sender([&] { res = http_send(req); });
      char query[512];
      const bool asked = ::recv(dns, query, sizeof query, 0) > 0;
      if (c.cancel) cancel = true;
      sender.join();
      if (!asked) return "no query reached the name server";
      if (*res) return "answered";
      const HttpError& error = (*res).error();
      if (error.kind != c.kind || !error.message.starts_with(c.opening)) return "failed otherwise: " + error.message;
      return {};
    });
    if (!failure) GTEST_SKIP() << "no user and network namespaces here";
    EXPECT_EQ(*failure, "");
  }
}

// No answer at all is a failed exchange; a head whose body breaks off is a
// body that could not be read.
TEST(HttpClient, BrokenAnswers) {
  FakeHttpServer server;
  FakeResponse cut = test::respond(200, "0123456789");
  cut.cut_body_after = 4;
  server.route("/closed", test::closing_response());
  server.route("/cut", cut);
  for (auto [path, kind] : {std::pair{"/closed", HttpErrorKind::transport}, std::pair{"/cut", HttpErrorKind::body_read}}) {
    SCOPED_TRACE(path);
    auto res = http_send(get(server.url(path)));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, kind);
    EXPECT_TRUE(res.error().message.starts_with("unexpected end of file")) << res.error().message;
  }
}

class ProxyEnvironment : public ::testing::Test {
 protected:
  static constexpr const char* kVars[] = {"HTTP_PROXY", "http_proxy",  "HTTPS_PROXY",
                                          "https_proxy", "ALL_PROXY",  "all_proxy",
                                          "NO_PROXY",   "no_proxy"};
  void SetUp() override {
    for (const char* name : kVars) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  void point_environment_at(const FakeHttpServer& proxy) {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                             "ALL_PROXY", "all_proxy"}) {
      setenv(name, proxy.url().c_str(), 1);
    }
    unsetenv("NO_PROXY");
    unsetenv("no_proxy");
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(ProxyEnvironment, EnvironmentProxiesAreNotUsedByDefault) {
  FakeHttpServer target, proxy;
  target.set_default(test::respond(200, "direct"));
  proxy.set_default(test::respond(200, "proxied"));
  point_environment_at(proxy);

  auto res = http_send(get(target.url("/x")));
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->body, "direct");
  EXPECT_EQ(target.request_count(), 1u);
  EXPECT_EQ(proxy.request_count(), 0u);
}

TEST_F(ProxyEnvironment, ExplicitHttpProxyGetsTheAbsoluteFormRequest) {
  FakeHttpServer target, proxy;
  proxy.set_default(test::respond(200, "proxied"));
  // The explicit proxy wins even over a NO_PROXY that names the target.
  setenv("NO_PROXY", "127.0.0.1,localhost", 1);

  HttpRequest req = get(target.url("/via?q=1"));
  req.proxy = fmt::format("http://user:pa:ss@127.0.0.1:{}", proxy.port());
  auto res = http_send(req);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->body, "proxied");
  EXPECT_EQ(target.request_count(), 0u);
  ASSERT_EQ(proxy.request_count(), 1u);
  const auto seen = proxy.requests()[0];
  EXPECT_EQ(seen.target, target.url("/via?q=1"));
  EXPECT_EQ(seen.header("Proxy-Authorization"), "Basic dXNlcjpwYTpzcw==");  // user / pa:ss
}

TEST(HttpClient, ProxyFailures) {
  HttpRequest refused = get("http://127.0.0.1:9/");
  refused.proxy = "http:/127.0.0.1";
  auto bad = http_send(refused);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, HttpErrorKind::invalid_request);
  EXPECT_EQ(bad.error().message, "invalid proxy: missing scheme");

  HttpRequest unreachable = get("http://127.0.0.1:9/");
  unreachable.proxy = fmt::format("http://127.0.0.1:{}", test::closed_port());
  auto down = http_send(unreachable);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().kind, HttpErrorKind::connect);
  EXPECT_TRUE(down.error().message.starts_with("proxy connection refused"))
      << down.error().message;
}

TEST(HttpClient, ConcurrentRequestsFromManyThreads) {
  FakeHttpServer server;
  server.route("/n", [](const test::RecordedRequest& r) { return test::respond(200, r.target); });
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const std::string target = fmt::format("/n?t={}&i={}", t, i);
        auto res = http_send(get(server.url(target)));
        if (res && res->body == target) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 40);
}

TEST(ParseProxyAddress, Accepted) {
  struct Case {
    std::string text;
    ProxyScheme scheme;
    std::optional<std::string> user, password;
    std::string host;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"http://127.0.0.1:7890", ProxyScheme::http, {}, {}, "127.0.0.1", 7890},
      {"http://proxy.example", ProxyScheme::http, {}, {}, "proxy.example", 80},
      {"socks5://10.0.0.2", ProxyScheme::socks5, {}, {}, "10.0.0.2", 1080},
      {"socks4://h:1", ProxyScheme::socks4, {}, {}, "h", 1},
      {"socks4a://h:65535", ProxyScheme::socks4a, {}, {}, "h", 65535},
      {"http://[::1]:8080", ProxyScheme::http, {}, {}, "::1", 8080},
      {"socks5://[fe80::1]", ProxyScheme::socks5, {}, {}, "fe80::1", 1080},
      {"http://u:p@h:3128", ProxyScheme::http, "u", "p", "h", 3128},
      {"http://u:p:q@h", ProxyScheme::http, "u", "p:q", "h", 80},       // first colon splits
      {"http://u:p@x@h", ProxyScheme::http, "u", "p@x", "h", 80},       // last at sign splits
      {"http://:@h", ProxyScheme::http, "", "", "h", 80},
      {"http://h:0080", ProxyScheme::http, {}, {}, "h", 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_proxy_address(c.text);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->scheme, c.scheme);
    EXPECT_EQ(parsed->username, c.user);
    EXPECT_EQ(parsed->password, c.password);
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
  }
}

TEST(ParseProxyAddress, Refused) {
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1:7890", "missing scheme"},
      {"https://h", "unsupported proxy scheme"},
      {"socks5h://h", "unsupported proxy scheme"},
      {"http://user@h", "credentials without a password"},
      {"http://@h", "credentials without a password"},
      {"http://", "missing host"},
      {"http://:8080", "missing host"},
      {"http://u:p@", "missing host"},
      {"http://h:", "invalid port"},
      {"http://h:0", "invalid port"},
      {"http://h:65536", "invalid port"},
      {"http://h:99999999999", "invalid port"},
      {"http://h:80a", "invalid port"},
      {"http://h:+80", "invalid port"},
      {"http://h:80/path", "invalid port"},
      {"http://h/path", "invalid host"},
      {"http://a b", "invalid host"},
      {"http://::1", "missing host"},
      {"http://[::1", "invalid IPv6 host"},
      {"http://[]", "invalid IPv6 host"},
      {"http://[zz::1]", "invalid IPv6 host"},
      {"http://[::1]x", "invalid host"},
      {"http://[::1]:", "invalid port"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto parsed = parse_proxy_address(text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), message);
  }
}

}  // namespace
}  // namespace kovra::core
