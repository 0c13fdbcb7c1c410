// The four image tools called in process against a fake image-task service
// on 127.0.0.1: what they send, how they read its answers, the polling of
// get_image_result on a stepped clock, and the inline pictures.
#include "imagen/mcp_tools.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "fake_image_service.hpp"
#include "imagen/preview_image.hpp"
#include "imagen/tasks.hpp"
#include "picture_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace kovra::imagen::server {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

class ImageTools : public ::testing::Test {
 protected:
  ImageTools() {
    waits.now = [this] { return clock; };
    waits.sleep = [this](std::chrono::milliseconds d) {
      clock += d;
      ++sleeps;
    };
  }

  ServiceTarget target() const { return {service.port(), service.token()}; }

  json call(const std::string& name, const json& arguments, std::optional<ServiceTarget> to) {
    json params = {{"name", name}};
    if (!arguments.is_null()) params["arguments"] = arguments;
    const json request = {{"jsonrpc", "2.0"}, {"id", 7}, {"method", "tools/call"}, {"params", params}};
    const json id = 7;
    return call_tool(&id, request, to, waits);
  }
  json call(const std::string& name, const json& arguments = nullptr) { return call(name, arguments, target()); }

  static std::string text(const json& response, std::size_t item = 0) {
    return response.at("result").at("content").at(item).at("text").get<std::string>();
  }
  static bool is_error(const json& response) { return response.at("result").at("isError").get<bool>(); }

  // The body of the only submission the service took.
  json submitted() const {
    const auto requests = service.authorized();
    EXPECT_EQ(requests.size(), 1u);
    if (requests.size() != 1) return nullptr;
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/kovra-imagen/tasks");
    return json::parse(requests[0].body);
  }

  test::FakeImageService service;
  Waits waits;
  std::chrono::steady_clock::time_point clock{};
  int sleeps = 0;
};

TEST_F(ImageTools, WithoutAServiceTargetEveryCallSaysNotInitialised) {
  for (const char* name : {"generate_image", "list_image_tasks", "no_such_tool"}) {
    SCOPED_TRACE(name);
    const json out = call(name, {{"prompt", "p"}}, std::nullopt);
    EXPECT_EQ(
        out, json({{"jsonrpc", "2.0"},
                   {"id", 7},
                   {"result",
                    {{"content",
                      {{{"type", "text"},
                        {"text", "KOVRA 文生图服务尚未初始化：请先启动 KOVRA（首次启动会写入服务 token），再重试。"}}}},
                     {"isError", true}}}}));
  }
  EXPECT_EQ(service.requests().size(), 0u);
  const json unknown = call("draw", json::object());
  EXPECT_TRUE(is_error(unknown));
  EXPECT_EQ(text(unknown), "未知工具: draw");
  // A request without an id is answered with a null id.
  const json request = {{"method", "tools/call"}, {"params", {{"name", "draw"}}}};
  EXPECT_TRUE(call_tool(nullptr, request, std::nullopt).at("id").is_null());
}

TEST(ImageToolList, FourToolsWithTheirSchemas) {
  const json tools = tool_list();
  ASSERT_EQ(tools.size(), 4u);
  std::vector<std::string> names;
  for (const json& t : tools) names.push_back(t.at("name"));
  EXPECT_EQ(names,
            (std::vector<std::string>{"generate_image", "get_image_result", "list_image_tasks", "cancel_image_task"}));
  const json& generate = tools[0].at("inputSchema");
  EXPECT_EQ(generate.at("required"), json({"prompt"}));
  EXPECT_EQ(generate.at("properties").at("refImages").at("items"), json({{"type", "string"}}));
  EXPECT_EQ(generate.at("properties").at("n").at("type"), "integer");
  EXPECT_EQ(tools[1].at("inputSchema").at("properties").at("inline").at("type"), "boolean");
  EXPECT_FALSE(tools[2].at("inputSchema").contains("required"));
  EXPECT_EQ(tools[3].at("inputSchema").at("required"), json({"taskId"}));
  EXPECT_EQ(tools.dump().find("minimum"), std::string::npos);
  EXPECT_EQ(tools.dump().find("default\""), std::string::npos);
}

