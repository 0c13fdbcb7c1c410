// The connection test against fake providers on 127.0.0.1: the request each
// mode sends, the verdict for each answer, the stored key and proxy it falls
// back to, and where a stored key may go.
#include <future>
#include <regex>

#include "imagen/tasks.hpp"
#include "studio/studio_env.hpp"
#include "support/fake_http_server.hpp"

namespace kovra::test {
namespace {

using json::Json;

class ConnectionTest : public StudioFixture {
 protected:
  Json test(Json args) {
    Json r = ok("imagen_test_connection", args);
    return r;
  }
  Json args(const std::string& base, const std::string& key, const std::string& mode) {
    return {{"baseUrl", base}, {"apiKey", key}, {"mode", mode}};
  }
  // The message without its latency, which varies.
  static std::string steady(const Json& r) {
    return std::regex_replace(r["message"].get<std::string>(), std::regex(R"(\d+ms)"), "Nms");
  }
  std::string add_profile(const std::string& base, const std::string& key, const std::string& mode,
                          const std::string& proxy = "") {
    Json v = ok("imagen_profile_upsert", {{"profile",
                                           {{"name", "渠道"},
                                            {"baseUrl", base},
                                            {"apiKey", key},
                                            {"model", "m"},
                                            {"mode", mode},
                                            {"proxyUrl", proxy}}}});
    return v["profiles"].back()["id"];
  }
  FakeHttpServer provider;
};

TEST_F(ConnectionTest, VerdictsFollowTheStatusTheModeAndTheBody) {
  struct Case {
    std::string mode;
    int status;
    std::string body;
    bool ok;
    std::string message;
  } cases[] = {
      {"sync", 200, "{}", true, "连接成功（HTTP 200 · Nms）"},
      {"sync", 401, "", false, "鉴权失败（HTTP 401）：请检查密钥是否正确"},
      {"sync", 403, R"({"error":{"message":"api key missing"}})", true,
       "接口地址可达（/models 未开放，不影响生图调用 · Nms）"},
      {"sync", 405, "", true, "接口地址可达（/models 未开放，不影响生图调用 · Nms）"},
      {"sync", 400, R"({"error":{"message":"API_KEY_INVALID"}})", false, "连接异常：HTTP 400: API_KEY_INVALID"},
      {"sync", 500, R"({"message":"boom"})", false, "连接异常：HTTP 500: boom"},
      {"gemini", 400, R"({"error":{"message":"API key not valid. Please pass a valid API key."}})", false,
       "鉴权失败（HTTP 400）：Google API Key 无效，请检查密钥"},
      {"gemini", 400, R"({"error":"bad request"})", false, "连接异常：HTTP 400: bad request"},
      {"gemini", 403, R"({"error":{"message":"Permission denied","status":"PERMISSION_DENIED"}})", false,
       "鉴权失败（HTTP 403）：HTTP 403: Permission denied"},
      {"gemini", 403, R"({"error":{"message":"region not served"}})", true,
       "接口地址可达（/models 未开放，不影响生图调用 · Nms）"},
  };
  for (const auto& c : cases) {
    const std::string path = c.mode == "gemini" ? "/v1beta/models" : "/v1/models";
    provider.route("GET " + path, respond(c.status, c.body, "application/json"));
    provider.clear_requests();
    Json r = test(args(provider.url(), "sk-test-key", c.mode));
    EXPECT_EQ(r["ok"], c.ok) << c.mode << " " << c.status << " " << c.body;
    EXPECT_EQ(steady(r), c.message) << c.mode << " " << c.status << " " << c.body;
    EXPECT_EQ(provider.request_count(), 1u) << "an HTTP error is not retried: " << c.status;
  }
}

TEST_F(ConnectionTest, EachModeSendsItsOwnHeaderToItsOwnList) {
  provider.route("GET /v1/models", respond(200, "{}"));
  provider.route("GET /v1beta/models", respond(200, "{}"));

  test(args(provider.url("/v1/"), "sk-sync", "sync"));
  test(args(provider.url(), "sk-async", "async"));
  test(args(provider.url("/v1beta/models/gemini-x:generateContent"), "AIza-gemini", "gemini"));
  const auto requests = provider.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "/v1/models");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-sync");
  EXPECT_EQ(requests[0].header("User-Agent"), "KOVRA/1.3.18");
  EXPECT_EQ(requests[1].header("Authorization"), "sk-async") << "the asynchronous channel sends the bare key";
  EXPECT_EQ(requests[2].path, "/v1beta/models");
  EXPECT_EQ(requests[2].header("x-goog-api-key"), "AIza-gemini");
  EXPECT_FALSE(requests[2].header("Authorization"));
}

TEST_F(ConnectionTest, AGeminiBaseThatHasNoListTriesTheImagesForm) {
  provider.route("GET /v1beta/models", respond(404, "not here"));
  provider.route("GET /v1/models", respond(200, "{}"));
  Json r = test(args(provider.url(), "AIza-key", "gemini"));
  EXPECT_EQ(steady(r), "连接成功（HTTP 200 · Nms）");
  auto requests = provider.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].path, "/v1/models");
  EXPECT_EQ(requests[1].header("x-goog-api-key"), "AIza-key");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer AIza-key");

  // A Vertex AI base is not tried a second time.
  provider.clear_requests();
  const std::string vertex = "/v1/projects/p/locations/global/publishers/google";
  provider.route("GET " + vertex + "/models", respond(404, ""));
  r = test(args(provider.url(vertex), "AIza-key", "gemini"));
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(steady(r), "接口地址可达（/models 未开放，不影响生图调用 · Nms）");
  EXPECT_EQ(provider.request_count(), 1u);
}

