/*
 * Checks the image-task service through real HTTP requests on the loopback address, comparing both
 * the replies and the task list behind them. The fixture opens the store, starts the service on
 * port 0 and reads the chosen port back for its URLs; teardown drops the service before the base
 * fixture's objects. Tests either seed records straight into the shared list, where no worker
 * picks them up, or submit over HTTP and let a worker run against the fake provider. Settings are
 * changed while the service is running, and the next submission already follows them.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/http_client.hpp"
#include "imagen/service.hpp"
#include "imagen_fixture.hpp"

namespace kovra::imagen {
namespace {

using kovra::test::json_response;
using test_support::ImagenTest;

class ServiceTest : public ImagenTest {
 protected:
  std::unique_ptr<ImagenHttpService> service;
  void SetUp() override {
    ImagenTest::SetUp();
    open_store();
    auto started = serve_tasks(app, 0, "service-token");
    ASSERT_TRUE(started) << started.error();
    service = std::move(*started);
  }
  void TearDown() override {
    service.reset();
    ImagenTest::TearDown();
  }
  // Sends one request, with the valid token unless the caller passes other headers. A transport
  // failure is recorded and turned into a default response, so the caller's own status check goes
  // on without reading a missing value. The error text is evaluated only when the check fails.
  core::HttpResponse ask(std::string method, std::string target, std::string body = "",
                         core::HttpHeaders headers = {{"Authorization", "Bearer service-token"}}) {
    core::HttpRequest request;
    request.method = std::move(method);
    request.url = fmt::format("http://127.0.0.1:{}{}", service->port(), target);
    request.headers = std::move(headers);
    request.body = std::move(body);
    request.total_timeout = std::chrono::seconds(30);
    auto response = core::http_send(request);
    EXPECT_TRUE(response) << response.error().message;
    return response ? *response : core::HttpResponse{};
  }
  // Takes `task_mu` because the service reads the same list while answering requests. The record
  // is only appended: nothing is saved or started, so a "queued" task stays queued until a test
  // cancels it.
  void add_task(const std::string& id, const std::string& status) {
    ImagenTask task;
    task.id = id;
    task.status = status;
    std::lock_guard lock(state->task_mu);
    state->tasks.push_back(task);
  }
};

TEST_F(ServiceTest, TokenIsRequiredExactly) {
  // No header, a different token, the scheme in lower case, and a token of the right length that
  // differs only in its last character.
  const std::vector<core::HttpHeaders> refused = {
      {},
      {{"Authorization", "Bearer wrong-token"}},
      {{"Authorization", "bearer service-token"}},
      {{"Authorization", "Bearer service-tokeX"}},
  };
  for (const auto& headers : refused) {
    auto r = ask("GET", "/kovra-imagen/tasks", "", headers);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, R"({"error":"未授权"})");
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  }
  // Header names are matched without regard to case, unlike the scheme and the token.
  EXPECT_EQ(ask("GET", "/kovra-imagen/tasks", "", {{"authorization", "Bearer service-token"}}).status, 200);
  EXPECT_EQ(ask("GET", "/elsewhere").status, 404);
}

TEST_F(ServiceTest, EmptyTokenRefusesEveryone) {
  // A second service next to the fixture's, on its own port; the request below must use that port,
  // since `ask` would go to the fixture's.
  auto open = serve_tasks(app, 0, "");
  ASSERT_TRUE(open);
  core::HttpRequest request;
  request.url = fmt::format("http://127.0.0.1:{}/kovra-imagen/tasks", (*open)->port());
  request.headers = {{"Authorization", "Bearer "}};
  EXPECT_EQ(core::http_send(request)->status, 401);
}

TEST_F(ServiceTest, Routes) {
  // The list now holds t0, t1, t2, abc. Listings start from the newest, so a limit of 2 gives abc
  // and t2, and a limit of 500 gives the four there are.
  for (int i = 0; i < 3; ++i) add_task(fmt::format("t{}", i), "succeeded");
  add_task("abc", "queued");
  const auto list = Value::parse(ask("GET", "/kovra-imagen/tasks/?limit=2").body);
  ASSERT_EQ(list["tasks"].size(), 2u);
  EXPECT_EQ(list["tasks"][0]["id"], "abc");
  EXPECT_EQ(Value::parse(ask("GET", "/kovra-imagen/tasks?limit=500").body)["tasks"].size(), 4u);
  // Extra slashes around the id are dropped, and the slash after `tasks` may be absent: both this
  // path and the next lead to the id `abc`.
  EXPECT_EQ(Value::parse(ask("GET", "/kovra-imagen/tasks//abc/").body)["status"], "queued");
  EXPECT_EQ(Value::parse(ask("GET", "/kovra-imagen/tasksabc").body)["id"], "abc");
  auto missing = ask("GET", "/kovra-imagen/tasks/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"任务不存在: nope"})");
  // A GET on the cancel path changes nothing, so `abc` is still queued when the POST below cancels
  // it.
  EXPECT_EQ(ask("GET", "/kovra-imagen/tasks/abc/cancel").body, R"({"error":"not found"})");
  EXPECT_EQ(ask("POST", "/kovra-imagen/tasks/abc").status, 404);
  EXPECT_EQ(ask("DELETE", "/kovra-imagen/tasks/abc").status, 404);

  auto cancel = ask("POST", "/kovra-imagen/tasks/abc/cancel");
  EXPECT_EQ(cancel.status, 200);
  EXPECT_EQ(cancel.body, R"({"ok":true})");
  EXPECT_EQ(get_task(*state, "abc")->status, "canceled");
  // Cancelling a finished task leaves it and says where it stands.
  auto again = ask("POST", "/kovra-imagen/tasks/t0/cancel");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, R"({"ok":true,"status":"succeeded"})");
  EXPECT_EQ(ask("POST", "/kovra-imagen/tasks/zzz/cancel").body, R"({"error":"任务不存在: zzz"})");
}

TEST_F(ServiceTest, SubmitRefusals) {
  // Broken JSON and a field of the wrong type are both answered with 400, before a task exists.
  auto bad = ask("POST", "/kovra-imagen/tasks", "{");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(Value::parse(bad.body)["error"].get<std::string>().starts_with("请求体 JSON 不合法: "));
  EXPECT_EQ(ask("POST", "/kovra-imagen/tasks", R"({"prompt":1})").status, 400);
  auto empty = ask("POST", "/kovra-imagen/tasks", "{}");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, R"({"error":"提示词不能为空"})");
  set_settings([](ImagenSettings& s) { s.baseUrl = ""; });
  EXPECT_EQ(Value::parse(ask("POST", "/kovra-imagen/tasks", R"({"prompt":"x"})").body)["error"],
            "尚未配置文生图接口：请在「设置 → 文生图」填写接口地址与密钥");
  // A body over the read limit is not acted on.
  // (The server may close before the whole body is sent: no answer then.)
  core::HttpRequest huge;
  huge.method = "POST";
  huge.url = fmt::format("http://127.0.0.1:{}/kovra-imagen/tasks", service->port());
  huge.headers = {{"Authorization", "Bearer service-token"}};
  // 2 << 20 is 2,097,152 characters of prompt, in otherwise valid JSON, so only the size can be
  // the reason for a refusal.
  huge.body = R"({"prompt":")" + std::string(2 << 20, 'a') + "\"}";
  if (auto r = core::http_send(huge)) {
    EXPECT_TRUE(r->status == 400 || r->status == 413) << r->status;
  }
  // Covers the whole test: none of the refused requests above left a task behind.
  EXPECT_EQ(list_tasks(*state, 10).size(), 0u);
}

TEST_F(ServiceTest, SubmittedTaskRunsAgainstTheProviderAndIsReadBack) {
  provider.route("POST /v1/images/generations", json_response(200, b64_answer({test_support::png_bytes()})));
  auto submitted = ask("POST", "/kovra-imagen/tasks", R"({"prompt":"a fox","size":"16:9","n":1})");
  ASSERT_EQ(submitted.status, 200) << submitted.body;
  const Value reply = Value::parse(submitted.body);
  // The reply has exactly three fields; the prefix check below also fixes their alphabetical
  // order.
  ASSERT_EQ(reply.size(), 3u);
  EXPECT_EQ(reply["resolvedSize"], "2048x1152");
  EXPECT_EQ(reply["sizeAdjusted"], true);
  const std::string id = reply["taskId"];
  EXPECT_TRUE(submitted.body.starts_with(R"({"resolvedSize":"2048x1152","sizeAdjusted":true,"taskId":")"));

  Value task;
  // At most 2000 rounds with a 10 ms pause, so about 20 seconds plus the requests themselves. If
  // the task is still unfinished then, the status check after the loop fails.
  for (int i = 0; i < 2000; ++i) {
    task = Value::parse(ask("GET", "/kovra-imagen/tasks/" + id).body);
    if (task["status"] != "queued" && task["status"] != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(task["status"], "succeeded") << task.dump();
  EXPECT_EQ(task["source"], "mcp");
  ASSERT_EQ(task["images"].size(), 1u);
  EXPECT_EQ(kovra::test::read_file(task["images"][0]["path"].get<std::string>()), test_support::png_bytes());
  // The provider must receive the resolved pixels and not the ratio "16:9" that was submitted.
  EXPECT_EQ(Value::parse(provider.requests().at(0).body)["size"], "2048x1152");
}

TEST_F(ServiceTest, ServiceReferenceUrlsArePublicOnly) {
  provider.route("GET /secret.png", kovra::test::respond(200, test_support::png_bytes()));
  provider.route("POST /v1/images/edits", json_response(200, b64_answer({test_support::png_bytes()})));
  auto submitted = ask("POST", "/kovra-imagen/tasks",
                       R"({"prompt":"x","refImages":[")" + provider.url("/secret.png") + "\"]}");
  // The submission itself is accepted. The address is refused later, when the task runs, so the
  // refusal shows up as the task's error.
  ASSERT_EQ(submitted.status, 200);
  const std::string id = Value::parse(submitted.body)["taskId"];
  const ImagenTask done = wait_final(id);
  EXPECT_EQ(done.status, "failed");
  EXPECT_TRUE(done.error.starts_with("参考图地址指向本机或内网，已拒绝")) << done.error;
  // A failed task alone would not prove the point: the provider's log must also show that the
  // picture was never requested.
  for (const auto& r : provider.requests()) EXPECT_NE(r.path, "/secret.png");
}

}  // namespace
}  // namespace kovra::imagen
