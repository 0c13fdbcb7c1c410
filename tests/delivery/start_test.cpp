// Starting, cancelling and resuming single delivery tasks through the real
// command table, in a real repository with a private data folder.
#include "delivery/start.hpp"

#include <gtest/gtest.h>

#include "delivery/flags.hpp"
#include "delivery/queue.hpp"
#include "delivery_app.hpp"

namespace kovra::delivery {
namespace {

using json::Json;

// Fixture for the tests below. It builds valid command arguments and ready-made records, so that
// each test states only what differs from a plain start.
class Start : public test_support::DeliveryApp {
 protected:
  // Starts from a valid request and replaces whole top-level members; nothing is merged.
  // `{"scope", []}` leaves an empty scope rather than adding to `src/`, and a null value stays in
  // the request as an explicit null.
  Json request(Json extra = Json::object()) {
    Json r = Json::parse(
        R"({"goal":"让登录失败时提示原因","scope":["src/"],"commands":[["git","status"]],"autoCommit":false})");
    for (auto& [key, value] : extra.items()) r[key] = value;
    return r;
  }
  // Extras go beside the request, not into it: `expectedBase`, `ackFlags` and `proposalId` are
  // added, while a `sourcePath` given here replaces the default one.
  Json args(Json req, Json extra = Json::object()) {
    Json a = {{"projectPath", source.string()}, {"sourcePath", source.string()}, {"request", std::move(req)}};
    for (auto& [key, value] : extra.items()) a[key] = value;
    return a;
  }
  // Gives a record in any stage without passing through the start command. Nothing is stored until
  // the caller inserts it.
  Record stored_record(const std::string& id, const std::string& stage) {
    Record r =
        new_task(id, source.string(), source.string(), base, Request{"目标", {"src/"}, {{"git", "status"}}}, false);
    r.task.stage = stage;
    return r;
  }
};

TEST_F(Start, SameRequestStartsOnceDifferentRequestsTwice) {
  const Json first = ok(call("auto_delivery_start", args(request(), {{"expectedBase", base}})));
  EXPECT_EQ(first["stage"], "queued");
  EXPECT_EQ(first["detail"], "等待后台执行");
  EXPECT_EQ(first["base"], base);
  EXPECT_EQ(first["projectPath"], source.string());
  EXPECT_EQ(first["codingEngine"], "agy");
  EXPECT_EQ(first["reviewEngine"], "agy");
  EXPECT_EQ(first["scheduled"], false);
  EXPECT_TRUE(is_task_id(first["id"].get<std::string>()));
  // Without an expected base any HEAD is taken; the key is the same.
  const Json again = ok(call("auto_delivery_start", args(request())));
  EXPECT_EQ(again["id"], first["id"]);
  // Still one row: the second call returned the stored task instead of inserting another.
  EXPECT_EQ(row_count(), 1);

  // Session model and acceptance items both count towards the key. The third request changes only
  // the acceptance list and the second only the model, so with the first start there are three
  // rows.
  const Json other_model = ok(call("auto_delivery_start", args(request({{"sessionModel", "m"}}))));
  const Json other_item = ok(call("auto_delivery_start", args(request({{"acceptance", Json::array({"提示原因"})}}))));
  EXPECT_NE(other_model["id"], first["id"]);
  EXPECT_NE(other_item["id"], other_model["id"]);
  EXPECT_EQ(row_count(), 3);

  // The stored row: its key is the compact [project, source, base, request].
  const Record record = load_task(first["id"].get<std::string>()).value();
  auto db = delivery_store_open().value();
  // Looks the row up by a key computed again from the loaded record, so the key has to survive the
  // trip through the stored JSON unchanged.
  EXPECT_EQ(parse_record(find_by_request_key(db, request_key_of(record).value()).value())->task.id, first["id"]);
  // The exact text matters: a different member order or null handling would no longer match keys
  // already in the table, and a repeated request would start twice. The four model members appear
  // as null when unset, while the unset session model and acceptance list are left out.
  EXPECT_EQ(request_key_of(record).value(),
            "[\"" + source.string() + "\",\"" + source.string() + "\",\"" + base +
                "\",{\"goal\":\"让登录失败时提示原因\",\"scope\":[\"src/\"],\"commands\":[[\"git\",\"status\"]],"
                "\"autoCommit\":false,\"codingModel\":null,\"reviewModel\":null,\"codingFallbackModel\":null,"
                "\"reviewFallbackModel\":null}]");
}

// Fixes which refusal wins when several apply. Some cases carry a second fault that a later check
// would report, so moving a check changes the message.
TEST_F(Start, RefusalsInTheirOrder) {
  const Path other = std::filesystem::canonical(repo_with_commit(tmp / "other"));
  const Json risky = request({{"commands", Json::parse(R"([["bash","x.sh"],["make"]])")}});
  // Takes the codes from the checker itself, so they match what the start command expects. They
  // follow the order of the commands: the first belongs to `bash`, the second to `make`.
  const auto codes = [&] {
    Json list = Json::array();
    for (const auto& flag : check_acceptance_command(json::read_text<Request>(risky.dump()).value()))
      list.push_back(flag.code);
    return list;
  }();
  const std::string flag_text =
      "以下危险项需要逐项确认后才能启动：\n"
      "验收命令使用了解释器、shell 或具备联网与破坏能力的程序：bash\n"
      "验收命令使用了解释器、shell 或具备联网与破坏能力的程序：make";
  const std::string moved = "来源工作区的基线提交已变化，请重新整理需求或重新填写任务后确认。";
  struct Case {
    std::string name;
    Json args;
    std::string window;
    std::string expected;
  };
  // For example, the first case also has an empty goal, yet the repository error must come first,
  // and "flags before base" also carries a stale base. Acknowledging only `codes[0]` must leave
  // just the `make` line in the message.
  const std::vector<Case> cases = {
      {"other repository", args(request({{"goal", ""}}), {{"sourcePath", other.string()}}), "main",
       "error 当前工作区与选定项目不属于同一仓库"},
      {"invalid request", args(request({{"scope", Json::array()}})), "main",
       "error 请核对任务目标、允许改动路径和验收命令"},
      {"flags before base", args(risky, {{"expectedBase", "0000"}}), "main", "error " + flag_text},
      {"some flags acknowledged", args(risky, {{"ackFlags", Json::array({codes[0]})}}), "main",
       "error 以下危险项需要逐项确认后才能启动：\n验收命令使用了解释器、shell 或具备联网与破坏能力的程序：make"},
      // Acknowledgements count only from the user's own window.
      {"acknowledged elsewhere", args(risky, {{"ackFlags", codes}}), "agent", "error " + flag_text},
      {"base moved", args(request(), {{"expectedBase", "0000"}}), "main", "error " + moved},
      {"no proposal", args(request(), {{"proposalId", "p-1"}}), "main", "error 提议已失效，请让 agy 重新提议"},
      {"request shape", args(request({{"acceptance", nullptr}})), "main",
       "error invalid args `request` for command `auto_delivery_start`"},
  };
  // Only the beginning of the answer is compared, so text after the expected part does not fail a
  // case.
  for (const auto& c : cases)
    EXPECT_TRUE(call("auto_delivery_start", c.args, c.window).starts_with(c.expected)) << c.name;
  // No refusal may leave a row behind. The start that follows would otherwise not be the first one
  // stored.
  EXPECT_EQ(row_count(), 0);
  // All acknowledged in the window: started.
  EXPECT_EQ(ok(call("auto_delivery_start", args(risky, {{"ackFlags", codes}})))["stage"], "queued");
}

TEST_F(Start, ProposalChecksAndConsumption) {
  const Path other = std::filesystem::canonical(repo_with_commit(tmp / "other"));
  // Only `tab-1` is registered, which is what makes the proposal from `tab-9` count as belonging
  // to an ended session.
  engineering::register_tab(*engineering, "tab-1", source, "token");
  // Puts a proposal straight into the shared list. The list is guarded by its mutex, held here
  // only until the lambda returns, so it is free again before any command runs.
  auto propose = [&](const std::string& id, const std::string& tab, const std::string& project, const Path& folder) {
    DeliveryProposal p;
    p.id = id;
    p.tab_id = tab;
    p.projectPath = project;
    p.sourcePath = folder;
    p.request.sessionModel = "agent-model";
    p.base = base;
    p.created = std::chrono::steady_clock::now();
    std::lock_guard lock(deliveries->proposals.mu);
    deliveries->proposals.items.push_back(std::move(p));
  };
  // Each of the first three proposals is wrong in one respect: tab, project or folder. The good
  // one has a trailing slash on its project path, which must still match the current project.
  propose("gone-tab", "tab-9", source.string(), source);
  propose("elsewhere", "tab-1", other.string(), source);
  propose("other-folder", "tab-1", source.string(), other);
  propose("good", "tab-1", source.string() + "/", source);
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"gone-tab", "error 提议所在的会话已结束，请让 agy 重新提议"},
      {"elsewhere", "error 提议不属于当前项目"},
      {"other-folder", "error 提议来自另一个工作区，请回到提议所在的会话工作区再确认"},
  };
  for (const auto& [id, expected] : refusals)
    EXPECT_EQ(call("auto_delivery_start", args(request(), {{"proposalId", id}})), expected) << id;
  // The proposal's session model replaces the one sent: the request is the
  // one an earlier plain start stored, whose task comes back.
  const Json earlier = ok(call("auto_delivery_start", args(request({{"sessionModel", "agent-model"}}))));
  // Sends "mine" while the proposal says "agent-model". Getting the earlier task's id back shows
  // that the replacement happens before the request key is formed.
  const Json task =
      ok(call("auto_delivery_start", args(request({{"sessionModel", "mine"}}), {{"proposalId", "good"}})));
  EXPECT_EQ(task["id"], earlier["id"]);
  EXPECT_EQ(load_task(task["id"].get<std::string>())->request.sessionModel, "agent-model");
  EXPECT_EQ(row_count(), 1);
  // Consumed: a second confirmation finds nothing.
  EXPECT_EQ(call("auto_delivery_start", args(request(), {{"proposalId", "good"}})),
            "error 提议已失效，请让 agy 重新提议");
  std::lock_guard lock(deliveries->proposals.mu);
  // Four proposals were added and one was used up; the three refused ones stay in the list.
  EXPECT_EQ(deliveries->proposals.items.size(), 3u);
}

