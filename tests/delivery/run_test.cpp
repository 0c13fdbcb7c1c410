// The delivery run in a real git repository in a temporary folder, with a
// fake Codex as implementer and reviewer and real acceptance commands: the
// endings, repairs, cancellation, resuming, the finish, the queue and the
// start-up restore. Also the texts handed to the tools.
#include "delivery/run.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "app/app_state.hpp"
#include "app/worktree.hpp"
#include "codex_project.hpp"
#include "core/text.hpp"
#include "delivery/brief.hpp"
#include "delivery/control.hpp"
#include "delivery/integration_lock.hpp"
#include "delivery/queue.hpp"
#include "delivery/restore.hpp"
#include "delivery/store.hpp"
#include "records/records_fixture.hpp"
#include "engineering/delivery.hpp"
#include "git/runner.hpp"
#include "review/store.hpp"
#include "shell/fake_desktop.hpp"
#include "support/fake_tool.hpp"
#include "support/sqlite_lock.hpp"
#include "support/temp_dir.hpp"

namespace kovra::delivery {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Runs git and returns its output unchanged. A failure is recorded with git's message and gives an
// empty string, so the test goes on to its own comparison instead of stopping here.
std::string git(const fs::path& folder, const std::vector<std::string>& args) {
  auto out = git::run_git_in(folder, args);
  EXPECT_TRUE(out) << (out ? "" : out.error());
  return out ? *out : "";
}

// Strips only newlines and spaces at the end, so that an id printed by git can be compared with a
// stored one.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

using test_support::eventually;

// Fixture that runs deliveries against a real repository with a fake Codex, a fake desktop and a
// recording event sink. run() stores a record, claims it and executes it on the test's own thread;
// tests then look at the stored row, the events, the notifications and the review cards. Tests of
// cancelling, queueing and restoring call the service functions themselves.
class DeliveryRun : public test_support::CodexProject {
 protected:
  void SetUp() override {
    // A fatal failure in the base SetUp only returns from that function. This check stops here
    // too, before a half-made repository is used.
    ASSERT_NO_FATAL_FAILURE(CodexProject::SetUp());

    app::Config config;
    config.projects = {{repo.string(), "proj", std::nullopt, false}};
    app.manage(std::make_unique<app::AppState>(std::move(config)));
    app.set_desktop(&desktop);
    // Runs may send events from other threads, so the list is filled under its lock.
    app.set_event_sink([this](std::string message) {
      std::lock_guard lock(events_mu);
      events.push_back(json::parse(message));
      return Status{};
    });
    // The default report answers the item "写入 b", which the records ask for. A report without it
    // leads to a repair instead of a review.
    install_codex(report_for({"写入 b"}), no_findings());
    context.settings.app = &app;
    context.implementer = {60s, 10ms};
    // Short poll times let a finished or cancelled command be noticed within milliseconds.
    context.checks.poll = 10ms;
    context.checks.review_poll = 10ms;
  }

  // Marks each given item as done with the same evidence; items that are not listed remain
  // unanswered in the report.
  static json report_for(const std::vector<std::string>& items) {
    json acceptance = json::array();
    for (const auto& item : items)
      acceptance.push_back({{"item", item}, {"status", "done"}, {"evidence", "src/b.txt"}});
    return {
        {"summary", "写了 b"}, {"acceptance", acceptance}, {"out_of_scope", json::array()}, {"notes", json::array()}};
  }
  static json no_findings() { return {{"summary", "无问题"}, {"findings", json::array()}}; }

  // Codex that writes src/b.txt and the report when it implements, and the
  // review when it reviews read-only.
  void install_codex(const json& report, const json& review, const json& implement_extra = json::object()) {
    install_codex_rules({{"path", "src/b.txt"}, {"content", "two\n"}}, report, review, implement_extra);
  }
  // Counts the Codex starts whose third argument is the given mode: "workspace-write" for coding,
  // "read-only" for reviewing. The count covers the whole test, so tests with several runs
  // subtract the value from before the run.
  std::size_t codex_runs(std::string_view mode) const {
    std::size_t n = 0;
    for (const auto& r : tools.records("codex"))
      if (r["args"].size() > 2 && r["args"][2] == mode) ++n;
    return n;
  }

  // The number becomes the last two digits of a 32-character id: 1 gives thirty "a" and "01".
  // Numbers must stay below 100 to keep that length. The acceptance command passes only once
  // src/b.txt exists.
  Record record(int n = 1) {
    Record r = codex_record(std::string(30, 'a') + (n < 10 ? "0" : "") + std::to_string(n));
    r.task.stage = "queued";
    r.task.detail = "等待后台执行";
    r.task.repairs = 0;
    r.request.commands = {{"sh", "-c", "test -f src/b.txt"}};
    return r;
  }
  // Stores the text as it is, so a row can hold something that does not parse as a record.
  static void insert_text(const std::string& id, const std::string& project, const std::string& data) {
    test_support::insert_task_text(id, project, "key-" + id, data);
  }
  // Reads the row back from the store. If it cannot be read, the failure is recorded and an empty
  // record is returned, so later comparisons fail instead of crashing.
  Record stored(const std::string& id) {
    auto r = load_task(id);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : Record{};
  }

  // The run of a stored record, as the queue would start it.
  Record run(Record r, bool cancel_first = false) {
    // The row has to exist and the task has to be claimed before it is run. The result is read
    // back from the store, so tests judge what was saved and not what was in memory.
    insert(r);
    auto flag = claim_running(state, r.task.id).value();
    // Setting the flag before the start makes the run end at its first look at it.
    if (cancel_first) flag->store(true);
    run_and_finish(app, state, r, flag, context);
    return stored(r.task.id);
  }

  // Returns a copy of the payloads, taken under the lock. Nothing is removed, so the counts grow
  // over the whole test.
  std::vector<json> delivery_events() {
    std::lock_guard lock(events_mu);
    std::vector<json> out;
    for (const auto& e : events)
      if (e["event"] == "delivery-changed") out.push_back(e["payload"]);
    return out;
  }
  // Takes the notifications away, so a second call shows only what came after the first.
  std::vector<std::string> notifications() { return desktop.take_notifications(); }
  struct Card {
    std::string id, title, summary;
    json evidence;
  };
  // Reads the cards in the order of insertion; back() is therefore the latest one.
  std::vector<Card> cards() {
    auto db = review::open_store().value();
    auto stmt = db.prepare("SELECT id, title, summary, evidence FROM review_cards ORDER BY rowid").value();
    std::vector<Card> out;
    while (stmt.step().value() == core::sqlite::Statement::Step::row)
      out.push_back({stmt.column_text(0).value(), stmt.column_text(1).value(), stmt.column_text(2).value(),
                     json::parse(stmt.column_text(3).value())});
    return out;
  }

