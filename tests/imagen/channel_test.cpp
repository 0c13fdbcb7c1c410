#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/base64.hpp"
#include "imagen/agent.hpp"
#include "imagen/gemini.hpp"
#include "imagen/images_api.hpp"
#include "imagen_fixture.hpp"
#include "net/proxy.hpp"
#include "support/blocking_lookup.hpp"
#include "support/silent_name_server.hpp"

namespace kovra::imagen {
namespace {

using namespace std::chrono_literals;
using kovra::test::json_response;
using kovra::test::respond;
using test_support::ImagenTest;

// Where each mode's provider answers the request that starts a call.
const std::vector<std::pair<std::string, std::string>> kAnswerRoutes = {
    {"sync", "POST /v1/images/generations"},
    {"async", "POST /v1/images/generations"},
    {"gemini", "POST /v1/models/gpt-image-2:generateContent"},
};

class ChannelTest : public ImagenTest {
 protected:
  void SetUp() override {
    ImagenTest::SetUp();
    open_store();
    ImagenTask task;
    task.id = "t1";
    task.status = "running";
    state->tasks.push_back(task);
  }
  ImagenChannel channel(std::string mode = "sync") {
    ImagenChannel ch;
    ch.mode = std::move(mode);
    ch.baseUrl = provider.url("/v1");
    ch.apiKey = "sk-test";
    ch.model = "gpt-image-2";
    ch.prompt = "a cat";
    ch.size = "16:9";
    ch.resolvedSize = "2048x1152";
    ch.n = 1;
    return ch;
  }
  ChannelResult call(const ImagenChannel& ch) { return call_images_api(ch, *state, "t1"); }
  static const ChannelFailure& failure(const ChannelResult& r) {
    static const ChannelFailure none{"(succeeded)", {}};
    auto* f = std::get_if<ChannelFailure>(&r);
    return f ? *f : none;
  }
  static const std::vector<ChannelImage>& images(const ChannelResult& r) {
    static const std::vector<ChannelImage> none;
    auto* i = std::get_if<std::vector<ChannelImage>>(&r);
    if (!i) ADD_FAILURE() << std::get<ChannelFailure>(r).message;
    return i ? *i : none;
  }
};

TEST_F(ChannelTest, GenerationsRequestCarriesOneBodyForAllPictures) {
  provider.route("POST /v1/images/generations",
                 json_response(200, R"({"data":[{"b64_json":")" + base64::encode(test_support::png_bytes()) +
                                        R"(","revised_prompt":"r1","url":"http://127.0.0.1:1/never"},{"b64_json":")" +
                                        base64::encode(test_support::jpeg_bytes()) + R"("},{"b64_json":"")" + "}]}"));
  ImagenChannel ch = channel();
  ch.n = 3;
  ch.extraBody = Value{{"quality", "high"}, {"n", 2}};
  auto result = call(ch);
  const auto& got = images(result);
  ASSERT_EQ(got.size(), 3u) << "every item is kept, not cut to n";
  EXPECT_EQ(got[0].mime, "image/png");
  EXPECT_EQ(got[0].revisedPrompt, "r1");
  EXPECT_EQ(got[1].mime, "image/jpeg");
  ASSERT_EQ(provider.request_count(), 1u) << "b64_json wins over url: nothing downloaded";
  const auto request = provider.requests()[0];
  EXPECT_EQ(request.body, R"({"model":"gpt-image-2","n":2,"prompt":"a cat","quality":"high","size":"2048x1152"})");
  EXPECT_EQ(request.header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(request.header("User-Agent"), "KOVRA/1.3.18");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
}

