// A registered project with room for several tasks (src/, docs/, lib/, Src/
// and a package manifest, all committed), the real command table, and
// helpers for the requests of group plans.
#pragma once

#include <string>
#include <vector>

#include "delivery/delivery_app.hpp"
#include "delivery/request.hpp"

namespace kovra::delivery::test_support {

class GroupApp : public DeliveryApp {
 protected:
  void SetUp() override {
    DeliveryApp::SetUp();
    for (const char* file : {"docs/b.txt", "lib/c.txt", "Src/d.txt", "package.json", "p/0/x", "p/1/x", "p/2/x",
                             "p/3/x", "p/4/x", "p/5/x", "p/6/x", "p/7/x", "p/8/x"})
      test::write_file(source / file, "x\n");
    commit_all(source, "room");
    base = head(source);
  }

  static Request req(std::string goal, std::vector<std::string> scope,
                     std::vector<Command> commands = {{"git", "status"}},
                     std::vector<std::string> acceptance = {"通过"}) {
    Request r;
    r.goal = std::move(goal);
    r.scope = std::move(scope);
    r.commands = std::move(commands);
    r.acceptance = std::move(acceptance);
    return r;
  }
  // `count` independent requests, each on a folder of its own.
  static std::vector<Request> independent(std::size_t count) {
    std::vector<Request> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(req("任务", {"p/" + std::to_string(i) + "/"}));
    return out;
  }
  static json::Json requests_json(const std::vector<Request>& requests) {
    json::Json out = json::Json::array();
    for (const auto& r : requests) out.push_back(serialize_request(r));
    return out;
  }
};

}  // namespace kovra::delivery::test_support