  // Members are destroyed from the last to the first. app must go before the desktop, the event
  // list and its lock, since it keeps a pointer to the one and a sink that writes to the others.
  test::FakeDesktop desktop;
  std::mutex events_mu;
  std::vector<json> events;
  // Runs spawned on the application's runtime end before the state they use goes.
  Delivery state;
  // The service state of the next start, after `state` quit.
  Delivery restarted;
  app::App app;
  RunContext context;
};

// --- endings ----------------------------------------------------------------------

TEST_F(DeliveryRun, AutoCommitEndsCompletedWithTheTrailerAndNoHooks) {
  // A hook that would refuse every commit: the run's commit does not run it.
  test::write_file(repo / ".git" / "hooks" / "pre-commit", "#!/bin/sh\nexit 1\n");
  // git skips a hook that is not executable, and the test would then pass without showing
  // anything.
  fs::permissions(repo / ".git" / "hooks" / "pre-commit", fs::perms::owner_all);
  auto r = record();
  r.request.autoCommit = true;
  const Record done = run(r);
  ASSERT_EQ(done.task.stage, "completed") << done.task.detail;
  EXPECT_EQ(done.task.detail, "已通过验证和独立审核，并提交到本地任务分支");
  const fs::path worktree = *done.task.worktree;
  // The task id is written into the commit message as a trailer. The first of the two closing
  // newlines belongs to the message, the second is added by git log.
  EXPECT_EQ(git(worktree, {"log", "-1", "--format=%B"}), "写入 b 文件\n\nKOVRA-Delivery: " + r.task.id + "\n\n");
  EXPECT_EQ(trimmed(git(worktree, {"rev-parse", "HEAD"})), *done.task.commit);
  // symbolic-ref fails on a detached HEAD, so this also shows that the commit was made on the
  // task's branch.
  EXPECT_EQ(trimmed(git(worktree, {"symbolic-ref", "HEAD"})), "refs/heads/kovra/delivery-" + r.task.id);
  EXPECT_EQ(trimmed(git(repo, {"rev-parse", "HEAD"})), base);  // the source is untouched
  EXPECT_EQ(done.evidence, std::vector<std::string>{});        // gathered, never stored
  EXPECT_TRUE(done.review_key);
  EXPECT_EQ(codex_runs("workspace-write"), 1u);
  EXPECT_EQ(codex_runs("read-only"), 1u);
  // The implementer's brief went in on standard input.
  const std::string brief = tools.records("codex").at(0)["stdin"];
  EXPECT_TRUE(brief.starts_with("你是自动任务的实现者")) << brief;
  EXPECT_NE(brief.find("任务工作区是 " + worktree.string()), std::string::npos);

  const std::vector<json> completed = {{{"id", r.task.id}, {"projectPath", repo.string()}, {"stage", "completed"}}};
  // One event for the whole run: the stages in between are stored but not announced.
  EXPECT_EQ(delivery_events(), completed);
  // The notification shortens the commit id to 8 characters, while the card's evidence below has
  // 12.
  EXPECT_EQ(notifications(),
            std::vector<std::string>{"proj - 自动任务完成: 写入 b 文件，已提交 " + done.task.commit->substr(0, 8)});
  const auto all = cards();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].id, *done.review_key);
  EXPECT_EQ(all[0].title, "自动交付 · 写入 b 文件");
  EXPECT_EQ(all[0].summary, "已通过验收和独立审核，已提交至本地任务分支");
  EXPECT_EQ(all[0].evidence,
            (json{"任务 " + r.task.id, "阶段 completed", "自动返修 0 次", "本地提交 " + done.task.commit->substr(0, 12),
                  "本轮变更 1 个文件，已检查授权范围", "验收命令 1 · 退出码 0", "独立评审 · 阻断 0 项，建议 0 项",
                  "验收已通过，独立评审无阻断项"}));
  EXPECT_EQ(running_count(state), 0u);
}

TEST_F(DeliveryRun, WithoutAutoCommitEndsReadyWithTheApprovedTree) {
  auto r = record();
  const Record done = run(r);
  ASSERT_EQ(done.task.stage, "ready") << done.task.detail;
  EXPECT_EQ(done.task.detail, "已通过验收和审核，可查看任务产物");
  const fs::path worktree = *done.task.worktree;
  // The stored version matches the worktree as it was left. A later run compares the two again to
  // notice edits made after the approval.
  EXPECT_EQ(done.approved_tree, engineering::delivery::worktree_version(worktree).value());
  EXPECT_EQ(trimmed(git(worktree, {"rev-parse", "HEAD"})), base);
  EXPECT_EQ(git(worktree, {"diff", "--cached", "--name-only"}), "");  // nothing staged
  EXPECT_EQ(test::read_file(worktree / "src" / "b.txt"), "two\n");
  EXPECT_EQ(done.task.implementation.value_or("").substr(0, 8), "写了 b");
  // The record names no review model, so the text says that the default one was used.
  EXPECT_NE(done.task.review.value_or("").find("审核引擎：Codex（只读）\n审核模型：默认模型\n"), std::string::npos);
  EXPECT_TRUE(done.task.durationMs);
  EXPECT_FALSE(done.task.lastError);
  EXPECT_EQ(notifications(), std::vector<std::string>{"proj - 自动任务待查看: 写入 b 文件，已通过验收和审核"});
  ASSERT_EQ(cards().size(), 1u);
  EXPECT_EQ(cards()[0].id, *done.review_key);
  EXPECT_EQ(cards()[0].summary, "已通过验收和独立审核，待查看产物");
}

// The checks run git with the repository's own filter drivers off; staging
// through them would commit a filtered file raw (a git-crypt secret in plain
// text). A driver of the user's own configuration is kept, and staged with.
TEST_F(DeliveryRun, AutoCommitNeverStagesAFileRawThatTheRepositoryFilters) {
  test::write_file(repo / ".gitattributes", "*.txt filter=upper\n");
  // The attributes are committed and base is moved to that commit, so that the task's branch
  // starts with the filter rule in force.
  git(repo, {"add", ".gitattributes"});
  git(repo, {"commit", "-q", "-m", "filter"});
  base = trimmed(git(repo, {"rev-parse", "HEAD"}));
  // The driver is defined in the repository's own configuration here, which is the case that has
  // to stop the run.
  git(repo, {"config", "filter.upper.clean", "tr a-z A-Z"});

  auto local = record(1);
  local.request.autoCommit = true;
  const Record stopped = run(local);
  ASSERT_EQ(stopped.task.stage, "paused") << stopped.task.detail;
  // The pause names the file, so the user can see what held up the commit.
  EXPECT_NE(stopped.task.detail.find("src/b.txt"), std::string::npos) << stopped.task.detail;
  const fs::path kept = *stopped.task.worktree;
  EXPECT_EQ(trimmed(git(kept, {"rev-parse", "HEAD"})), base);
  EXPECT_EQ(git(kept, {"diff", "--cached", "--name-only"}), "");  // nothing staged
  EXPECT_EQ(test::read_file(kept / "src" / "b.txt"), "two\n");    // the work stays

  // The same driver moves from the repository's configuration to the user's file. Only its origin
  // differs between the two runs.
  git(repo, {"config", "--unset", "filter.upper.clean"});
  git(repo, {"config", "--file", (tmp / "home" / ".gitconfig").string(), "filter.upper.clean", "tr a-z A-Z"});
  auto global = record(2);
  global.request.autoCommit = true;
  const Record done = run(global);
  ASSERT_EQ(done.task.stage, "completed") << done.task.detail;
  // The file on disk says "two" and the committed one "TWO", which proves that the user's filter
  // ran during staging.
  EXPECT_EQ(git(*done.task.worktree, {"show", "HEAD:src/b.txt"}), "TWO\n");
}

// git re-encodes what it says about a commit for a GBK terminal; the commit
// itself is fine and completes the task.
TEST_F(DeliveryRun, AutoCommitCompletesWhateverEncodingTheUsersGitLogHas) {
  git(repo, {"config", "i18n.logOutputEncoding", "GBK"});
  auto r = record();
  r.request.autoCommit = true;
  const Record done = run(r);
  ASSERT_EQ(done.task.stage, "completed") << done.task.detail;
  // The id must be exactly the one in the branch, whatever git printed about the commit.
  EXPECT_EQ(done.task.commit, trimmed(git(*done.task.worktree, {"rev-parse", "HEAD"})));
}

// A goal that opens with a Markdown heading keeps its subject under the
// user's comment-stripping cleanup.
TEST_F(DeliveryRun, AutoCommitKeepsAHeadingSubjectWhateverTheUsersCleanup) {
  git(repo, {"config", "commit.cleanup", "strip"});
  auto r = record();
  r.request.goal = "# 写入 b 文件";
  r.request.autoCommit = true;
  const Record done = run(r);
  ASSERT_EQ(done.task.stage, "completed") << done.task.detail;
  EXPECT_EQ(git(*done.task.worktree, {"log", "-1", "--format=%B"}),
            "# 写入 b 文件\n\nKOVRA-Delivery: " + r.task.id + "\n\n");
}

