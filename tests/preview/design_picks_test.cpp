// Design picks: reading reports, dropping repeats, the element screenshot
// through headless Chromium, the folder of screenshots.
#include "preview/design_picks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "core/base64.hpp"
#include "core/http_client.hpp"
#include "hooks/server.hpp"
#include "hooks/services.hpp"
#include "preview/chromium.hpp"
#include "preview/picker_script.hpp"
#include "support/dense_json.hpp"
#include "support/fake_http_server.hpp"
#include "support/own_process.hpp"

namespace kovra::preview {
namespace {

namespace fs = std::filesystem;

// The events an application sends to its windows.
class Events {
 public:
  explicit Events(app::App& app) {
    // The sink may run on another thread than the test's, so the list is only touched under the
    // mutex. Each message is JSON with an event name and a payload.
    app.set_event_sink([this](std::string message) -> Status {
      std::lock_guard lock(mu_);
      auto m = json::Json::parse(message);
      list_.push_back({m["event"].get<std::string>(), m["payload"]});
      cv_.notify_all();
      return {};
    });
  }
  // Returns copies in order of arrival, so a test can look at them without holding the lock while
  // more events come in.
  std::vector<json::Json> of(std::string_view event) {
    std::lock_guard lock(mu_);
    std::vector<json::Json> out;
    for (auto& [e, p] : list_)
      if (e == event) out.push_back(p);
    return out;
  }
  // Events that arrived before the call count too. Returns false if fewer than n have come after
  // 30 s.
  bool wait_for(std::string_view event, std::size_t n = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] {
      return std::count_if(list_.begin(), list_.end(), [&](auto& x) { return x.first == event; }) >= long(n);
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, json::Json>> list_;
};

// A good report with odd geometry: x is negative, the width is half a pixel and dpr is 0.05. The
// tests expect these numbers back, which shows that they are neither rounded nor clamped on the
// way.
std::string pick_json(std::string_view id) {
  return json::Json{{"id", id},   {"url", "http://127.0.0.1:1/"}, {"selector", "#b"}, {"tag", "button"},
                    {"text", "t"}, {"html", "<button>"},          {"styles", ""},
                    {"rect", {{"x", -5}, {"y", 2}, {"w", 0.5}, {"h", 3}}}, {"dpr", 0.05}}
      .dump();
}

TEST(DesignPicks, ReadsReportsAndRefusesBadOnes) {
  auto pick = parse_picked_element(pick_json("a1"));
  ASSERT_TRUE(pick) << pick.error();
  EXPECT_EQ(pick->id, "a1");
  EXPECT_EQ(pick->rect.x, -5);
  EXPECT_EQ(pick->dpr, 0.05);
  // The array form holds the same nine fields by position: the tag is fourth, the rect eighth as
  // x, y, w, h, and dpr last. Here that gives "div", a height of 4 and a dpr of 2.
  auto array = parse_picked_element(R"(["i","u","s","div","t","h","st",[1,2,3,4],2])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->tag, "div");
  EXPECT_EQ(array->rect.h, 4);
  EXPECT_EQ(array->dpr, 2);
  // The bad reports below are this good one with a single change, so a refusal can only be due to
  // that change.
  json::Json base = json::Json::parse(pick_json("x"));
  // The last two are valid JSON, so they must be refused for their shape: an array that is too
  // short and a bare string.
  std::vector<std::string> bad = {"not json", "[1,2]", "\"text\""};
  for (const char* key : {"id", "rect", "dpr"}) {
    json::Json missing = base;
    missing.erase(key);
    bad.push_back(missing.dump());
  }
  json::Json wrong = base;
  wrong["tag"] = 5;
  bad.push_back(wrong.dump());
  // Starts again from the good report; otherwise the wrong tag would still be there and the short
  // rect would prove nothing.
  wrong = base;
  wrong["rect"] = {1, 2, 3};
  bad.push_back(wrong.dump());
  for (const auto& text : bad) EXPECT_FALSE(parse_picked_element(text)) << text;
}

TEST(DesignPicks, ShotsGoToAPrivateFolderUnderPlainNames) {
  test::TempDir tmp;
  // The shot folder is looked for under this variable, so the test works in its own directory and
  // not in the user's.
  test::ScopedEnv env("XDG_RUNTIME_DIR", tmp.path().string());
  fs::create_directories(tmp / "kovra" / "kovra-design");
  // Made beforehand and readable by others, so the call has to narrow a folder it finds, not just
  // create a new one correctly.
  fs::permissions(tmp / "kovra" / "kovra-design", fs::perms(0755));
  auto dir = design_shot_dir();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, tmp / "kovra" / "kovra-design");
  EXPECT_EQ(fs::status(*dir).permissions() & fs::perms::all, fs::perms(0700)) << "an open folder is narrowed";
  EXPECT_EQ(design_shot_path(*dir, "ab-_9Z"), *dir / "pick-ab-_9Z.png");
  // Letters, digits, hyphens and underscores stay; each other character becomes one underscore. In
  // this id the space gives one, and the two backslashes and two dots give four, so no path
  // separator is left in the name.
  EXPECT_EQ(design_shot_path(*dir, "a b\\..\\c"), *dir / "pick-a_b____c.png");

  // Not a folder of this user's: refused, nothing made through it.
  fs::remove(*dir);
  test::TempDir elsewhere;
  // The link leads to a real directory, so a check that followed links would accept it.
  fs::create_directory_symlink(elsewhere.path(), tmp / "kovra" / "kovra-design");
  EXPECT_FALSE(design_shot_dir());
  fs::remove(tmp / "kovra" / "kovra-design");
  test::write_file(tmp / "kovra" / "kovra-design", "x");
  EXPECT_FALSE(design_shot_dir());
}

TEST(DesignPicks, RepeatsAndPicksWithoutATargetAreDropped) {
  app::App app;
  Events events(app);
  PreviewState state;
  for (int i = 0; i < 33; ++i)
    spawn_design_capture(state, app, *parse_picked_element(pick_json("p" + std::to_string(i))));
  {
    std::lock_guard lock(*state.lock);
    // 33 ids meet a memory of 32, so p0, the oldest, is pushed out and p1 is now first. Picks are
    // remembered even though there was no target to send them to.
    ASSERT_EQ(state.shared->recent_pick_ids.size(), 32u);
    EXPECT_EQ(state.shared->recent_pick_ids.front(), "p1");
  }
  EXPECT_TRUE(events.of("design-picked").empty());

  // With a target but no DevTools session: one event, without a screenshot.
  test::TempDir tmp;
  test::ScopedEnv env("XDG_RUNTIME_DIR", tmp.path().string());
  // Nothing listens on this port, so no DevTools session can come about, whatever else runs on the
  // machine.
  state.cdp_port = test::closed_port();
  state.shared->target = PreviewTarget{"tab-7", "t", "/p"};
  state.shared->picker_on = true;
  // A console pick is the prefix, the live token and the JSON report, written without separators.
  // It counts only while the picker is on.
  state.picker_token->set("tk");
  on_picker_console(app, state, "__KOVRA_PICK__tk" + pick_json("p0"));  // pushed out, so new again
  on_picker_console(app, state, "__KOVRA_PICK__tk" + pick_json("p0"));
  // Handed over directly, with neither mark nor token, and still dropped: the console path and
  // this one share the same memory of ids.
  spawn_design_capture(state, app, *parse_picked_element(pick_json("p0")));
  ASSERT_TRUE(events.wait_for("design-picked"));
  // wait_for returns at the first event. The pause gives a second one, sent by mistake, time to
  // arrive before the count.
  std::this_thread::sleep_for(300ms);
  auto picked = events.of("design-picked");
  ASSERT_EQ(picked.size(), 1u);
  EXPECT_EQ(picked[0]["id"], "p0");
  EXPECT_EQ(picked[0]["targetTabId"], "tab-7");
  // The report gave the rect as an object; the window gets it as an array of x, y, w, h.
  EXPECT_EQ(picked[0]["rect"], json::Json::array({-5, 2, 0.5, 3}));
  EXPECT_EQ(picked[0]["screenshot"], "");
  EXPECT_EQ(picked[0]["screenshotPath"], "");
  // Having no session is not reported as a failed screenshot: picture, path and error are all
  // empty.
  EXPECT_EQ(picked[0]["screenshotError"], "");
}

TEST(DesignPicks, ConsoleMarksWithoutTheLiveTokenAreNoPicks) {
  app::App app;
  Events events(app);
  test::TempDir tmp;
  test::ScopedEnv env("XDG_RUNTIME_DIR", tmp.path().string());
  PreviewState state;
  state.cdp_port = test::closed_port();
  state.shared->target = PreviewTarget{"tab-7", "t", "/p"};
  state.picker_token->set("tk");
  struct Case {
    bool on;
    std::string mark;
  };
  // In turn: no token, a wrong one of the same length, only the first letter of the right one, and
  // the right one while the picker is off. Each report is well formed, so the mark or the flag
  // must be what stops it.
  for (const Case& c : {Case{true, "__KOVRA_PICK__" + pick_json("none")},
                        Case{true, "__KOVRA_PICK__tx" + pick_json("wrong")},
                        Case{true, "__KOVRA_PICK__t" + pick_json("short")},
                        Case{false, "__KOVRA_PICK__tk" + pick_json("off")}}) {
    state.shared->picker_on = c.on;
    on_picker_console(app, state, c.mark);
  }
  state.picker_token->set("");
  state.shared->picker_on = true;
  on_picker_console(app, state, "__KOVRA_PICK__" + pick_json("empty"));
  state.picker_token->set("tk");
  // A good pick at the end shows that the path itself works, so the silence before it means
  // refusal. Its event also gives the test something to wait for.
  on_picker_console(app, state, "__KOVRA_PICK__tk" + pick_json("real"));
  ASSERT_TRUE(events.wait_for("design-picked"));
  std::this_thread::sleep_for(300ms);
  auto picked = events.of("design-picked");
  ASSERT_EQ(picked.size(), 1u);
  EXPECT_EQ(picked[0]["id"], "real");
  std::lock_guard lock(*state.lock);
  // Refused marks must stay out of the memory as well, or a later genuine pick with the same id
  // would be dropped as a repeat.
  EXPECT_EQ(state.shared->recent_pick_ids, std::deque<std::string>{"real"});
}

TEST(DesignPicks, PickerOffRefreshesOnlyWhenItChanges) {
  app::App app;
  Events events(app);
  PreviewState state;
  // The picker is off from the start, so this mark changes nothing and no refresh may follow.
  on_picker_console(app, state, "__KOVRA_PICK_OFF__");
  EXPECT_TRUE(events.of("preview-ui-refresh").empty());
  state.shared->picker_on = true;
  on_picker_console(app, state, "__KOVRA_PICK_ON__");
  EXPECT_TRUE(state.shared->picker_on);
  on_picker_console(app, state, "__KOVRA_PICK_OFF__");
  // The mark above has already cleared the flag. Of these two switch-offs only the first is a
  // change, hence the single refresh expected below.
  picker_off(state, app);
  EXPECT_FALSE(state.shared->picker_on);
  EXPECT_EQ(events.of("preview-ui-refresh").size(), 1u);
}

TEST(DesignPicks, PruneKeepsTwentyAndNothingOlderThanAWeek) {
  test::TempDir dir;
  auto now = fs::file_time_type::clock::now();
  auto touch = [&](const std::string& name, std::chrono::seconds age) {
    std::ofstream(dir / name) << "x";
    fs::last_write_time(dir / name, now - age);
  };
  // Ages run from 100 hours for pick-0 down to 76 for pick-24, all within the week of 168 hours.
  // Numbers 0 to 4 can therefore go only because 20 newer ones exist.
  for (int i = 0; i < 25; ++i) touch("pick-" + std::to_string(i) + ".png", std::chrono::hours(100 - i));
  // 192 hours, past the week and older than every other pick picture here.
  touch("pick-old.png", std::chrono::hours(24 * 8));
  // This file and the next are older still but must survive: one lacks the "pick-" prefix, the
  // other the ".png" ending. Pruning leaves names alone that are not its own.
  touch("other.png", std::chrono::hours(24 * 30));
  touch("pick-keep.txt", std::chrono::hours(24 * 30));
  prune_design_shots(dir.path());
  EXPECT_FALSE(fs::exists(dir / "pick-old.png"));
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(fs::exists(dir / ("pick-" + std::to_string(i) + ".png"))) << i;
  for (int i = 5; i < 25; ++i) EXPECT_TRUE(fs::exists(dir / ("pick-" + std::to_string(i) + ".png"))) << i;
  EXPECT_TRUE(fs::exists(dir / "other.png"));
  EXPECT_TRUE(fs::exists(dir / "pick-keep.txt"));
}

TEST(DesignPicks, AClickInChromiumReachesTheWindowWithTheElementScreenshot) {
  test::TempDir tmp;
  test::ScopedEnv env("XDG_RUNTIME_DIR", tmp.path().string());
  test::FakeHttpServer server;
  server.route("GET /page.html", test::FakeResponse{200, {{"Content-Type", "text/html"}}, std::string(kPage)});
  Chromium browser(server.url("/page.html"));
  ASSERT_NE(browser.port(), 0);
  app::App app;
  Events events(app);
  PreviewState state;
  state.cdp_port = browser.port();
  // The fake server also takes the page's HTTP reports and does not pass them on to the
  // application, so the event awaited below has to come from the console mark.
  state.hook_port = server.port();
  state.shared->url = server.url("/page.html");
  state.shared->target = PreviewTarget{"tab-3", "Tab", "/proj"};
  state.shared->picker_on = true;

  std::optional<cdp::CdpHandle> h;
  // Up to 100 rounds with 200 ms between them, because the page may not be listed yet when the
  // browser announces its port.
  for (int i = 0; i < 100 && !h; ++i) {
    attach_thread(app, state);
    h = connect_picker(state, app);
    if (!h) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(h);
  EXPECT_FALSE(events.of("preview-ui-refresh").empty());
  auto eval = [&](const std::string& expr) {
    auto r = cdp::call(h->connection, "Runtime.evaluate", {{"expression", expr}, {"returnByValue", true}},
                       h->session_id);
    EXPECT_TRUE(r) << r.error();
    // A failed call gives null, which is not equal to true, so the polling below simply goes on.
    return r ? r->value("result", json::Json::object()).value("value", json::Json()) : json::Json();
  };
  // The target holds about:blank, itself "complete", before the page.
  const std::string loaded = "document.readyState === 'complete' && location.href === '" + state.shared->url + "'";
  for (int j = 0; j < 100 && eval(loaded) != true; ++j) std::this_thread::sleep_for(100ms);
  // Building the script also sets a new live token in the state. The script evaluated here must be
  // the latest one built, or its marks would be refused.
  eval(picker_script_for(state));
  // Asks the page for the button's centre; with the layout of kPage that is x 100, y 320.
  json::Json box = eval("(() => { const r = document.getElementById('b').getBoundingClientRect();"
                        " return {x: r.left + r.width / 2, y: r.top + r.height / 2}; })()");
  // Sends the sequence of a real pointer: move, press, release. Only the last two carry a button
  // and a click count.
  for (std::string type : {"mouseMoved", "mousePressed", "mouseReleased"}) {
    json::Json p = {{"type", type}, {"x", box["x"]}, {"y", box["y"]}};
    if (type != "mouseMoved") p.update({{"button", "left"}, {"clickCount", 1}});
    ASSERT_TRUE(cdp::call(h->connection, "Input.dispatchMouseEvent", p, h->session_id));
  }
  ASSERT_TRUE(events.wait_for("design-picked"));
  // The page's own switch-off clears the flag.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      // The flag is cleared on another thread, so it is read under the lock. The inner scope gives
      // the lock up before the sleep, so that the thread can take it.
      std::lock_guard lock(*state.lock);
      if (!state.shared->picker_on) break;
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(state.shared->picker_on);

  json::Json picked = events.of("design-picked").at(0);
  EXPECT_EQ(picked["targetTabId"], "tab-3");
  EXPECT_EQ(picked["selector"], "#b");
  // The button's box as the page's styles place it, which shows that the rect comes through
  // unchanged.
  EXPECT_EQ(picked["rect"], json::Json::array({40, 300, 120, 40}));
  EXPECT_EQ(picked["screenshotError"], "");
  EXPECT_TRUE(picked["screenshot"].get<std::string>().starts_with("data:image/png;base64,"));
  fs::path file = picked["screenshotPath"].get<std::string>();
  EXPECT_EQ(file, design_shot_path(tmp / "kovra" / "kovra-design", picked["id"].get<std::string>()));
  // Only the owner may enter the folder or read the picture, which can show whatever the previewed
  // page shows.
  EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0600));
  std::ifstream in(file, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A PNG file starts with one non-text byte, then the letters PNG, hence the offset of 1.
  EXPECT_EQ(saved.substr(1, 3), "PNG");
  // The file and the picture the window gets are the same PNG.
  EXPECT_EQ(base64::decode(picked["screenshot"].get<std::string>().substr(22)), saved);

  // The HTTP report of the same pick is dropped by its id.
  spawn_design_capture(state, app, *parse_picked_element(
                                       json::Json{{"id", picked["id"]}, {"url", ""}, {"selector", ""}, {"tag", ""},
                                                  {"text", ""}, {"html", ""}, {"styles", ""},
                                                  {"rect", {1, 1, 1, 1}}, {"dpr", 1}}
                                           .dump()));
  // The repeated report is well formed and its rect is not empty, so its known id is what gets it
  // dropped. The pause leaves time for a wrong event to appear.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(events.of("design-picked").size(), 1u);
}

// The status server's design routes, wired as start-up wires them.
class DesignRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The application owns the state and the services; state_ only borrows its object and is valid
    // as long as app_ lives.
    state_ = &app_.manage(std::make_unique<PreviewState>());
    auto& services = app_.manage(std::make_unique<hooks::StatusServices>());
    // The routes are put into the services before the server starts, so no request can come in
    // ahead of them.
    serve_design_routes(app_, services);
    auto server = hooks::StatusServer::start(app_, 0);
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    // The server was started on port 0 and so has a port of its own choosing, known only now. It
    // has to be stored before the script is built, since the script is to report to it.
    state_->hook_port = server_->port();
    state_->cdp_port = test::closed_port();
    state_->shared->target = PreviewTarget{"tab-1", "t", "/p"};
    token_ = "";
    // Called for its side effect: it sets the live token, which is read back on the next line for
    // the requests. The script itself is not needed.
    picker_script_for(*state_);
    token_ = state_->picker_token->get();
  }
  void TearDown() override {
    // Stops the server while app_ and events_ still exist. The pointer is null if SetUp gave up
    // before the server had started.
    if (server_) server_->stop();
  }
  core::HttpResponse send(std::string method, std::string target, std::string body = "") {
    core::HttpRequest req;
    req.method = std::move(method);
    req.url = "http://127.0.0.1:" + std::to_string(server_->port()) + target;
    req.body = std::move(body);
    req.total_timeout = 10s;
    if (!req.body.empty()) req.headers.push_back({"Content-Type", "application/json"});
    auto r = core::http_send(req);
    // A non-fatal check, because GoogleTest's fatal ones cannot be used in a function that returns
    // a value. After a failure the caller gets a default response.
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : core::HttpResponse{};
  }

