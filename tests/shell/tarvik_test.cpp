#include "tarvik.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_harness.hpp"
#include "lib/command.hpp"
#include "lib/dispatcher.hpp"
#include "main_loop.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

namespace kovra::tarvik {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;

std::string base_of(const FakeHttpServer& s) { return s.url(); }

template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("(no error)") : r.error();
}

// --- pure operations ---------------------------------------------------------

TEST(TarvikBaseUrl, TrimsBlanksAndEveryTrailingSlash) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  http://h:1/// ", "http://h:1"},
      {"\u3000http://h:1/p/\u00a0", "http://h:1/p"},
      {"", "http://127.0.0.1:3425"},
      {" \t ", "http://127.0.0.1:3425"},
      {"///", "http://127.0.0.1:3425"},
      {"http://h:1/path", "http://h:1/path"},
  };
  for (const auto& c : cases) EXPECT_EQ(base_url(c.in), c.out) << c.in;
}

TEST(TarvikModelIds, QualifyAndResolveUseTheExactPrefix) {
  EXPECT_EQ(qualify_model_id("  gpt-x "), "tarvik/gpt-x");
  EXPECT_EQ(qualify_model_id("tarvik/gpt-x"), "tarvik/gpt-x");
  EXPECT_EQ(qualify_model_id("Tarvik/gpt-x"), "tarvik/Tarvik/gpt-x");
  EXPECT_EQ(qualify_model_id(""), "tarvik/");

  std::vector<TarvikModel> models{{"gpt-x", "gpt-x", "", {}}, {"m2", "M2", "o", {}}};
  EXPECT_EQ(resolve_model(" tarvik/unlisted ", {}), "tarvik/unlisted");
  EXPECT_EQ(resolve_model(" m2 ", models), "tarvik/m2");
  EXPECT_EQ(resolve_model("GPT-X", models), std::nullopt);
  EXPECT_EQ(resolve_model("  ", models), std::nullopt);
  EXPECT_EQ(resolve_model("tarvik", models), std::nullopt);
}

TEST(TarvikCustomModels, MembersSortedPrefixedAndLaterDuplicatesWin) {
  std::vector<TarvikModel> models{
      {"zeta", "", "", {}}, {"tarvik/alpha", "", "", {}}, {"beta", "", "", {}}, {"zeta", "", "", {}}};
  EXPECT_EQ(json::dump_compact(custom_models_config(models)),
            R"({"customModels":{"tarvik/alpha":{"apiProvider":"API_PROVIDER_GOOGLE_GEMINI","modelName":"tarvik/alpha"},)"
            R"("tarvik/beta":{"apiProvider":"API_PROVIDER_GOOGLE_GEMINI","modelName":"beta"},)"
            R"("tarvik/zeta":{"apiProvider":"API_PROVIDER_GOOGLE_GEMINI","modelName":"zeta"}}})");
  EXPECT_EQ(json::dump_compact(custom_models_config({})), R"({"customModels":{}})");
}

// --- model list ----------------------------------------------------------------

TEST(TarvikListModels, ReadsTheWireFormatAndSkipsUnusableItems) {
  FakeHttpServer server;
  server.route("GET /v1/models", test::json_response(200, R"({"object":"list","data":[
    {"id":"only-id"},
    {"display_name":"no id"},
    7,
    {"id":"", "display_name":"Empty","owned_by":"me","extra":{"x":1},
     "supported_reasoning_levels":[{"effort":"low"},"mid",{"effort":"low"},{"effort":3},{"effort":"high"},{"effort":"low"}]},
    {"id":5}
  ]})"));
  auto models = list_models(base_of(server) + "/ ");
  ASSERT_TRUE(models) << models.error();
  std::vector<TarvikModel> want{{"only-id", "only-id", "", {}}, {"", "Empty", "me", {"low", "high", "low"}}};
  EXPECT_EQ(*models, want);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1/models");
  EXPECT_FALSE(reqs[0].header("Authorization"));
}

