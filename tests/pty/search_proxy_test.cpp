// The gateway search proxy over real HTTP on 127.0.0.1, with a fake gateway
// upstream: the model name rewritten in targets and bodies, the headers that
// never pass, the answers by gateway status, and the stop.
#include "pty/search_proxy.hpp"

#include <dirent.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "platform/loopback_exchange.hpp"
#include "platform/net.hpp"
#include "support/fake_http_server.hpp"

namespace kovra::pty {
namespace {

using namespace std::chrono_literals;

// The text the proxy swaps for the model given to start_search_proxy, "m-search" in the fixture.
// It has to match the proxy's own constant, or the rewrite cases below fail.
constexpr std::string_view kName = "gemini-3.1-flash-lite-preview";

// One parsed HTTP answer. The status stays 0 when nothing was parsed, so a failed exchange shows
// up as a status mismatch instead of a crash.
struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

std::string lower(std::string s) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Parses the answers in `raw` (each with a Content-Length).
std::vector<Answer> parse_answers(std::string_view raw) {
  std::vector<Answer> out;
  while (!raw.empty()) {
    std::size_t end = raw.find("\r\n\r\n");
    // An unfinished head ends the parse; answers already collected are still returned.
    if (end == std::string_view::npos) break;
    std::string_view head = raw.substr(0, end);
    raw.remove_prefix(end + 4);
    Answer a;
    std::size_t eol = head.find("\r\n");
    std::string_view status_line = head.substr(0, eol);
    // In "HTTP/1.1 200 OK" the code starts at offset 9 and is three characters long. std::stoi
    // throws if no number stands there.
    a.status = std::stoi(std::string(status_line.substr(9, 3)));
    // With no header lines eol is npos, and npos + 2 wraps round to 1, so without this check the
    // status line would be parsed again as a header.
    head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
    while (!head.empty()) {
      std::size_t e = head.find("\r\n");
      std::string_view line = head.substr(0, e);
      head = e == std::string_view::npos ? std::string_view{} : head.substr(e + 2);
      std::size_t colon = line.find(':');
      std::string value(line.substr(colon + 1));
      // For a value of spaces alone the search gives npos, and the erase then clears the whole
      // string.
      value.erase(0, value.find_first_not_of(' '));
      a.headers[lower(std::string(line.substr(0, colon)))] = value;
    }
    // Without a Content-Length everything left counts as this answer's body, so such an answer can
    // only be the last one in the buffer.
    std::size_t len = a.headers.contains("content-length") ? std::stoul(a.headers["content-length"]) : raw.size();
    a.body = std::string(raw.substr(0, len));
    // The length may exceed what arrived. substr clamps by itself, but remove_prefix past the end
    // is undefined, hence the min.
    raw.remove_prefix(std::min(len, raw.size()));
    out.push_back(std::move(a));
  }
  return out;
}

class SearchProxyTest : public ::testing::Test {
 protected:
  // The gateway URL carries the path "/base", so a request for "/x" is recorded upstream as
  // "/base/x". Paths without a route get the default 200 "gw-ok". If the proxy does not start, the
  // fatal assertion keeps the test body from running and dereferencing an empty proxy_.
  void SetUp() override {
    gateway_.set_default(test::respond(200, "gw-ok"));
    proxy_ = start_search_proxy(gateway_.url("/base"), "m-search");
    ASSERT_TRUE(proxy_);
  }

  std::string host() const { return fmt::format("127.0.0.1:{}", proxy_->port()); }

  // Sends raw bytes to the proxy and parses what comes back.
  std::vector<Answer> exchange(const std::string& request) {
    platform::LoopbackLimits limits;
    limits.io_timeout = 20s;
    auto raw = platform::loopback_exchange(proxy_->port(), request, limits);
    // EXPECT rather than ASSERT, since ASSERT needs a void function. A failed exchange is recorded
    // and gives an empty list.
    EXPECT_TRUE(raw) << (raw ? "" : raw.error());
    return raw ? parse_answers(*raw) : std::vector<Answer>{};
  }
  Answer one(const std::string& request) {
    auto answers = exchange(request);
    EXPECT_EQ(answers.size(), 1u);
    return answers.empty() ? Answer{} : answers.front();
  }
  // `extra` goes in verbatim between two header lines, so each header in it must end with its own
  // CRLF.
  std::string get(std::string_view target, std::string_view extra = "") {
    return fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n{}Connection: close\r\n\r\n", target, host(), extra);
  }
  // The length counts bytes, not characters, so bodies with broken UTF-8 are sent whole.
  std::string post(std::string_view target, std::string_view body, std::string_view extra = "") {
    return fmt::format("POST {} HTTP/1.1\r\nHost: {}\r\n{}Content-Length: {}\r\nConnection: close\r\n\r\n{}", target,
                       host(), extra, body.size(), body);
  }