  app::App app_;
  // Built from app_, so it has to be declared after it.
  Events events_{app_};
  PreviewState* state_ = nullptr;
  std::unique_ptr<hooks::StatusServer> server_;
  std::string token_;
};

TEST_F(DesignRoutes, PreflightAnswersWithTheThreeHeaders) {
  for (std::string path : {"/kovra-design", "/kovra-design-off"}) {
    // Sent without a token or a body, and the answer must not depend on either. The page has
    // another origin than this server, so the browser wants these headers before it lets the page
    // post JSON.
    auto r = send("OPTIONS", path);
    EXPECT_EQ(r.status, 204) << path;
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "POST, OPTIONS");
    EXPECT_EQ(r.header("Access-Control-Allow-Headers"), "Content-Type");
  }
  EXPECT_TRUE(events_.of("design-picked").empty());
}

TEST_F(DesignRoutes, OnlyTheInjectionsTokenIsTaken) {
  // The flag is on beforehand so that a request taken by mistake would show as a change.
  state_->shared->picker_on = true;
  for (std::string target : {"/kovra-design-off", "/kovra-design-off?t=", "/kovra-design-off?t=wrong"}) {
    auto r = send("POST", target);
    EXPECT_EQ(r.status, 403) << target;
  }
  // The report is good and the token is wrong, so the 403 is for the token alone.
  EXPECT_EQ(send("POST", "/kovra-design?t=nope", pick_json("z1")).status, 403);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(state_->shared->picker_on);
  EXPECT_TRUE(events_.of("design-picked").empty());

  // A GET switches off as a POST does.
  auto off = send("GET", "/kovra-design-off?t=" + token_);
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(off.body, "ok");
  EXPECT_EQ(off.header("Access-Control-Allow-Origin"), "*");
  EXPECT_FALSE(state_->shared->picker_on);
  EXPECT_EQ(events_.of("preview-ui-refresh").size(), 1u);

  // A new injection retires the old token.
  std::string old = token_;
  // token_ keeps its old value here; the new one is only in the state.
  picker_script_for(*state_);
  EXPECT_EQ(send("POST", "/kovra-design-off?t=" + old).status, 403);
}

