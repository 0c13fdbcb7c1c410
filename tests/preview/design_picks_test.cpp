// Design picks: reading reports, dropping repeats, the element screenshot
// through headless Chromium, the folder of screenshots.
#include "preview/design_picks.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/app.hpp"
#include "preview/chromium.hpp"
#include "preview/picker_script.hpp"
#include "support/fake_http_server.hpp"

namespace kovra::preview {
namespace {

namespace fs = std::filesystem;

// The events an application sends to its windows.
class Events {
 public:
  explicit Events(app::App& app) {
    app.set_event_sink([this](std::string message) -> Status {
      std::lock_guard lock(mu_);
      auto m = json::Json::parse(message);
      list_.push_back({m["event"].get<std::string>(), m["payload"]});
      cv_.notify_all();
      return {};
    });
  }
  std::vector<json::Json> of(std::string_view event) {
    std::lock_guard lock(mu_);
    std::vector<json::Json> out;
    for (auto& [e, p] : list_)
      if (e == event) out.push_back(p);
    return out;
  }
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
  auto array = parse_picked_element(R"(["i","u","s","div","t","h","st",[1,2,3,4],2])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->tag, "div");
  EXPECT_EQ(array->rect.h, 4);
  EXPECT_EQ(array->dpr, 2);
  json::Json base = json::Json::parse(pick_json("x"));
  std::vector<std::string> bad = {"not json", "[1,2]", "\"text\""};
  for (const char* key : {"id", "rect", "dpr"}) {
    json::Json missing = base;
    missing.erase(key);
    bad.push_back(missing.dump());
  }
  json::Json wrong = base;
  wrong["tag"] = 5;
  bad.push_back(wrong.dump());
  wrong = base;
  wrong["rect"] = {1, 2, 3};
  bad.push_back(wrong.dump());
  for (const auto& text : bad) EXPECT_FALSE(parse_picked_element(text)) << text;
}

TEST(DesignPicks, ShotFileNamesArePlain) {
  test::TempDir tmp;
  test::ScopedEnv env("TMPDIR", tmp.path().string());
  EXPECT_EQ(design_shot_path("ab-_9Z"), tmp / "kovra-design" / "pick-ab-_9Z.png");
  EXPECT_EQ(design_shot_path("a b\\..\\c"), tmp / "kovra-design" / "pick-a_b____c.png");
}

TEST(DesignPicks, RepeatsAndPicksWithoutATargetAreDropped) {
  app::App app;
  Events events(app);
  PreviewState state;
  for (int i = 0; i < 33; ++i)
    spawn_design_capture(state, app, *parse_picked_element(pick_json("p" + std::to_string(i))));
  {
    std::lock_guard lock(*state.lock);
    ASSERT_EQ(state.shared->recent_pick_ids.size(), 32u);
    EXPECT_EQ(state.shared->recent_pick_ids.front(), "p1");
  }
  EXPECT_TRUE(events.of("design-picked").empty());

  // With a target but no DevTools session: one event, without a screenshot.
  test::TempDir tmp;
  test::ScopedEnv env("TMPDIR", tmp.path().string());
  state.cdp_port = test::closed_port();
  state.shared->target = PreviewTarget{"tab-7", "t", "/p"};
  on_picker_console(app, state, "__KOVRA_PICK__" + pick_json("p0"));  // pushed out, so new again
  on_picker_console(app, state, "__KOVRA_PICK__" + pick_json("p0"));
  spawn_design_capture(state, app, *parse_picked_element(pick_json("p0")));
  ASSERT_TRUE(events.wait_for("design-picked"));
  std::this_thread::sleep_for(300ms);
  auto picked = events.of("design-picked");
  ASSERT_EQ(picked.size(), 1u);
  EXPECT_EQ(picked[0]["id"], "p0");
  EXPECT_EQ(picked[0]["targetTabId"], "tab-7");
  EXPECT_EQ(picked[0]["rect"], json::Json::array({-5, 2, 0.5, 3}));
  EXPECT_EQ(picked[0]["screenshot"], "");
  EXPECT_EQ(picked[0]["screenshotPath"], "");
  EXPECT_EQ(picked[0]["screenshotError"], "");
}

TEST(DesignPicks, PickerOffRefreshesOnlyWhenItChanges) {
  app::App app;
  Events events(app);
  PreviewState state;
  on_picker_console(app, state, "__KOVRA_PICK_OFF__");
  EXPECT_TRUE(events.of("preview-ui-refresh").empty());
  state.shared->picker_on = true;
  on_picker_console(app, state, "__KOVRA_PICK_ON__");
  EXPECT_TRUE(state.shared->picker_on);
  on_picker_console(app, state, "__KOVRA_PICK_OFF__");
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
  for (int i = 0; i < 25; ++i) touch("pick-" + std::to_string(i) + ".png", std::chrono::hours(100 - i));
  touch("pick-old.png", std::chrono::hours(24 * 8));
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
  test::ScopedEnv env("TMPDIR", tmp.path().string());
  test::FakeHttpServer server;
  server.route("GET /page.html", test::FakeResponse{200, {{"Content-Type", "text/html"}}, std::string(kPage)});
  Chromium browser(server.url("/page.html"));
  ASSERT_NE(browser.port(), 0);
  app::App app;
  Events events(app);
  PreviewState state;
  state.cdp_port = browser.port();
  state.hook_port = server.port();
  state.shared->url = server.url("/page.html");
  state.shared->target = PreviewTarget{"tab-3", "Tab", "/proj"};
  state.shared->picker_on = true;

  std::optional<cdp::CdpHandle> h;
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
    return r ? r->value("result", json::Json::object()).value("value", json::Json()) : json::Json();
  };
  for (int j = 0; j < 100 && eval("document.readyState") != "complete"; ++j) std::this_thread::sleep_for(100ms);
  eval(inject_design_picker(state.hook_port));
  json::Json box = eval("(() => { const r = document.getElementById('b').getBoundingClientRect();"
                        " return {x: r.left + r.width / 2, y: r.top + r.height / 2}; })()");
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
      std::lock_guard lock(*state.lock);
      if (!state.shared->picker_on) break;
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(state.shared->picker_on);

  json::Json picked = events.of("design-picked").at(0);
  EXPECT_EQ(picked["targetTabId"], "tab-3");
  EXPECT_EQ(picked["selector"], "#b");
  EXPECT_EQ(picked["rect"], json::Json::array({40, 300, 120, 40}));
  EXPECT_EQ(picked["screenshotError"], "");
  EXPECT_TRUE(picked["screenshot"].get<std::string>().starts_with("data:image/png;base64,"));
  fs::path file = picked["screenshotPath"].get<std::string>();
  EXPECT_EQ(file, design_shot_path(picked["id"].get<std::string>()));
  EXPECT_EQ(file.parent_path(), tmp / "kovra-design");
  std::ifstream in(file, std::ios::binary);
  std::string head(8, '\0');
  in.read(head.data(), 8);
  EXPECT_EQ(head.substr(1, 3), "PNG");

  // The HTTP report of the same pick is dropped by its id.
  spawn_design_capture(state, app, *parse_picked_element(
                                       json::Json{{"id", picked["id"]}, {"url", ""}, {"selector", ""}, {"tag", ""},
                                                  {"text", ""}, {"html", ""}, {"styles", ""},
                                                  {"rect", {1, 1, 1, 1}}, {"dpr", 1}}
                                           .dump()));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(events.of("design-picked").size(), 1u);
}

}  // namespace
}  // namespace kovra::preview
