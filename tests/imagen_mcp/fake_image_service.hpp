// A fake of the application's image-task service on 127.0.0.1: the bearer
// token check, the task routes with scripted tasks, and every request kept.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/fake_http_server.hpp"

namespace kovra::imagen::test {

using nlohmann::json;

class FakeImageService {
 public:
  explicit FakeImageService(std::string token = "svc-token-1");

  std::uint16_t port() const { return server.port(); }
  const std::string& token() const { return token_; }

  // GET of the task answers these views one poll after the other, the last
  // one again and again; its cancel route answers {"ok": true}.
  void task(const std::string& id, std::vector<json> polls);
  // GET and cancel of the id answer 404 {"error": "任务不存在: {id}"}.
  void missing(const std::string& id);
  // The list route's tasks (cut to the query's limit).
  void list(std::vector<json> tasks);
  // The answer to a submission instead of the default
  // 200 {"resolvedSize": "1024x1024", "sizeAdjusted": false, "taskId": "t1"}.
  void submit_answer(kovra::test::FakeResponse response);

  // The requests that passed the token check, and all of them.
  std::vector<kovra::test::RecordedRequest> authorized() const;
  std::vector<kovra::test::RecordedRequest> requests() const { return server.requests(); }

  kovra::test::FakeHttpServer server;

 private:
  kovra::test::FakeHttpServer::Handler guarded(kovra::test::FakeHttpServer::Handler handler);
  bool authorized(const kovra::test::RecordedRequest& request) const;

  std::string token_;
};

}  // namespace kovra::imagen::test