TEST_F(DeliveryRun, TheCardKeepsOnlyAKnownSourceSessionOfTheProject) {
  // Only conv-1 is written as a session, with this repository as its workspace. conv-2 exists
  // nowhere but in the second record.
  test::RecordsHome::write_summaries(tmp / "home" / ".gemini" / "antigravity-cli",
                                     {{.id = "conv-1", .workspace_uris = "[\"file://" + repo.string() + "\"]"}});
  auto known = record(1), unknown = record(2);
  known.task.sourceSessionId = known.request.sourceSessionId = "conv-1";
  unknown.task.sourceSessionId = unknown.request.sourceSessionId = "conv-2";
  // A run cancelled before its start still writes its episode, so the session can be checked
  // without starting Codex.
  EXPECT_EQ(run(known, true).task.stage, "canceled");
  EXPECT_EQ(run(unknown, true).task.stage, "canceled");
  auto db = review::open_store().value();
  auto stmt = db.prepare("SELECT session_id FROM episodes ORDER BY rowid").value();
  std::vector<std::optional<std::string>> sessions;
  while (stmt.step().value() == core::sqlite::Statement::Step::row)
    sessions.push_back(stmt.column_is_null(0) ? std::optional<std::string>() : stmt.column_text(0).value());
  EXPECT_EQ(sessions, (std::vector<std::optional<std::string>>{"conv-1", std::nullopt}));
}

// --- repairs ----------------------------------------------------------------------

TEST_F(DeliveryRun, FailingAcceptanceIsRepairedTwiceOrStoppedByTheBreaker) {
  struct Case {
    std::string name;
    std::string output;  // what the failing command prints; $n is the run's number
    std::string refusal;
    std::uint8_t repairs;
    std::size_t codings;
  };
  // With "different" the command prints another number each time: coding fails, two repairs fail,
  // and the limit ends the run after 3 codings. With "same" the first repair brings back the same
  // text, so the breaker stops the run after 2 codings and 1 repair.
  const std::vector<Case> cases = {
      {"different", "失败 $n", "自动返修已达上限。最后一次结果：\n验收失败，修复下列问题，保持批准范围：\n", 2, 3},
      {"same", "总是同样的失败", "检测到重复失败，已触发同错熔断并停止返修：\n验收失败，修复下列问题，保持批准范围：\n",
       1, 2},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter's path comes through the environment: the breaker compares
    // the first characters of the failure, which begin with the command line,
    // so that line stays short whatever the temporary folder is.
    const test::ScopedEnv counter{"COUNT_FILE", (tmp / ("count-" + c.name)).string()};
    // Each case needs its own id, because the row, the branch and the worktree are all tied to it.
    auto r = record(++n);
    // The command reads its counter file, or takes 0 if there is none, adds one, writes it back,
    // prints the text with $n filled in by the shell, and fails.
    r.request.commands = {{"sh", "-c",
                           "n=$(( $(cat \"$COUNT_FILE\" 2>/dev/null || echo 0) + 1 )); echo $n > \"$COUNT_FILE\"; "
                           "echo \"" +
                               c.output + "\"; exit 1"}};
    const std::size_t before = codex_runs("workspace-write");
    const Record done = run(r);
    EXPECT_EQ(done.task.stage, "paused");
    EXPECT_TRUE(done.task.detail.starts_with(c.refusal)) << done.task.detail;
    // The count is kept twice, in the record and in the task that is shown, and both have to
    // agree.
    EXPECT_EQ(done.repairs, c.repairs);
    EXPECT_EQ(done.task.repairs, c.repairs);
    EXPECT_EQ(codex_runs("workspace-write") - before, c.codings);
    // A review comes only after the acceptance commands have passed, so none is started here.
    EXPECT_EQ(codex_runs("read-only"), 0u);
    EXPECT_EQ(done.task.lastError, done.task.detail);
  }
  // The repair request reached the next brief.
  const auto briefs = tools.records("codex");
  // No reviewer ran, so entry 1 is the second coding of the first case, the first one to receive
  // feedback.
  EXPECT_NE(briefs.at(1)["stdin"].get<std::string>().find("\n【返工反馈】\n验收失败，修复下列问题，保持批准范围：\n"),
            std::string::npos);
  EXPECT_EQ(notifications().size(), 2u);
}

TEST_F(DeliveryRun, ALongFailureIsCutForLastErrorAndKeptWholeAsDetail) {
  auto r = record();
  // printf repeats its format for each argument and prints none of them: 800 numbers give 800
  // times "x" without a line break.
  r.request.commands = {{"sh", "-c", "printf 'x%.0s' $(seq 800); exit 1"}};
  // Both repairs count as used already, so the first failure ends the run and its text becomes the
  // detail.
  r.repairs = 2;
  const Record done = run(r);
  EXPECT_EQ(done.task.stage, "paused");
  EXPECT_GT(done.task.detail.size(), 800u);
  // lastError has to be the beginning of the detail, cut between characters and not inside one.
  EXPECT_EQ(done.task.lastError, done.task.detail.substr(0, done.task.lastError->size()));
  // The limit counts characters, not bytes. The text opens with Chinese, so its size in bytes is
  // above 500.
  EXPECT_EQ(core::char_count(*done.task.lastError), 500u);
  // The notification takes only the first line of the detail, so the long output does not get into
  // it.
  ASSERT_EQ(notifications(), std::vector<std::string>{"proj - 自动任务已暂停: 自动返修已达上限。最后一次结果："});
}

TEST_F(DeliveryRun, BlockingFindingsAreRepairedUntilTheSameFindingsComeBack) {
  // The finding cites src/a.txt, which the fake implementer leaves alone, so each review can come
  // back with the same finding.
  const json blocking = {{"summary", "有阻断"},
                         {"findings",
                          {{{"severity", "blocking"},
                            {"title", "旧文件"},
                            {"explanation", "仍是旧内容"},
                            {"path", "src/a.txt"},
                            {"line", 1},
                            {"quote", "one"}}}}};
  install_codex(report_for({"写入 b"}), blocking);
  const Record done = run(record());
  EXPECT_EQ(done.task.stage, "paused");
  EXPECT_TRUE(
      done.task.detail.starts_with("检测到重复失败，已触发同错熔断并停止返修：\n请只修复以下已核对引用的阻断问题：\n["
                                   "\n  {\n    \"severity\": \"blocking\""))
      << done.task.detail;
  // Coding, review, one repair, then a second review with the same findings: the breaker ends the
  // run after two of each, before the limit of repairs is reached.
  EXPECT_EQ(done.repairs, 1u);
  EXPECT_EQ(codex_runs("workspace-write"), 2u);
  EXPECT_EQ(codex_runs("read-only"), 2u);
  // The findings are also kept as JSON in the stored review text, after its opening part.
  EXPECT_NE(done.task.review.value_or("").find("\n\n[\n  {\n    \"severity\": \"blocking\""), std::string::npos);
}