TEST_F(Start, FailedEnqueueLeavesTheTaskPausedNotQueued) {
  // Quitting makes the enqueue fail after the row has been written. That row must not stay
  // `queued`, because nothing would ever pick it up.
  mark_quitting(*deliveries);
  EXPECT_EQ(call("auto_delivery_start", args(request())), "error 客户端正在退出");
  auto list = delivery_store_list(std::nullopt).value();
  ASSERT_EQ(list.records.size(), 1u);
  EXPECT_EQ(list.records[0].task.stage, "paused");
  EXPECT_EQ(list.records[0].task.detail, "客户端正在退出");

  // The same for a task queued again after its row was written (a revision,
  // a scheduled start), whoever claimed it.
  struct Case {
    std::string id;
    bool scheduled, claimed;
    std::string error, stage;
  };
  // With `claimed` set the enqueue expects a claim on the id, and none was made here, so the error
  // is about the missing registration instead of quitting. The scheduled task gives that error
  // even with `claimed` false, and it ends `interrupted` rather than `paused`.
  const std::vector<Case> cases = {
      {"00000000000000000000000000000001", false, false, "客户端正在退出", "paused"},
      {"00000000000000000000000000000002", false, true, "调度审批登记已失效", "paused"},
      {"00000000000000000000000000000003", true, false, "调度审批登记已失效", "interrupted"},
  };
  for (const auto& c : cases) {
    Record r = stored_record(c.id, "queued");
    r.task.scheduled = c.scheduled;
    test_support::insert_task(r, c.id);
    auto queued = enqueue_task(app, *deliveries, r, c.claimed);
    ASSERT_FALSE(queued) << c.id;
    EXPECT_EQ(queued.error(), c.error);
    // Read back from the database, since the change has to reach the stored row and not just the
    // caller's copy.
    EXPECT_EQ(load_task(c.id)->task.stage, c.stage) << c.id;
    EXPECT_EQ(load_task(c.id)->task.detail, c.error) << c.id;
  }
  // A task that runs is left to its run (a state that is not quitting).
  const std::string running = "00000000000000000000000000000004";
  Record r = stored_record(running, "coding");
  test_support::insert_task(r, running);
  Delivery live;
  claim_running(live, running).value();
  EXPECT_EQ(enqueue_task(app, live, r, false).error(), "此任务正在运行");
  // The failed enqueue must not pause this row: the stage belongs to the run that holds the claim.
  EXPECT_EQ(load_task(running)->task.stage, "coding");
}

