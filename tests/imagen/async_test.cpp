/*
 * Drives call_images_api in "async" mode against a local provider and checks the text of each
 * outcome, the requests that arrived and the waits taken. A call posts a job, polls its task
 * address until a final state, then downloads the picture from the URL in the answer. Queued
 * answers are used up one by one and come before a standing route for the same address. Each call
 * names task t1, which has to stay in the shared state for polling to go on.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "imagen/images_api.hpp"
#include "imagen_fixture.hpp"

namespace kovra::imagen {
namespace {

using namespace std::chrono_literals;
using kovra::test::json_response;
using kovra::test::respond;
using test_support::ImagenTest;

class AsyncTest : public ImagenTest {
 protected:
  void SetUp() override {
    ImagenTest::SetUp();
    open_store();
    // Without this entry a call would end as "已手动中止", since polling stops once its task is gone
    // from state->tasks.
    ImagenTask task;
    task.id = "t1";
    task.status = "running";
    state->tasks.push_back(task);
    provider.route("GET /img.png", respond(200, test_support::png_bytes()));
  }
  ImagenChannel channel() {
    ImagenChannel ch;
    ch.mode = "async";
    ch.baseUrl = provider.url("/v1");
    ch.apiKey = "raw-key";
    ch.model = "m";
    ch.prompt = "p";
    ch.resolvedSize = "auto";
    ch.n = 1;
    return ch;
  }
  // The URL leads back to the same provider, so a finished job also exercises the download route
  // from SetUp.
  std::string done_answer() {
    return R"({"state":"succeeded","data":{"images":[{"url":")" + provider.url("/img.png") + R"("}]}})";
  }
  // Folds both alternatives into one string, so a test that expects pictures prints the failure
  // message when it gets one.
  std::string outcome(const ChannelResult& r) {
    if (auto* f = std::get_if<ChannelFailure>(&r)) return f->message;
    return fmt::format("{} pictures", std::get<std::vector<ChannelImage>>(r).size());
  }
  // Matches the path without its query but with escapes intact: "?async=true" is left out, while
  // "job%2F1" has to be written escaped. The result holds copies, in order of arrival.
  std::vector<kovra::test::RecordedRequest> requests_to(std::string_view path) {
    std::vector<kovra::test::RecordedRequest> out;
    for (auto& r : provider.requests())
      if (r.path == path) out.push_back(r);
    return out;
  }
};

TEST_F(AsyncTest, OneJobPerPictureSubmittedPolledAndDownloaded) {
  provider.enqueue("POST /v1/images/generations", json_response(200, R"({"id":"job/1"})"));
  provider.enqueue("POST /v1/images/generations", json_response(200, R"({"id":"job2"})"));
  // The slash in id "job/1" has to be escaped, or it would split the id into two path segments.
  provider.enqueue("GET /v1/tasks/job%2F1", json_response(200, R"({"state":"queued"})"));
  provider.enqueue("GET /v1/tasks/job%2F1", json_response(200, done_answer()));
  provider.route("GET /v1/tasks/job2", json_response(200, done_answer()));
  const auto ref = home / "r.png";
  kovra::test::write_file(ref, test_support::png_bytes());
  ImagenChannel ch = channel();
  ch.n = 2;
  // Both keys clash with fields the call sets itself. The submitted body must still have n = 1, as
  // each job makes one picture, and the two references in place of "kept?".
  ch.extraBody = Value{{"n", 5}, {"image", "kept?"}};
  ch.refImages = {{"u", "", "", "https://cdn.example/a.png", "", 0, 0}, {"l", "", ref.string(), "", "", 0, 0}};
  EXPECT_EQ(outcome(call_images_api(ch, *state, "t1")), "2 pictures");

  const auto submits = requests_to("/v1/images/generations");
  ASSERT_EQ(submits.size(), 2u);
  EXPECT_EQ(submits[0].target, "/v1/images/generations?async=true");
  EXPECT_EQ(submits[0].header("Authorization"), "raw-key") << "no Bearer prefix";
  const Value body = Value::parse(submits[0].body);
  EXPECT_EQ(body["n"], 1);
  ASSERT_EQ(body["image"].size(), 2u);
  EXPECT_EQ(body["image"][0], "https://cdn.example/a.png");
  EXPECT_TRUE(body["image"][1].get<std::string>().starts_with("data:image/png;base64,"));
  const auto polls = requests_to("/v1/tasks/job%2F1");
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_EQ(polls[0].header("Authorization"), "raw-key");
  // The picture's address comes from the answer and may be on another host, so the key must not go
  // with the download.
  EXPECT_FALSE(requests_to("/img.png")[0].header("Authorization"));
  // A wait of 3 s before each of the three polls.
  EXPECT_EQ(clock.taken(), (std::vector<std::chrono::milliseconds>{3000ms, 3000ms, 3000ms}));
}

TEST_F(AsyncTest, FailedPollsShareOneCounterThatARunningAnswerResets) {
  provider.route("POST /v1/images/generations", json_response(200, R"({"id":"j"})"));
  // Eleven failures in a row are tolerated and the twelfth ends the job. Here 11 are followed by
  // "running", then 10 bad statuses and one unreadable body make 11 again; without the reset, the
  // first 502 would be the twelfth.
  for (int i = 0; i < 11; ++i) provider.enqueue("GET /v1/tasks/j", respond(500, "down"));
  provider.enqueue("GET /v1/tasks/j", json_response(200, R"({"state":"running"})"));
  for (int i = 0; i < 10; ++i) provider.enqueue("GET /v1/tasks/j", respond(502, "bad"));
  provider.enqueue("GET /v1/tasks/j", respond(200, "not json"));
  provider.enqueue("GET /v1/tasks/j", json_response(200, done_answer()));
  EXPECT_EQ(outcome(call_images_api(channel(), *state, "t1")), "1 pictures");

  provider.clear_requests();
  for (int i = 0; i < 11; ++i) provider.enqueue("GET /v1/tasks/j", respond(500, "down"));
  // The twelfth failure in a row; its own status and body make up the message.
  provider.enqueue("GET /v1/tasks/j", respond(500, "still down"));
  EXPECT_EQ(outcome(call_images_api(channel(), *state, "t1")), "轮询持续失败: HTTP 500: still down");
  EXPECT_EQ(requests_to("/v1/tasks/j").size(), 12u);
}

TEST_F(AsyncTest, EndingsOfAJob) {
  provider.route("POST /v1/images/generations", json_response(200, R"({"id":"j"})"));
  const std::string long_text(600, 'd');
  // A bare number stands for an HTTP status with an empty body, anything else for a JSON body sent
  // with 200. The failure text comes from data.description, cut here from 600 to 500 characters,
  // or from the top-level message, or else is a fixed phrase.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"404", "异步任务不存在或已过期（task_id=j）"},
      {"401", "异步任务轮询鉴权失败（401/403）"},
      {R"({"state":"failed","data":{"description":")" + long_text + R"("}})",
       "异步任务失败（state=failed）: " + std::string(500, 'd')},
      {R"({"state":"error","message":"top"})", "异步任务失败（state=error）: top"},
      {R"({"state":"cancelled"})", "异步任务失败（state=cancelled）: 任务执行失败"},
      {R"({"state":"succeeded","data":{"images":[]}})", "异步任务声明成功但未返回图片（task_id=j）"},
      {R"({"state":"succeeded","data":{"images":[{"u":1}]}})", "异步任务图片缺少 url（task_id=j）"},
  };
  for (const auto& [answer, message] : cases) {
    if (answer == "404" || answer == "401")
      provider.enqueue("GET /v1/tasks/j", respond(std::stoi(answer), ""));
    else
      provider.enqueue("GET /v1/tasks/j", json_response(200, answer));
    EXPECT_EQ(outcome(call_images_api(channel(), *state, "t1")), message) << answer;
  }
  // A numeric id counts as missing, and the message quotes the whole answer.
  provider.enqueue("POST /v1/images/generations", json_response(200, R"({"id":7})"));
  EXPECT_EQ(outcome(call_images_api(channel(), *state, "t1")), R"(异步提交响应缺少任务 id: {"id":7})");
}

TEST_F(AsyncTest, InlinedLocalReferenceRefusedGetsAHint) {
  const auto ref = home / "r.png";
  kovra::test::write_file(ref, test_support::png_bytes());
  provider.route("POST /v1/images/generations", json_response(400, R"({"error":"no data urls"})"));
  ImagenChannel ch = channel();
  ch.refImages = {{"l", "", ref.string(), "", "", 0, 0}};
  EXPECT_EQ(outcome(call_images_api(ch, *state, "t1")),
            "HTTP 400: no data urls（提示：若上游异步接口不支持内联本地参考图，可在「设置 → 文生图」改用同步模式或直接粘贴公网图片 URL）");
}

TEST_F(AsyncTest, PollingEndsAfterTwelveMinutesAndOnCancel) {
  provider.route("POST /v1/images/generations", json_response(200, R"({"id":"slow"})"));
  provider.route("GET /v1/tasks/slow", json_response(200, R"({"state":"running"})"));
  EXPECT_EQ(outcome(call_images_api(channel(), *state, "t1")), "异步任务超时（12 分钟未完成，task_id=slow）");
  // 3 s a turn: the 241st turn is past 720 s and ends without polling.
  EXPECT_EQ(requests_to("/v1/tasks/slow").size(), 240u);

  provider.clear_requests();
  // Replaces the standing route. The answer still says "running", so only the vanished task can
  // end the loop, and it does so before a second poll. The lock is needed because the polling code
  // reads the same list.
  provider.route("GET /v1/tasks/slow", [this](const kovra::test::RecordedRequest&) {
    std::lock_guard lock(state->task_mu);
    state->tasks.clear();  // deleted while its job is polled
    return json_response(200, R"({"state":"running"})");
  });
  EXPECT_EQ(outcome(call_images_api(channel(), *state, "t1")), "已手动中止");
  EXPECT_EQ(requests_to("/v1/tasks/slow").size(), 1u);
}

}  // namespace
}  // namespace kovra::imagen