TEST_F(DeliveryRun, FallbackModelsOfCodingAndReview) {
  struct Case {
    std::string name;
    std::optional<std::string> model, fallback;
    bool edits_then_fails;
    std::string want;  // the stage, or the failure
    std::size_t codings;
  };
  // A refused model name ends the attempt before Codex starts, which is why those cases count 0
  // codings and the fallback may take over. A fallback with the same name brings no new attempt.
  // In the last case Codex did start and left changes before it failed with code 3, so the
  // fallback must not work on top of them: 1 coding, not 2.
  const std::vector<Case> cases = {
      {"fallback codes", "bad model", "good", false, "ready", 1},
      {"both refused", "bad model", "worse model", false,
       "主模型与备用模型均未完成：\nCodex 模型名称无效\nCodex 模型名称无效", 0},
      {"same model", "bad model", "bad model", false, "Codex 模型名称无效", 0},
      {"no fallback", "bad model", std::nullopt, false, "Codex 模型名称无效", 0},
      {"main left changes", std::nullopt, "good", true, "Codex 退出码 3", 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install_codex(report_for({"写入 b"}), no_findings(), c.edits_then_fails ? json{{"exitCode", 3}} : json::object());
    auto r = record(++n);
    r.request.codingModel = c.model;
    r.request.codingFallbackModel = c.fallback;
    // The main review model is refused in every case. Only the first case gets as far as a review,
    // where the result has to name the fallback "ok".
    r.request.reviewModel = "bad model";
    r.request.reviewFallbackModel = "ok";
    const std::size_t before = codex_runs("workspace-write");
    const Record done = run(r);
    EXPECT_EQ(codex_runs("workspace-write") - before, c.codings);
    if (c.want == "ready") {
      ASSERT_EQ(done.task.stage, "ready") << done.task.detail;
      EXPECT_TRUE(done.task.implementation.value_or("").starts_with("编码备用模型：good\n写了 b"));
      EXPECT_TRUE(done.task.review.value_or("").starts_with("审核引擎：Codex（只读）\n审核模型：ok\n"));
    } else {
      EXPECT_EQ(done.task.stage, "paused");
      EXPECT_NE(done.task.detail.find(c.want), std::string::npos) << done.task.detail;
    }
  }
}

// --- cancellation -----------------------------------------------------------------

TEST_F(DeliveryRun, CancelEndsCanceledOrInterruptedWhileQuitting) {
  // Set before the start: no git command, no worktree.
  auto first = record(1);
  const Record canceled = run(first, true);
  EXPECT_EQ(canceled.task.stage, "canceled");
  EXPECT_EQ(canceled.task.detail, "用户取消了运行");
  EXPECT_EQ(canceled.task.lastError, "用户取消了运行");
  EXPECT_FALSE(canceled.task.worktree);
  // The one entry is the main checkout itself.
  EXPECT_EQ(app::list_worktrees(repo.string()).worktrees.size(), 1u);
  // The user who cancelled gets a card but no notification.
  EXPECT_TRUE(notifications().empty());
  ASSERT_EQ(cards().size(), 1u);
  EXPECT_EQ(cards()[0].summary, "任务已取消");

  // Set while the implementer works: its process is stopped.
  install_codex(report_for({"写入 b"}), no_findings(), {{"sleepMs", 60000}});
  // The fake Codex now sleeps for a minute, so the cancel surely falls into the coding step.
  auto second = record(2);
  insert(second);
  auto flag = claim_running(state, second.task.id).value();
  // run_and_finish blocks the test's thread, so the cancel has to come from another one. It waits
  // until Codex has started; an earlier cancel would only repeat the first part of this test.
  std::thread canceler([&] {
    eventually([&] { return codex_runs("workspace-write") > 0; });
    cancel_running(state, second.task.id);
  });
  run_and_finish(app, state, second, flag, context);
  canceler.join();
  const Record stopped = stored(second.task.id);
  EXPECT_EQ(stopped.task.stage, "canceled");
  EXPECT_EQ(stopped.task.detail, "用户取消了运行");
  // The stage alone would not show that the implementer was stopped; its process has to be gone as
  // well.
  EXPECT_TRUE(test::wait_process_gone(tools.records("codex").back()["pid"].get<pid_t>()));

  // Quitting turns the same stop into "interrupted".
  auto third = record(3);
  insert(third);
  auto quit_flag = claim_running(state, third.task.id).value();
  // No cancel is requested for this task. Quitting by itself makes the claimed run stop, and the
  // stage records the difference.
  mark_quitting(state);
  run_and_finish(app, state, third, quit_flag, context);
  EXPECT_EQ(stored(third.task.id).task.stage, "interrupted");
  EXPECT_EQ(cards().back().summary, "任务已中断");
  EXPECT_TRUE(notifications().empty());
  // One event for each of the three runs, whichever way it ended.
  EXPECT_EQ(delivery_events().size(), 3u);
  EXPECT_EQ(running_count(state), 0u);
}

// A cancel the quit overtakes still ends canceled, as a cancel alone does,
// so that the next start queues only the task the quit cut off.
TEST_F(DeliveryRun, ATaskCanceledJustBeforeTheQuitIsNotQueuedAgainAtTheNextStart) {
  // Keeps all three tasks in their coding step until they are cancelled or cut off.
  install_codex(report_for({"写入 b"}), no_findings(), {{"sleepMs", 60000}});
  const Record canceled = record(1);
  const Record cut = record(2);
  Record scheduled = record(3);
  scheduled.task.scheduled = true;
  std::vector<std::thread> runs;
  for (const Record& r : {canceled, cut, scheduled}) {
    insert(r);
    auto flag = claim_running(state, r.task.id).value();
    // The record and the flag are captured by value, since the loop's list is gone before the
    // threads end.
    runs.emplace_back([this, r, flag] { run_and_finish(app, state, r, flag, context); });
  }
  // The result is only kept here and asserted after the joins. Returning from the test while
  // threads are still joinable would end the whole program.
  const bool coding = eventually([&] { return codex_runs("workspace-write") == 3; });
  // The order matters: both cancels are requested before the quit, which then reaches these runs
  // while they may still be stopping.
  EXPECT_TRUE(cancel_task(app, state, canceled.task.id));
  EXPECT_TRUE(cancel_task(app, state, scheduled.task.id));
  mark_quitting(state);
  for (auto& t : runs) t.join();
  ASSERT_TRUE(coding);
  for (const Record& r : {canceled, scheduled}) {
    EXPECT_EQ(stored(r.task.id).task.stage, "canceled");
    EXPECT_EQ(stored(r.task.id).task.detail, "用户取消了运行");
  }
  EXPECT_EQ(stored(cut.task.id).task.stage, "interrupted");

  // A quick Codex again, so that the task which is restored can finish.
  install_codex(report_for({"写入 b"}), no_findings());
  const std::size_t before = delivery_events().size();
  // The restore uses a new service state, because the first one stays marked as quitting. An empty
  // result means that there were no failures to report.
  EXPECT_TRUE(restore_tasks(app, restarted).empty());
  ASSERT_TRUE(eventually([&] { return running_count(restarted) == 0; }));
  for (const Record& r : {canceled, scheduled}) EXPECT_EQ(stored(r.task.id).task.stage, "canceled");
  EXPECT_EQ(stored(cut.task.id).task.stage, "ready") << stored(cut.task.id).task.detail;
  const auto announced = delivery_events();
  ASSERT_GT(announced.size(), before);
  // Every event since the restore has to belong to the task that was cut off; one for a cancelled
  // task would mean that it was queued again.
  for (std::size_t i = before; i < announced.size(); ++i) EXPECT_EQ(announced[i]["id"], cut.task.id);
}

// --- resuming ---------------------------------------------------------------------

TEST_F(DeliveryRun, AResumedImplementationGoesStraightToVerificationInItsWorktree) {
  auto r = record();
  // An earlier attempt left the worktree on the task's branch, with the work done.
  const auto made = app::create_worktree(repo.string(), "kovra/delivery-" + r.task.id, base);
  ASSERT_TRUE(made) << made.error();
  test::write_file(fs::path(made->path) / "src" / "b.txt", "two\n");
  // This mark tells the run that the coding is done. Without it the implementer would be started
  // again on finished work.
  r.implemented = true;
  r.task.stage = "interrupted";
  const Record done = run(r);
  ASSERT_EQ(done.task.stage, "ready") << done.task.detail;
  // Both paths are resolved first, because one folder can be written in several ways.
  EXPECT_EQ(fs::canonical(*done.task.worktree), fs::canonical(made->path));
  EXPECT_EQ(codex_runs("workspace-write"), 0u);
  EXPECT_EQ(codex_runs("read-only"), 1u);
  // The main checkout and the earlier worktree: no third one was added.
  EXPECT_EQ(app::list_worktrees(repo.string()).worktrees.size(), 2u);
}

TEST_F(DeliveryRun, ABranchCarryingTheVerifiedCommitCompletesWithoutCoding) {
  auto r = record();
  r.request.autoCommit = true;
  Record done = run(r);
  ASSERT_EQ(done.task.stage, "completed") << done.task.detail;
  const auto commit = done.task.commit;
  const std::size_t runs = tools.records("codex").size();
  // Stopped after the commit, before the finish: the next run only confirms it.
  done.task.stage = "interrupted";
  // The row forgets the commit, but the task's branch still has it. The run must find it there and
  // put it back into the record.
  done.task.commit.reset();
  ASSERT_TRUE(save_record(done));
  auto flag = claim_running(state, r.task.id).value();
  // run_task is called without the finish around it. It changes the record it is given and returns
  // an error instead of turning it into a stage.
  ASSERT_TRUE(run_task(done, flag, context));
  EXPECT_EQ(done.task.stage, "completed");
  EXPECT_EQ(done.task.commit, commit);
  // Neither the implementer nor the reviewer was started again.
  EXPECT_EQ(tools.records("codex").size(), runs);
  EXPECT_EQ(stored(r.task.id).task.stage, "completed");

  // A worktree changed after it was approved is not run again.
  auto ready = record(2);
  Record left = run(ready);
  ASSERT_EQ(left.task.stage, "ready");
  // The approved version was taken with "two" in this file, so the worktree no longer matches it.
  test::write_file(fs::path(*left.task.worktree) / "src" / "b.txt", "changed\n");
  auto again = claim_running(state, ready.task.id).value();
  EXPECT_EQ(run_task(left, again, context).error(), "修订前工作树已变化，请重新核对任务");
}

// Removed through git, or its folder deleted from disk (git still lists it).
TEST_F(DeliveryRun, AGoneWorktreeIsMadeAgainOnTheTaskBranch) {
  for (const bool by_git : {true, false}) {
    SCOPED_TRACE(by_git ? "git worktree remove" : "folder deleted");
    auto r = record(by_git ? 1 : 2);
    Record first = run(r);
    ASSERT_EQ(first.task.stage, "ready");
    const fs::path old = *first.task.worktree;
    if (by_git) {
      git(repo, {"worktree", "remove", "--force", old.string()});
    } else {
      fs::remove_all(old);
    }
    // The approval belongs to files that are gone. Both marks are cleared so that the run codes
    // again instead of comparing an empty branch with the old approval.
    first.approved_tree.reset();
    first.implemented = false;
    first.task.stage = "paused";
    ASSERT_TRUE(save_record(first));
    auto flag = claim_running(state, r.task.id).value();
    ASSERT_TRUE(run_task(first, flag, context)) << first.task.detail;
    EXPECT_EQ(first.task.stage, "ready");
    EXPECT_TRUE(fs::exists(fs::path(*first.task.worktree) / "src" / "b.txt"));
    // The worktree is new, but the branch has to be the one the task had before.
    EXPECT_EQ(trimmed(git(*first.task.worktree, {"symbolic-ref", "--short", "HEAD"})), "kovra/delivery-" + r.task.id);
    // run_task leaves the claim in place; run_and_finish would have given it back.
    release_running(state, r.task.id);
  }
}

// A task whose worktree is gone while the user has its branch checked out in
// the main checkout: the run never takes the user's checkout for its own, so
// nothing the user has there is staged or committed.
TEST_F(DeliveryRun, TheMainCheckoutOnTheTaskBranchIsNeverTakenForItsWorktree) {
  auto r = record();
  r.request.autoCommit = true;
  // The record points to a folder that does not exist, so the run has to look for a worktree of
  // the branch or make one.
  r.task.worktree = (tmp / "gone").string();
  // git does not check out one branch in two worktrees, so making a new one fails while the user
  // is on it.
  git(repo, {"checkout", "-q", "-b", "kovra/delivery-" + r.task.id});
  test::write_file(repo / "src" / "mine.txt", "the user's own work\n");
  const Record done = run(r);
  EXPECT_EQ(done.task.stage, "paused") << done.task.detail;
  EXPECT_TRUE(done.task.detail.starts_with("创建 worktree 失败（分支可能已被其他 worktree 检出）")) << done.task.detail;
  EXPECT_NE(done.task.worktree, std::optional<std::string>(repo.string()));
  EXPECT_EQ(codex_runs("workspace-write"), 0u);
  EXPECT_EQ(trimmed(git(repo, {"rev-parse", "HEAD"})), base);
  // With -z git ends each entry with a NUL, which is appended as a character because a plain
  // literal would be cut there. The one entry is the user's file, still untracked.
  EXPECT_EQ(git(repo, {"status", "--porcelain", "-z"}), std::string("?? src/mine.txt") + '\0');
  EXPECT_FALSE(fs::exists(repo / "src" / "b.txt"));
}

// --- group nodes ------------------------------------------------------------------

TEST_F(DeliveryRun, GroupNodesVerifyUnderTheIntegrationLock) {
  // The tree of the base commit serves as the input tree of the nodes.
  const std::string tree = trimmed(git(repo, {"rev-parse", "HEAD^{tree}"}));
  // Builds a node of group "g" without dependencies. The group itself is not stored, which the
  // later parts of this test rely on.
  auto node = [&](int n, bool integration) {
    auto r = record(n);
    r.group_id = "g";
    r.dag = Step{{}, integration, tree, "", ""};
    return r;
  };
  // The test itself holds the lock. The flag passed in is the waiter's cancel flag, and it is not
  // set here.
  auto held = lock_integration(std::make_shared<std::atomic<bool>>(false));
  ASSERT_TRUE(held);

  // A task outside any group does not wait.
  EXPECT_EQ(run(record(1)).task.stage, "ready");

  // A node waits for the lock until it is cancelled.
  auto waiting = node(2, false);
  insert(waiting);
  auto flag = claim_running(state, waiting.task.id).value();
  // The finish of a node tries to dispatch its group, and the failure for the group that is not
  // stored goes to stderr.
  testing::internal::CaptureStderr();
  std::thread runner([&] { run_and_finish(app, state, waiting, flag, context); });
  // Only an EXPECT, so that the test still reaches the join below if the node does not get this
  // far.
  EXPECT_TRUE(eventually([&] {
    const Record r = stored(waiting.task.id);
    return r.task.stage == "verifying" && r.task.detail == "等待验收名额";
  }));
  cancel_running(state, waiting.task.id);
  runner.join();
  const std::string err = testing::internal::GetCapturedStderr();
  // A waiting node can be cancelled although the lock is not free at any time in between.
  EXPECT_EQ(stored(waiting.task.id).task.stage, "canceled");
  EXPECT_NE(err.find("任务组派发失败："), std::string::npos) << err;
  // The plain task's own event, then the groups refresh of the dispatch.
  ASSERT_EQ(delivery_events().size(), 2u);
  EXPECT_EQ(delivery_events()[1], json({{"id", "groups"}, {"projectPath", ""}, {"stage", "refresh"}}));

  // With the lock free the node runs and leaves its hand-over tree.
  held->release();
  auto free_node = node(3, false);
  insert(free_node);
  auto free_flag = claim_running(state, free_node.task.id).value();
  // run_task fills in the record it is given, so it works on a copy.
  Record ready = free_node;
  ASSERT_TRUE(run_task(ready, free_flag, context)) << ready.task.detail;
  EXPECT_EQ(ready.task.stage, "ready");
  EXPECT_FALSE(ready.dag->output.empty());
  // The version that passed the checks and the one that was approved have to be the same tree.
  EXPECT_EQ(ready.dag->verified, ready.approved_tree);
  EXPECT_FALSE(ready.review_key);  // a group node's card gets its own id

  // An integration node whose group is not stored stops before anything runs
  // on the combined worktree, and leaves the lock free.
  auto integration = node(4, true);
  insert(integration);
  auto integration_flag = claim_running(state, integration.task.id).value();
  auto refused = run_task(integration, integration_flag, context);
  ASSERT_FALSE(refused);
  // The lookup of the group fails, and its error is passed on unchanged.
  EXPECT_EQ(refused.error(), "Query returned no rows");
  EXPECT_EQ(integration.task.verification, std::nullopt);
  EXPECT_EQ(integration_waiters(), 0u);
  // The guard is a temporary and gives the lock back at the end of this statement.
  EXPECT_TRUE(lock_integration(std::make_shared<std::atomic<bool>>(false)));
}

// --- the finish -------------------------------------------------------------------

TEST_F(DeliveryRun, TheFinishOfAProjectThatIsNoLongerRegistered) {
  // With no registered project there is no place for the card, but the finish must still store the
  // stage and send its event.
  app.try_state<app::AppState>()->with_config([](app::Config& c) { c.projects.clear(); });
  testing::internal::CaptureStderr();
  const Record done = run(record(), true);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(done.task.stage, "canceled");
  EXPECT_NE(err.find("自动任务审核卡写入失败：交付项目未登记\n"), std::string::npos) << err;
  EXPECT_TRUE(cards().empty());
  EXPECT_EQ(delivery_events().size(), 1u);

  // A project at the root of the file system is named "KOVRA".
  auto root = record(2);
  // This path has no last folder to take a name from, so the notification falls back to a fixed
  // one.
  root.task.projectPath = "/";
  root.source = (tmp / "home").string();  // not a repository: paused at once
  testing::internal::CaptureStderr();
  const Record paused = run(root);
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(paused.task.stage, "paused");
  const auto shown = notifications();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_TRUE(shown[0].starts_with("KOVRA - 自动任务已暂停: ")) << shown[0];
  EXPECT_EQ(delivery_events().back(), json({{"id", root.task.id}, {"projectPath", "/"}, {"stage", "paused"}}));
}

// Removed before the run reaches its end: nothing is committed or left
// "ready" without a card; the work stays in the worktree, and the task goes on
// once the project is registered again.
TEST_F(DeliveryRun, ARemovedProjectStopsItsRunBeforeTheResult) {
  for (const bool auto_commit : {true, false}) {
    SCOPED_TRACE(auto_commit ? "commit" : "ready");
    auto r = record(auto_commit ? 1 : 2);
    r.request.autoCommit = auto_commit;
    auto* registry = app.try_state<app::AppState>();
    // Takes the list out and leaves an empty one behind; the copy is what registers the project
    // again further down.
    const auto projects = registry->with_config([](app::Config& c) { return std::exchange(c.projects, {}); });
    testing::internal::CaptureStderr();
    const Record stopped = run(r);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(stopped.task.stage, "paused");
    EXPECT_EQ(stopped.task.detail, "项目已移除");
    ASSERT_TRUE(stopped.task.worktree);
    const fs::path worktree = *stopped.task.worktree;
    // The coding was done, as the file below shows, but neither variant may have moved the branch.
    EXPECT_EQ(trimmed(git(worktree, {"rev-parse", "HEAD"})), base);
    EXPECT_EQ(test::read_file(worktree / "src" / "b.txt"), "two\n");
    EXPECT_NE(err.find("自动任务审核卡写入失败：交付项目未登记\n"), std::string::npos) << err;
    EXPECT_EQ(notifications(), std::vector<std::string>{"proj - 自动任务已暂停: 项目已移除"});

    registry->with_config([&](app::Config& c) { c.projects = projects; });
    // Counted after the stopped run, which could not write a card, so the second run must add
    // exactly one.
    const std::size_t cards_before = cards().size();
    auto flag = claim_running(state, r.task.id).value();
    // run() is not used, because it would insert the same row a second time.
    run_and_finish(app, state, stored(r.task.id), flag, context);
    const Record done = stored(r.task.id);
    EXPECT_EQ(done.task.stage, auto_commit ? "completed" : "ready") << done.task.detail;
    EXPECT_EQ(cards().size(), cards_before + 1);
    (void)notifications();
  }
}

// A project registered at a folder inside its repository: the tools and the
// commands work in that folder of the task's worktree, the allowed paths start
// there, and a change elsewhere in the repository is outside the project.
TEST_F(DeliveryRun, AProjectInsideItsRepositoryWorksInItsOwnFolderOfTheWorktree) {
  // A second repository, separate from the fixture's, with the project in a folder below its top.
  const fs::path mono = tmp / "mono";
  fs::create_directories(mono / "pkg" / "src");
  test::write_file(mono / "pkg" / "src" / "a.txt", "one\n");
  test::write_file(mono / "top.txt", "top\n");
  // The first list spells out its type so that the type of the whole list can be deduced; the
  // others are converted to it.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"init", "-q", "-b", "main"},
                                               {"config", "user.name", "Test"},
                                               {"config", "user.email", "test@example.invalid"},
                                               {"config", "commit.gpgsign", "false"},
                                               {"add", "-A"},
                                               {"commit", "-q", "-m", "init"}})
    git(mono, args);
  const std::string mono_base = trimmed(git(mono, {"rev-parse", "HEAD"}));
  const fs::path project = fs::canonical(mono / "pkg");
  app.try_state<app::AppState>()->with_config([&](app::Config& c) {
    c.projects.push_back({project.string(), "pkg", std::nullopt, false});
  });

  struct Case {
    std::string name, touch, stage, detail;
  };
  // The paths are taken from the project's folder: "../top.txt" leaves pkg/ and lands at the top
  // of the worktree. It is reported as "top.txt", seen from the repository.
  const std::vector<Case> cases = {
      {"inside", "src/b.txt", "completed", "已通过验证和独立审核，并提交到本地任务分支"},
      {"outside", "../top.txt", "paused", "改动超出批准范围：top.txt"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install_codex_rules({{"path", c.touch}, {"content", "two\n"}}, report_for({"写入 b"}), no_findings(),
                        json::object());
    auto r = record(++n);
    // Both paths name the project's folder, not the repository that contains it.
    r.task.projectPath = r.source = project.string();
    r.task.base = r.base = mono_base;
    r.request.autoCommit = true;
    // The records add up over the cases. The entry at this index is this case's implementer, and
    // the next one its reviewer.
    const std::size_t before = tools.records("codex").size();
    const Record done = run(r);
    EXPECT_EQ(done.task.stage, c.stage);
    EXPECT_EQ(done.task.detail, c.detail);
    ASSERT_TRUE(done.task.worktree);
    const fs::path folder = fs::canonical(*done.task.worktree) / "pkg";
    const auto coder = tools.records("codex").at(before);
    // The working folder of the tool is the project's folder in the worktree, not the top of the
    // worktree.
    EXPECT_EQ(fs::canonical(coder["cwd"].get<std::string>()), folder);
    EXPECT_NE(coder["stdin"].get<std::string>().find("任务工作区是 " + folder.string() + "，"), std::string::npos);
    if (c.stage == "completed") {
      // The reviewer reads the worktree from its top: its allowed paths and
      // changed paths both start there.
      const std::string review = tools.records("codex").at(before + 1)["stdin"];
      EXPECT_NE(review.find("允许路径：pkg/src/\n"), std::string::npos) << review;
      EXPECT_NE(review.find("[\"pkg/src/b.txt\"]"), std::string::npos) << review;
      // The empty format leaves only the changed paths, which git gives from the top of the
      // repository.
      EXPECT_EQ(git(folder, {"show", "--name-only", "--format=", "HEAD"}), "pkg/src/b.txt\n");
    }
  }
  // The commits went to the task branches; the branch of the source repository did not move.
  EXPECT_EQ(trimmed(git(mono, {"rev-parse", "HEAD"})), mono_base);
}

