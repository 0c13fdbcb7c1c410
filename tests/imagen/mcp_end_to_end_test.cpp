// The coding tool's side against the real engine: the MCP SDK client drives
// `kovra --mcp-image`, which reaches this process's image-task service, whose
// task runs against a fake provider.
#include <gtest/gtest.h>

#include "app/config.hpp"
#include "core/png.hpp"
#include "imagen/service.hpp"
#include "imagen_fixture.hpp"
#include "platform/run.hpp"

namespace kovra::imagen {
namespace {

using namespace std::chrono_literals;
using test_support::ImagenTest;

// Runs the service inside the test process on the fixture's own store, so a test can act through
// the child process and then check `state` directly. Passing port 0 means the real port is known
// only after the start, so `configure` must run before `drive`, or the child has no port or token
// to use.
class McpEndToEnd : public ImagenTest {
 protected:
  std::unique_ptr<ImagenHttpService> service;

  void SetUp() override {
    ImagenTest::SetUp();
    open_store();
    auto started = serve_tasks(app, 0, "e2e-token");
    ASSERT_TRUE(started) << started.error();
    service = std::move(*started);
  }
  void TearDown() override {
    // The service was started with the base fixture's `app`, so it has to go before the base takes
    // that down.
    service.reset();
    ImagenTest::TearDown();
  }

  // The child reads the port and token from config.json in the same data folder.
  void configure(const std::string& token) {
    app::Config config;
    config.settings.imagen.port = service->port();
    config.settings.imagen.token = token;
    ASSERT_TRUE(app::save_config(config));
  }

  // Hands the whole plan to the node script as one JSON argument and returns what the script
  // prints. A run that fails to start gives a null value, and output that is not JSON gives a
  // discarded one, so callers check `is_object()` before indexing. The checks here are EXPECT
  // because ASSERT cannot be used in a function that returns a value.
  Value drive(const Value& calls) {
    const Value plan = {{"command", KOVRA_EXE},
                        {"args", {"--mcp-image"}},
                        {"env",
                         {{"HOME", home.path().string()},
                          {"XDG_CONFIG_HOME", home.path().string()},
                          {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}}},
                        {"calls", calls}};
    platform::RunOptions o;
    o.program = "node";
    o.args = {std::string(KOVRA_TEST_FIXTURES) + "/mcp/client/drive.mjs", plan.dump()};
    o.time_limit = 120s;
    auto r = platform::run(o);
    EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->stderr : r.error());
    if (!r) return {};
    return Value::parse(r->stdout, nullptr, false);
  }
};

TEST_F(McpEndToEnd, GenerateThenResultReturnsThePicture) {
  const auto file = home / "made.png";
  // Four bytes per pixel: 8 × 6 × 4 = 192 bytes.
  std::vector<uint8_t> pixels(8 * 6 * 4, 200);
  ASSERT_TRUE(core::write_png_rgba(file, 8, 6, pixels));
  const std::string picture = kovra::test::read_file(file);
  provider.route("POST /v1/images/generations", kovra::test::json_response(200, b64_answer({picture})));
  configure("e2e-token");

  const Value out = drive(Value::array({Value{{"name", "generate_image"}, {"arguments", {{"prompt", "一只猫"}}}}}));
  ASSERT_TRUE(out.is_object()) << out.dump();
  std::vector<std::string> names;
  for (const auto& tool : out["tools"]) names.push_back(tool["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"generate_image", "get_image_result", "list_image_tasks", "cancel_image_task"}));
  ASSERT_EQ(out["calls"][0]["result"]["isError"], false) << out["calls"][0].dump();
  // The id is taken from the in-process store, which spares the test from picking it out of the
  // tool's reply text.
  auto tasks = list_tasks(*state, 10);
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].source, "mcp");
  const std::string id = tasks[0].id;
  // The task must have ended before the second child asks for it, so the reply can carry the
  // picture.
  EXPECT_EQ(wait_final(id).status, "succeeded");

  const Value result = drive(Value::array({Value{{"name", "get_image_result"}, {"arguments", {{"taskId", id}, {"waitSeconds", 5}}}}}));
  ASSERT_TRUE(result.is_object());
  const Value& content = result["calls"][0]["result"]["content"];
  // The picture is read at index 1, so at least two content items must be there first.
  ASSERT_GE(content.size(), 2u) << result.dump();
  EXPECT_EQ(content[1]["type"], "image");
  EXPECT_FALSE(content[1]["data"].get<std::string>().empty());
}

TEST_F(McpEndToEnd, CancellingAFinishedTaskSaysItHadEnded) {
  const auto file = home / "made.png";
  std::vector<uint8_t> pixels(4 * 4 * 4, 90);
  ASSERT_TRUE(core::write_png_rgba(file, 4, 4, pixels));
  provider.route("POST /v1/images/generations",
                 kovra::test::json_response(200, b64_answer({kovra::test::read_file(file)})));
  configure("e2e-token");
  ASSERT_TRUE(drive(Value::array({Value{{"name", "generate_image"}, {"arguments", {{"prompt", "一只猫"}}}}})).is_object());
  auto tasks = list_tasks(*state, 10);
  ASSERT_EQ(tasks.size(), 1u);
  const std::string id = tasks[0].id;
  // Without this wait the cancel could reach a task that is still running and take the other
  // branch.
  ASSERT_EQ(wait_final(id).status, "succeeded");

  const Value out = drive(Value::array({Value{{"name", "cancel_image_task"}, {"arguments", {{"taskId", id}}}}}));
  ASSERT_TRUE(out.is_object());
  EXPECT_EQ(out["calls"][0]["result"]["content"][0]["text"], "任务 " + id + " 已结束（已完成），未取消。");
  EXPECT_EQ(get_task(*state, id)->status, "succeeded");
}

TEST_F(McpEndToEnd, AWrongTokenIsRefusedByTheService) {
  configure("not-the-token");
  const Value out = drive(Value::array({Value{{"name", "generate_image"}, {"arguments", {{"prompt", "p"}}}}}));
  ASSERT_TRUE(out.is_object());
  // The refusal comes back as a tool result marked as an error. The child itself still has to exit
  // with 0, which `drive` checks.
  EXPECT_EQ(out["calls"][0]["result"]["isError"], true);
  EXPECT_NE(out["calls"][0]["result"]["content"][0]["text"].get<std::string>().find("未授权"), std::string::npos);
  EXPECT_TRUE(list_tasks(*state, 10).empty());
}

}  // namespace
}  // namespace kovra::imagen
