// The tunnel's wire format: frame heads, the registration, the relay's name
// lists, and the JSON heads of the stream frames.
#include "tunnel/wire.hpp"

#include <gtest/gtest.h>

#include "tunnel/forward.hpp"

namespace kovra::tunnel {
namespace {

using T = TunnelFrameType;

TEST(TunnelWire, FrameHeadsAreTypeThenBigEndianId) {
  struct Case {
    TunnelFrameType type;
    uint32_t id;
    std::string bytes;
  } cases[] = {
      {T::ResponseFail, 258, std::string("\x13\x00\x00\x01\x02", 5)},
      {T::ResponseEnd, 0, std::string("\x12\x00\x00\x00\x00", 5)},
      {T::UpgradeClose, 0xFFFFFFFF, std::string("\x23\xFF\xFF\xFF\xFF", 5)},
      {T::ResponseHead, 0x01020304, std::string("\x10\x01\x02\x03\x04", 5)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(frame_head(c.type, c.id), c.bytes);
    const std::string frame = c.bytes + "xy";  // the parse views into it
    auto parsed = parse_frame(frame);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->type, static_cast<uint8_t>(c.type));
    EXPECT_EQ(parsed->stream_id, c.id);
    EXPECT_EQ(parsed->payload, "xy");
  }
  EXPECT_FALSE(parse_frame(std::string("\x01\x00\x00\x01", 4)));
  EXPECT_TRUE(parse_frame(std::string("\x01\x00\x00\x00\x01", 5))->payload.empty());
}

TEST(TunnelWire, RegistrationIsOneCompactLineInKeyOrder) {
  const std::vector<app::TunnelMapping> two = {{"1", "a", 80, true}, {"2", "b", 81, false}};
  EXPECT_EQ(registration_json("R", "S", "T", two),
            R"({"room":"R","secret":"S","token":"T","tunnels":[{"enabled":true,"sub":"a"},)"
            R"({"enabled":false,"sub":"b"}],"type":"tunnel-register"})");
  EXPECT_EQ(registration_json("", "", "", {}),
            R"({"room":"","secret":"","token":"","tunnels":[],"type":"tunnel-register"})");
  // Quotes and non-ASCII secrets stay valid JSON.
  const auto odd = nlohmann::json::parse(registration_json("r", "a\"b密", "t", {}));
  EXPECT_EQ(odd["secret"], "a\"b密");
}

TEST(TunnelWire, NameListsKeepStringItemsOnly) {
  const auto doc = nlohmann::json::parse(R"({"a":[3,"x",null,"y"],"s":"x","o":{"k":"v"}})");
  EXPECT_EQ(parse_name_list(&doc["a"]), (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(parse_name_list(&doc["s"]).empty());
  EXPECT_TRUE(parse_name_list(&doc["o"]).empty());
  EXPECT_TRUE(parse_name_list(nullptr).empty());
}

TEST(TunnelWire, RequestHeadsFollowTheirKindsRules) {
  struct Case {
    const char* name;
    const char* head;
    StreamKind kind;
    std::string expected;
  } cases[] = {
      {"defaults", "{}", StreamKind::Plain, "GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nConnection: close\r\n\r\n"},
      {"not an object", "[1,2]", StreamKind::Plain,
       "GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nConnection: close\r\n\r\n"},
      {"mistyped method and url", R"({"method":5,"url":null})", StreamKind::Plain,
       "GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nConnection: close\r\n\r\n"},
      {"byte order, host and connection dropped",
       R"({"method":"POST","url":"/x?q=1","headers":{"a":"1","X-B":"2","HOST":"h","Connection":"keep-alive",
          "proxy-connection":"x","Content-Length":"3","Upgrade":"u"}})",
       StreamKind::Plain,
       "POST /x?q=1 HTTP/1.1\r\nContent-Length: 3\r\nUpgrade: u\r\nX-B: 2\r\na: 1\r\n"
       "Host: 127.0.0.1:8080\r\nConnection: close\r\n\r\n"},
      {"arrays and other values", R"({"headers":{"c":["x",1,"y"],"n":7,"z":{"k":"v"}}})", StreamKind::Plain,
       "GET / HTTP/1.1\r\nc: x\r\nc: y\r\nHost: 127.0.0.1:8080\r\nConnection: close\r\n\r\n"},
      {"upgrade keeps connection, rewrites origin in place",
       R"({"url":"/ws","headers":{"Connection":"Upgrade","Upgrade":"websocket","oRiGiN":"https://a.example",
          "Sec-WebSocket-Key":"k","host":"h"}})",
       StreamKind::Upgraded,
       "GET /ws HTTP/1.1\r\nConnection: Upgrade\r\nSec-WebSocket-Key: k\r\nUpgrade: websocket\r\n"
       "Origin: http://127.0.0.1:8080\r\nHost: 127.0.0.1:8080\r\n\r\n"},
      {"upgrade without origin", R"({"headers":{"Upgrade":"websocket"}})", StreamKind::Upgraded,
       "GET / HTTP/1.1\r\nUpgrade: websocket\r\nHost: 127.0.0.1:8080\r\n\r\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(build_request_head(nlohmann::json::parse(c.head), c.kind, 8080), c.expected) << c.name;
}