TEST_F(ConnectionTest, MissingAddressOrKeyIsAnsweredWithoutARequest) {
  Json r = test(args("  ", "sk-key", "sync"));
  EXPECT_EQ(r, Json({{"ok", false}, {"message", "请先填写接口地址"}, {"latencyMs", 0}}));
  r = test(args(provider.url(), "", "sync"));
  EXPECT_EQ(r, Json({{"ok", false}, {"message", "请先填写或保存密钥"}, {"latencyMs", 0}}));
  EXPECT_EQ(provider.request_count(), 0u);
  EXPECT_NE(error("imagen_test_connection", {{"baseUrl", "x"}, {"mode", "sync"}}).find("apiKey"), std::string::npos);
}

TEST_F(ConnectionTest, AStoredKeyGoesOnlyToTheServerItWasStoredFor) {
  provider.route("GET /v1/models", respond(200, "{}"));
  FakeHttpServer other;
  const std::string id = add_profile(provider.url(), "sk-stored-secret-key", "sync");
  add_profile("http://127.0.0.1:9/unused", "sk-second-key-0000", "sync");  // not active

  // The profile being edited, an empty key field: its stored key is used.
  Json a = args(provider.url("/"), "", "sync");
  a["profileId"] = id;
  EXPECT_EQ(test(a)["ok"], true);
  ASSERT_EQ(provider.request_count(), 1u);
  EXPECT_EQ(provider.requests()[0].header("Authorization"), "Bearer sk-stored-secret-key");

  // The address typed in the editor now names another server: no stored key.
  a["baseUrl"] = other.url();
  EXPECT_EQ(test(a)["message"], "请先填写或保存密钥");
  EXPECT_EQ(other.request_count(), 0u);

  // No profile named: the active channel's key, for the active channel's server only.
  Json active = args(provider.url(), "", "sync");
  EXPECT_EQ(test(active)["ok"], true);
  EXPECT_EQ(provider.requests().back().header("Authorization"), "Bearer sk-stored-secret-key");
  Json draft = args(other.url(), "", "sync");
  draft["profileId"] = "";
  EXPECT_EQ(test(draft)["message"], "请先填写或保存密钥");

  // A profile id that names nothing gives no key, even with an active channel.
  Json unknown = args(provider.url(), "", "sync");
  unknown["profileId"] = "p_gone";
  EXPECT_EQ(test(unknown)["message"], "请先填写或保存密钥");
  EXPECT_EQ(other.request_count(), 0u);
  EXPECT_EQ(everything_sent().find("stored-secret"), std::string::npos);
}

TEST_F(ConnectionTest, TheStoredProxyServesUnlessTheArgumentNamesOne) {
  // The fake server stands in for an HTTP proxy: it gets the absolute-form request.
  const std::string target = "http://provider.invalid";
  const std::string id = add_profile(target, "sk-proxy-test-key", "sync", provider.url());
  Json a = args(target, "", "sync");
  a["profileId"] = id;
  Json r = test(a);
  EXPECT_EQ(r["ok"], true) << r;
  EXPECT_EQ(steady(r),
            "连接成功（HTTP 200 · Nms · 经手动代理 http://127.0.0.1:" + std::to_string(provider.port()) + "）");
  ASSERT_EQ(provider.request_count(), 1u);
  EXPECT_EQ(provider.requests()[0].target, "http://provider.invalid/v1/models");

  // An empty proxy argument means none: the made-up host cannot be reached directly.
  a["proxyUrl"] = "";
  a["baseUrl"] = "http://127.0.0.1:" + std::to_string(closed_port());
  a["apiKey"] = "sk-typed";
  r = test(a);
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(provider.request_count(), 1u);

  a["proxyUrl"] = "gopher://x:1";
  a["baseUrl"] = target;
  r = test(a);
  EXPECT_EQ(r["message"], "不支持的代理协议 gopher://（仅支持 http://、socks5://、socks4://）");
}

TEST_F(ConnectionTest, ATransportFailureIsTriedThreeTimesAndExplained) {
  provider.route("GET /v1/models", closing_response());
  Json r = test(args(provider.url(), "sk-key", "sync"));
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(provider.request_count(), 3u);

  r = test(args("http://127.0.0.1:" + std::to_string(closed_port()), "sk-key", "sync"));
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["message"].get<std::string>().rfind("连接被拒绝：接口地址或端口可能有误，或被防火墙拦截（", 0), 0u)
      << r["message"];
}

// The exit stops the picture calls; a connection test waiting on a provider
// that never answers ends with them instead of holding the exit for its tries.
TEST_F(ConnectionTest, TheExitEndsATestWaitingOnASilentProvider) {
  struct Case {
    const char* what;
    bool stop_first;
    std::size_t requests;
  } cases[] = {
      {"stopped while waiting", false, 1},
      {"stopped before it starts", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHttpServer silent;
    silent.route("GET /v1/models", silent_response());
    imagen::ImagenState& images = app.manage(imagen::make_state());
    if (c.stop_first) imagen::end_queued_tasks(images);
    auto running = std::async(std::launch::async, [&] { return test(args(silent.url(), "sk-key", "sync")); });
    if (!c.stop_first) {
      ASSERT_TRUE(silent.wait_for_requests(1));
      imagen::end_queued_tasks(images);
    }
    // A guard against a hang, not a measure of speed.
    ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const Json r = running.get();
    EXPECT_EQ(r["ok"], false);
    EXPECT_NE(r["message"].get<std::string>().find("cancelled"), std::string::npos) << r["message"];
    EXPECT_EQ(silent.request_count(), c.requests) << "nothing is tried again once stopped";
    if (c.requests) {
      EXPECT_TRUE(silent.wait_for_dropped(1));
    }
  }
}

}  // namespace
}  // namespace kovra::test