TEST_F(ChannelTest, MultipartEditsBody) {
  const auto ref_a = home / "a.gif";
  kovra::test::write_file(ref_a, "GIF89a-pixels");
  const auto ref_b = home / "b.jpg";
  kovra::test::write_file(ref_b, test_support::jpeg_bytes());
  provider.route("POST /v1/images/edits", json_response(200, b64_answer({test_support::png_bytes()})));
  ImagenChannel ch = channel();
  ch.refImages = {{"r1", "a.gif", ref_a.string(), "", "image/gif", 0, 0}, {"r2", "", "", "", "", 0, 0},
                  {"r3", "b.jpg", ref_b.string(), "", "image/jpeg", 0, 0}};
  ch.extraBody = Value{{"quality", "high"}, {"background", nullptr}, {"stream", false}, {"image", "x"}, {"seed", 7}};
  ASSERT_EQ(images(call(ch)).size(), 1u);
  const auto request = provider.requests().at(0);
  const std::string type(request.header("Content-Type").value_or(""));
  ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=----KOVRAFormBoundary")) << type;
  const std::string boundary = type.substr(type.find('=') + 1);
  ASSERT_EQ(boundary.size(), 21u + 16u);
  const auto text = [&](const std::string& name, const std::string& value) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  };
  const std::string expected =
      text("model", "gpt-image-2") + text("prompt", "a cat") + text("n", "1") + text("size", "2048x1152") +
      text("quality", "high") + text("seed", "7") + text("stream", "false") + "--" + boundary +
      "\r\nContent-Disposition: form-data; name=\"image[]\"; filename=\"ref_0.png\"\r\nContent-Type: image/gif\r\n\r\n"
      "GIF89a-pixels\r\n" +
      "--" + boundary +
      "\r\nContent-Disposition: form-data; name=\"image[]\"; filename=\"ref_2.jpg\"\r\nContent-Type: image/jpeg\r\n\r\n" +
      test_support::jpeg_bytes() + "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(request.body, expected);
  EXPECT_EQ(request.header("Authorization"), "Bearer sk-test");
}

TEST_F(ChannelTest, OneReferenceIsNamedImageAndBadFieldNamesAreRefused) {
  const auto ref = home / "a.png";
  kovra::test::write_file(ref, test_support::png_bytes());
  provider.route("POST /v1/images/edits", json_response(200, b64_answer({test_support::png_bytes()})));
  ImagenChannel ch = channel();
  ch.refImages = {{"r1", "a.png", ref.string(), "", "image/png", 0, 0}};
  ASSERT_EQ(images(call(ch)).size(), 1u);
  EXPECT_NE(provider.requests().at(0).body.find("name=\"image\"; filename=\"ref_0.png\""), std::string::npos);

  ch.extraBody = Value{{"bad\"\r\nX-Injected: 1", "v"}};
  EXPECT_TRUE(failure(call(ch)).message.starts_with("表单字段名不能包含回车、换行或引号")) << failure(call(ch)).message;
  EXPECT_EQ(provider.request_count(), 1u) << "nothing sent";
}

TEST_F(ChannelTest, RetriesOnlyOverloadAndServerErrorsWithTheirPauses) {
  provider.enqueue("POST /v1/images/generations", json_response(503, R"({"error":{"message":"busy 1"}})"));
  provider.enqueue("POST /v1/images/generations", respond(500, "oops"));
  provider.enqueue("POST /v1/images/generations", json_response(503, R"({"error":{"message":"busy 3"}})"));
  EXPECT_EQ(failure(call(channel())).message, "HTTP 503: busy 3");
  EXPECT_EQ(provider.request_count(), 3u);
  EXPECT_EQ(clock.taken(), (std::vector<std::chrono::milliseconds>{1500ms, 3000ms}));

  provider.clear_requests();
  provider.enqueue("POST /v1/images/generations", json_response(400, R"({"error":"bad size"})"));
  EXPECT_EQ(failure(call(channel())).message, "HTTP 400: bad size");
  EXPECT_EQ(provider.request_count(), 1u);

  provider.enqueue("POST /v1/images/generations", json_response(429, "{}"));
  provider.enqueue("POST /v1/images/generations", json_response(200, b64_answer({test_support::png_bytes()})));
  EXPECT_EQ(images(call(channel())).size(), 1u);
}