TEST(TarvikListModels, FailuresNameTheNormalisedAddress) {
  FakeHttpServer server;
  const std::string base = base_of(server);
  struct Case {
    std::string body;
    int status;
    std::string want_prefix;
  } cases[] = {
      {R"({"data":[]})", 200, "Tarvik 没有可用模型，请先在 Tarvik 中启用 provider"},
      {R"({"data":[1,"x",{"id":null}]})", 200, "Tarvik 没有可用模型，请先在 Tarvik 中启用 provider"},
      {R"({"models":[]})", 200, "Tarvik 模型清单缺少 data 字段"},
      {R"([{"id":"a"}])", 200, "Tarvik 模型清单缺少 data 字段"},
      {R"({"data":{}})", 200, "Tarvik 模型清单缺少 data 字段"},
      {R"({"data":[)", 200, "Tarvik 模型清单不是合法 JSON："},
      {R"({"data":[{"id":"a"}]})", 404, "无法读取 Tarvik 模型清单（" + base + "）：HTTP 404"},
      {"", 500, "无法读取 Tarvik 模型清单（" + base + "）：HTTP 500"},
  };
  for (const auto& c : cases) {
    server.enqueue("GET /v1/models", test::json_response(c.status, c.body));
    auto r = list_models(base + "//");
    ASSERT_FALSE(r) << c.body;
    EXPECT_TRUE(r.error().starts_with(c.want_prefix)) << c.body << " -> " << r.error();
    if (c.status != 200) {
      EXPECT_EQ(r.error(), c.want_prefix);
    }
  }
}

TEST(TarvikListModels, StoppedGatewayIsAConnectionFailure) {
  const std::string base = "http://127.0.0.1:" + std::to_string(test::closed_port());
  auto r = list_models(" " + base + "/");
  ASSERT_FALSE(r);
  const std::string prefix = "无法读取 Tarvik 模型清单（" + base + "）：";
  EXPECT_TRUE(r.error().starts_with(prefix)) << r.error();
  EXPECT_GT(r.error().size(), prefix.size());
}

// --- authorised exchange ---------------------------------------------------------

class TarvikHttpRequest : public ::testing::Test {
 protected:
  Result<std::string> post(std::string path, std::chrono::milliseconds limit = 5s) {
    return http_request(server.url(path), "tok-1", json::Json::parse(R"({"b":[1,2],"a":"x"})"), limit);
  }
  FakeHttpServer server;
};

test::FakeResponse cut_body() {
  test::FakeResponse r = test::respond(200, "0123456789");
  r.cut_body_after = 4;
  return r;
}

TEST_F(TarvikHttpRequest, StatusAndSizeDecideTheAnswer) {
  struct Case {
    test::FakeResponse response;
    std::string want;  // "ok:" + body size, or the failure message
  } cases[] = {
      {test::respond(200, "hello"), "ok:5"},
      {test::generated_response(262144), "ok:262144"},
      {test::generated_response(262145), "Tarvik 响应过大"},
      {test::generated_response(600000), "Tarvik 响应过大"},
      {test::respond(201, "{}"), "Tarvik 响应状态异常"},
      {test::respond(204), "Tarvik 响应状态异常"},
      {test::respond(302).with_header("Location", "/elsewhere"), "Tarvik 响应状态异常"},
      {test::respond(399), "Tarvik 响应状态异常"},
      {test::respond(400, "bad"), "Tarvik 请求失败或超时"},
      {test::respond(404, "missing"), "Tarvik 请求失败或超时"},
      {test::respond(503), "Tarvik 请求失败或超时"},
      {test::closing_response(), "Tarvik 请求失败或超时"},
      {cut_body(), "读取 Tarvik 响应失败"},
  };
  for (auto& c : cases) {
    server.enqueue("POST /x", c.response);
    auto r = post("/x");
    std::string got = r ? "ok:" + std::to_string(r->size()) : r.error();
    EXPECT_EQ(got, c.want) << c.response.status;
  }
  server.enqueue("POST /x", test::generated_response(262144));
  EXPECT_EQ(post("/x").value_or(""), test::generated_bytes(262144));
  EXPECT_EQ(server.request_count(), std::size(cases) + 1);  // no redirect followed
}

TEST_F(TarvikHttpRequest, BearerOnlyOnPostWithCompactJson) {
  server.route("/x", test::respond(200, "ok"));
  ASSERT_TRUE(post("/x"));
  ASSERT_TRUE(http_request(server.url("/x"), "tok-1", std::nullopt, 5s));
  ASSERT_TRUE(post("/x"));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].body, R"({"b":[1,2],"a":"x"})");
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_FALSE(reqs[1].header("Authorization"));
  EXPECT_EQ(reqs[1].body, "");
  EXPECT_EQ(reqs[2].header("Authorization"), "Bearer tok-1");
}