TEST_F(Start, ScheduledStartsOnceUnderItsOwnKey) {
  const std::string id = "5f0c8a1e2b3d4c5e6f708192a3b4c5d6";
  // A scheduled start relies on the caller having claimed the id beforehand; the enqueue test
  // above shows the error when the claim is absent.
  claim_running(*deliveries, id).value();
  StartInput input{
      source.string(), source.string(), json::read_text<Request>(request().dump()).value(), base, std::nullopt, {}, id};
  const auto task = start_task(app, *deliveries, input);
  ASSERT_TRUE(task) << task.error();
  EXPECT_EQ(task->id, id);
  EXPECT_TRUE(task->scheduled);
  // A plain start with the same request returns the existing task, but a repeated scheduled id is
  // an error, so that one approval cannot start two runs.
  EXPECT_EQ(start_task(app, *deliveries, input).error(), "此运行已启动，不能重复消费审批");
  // The same digits with hyphens are refused, not normalised; otherwise one run could be stored
  // under two spellings of its id.
  input.scheduled_id = "5f0c8a1e-2b3d-4c5e-6f70-8192a3b4c5d6";
  EXPECT_EQ(start_task(app, *deliveries, input).error(), "任务编号无效：5f0c8a1e-2b3d-4c5e-6f70-8192a3b4c5d6");
  EXPECT_EQ(row_count(), 1);
}