TEST_F(ChannelTest, AnswerShapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"x":1})", R"(响应缺少 data 数组: {"x":1})"},
      {R"({"data":[]})", "响应 data 数组为空"},
      {R"({"data":[1]})", "响应项缺少 b64_json 或 url"},
      {R"({"data":[{"revised_prompt":"r"}]})", "响应项缺少 b64_json 或 url"},
      {R"({"data":[{"b64_json":"***"}]})", "b64_json 解码失败: invalid Base64"},
      {"not json", "响应解析失败: "},
  };
  for (const auto& [answer, message] : cases) {
    provider.enqueue("POST /v1/images/generations", json_response(200, answer));
    EXPECT_TRUE(failure(call(channel())).message.starts_with(message)) << answer << " -> " << failure(call(channel())).message;
  }
}

// A provider announcing an answer far beyond memory is refused at once rather
// than read until memory runs out.
TEST_F(ChannelTest, AnAnswerTooLargeForMemoryIsNotRead) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"sync", "POST /v1/images/generations"},
      {"gemini", "POST /v1/models/gpt-image-2:generateContent"},
  };
  for (const auto& [mode, route] : cases) {
    kovra::test::FakeResponse huge = json_response(200, R"({"data":[)");
    huge.with_header("Content-Length", "1099511627776");
    huge.cut_body_after = huge.body.size();
    provider.route(route, huge);
    const std::string message = failure(call(channel(mode))).message;
    EXPECT_NE(message.find(fmt::format("exceeds the limit of {} bytes", kMaxAnswerBytes)), std::string::npos)
        << mode << " -> " << message;
  }
}

// An answer nested a million levels deep is refused by the reader; quoting
// it in the failure message would have overrun the worker's stack.
TEST_F(ChannelTest, ADeeplyNestedAnswerIsRefused) {
  const std::size_t depth = 1'000'000;
  const std::string deep = R"({"x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  const auto& cases = kAnswerRoutes;
  for (const auto& [mode, route] : cases) {
    provider.route(route, json_response(200, deep));
    const std::string message = failure(call(channel(mode))).message;
    EXPECT_TRUE(message.starts_with("响应解析失败: ")) << mode << " -> " << message.substr(0, 200);
  }
}

// A long answer of small values would take many times its size once read:
// beyond the bound it is refused in every mode, and as an error answer it is
// quoted as text.
TEST_F(ChannelTest, AnAnswerOfTooManyValuesIsRefused) {
  const auto zeros = [](std::size_t n) {
    std::string text = R"({"data":[)";
    for (std::size_t i = 0; i < n; ++i) text += i ? ",0" : "0";
    return text + "]}";
  };
  const std::string many = zeros(kMaxAnswerValues);
  const std::string refused = fmt::format("响应解析失败: more than {} values", kMaxAnswerValues);
  const auto& cases = kAnswerRoutes;
  for (const auto& [mode, route] : cases) {
    provider.route(route, json_response(200, many));
    EXPECT_EQ(failure(call(channel(mode))).message, refused) << mode;
    provider.route(route, json_response(400, many));
    EXPECT_EQ(failure(call(channel(mode))).message, "HTTP 400: " + many.substr(0, 500)) << mode;
  }
  // The object, its key and its array count with the items.
  provider.route(cases[0].second, json_response(200, zeros(kMaxAnswerValues - 3)));
  EXPECT_EQ(failure(call(channel())).message, "响应项缺少 b64_json 或 url");
}

// Pictures of tens of MiB come as a few long texts, well inside the bound.
TEST_F(ChannelTest, AnswersWithLargePicturesStillRead) {
  std::string picture = test_support::png_bytes();
  picture.resize(std::size_t{20} << 20, '\x5a');
  std::string second = picture;
  second.back() = '\x01';
  provider.route("POST /v1/images/generations", json_response(200, b64_answer({picture, second})));
  const ChannelResult sync = call(channel());
  const auto& got = images(sync);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].bytes == picture);
  EXPECT_TRUE(got[1].bytes == second);

  provider.route("POST /v1/models/gpt-image-2:generateContent",
                 json_response(200, R"({"candidates":[{"content":{"parts":[{"inlineData":{"mimeType":"image/png","data":")" +
                                        base64::encode(picture) + R"("}}]}}]})"));
  const ChannelResult answered = call(channel("gemini"));
  const auto& gemini = images(answered);
  ASSERT_EQ(gemini.size(), 1u);
  EXPECT_TRUE(gemini[0].bytes == picture);
}