TEST_F(ImageTools, GenerateImageSendsTheCheckedArguments) {
  const struct {
    const char* name;
    json arguments;
    json body;
  } cases[] = {
      {"trimmed texts",
       {{"prompt", "  a cat \n"}, {"model", " m1 "}, {"size", " 16:9 "}, {"stylePreset", " sp_film "}},
       {{"prompt", "a cat"}, {"model", "m1"}, {"size", "16:9"}, {"stylePresetId", "sp_film"}}},
      {"blank optional texts",
       {{"prompt", "p"}, {"model", "  "}, {"stylePreset", "   "}, {"size", 3}},
       {{"prompt", "p"}}},
      {"n 0", {{"prompt", "p"}, {"n", 0}}, {{"prompt", "p"}, {"n", 1}}},
      {"n 7", {{"prompt", "p"}, {"n", 7}}, {{"prompt", "p"}, {"n", 4}}},
      {"n 3", {{"prompt", "p"}, {"n", 3}}, {{"prompt", "p"}, {"n", 3}}},
      {"n -1", {{"prompt", "p"}, {"n", -1}}, {{"prompt", "p"}}},
      {"n 2.5", {{"prompt", "p"}, {"n", 2.5}}, {{"prompt", "p"}}},
      {"n 2.0", {{"prompt", "p"}, {"n", 2.0}}, {{"prompt", "p"}}},
      {"n as text", {{"prompt", "p"}, {"n", "2"}}, {{"prompt", "p"}}},
      {"references",
       {{"prompt", "p"}, {"refImages", {"", " /a.png ", 5, "/b", "https://x/c", "/d", "/e", "/f"}}},
       {{"prompt", "p"}, {"refImages", {"/a.png", "/b", "https://x/c", "/d"}}}},
      {"no reference left", {{"prompt", "p"}, {"refImages", {" ", 1}}}, {{"prompt", "p"}}},
      {"relative reference",
       {{"prompt", "p"}, {"refImages", {"img/a.png", "/b.png", "http://x/c.png"}}},
       {{"prompt", "p"},
        {"refImages", {(std::filesystem::current_path() / "img/a.png").string(), "/b.png", "http://x/c.png"}}}},
      {"references not a list", {{"prompt", "p"}, {"refImages", "/a.png"}}, {{"prompt", "p"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.server.clear_requests();
    const json out = call("generate_image", c.arguments);
    EXPECT_FALSE(is_error(out)) << out.dump();
    EXPECT_EQ(submitted(), c.body);
  }
  const auto request = service.authorized().at(0);
  EXPECT_EQ(request.header("Content-Type"), "application/json");
}

TEST_F(ImageTools, GenerateImageWithoutAPromptSendsNothing) {
  for (const json& arguments :
       {json(nullptr), json::object(), json({{"prompt", "   "}}), json({{"prompt", 5}}), json::array({"prompt"})}) {
    SCOPED_TRACE(arguments.dump());
    const json out = call("generate_image", arguments);
    EXPECT_TRUE(is_error(out));
    EXPECT_EQ(text(out), "参数 prompt 不能为空");
  }
  EXPECT_EQ(service.requests().size(), 0u);
}

TEST_F(ImageTools, GenerateImageReportsTheTaskAndItsSize) {
  const std::string tail =
      "\n图片生成是异步的（数十秒到数分钟）：稍后需要查看结果时，调用 get_image_result 并传入此任务 ID（可设 "
      "waitSeconds "
      "阻塞等待，如 60）。无需反复提交或轮询，等用户要求看结果时再查询即可。";
  const struct {
    json answer;
    std::string text;
  } cases[] = {
      {{{"taskId", "t9"}, {"resolvedSize", "1536x1024"}, {"sizeAdjusted", true}},
       "已提交文生图任务（任务 ID：t9）。\n实际出图尺寸：1536x1024（已按上游规则自动调整）" + tail},
      {{{"taskId", "t9"}, {"resolvedSize", "1024x1024"}, {"sizeAdjusted", "yes"}},
       "已提交文生图任务（任务 ID：t9）。\n实际出图尺寸：1024x1024" + tail},
      {{{"taskId", "t9"}, {"resolvedSize", "auto"}, {"sizeAdjusted", true}},
       "已提交文生图任务（任务 ID：t9）。" + tail},
      {{{"taskId", "t9"}, {"resolvedSize", ""}}, "已提交文生图任务（任务 ID：t9）。" + tail},
      {{{"taskId", 9}}, "已提交文生图任务（任务 ID：）。" + tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    service.submit_answer(kovra::test::json_response(200, c.answer.dump()));
    const json out = call("generate_image", {{"prompt", "p"}});
    EXPECT_FALSE(is_error(out));
    EXPECT_EQ(text(out), c.text);
  }
}

TEST_F(ImageTools, ServiceFailuresBecomeToolErrors) {
  const struct {
    const char* name;
    kovra::test::FakeResponse answer;
    std::string text;
  } cases[] = {
      {"500, not JSON", kovra::test::respond(500, "boom"), "提交文生图任务失败: HTTP 500"},
      {"400 with error", kovra::test::json_response(400, R"({"error":"提示词不能为空"})"),
       "提交文生图任务失败: 提示词不能为空"},
      {"400 with empty error", kovra::test::json_response(400, R"({"error":""})"), "提交文生图任务失败: "},
      {"400 without error", kovra::test::json_response(400, R"({"error":3})"), "提交文生图任务失败: 提交失败"},
      {"201 is a success", kovra::test::json_response(201, R"({"taskId":"t2"})"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.submit_answer(c.answer);
    const json out = call("generate_image", {{"prompt", "p"}});
    if (c.text.empty()) {
      EXPECT_FALSE(is_error(out));
      EXPECT_THAT(text(out), StartsWith("已提交文生图任务（任务 ID：t2）"));
    } else {
      EXPECT_TRUE(is_error(out));
      EXPECT_EQ(text(out), c.text);
    }
  }
  // A success whose body is not JSON.
  service.submit_answer(kovra::test::respond(200, "<html>"));
  const json garbled = call("generate_image", {{"prompt", "p"}});
  EXPECT_TRUE(is_error(garbled));
  EXPECT_THAT(text(garbled), StartsWith("响应解析失败: "));

  // The wrong token: the service's 401.
  const json refused = call("list_image_tasks", json::object(), ServiceTarget{service.port(), "wrong"});
  EXPECT_TRUE(is_error(refused));
  EXPECT_EQ(text(refused), "获取任务列表失败: 未授权");
  EXPECT_EQ(service.requests().back().header("Authorization"), "Bearer wrong");

  // Nothing listening.
  const std::uint16_t port = kovra::test::closed_port();
  const json down = call("get_image_result", {{"taskId", "t1"}}, ServiceTarget{port, "x"});
  EXPECT_TRUE(is_error(down));
  EXPECT_THAT(text(down), StartsWith(fmt::format("无法连接 KOVRA 文生图服务（127.0.0.1:{}，", port)));
  EXPECT_THAT(text(down),
              HasSubstr("）。请确认 KOVRA 正在运行，并已在「设置 → 文生图」完成接口配置（接口地址 + 密钥）。"));
}

TEST_F(ImageTools, GetImageResultReportsWhatTheTaskIs) {
  service.missing("gone");
  service.task("bad", {{{"id", "bad"},
                        {"status", "failed"},
                        {"error", "上游 500"},
                        {"resultUrls", {"https://u/1", 3, "", "https://u/2"}}}});
  service.task("bad2", {{{"id", "bad2"}, {"status", "failed"}, {"resultUrls", json::array()}}});
  service.task("off", {{{"id", "off"}, {"status", "canceled"}}});
  service.task("wait", {{{"id", "wait"}, {"status", "queued"}}});
  service.task("busy", {{{"id", "busy"}, {"status", "running"}}});
  const struct {
    const char* id;
    std::string text;
  } cases[] = {
      {" gone ", "任务 gone 不存在（可能已被删除）。可用 list_image_tasks 查看最近任务。"},
      {"bad",
       "任务 bad 生成失败：上游 500\n原始图片 URL（上游已生成但下载失败，可手动访问救援）：\n1. https://u/1\n2. \n3. "
       "https://u/2\n可根据原因调整后重新用 generate_image 提交。"},
      {"bad2", "任务 bad2 生成失败：未知错误\n可根据原因调整后重新用 generate_image 提交。"},
      {"off", "任务 off 已被取消。"},
      {"wait",
       "任务 wait 仍在排队中。稍后再次调用 get_image_result 查询（可增大 waitSeconds 阻塞等待，上限 120 秒）。"},
      {"busy",
       "任务 busy 仍在生成中。稍后再次调用 get_image_result 查询（可增大 waitSeconds 阻塞等待，上限 120 秒）。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const json out = call("get_image_result", {{"taskId", c.id}});
    EXPECT_FALSE(is_error(out));
    EXPECT_EQ(text(out), c.text);
  }
  EXPECT_EQ(sleeps, 0);
  EXPECT_EQ(text(call("get_image_result", {{"taskId", " "}})), "参数 taskId 不能为空");
}

TEST_F(ImageTools, GetImageResultPollsEveryTwoSecondsUntilTheDeadline) {
  service.task("odd", {{{"id", "odd"}, {"status", "painting"}}});
  const struct {
    json wait;
    std::size_t polls;
  } cases[] = {{5, 4}, {0, 1}, {1000, 61}, {30.5, 1}, {-3, 1}, {"9", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wait.dump());
    service.server.clear_requests();
    const json out = call("get_image_result", {{"taskId", "odd"}, {"waitSeconds", c.wait}});
    EXPECT_EQ(service.authorized().size(), c.polls);
    EXPECT_THAT(text(out), StartsWith("任务 odd 仍在生成中。"));
  }
  // Running, then done: the second poll ends the wait.
  service.task("soon", {{{"id", "soon"}, {"status", "running"}},
                        {{"id", "soon"}, {"status", "succeeded"}, {"images", json::array()}}});
  service.server.clear_requests();
  sleeps = 0;
  const json done = call("get_image_result", {{"taskId", "soon"}, {"waitSeconds", 60}});
  EXPECT_EQ(sleeps, 1);
  EXPECT_EQ(service.authorized().size(), 2u);
  EXPECT_THAT(text(done), StartsWith("任务 soon 已完成，共 0 张图片："));
}

TEST_F(ImageTools, FinishedReportListsThePictures) {
  service.task("ok", {{{"id", "ok"},
                       {"status", "succeeded"},
                       {"model", "gpt-image-2"},
                       {"size", "16:9"},
                       {"resolvedSize", ""},
                       {"images",
                        {{{"path", "/img/a.png"}, {"width", 1024}, {"height", 768}, {"revisedPrompt", ""}},
                         {{"path", "/img/b.png"}, {"width", 0}, {"height", 5}, {"revisedPrompt", "更好的猫"}},
                         {{"width", 3}, {"height", 3}, {"revisedPrompt", "第三"}}}}}});
  const json out = call("get_image_result", {{"taskId", "ok"}, {"inline", false}});
  EXPECT_FALSE(is_error(out));
  EXPECT_EQ(out.at("result").at("content").size(), 1u);
  EXPECT_EQ(text(out),
            "任务 ok 已完成，共 3 张图片：\n1. /img/a.png（1024×768）\n2. /img/b.png\n3. （3×3）\n模型 gpt-image-2 · "
            "尺寸 16:9\n上游改写后的提示词：更好的猫\n（可用 read_file 读取上面的文件路径查看图片）");
}

// A revised prompt shows its first 4000 characters and the URL list of a
// failed task at most 16384 bytes of lines; the task keeps both whole.
TEST_F(ImageTools, TextsThatTheProviderSetsAreShownCutShort) {
  const auto repeated = [](const std::string& unit, std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += unit;
    return text;
  };
  const struct {
    const char* name;
    std::string prompt;
    std::string shown;
  } prompts[] = {
      {"4000 characters", repeated("猫", 4000), repeated("猫", 4000)},
      {"4001 characters", repeated("猫", 3999) + "ab", repeated("猫", 3999) + "a…（已截断，共 4001 字）"},
      {"11 MiB", repeated("x", std::size_t{11} << 20), repeated("x", 4000) + "…（已截断，共 11534336 字）"},
  };
  for (const auto& c : prompts) {
    SCOPED_TRACE(c.name);
    service.task("p", {{{"id", "p"},
                        {"status", "succeeded"},
                        {"model", "m"},
                        {"size", "1:1"},
                        {"images", {{{"path", "/img/a.png"}, {"revisedPrompt", c.prompt}}}}}});
    EXPECT_EQ(text(call("get_image_result", {{"taskId", "p"}, {"inline", false}})),
              "任务 p 已完成，共 1 张图片：\n1. /img/a.png\n模型 m · 尺寸 1:1\n上游改写后的提示词：" + c.shown +
                  "\n（可用 read_file 读取上面的文件路径查看图片）");
  }

  // Each line is "\n{number}. {url}": two URLs of 8188 bytes fill the 16384.
  const std::string a(8188, 'a'), b(8188, 'b');
  const struct {
    const char* name;
    json urls;
    std::string listed;
  } lists[] = {
      {"filling the list", {a, 7, b}, "\n1. " + a + "\n2. " + b},
      {"one byte more", {a, b + "b", ""}, "\n1. " + a + "\n…另有 2 个 URL 未列出"},
      {"a first URL too long", {std::string(16381, 'c')}, "\n…另有 1 个 URL 未列出"},
      {"32000 URLs", json(std::vector<std::string>(32000, "https://u/" + std::string(400, 'x'))), {}},
  };
  for (const auto& c : lists) {
    SCOPED_TRACE(c.name);
    service.task("f", {{{"id", "f"}, {"status", "failed"}, {"error", "下载失败"}, {"resultUrls", c.urls}}});
    const json out = call("get_image_result", {{"taskId", "f"}});
    EXPECT_FALSE(is_error(out));
    const std::string head = "任务 f 生成失败：下载失败\n原始图片 URL（上游已生成但下载失败，可手动访问救援）：";
    const std::string tail = "\n可根据原因调整后重新用 generate_image 提交。";
    if (!c.listed.empty()) {
      EXPECT_EQ(text(out), head + c.listed + tail);
      continue;
    }
    // Nine lines of 414 bytes and thirty of 415 take 16176; a fortieth would pass 16384.
    std::string listed;
    for (int i = 1; i <= 39; ++i) listed += fmt::format("\n{}. https://u/{}", i, std::string(400, 'x'));
    EXPECT_EQ(text(out), head + listed + "\n…另有 31961 个 URL 未列出" + tail);
  }
}

TEST_F(ImageTools, InlinePicturesAreSentAsTheyAreOrReduced) {
  kovra::test::TempDir dir;
  kovra::test::ScopedEnv data("XDG_CONFIG_HOME", dir.path().string());
  const auto put = [&](const std::string& name, const std::string& bytes) {
    kovra::test::write_file(images_dir() / name, bytes);
    return (images_dir() / name).string();
  };
  const std::string small = test::png_of(test::pattern(2048, 1024, 3));
  const std::string gif = std::string("GIF89a\x01\0\x01\0\0\0\0;", 14);
  // Over 4 MiB with both sides under 1568: enlarged. Noise with alpha stays
  // too large for any message as a PNG.
  const std::string heavy = test::png_of(test::noise(1300, 1100, 3));
  const std::string heavy_alpha = test::png_of(test::noise(1100, 1000, 4));
  ASSERT_GT(heavy.size(), std::size_t{4} << 20);
  ASSERT_GT(heavy_alpha.size(), std::size_t{4} << 20);
  const std::vector<std::string> paths = {
      (images_dir() / "missing.png").string(),
      put("small.png", small),
      put("wide.png", test::png_of(test::pattern(3000, 2000, 3))),
      put("alpha.png", test::png_of(test::pattern(2100, 100, 4))),
      put("heavy.png", heavy),
      put("heavy-alpha.png", heavy_alpha),
      put("anim.gif", gif),
  };
  json images = json::array();
  for (const auto& p : paths) images.push_back({{"path", p}});
  images.push_back({{"width", 1}});  // no path: no item
  service.task("pics", {{{"id", "pics"}, {"status", "succeeded"}, {"images", images}}});

  const json out = call("get_image_result", {{"taskId", "pics"}, {"inline", "false"}});
  EXPECT_FALSE(is_error(out));
  const json& content = out.at("result").at("content");
  ASSERT_EQ(content.size(), 8u) << content.dump().substr(0, 2000);
  EXPECT_THAT(text(out), HasSubstr("（图片内容已附在下方；需查看原始分辨率细节时可用 read_file 读取上面的文件路径）"));
  EXPECT_EQ(content[1], json({{"type", "text"}, {"text", "（图片读取失败：" + paths[0] + "）"}}));
  const auto picture = [&](std::size_t i, const char* mime) {
    EXPECT_EQ(content[i].at("type"), "image");
    EXPECT_EQ(content[i].at("mimeType"), mime);
    return base64::decode(content[i].at("data").get<std::string>()).value_or("");
  };
  EXPECT_EQ(picture(2, "image/png"), small);
  const struct {
    std::size_t item;
    const char* mime;
    std::uint32_t w, h;
    std::uint8_t channels;
  } reduced[] = {{3, "image/jpeg", 1568, 1045, 3}, {4, "image/png", 1568, 75, 4}, {5, "image/jpeg", 1568, 1327, 3}};
  for (const auto& r : reduced) {
    SCOPED_TRACE(r.item);
    const auto decoded = decode_image(picture(r.item, r.mime));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, r.w);
    EXPECT_EQ(decoded->height, r.h);
    EXPECT_EQ(decoded->channels, r.channels);
  }
  EXPECT_EQ(content[6], json({{"type", "text"},
                              {"text", "（图片未内联：结果已达大小上限，可用 read_file 读取 " + paths[5] + "）"}}));
  EXPECT_EQ(picture(7, "image/gif"), gif);
}

// A file that does not decode goes in as it is, whatever size its header
// claims.
TEST_F(ImageTools, PicturesThatDoNotDecodeGoInAsTheyAre) {
  kovra::test::TempDir dir;
  kovra::test::ScopedEnv data("XDG_CONFIG_HOME", dir.path().string());
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"a small header", test::png_claiming(64, 64)},
      {"a large header", test::png_claiming(3000, 2000)},
      {"no header", "\x89PNG\r\n\x1a\n" + std::string(100, 'z')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(decode_image(c.bytes));
    const std::string path = (images_dir() / "odd.png").string();
    kovra::test::write_file(path, c.bytes);
    service.task("odd", {{{"id", "odd"}, {"status", "succeeded"}, {"images", {{{"path", path}}}}}});
    const json content = call("get_image_result", {{"taskId", "odd"}}).at("result").at("content");
    ASSERT_EQ(content.size(), 2u);
    EXPECT_EQ(content[1], json({{"data", base64::encode(c.bytes)}, {"mimeType", "image/png"}, {"type", "image"}}));
  }
}

// Files that no decoder reads go in as they are, so their size sets exactly
// how much of the message budget a picture takes.
TEST_F(ImageTools, PicturesGoInWhileTheMessageBudgetHoldsThem) {
  kovra::test::TempDir dir;
  kovra::test::ScopedEnv data("XDG_CONFIG_HOME", dir.path().string());
  const std::string junk = (images_dir() / "junk.gif").string();
  const std::string small = (images_dir() / "small.png").string();
  const std::string small_png = test::png_of(test::pattern(64, 32, 3));
  kovra::test::write_file(small, small_png);
  const auto put_junk = [&](std::size_t size) {
    std::string bytes(size, 'x');
    bytes.replace(0, 6, "GIF89a");
    kovra::test::write_file(junk, bytes);
    return bytes;
  };
  const auto result = [&](const std::vector<std::string>& paths) {
    json images = json::array();
    for (const auto& p : paths) images.push_back({{"path", p}});
    service.task("b", {{{"id", "b"}, {"status", "succeeded"}, {"images", images}}});
    return call("get_image_result", {{"taskId", "b"}});
  };
  const auto left_out = [](const std::string& path) {
    return json({{"type", "text"}, {"text", "（图片未内联：结果已达大小上限，可用 read_file 读取 " + path + "）"}});
  };
  const auto image = [](const std::string& bytes, const char* mime) {
    return json({{"type", "image"}, {"data", base64::encode(bytes)}, {"mimeType", mime}});
  };

  // The largest junk file whose message still fits, alone and before the small picture.
  put_junk(6);
  const std::size_t alone = 6 + (kMessageBudget - message_line(result({junk})).size()) / 4 * 3;
  const json both = result({junk, small});
  const std::size_t small_item = message_line(both.at("result").at("content").at(2)).size();
  const std::size_t first = 6 + (kMessageBudget - message_line(both).size() + small_item) / 4 * 3;

  const struct {
    const char* name;
    std::size_t junk_size;
    std::vector<std::string> paths;
    std::vector<std::string> items;  // "junk", "small" or "left out"
  } cases[] = {
      {"filling the budget", alone, {junk}, {"junk"}},
      {"one byte more", alone + 1, {junk}, {"left out"}},
      // Inlined, the junk would leave no room for even the text of the next one.
      {"leaving no room after it", first, {junk, small}, {"left out", "small"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = put_junk(c.junk_size);
    const json out = result(c.paths);
    const std::size_t size = message_line(out).size();
    EXPECT_LE(size, kMessageBudget);
    const json& content = out.at("result").at("content");
    ASSERT_EQ(content.size(), c.items.size() + 1);
    for (std::size_t i = 0; i < c.items.size(); ++i) {
      const std::string& kind = c.items[i];
      const json expected = kind == "junk"    ? image(bytes, "image/gif")
                            : kind == "small" ? image(small_png, "image/png")
                                              : left_out(c.paths[i]);
      EXPECT_EQ(content[i + 1], expected) << i << " " << content[i + 1].dump().substr(0, 200);
    }
    // Nothing is held back beyond the last Base64 group.
    if (c.items == std::vector<std::string>{"junk"}) {
      EXPECT_GT(size + 4, kMessageBudget);
    }
  }
}

// Paths a task record names are read only inside the image folders, however
// they reach elsewhere.
TEST_F(ImageTools, PicturesOutsideTheImageFoldersAreNotInlined) {
  kovra::test::TempDir dir;
  kovra::test::ScopedEnv data("XDG_CONFIG_HOME", dir.path().string());
  const std::string picture = test::png_of(test::pattern(4, 3, 3));
  kovra::test::write_file(images_dir() / "kept.png", picture);
  kovra::test::write_file(refs_dir() / "ref.png", picture);
  kovra::test::write_file(dir / "secret.png", picture);
  kovra::test::write_file(imagen_dir() / "images-x" / "near.png", picture);
  std::filesystem::create_symlink(dir / "secret.png", images_dir() / "link.png");
  const std::vector<std::string> refused = {
      (dir / "secret.png").string(),
      (images_dir() / "link.png").string(),
      (images_dir() / ".." / ".." / ".." / "secret.png").string(),
      (imagen_dir() / "images-x" / "near.png").string(),
  };
  json images = json::array();
  for (const auto& p : refused) images.push_back({{"path", p}});
  images.push_back({{"path", (images_dir() / "kept.png").string()}});
  images.push_back({{"path", (refs_dir() / "ref.png").string()}});
  service.task("t", {{{"id", "t"}, {"status", "succeeded"}, {"images", images}}});

  const json content = call("get_image_result", {{"taskId", "t"}}).at("result").at("content");
  ASSERT_EQ(content.size(), refused.size() + 3) << content.dump().substr(0, 2000);
  for (std::size_t i = 0; i < refused.size(); ++i)
    EXPECT_EQ(content[i + 1], json({{"type", "text"}, {"text", "（图片读取失败：" + refused[i] + "）"}})) << refused[i];
  for (std::size_t i = refused.size() + 1; i < content.size(); ++i) {
    EXPECT_EQ(content[i].value("type", ""), "image") << i;
    EXPECT_EQ(base64::decode(content[i].value("data", "")).value_or(""), picture) << i;
  }
}

TEST_F(ImageTools, ListImageTasksSummarisesWhatTheServiceReturned) {
  const struct {
    json limit;
    const char* query;
  } limits[] = {{nullptr, "limit=10"}, {0, "limit=1"}, {51, "limit=50"}, {7, "limit=7"}, {"5", "limit=10"}};
  for (const auto& c : limits) {
    SCOPED_TRACE(c.limit.dump());
    service.server.clear_requests();
    const json out = call("list_image_tasks", c.limit.is_null() ? json(nullptr) : json({{"limit", c.limit}}));
    EXPECT_FALSE(is_error(out));
    EXPECT_EQ(text(out), "暂无文生图任务。");
    EXPECT_EQ(service.authorized().at(0).target, std::string("/kovra-imagen/tasks?") + c.query);
  }

  const std::string prompt(100, 'x');
  service.list({{{"id", "t2"},
                 {"status", "queued"},
                 {"prompt", "猫" + prompt},
                 {"model", "m"},
                 {"size", "1:1"},
                 {"createdAt", 17},
                 {"images", {{{"path", "/a"}}, {{"path", "/b"}}}}},
                {{"status", "painting"}, {"error", "e"}},
                {{"status", 3}, {"prompt", 5}}});
  const json out = call("list_image_tasks");
  const std::string x79(79, 'x');
  EXPECT_EQ(text(out),
            "最近 3 个文生图任务（新→旧）：\n[\n"
            "  {\n"
            "    \"createdAt\": 17,\n"
            "    \"error\": null,\n"
            "    \"imageCount\": 2,\n"
            "    \"model\": \"m\",\n"
            "    \"prompt\": \"猫" +
                x79 +
                "\",\n"
                "    \"size\": \"1:1\",\n"
                "    \"status\": \"排队中\",\n"
                "    \"taskId\": \"t2\"\n"
                "  },\n"
                "  {\n"
                "    \"createdAt\": null,\n"
                "    \"error\": \"e\",\n"
                "    \"imageCount\": 0,\n"
                "    \"model\": null,\n"
                "    \"prompt\": \"\",\n"
                "    \"size\": null,\n"
                "    \"status\": \"painting\",\n"
                "    \"taskId\": null\n"
                "  },\n"
                "  {\n"
                "    \"createdAt\": null,\n"
                "    \"error\": null,\n"
                "    \"imageCount\": 0,\n"
                "    \"model\": null,\n"
                "    \"prompt\": \"\",\n"
                "    \"size\": null,\n"
                "    \"status\": \"\",\n"
                "    \"taskId\": null\n"
                "  }\n"
                "]");
}

TEST_F(ImageTools, CancelImageTask) {
  service.task("t1", {{{"id", "t1"}, {"status", "running"}}});
  service.missing("nope");
  const json ok = call("cancel_image_task", {{"taskId", " t1 "}});
  EXPECT_FALSE(is_error(ok));
  EXPECT_EQ(text(ok), "任务 t1 已取消。");
  const auto sent = service.authorized().back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/kovra-imagen/tasks/t1/cancel");
  EXPECT_EQ(sent.body, "{}");

  const json missing = call("cancel_image_task", {{"taskId", "nope"}});
  EXPECT_TRUE(is_error(missing));
  EXPECT_EQ(text(missing), "取消任务失败: 任务不存在: nope");
  EXPECT_EQ(text(call("cancel_image_task", json::object())), "参数 taskId 不能为空");

  // An id cannot leave its path segment or the request line.
  service.server.clear_requests();
  call("cancel_image_task", {{"taskId", "t1/../x?y z\r\nX: 1"}});
  call("get_image_result", {{"taskId", "a/b"}});
  const auto requests = service.authorized();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/kovra-imagen/tasks/t1%2F..%2Fx%3Fy%20z%0D%0AX%3A%201/cancel");
  EXPECT_EQ(requests[1].target, "/kovra-imagen/tasks/a%2Fb");
}

}  // namespace
}  // namespace kovra::imagen::server
