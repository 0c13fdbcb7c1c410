// The kovra-image server's message loop in process, and the built executable
// in --mcp-image mode driven by the MCP SDK's client, its token read from a
// protected config.json, against a fake image-task service.
#include "imagen/mcp_server.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "core/base64.hpp"
#include "core/text.hpp"
#include "fake_image_service.hpp"
#include "picture_fixtures.hpp"
#include "platform/protect.hpp"
#include "platform/run.hpp"
#include "support/temp_dir.hpp"

namespace kovra::imagen::server {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The loop over `input` fed `step` bytes a read; what it wrote.
std::string serve_text(const std::string& input, const std::optional<ServiceTarget>& target = std::nullopt,
                       std::size_t step = 4096) {
  std::size_t at = 0;
  std::string out;
  serve(
      target,
      [&](std::span<char> buf) -> std::optional<std::size_t> {
        // An input of 10 bytes with a step of 7 is read as 7, 3 and then 0; the 0 tells the loop
        // that the input has ended.
        const std::size_t n = std::min({step, buf.size(), input.size() - at});
        input.copy(buf.data(), n, at);
        at += n;
        return n;
      },
      [&](std::string_view text) { out += text; });
  return out;
}

TEST(ImageServerLoop, AnswersTheProtocolMethodsLineByLine) {
  const std::string input =
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{}}\n"
      "\n"
      "   \t\n"
      "not json\n"
      "[{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"ping\"}]\n"
      "42\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":\"n\",\"method\":\"notifications/initialized\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":{\"k\":[1]},\"method\":7}\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"ping\"}\n"
      "  {\"id\":2.5,\"method\":\"shutdown\"}  \r\n"
      "{\"id\":3,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"\"}}\n"
      "{\"id\":4,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-06-18\"}}\n"
      "{\"id\":5,\"method\":\"tools/call\",\"params\":{\"name\":\"x\"}}";  // the last line has no line end
  std::vector<std::string> lines;
  // Reads of 7 bytes cut nearly every message in pieces, so the loop has to put lines together
  // across reads.
  const std::string out = serve_text(input, std::nullopt, 7);
  // Only text closed by a line end is collected, so the count below also shows that every answer
  // ends its line.
  for (std::size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(out.substr(start, end - start));
  ASSERT_EQ(lines.size(), 8u) << out;
  EXPECT_THAT(
      lines[0],
      StartsWith(
          R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"instructions":"本服务器（kovra-image）)"));
  EXPECT_THAT(lines[0],
              HasSubstr(R"("protocolVersion":"2024-11-05","serverInfo":{"name":"kovra-image","version":"1.3.18"}}})"));
  // The id decides here: the same notification without one stays silent, with one it is an unknown
  // method. The id comes back as it was sent, whether text, object or fraction. The JSON library
  // keeps object keys in alphabetical order, which is why whole lines can be compared as text.
  EXPECT_EQ(lines[1], R"({"error":{"code":-32601,"message":"Method not found"},"id":"n","jsonrpc":"2.0"})");
  EXPECT_EQ(lines[2], R"({"error":{"code":-32601,"message":"Method not found"},"id":{"k":[1]},"jsonrpc":"2.0"})");
  // A ping without an id is answered all the same, with a null id.
  EXPECT_EQ(lines[3], R"({"id":null,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(lines[4], R"({"id":2.5,"jsonrpc":"2.0","result":null})");
  // A version the client names is echoed even when it is empty; 2024-11-05 stands in only when the
  // field is absent, as in the first line.
  EXPECT_THAT(lines[5], HasSubstr(R"("protocolVersion":"")"));
  EXPECT_THAT(lines[6], HasSubstr(R"("protocolVersion":"2025-06-18")"));
  EXPECT_THAT(lines[7],
              StartsWith(R"({"id":5,"jsonrpc":"2.0","result":{"content":[{"text":"KOVRA 文生图服务尚未初始化)"));

  // The instructions text, whole.
  const json init = json::parse(lines[0]);
  // Counts characters, not bytes, which differ widely in Chinese text.
  EXPECT_EQ(core::char_count(init["result"]["instructions"].get<std::string>()), 429u);
}

TEST(ImageServerLoop, ToolsListAndCallsGoThroughTheTarget) {
  test::FakeImageService service;
  const std::string out = serve_text(
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"list_image_tasks\"}}\n",
      ServiceTarget{service.port(), service.token()});
  // The first line end parts the two answers. The rest is compared whole, so anything written
  // after the second answer would fail the test.
  const auto cut = out.find('\n');
  ASSERT_NE(cut, std::string::npos);
  const json list = json::parse(out.substr(0, cut));
  EXPECT_EQ(list["result"]["tools"], tool_list());
  EXPECT_EQ(
      out.substr(cut + 1),
      R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"暂无文生图任务。","type":"text"}],"isError":false}})"
      "\n");
}