// An answer without what was asked for is quoted by its first 300
// characters, written as compact JSON.
TEST_F(ChannelTest, AnUnexpectedAnswerIsQuotedByItsHead) {
  std::string long_han = R"({"x":")";
  for (int i = 0; i < 400; ++i) long_han += "图";
  long_han += R"("})";
  std::string escaped = R"({"y":")";
  for (int i = 0; i < 10; ++i) escaped += R"(\")";
  escaped += std::string(1 << 20, 'q') + R"("})";
  struct Case {
    std::string mode, route, prefix;
  };
  for (const Case& c : {Case{"sync", "POST /v1/images/generations", "响应缺少 data 数组: "},
                        Case{"async", "POST /v1/images/generations", "异步提交响应缺少任务 id: "},
                        Case{"gemini", "POST /v1/models/gpt-image-2:generateContent", "Gemini 响应缺少 candidates: "}}) {
    provider.route(c.route, json_response(200, long_han));
    std::string want = R"({"x":")";
    for (int i = 0; i < 294; ++i) want += "图";
    EXPECT_EQ(failure(call(channel(c.mode))).message, c.prefix + want) << c.mode;
    provider.route(c.route, json_response(200, escaped));
    want = R"({"y":")";
    for (int i = 0; i < 10; ++i) want += R"(\")";
    want += std::string(300 - 6 - 20, 'q');
    EXPECT_EQ(failure(call(channel(c.mode))).message, c.prefix + want) << c.mode;
  }
}

TEST_F(ChannelTest, ResultUrlsAreDownloadedAndTheKeyOnlyGoesBackToTheChannelsOrigin) {
  kovra::test::FakeHttpServer other;
  provider.enqueue("GET /files/a.png", respond(403, "no"));
  provider.route("GET /files/a.png", respond(200, test_support::png_bytes()));
  other.route("GET /files/b.png", respond(401, "who"));
  provider.route("POST /v1/images/generations",
                 json_response(200, R"({"data":[{"url":")" + provider.url("/files/a.png") + R"("},{"url":")" +
                                        other.url("/files/b.png") + R"("}]})"));
  auto result = call(channel());
  const ChannelFailure& f = failure(result);
  EXPECT_EQ(f.message, "图片下载失败：下载失败 HTTP 401: who（原始 URL 已保留，可手动访问救援）");
  EXPECT_EQ(f.resultUrls, (std::vector<std::string>{provider.url("/files/a.png"), other.url("/files/b.png")}));
  auto mine = provider.requests();
  ASSERT_EQ(mine.size(), 3u);
  EXPECT_FALSE(mine[1].header("Authorization"));
  EXPECT_EQ(mine[2].header("Authorization"), "Bearer sk-test") << "same origin: retried with the key";
  auto theirs = other.requests();
  ASSERT_EQ(theirs.size(), 1u) << "another port never gets the key";
  EXPECT_FALSE(theirs[0].header("Authorization"));
}

TEST_F(ChannelTest, TransportFailuresAreRetriedAndExplained) {
  ImagenChannel ch = channel();
  ch.baseUrl = "http://127.0.0.1:" + std::to_string(kovra::test::closed_port()) + "/v1";
  const std::string message = failure(call(ch)).message;
  EXPECT_TRUE(message.starts_with("连接被拒绝：接口地址或端口可能有误，或被防火墙拦截（")) << message;
  EXPECT_EQ(clock.taken().size(), 2u);
}