TEST_F(DeliveryRun, ReportGapsBecomeARepairRequest) {
  // The report answers an item that nobody asked for, so the real one, "写入 b", has no counterpart.
  install_codex(report_for({"别的条目"}), no_findings());
  auto r = record();
  // No repair is left, so the request ends up in the detail, where it can be read, instead of in
  // another brief.
  r.repairs = 2;
  const Record done = run(r);
  EXPECT_EQ(done.task.stage, "paused");
  EXPECT_EQ(done.task.detail,
            "自动返修已达上限。最后一次结果：\n交付报告显示以下验收条目没有落实，请补齐并给出证据：\n- "
            "报告没有对照该验收条目：写入 b");
}

// --- the queue --------------------------------------------------------------------

TEST_F(DeliveryRun, QueueClaimsSavesAnnouncesAndRuns) {
  auto r = record();
  r.task.stage = "paused";
  r.source = (tmp / "home").string();  // not a repository: the run fails at once
  insert(r);

  // The last argument says that the caller holds no claim, so the queue has to take one itself.
  auto queued = enqueue_task(app, state, r, false);
  ASSERT_TRUE(queued) << queued.error();
  // The answer comes back at once with the queued state, while the run goes on in the background.
  EXPECT_EQ(queued->stage, "queued");
  EXPECT_EQ(queued->detail, "等待后台执行");
  ASSERT_TRUE(eventually([&] { return running_count(state) == 0; }));
  const auto announced = delivery_events();
  // One event for entering the queue and one for the end of the run.
  ASSERT_EQ(announced.size(), 2u);
  EXPECT_EQ(announced[0], json({{"id", r.task.id}, {"projectPath", repo.string()}, {"stage", "queued"}}));
  EXPECT_EQ(announced[1]["stage"], "paused");

  // Running, scheduled without a claim, claimed by the caller, quitting.
  auto running = claim_running(state, r.task.id).value();
  EXPECT_EQ(enqueue_task(app, state, r, false).error(), "此任务正在运行");
  // A refused request must leave the stored row as it was.
  EXPECT_EQ(stored(r.task.id).task.stage, "paused");
  // Set before the claim is handed over. The run has no repository and would end paused with a
  // flag of its own; that it ends canceled shows that it was given this one.
  running->store(true);
  ASSERT_TRUE(enqueue_task(app, state, r, true));  // the claim's flag reaches the run
  ASSERT_TRUE(eventually([&] { return running_count(state) == 0; }));
  EXPECT_EQ(stored(r.task.id).task.stage, "canceled");
  auto scheduled = r;
  scheduled.task.scheduled = true;
  // A scheduled task is accepted only with a claim that its caller already holds.
  EXPECT_EQ(enqueue_task(app, state, scheduled, false).error(), "调度审批登记已失效");
  mark_quitting(state);
  EXPECT_EQ(enqueue_task(app, state, r, false).error(), "客户端正在退出");
  // Two events from the first request and two from the one with a claim. The refused requests
  // announced nothing.
  EXPECT_EQ(delivery_events().size(), 4u);
}

