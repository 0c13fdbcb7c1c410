/*
 * Exercises the local HTTP and WebSocket server that links the windows to the application, first
 * alone and then with the command router on top. The server tests put their own handlers behind
 * it: messages and closes arrive on the server's thread and pass through a locked inbox to the
 * test thread. The router tests start the whole bridge with a fake desktop and a main loop, then
 * send JSON requests as a window would and compare the exact replies. A window must be registered
 * for a token before its client can connect, and a client's replies must be read in order, since
 * they share one stream.
 */
#include "platform/bridge.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "fake_desktop.hpp"
#include "lib/bridge_router.hpp"
#include "lib/dispatcher.hpp"
#include "lib/quit.hpp"
#include "main_loop.hpp"
#include "preview/state.hpp"
#include "ws_client.hpp"

namespace kovra {
namespace {

using namespace std::chrono_literals;
using platform::bridge::AssetResponse;
using platform::bridge::ConnectionId;
using platform::bridge::Handlers;
using platform::bridge::Server;
using test::WsClient;
namespace http = test::http;

// Messages the server received, in order, from its thread.
class Inbox {
 public:
  struct Message {
    ConnectionId id;
    std::string label;
    std::string text;
  };

  // The lock is released before the notification, so the woken thread does not at once block on
  // the mutex.
  void push(Message m) {
    {
      std::lock_guard lock(mu_);
      messages_.push_back(std::move(m));
    }
    cv_.notify_all();
  }
  // Ids are kept and never removed, so a close that comes before wait_closed is called still
  // counts.
  void closed(ConnectionId id) {
    {
      std::lock_guard lock(mu_);
      closed_.push_back(id);
    }
    cv_.notify_all();
  }

  // Takes the oldest message, or gives nullopt when the wait runs out. A wait of 0ms only looks at
  // what is already queued.
  std::optional<Message> pop(std::chrono::milliseconds wait = test::kWait) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, wait, [&] { return !messages_.empty(); })) return std::nullopt;
    Message m = std::move(messages_.front());
    messages_.pop_front();
    return m;
  }
  bool wait_closed(ConnectionId id) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, test::kWait, [&] { return std::ranges::count(closed_, id) > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Message> messages_;
  std::vector<ConnectionId> closed_;
};

// Matches exact paths without a query, so an answer to /index.html?v=2 shows that the server cut
// the query off first. The third field is the content encoding; the "compressed" body is plain
// text, as only its headers are checked.
std::optional<AssetResponse> test_assets(std::string_view path) {
  if (path == "/index.html") return AssetResponse{"<!doctype html><p>主窗口</p>", "text/html; charset=utf-8", ""};
  if (path == "/assets/app.js") return AssetResponse{"compressed", "text/javascript", "br"};
  return std::nullopt;
}

class BridgeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Handlers handlers;
    handlers.assets = test_assets;
    // Runs on the server's thread, so it does nothing but hand the message to the locked inbox.
    handlers.on_message = [this](ConnectionId id, const std::string& label, std::string text) {
      inbox_.push({id, label, std::move(text)});
    };
    handlers.on_close = [this](ConnectionId id) { inbox_.closed(id); };
    auto server = Server::start(std::move(handlers));
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    // The port is known only once the server runs. Clients must send exactly this host, port
    // included, or they are refused.
    host_ = fmt::format("127.0.0.1:{}", server_->port());
  }

  std::unique_ptr<WsClient> connect(const std::string& token) {
    // Sends the host and origin the server accepts, which leaves the token to decide whether the
    // upgrade succeeds.
    return std::make_unique<WsClient>(server_->port(), "/bridge?token=" + token,
                                      WsClient::Options{host_, server_->origin()});
  }

  // Connects and says hello, so the server knows the connection's id.
  std::pair<std::unique_ptr<WsClient>, ConnectionId> connect_known(const std::string& token) {
    auto client = connect(token);
    EXPECT_TRUE(client->open());
    EXPECT_TRUE(client->send("hello"));
    // Takes the first message in the inbox, so earlier messages must have been popped before this
    // is called. If no hello arrives, the id is 0 and the test is already marked as failed.
    auto hello = inbox_.pop();
    EXPECT_TRUE(hello && hello->text == "hello");
    return {std::move(client), hello ? hello->id : 0};
  }

  // Declared before the server, so it is destroyed after it and the handlers never reach an inbox
  // that is gone.
  Inbox inbox_;
  std::unique_ptr<Server> server_;
  std::string host_;
};