TEST_F(ChannelTest, ManualProxyCarriesTheRequestAndItsCredentialsStayOutOfMessages) {
  kovra::test::FakeHttpServer proxy;
  proxy.route("POST http://images.example/v1/images/generations",
              json_response(200, b64_answer({test_support::png_bytes()})));
  ImagenChannel ch = channel();
  ch.baseUrl = "http://images.example/v1";
  ch.proxyUrl = "user:s3cret@127.0.0.1:" + std::to_string(proxy.port());
  EXPECT_EQ(images(call(ch)).size(), 1u);
  ASSERT_EQ(proxy.request_count(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://images.example/v1/images/generations");
  EXPECT_TRUE(proxy.requests()[0].header("Proxy-Authorization"));

  ch.proxyUrl = "ftp://user:s3cret@127.0.0.1:1";
  const std::string bad = failure(call(ch)).message;
  EXPECT_EQ(bad, "不支持的代理协议 ftp://（仅支持 http://、socks5://、socks4://）");
  ch.proxyUrl = "http://user:s3cret@";
  EXPECT_EQ(failure(call(ch)).message.find("s3cret"), std::string::npos) << failure(call(ch)).message;
  ch.proxyUrl = "http://user:s3cret@127.0.0.1:" + std::to_string(kovra::test::closed_port());
  const std::string down = failure(call(ch)).message;
  EXPECT_EQ(down.find("s3cret"), std::string::npos) << down;
  auto agent = http_agent("https://x.example/", "http://user:s3cret@10.0.0.1:8080", 5);
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->description(), "手动代理 http://***@10.0.0.1:8080");
}

TEST_F(ChannelTest, AgentChoosesProxiesByTarget) {
  auto direct = http_agent("http://127.0.0.1:9/x", "http://10.0.0.1:1", 5);
  EXPECT_FALSE(direct->proxied());
  EXPECT_FALSE(direct->description());
  EXPECT_FALSE(http_agent("http://[::1]:80/", "10.0.0.1:1", 5)->proxied());
  EXPECT_FALSE(http_agent("http://a.localhost/", "10.0.0.1:1", 5)->proxied());
  EXPECT_TRUE(http_agent("http://localhost.example.com/", "10.0.0.1:1", 5)->proxied());
  EXPECT_EQ(http_agent("http://h/", "127.0.0.1:7890", 5)->description(), "手动代理 http://127.0.0.1:7890");

  kovra::test::ScopedEnv https("HTTPS_PROXY", "http://10.1.1.1:1");
  EXPECT_EQ(http_agent("https://h/", "", 5)->description(), "环境变量代理 http://10.1.1.1:1");
  EXPECT_FALSE(http_agent("http://h/", "", 5)->proxied()) << "HTTPS_PROXY is not for http targets";
  {
    kovra::test::ScopedEnv all("all_proxy", "socks5h://10.2.2.2:1080");
    EXPECT_EQ(http_agent("http://h/", "", 5)->description(), "环境变量代理 socks5://10.2.2.2:1080");
  }
  {
    kovra::test::ScopedEnv none("NO_PROXY", "*");
    EXPECT_FALSE(http_agent("https://h/", "", 5)->proxied());
  }
  {
    kovra::test::ScopedEnv none("no_proxy", ".example.com");
    EXPECT_FALSE(http_agent("https://a.example.com/", "", 5)->proxied());
    EXPECT_TRUE(http_agent("https://example.org/", "", 5)->proxied());
  }
}

TEST(AgentTexts, ErrorMessagesAndNetworkHints) {
  EXPECT_EQ(error_message(R"({"error":{"message":"quota"}})", 429), "HTTP 429: quota");
  EXPECT_EQ(error_message(R"({"error":"bad key"})", 401), "HTTP 401: bad key");
  EXPECT_EQ(error_message(R"({"message":"top"})", 500), "HTTP 500: top");
  EXPECT_EQ(error_message(std::string(2000, 'z'), 502), "HTTP 502: " + std::string(500, 'z'));
  const std::vector<std::pair<std::string, std::string>> hints = {
      {"could not resolve host, timed out", "DNS 解析失败"},
      {"dns lookup timed out: Resolving timed out after 15000 milliseconds", "DNS 解析失败"},
      {"operation timed out", "请求超时"},
      {"timed out: Connection timed out after 12001 milliseconds", "请求超时"},
      {"TLS connect error: unexpected end of file", "TLS 握手被对端中断（EOF）"},
      {"SSL certificate problem", "TLS 握手失败"},
      {"proxy handshake failed", "代理连接失败"},
      {"connection refused", "连接被拒绝"},
      {"connection reset", "连接被重置"},
      {"something else", "网络错误：something else"},
  };
  for (const auto& [error, start] : hints) EXPECT_TRUE(explain_network_error(error).starts_with(start)) << error;
}

// A provider host whose name server never answers: the request's limit ends
// the lookup, and the hint is about the name, not a slow upstream.
TEST(AgentTexts, ALookupThatRunsOutOfTimeGetsTheDnsHint) {
  const auto failure = kovra::test::with_silent_name_server([](int) -> std::string {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) ::unsetenv(name);
    auto agent = http_agent("http://never-answers.example/v1/models", "", 1);
    if (!agent) return agent.error();
    core::HttpRequest req;
    req.url = "http://never-answers.example/v1/models";
    auto response = agent->send(req);
    if (response) return "answered";
    const std::string hint = explain_network_error(response.error().message);
    return hint.starts_with("DNS 解析失败") ? "" : hint;
  });
  if (!failure) GTEST_SKIP() << "no user and network namespaces here";
  EXPECT_EQ(*failure, "");
}