// ---- the executable ----

class ImageServerProcess : public ::testing::Test {
 protected:
  // dir is already built when this body runs, although it is declared last in the class.
  ImageServerProcess() { std::filesystem::create_directories(dir / "home"); }

  // config.json of the child's data folder with the image service's port and
  // token, written by the application's own writer (the token protected).
  void configure(std::uint16_t port, const std::string& token) {
    // Points this process at the child's config folder while the file is written, so that
    // save_config puts it where the child will look.
    kovra::test::ScopedEnv config_home("XDG_CONFIG_HOME", (dir / "config").string());
    app::Config config;
    config.settings.imagen.port = port;
    config.settings.imagen.token = token;
    // A failed ASSERT leaves only this function, not the test that called it; the test goes on and
    // fails further down.
    ASSERT_TRUE(app::save_config(config));
    const std::string file = kovra::test::read_file(dir / "config/kovra/config.json");
    // The token must not stand in the file in plain text, and the prefix checked next shows that
    // it was stored in protected form.
    ASSERT_EQ(file.find(token), std::string::npos);
    ASSERT_THAT(file, HasSubstr(std::string(platform::kProtectedPrefix)));
  }

  std::map<std::string, std::string> env() const {
    // Home and config both lie in the temporary folder, which keeps the child away from the real
    // user's settings. PATH has a fallback because a string cannot be built from the null that
    // getenv may return.
    return {{"HOME", (dir / "home").string()},
            {"XDG_CONFIG_HOME", (dir / "config").string()},
            {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}};
  }

  // The SDK client against `kovra --mcp-image` (and any other flags).
  json drive(const json& calls, std::vector<std::string> args = {"--mcp-image"}) const {
    // The whole run (command, arguments, environment, tool calls) travels to the script as one
    // JSON argument, and its findings come back as JSON on standard output.
    const json plan = {{"command", KOVRA_EXE}, {"args", args}, {"env", env()}, {"calls", calls}};
    platform::RunOptions o;
    o.program = "node";
    o.args = {std::string(KOVRA_TEST_FIXTURES) + "/mcp/client/drive.mjs", plan.dump()};
    o.time_limit = 60s;
    auto r = platform::run(o);
    EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->stderr : r.error());
    // A run that could not be made gives a null value, and output that is not JSON gives a
    // discarded one. Neither is an object, so the callers' is_object check stops the test in both
    // cases.
    if (!r) return {};
    return json::parse(r->stdout, nullptr, false);
  }

  static std::string text_of(const json& call, std::size_t item = 0) {
    // at() throws on a missing key or item, so an unexpected answer ends the test as a failure
    // instead of reading out of range.
    return call.at("result").at("content").at(item).at("text").get<std::string>();
  }

  kovra::test::TempDir dir;
};

