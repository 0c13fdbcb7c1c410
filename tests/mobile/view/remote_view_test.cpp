// The phone's remote view through the gateway on 127.0.0.1, against a real X
// client under the display: the window list, a view started with JPEG
// frames on the control connection, a tap that reaches the window, the view
// stopped while the phone stays connected, and frames moved to a video link.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mobile/gateway_fixture.hpp"
#include "remote/sessions.hpp"
#include "remote/test_window.hpp"

namespace kovra::test {
namespace {

using nlohmann::json;

json send(const char* socket, json frame) {
  return {{"send", socket}, {"text", std::move(frame)}};
}

std::vector<json> of_type(const json& messages, std::string_view type) {
  std::vector<json> out;
  for (const auto& m : messages)
    if (m.value("type", "") == type) out.push_back(m);
  return out;
}

std::vector<std::string> frame_heads(const json& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages)
    if (m.contains("binary")) out.push_back(m["head"]);
  return out;
}

TEST_F(GatewayTest, RemoteViewListStartInputStopAndVideoLink) {
  if (!TestWindow::display_available()) GTEST_SKIP() << "no X display";
  TestWindow window("kovra phone view", 0, 0, 200, 120);
  start_gateway();
  const std::string t = token();
  const uint64_t hwnd = window.id();
  auto running = phone(json::array({
      {{"open", "p"}, {"url", url()}},
      send("p", hello(t)),
      {{"count", "p"}, {"n", 3}},
      send("p", {{"type", "remoteList"}}),
      {{"typed", "p"}, {"type", "remoteWindows"}, {"n", 1}},
      // Acting on no view does nothing.
      send("p", {{"type", "remoteInput"}, {"kind", "tap"}, {"x", 50}, {"y", 60}, {"fw", 200}, {"fh", 120}}),
      send("p", {{"type", "remoteStop"}}),
      send("p", {{"type", "remoteStart"}, {"hwnd", hwnd}, {"quality", "smooth"}, {"link", "nobody"}}),
      {{"typed", "p"}, {"type", "remoteMeta"}, {"n", 1}},
      {{"binaries", "p"}, {"n", 1}},
      // The same window again: the view goes on, nothing answers.
      send("p", {{"type", "remoteStart"}, {"hwnd", hwnd}, {"quality", "sharp"}}),
      send("p", {{"type", "remoteAck"}, {"fps", 8}, {"seq", 1}}),
      send("p", {{"type", "remoteInput"}, {"kind", "tap"}, {"x", 50}, {"y", 60}, {"fw", 200}, {"fh", 120}}),
      {{"sleep", 300}},
      send("p", {{"type", "remoteStop"}}),
      {{"sleep", 4000}},
      // Frames to the video connection named in the start.
      {{"open", "v"}, {"url", url()}},
      send("v", {{"type", "hello"}, {"token", t}, {"kind", "video"}, {"link", "L1"}}),
      {{"count", "v"}, {"n", 1}},
      send("p", {{"type", "remoteStart"}, {"hwnd", hwnd}, {"link", "L1"}}),
      {{"typed", "p"}, {"type", "remoteMeta"}, {"n", 2}},
      {{"binaries", "v"}, {"n", 1}},
  }));
  // While the phone waits after its stop, the view's threads end.
  bool ran = false, stopped = false;
  while (running.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready && !stopped) {
    const int threads = remote::running_session_threads();
    ran = ran || threads > 0;
    stopped = ran && threads == 0;
  }
  auto out = running.get();
  ASSERT_TRUE(out["failed"].is_null()) << out.dump();
  EXPECT_TRUE(stopped);
  const auto& p = out["received"]["p"];

  auto lists = of_type(p, "remoteWindows");
  ASSERT_EQ(lists.size(), 1u);
  bool listed = false;
  for (const auto& w : lists[0]["windows"])
    if (w["hwnd"] == hwnd) listed = w["title"] == "kovra phone view" && w["minimized"] == false;
  EXPECT_TRUE(listed) << lists[0].dump();

  auto metas = of_type(p, "remoteMeta");
  ASSERT_EQ(metas.size(), 2u) << p.dump();
  EXPECT_EQ(
      metas[0],
      (json{
          {"caps", {{"videoChannel", false}}}, {"hwnd", hwnd}, {"title", "kovra phone view"}, {"type", "remoteMeta"}}));
  EXPECT_EQ(metas[1]["caps"]["videoChannel"], true);
  EXPECT_TRUE(of_type(p, "remoteError").empty()) << p.dump();

  // A JPEG frame: "R", the capture number, 200 by 120, then the image.
  auto heads = frame_heads(p);
  ASSERT_FALSE(heads.empty());
  EXPECT_EQ(heads[0].substr(0, 2), "52");
  EXPECT_EQ(heads[0].substr(10, 8), "00c80078");
  EXPECT_EQ(heads[0].substr(18, 6), "ffd8ff");
  auto video = frame_heads(out["received"]["v"]);
  ASSERT_FALSE(video.empty());
  EXPECT_EQ(video[0].substr(0, 2), "52");

  // Exactly the tap sent while the view ran reached the window, at the point
  // of the frame mapped onto it.
  EXPECT_TRUE(window.wait_for_event([](const std::string& e) { return e == "press 1 50 60"; }));
  int presses = 0;
  for (const auto& e : window.events()) presses += e.starts_with("press 1");
  EXPECT_EQ(presses, 1);
}

}  // namespace
}  // namespace kovra::test