TEST_F(BridgeServerTest, ServesAssetsToItsOwnHostOnly) {
  uint16_t port = server_->port();
  EXPECT_EQ(server_->origin(), "http://" + host_);
  // The token travels in the fragment, which browsers do not send with the page request.
  EXPECT_EQ(server_->page_url("index.html", "ab12"), fmt::format("http://127.0.0.1:{}/index.html#token=ab12", port));
  struct Case {
    http::verb verb;
    std::string target;
    std::string host;
    unsigned status;
    std::string body;
  };
  // The Host header has to match address and port exactly: the same server reached as localhost,
  // without a port or with the next port gets 400. A wrong method gets 405 and an unknown file
  // 404.
  const Case cases[] = {
      {http::verb::get, "/index.html", host_, 200, "<!doctype html><p>主窗口</p>"},
      {http::verb::get, "/index.html?v=2", host_, 200, "<!doctype html><p>主窗口</p>"},
      {http::verb::get, "/missing.js", host_, 404, ""},
      {http::verb::get, "/index.html", fmt::format("localhost:{}", port), 400, ""},
      {http::verb::get, "/index.html", "127.0.0.1", 400, ""},
      {http::verb::get, "/index.html", fmt::format("127.0.0.1:{}", port + 1), 400, ""},
      {http::verb::post, "/index.html", host_, 405, ""},
  };
  for (const Case& c : cases) {
    auto answer = test::http_request(port, c.verb, c.target, c.host);
    EXPECT_EQ(answer.status, c.status) << c.target << " Host: " << c.host;
    if (c.status == 200) {
      EXPECT_EQ(answer.body, c.body);
      EXPECT_EQ(answer.content_type, "text/html; charset=utf-8");
    }
  }
  auto compressed = test::http_request(port, http::verb::get, "/assets/app.js", host_);
  EXPECT_EQ(compressed.content_encoding, "br");
  EXPECT_EQ(compressed.content_type, "text/javascript");
}

TEST_F(BridgeServerTest, RefusesUpgradesWithoutTheRightTokenOriginOrHost) {
  std::string token = server_->add_window("main");
  // 64 lower-case hex digits, which is 32 bytes of token.
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  // A second window of the same label gets a token of its own.
  std::string other = server_->add_window("main");
  EXPECT_NE(token, other);

  uint16_t port = server_->port();
  std::string origin = server_->origin();
  std::string flipped = token;
  // Changes the last digit only, to a value it surely did not have: a final 'a' becomes '0' and a
  // final '0' becomes '1'. The result keeps the right length and alphabet, so only a full
  // comparison can refuse it.
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  struct Case {
    const char* what;
    std::string target;
    std::string host;
    std::optional<std::string> origin;
    unsigned status;
  };
  // The status tells which check failed: 400 for the host, 404 for the path, 403 for the token or
  // origin. Apart from the token cases, the requests carry the valid token, so a token alone must
  // not be enough.
  const Case cases[] = {
      {"no token", "/bridge", host_, origin, 403},
      {"empty token", "/bridge?token=", host_, origin, 403},
      {"wrong token", "/bridge?token=" + flipped, host_, origin, 403},
      {"token prefix", "/bridge?token=" + token.substr(0, 63), host_, origin, 403},
      {"token twice as long", "/bridge?token=" + token + token, host_, origin, 403},
      {"no origin", "/bridge?token=" + token, host_, std::nullopt, 403},
      {"origin by name", "/bridge?token=" + token, host_, fmt::format("http://localhost:{}", port), 403},
      {"origin of another port", "/bridge?token=" + token, host_, fmt::format("http://127.0.0.1:{}", port + 1), 403},
      {"previewed site", "/bridge?token=" + token, host_, "https://example.com", 403},
      {"host by name", "/bridge?token=" + token, fmt::format("localhost:{}", port), origin, 400},
      {"host without port", "/bridge?token=" + token, "127.0.0.1", origin, 400},
      {"another path", "/other?token=" + token, host_, origin, 404},
  };
  for (const Case& c : cases) {
    WsClient client(port, c.target, {c.host, c.origin});
    EXPECT_FALSE(client.open()) << c.what;
    EXPECT_EQ(client.status(), c.status) << c.what;
  }
  // A broadcast reports false when no window is connected, which makes it a probe for leftover
  // connections.
  EXPECT_FALSE(server_->broadcast("anyone?")) << "a refused upgrade left a connection";

  // The refused attempts have not used the token up, and it is found even when it is not the first
  // query parameter.
  auto good = std::make_unique<WsClient>(port, "/bridge?v=1&token=" + token, WsClient::Options{host_, origin});
  ASSERT_TRUE(good->open());
  EXPECT_EQ(good->status(), 101u);
  ASSERT_TRUE(good->send("hello"));
  auto m = inbox_.pop();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->label, "main");
  EXPECT_EQ(m->text, "hello");
  // Hello was the first message popped and nothing may follow it, so no refused client reached the
  // handlers.
  EXPECT_FALSE(inbox_.pop(0ms)) << "a refused client got a message through";
}

TEST_F(BridgeServerTest, NamesEachWindowByItsTokenAndAnswersOneConnection) {
  auto [main, main_id] = connect_known(server_->add_window("main"));
  auto [bar, bar_id] = connect_known(server_->add_window("preview-bar"));
  // Ids belong to connections, not to windows or labels, and are what send uses to pick its
  // receiver.
  ASSERT_NE(main_id, bar_id);

  ASSERT_TRUE(bar->send("from the bar"));
  auto m = inbox_.pop();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->label, "preview-bar");
  EXPECT_EQ(m->id, bar_id);

  ASSERT_TRUE(server_->send(main_id, "only main"));
  ASSERT_TRUE(server_->send(bar_id, "only bar"));
  EXPECT_EQ(main->read().value_or("?"), "only main");
  EXPECT_EQ(bar->read().value_or("?"), "only bar");

  // No connection has this id, so the send reports false rather than failing silently.
  EXPECT_FALSE(server_->send(9999, "nobody"));
  main.reset();  // closes the socket
  // The server notices the close on its own thread, so the test has to wait for it before it can
  // expect a send to that id to fail.
  EXPECT_TRUE(inbox_.wait_closed(main_id));
  EXPECT_FALSE(server_->send(main_id, "gone"));
  EXPECT_TRUE(server_->broadcast("still one"));
  EXPECT_EQ(bar->read().value_or("?"), "still one");
}