TEST_F(ImageServerProcess, SdkClientListsTheToolsThenGeneratesAndReadsAPicture) {
  test::FakeImageService service("svc-token-7");
  configure(service.port(), service.token());
  const std::string picture = test::png_of(test::pattern(64, 32, 4));
  // In the images folder of the child's data folder.
  const std::string path = (dir / "config/kovra/imagen/images/t1-0.png").string();
  kovra::test::write_file(path, picture);
  // The one view is already final, so the first poll is enough. The id is the one the fake's
  // default submission answer gives out, which ties the two calls below together.
  service.task("t1", {{{"id", "t1"},
                       {"status", "succeeded"},
                       {"model", "gpt-image-2"},
                       {"size", "1024x1024"},
                       {"images", {{{"path", path}, {"width", 64}, {"height", 32}}}}}});

  // The spaces around the prompt are there to be trimmed before it is sent.
  const json out = drive({{{"name", "generate_image"}, {"arguments", {{"prompt", " 一只猫 "}, {"n", 2}}}},
                          {{"name", "get_image_result"}, {"arguments", {{"taskId", "t1"}, {"waitSeconds", 5}}}}});
  ASSERT_TRUE(out.is_object());
  EXPECT_EQ(out["serverInfo"], json({{"name", "kovra-image"}, {"version", "1.3.18"}}));
  EXPECT_THAT(out["instructions"].get<std::string>(), StartsWith("本服务器（kovra-image）"));
  EXPECT_EQ(out["capabilities"], json({{"tools", json::object()}}));
  std::vector<std::string> names;
  for (const auto& t : out["tools"]) names.push_back(t["name"]);
  EXPECT_EQ(names,
            (std::vector<std::string>{"generate_image", "get_image_result", "list_image_tasks", "cancel_image_task"}));

  const json& generated = out["calls"][0];
  EXPECT_EQ(generated["result"]["isError"], false);
  EXPECT_THAT(text_of(generated), StartsWith("已提交文生图任务（任务 ID：t1）。\n实际出图尺寸：1024x1024\n"));
  const json& result = out["calls"][1];
  EXPECT_EQ(result["result"]["isError"], false);
  EXPECT_EQ(text_of(result), "任务 t1 已完成，共 1 张图片：\n1. " + path +
                                 "（64×32）\n模型 gpt-image-2 · 尺寸 1024x1024\n"
                                 "（图片内容已附在下方；需查看原始分辨率细节时可用 read_file 读取上面的文件路径）");
  const json& image = result["result"]["content"][1];
  EXPECT_EQ(image["type"], "image");
  EXPECT_EQ(image["mimeType"], "image/png");
  // A small picture is passed on byte for byte, not encoded again.
  EXPECT_EQ(image["data"], base64::encode(picture));

  // What reached the service: the token from the protected file, the trimmed prompt.
  const auto requests = service.authorized();
  // One submission and one poll: a finished task is not asked for twice, although the call allowed
  // 5 seconds of waiting.
  ASSERT_EQ(requests.size(), 2u);
  // Just the arguments given are sent; nothing is filled in for the size or the model.
  EXPECT_EQ(json::parse(requests[0].body), json({{"n", 2}, {"prompt", "一只猫"}}));
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].target, "/kovra-imagen/tasks/t1");
}

// Four pictures just under 4 MiB each would make one line past the 10 MiB
// the SDK client reads, after which it drops the connection.
TEST_F(ImageServerProcess, FourLargePicturesStayWithinWhatTheSdkClientReads) {
  test::FakeImageService service;
  configure(service.port(), service.token());
  json images = json::array();
  std::vector<std::string> paths, files;
  for (std::uint32_t i = 0; i < 4; ++i) {
    paths.push_back((dir / fmt::format("config/kovra/imagen/images/big-{}.png", i)).string());
    // Noise hardly compresses, so the file keeps about its raw size: 1280 × 960 pixels of 3 bytes
    // are 3686400, just over the 3670016 asked for below. Base64 adds a third, about 4.9 million
    // characters a picture, so four unchanged would be near 19.7 million. The last argument
    // differs so that the pictures do too.
    files.push_back(test::png_of(test::noise(1280, 960, 3, 100 + i)));
    ASSERT_GE(files.back().size(), std::size_t{7} << 19);  // 3.5 MiB
    ASSERT_LE(files.back().size(), std::size_t{4} << 20);
    kovra::test::write_file(paths.back(), files.back());
    images.push_back({{"path", paths.back()}, {"width", 1280}, {"height", 960}});
  }
  service.task("big", {{{"id", "big"}, {"status", "succeeded"}, {"images", images}}});

  const json get = {{"name", "get_image_result"}, {"arguments", {{"taskId", "big"}}}};
  // Asked twice over one connection: a first answer too long for the client would leave the second
  // without a result.
  const json out = drive({get, get});
  ASSERT_TRUE(out.is_object());
  ASSERT_EQ(out["calls"].size(), 2u);
  for (const json& call : out["calls"]) ASSERT_TRUE(call.contains("result")) << call.dump().substr(0, 500);
  EXPECT_EQ(out["calls"][1], out["calls"][0]);

  const json& result = out["calls"][0]["result"];
  const json id = 3;  // the client's id of its first call
  // Rebuilds the line the server wrote, since the limit applies to the whole message with its id
  // and wrapping, not to the pictures alone.
  const std::size_t line = message_line(rpc_result(&id, result)).size();
  EXPECT_LT(line, std::size_t{10} << 20);
  EXPECT_LE(line, kMessageBudget);
  const json& content = result["content"];
  // The report text and then one item for each picture, be it the picture itself or a note in its
  // place.
  ASSERT_EQ(content.size(), 5u);
  // The first picture goes out unchanged; only the later ones have to give way.
  EXPECT_EQ(content[1], json({{"data", base64::encode(files[0])}, {"mimeType", "image/png"}, {"type", "image"}}));
  // Item 0 is the report, so item i belongs to paths[i - 1].
  for (std::size_t i = 2; i < 5; ++i) {
    SCOPED_TRACE(i);
    // How many pictures still fit is left open: each later one may be a note with its path or a
    // JPEG version.
    if (content[i]["type"] == "text") {
      EXPECT_EQ(content[i]["text"], "（图片未内联：结果已达大小上限，可用 read_file 读取 " + paths[i - 1] + "）");
      continue;
    }
    EXPECT_EQ(content[i]["mimeType"], "image/jpeg");
    // Text that is not base64 becomes an empty string here, because reading an empty optional
    // would be undefined.
    const auto picture = decode_image(base64::decode(content[i]["data"].get<std::string>()).value_or(""));
    ASSERT_TRUE(picture);
    // The long side is 1568 and the 4:3 shape is kept: 1280 × 1.225 = 1568 and 960 × 1.225 = 1176.
    EXPECT_EQ(picture->width, 1568u);
    EXPECT_EQ(picture->height, 1176u);
  }
}