TEST_F(Start, CancelAndResumeOfStoredTasks) {
  // The first letter of the id selects the setup below: `e` is also scheduled and `f` also belongs
  // to a group. Their stages match those of `b` and `a`, which can be resumed, so only the extra
  // property can cause their refusal.
  const std::vector<std::pair<std::string, std::string>> stages = {
      {"a0000000000000000000000000000000", "paused"},      {"b0000000000000000000000000000000", "canceled"},
      {"c0000000000000000000000000000000", "interrupted"}, {"d0000000000000000000000000000000", "queued"},
      {"e0000000000000000000000000000000", "canceled"},    {"f0000000000000000000000000000000", "paused"}};
  for (const auto& [id, stage] : stages) {
    Record r = stored_record(id, stage);
    if (id[0] == 'e') r.task.scheduled = true;
    if (id[0] == 'f') r.group_id = "g";
    test_support::insert_task(r, id[0] == 'f' ? "group:g:0:0" : id);
  }
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"auto_delivery_cancel", "a0000000000000000000000000000000", "error 此任务当前未运行"},
      {"auto_delivery_cancel", "f0000000000000000000000000000000", "error 请在并行任务组内取消"},
      {"auto_delivery_cancel", "9999", "error 无法读取自动任务：Query returned no rows"},
      {"auto_delivery_resume", "c0000000000000000000000000000000", "error 此任务当前无需恢复"},
      {"auto_delivery_resume", "d0000000000000000000000000000000", "error 此任务当前无需恢复"},
      {"auto_delivery_resume", "e0000000000000000000000000000000", "error 请从任务中心重新运行并确认"},
      {"auto_delivery_resume", "f0000000000000000000000000000000", "error 请在并行任务组内重试"},
      {"auto_delivery_resume", "9999", "error 无法读取自动任务：Query returned no rows"},
  };
  for (const auto& [name, id, expected] : cases) EXPECT_EQ(call(name, {{"id", id}}), expected) << name << " " << id;

  // A running task's cancel reaches its flag.
  auto flag = claim_running(*deliveries, "a0000000000000000000000000000000").value();
  // The stored stage is still `paused`, which alone would allow a resume; the claim in memory is
  // what refuses it.
  EXPECT_EQ(call("auto_delivery_resume", {{"id", "a0000000000000000000000000000000"}}), "error 此任务正在运行");
  EXPECT_EQ(call("auto_delivery_cancel", {{"id", "a0000000000000000000000000000000"}}), "ok null");
  EXPECT_TRUE(flag->load());
  // Without the release, the resume below would again report that the task is running.
  release_running(*deliveries, "a0000000000000000000000000000000");

  for (const auto& id : {"a0000000000000000000000000000000", "b0000000000000000000000000000000"}) {
    const Json task = ok(call("auto_delivery_resume", {{"id", id}}));
    EXPECT_EQ(task["stage"], "queued") << id;
    EXPECT_EQ(task["detail"], "等待后台执行") << id;
  }
  wait_run_end();
}

}  // namespace
}  // namespace kovra::delivery