TEST_F(BridgeServerTest, AForgottenTokenOpensNothingMoreAndItsConnectionsClose) {
  const std::string gone = server_->add_window("preview-bar");
  const std::string kept = server_->add_window("preview-bar");
  auto [old_bar, old_id] = connect_known(gone);
  // One token may open several connections at once, as a reloaded page would need. Forgetting the
  // token has to close them all.
  auto [old_bar_again, again_id] = connect_known(gone);
  auto [bar, bar_id] = connect_known(kept);

  server_->remove_window(gone);
  // An unknown token is ignored and disturbs no window.
  server_->remove_window("not a token");
  EXPECT_TRUE(inbox_.wait_closed(old_id));
  EXPECT_TRUE(inbox_.wait_closed(again_id));
  // The client sees the close as a failed read, not as an empty message.
  EXPECT_FALSE(old_bar->read());
  auto refused = connect(gone);
  EXPECT_FALSE(refused->open());
  EXPECT_EQ(refused->status(), 403u);

  // The other window of the same label is untouched.
  ASSERT_TRUE(bar->send("still here"));
  auto m = inbox_.pop();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, bar_id);
  ASSERT_TRUE(server_->broadcast("to all"));
  EXPECT_EQ(bar->read().value_or("?"), "to all");
  // A token that is still registered opens further connections after its first.
  EXPECT_TRUE(connect(kept)->open());
}

TEST_F(BridgeServerTest, BroadcastNeedsAWindowAndReachesEveryOne) {
  EXPECT_FALSE(server_->broadcast("nobody listens"));
  // Nothing sent once the upgrade is answered is lost, even without a round trip.
  std::vector<std::unique_ptr<WsClient>> clients;
  // Two windows share the label "main", yet each gets its own token and its own copy of the
  // messages.
  for (const char* label : {"main", "preview-bar", "main"}) {
    clients.push_back(connect(server_->add_window(label)));
    ASSERT_TRUE(clients.back()->open());
  }
  ASSERT_TRUE(server_->broadcast(R"({"event":"x","payload":1})"));
  // The outbox reaches the same connections as the server object, and the reads below show that
  // both ways keep one common order.
  ASSERT_TRUE(server_->outbox().broadcast(R"({"event":"x","payload":2})"));
  for (auto& c : clients) {
    EXPECT_EQ(c->read().value_or("?"), R"({"event":"x","payload":1})");
    EXPECT_EQ(c->read().value_or("?"), R"({"event":"x","payload":2})");
  }
}

TEST_F(BridgeServerTest, CarriesMessagesLargerThanTheUsualFrameLimit) {
  auto [client, id] = connect_known(server_->add_window("main"));
  // 20 MiB, or 20,971,520 bytes. The different first and last characters reveal a message that was
  // cut or shifted, which a run of equal characters would hide.
  std::string big(20u << 20, 'x');
  big.front() = '<';
  big.back() = '>';
  ASSERT_TRUE(client->send(big));
  auto m = inbox_.pop();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text.size(), big.size());
  // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both 20 MiB strings on failure.
  EXPECT_TRUE(m->text == big);
  ASSERT_TRUE(server_->send(id, big));
  auto back = client->read();
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(*back == big);
  // One byte over the limit is refused at once with false.
  EXPECT_FALSE(server_->send(id, std::string(platform::bridge::kMaxMessageBytes + 1, 'x')));
}

TEST_F(BridgeServerTest, AStalledWindowDoesNotHoldUpTheOthers) {
  std::string token = server_->add_window("main");
  // The test never reads from this client, so what is sent to it piles up.
  WsClient stalled(server_->port(), "/bridge?token=" + token, {host_, server_->origin(), true});
  ASSERT_TRUE(stalled.open());
  auto [reader, reader_id] = connect_known(server_->add_window("main"));

  // Far more than the stalled client's socket buffers take.
  std::string chunk(1u << 20, 'd');
  constexpr int kChunks = 48;
  for (int i = 0; i < kChunks; ++i) {
    // Writes the number into the first eight characters, so chunk 7 starts with 00000007 and the
    // reader can check that nothing is lost or reordered. The length stays 1 MiB.
    chunk.replace(0, 8, fmt::format("{:08}", i));
    // Each broadcast has to succeed although the stalled client takes nothing, which means the
    // send must not wait for the slowest window. In all, 48 MiB are queued for each client.
    ASSERT_TRUE(server_->broadcast(chunk));
  }
  for (int i = 0; i < kChunks; ++i) {
    auto m = reader->read();
    ASSERT_TRUE(m) << "message " << i << ": " << m.error();
    EXPECT_EQ(m->substr(0, 8), fmt::format("{:08}", i));
  }
  // And it still answers while the other is stuck.
  ASSERT_TRUE(reader->send("ping"));
  auto m = inbox_.pop();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, reader_id);
}