TEST_F(DesignRoutes, AStuckDesignRequestDoesNotHoldUpTheOtherRoutes) {
  std::unique_lock held(*state_->lock);  // the design answer waits for this
  std::thread off([&] { EXPECT_EQ(send("POST", "/kovra-design-off?t=" + token_).status, 200); });
  // Gives the switch-off time to reach the server and get stuck on the lock, so that the next
  // request really runs beside a waiting one.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(send("OPTIONS", "/kovra-statusline?tab=a").status, 200);
  // Released before the join, as the waiting request can be answered only once the lock is free.
  held.unlock();
  off.join();
}

TEST_F(DesignRoutes, PicksArriveOnceAndWithinTheLengthLimit) {
  std::string target = "/kovra-design?t=" + token_;
  auto bad = send("POST", target, "{not json");
  // An unreadable report is still answered with "ok", so that answer does not tell whether a pick
  // was taken; only the events do.
  EXPECT_EQ(bad.status, 200);
  EXPECT_EQ(bad.body, "ok");
  json::Json huge = json::Json::parse(pick_json("big"));
  // 300 KiB of text in one field is over the 256 KiB limit. The 413 must also keep the report's id
  // out of the memory, which the last line checks.
  huge["html"] = std::string(300 * 1024, 'x');
  EXPECT_EQ(send("POST", target, huge.dump()).status, 413);

  EXPECT_EQ(send("POST", target, pick_json("one")).body, "ok");
  EXPECT_EQ(send("POST", target, pick_json("one")).body, "ok");
  state_->shared->picker_on = true;
  // The third delivery of the same id, now through the console after two over HTTP: one event is
  // expected for all three.
  on_picker_console(app_, *state_, "__KOVRA_PICK__" + token_ + pick_json("one"));
  ASSERT_TRUE(events_.wait_for("design-picked"));
  std::this_thread::sleep_for(300ms);
  auto picked = events_.of("design-picked");
  ASSERT_EQ(picked.size(), 1u);
  EXPECT_EQ(picked[0]["id"], "one");
  EXPECT_EQ(picked[0]["targetTabId"], "tab-1");
  std::lock_guard lock(*state_->lock);
  EXPECT_EQ(std::count(state_->shared->recent_pick_ids.begin(), state_->shared->recent_pick_ids.end(), "big"), 0);
}