TEST_F(DeliveryRun, AStoreHeldByAnotherProcessFailsTheQueueAndKeepsEveryRow) {
  auto r = record(1);
  r.task.stage = "paused";
  insert(r);
  insert(record(2));
  {
    // Holds the database until the end of this block; the checks after it can read and write
    // again.
    test::SqliteLock holder(tmp / "config" / "kovra" / "delivery.sqlite");
    auto queued = enqueue_task(app, state, r, false);
    ASSERT_FALSE(queued);
    EXPECT_NE(queued.error().find("database is locked"), std::string::npos) << queued.error();
  }
  EXPECT_EQ(running_count(state), 0u);  // released: it can be queued again
  EXPECT_TRUE(delivery_events().empty());
  auto list = delivery_store_list(std::nullopt).value();
  ASSERT_EQ(list.records.size(), 2u);
  // The queued stage could not be saved, so the row still has its earlier one.
  EXPECT_EQ(stored(r.task.id).task.stage, "paused");
  // The second task only stands by, to show that the failure did not touch other rows.
  EXPECT_EQ(stored(record(2).task.id).task.stage, "queued");
}

TEST_F(DeliveryRun, ATaskWhoseLastStageWasNotSavedCanBeCancelledThenResumed) {
  auto r = record();
  r.task.stage = "coding";  // where a run that is ending left it
  insert(r);
  auto flag = claim_running(state, r.task.id).value();
  flag->store(true);  // the run ends at once
  {
    test::SqliteLock holder(tmp / "config" / "kovra" / "delivery.sqlite");
    // The run ends as cancelled, but the locked store cannot take that stage.
    run_and_finish(app, state, r, flag, context);
  }
  // Released with its last stage unsaved: no run, and not resumable.
  EXPECT_EQ(running_count(state), 0u);
  EXPECT_EQ(stored(r.task.id).task.stage, "coding");
  EXPECT_EQ(resume_task(app, state, r.task.id).error(), "此任务当前无需恢复");

  // There is no run left to stop, so the cancel has to write the stage and announce it itself.
  ASSERT_TRUE(cancel_task(app, state, r.task.id));
  EXPECT_EQ(stored(r.task.id).task.stage, "canceled");
  EXPECT_EQ(stored(r.task.id).task.detail, "用户取消了运行");
  EXPECT_EQ(delivery_events().back()["stage"], "canceled");
  EXPECT_EQ(running_count(state), 0u);
  // Once the stage is stored, a second cancel finds nothing to do.
  EXPECT_EQ(cancel_task(app, state, r.task.id).error(), "此任务当前未运行");

  auto resumed = resume_task(app, state, r.task.id);
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(resumed->stage, "queued");
  ASSERT_TRUE(eventually([&] { return running_count(state) == 0; }));
  // After the detour the task is an ordinary one again and runs to its normal end.
  EXPECT_EQ(stored(r.task.id).task.stage, "ready") << stored(r.task.id).task.detail;
}