TEST_F(BridgeServerTest, StopClosesWindowsAndLaterSendsFail) {
  auto [client, id] = connect_known(server_->add_window("main"));
  // Taken before the stop on purpose: an outbox may outlive its server. It then answers false,
  // both after the stop and after the server object is destroyed.
  auto outbox = server_->outbox();
  server_->stop();
  EXPECT_FALSE(client->read());
  EXPECT_FALSE(outbox.send(id, "late"));
  EXPECT_FALSE(outbox.broadcast("late"));
  server_->stop();  // again: nothing left to do
  server_.reset();
  EXPECT_FALSE(outbox.send(id, "later"));
}

TEST(BridgeServerStart, FailsOnAPortInUse) {
  auto first = Server::start({});
  ASSERT_TRUE(first) << first.error();
  // The first server is still alive and holds the port, so the second cannot bind. Error 98 is
  // "address already in use" on Linux. Unlike start_bridge, Server::start does not look for
  // another port.
  auto second = Server::start({}, (*first)->port());
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error(), ::testing::HasSubstr("(os error 98)"));
}

// --- the router, through start_bridge ------------------------------------------

app::CommandTable router_table() {
  using namespace app;
  CommandTable t;
  // The entries in params line up with the lambda's parameters. Some are filled in by the
  // application, such as the app handle, and others are taken from the request's args by name, so
  // a missing attemptId is an error.
  t.add(command("quit_ready", Mode::Async, params(app_handle(), arg<uint32_t>("attemptId")),
                [](App&, uint32_t attempt) { return attempt; }));
  // The window label comes from the connection, not from the request, so a page cannot pass itself
  // off as another window.
  t.add(command("preview_navigate", Mode::Sync, params(calling_window(), arg<std::string>("url")),
                [](const std::string& window, const std::string& url) { return window + " → " + url; }));
  t.add(command("get_config", Mode::Sync, params(), [] { return json::Json{{"theme", "dark"}}; }));
  // A text of `size` bytes as the answer's value.
  t.add(command("sized_answer", Mode::Async, params(arg<uint64_t>("size")),
                [](uint64_t size) { return std::string(size, 'x'); }));
  return t;
}

std::string token_of(const std::string& url) {
  // 7 is the length of "#token=", so a URL ending in #token=ab12 gives ab12. The marker must be
  // present.
  return url.substr(url.find("#token=") + 7);
}

class BridgeRouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The loop and the desktop are in place before the bridge starts, because a connected window
    // may at once ask for work that needs them.
    loop_.attach(app_);
    app_.set_desktop(&desktop_);
    auto link = app::start_bridge(app_, test_assets, 0, table_);
    ASSERT_TRUE(link) << link.error();
    link_ = std::move(*link);
    port_ = link_.server->port();
    ASSERT_EQ(link_.main_url.substr(0, link_.main_url.find('#')), fmt::format("http://127.0.0.1:{}/index.html", port_));
    // The main URL already carries a registered token. The preview bar has no URL here, so its
    // window is added by hand.
    main_ = open(token_of(link_.main_url));
    bar_ = open(link_.server->add_window("preview-bar"));
  }
  // Ends the traffic while the clients, desktop, command table and app still exist.
  void TearDown() override { link_.server->stop(); }

  std::unique_ptr<WsClient> open(const std::string& token) {
    auto c = std::make_unique<WsClient>(port_, "/bridge?token=" + token,
                                        WsClient::Options{fmt::format("127.0.0.1:{}", port_), link_.server->origin()});
    EXPECT_TRUE(c->open());
    return c;
  }

  // Returns the next message on the connection, whichever request it belongs to. An unread event
  // or an earlier reply would be returned in place of the answer, so tests must read such messages
  // first.
  static std::string ask(WsClient& client, const std::string& request) {
    if (!client.send(request)) return "send failed";
    return client.read().value_or("no answer");
  }

  // The link comes after the app, the table, the desktop and the loop, so it is destroyed before
  // the things it works with.
  app::App app_;
  app::CommandTable table_ = router_table();
  test::FakeDesktop desktop_;
  test::MainLoop loop_;
  app::BridgeLink link_;
  uint16_t port_ = 0;
  std::unique_ptr<WsClient> main_, bar_;
};