TEST_F(TarvikHttpRequest, LimitCoversTheWholeExchange) {
  // The answer comes after the limit: the call gives up with the time-out text.
  server.route("POST /slow", test::respond(200, "late").after_ms(4000));
  auto r = post("/slow", 300ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Tarvik 请求失败或超时");
  // A body trickling in chunks past the limit also fails.
  test::FakeResponse chunked;
  chunked.chunks = {"a", "b", "c", "d", "e"};
  chunked.chunk_delay_ms = 400;
  server.route("POST /chunks", chunked);
  EXPECT_EQ(error_of(post("/chunks", 500ms)), "Tarvik 请求失败或超时");
  EXPECT_EQ(error_of(post("/x", 0ms)), "Tarvik 请求失败或超时");
}

// --- commands ------------------------------------------------------------------

class TarvikCommands : public ::testing::Test {
 protected:
  TarvikCommands() {
    register_tarvik_commands(table);
    loop.attach(app);
  }
  std::string call(std::string name, const std::string& base) {
    json::Json args = json::Json::object();
    args["baseUrl"] = base;
    return test::answer_text(test::call_command(app, table, std::move(name), json::dump_compact(args)));
  }

  FakeHttpServer server;
  app::App app;
  app::CommandTable table;
  test::MainLoop loop;
};

TEST_F(TarvikCommands, ProbeChecksTheGatewayName) {
  const std::string base = server.url();
  struct Case {
    int status;
    std::string body, want;
  } cases[] = {
      {200, R"({"name":"tarvik","version":"1.4.2","x":1})", R"(ok "1.4.2")"},
      {200, R"({"name":"tarvik"})", R"(ok "unknown")"},
      {200, R"({"name":"tarvik","version":3})", R"(ok "unknown")"},
      {200, R"({"name":"Tarvik","version":"1"})", "error " + base + " 不是 Tarvik 网关"},
      {200, R"({"name":"tarvik ","version":"1"})", "error " + base + " 不是 Tarvik 网关"},
      {200, R"(["tarvik"])", "error " + base + " 不是 Tarvik 网关"},
      {200, R"({"version":"1"})", "error " + base + " 不是 Tarvik 网关"},
      {404, R"({"name":"tarvik"})", "error 无法连接 Tarvik（" + base + "）：HTTP 404"},
  };
  for (const auto& c : cases) {
    server.enqueue("GET /api/hello", test::json_response(c.status, c.body));
    EXPECT_EQ(call("tarvik_probe", base + "/"), c.want) << c.body;
  }
  server.enqueue("GET /api/hello", test::json_response(200, "{nope"));
  EXPECT_TRUE(call("tarvik_probe", base).starts_with("error Tarvik 响应不是合法 JSON："));
  for (const auto& req : server.requests()) {
    EXPECT_EQ(req.target, "/api/hello");
    EXPECT_FALSE(req.header("Authorization"));
  }
}

TEST_F(TarvikCommands, ModelsReplyAndArgumentErrors) {
  server.route("GET /v1/models", test::json_response(200, R"({"data":[
    {"id":"a","supported_reasoning_levels":[{"effort":"low"},{"effort":"low"}]},
    {"id":"b","display_name":"Bee","owned_by":"org"}]})"));
  EXPECT_EQ(call("tarvik_models", server.url()),
            R"(ok [{"id":"a","displayName":"a","ownedBy":"","efforts":["low"]},)"
            R"({"id":"b","displayName":"Bee","ownedBy":"org","efforts":[]}])");
  const std::string stopped = "http://127.0.0.1:" + std::to_string(test::closed_port());
  EXPECT_TRUE(call("tarvik_models", stopped + "/").starts_with("error 无法读取 Tarvik 模型清单（" + stopped + "）："));

  for (std::string name : {"tarvik_models", "tarvik_probe"}) {
    EXPECT_TRUE(test::answer_text(test::call_command(app, table, name, "{}")).starts_with("error ")) << name;
    EXPECT_TRUE(test::answer_text(test::call_command(app, table, name, R"({"baseUrl":5})")).starts_with("error "))
        << name;
  }
  EXPECT_EQ(server.request_count(), 1u);
}

}  // namespace
}  // namespace kovra::tarvik