// --- start-up restore -------------------------------------------------------------

TEST_F(DeliveryRun, RestoreAtStartUp) {
  struct Case {
    std::string stage;
    bool scheduled;
    std::string want_stage, want_detail;
  };
  // A task that was busy ends paused, or interrupted if it was scheduled. A stage that was already
  // final keeps its detail "d". A scheduled task that was interrupted also stays as it is, unlike
  // the unscheduled one stored below, which is queued again.
  const std::vector<Case> cases = {
      {"coding", false, "paused", "应用异常退出。请确认原编码或验收进程已结束，再恢复任务。"},
      {"verifying", false, "paused", "应用异常退出。请确认原编码或验收进程已结束，再恢复任务。"},
      {"queued", true, "interrupted", "调度运行已中断，请从任务中心重新运行并确认"},
      {"reviewing", true, "interrupted", "调度运行已中断，请从任务中心重新运行并确认"},
      {"ready", false, "ready", "d"},
      {"interrupted", true, "interrupted", "d"},
      {"completed", false, "completed", "d"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Takes the numbers from 1 upwards; the tasks stored later use 20 and 21 and do not collide
    // with them.
    auto r = record(static_cast<int>(i + 1));
    r.task.stage = cases[i].stage;
    r.task.detail = "d";
    r.task.scheduled = cases[i].scheduled;
    insert(r);
  }
  // Queued again: its run fails at once (no repository), so it ends paused.
  auto requeued = record(20);
  requeued.task.stage = "interrupted";
  requeued.source = (tmp / "home").string();
  insert(requeued);
  // Text that breaks off in the middle of the JSON: it has to be reported by its id without
  // stopping the restore of the others.
  insert_text(std::string(32, 'f'), repo.string(), "{\"task\":");

  const auto failures = restore_tasks(app, state);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find(std::string(32, 'f')), std::string::npos) << failures[0];
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].stage);
    // record() gives the same id for the same number, so the row can be found without keeping the
    // ids.
    const Record r = stored(record(static_cast<int>(i + 1)).task.id);
    EXPECT_EQ(r.task.stage, cases[i].want_stage);
    EXPECT_EQ(r.task.detail, cases[i].want_detail);
  }
  ASSERT_TRUE(eventually([&] { return running_count(state) == 0; }));
  EXPECT_EQ(stored(requeued.task.id).task.stage, "paused");
  // Both come from the task that was queued again: entering the queue and ending. The stages
  // corrected by the restore are not announced.
  ASSERT_EQ(delivery_events().size(), 2u);

  // While quitting nothing can be queued: the task is left paused, not queued.
  auto late = record(21);
  late.task.stage = "queued";
  insert(late);
  mark_quitting(state);
  // The unreadable row is reported again, together with the task that could not be queued.
  EXPECT_EQ(restore_tasks(app, state).size(), 2u);
  EXPECT_EQ(stored(late.task.id).task.stage, "paused");
  EXPECT_EQ(stored(late.task.id).task.detail, "客户端正在退出");
}

// --- the integration lock ---------------------------------------------------------

TEST(IntegrationLock, OneHolderInOrderAndCancelledWaitersLeave) {
  // Gives each waiter a cancel flag of its own, so that setting one does not reach the others.
  auto flag = [] { return std::make_shared<std::atomic<bool>>(false); };
  auto first = lock_integration(flag());
  ASSERT_TRUE(first);
  std::vector<int> order;
  std::mutex order_mu;
  auto canceled = flag();
  // This waiter comes first in line, so its leaving also has to let the ones behind it move up.
  std::thread quitter([&] { EXPECT_EQ(lock_integration(canceled).error(), "用户取消了运行"); });
  ASSERT_TRUE(eventually([] { return integration_waiters() == 1; }));
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    // i is captured by value because the loop goes on while the thread waits.
    waiters.emplace_back([&, i] {
      // The guard lives until the thread's function returns, so the number is pushed while the
      // lock is held.
      auto guard = lock_integration(flag());
      ASSERT_TRUE(guard);
      std::lock_guard lock(order_mu);
      order.push_back(i);
    });
    // The second begins to wait after the first.
    ASSERT_TRUE(eventually([&] { return integration_waiters() == static_cast<std::size_t>(i + 2); }));
  }
  // The cancelled waiter leaves; the holder is not affected.
  canceled->store(true);
  quitter.join();
  EXPECT_EQ(integration_waiters(), 2u);
  first->release();
  for (auto& t : waiters) t.join();
  // The lock goes to the waiters in the order in which they arrived.
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
  auto set = flag();
  // A flag that is already set is refused even though the lock is free by now.
  set->store(true);
  EXPECT_EQ(lock_integration(set).error(), "用户取消了运行");
  EXPECT_TRUE(lock_integration(flag()));
}