TEST_F(BridgeRouterTest, AnswersCommandsAndChecksEachWindowsPermissions) {
  struct Case {
    const char* window;
    std::string request;
    std::string answer;
  };
  // Permission is checked before the command is looked up: for the unknown pty-spawn the main
  // window reads "not found", but the preview bar reads "not allowed" and learns nothing about
  // which commands exist. The id is echoed as the number it was, even 5.5, and its place in the
  // request does not matter.
  const Case cases[] = {
      {"main", R"({"id":1,"cmd":"quit_ready","args":{"attemptId":5}})", R"({"id":1,"ok":true,"value":5})"},
      {"main", R"({"id":2,"cmd":"quit_ready"})",
       R"({"id":2,"ok":false,"error":"invalid args `attemptId` for command `quit_ready`: command quit_ready missing required key attemptId"})"},
      {"main", R"({"id":3,"cmd":"pty-spawn","args":{}})",
       R"({"id":3,"ok":false,"error":"Command pty-spawn not found"})"},
      {"main", R"({"id":4,"cmd":"Pty_spawn","args":null})",
       R"({"id":4,"ok":false,"error":"Command Pty_spawn not found"})"},
      {"main", R"({"cmd":"get_config","id":5.5})", R"({"id":5.5,"ok":true,"value":{"theme":"dark"}})"},
      {"main", R"({"id":6,"cmd":"preview_navigate","args":{"url":"http://127.0.0.1:5173/"}})",
       R"({"id":6,"ok":true,"value":"main → http://127.0.0.1:5173/"})"},
      {"main", R"({"id":7,"cmd":"plugin:window|minimize"})",
       R"({"id":7,"ok":false,"error":"Command plugin:window|minimize not found"})"},
      {"main", R"({"id":8,"args":{}})",
       R"({"id":8,"ok":false,"error":"invalid invoke message: `cmd` must be a string"})"},
      {"preview-bar", R"({"id":9,"cmd":"preview_navigate","args":{"url":"http://a/"}})",
       R"({"id":9,"ok":true,"value":"preview-bar → http://a/"})"},
      {"preview-bar", R"({"id":10,"cmd":"get_config"})",
       R"({"id":10,"ok":false,"error":"Command get_config not allowed for window preview-bar"})"},
      {"preview-bar", R"({"id":11,"cmd":"plugin:dialog|open","args":{}})",
       R"({"id":11,"ok":false,"error":"Command plugin:dialog|open not allowed for window preview-bar"})"},
      {"preview-bar", R"({"id":12,"cmd":"pty-spawn"})",
       R"({"id":12,"ok":false,"error":"Command pty-spawn not allowed for window preview-bar"})"},
  };
  for (const Case& c : cases) {
    WsClient& client = std::string_view(c.window) == "main" ? *main_ : *bar_;
    EXPECT_EQ(ask(client, c.request), c.answer) << c.window << " " << c.request;
  }
  // Window and dialog operations that are unknown or not allowed must be turned away before they
  // reach the desktop.
  EXPECT_TRUE(desktop_.take_calls().empty());
}

// An answer the bridge cannot carry still ends the call, as a failure, and
// the window goes on being answered.
TEST_F(BridgeRouterTest, AnAnswerTooLargeToSendArrivesAsAFailure) {
  // {"id":1,"ok":true,"value":"…"} around the text.
  constexpr uint64_t kFrame = 29;
  constexpr uint64_t kMax = platform::bridge::kMaxMessageBytes;
  struct Case {
    uint64_t size;
    bool delivered;
  } cases[] = {{kMax - kFrame, true}, {kMax - kFrame + 1, false}, {kMax * 2, false}};
  // The limit applies to the whole message, not to the value. A text 29 bytes below the limit
  // fills it exactly and is delivered; one more byte turns the answer into an error with the same
  // id.
  for (const Case& c : cases) {
    // The doubled braces are fmt escapes for single ones, and only the inner {} is replaced by the
    // size.
    const std::string answer =
        ask(*main_, fmt::format(R"({{"id":1,"cmd":"sized_answer","args":{{"size":{}}}}})", c.size));
    if (c.delivered) {
      EXPECT_EQ(answer.size(), kMax) << c.size;
      EXPECT_TRUE(answer.starts_with(R"({"id":1,"ok":true,"value":"xxx)")) << c.size;
    } else {
      EXPECT_EQ(answer, R"({"id":1,"ok":false,"error":"结果超过 64 MiB 传输上限，无法送达窗口"})") << c.size;
    }
    EXPECT_EQ(ask(*main_, R"({"id":2,"cmd":"get_config"})"), R"({"id":2,"ok":true,"value":{"theme":"dark"}})");
  }
}

TEST_F(BridgeRouterTest, IgnoresMessagesItCannotAnswer) {
  // None of these yields a numeric id to answer to: the id is missing, is a string, or the text is
  // not one whole JSON object.
  for (const char* junk : {"not json", "[1,2]", R"({"cmd":"get_config"})", R"({"id":"1","cmd":"get_config"})",
                           R"({"id":1,"cmd":"get_config"} trailing)"}) {
    ASSERT_TRUE(main_->send(junk));
  }
  // Had one of the messages above been answered, that reply would be read here first and the
  // comparison would fail.
  EXPECT_EQ(ask(*main_, R"({"id":42,"cmd":"get_config"})"), R"({"id":42,"ok":true,"value":{"theme":"dark"}})");
}

TEST_F(BridgeRouterTest, RunsFrameworkOperationsOnTheMainThread) {
  struct Case {
    std::optional<std::vector<std::string>> chosen;
    std::string request;
    std::string answer;
  };
  // The shape of the value follows the request: one path is a string, a multiple choice is an
  // array, and a cancelled dialog is null. The last case has a wrong argument type and fails
  // before a dialog is shown.
  const Case cases[] = {
      {std::vector<std::string>{"/home/u/proj"},
       R"({"id":1,"cmd":"plugin:dialog|open","args":{"title":"选择项目文件夹","directory":true,"defaultPath":"/home/u"}})",
       R"({"id":1,"ok":true,"value":"/home/u/proj"})"},
      {std::vector<std::string>{"/a.png", "/b.png"},
       R"({"id":2,"cmd":"plugin:dialog|open","args":{"multiple":true,"filters":[{"name":"图片","extensions":["png","jpg"]}]}})",
       R"({"id":2,"ok":true,"value":["/a.png","/b.png"]})"},
      {std::nullopt, R"({"id":3,"cmd":"plugin:dialog|open","args":{"multiple":true}})",
       R"({"id":3,"ok":true,"value":null})"},
      {std::nullopt, R"({"id":4,"cmd":"plugin:dialog|open","args":{"directory":"yes"}})",
       R"({"id":4,"ok":false,"error":"invalid args for command `plugin:dialog|open`: invalid type: string \"yes\", expected a boolean"})"},
  };
  for (const Case& c : cases) {
    desktop_.open_result = c.chosen;
    EXPECT_EQ(ask(*main_, c.request), c.answer) << c.request;
  }
  // Three calls for four requests, as the one with the bad argument never got this far.
  EXPECT_EQ(desktop_.take_calls(), (std::vector<std::string>{"open main", "open main", "open main"}));
  // Requests arrive on the server's thread, but the dialog has to run on the thread of the main
  // loop.
  EXPECT_EQ(desktop_.thread, loop_.id());
  // Left over from the third request, the last one that reached the desktop.
  EXPECT_TRUE(desktop_.last_dialog.multiple);
  desktop_.open_result = std::vector<std::string>{"/x"};
  ASSERT_EQ(ask(*main_, R"({"id":5,"cmd":"plugin:dialog|open","args":{"title":"t","directory":true,
            "defaultPath":"/d","filters":[{"name":"图片","extensions":["png","jpg"]}]}})"),
            R"({"id":5,"ok":true,"value":"/x"})");
  EXPECT_EQ(desktop_.last_dialog.title, "t");
  EXPECT_TRUE(desktop_.last_dialog.directory);
  // The request leaves "multiple" out, which counts as false; the earlier true does not linger.
  EXPECT_FALSE(desktop_.last_dialog.multiple);
  EXPECT_EQ(desktop_.last_dialog.default_path, "/d");
  ASSERT_EQ(desktop_.last_dialog.filters.size(), 1u);
  EXPECT_EQ(desktop_.last_dialog.filters[0].first, "图片");
  EXPECT_EQ(desktop_.last_dialog.filters[0].second, (std::vector<std::string>{"png", "jpg"}));

  desktop_.save_result = "/home/u/导出.md";
  EXPECT_EQ(ask(*main_, R"({"id":6,"cmd":"plugin:dialog|save","args":{"defaultPath":"导出.md"}})"),
            R"({"id":6,"ok":true,"value":"/home/u/导出.md"})");
  // An empty save result stands for a cancelled dialog and reaches the page as null.
  desktop_.save_result.reset();
  EXPECT_EQ(ask(*main_, R"({"id":7,"cmd":"plugin:dialog|save"})"), R"({"id":7,"ok":true,"value":null})");

  // Drops the dialog calls recorded so far, so that the final comparison sees theme calls only.
  desktop_.take_calls();
  EXPECT_EQ(ask(*main_, R"({"id":8,"cmd":"plugin:window|set_theme","args":{"theme":"dark"}})"),
            R"({"id":8,"ok":true,"value":null})");
  // A null theme is valid and arrives at the desktop as an empty string, as the recorded call ''
  // shows.
  EXPECT_EQ(ask(*main_, R"({"id":9,"cmd":"plugin:window|set_theme","args":{"theme":null}})"),
            R"({"id":9,"ok":true,"value":null})");
  EXPECT_EQ(
      ask(*main_, R"({"id":10,"cmd":"plugin:window|set_theme","args":{"theme":"blue"}})"),
      R"({"id":10,"ok":false,"error":"invalid args `theme` for command `plugin:window|set_theme`: unknown variant `blue`, expected `light` or `dark`"})");
  // An error from the desktop becomes the answer's error text word for word. This call is
  // recorded, while "blue" was rejected before the desktop was asked.
  desktop_.theme_result = fail("主题不可用");
  EXPECT_EQ(ask(*main_, R"({"id":11,"cmd":"plugin:window|set_theme","args":{"theme":"light"}})"),
            R"({"id":11,"ok":false,"error":"主题不可用"})");
  EXPECT_EQ(desktop_.take_calls(),
            (std::vector<std::string>{"theme main 'dark'", "theme main ''", "theme main 'light'"}));
}