TEST(AgentTexts, BypassLists) {
  EXPECT_TRUE(kovra::net::proxy::bypass_matches("a.b.com", "x.org; *.b.com"));
  EXPECT_TRUE(kovra::net::proxy::bypass_matches("b.com", ".b.com"));
  EXPECT_TRUE(kovra::net::proxy::bypass_matches("intranet", "<local>"));
  EXPECT_FALSE(kovra::net::proxy::bypass_matches("a.com", "<local>"));
  EXPECT_TRUE(kovra::net::proxy::bypass_matches("h.com", "H.com:8080"));
  EXPECT_FALSE(kovra::net::proxy::bypass_matches("xb.com", "b.com"));
  EXPECT_FALSE(kovra::net::proxy::bypass_matches("", "*"));
}

// --- Gemini ---------------------------------------------------------------

TEST_F(ChannelTest, GeminiRequestBody) {
  const auto ref = home / "r.jpg";
  kovra::test::write_file(ref, test_support::jpeg_bytes());
  const std::string route = "POST /v1beta/models/gemini-x:generateContent";
  provider.route(route, json_response(200, R"({"candidates":[{"content":{"parts":[{"text":" a cat "},{"inlineData":{"mimeType":"image/png","data":")" +
                                               base64::encode(test_support::png_bytes()).insert(4, "\\n ") + R"("}},{"inline_data":{"data":")" +
                                               base64::encode(test_support::jpeg_bytes()) + R"(","mime_type":""}}]}}]})"));
  ImagenChannel ch = channel("gemini");
  ch.baseUrl = provider.url("/v1beta");
  ch.model = " tarvik/models/gemini-x ";
  ch.n = 1;
  ch.refImages = {{"r", "r.jpg", ref.string(), "", "image/png", 0, 0}};
  ch.extraBody = Value{{"generationConfig", Value{{"imageConfig", Value{{"aspectRatio", "4:3"}}}}}, {"safety", 1}};
  auto result = call(ch);
  const auto& got = images(result);
  ASSERT_EQ(got.size(), 1u) << "the loop keeps n pictures";
  EXPECT_EQ(got[0].revisedPrompt, "a cat");
  EXPECT_EQ(got[0].mime, "image/png");
  const auto request = provider.requests().at(0);
  EXPECT_EQ(request.header("x-goog-api-key"), "sk-test");
  EXPECT_FALSE(request.header("Authorization"));
  EXPECT_EQ(request.body, R"({"contents":[{"parts":[{"text":"a cat"},{"inlineData":{"data":")" +
                              base64::encode(test_support::jpeg_bytes()) +
                              R"(","mimeType":"image/jpeg"}}],"role":"user"}],"generationConfig":{"imageConfig":{"aspectRatio":"4:3"},"responseModalities":["IMAGE","TEXT"]},"safety":1})");
}