// An 11 MiB revised prompt, or 32000 rescue URLs of a failed task, would
// each make a line past what the SDK client reads: both are shown cut short,
// and the connection still answers the call after.
TEST_F(ImageServerProcess, LongProviderTextsStayWithinWhatTheSdkClientReads) {
  test::FakeImageService service;
  configure(service.port(), service.token());
  const std::string picture = test::png_of(test::pattern(64, 32, 3));
  const std::string path = (dir / "config/kovra/imagen/images/p-0.png").string();
  kovra::test::write_file(path, picture);
  // 11 << 20 is 11534336, the count that the shortened text has to name further down.
  const std::string prompt(std::size_t{11} << 20, 'p');
  service.task("prompt", {{{"id", "prompt"},
                           {"status", "succeeded"},
                           {"images", {{{"path", path}, {"width", 64}, {"height", 32}, {"revisedPrompt", prompt}}}}}});
  std::vector<std::string> urls;
  std::size_t url_bytes = 0;
  for (int i = 0; i < 32000; ++i) {
    // Each URL has 374 bytes: 20 up to the last slash, 5 digits, 9 for ".png?sig=" and 340 of
    // filling. 32000 of them make 11968000, past the 10485760 of 10 MiB.
    urls.push_back(fmt::format("https://cdn.example/{:05}.png?sig={}", i, std::string(340, 's')));
    url_bytes += urls.back().size();
  }
  ASSERT_GT(url_bytes, std::size_t{10} << 20);
  service.task("urls", {{{"id", "urls"}, {"status", "failed"}, {"error", "图片下载失败"}, {"resultUrls", urls}}});

  const json prompt_call = {{"name", "get_image_result"}, {"arguments", {{"taskId", "prompt"}}}};
  const json urls_call = {{"name", "get_image_result"}, {"arguments", {{"taskId", "urls"}}}};
  // Each call is made twice in a row, so the second of a pair shows that the connection outlived
  // the first and that the shortening gives the same text again.
  const json out = drive({prompt_call, prompt_call, urls_call, urls_call});
  ASSERT_TRUE(out.is_object());
  ASSERT_EQ(out["calls"].size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const json& call = out["calls"][i];
    ASSERT_TRUE(call.contains("result")) << call.dump().substr(0, 500);
    const json id = 3 + i;  // the client's ids of its calls
    EXPECT_LT(message_line(rpc_result(&id, call["result"])).size(), std::size_t{10} << 20);
    // This holds for the failed task too: the tool did its work by reporting the failure.
    EXPECT_EQ(call["result"]["isError"], false);
  }
  EXPECT_EQ(out["calls"][1], out["calls"][0]);
  EXPECT_EQ(out["calls"][3], out["calls"][2]);

  const json& shown = out["calls"][0]["result"]["content"];
  // The long prompt is cut, but the picture still comes with it.
  ASSERT_EQ(shown.size(), 2u);
  // The scripted view has no model or size, so their places in the line stay empty.
  EXPECT_EQ(text_of(out["calls"][0]),
            "任务 prompt 已完成，共 1 张图片：\n1. " + path + "（64×32）\n模型  · 尺寸 \n上游改写后的提示词：" +
                std::string(4000, 'p') +
                "…（已截断，共 11534336 字）\n"
                "（图片内容已附在下方；需查看原始分辨率细节时可用 read_file 读取上面的文件路径）");
  EXPECT_EQ(shown[1], json({{"data", base64::encode(picture)}, {"mimeType", "image/png"}, {"type", "image"}}));

  const std::string report = text_of(out["calls"][2]);
  EXPECT_THAT(
      report,
      StartsWith("任务 urls 生成失败：图片下载失败\n原始图片 URL（上游已生成但下载失败，可手动访问救援）：\n1. " +
                 urls[0] + "\n2. " + urls[1] + "\n"));
  // Lines of 378 bytes, 379 from the tenth: 43 of them fit the 16384.
  EXPECT_THAT(report, HasSubstr("\n43. " + urls[42] +
                                "\n…另有 31957 个 URL 未列出\n可根据原因调整后重新用 generate_image 提交。"));
  // Nine lines of 378 bytes and 34 of 379 come to 16288; one more would make 16667, over the
  // 16384. urls[43] is the forty-fourth and so the first left out, and 32000 - 43 gives the 31957
  // named above.
  EXPECT_EQ(report.find(urls[43]), std::string::npos);
}