TEST(TunnelWire, ResponseHeadsParse) {
  struct Case {
    const char* name;
    std::string head;
    std::string json;
    BodyMode mode;
    bool finished;
  } cases[] = {
      {"204 with a zero length", "HTTP/1.1 204 No Content\r\nContent-Length: 0",
       R"({"headers":{"Content-Length":"0"},"status":204,"statusText":"No Content"})", BodyMode::ContentLength, true},
      {"lower-case length stays beside", "HTTP/1.1 200 OK\r\ncontent-length: 5",
       R"({"headers":{"Content-Length":"5","content-length":"5"},"status":200,"statusText":"OK"})",
       BodyMode::ContentLength, false},
      {"chunked, hop headers dropped",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\nConnection: keep-alive\r\nKeep-Alive: 5\r\nTE: x"
       "\r\nTrailer: y\r\nUpgrade: z\r\nProxy-Authenticate: a\r\nProxy-Authorization: b\r\nX: 1",
       R"({"headers":{"X":"1"},"status":200,"statusText":"OK"})", BodyMode::Chunked, false},
      {"repeated names become arrays", "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nset-cookie: c=3\r\nSet-Cookie: b=2",
       R"({"headers":{"Set-Cookie":["a=1","b=2"],"set-cookie":"c=3"},"status":200,"statusText":"OK"})",
       BodyMode::UntilClose, false},
      {"letters for a code", "HTTP/1.1 abc Weird Reason", R"({"headers":{},"status":502,"statusText":"Weird Reason"})",
       BodyMode::UntilClose, false},
      {"code alone, plus sign", "HTTP/1.1 +201", R"({"headers":{},"status":201,"statusText":""})", BodyMode::UntilClose,
       false},
      {"code too large", "HTTP/1.1 70000 X", R"({"headers":{},"status":502,"statusText":"X"})", BodyMode::UntilClose,
       false},
      {"later length wins, trimmed names, lines without colon",
       "HTTP/1.0 200 A  B\r\nContent-Length: 9\r\n  Content-Length :  4 \r\nnocolon\r\n",
       R"({"headers":{"Content-Length":"4"},"status":200,"statusText":"A  B"})", BodyMode::ContentLength, false},
      {"bad length leaves none", "HTTP/1.1 200 OK\r\nContent-Length: 1x",
       R"({"headers":{"Content-Length":"1x"},"status":200,"statusText":"OK"})", BodyMode::UntilClose, false},
  };
  for (const auto& c : cases) {
    ResponseState state;
    EXPECT_EQ(parse_response_head(c.head, state), c.json) << c.name;
    EXPECT_EQ(state.bodyMode, c.mode) << c.name;
    EXPECT_EQ(state.finished, c.finished) << c.name;
  }
}