// Reports of small values at the length limit, as many at once as the
// route reads together: each is read no further than its bound (read whole,
// each tree took megabytes), and a real pick still reads.
TEST_F(DesignRoutes, ReportsOfSmallValuesAtTheLengthLimitAreReadNoFurtherThanTheBound) {
  constexpr std::size_t kLimit = 256 * 1024;
  constexpr int kAtOnce = 64;
  const std::string target = "/kovra-design?t=" + token_;
  // Fills the limit with the smallest values. At two bytes for a 0 and its comma, 256 KiB has room
  // for some 131,000 of them, against a bound of 256 values.
  const std::string reports[] = {test::dense_json_filling({}, "0", {}, kLimit),
                                 test::dense_json_filling({}, "{}", {}, kLimit)};
  for (const auto& report : reports) EXPECT_EQ(parse_picked_element(report).error(), "more than 256 values");

  // Measured after the reports have been built and parsed once, so their own memory belongs to the
  // baseline. Resetting the peak then limits it to the burst below.
  const long before = test::resident_kib();
  test::reset_peak_resident();
  std::atomic<int> answered{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < kAtOnce; ++i)
    senders.emplace_back([&, i] { answered += send("POST", target, reports[i % 2]).body == "ok"; });
  for (auto& t : senders) t.join();
  // Both numbers are in KiB, so the bound of 96 * 1024 is 96 MiB: above the 40 or so that the
  // bodies need, below the 170 or so with whole trees.
  const long growth = test::peak_resident_kib() - before;
  EXPECT_EQ(answered.load(), kAtOnce);
#ifndef KOVRA_SANITIZED  // the sanitizer holds freed memory back on purpose
  // The requests and their bodies took about 40 MiB; read whole, the trees
  // took some 130 MiB more.
  EXPECT_LT(growth, 96 * 1024) << growth << " KiB";
#endif
  (void)growth;
  EXPECT_TRUE(events_.of("design-picked").empty());

  // A pick as the page writes it: its texts at their cuts, all 21 styles.
  const std::string styles =
      "display: flex; position: relative; color: rgb(29, 31, 33); background-color: rgb(255, 255, 255); "
      "font-size: 14px; font-weight: 500; font-family: Inter, \"PingFang SC\", sans-serif; line-height: 20px; "
      "padding: 12px 16px; margin: 0px 0px 8px; border: 1px solid rgb(224, 224, 224); border-radius: 8px; "
      "width: 343px; height: 48px; gap: 8px; flex-direction: row; align-items: center; "
      "justify-content: space-between; text-align: left; overflow: hidden; z-index: 1";
  // The opening tag has 17 characters, so 1383 more bring html to 1400. With nine fields and the
  // four numbers of the rect, the report stays far under 256 values despite its long texts.
  const json::Json real = {{"id", "lz4k2q8w1m3"},
                           {"url", "http://127.0.0.1:5173/settings?tab=profile"},
                           {"selector", "#app > main.page.wide > ul.list > li:nth-of-type(3)"},
                           {"tag", "li"},
                           {"text", std::string(300, 'T')},
                           {"html", "<li class=\"item\">" + std::string(1400 - 17, 'h')},
                           {"styles", styles},
                           {"rect", {{"x", 24}, {"y", 1180.5}, {"w", 343}, {"h", 48}}},
                           {"dpr", 3}};
  EXPECT_EQ(send("POST", target, real.dump()).body, "ok");
  ASSERT_TRUE(events_.wait_for("design-picked"));
  const auto picked = events_.of("design-picked");
  EXPECT_EQ(picked.at(0)["id"], "lz4k2q8w1m3");
  // The html must arrive uncut, so the bound on values does not shorten a long string.
  EXPECT_EQ(picked.at(0)["html"], real["html"]);
}

}  // namespace
}  // namespace kovra::preview