// --- texts ------------------------------------------------------------------------

TEST(DeliveryBrief, GoldenBriefAndSummary) {
  Record r;
  // The blanks around the goal, the items and the feedback are there on purpose: the brief trims
  // them, while the review summary below keeps those of the goal and the items.
  r.request.goal = "  加一个按钮\n并写测试  ";
  r.request.scope = {"src/ui/", "README.md"};
  // The second command contains quotes and a backslash. The brief joins the arguments with spaces
  // as they are, whereas the summary writes them as JSON and has to escape them.
  r.request.commands = {{"npm", "run", "test"}, {"sh", "-c", "echo \"a\\b\""}};
  r.request.acceptance = {" 按钮可见 ", "测试通过"};
  r.feedback = "  上次失败  ";
  index::ContextPack pack;
  pack.text = "src/ui/a.ts: f()";
  pack.estimatedTokens = 12;
  pack.elapsedMs = 3;
  // clang-format off
  const std::string want =
      "你是自动任务的实现者，在隔离的任务工作区内完成下面的需求。任务工作区是 /w/t，也是当前工作目录。\n\n"
      "【需求】\n加一个按钮\n并写测试\n\n"
      "【允许修改的路径】（项目相对路径，目录以 / 结尾）\n- src/ui/\n- README.md\n"
      "\n【验收条目】（交付报告须逐条对照）\n1. 按钮可见\n2. 测试通过\n"
      "\n【已批准的验收命令】（交付后由 KOVRA 执行；你可以先自行运行同样的命令）\n"
      "- npm run test\n- sh -c echo \"a\\b\"\n"
      "\n【工作纪律】\n"
      "1. 先读后写：改动前阅读相关代码与现有用法，沿用项目已有写法与结构，不凭记忆假设接口。\n"
      "2. 证据优先：任何“已完成”“已通过”的说法，必须来自你实际读到的代码或实际运行的命令输出；没有运行过就写没有运行过。\n"
      "3. 范围克制：只修改允许路径内、完成需求所必需的内容。发现范围外的问题或隐患，只记录进报告，不要顺手修改。\n"
      "4. 不偷换：不得通过删除、弱化、跳过测试或验收来“通过”，不得把需求改小来迎合现有实现。\n"
      "5. 卡住就停：遇到需求矛盾、缺少权限、必须改动范围外文件才能完成时，停止该项并在报告里如实说明，不要硬凑。\n"
      "6. 不碰版本控制：不要执行 git commit、checkout、reset、stash、branch、push 等会改变提交或分支的操作，也不要修改 .git。\n"
      "7. 不接触外部：不要联网安装依赖，不要写入任务工作区之外的路径，不要读取或输出密钥与凭据。\n"
      "8. 如实汇报：报告里的每一条结论都要能被核对。\n"
      "\n【返工反馈】\n上次失败\n"
      "\n【交付报告】\n完成后只返回规定的 JSON：\n"
      "- summary：做了什么、为什么这样做，简明扼要。\n"
      "- acceptance：对每条验收条目给出 item（条目原文）、status（done、partial 或 not_done）、evidence（对应的文件与行号，或你运行的命令及其结果）。没有验收条目时返回空数组。\n"
      "- out_of_scope：发现但未处理的范围外问题。\n"
      "- notes：风险与未验证的部分。\n"
      "\n\n【预注入代码结构上下文】（Tree-sitter 符号索引，约 12 tokens，耗时 3 ms）\nsrc/ui/a.ts: f()\n";
  // clang-format on
  EXPECT_EQ(implementer_brief(r, "/w/t", pack), want);
  EXPECT_EQ(review_summary(r.request, std::nullopt),
            "  加一个按钮\n并写测试  \n允许路径：src/ui/, README.md\n验收命令：[[\"npm\", \"run\", \"test\"], "
            "[\"sh\", \"-c\", \"echo \\\"a\\\\b\\\"\"]]\n验收条目：\n-  按钮可见 \n- 测试通过");
}

TEST(DeliveryBrief, EdgeCases) {
  Record r;
  // With no acceptance items given, the first non-blank line serves as the only one, without its
  // indentation.
  r.request.goal = "\n   第一行有缩进\n第二行";
  const std::string plain = implementer_brief(r, "/w", {});
  // One item from the goal; no commands: the heading, then the discipline.
  EXPECT_NE(plain.find("【验收条目】（交付报告须逐条对照）\n1. 第一行有缩进\n\n"), std::string::npos) << plain;
  EXPECT_NE(plain.find("你可以先自行运行同样的命令）\n\n【工作纪律】"), std::string::npos);
  EXPECT_EQ(plain.find("【返工反馈】"), std::string::npos);
  EXPECT_EQ(plain.find("【预注入代码结构上下文】"), std::string::npos);
  EXPECT_EQ(plain.find("【前置任务交接】"), std::string::npos);
  r.request.goal.clear();
  // An empty goal offers no line to take an item from, so the heading is left out as well.
  EXPECT_EQ(implementer_brief(r, "/w", {}).find("【验收条目】"), std::string::npos);

  // Feedback made only of white space counts as none.
  r.feedback = " \n\t ";
  EXPECT_EQ(implementer_brief(r, "/w", {}).find("【返工反馈】"), std::string::npos);
  // Of 9000 characters the last 8000 are kept. The 1000 cut from the front are exactly the "a"s,
  // so a cut in the wrong place would show.
  r.feedback = std::string(1000, 'a') + std::string(8000, 'b');
  EXPECT_NE(
      implementer_brief(r, "/w", {}).find("\n【返工反馈】\n（前 1000 个字符已省略）\n" + std::string(8000, 'b') + "\n"),
      std::string::npos);

  // A group node: the note only with dependencies.
  r.feedback.clear();
  r.dag = Step{{}, false, "tree1", "", ""};
  EXPECT_EQ(implementer_brief(r, "/w", {}).find("【前置任务交接】"), std::string::npos);
  // Empty lists leave the headings for the paths and the commands in place, while the part for the
  // acceptance items is dropped.
  EXPECT_EQ(review_summary(r.request, std::string()), "\n允许路径：\n验收命令：[]");
  // The dependency is the only change from the check above, so it alone brings in the note with
  // the input tree.
  r.dag->dependencies = {0};
  EXPECT_TRUE(implementer_brief(r, "/w", {})
                  .ends_with("\n【前置任务交接】暂存区包含已审核的前置改动，输入树为 "
                             "tree1。请保留暂存区，以该树为基准核对本次增量及未跟踪文件，只在本任务允许范围内工作。"));

  // Repair requests.
  EXPECT_EQ(report_gaps_request({"a", "b"}), "交付报告显示以下验收条目没有落实，请补齐并给出证据：\n- a\n- b");
  EXPECT_EQ(acceptance_failed_request("x"), "验收失败，修复下列问题，保持批准范围：\nx");
  engineering::Finding blocking{engineering::Severity::Blocking, "t", "e", "src/a", 3, "q"};
  // The advisory finding is passed first and still must not appear: only blocking ones go into the
  // request.
  engineering::Finding advisory{engineering::Severity::Advisory, "t2", "e2", "src/b", 4, "q2"};
  EXPECT_EQ(blocking_findings_request({advisory, blocking}),
            "请只修复以下已核对引用的阻断问题：\n[\n  {\n    \"severity\": \"blocking\",\n    \"title\": \"t\",\n"
            "    \"explanation\": \"e\",\n    \"path\": \"src/a\",\n    \"line\": 3,\n    \"quote\": \"q\"\n  }\n]");
}

}  // namespace
}  // namespace kovra::delivery