TEST_F(ChannelTest, GeminiModelIdIsOnePathSegment) {
  provider.set_default(json_response(200, R"({"candidates":[]})"));
  ImagenChannel ch = channel("gemini");
  ch.model = "models/tarvik/x?y";
  (void)call(ch);
  EXPECT_EQ(provider.requests().at(0).target, "/v1/models/tarvik%2Fx%3Fy:generateContent");
}

TEST_F(ChannelTest, GeminiAnswersWithoutPictures) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"promptFeedback":{"blockReason":"SAFETY"}})", "提示词被上游安全策略拦截（blockReason=SAFETY）"},
      {R"({"candidates":[],"promptFeedback":{"blockReason":"SAFETY"}})", "Gemini 响应中未包含图片数据（inlineData）"},
      {R"({"x":1})", R"(Gemini 响应缺少 candidates: {"x":1})"},
      {R"({"candidates":[{"content":{"parts":[{"text":"a"}]}},{"content":{"parts":[{"text":"b"}]}}]})",
       "模型仅返回文本而未出图（请确认所选模型支持生图）：a / b"},
      {R"({"candidates":[{"finishReason":""},{"finishReason":"STOP"}]})", "上游未返回图片（finishReason=STOP）"},
      {R"({"candidates":[{"content":{"parts":[{"inlineData":{"data":"@@"}}]}}]})", "Gemini inlineData 解码失败: "},
  };
  ImagenChannel ch = channel("gemini");
  for (const auto& [answer, message] : cases) {
    provider.enqueue("POST /v1/models/gpt-image-2:generateContent", json_response(200, answer));
    const std::string got = failure(call(ch)).message;
    EXPECT_TRUE(got.starts_with(message)) << answer << " -> " << got;
  }
  provider.enqueue("POST /v1/models/gpt-image-2:generateContent", json_response(400, R"({"error":{"message":"bad"}})"));
  EXPECT_EQ(failure(call(ch)).message, "HTTP 400: bad");
}

TEST_F(ChannelTest, GeminiRetriesServerErrorsAndGathersUpToNPictures) {
  const std::string route = "POST /v1/models/gpt-image-2:generateContent";
  for (int i = 0; i < 3; ++i) provider.enqueue(route, json_response(503, R"({"error":{"message":"overloaded"}})"));
  ImagenChannel ch = channel("gemini");
  EXPECT_EQ(failure(call(ch)).message, "HTTP 503: overloaded");
  EXPECT_EQ(provider.request_count(), 3u);
  EXPECT_EQ(clock.taken(), (std::vector<std::chrono::milliseconds>{1500ms, 3000ms}));

  // Two pictures an answer, three wanted: two calls, the first three kept.
  provider.clear_requests();
  const std::string part = R"({"inlineData":{"mimeType":"image/png","data":")" + base64::encode(test_support::png_bytes()) + R"("}})";
  provider.route(route, json_response(200, R"({"candidates":[{"content":{"parts":[)" + part + "," + part + "]}}]}"));
  ch.n = 3;
  EXPECT_EQ(images(call(ch)).size(), 3u);
  EXPECT_EQ(provider.request_count(), 2u);

  // Canceled before the next call.
  {
    std::lock_guard lock(state->task_mu);
    state->tasks[0].status = "canceled";
  }
  EXPECT_EQ(failure(call(ch)).message, "任务已取消");
}

TEST(GeminiAspect, LabelsFromSizesAndPixels) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"16:9", "1x1", "16:9"},          {"auto", "2048x1152", ""},      {"", "2048x1152", ""},
      {"2048x1152", "2048x1152", "16:9"}, {"x", "2048x864", "21:9"},    {"x", "2048x1360", "3:2"},
      {"x", "512x1536", "9:16"},        {"x", "1536x512", "21:9"},      {"x", "1152x1024", "1:1"},
      {"7:3", "2048x864", "21:9"},      {"7:3", "auto", ""},            {"x", "0x5", ""},
  };
  for (const auto& [size, pixels, label] : cases) EXPECT_EQ(gemini_aspect_ratio(size, pixels), label) << size << " " << pixels;
}