  // Declared before proxy_ and so destroyed after it: the gateway is still there while the proxy
  // shuts down.
  test::FakeHttpServer gateway_;
  std::optional<SearchProxy> proxy_;
};

TEST_F(SearchProxyTest, TargetsReachTheGatewayRewritten) {
  EXPECT_EQ(proxy_->address(), fmt::format("http://127.0.0.1:{}", proxy_->port()));
  struct Case {
    std::string target;
    std::string upstream;
  };
  // The first target names the model in both path and query, and both are replaced. The last one
  // lacks "-preview" and must pass unchanged apart from the base path.
  const std::vector<Case> cases = {
      {fmt::format("/v1beta/models/{}:generateContent?alt={}", kName, kName),
       "/base/v1beta/models/m-search:generateContent?alt=m-search"},
      {"/v1/models?x=1", "/base/v1/models?x=1"},
      {"/gemini-3.1-flash-lite", "/base/gemini-3.1-flash-lite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // The gateway records across cases, so the list is emptied first to make requests()[0] belong
    // to this case.
    gateway_.clear_requests();
    Answer a = one(get(c.target));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "gw-ok");
    ASSERT_EQ(gateway_.requests().size(), 1u);
    EXPECT_EQ(gateway_.requests()[0].target, c.upstream);
    EXPECT_EQ(gateway_.requests()[0].method, "GET");
  }
}

TEST_F(SearchProxyTest, BodiesAreRewrittenAsUtf8) {
  struct Case {
    std::string name;
    std::string body;
    std::string upstream;
  };
  // Bytes that are not valid UTF-8 become U+FFFD (ef bf bd), one per broken sequence. The cut e4
  // b8 is a valid beginning and gives one mark; c0 can begin nothing, so c0 af gives two; a0 may
  // not follow ed, so ed a0 80 gives three. The literals "a\xff" "b" are split because b would
  // otherwise be read as a hex digit.
  const std::vector<Case> cases = {
      {"model named twice", fmt::format(R"({{"model":"{}","m2":"{}"}})", kName, kName),
       R"({"model":"m-search","m2":"m-search"})"},
      {"no model", R"({"model":"other"})", R"({"model":"other"})"},
      {"invalid byte", "a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"cut character", "x\xe4\xb8", "x\xef\xbf\xbd"},
      {"cut then ascii", "\xe4\xb8z\xc3", "\xef\xbf\xbdz\xef\xbf\xbd"},
      {"overlong", "\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"surrogate", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"valid text", "中文 \xf0\x9f\x98\x80", "中文 \xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_.clear_requests();
    Answer a = one(post("/v1/chat", c.body, "Content-Type: application/json\r\n"));
    EXPECT_EQ(a.status, 200);
    ASSERT_EQ(gateway_.requests().size(), 1u);
    EXPECT_EQ(gateway_.requests()[0].body, c.upstream);
    // The length must be that of the rewritten body: "invalid byte" comes in as 3 bytes and leaves
    // as 5, since one byte became three.
    EXPECT_EQ(gateway_.requests()[0].header("content-length"), std::to_string(c.upstream.size()));
    EXPECT_EQ(gateway_.requests()[0].header("content-type"), "application/json");
  }
}

TEST_F(SearchProxyTest, EmptyBodiesAndAnyMethod) {
  // PURGE is not a standard HTTP method; it shows that the proxy forwards methods without a fixed
  // list.
  for (std::string method : {"GET", "POST", "DELETE", "PURGE"}) {
    SCOPED_TRACE(method);
    gateway_.clear_requests();
    Answer a = one(fmt::format("{} /x HTTP/1.1\r\nHost: {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                               method, host()));
    EXPECT_EQ(a.status, 200);
    ASSERT_EQ(gateway_.requests().size(), 1u);
    EXPECT_EQ(gateway_.requests()[0].method, method);
    EXPECT_EQ(gateway_.requests()[0].body, "");
    EXPECT_FALSE(gateway_.requests()[0].header("transfer-encoding"));
  }
}

TEST_F(SearchProxyTest, HopHeadersNeverReachTheGateway) {
  // Header names come in mixed case to show that the filter ignores case. The body is one chunk of
  // 5 bytes and the closing zero chunk, so the gateway must get plain "hello" with a length
  // instead of the chunk framing.
  const std::string request = fmt::format(
      "POST /v1/chat HTTP/1.1\r\nhOsT: {}\r\nAuthorization: Bearer abc\r\nX-Goog-Api-Key: k\r\n"
      "ACCEPT-ENCODING: gzip\r\nTransfer-Encoding: chunked\r\nX-Trace: {}\r\nCONNECTION: close\r\n\r\n"
      "5\r\nhello\r\n0\r\n\r\n",
      host(), kName);
  Answer a = one(request);
  EXPECT_EQ(a.status, 200);
  ASSERT_EQ(gateway_.requests().size(), 1u);
  const test::RecordedRequest got = gateway_.requests()[0];
  EXPECT_EQ(got.body, "hello");
  EXPECT_EQ(got.header("authorization"), "Bearer abc");
  EXPECT_EQ(got.header("x-goog-api-key"), "k");
  EXPECT_EQ(got.header("x-trace"), std::string(kName)) << "header values pass as received";
  EXPECT_FALSE(got.header("accept-encoding"));
  EXPECT_FALSE(got.header("transfer-encoding"));
  EXPECT_FALSE(got.header("connection"));
  EXPECT_EQ(got.header("content-length"), "5") << "the client's own length for the sent body";
  EXPECT_EQ(got.header("host"), fmt::format("127.0.0.1:{}", gateway_.port())) << "not the proxy's Host";
}

TEST_F(SearchProxyTest, AnswersByGatewayStatus) {
  gateway_.route("/base/ok", test::respond(201, "made", "application/json").with_header("X-Gateway", "1"));
  gateway_.route("/base/busy", test::respond(429, "slow down"));
  gateway_.route("/base/broken", test::respond(500, "trace"));
  test::FakeResponse stream = test::respond(200, "", "text/event-stream");
  stream.chunks = {"data: 1\n\n", "data: 2\n\n"};
  // The pause makes the body reach the proxy in pieces; the case below checks that they come out
  // joined in order.
  stream.chunk_delay_ms = 20;
  gateway_.route("/base/stream", stream);
  // The proxy follows the redirect itself: the client asking for /moved sees the 201 of /ok, not
  // the 302.
  gateway_.route("/base/moved", test::respond(302).with_header("Location", gateway_.url("/base/ok")));
  struct Case {
    std::string target;
    int status;
    std::string body;
    std::optional<std::string> content_type;
  };
  // Gateway errors keep their status, but their body ("slow down", "trace") is replaced by a fixed
  // text. An empty content_type stands for an expected text/plain.
  const std::vector<Case> cases = {
      {"/ok", 201, "made", "application/json"},
      {"/busy", 429, "upstream error: 429", std::nullopt},
      {"/broken", 500, "upstream error: 500", std::nullopt},
      {"/stream", 200, "data: 1\n\ndata: 2\n\n", "text/event-stream"},
      {"/moved", 201, "made", "application/json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Answer a = one(get(c.target));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    // The header is set on /ok alone, so this check bites for /ok and for /moved, which ends
    // there.
    EXPECT_FALSE(a.headers.contains("x-gateway"));
    if (c.content_type)
      EXPECT_EQ(a.headers["content-type"], *c.content_type);
    else
      EXPECT_TRUE(a.headers["content-type"].starts_with("text/plain"));
  }
}

// Runs outside the fixture because no gateway may listen here, so the request is built by hand
// with this proxy's own port in Host.
TEST(SearchProxy, UnreachableGatewayGives502) {
  auto proxy = start_search_proxy(fmt::format("http://127.0.0.1:{}", test::closed_port()), "m");
  ASSERT_TRUE(proxy);
  platform::LoopbackLimits limits;
  limits.io_timeout = 20s;
  auto raw = platform::loopback_exchange(
      proxy->port(), fmt::format("GET /v1 HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", proxy->port()),
      limits);
  ASSERT_TRUE(raw) << raw.error();
  auto answers = parse_answers(*raw);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, 502);
  EXPECT_FALSE(answers[0].body.empty());
}

TEST_F(SearchProxyTest, KeepAliveConnectionsServeRequestsInTurn) {
  // The first request has no "Connection: close", so the connection stays open for the second,
  // which then ends it. Both are sent as one string.
  const std::string two = fmt::format("GET /a HTTP/1.1\r\nHost: {}\r\n\r\n", host()) + get("/b");
  auto answers = exchange(two);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].status, 200);
  EXPECT_EQ(answers[1].status, 200);
  // The gateway's record order shows that the requests were forwarded in the order sent.
  ASSERT_EQ(gateway_.requests().size(), 2u);
  EXPECT_EQ(gateway_.requests()[0].target, "/base/a");
  EXPECT_EQ(gateway_.requests()[1].target, "/base/b");
}

TEST_F(SearchProxyTest, ForeignHostIsRefused) {
  // Host must name both this machine and the proxy's port: a foreign name is refused, and so is
  // the right address with another port (1, or 2 should the proxy itself sit on 1).
  Answer a = one("GET /v1 HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(a.status, 403);
  Answer b = one(fmt::format("GET /v1 HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n",
                             proxy_->port() == 1 ? 2 : 1));
  EXPECT_EQ(b.status, 403);
  // Checked before the accepted request below, which does reach the gateway: refused requests are
  // answered without contacting it.
  EXPECT_EQ(gateway_.request_count(), 0u);
  Answer c = one(fmt::format("GET /v1 HTTP/1.1\r\nHost: localhost:{}\r\nConnection: close\r\n\r\n", proxy_->port()));
  EXPECT_EQ(c.status, 200);
}

// Linux lists each thread of the process as a folder in /proc/self/task, with its name in comm.
// Names are limited to 15 characters, which "kovra-search-pr" fills exactly. A thread that ends
// during the scan fails to read and is skipped.
bool has_proxy_thread() {
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    std::ifstream comm(fmt::format("/proc/self/task/{}/comm", e->d_name));
    std::string name;
    if (std::getline(comm, name) && name == "kovra-search-pr") found = true;
  }
  ::closedir(d);
  return found;
}

// Polls every 20 ms for about 10 seconds at most. The condition is tested before the deadline, so
// one that already holds succeeds at once.
bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST_F(SearchProxyTest, ReleasingTheHandleStopsTheProxy) {
  // Seeing the thread first gives the last check its meaning: a lookup that never found it would
  // also report it gone.
  EXPECT_TRUE(wait_until([] { return has_proxy_thread(); }));  // it names itself once running
  const std::uint16_t port = proxy_->port();
  ASSERT_TRUE(platform::loopback_port_answers(port));
  // A moved handle keeps the proxy running; the moved-from one stops nothing.
  SearchProxy moved = std::move(*proxy_);
  // Destroys the moved-from handle, which must leave the listener running.
  proxy_.reset();
  EXPECT_TRUE(platform::loopback_port_answers(port));
  // Its thread ends with the listener (the port itself may be taken by
  // another process at once, so it proves nothing).
  { SearchProxy gone = std::move(moved); }
  EXPECT_TRUE(wait_until([] { return !has_proxy_thread(); }));
}

TEST(SearchProxy, ReplaceSearchModel) {
  EXPECT_EQ(replace_search_model("", "m"), "");
  // Two names in a row are both replaced, with no separator needed between them.
  EXPECT_EQ(replace_search_model("gemini-3.1-flash-lite-previewgemini-3.1-flash-lite-preview", "m"), "mm");
  // One letter short of the full name, so nothing matches.
  EXPECT_EQ(replace_search_model("gemini-3.1-flash-lite-previe", "m"), "gemini-3.1-flash-lite-previe");
  // The match needs no word boundary, so the "-2" suffix stays, and the slash in the new name is
  // inserted without escaping.
  EXPECT_EQ(replace_search_model("x gemini-3.1-flash-lite-preview-2", "a/b"), "x a/b-2");
}

}  // namespace
}  // namespace kovra::pty