TEST(TunnelWire, RequestHeadsThatWouldNotMakeOneRequestAreRefused) {
  struct Case {
    const char* head;
    bool acceptable;
  } cases[] = {
      {R"({"method":"PATCH","url":"/a?b=c d","headers":{"X-!#$%&'*+.^_`|~":"a\tb 密","n":7,"z":{"k":"\n"}}})", true},
      {R"({"headers":{"c":["x",1,"y"]}})", true},
      {R"("GET / HTTP/1.1\r\n")", true},  // not an object: the defaults
      {R"({"method":5,"url":null,"headers":[]})", true},
      {R"({"method":"GET\r\nX: y"})", false},
      {R"({"method":"GE\u0000T"})", false},
      {R"({"url":"/\nGET /b"})", false},
      {R"({"url":"/\r"})", false},
      {R"({"headers":{"X-A":"1\r\nHost: evil"}})", false},
      {R"({"headers":{"X-A":"1\u0000"}})", false},
      {R"({"headers":{"X-A":["ok","2\n"]}})", false},
      {R"({"headers":{"Host":"evil\r\n"}})", false},  // left out, and refused all the same
      {R"({"headers":{"X-A\rB":"1"}})", false},
      {R"({"headers":{"X A":"1"}})", false},
      {R"({"headers":{"X:A":"1"}})", false},
      {R"({"headers":{"":"1"}})", false},
      {R"({"headers":{"X-É":"1"}})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(request_head_acceptable(nlohmann::json::parse(c.head)), c.acceptable) << c.head;
}

TEST(TunnelWire, InputBudgetBoundsEachStreamAndTheirSum) {
  InputBudget budget(100, 250);
  auto a = std::make_shared<std::atomic<std::size_t>>(0);
  auto b = std::make_shared<std::atomic<std::size_t>>(0);
  auto c = std::make_shared<std::atomic<std::size_t>>(0);
  // Where nothing is queued, one frame of any size is taken.
  auto big = budget.charge(a, 500);
  ASSERT_TRUE(big);
  EXPECT_FALSE(budget.charge(a, 1));
  big.reset();
  EXPECT_EQ(budget.queued(), 0u);
  EXPECT_EQ(a->load(), 0u);

  std::vector<InputCharge> held;
  for (int i = 0; i < 2; ++i) held.push_back(*budget.charge(a, 50));
  EXPECT_FALSE(budget.charge(a, 1)) << "past the stream's bound";
  for (int i = 0; i < 2; ++i) held.push_back(*budget.charge(b, 50));
  held.push_back(*budget.charge(c, 50));
  EXPECT_EQ(budget.queued(), 250u);
  EXPECT_FALSE(budget.charge(c, 1)) << "past the sum's bound";
  EXPECT_FALSE(budget.charge(std::make_shared<std::atomic<std::size_t>>(0), 1)) << "a new stream, past the sum";

  // Bytes count until the item holding them goes, also unread in a queue
  // whose receiver has gone.
  auto [tx, rx] = core::make_channel<StreamInput>(0);
  ASSERT_TRUE(tx.send(StreamData{"x", std::move(held.back())}));
  held.pop_back();
  EXPECT_EQ(c->load(), 50u);
  rx.reset();
  EXPECT_EQ(c->load(), 0u);
  EXPECT_FALSE(tx.send(StreamData{"y", *budget.charge(c, 10)}));
  EXPECT_EQ(c->load(), 0u);
  held.clear();
  EXPECT_EQ(budget.queued(), 0u);
  EXPECT_EQ(a->load() + b->load(), 0u);
}

// The frames a body yields when its bytes arrive in the given pieces.
std::vector<std::string> frames_of(const std::string& head, const std::vector<std::string>& pieces) {
  auto [tx, rx] = core::make_channel<std::string>(0);
  ResponseState state;
  (void)parse_response_head(head, state);
  state.headSent = true;
  for (const auto& p : pieces)
    if (!state.finished && !p.empty()) stream_response_body(state, p, 7, tx);
  finish_stream(state, 7, tx);
  std::vector<std::string> out;
  while (auto f = rx.try_recv())
    out.push_back(f->substr(0, 1) == "\x11" ? "17:" + f->substr(5) : std::to_string(+(*f)[0]));
  return out;
}

TEST(TunnelWire, BodiesAreFramedByLengthChunksOrClose) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked";
  const std::string wiki = "4\r\nWiki\r\n0\r\n\r\n";
  const std::vector<std::string> whole = {"17:Wiki", "18"};
  EXPECT_EQ(frames_of(chunked, {wiki}), whole);
  // Any split gives the same frames.
  for (std::size_t a = 1; a < wiki.size(); ++a)
    for (std::size_t b = a; b < wiki.size(); ++b)
      EXPECT_EQ(frames_of(chunked, {wiki.substr(0, a), wiki.substr(a, b - a), wiki.substr(b)}), whole) << a << "," << b;
  EXPECT_EQ(frames_of(chunked, {"A;ext=1\r\n0123456789\r\n+3\r\nabc\r\n0\r\n"}),
            (std::vector<std::string>{"17:0123456789", "17:abc", "18"}));
  // Cut in the middle of a chunk: the complete chunks, then the end.
  EXPECT_EQ(frames_of(chunked, {"3\r\nabc\r\n9\r\nabc"}), (std::vector<std::string>{"17:abc", "18"}));
  // A junk size line empties the buffer; later bytes start a new chunk.
  EXPECT_EQ(frames_of(chunked, {"zz\r\nrest", "2\r\nok\r\n0\r\n\r\n"}), (std::vector<std::string>{"17:ok", "18"}));
  EXPECT_EQ(frames_of("HTTP/1.1 200 OK\r\ncontent-length: 5", {"12345678"}),
            (std::vector<std::string>{"17:12345", "18"}));
  EXPECT_EQ(frames_of("HTTP/1.1 200 OK\r\nContent-Length: 4", {"ab", "cdef"}),
            (std::vector<std::string>{"17:ab", "17:cd", "18"}));
  EXPECT_EQ(frames_of("HTTP/1.1 200 OK", {"ab", "cd"}), (std::vector<std::string>{"17:ab", "17:cd", "18"}));
}

}  // namespace
}  // namespace kovra::tunnel
