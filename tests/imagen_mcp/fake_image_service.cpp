/*
 * Answers the image-task routes over HTTP with what a test has scripted. The constructor sets up
 * an empty list and a default submission answer, and later calls put their own handlers on the
 * same routes. Each of these handlers is wrapped in the token check, which runs again over the
 * recorded requests to pick out those that passed.
 */
#include "fake_image_service.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

namespace kovra::imagen::test {
namespace {

using kovra::test::FakeResponse;
using kovra::test::json_response;
using kovra::test::RecordedRequest;

constexpr std::string_view kTasks = "/kovra-imagen/tasks";

FakeResponse reply(int status, const json& body) {
  return json_response(status, body.dump());
}

// The number after "limit=" in the query; 20 without one.
std::size_t limit_of(const std::string& target) {
  const auto at = target.find("limit=");
  if (at == std::string::npos) return 20;
  // Skips the 6 characters of "limit=" and reads digits up to the first other character, so
  // "limit=5&x=1" gives 5. A value without digits throws.
  return std::stoul(target.substr(at + 6));
}

}  // namespace

FakeImageService::FakeImageService(std::string token) : token_(std::move(token)) {
  // Paths without a route get this 404 with no token check.
  server.set_default(reply(404, {{"error", "not found"}}));
  list({});
  submit_answer(reply(200, {{"resolvedSize", "1024x1024"}, {"sizeAdjusted", false}, {"taskId", "t1"}}));
}

bool FakeImageService::authorized(const RecordedRequest& request) const {
  const auto value = request.header("Authorization");
  // An empty token lets nobody in, not even a request with a bare "Bearer ".
  return !token_.empty() && value && *value == "Bearer " + token_;
}

kovra::test::FakeHttpServer::Handler FakeImageService::guarded(kovra::test::FakeHttpServer::Handler handler) {
  return [this, handler](const RecordedRequest& request) {
    // The refusal comes before the handler, so a request with a wrong token does not use up a
    // scripted view.
    if (!authorized(request)) return reply(401, {{"error", "未授权"}});
    return handler(request);
  };
}

void FakeImageService::task(const std::string& id, std::vector<json> polls) {
  auto views = std::make_shared<std::vector<json>>(std::move(polls));
  // Shared and atomic, because the handler is copied when it is wrapped and routed and all copies
  // must advance one counter.
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  server.route(fmt::format("GET {}/{}", kTasks, id), guarded([views, next](const RecordedRequest&) {
                 // With two views the polls get 0, 1, 1 and so on. There must be at least one
                 // view, as the size less one would wrap round on an empty list.
                 const std::size_t i = std::min(next->fetch_add(1), views->size() - 1);
                 return reply(200, (*views)[i]);
               }));
  server.route(fmt::format("POST {}/{}/cancel", kTasks, id), guarded([](const RecordedRequest&) {
                 return reply(200, {{"ok", true}});
               }));
}

void FakeImageService::missing(const std::string& id) {
  const auto handler = guarded([id](const RecordedRequest&) { return reply(404, {{"error", "任务不存在: " + id}}); });
  server.route(fmt::format("GET {}/{}", kTasks, id), handler);
  server.route(fmt::format("POST {}/{}/cancel", kTasks, id), handler);
}

void FakeImageService::list(std::vector<json> tasks) {
  server.route(fmt::format("GET {}", kTasks), guarded([tasks](const RecordedRequest& request) {
                 // Capped by the number of tasks, so the range copied below stays inside the
                 // vector.
                 const std::size_t n = std::min(tasks.size(), limit_of(request.target));
                 return reply(200, {{"tasks", json(std::vector<json>(tasks.begin(), tasks.begin() + n))}});
               }));
}

void FakeImageService::submit_answer(FakeResponse response) {
  server.route(fmt::format("POST {}", kTasks), guarded([response](const RecordedRequest&) { return response; }));
}

std::vector<RecordedRequest> FakeImageService::authorized() const {
  std::vector<RecordedRequest> out;
  for (const RecordedRequest& r : server.requests())
    if (authorized(r)) out.push_back(r);
  return out;
}

}  // namespace kovra::imagen::test