// --- guarded reference addresses -----------------------------------------

class GuardedRefTest : public ChannelTest {
 protected:
  AddressGuard saved = address_guard();
  void TearDown() override {
    address_guard() = saved;
    ChannelTest::TearDown();
  }
  ImagenChannel ref_channel(const std::string& url) {
    ImagenChannel ch = channel();
    ch.refImages = {{"u", "x.png", "", url, "image/png", 0, 0}};
    ch.guardRefUrls = true;
    return ch;
  }
};

TEST_F(GuardedRefTest, LoopbackAndPrivateAddressesAreRefused) {
  provider.route("GET /ref.png", respond(200, test_support::png_bytes()));
  const std::string message = failure(call(ref_channel(provider.url("/ref.png")))).message;
  EXPECT_TRUE(message.starts_with("参考图地址指向本机或内网，已拒绝")) << message;
  EXPECT_EQ(provider.request_count(), 0u);
  EXPECT_TRUE(failure(call(ref_channel("ftp://x/y.png"))).message.starts_with("参考图地址只接受"));
  for (const char* address : {"10.1.2.3", "192.168.0.1", "172.16.5.5", "169.254.169.254", "::1", "fd00::1",
                              "::ffff:127.0.0.1", "0.0.0.0", "100.64.0.1"})
    EXPECT_FALSE(is_public_address(address)) << address;
  EXPECT_TRUE(is_public_address("8.8.8.8"));
  EXPECT_TRUE(is_public_address("2001:4860::8888"));
}

TEST_F(GuardedRefTest, StoppedCallsDoNotWaitForTheLookupOfAReferenceHost) {
  // The exit stops the calls while the reference host's lookup goes unanswered.
  auto gate = std::make_shared<test::LookupGate>();
  std::atomic<bool> stop{false};
  address_guard().resolve = test::blocking_lookup(gate, [&stop] { stop = true; });
  const CallStopScope stopping(stop);
  const ChannelResult result = call(ref_channel("http://public.test:9/ref.png"));
  EXPECT_TRUE(std::holds_alternative<ChannelFailure>(result));
  EXPECT_TRUE(gate->is(&test::LookupGate::started));
  EXPECT_FALSE(gate->is(&test::LookupGate::finished)) << "the call waited for the lookup";
  gate->set(&test::LookupGate::released);
  gate->wait(&test::LookupGate::finished);
  EXPECT_EQ(provider.request_count(), 0u);
}

TEST_F(GuardedRefTest, AdmittedHostIsFetchedAtTheCheckedAddressButRedirectsAreCheckedAgain) {
  // The fake stands for a public host: its name resolves to the fake, which is admitted.
  address_guard().resolve = [](const std::string& host, uint16_t) -> Result<std::vector<std::string>> {
    if (host == "public.test") return std::vector<std::string>{"127.0.0.1"};
    return std::vector<std::string>{"10.0.0.5"};
  };
  address_guard().admit = [](const std::string& address) { return address == "127.0.0.1"; };
  const std::string port = std::to_string(provider.port());
  provider.route("GET /ref.png", respond(200, test_support::png_bytes()));
  provider.route("GET /hop", respond(302).with_header("Location", "http://internal.test:" + port + "/ref.png"));
  provider.route("POST /v1/images/edits", json_response(200, b64_answer({test_support::png_bytes()})));
  EXPECT_EQ(images(call(ref_channel("http://public.test:" + port + "/ref.png"))).size(), 1u);
  const auto requests = provider.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Host"), "public.test:" + port);

  provider.clear_requests();
  const std::string message = failure(call(ref_channel("http://public.test:" + port + "/hop"))).message;
  EXPECT_TRUE(message.starts_with("参考图地址指向本机或内网，已拒绝: internal.test")) << message;
  EXPECT_EQ(provider.request_count(), 1u);
}

}  // namespace
}  // namespace kovra::imagen