TEST_F(ImageServerProcess, AWrongTokenGetsTheServicesRefusal) {
  test::FakeImageService service("the-right-one");
  // The task exists, so a refused cancel can only come from the token check and not from an
  // unknown id.
  service.task("t1", {{{"id", "t1"}, {"status", "running"}}});
  configure(service.port(), "an-old-one");
  const json out = drive({{{"name", "generate_image"}, {"arguments", {{"prompt", "p"}}}},
                          {{"name", "cancel_image_task"}, {"arguments", {{"taskId", "t1"}}}}});
  ASSERT_TRUE(out.is_object());
  EXPECT_EQ(out["calls"][0]["result"]["isError"], true);
  // The service's own error text follows a prefix that differs from tool to tool.
  EXPECT_EQ(text_of(out["calls"][0]), "提交文生图任务失败: 未授权");
  EXPECT_EQ(text_of(out["calls"][1]), "取消任务失败: 未授权");
  // One request for each call: a refusal is not tried again. The size is asserted first because
  // the next line reads an element.
  ASSERT_EQ(service.requests().size(), 2u);
  EXPECT_EQ(service.requests()[0].header("Authorization"), "Bearer an-old-one");
  EXPECT_TRUE(service.authorized().empty());
}

TEST_F(ImageServerProcess, WithoutAStoredTokenToolsSayNotInitialised) {
  // No config.json at all; the mode wins over --index-scan on the same line.
  const json out =
      drive({{{"name", "list_image_tasks"}, {"arguments", json::object()}}}, {"--index-scan", "--mcp-image"});
  ASSERT_TRUE(out.is_object());
  // The tools are listed even without a token; only calling one reports what is missing.
  EXPECT_EQ(out["tools"].size(), 4u);
  EXPECT_EQ(out["calls"][0]["result"]["isError"], true);
  EXPECT_EQ(text_of(out["calls"][0]),
            "KOVRA 文生图服务尚未初始化：请先启动 KOVRA（首次启动会写入服务 token），再重试。");
}

TEST_F(ImageServerProcess, ShutdownIsAnsweredAndTheProcessEndsWithItsInput) {
  platform::RunOptions o;
  o.program = KOVRA_EXE;
  o.args = {"--mcp-image"};
  // The child gets nothing but the variables of env(), so settings of the machine running the test
  // cannot change the result.
  o.env_clear = true;
  o.env_set = env();
  // The ping after the shutdown is answered as well: what ends the process is the end of its
  // input, not the shutdown message.
  o.stdin_data = "{\"id\":1,\"method\":\"shutdown\"}\n{\"id\":2,\"method\":\"ping\"}\n";
  o.time_limit = 30s;
  auto r = platform::run(o);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_code, 0);
  // Standard output carries the protocol, where any other line would disturb a client, so it is
  // compared as a whole.
  EXPECT_EQ(r->stdout,
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":null}\n{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  EXPECT_EQ(r->stderr, "");
}

}  // namespace
}  // namespace kovra::imagen::server