// A window call that takes long holds up neither the main thread nor the
// commands sent after it: the next command is answered while the window
// layer is still inside the call, and the call's own answer follows.
TEST_F(BridgeRouterTest, ACommandAfterASlowWindowCallIsAnsweredFirst) {
  std::promise<void> entered, release;
  // A shared future can be copied into the hook and waited on there, which a plain future does not
  // allow.
  std::shared_future<void> released = release.get_future().share();
  desktop_.theme_hook = [&entered, released] {
    entered.set_value();
    released.wait();
  };
  ASSERT_TRUE(main_->send(R"({"id":1,"cmd":"plugin:window|set_theme","args":{"theme":"dark"}})"));
  // Makes sure the window call is really under way. Without this wait, the next command could be
  // answered before the slow call had begun, and the test would prove nothing.
  entered.get_future().wait();
  EXPECT_EQ(ask(*main_, R"({"id":2,"cmd":"get_config"})"), R"({"id":2,"ok":true,"value":{"theme":"dark"}})");
  EXPECT_EQ(ask(*main_, R"({"id":3,"cmd":"preview_navigate","args":{"url":"http://a/"}})"),
            R"({"id":3,"ok":true,"value":"main → http://a/"})");
  // Only now can the first call finish, so its answer must come after the two read above.
  release.set_value();
  EXPECT_EQ(main_->read().value_or("no answer"), R"({"id":1,"ok":true,"value":null})");
  // Has to go before the next theme call, since setting the same promise twice throws.
  desktop_.theme_hook = nullptr;
  // Window calls keep their order.
  ASSERT_TRUE(main_->send(R"({"id":4,"cmd":"plugin:window|set_theme","args":{"theme":"light"}})"));
  ASSERT_TRUE(main_->send(R"({"id":5,"cmd":"plugin:window|set_theme","args":{"theme":"dark"}})"));
  EXPECT_EQ(main_->read().value_or("no answer"), R"({"id":4,"ok":true,"value":null})");
  EXPECT_EQ(main_->read().value_or("no answer"), R"({"id":5,"ok":true,"value":null})");
  EXPECT_EQ(desktop_.take_calls(),
            (std::vector<std::string>{"theme main 'dark'", "theme main 'light'", "theme main 'dark'"}));
}

// Browser tests answer the folder chooser through the environment, and only
// in the browser-test mode; other choosers always show.
TEST_F(BridgeRouterTest, TheTestFolderChoiceAnswersOnlyFolderChoosersOfTheTestMode) {
  struct Case {
    const char* mode;  // KOVRA_WINDOW_URL_FILE
    const char* args;
    std::string answer;
    bool shown;
  };
  // The environment answers only when the mode variable is set and not empty and the request asks
  // for a directory. With "multiple" the same path is wrapped in an array. Unset and empty
  // variables both count as off.
  const Case cases[] = {
      {"/tmp/url", R"({"directory":true,"title":"选择项目目录"})", R"("/srv/chosen")", false},
      {"/tmp/url", R"({"directory":true,"multiple":true})", R"(["/srv/chosen"])", false},
      {"/tmp/url", R"({"title":"选择文件"})", R"("/from/dialog")", true},
      {nullptr, R"({"directory":true})", R"("/from/dialog")", true},
      {"", R"({"directory":true})", R"("/from/dialog")", true},
  };
  desktop_.open_result = std::vector<std::string>{"/from/dialog"};
  ::setenv("KOVRA_TEST_FOLDER_CHOICE", "/srv/chosen", 1);
  int id = 20;
  for (const Case& c : cases) {
    // The bridge was already running when these variables change, so they have to be read at each
    // request rather than at start. They apply to the whole process, which is why they are unset
    // after the loop.
    if (c.mode) ::setenv("KOVRA_WINDOW_URL_FILE", c.mode, 1);
    else ::unsetenv("KOVRA_WINDOW_URL_FILE");
    // Empties the record, so the count below belongs to this case alone.
    desktop_.take_calls();
    ++id;
    EXPECT_EQ(ask(*main_, fmt::format(R"({{"id":{},"cmd":"plugin:dialog|open","args":{}}})", id, c.args)),
              fmt::format(R"({{"id":{},"ok":true,"value":{}}})", id, c.answer))
        << c.args;
    EXPECT_EQ(desktop_.take_calls().size(), c.shown ? 1u : 0u) << c.args;
  }
  ::unsetenv("KOVRA_TEST_FOLDER_CHOICE");
  ::unsetenv("KOVRA_WINDOW_URL_FILE");
}

// Browser tests point the preview at a page of their own and take the picker
// script with its fresh token; outside the browser-test mode, or without its
// switch, the operation does not exist and the preview keeps its target.
TEST_F(BridgeRouterTest, TheTestPickerTargetsThePreviewOnlyInTheTestMode) {
  auto& preview = app_.manage(std::make_unique<preview::PreviewState>());
  // Reappears as the port in the script URL of the reply, so no real hook server is needed.
  preview.hook_port = 4321;
  const std::string args =
      R"({"tabId":"t1","tabTitle":"修复登录","projectPath":"/w/app","url":"http://127.0.0.1:9/a.html"})";
  // The tail of the expected reply, closing brace included; the loop puts the id and "ok":false in
  // front of it.
  const std::string missing = R"("error":"Command plugin:test|preview_picker not found"})";
  struct Case {
    const char* mode;    // KOVRA_WINDOW_URL_FILE
    const char* picker;  // KOVRA_TEST_PREVIEW_PICKER
  };
  int id = 0;
  // Four ways to be off: either variable unset, or either one empty, while the other is set.
  for (const Case& c : {Case{nullptr, "1"}, Case{"/tmp/url", nullptr}, Case{"", "1"}, Case{"/tmp/url", ""}}) {
    if (c.mode) ::setenv("KOVRA_WINDOW_URL_FILE", c.mode, 1);
    else ::unsetenv("KOVRA_WINDOW_URL_FILE");
    if (c.picker) ::setenv("KOVRA_TEST_PREVIEW_PICKER", c.picker, 1);
    else ::unsetenv("KOVRA_TEST_PREVIEW_PICKER");
    ++id;
    EXPECT_EQ(ask(*main_, fmt::format(R"({{"id":{},"cmd":"plugin:test|preview_picker","args":{}}})", id, args)),
              fmt::format(R"({{"id":{},"ok":false,{})", id, missing))
        << (c.mode ? c.mode : "-") << " " << (c.picker ? c.picker : "-");
  }
  // The refused requests must leave the preview untouched: no target is set and no token was made.
  EXPECT_FALSE(preview.shared->target);
  EXPECT_TRUE(preview.picker_token->get().empty());

  ::setenv("KOVRA_WINDOW_URL_FILE", "/tmp/url", 1);
  ::setenv("KOVRA_TEST_PREVIEW_PICKER", "1", 1);
  // The mode being on does not widen the preview bar's permissions, and the refusal comes before
  // its empty args are looked at.
  EXPECT_EQ(ask(*bar_, R"({"id":7,"cmd":"plugin:test|preview_picker","args":{}})"),
            R"({"id":7,"ok":false,"error":"Command plugin:test|preview_picker not allowed for window preview-bar"})");
  EXPECT_THAT(ask(*main_, R"({"id":8,"cmd":"plugin:test|preview_picker","args":{"tabId":"t1"}})"),
              ::testing::HasSubstr(R"("ok":false,"error":"invalid args)"));
  const std::string reply = ask(*main_, fmt::format(R"({{"id":9,"cmd":"plugin:test|preview_picker","args":{}}})", args));
  ASSERT_THAT(reply, ::testing::StartsWith(R"({"id":9,"ok":true,"value":")"));
  // Read from the preview's state and then searched for in the reply, which proves that the script
  // and the application use the same token.
  const std::string token = preview.picker_token->get();
  ASSERT_EQ(token.size(), 32u);
  EXPECT_THAT(reply, ::testing::HasSubstr(fmt::format("http://127.0.0.1:4321/kovra-design?t={}", token)));
  ASSERT_TRUE(preview.shared->target);
  EXPECT_EQ(preview.shared->target->tab_id, "t1");
  EXPECT_EQ(preview.shared->target->tab_title, "修复登录");
  EXPECT_EQ(preview.shared->target->project_path, "/w/app");
  EXPECT_EQ(preview.shared->url, "http://127.0.0.1:9/a.html");
  // Each injection takes a fresh token.
  (void)ask(*main_, fmt::format(R"({{"id":10,"cmd":"plugin:test|preview_picker","args":{}}})", args));
  EXPECT_NE(preview.picker_token->get(), token);
  ::unsetenv("KOVRA_TEST_PREVIEW_PICKER");
  ::unsetenv("KOVRA_WINDOW_URL_FILE");
}

// The window's "退出" starts the quit handshake as the tray's entry does.
TEST_F(BridgeRouterTest, QuitOperationStartsTheQuitHandshake) {
  auto& quit = app_.manage(std::make_unique<app::QuitState>());
  // Short enough for the test to outwait it at the end.
  quit.watchdog_delay = std::chrono::milliseconds(300);
  // The event is sent before the command's own answer, so the first message read after the request
  // is the event. Its payload is the attempt number, which quit_cancel needs below.
  EXPECT_EQ(ask(*main_, R"({"id":1,"cmd":"plugin:app|quit","args":{}})"), R"({"event":"app-quitting","payload":1})");
  EXPECT_EQ(main_->read().value_or("no answer"), R"({"id":1,"ok":true,"value":null})");
  // The event goes to all windows, also to those that may not start a quit themselves.
  EXPECT_EQ(bar_->read().value_or("?"), R"({"event":"app-quitting","payload":1})");
  EXPECT_EQ(ask(*bar_, R"({"id":2,"cmd":"plugin:app|quit"})"),
            R"({"id":2,"ok":false,"error":"Command plugin:app|quit not allowed for window preview-bar"})");
  ASSERT_TRUE(app::quit_cancel(app_, 1));
  EXPECT_EQ(quit.state(), app::QuitState::Idle);
  // Waits 500 ms in all, past the 300 ms delay, so the watchdog does not run on into the teardown.
  std::this_thread::sleep_for(quit.watchdog_delay + std::chrono::milliseconds(200));  // the watchdog ends first
}

TEST_F(BridgeRouterTest, EventsReachEveryConnectedWindow) {
  // The event name and payload are wrapped into one JSON object, and the line break in the data
  // travels escaped, as the expected text shows.
  ASSERT_TRUE(app_.emit("pty-data", json::Json{{"tabId", "t1"}, {"data", "ls\r\n"}}));
  for (WsClient* c : {main_.get(), bar_.get()})
    EXPECT_EQ(c->read().value_or("?"), R"({"event":"pty-data","payload":{"tabId":"t1","data":"ls\r\n"}})");
}

}  // namespace
}  // namespace kovra

namespace kovra::app {
namespace {

TEST(StartBridge, TakesThePreferredPortWhenItIsFree) {
  App app;
  CommandTable table;
  // Port 0 leaves the choice to the system; the number it picks is then used as the preferred
  // port.
  auto first = start_bridge(app, {}, 0, table);
  ASSERT_TRUE(first) << first.error();
  const uint16_t port = first->server->port();
  // Taken: another port is chosen.
  auto second = start_bridge(app, {}, port, table);
  ASSERT_TRUE(second) << second.error();
  // A taken port is no failure here: the bridge falls back to another one, while Server::start on
  // its own reports an error.
  EXPECT_NE(second->server->port(), port);
  second->server->stop();
  // The first server has to let go of the port before the third start can have it.
  first->server->stop();
  // Free again: the same port, so the pages keep their origin.
  auto third = start_bridge(app, {}, port, table);
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(third->server->port(), port);
  third->server->stop();
}

}  // namespace
}  // namespace kovra::app
