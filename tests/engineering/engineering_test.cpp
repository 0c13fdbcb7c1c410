// Engineering mode in a temporary repository: the content version, the
// acceptance checks, the reviews and their validation, the hook gate, the
// commands, the loop's stale-result pass and the handoff.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "engineering/checks.hpp"
#include "engineering/codex_review.hpp"
#include "engineering/delivery.hpp"
#include "engineering/memory.hpp"
#include "engineering/state.hpp"
#include "git/git_repo.hpp"
#include "support/fake_tool.hpp"

namespace kovra::engineering {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each test gets its own repository with two commits, its own runtime folder and its own set of
// fake programs, so nothing carries over between tests. Other fixtures here derive from this one
// and rely on its SetUp having run first.
class Eng : public test::GitTest {
 protected:
  void SetUp() override {
    test::adopt_orphans();
    // The canonical path matters because later tests compare root.string() with the folder or
    // argument a child process reported; a link inside the temporary path would make equal folders
    // look different. The blanks around "three" are deliberate: the quote tests depend on them.
    root = fs::canonical(repo_with_commit(tmp / "repo", "src/a.ts", "one\ntwo\n  three  \n"));
    // Committed so that every test starts from a clean tree with one ignore rule. The version,
    // file list and quote tests each create a .log file to show that ignored files are left out.
    test::write_file(root / ".gitignore", "*.log\n");
    commit_all(root, "ignore");
  }
  // On failure this records the error and returns an empty string, so a caller comparing two
  // versions still gets a failed test even if both calls went wrong and the two empty strings
  // compare equal.
  std::string version() {
    auto v = delivery::worktree_version(root);
    EXPECT_TRUE(v) << (v ? "" : v.error());
    return v ? *v : "";
  }
  CheckJob commands_job(std::vector<std::vector<std::string>> commands) {
    CheckJob j;
    j.worktree = root;
    j.commands = std::move(commands);
    j.poll = std::chrono::milliseconds(10);
    return j;
  }
  // If the kovra folder was never created, the iterator sets ec and the loop body does not run, so
  // an empty result means "nothing left behind" whether the folder is missing or was emptied.
  std::vector<fs::path> run_dirs() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(runtime / "kovra", ec), end; !ec && it != end; it.increment(ec))
      out.push_back(it->path());
    return out;
  }

  fs::path root;
  // Must stay above runtime_env: members are initialised in declaration order, and the variable
  // takes its value from this folder's path.
  test::TempDir runtime;
  test::ScopedEnv runtime_env{"XDG_RUNTIME_DIR", runtime.path().string()};
  test::FakeTools tools;
};

// --- the content version ----------------------------------------------------------------

TEST_F(Eng, ContentVersionChangesExactlyWithContent) {
  struct Case {
    const char* what;
    std::function<void()> change;
    bool changes;
  };
  // The rows build on each other in one repository, so their order matters. "link retargeted"
  // removes the link made by the row before it, and "staged, file unchanged" needs the edit made
  // by "edited file", since adding an unmodified file would leave the index as it was.
  const std::vector<Case> cases = {
      {"nothing", [] {}, false},
      {"same bytes rewritten", [&] { test::write_file(root / "src/a.ts", "one\ntwo\n  three  \n"); }, false},
      {"ignored file", [&] { test::write_file(root / "x.log", "log"); }, false},
      {"edited file", [&] { test::write_file(root / "src/a.ts", "one\n"); }, true},
      {"staged, file unchanged",
       [&] {
         // The bytes on disk stay the same and only the index moves, yet the version must differ.
         // The "commit" row makes a similar point: no file is edited, but the version changes.
         git(root, {"add", "src/a.ts"});
       },
       true},
      {"untracked file", [&] { test::write_file(root / "new.txt", "n"); }, true},
      {"deleted folder", [&] { fs::remove_all(root / "src"); }, true},
      {"link", [&] { fs::create_directory_symlink("/tmp", root / "ln"); }, true},
      {"link retargeted",
       [&] {
         // Old and new targets are both existing folders outside the repository, so the link's own
         // target text has to count towards the version.
         fs::remove(root / "ln");
         fs::create_directory_symlink("/usr", root / "ln");
       },
       true},
      {"commit", [&] { commit_all(root, "all"); }, true},
  };
  for (const auto& c : cases) {
    // Taken anew for each row, so a row is judged only by its own change and not by those before
    // it.
    const std::string before = version();
    c.change();
    EXPECT_EQ(version() != before, c.changes) << c.what;
  }
  // The tree now holds a deleted folder, an untracked file that was committed and a link; the
  // version keeps its fixed length of 40 characters. The empty string of a failed version() would
  // not pass.
  EXPECT_EQ(version().size(), 40u);
}

// Three refusals: a folder inside the worktree that is not its root, a worktree holding another
// repository, and a repository made without the helper that adds a commit. For the last, only the
// prefix is compared and the text after the colon is left open.
TEST_F(Eng, ContentVersionRefusals) {
  fs::create_directories(root / "sub");
  test::write_file(root / "sub/f", "f");
  EXPECT_EQ(delivery::worktree_version(root / "sub").error(), "验收与评审须在 Git Worktree 根目录执行");
  init_repo(root / "nested");
  test::write_file(root / "nested/x", "x");
  EXPECT_EQ(delivery::worktree_version(root).error(), "版本检查仅支持普通文件，内容总量上限为 256 MiB");
  const fs::path empty = init_repo(tmp / "empty");
  EXPECT_TRUE(delivery::worktree_version(empty).error().starts_with("Git 无法读取工作树："));
}

TEST_F(Eng, GoldenFileList) {
  test::write_file(root / "b c.txt", "u");
  test::write_file(root / "z.log", "ignored");
  fs::create_directories(root / "d");
  test::write_file(root / "d/e", "e");
  // The deleted file is still expected in the list because it is tracked. The list is thus tracked
  // plus untracked files without ignored ones: z.log is missing, "b c.txt" appears without
  // quoting, and d/e is listed as a file instead of its folder.
  fs::remove(root / "src/a.ts");
  auto files = delivery::list_worktree_files(root);
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, (std::set<std::string>{".gitignore", "b c.txt", "d/e", "src/a.ts"}));
}

// The limit counts characters and the end of the text is what survives. "字" takes three bytes in
// UTF-8, so "字字字" is nine bytes and still fits a limit of 3. With four of them one is dropped, and
// the notice line is put in front without counting towards the limit.
TEST(ClipText, CharactersNotBytes) {
  EXPECT_EQ(delivery::clip_text("ab", 2), "ab");
  EXPECT_EQ(delivery::clip_text("abc", 2), "（前 1 个字符已省略）\nbc");
  EXPECT_EQ(delivery::clip_text("字字字", 3), "字字字");
  EXPECT_EQ(delivery::clip_text("字字字字", 3), "（前 1 个字符已省略）\n字字字");
}

// --- acceptance checks ----------------------------------------------------------------------

TEST_F(Eng, AcceptanceChecks) {
  auto ok = tools.install(
      "ok", {{"stdout", "fine"},
             {"recordEnv", json::array({"KOVRA_X", "GEMINI_API_KEY", "HOME", "CARGO_BUILD_JOBS", "GW"})}});
  auto bad = tools.install("bad", {{"stdout", "out-tail\n"}, {"stderr", "err-tail\n"}, {"exitCode", 3}});
  // These three are set in the test's own process, so a child would inherit them unless the check
  // job removed them.
  test::ScopedEnv secret{"KOVRA_X", "1"};
  test::ScopedEnv key{"GEMINI_API_KEY", "k"};
  test::ScopedEnv gw{"GW", "gw-token"};
  const std::string label_ok = json({ok.string()}).dump(), label_bad = json({bad.string(), "x"}).dump();

  // GW has an ordinary name, but its value equals the gateway token set in the settings below. The
  // command must see neither it nor the KOVRA_ and API key variables.
  CheckJob passing = commands_job({{ok.string()}, {ok.string()}});
  passing.settings = agy_headless::RunSettings{};
  passing.settings->gateway = agy_headless::GatewaySettings{"", "", "gw-token"};
  auto passed = checks::run_check_job(passing);
  ASSERT_TRUE(passed) << passed.error();
  EXPECT_EQ(passed->status, "passed");
  // A passing job gives one line per command: the argument list as JSON, an arrow and the exit
  // code.
  EXPECT_EQ(passed->detail, label_ok + " → 0\n" + label_ok + " → 0");
  EXPECT_EQ(passed->revision, version());
  const json env = tools.records("ok").at(0)["env"];
  EXPECT_EQ(env, json({{"KOVRA_X", nullptr},
                       {"GEMINI_API_KEY", nullptr},
                       {"HOME", (tmp / "home").string()},
                       {"CARGO_BUILD_JOBS", nullptr},
                       {"GW", nullptr}}));
  EXPECT_EQ(tools.records("ok").at(0)["cwd"], root.string());

  // CARGO_BUILD_JOBS was null in the run above; with limit_build_jobs set the command receives
  // "2". back() picks this latest run, since the records of "ok" pile up over the whole test.
  CheckJob delivery_job = commands_job({{ok.string()}});
  delivery_job.limit_build_jobs = true;
  ASSERT_TRUE(checks::run_check_job(delivery_job));
  EXPECT_EQ(tools.records("ok").back()["env"]["CARGO_BUILD_JOBS"], "2");

  auto failed = checks::run_check_job(commands_job({{ok.string()}, {ok.string()}, {bad.string(), "x"}, {ok.string()}}));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, "failed");
  // Four commands were given but only three codes come back: the job stops at the first non-zero
  // exit, so the last "ok" is not run. The detail then covers the failing command alone, with
  // stderr ahead of stdout, and there is no revision because nothing was accepted.
  EXPECT_EQ(failed->exit_codes, (std::vector<std::optional<int32_t>>{0, 0, 3}));
  EXPECT_EQ(failed->detail, label_bad + " → 3\nerr-tail\nout-tail");
  EXPECT_FALSE(failed->revision);

  CheckJob canceled = commands_job({{ok.string()}});
  // Set before the job starts. The unchanged record count below shows that no command was
  // launched, not merely that its result was thrown away.
  canceled.cancel->store(true);
  const auto runs = tools.records("ok").size();
  auto stopped = checks::run_check_job(canceled);
  EXPECT_EQ(stopped->status, "canceled");
  EXPECT_EQ(stopped->detail, "验收已取消");
  EXPECT_EQ(tools.records("ok").size(), runs);

  // A program that cannot be started is an error of the job, not a result with status "failed";
  // the error still names the command first.
  auto missing = checks::run_check_job(commands_job({{"no-such-program-here"}}));
  EXPECT_TRUE(missing.error().starts_with("[\"no-such-program-here\"]\n启动进程失败：")) << missing.error();

  // A command that edits the worktree.
  auto editor = tools.install("edit", {{"writeFile", {{"after", "--into"}, {"content", "changed"}}}});
  // The fake writes to the path following --into and so changes a tracked file. The job compares
  // the content before and after its commands, which makes the result stale instead of passed.
  auto stale = checks::run_check_job(commands_job({{editor.string(), "--into", (root / "src/a.ts").string()}}));
  EXPECT_EQ(stale->status, "stale");
  EXPECT_EQ(stale->detail, "检查期间 Worktree 内容发生变化，需重跑验收");
  // Holds after every outcome above: passed, failed, canceled, failed to start and stale.
  EXPECT_TRUE(run_dirs().empty());
}

// A bare program name is looked up only in the absolute PATH entries.
TEST_F(Eng, BareProgramsComeFromAbsolutePathEntries) {
  fs::create_directories(root / "rel");
  fs::copy_file(test::fake_tool_path(), root / "rel" / "tool");
  test::write_file(root / "rel" / "tool.fake.json", "{}");
  commit_all(root, "tool");
  // The relative entry comes first. The worktree has a working program at rel/tool, so a lookup
  // that resolved "rel" against the worktree would find it and the first check would pass instead
  // of failing to start.
  test::ScopedEnv path{"PATH", "rel:" + tools.bin_dir().string() + ":" + std::string(std::getenv("PATH"))};
  auto out = checks::run_check_job(commands_job({{"tool"}}));
  EXPECT_TRUE(out.error().find("启动进程失败：") != std::string::npos) << out.error();
  // A name containing a slash skips the PATH lookup and is taken relative to the worktree, so the
  // same program now runs.
  auto given = checks::run_check_job(commands_job({{"./rel/tool"}}));
  ASSERT_TRUE(given) << given.error();
  EXPECT_EQ(given->status, "passed");
}

// --- review validation --------------------------------------------------------------------

json finding(std::string path, uint64_t line, std::string quote, std::string severity = "advisory") {
  // Advisory is the default severity, so rows that expect a blocking count above zero have to ask
  // for it.
  return {{"severity", severity}, {"title", "t"}, {"explanation", "e"},
          {"path", path},         {"line", line}, {"quote", quote}};
}

TEST_F(Eng, ReviewValidation) {
  // Quotes are compared line by line without the line ending: "a\nb" matches these bytes, while
  // "a\r" does not, because the carriage return belongs to the ending and not to the line.
  test::write_file(root / "crlf.txt", "a\r\nb\r\n");
  // The file exists and its first line is "one", so the row citing it can only be refused because
  // the file is ignored.
  test::write_file(root / "x.log", "one\n");
  struct Case {
    // Either an object with summary and findings or a two-element array in that order. Unknown
    // fields, unknown severities and a wrong array length are format errors, reported before any
    // path is looked at.
    json report;
    std::string want;  // the detail, or the failure text
  };
  const std::vector<Case> cases = {
      {{{"summary", "s "}, {"findings", json::array()}},
       "s \n阻断 0 项，建议 0 项。引文已逐行核对，严重性与结论由评审判断。"},
      {{{"summary", "s"},
        {"findings", {finding("src/a.ts", 2, "two\n  three  ", "blocking"), finding("src\\a.ts", 1, "one")}}},
       "s\n阻断 1 项，建议 1 项。引文已逐行核对，严重性与结论由评审判断。"},
      {{{"summary", "s"}, {"findings", {finding("crlf.txt", 1, "a\nb")}}},
       "s\n阻断 0 项，建议 1 项。引文已逐行核对，严重性与结论由评审判断。"},
      {{{"summary", "  "}, {"findings", json::array()}}, "评审报告缺少摘要或发现数量超过 50 项"},
      {{{"summary", "s"}, {"findings", json::array()}, {"extra", 1}},
       "评审报告格式无效：unknown field `extra`, expected `summary` or `findings`"},
      {{{"summary", "s"}, {"findings", {finding("src/a.ts", 0, "one")}}}, "无效评审引用 src/a.ts:0"},
      {{{"summary", "s"}, {"findings", {finding("SRC/a.ts", 1, "one")}}}, "无效评审引用 SRC/a.ts:1"},
      {{{"summary", "s"}, {"findings", {finding("x.log", 1, "one")}}}, "无效评审引用 x.log:1"},
      {{{"summary", "s"}, {"findings", {finding("src", 1, "one")}}}, "无效评审引用 src:1"},
      {{{"summary", "s"}, {"findings", {finding("src/a.ts", 3, "  three")}}}, "评审引文与当前内容不符 src/a.ts:3"},
      {{{"summary", "s"}, {"findings", {finding("src/a.ts", 3, "  three  \n")}}}, "评审引文与当前内容不符 src/a.ts:3"},
      {{{"summary", "s"}, {"findings", {finding("crlf.txt", 1, "a\r")}}}, "评审引文与当前内容不符 crlf.txt:1"},
      {{{"summary", "s"}, {"findings", {finding("src/a.ts", 1, std::string(8193, 'q'))}}}, "无效评审引用 src/a.ts:1"},
      {{{"summary", "s"}, {"findings", {finding("../out", 1, "one")}}}, "无效评审路径 ../out：路径包含跳转或无效前缀"},
      {{{"summary", "s"}, {"findings", {finding("src/a.ts", 1, "one", "minor")}}},
       "评审报告格式无效：unknown variant `minor`, expected `blocking` or `advisory`"},
      {{{"summary", "s"},
        {"findings", {finding("src/a.ts", 1, "one"), finding("src/a.ts", 2, "two"), finding("src/a.ts", 2, "one")}}},
       "评审引文与当前内容不符 src/a.ts:2"},
      {json::array({"s", json::array()}), "s\n阻断 0 项，建议 0 项。引文已逐行核对，严重性与结论由评审判断。"},
      {json::array({"s"}), "评审报告格式无效：invalid length 1, expected struct Review with 2 elements"},
  };
  for (const auto& c : cases) {
    auto r = codex_review::validate_review(root, c.report);
    EXPECT_EQ(r ? r->detail : r.error(), c.want) << c.report.dump();
  }
  // Identical findings are not merged: the fifty copies count as fifty and pass, and the
  // fifty-first is refused. That refusal shares its text with the one for a blank summary.
  json fifty = json::array();
  for (int i = 0; i < 50; ++i) fifty.push_back(finding("src/a.ts", 1, "one"));
  EXPECT_TRUE(codex_review::validate_review(root, {{"summary", "s"}, {"findings", fifty}}));
  fifty.push_back(finding("src/a.ts", 1, "one"));
  EXPECT_EQ(codex_review::validate_review(root, {{"summary", "s"}, {"findings", fifty}}).error(),
            "评审报告缺少摘要或发现数量超过 50 项");
}

// --- reviews by each engine --------------------------------------------------------------

class Reviews : public Eng {
 protected:
  // expected_version is read when the job is built, so a test that edits the tree afterwards needs
  // a new job. Without exe the engine's path stays unset and the default engine is found through
  // settings.agy_program instead.
  CheckJob review_job(ReviewEngine engine, fs::path exe = {}) {
    CheckJob j;
    j.worktree = root;
    j.review = true;
    j.review_engine = engine;
    if (!exe.empty()) j.engine_executable = exe;
    j.review_material = "计划";
    j.expected_version = version();
    j.poll = j.review_poll = std::chrono::milliseconds(10);
    agy_headless::RunSettings s;
    s.agy_program = tools.bin_dir() / "agy";
    s.poll = std::chrono::milliseconds(10);
    j.settings = s;
    return j;
  }
  // The path and line are always valid, so only the quote decides whether the report is accepted:
  // the first line of src/a.ts is "one".
  static json report(std::string quote) {
    return {{"summary", "ok"}, {"findings", {finding("src/a.ts", 1, quote, "blocking")}}};
  }
};

TEST_F(Reviews, EachEngineWithGoodAndBadQuotes) {
  // Each pass reinstalls the three fakes with the same report in the form its engine uses: codex
  // writes it to the file named after -o, claude prints it under structured_output, and agy prints
  // it there together with a status.
  for (const auto& [quote, good] : {std::pair{"one", true}, std::pair{"uno", false}}) {
    const std::string body = report(quote).dump();
    auto codex = tools.install("codex", {{"writeFile", {{"after", "-o"}, {"content", body}}}});
    auto claude = tools.install("claude", {{"stdout", json({{"structured_output", report(quote)}}).dump()}});
    tools.install("agy", {{"stdout", json({{"status", "SUCCESS"}, {"structured_output", report(quote)}}).dump()}});
    for (auto [engine, exe] : {std::pair{ReviewEngine::Codex, codex}, std::pair{ReviewEngine::Claude, claude},
                               std::pair{ReviewEngine::Default, fs::path()}}) {
      auto r = checks::run_check_job(review_job(engine, exe));
      if (good) {
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->status, "completed");
        EXPECT_EQ(r->revision, version());
        // The finding is blocking, yet the status is "completed": the status says that the review
        // ran and its quotes held, not that the change may go on.
        EXPECT_EQ(r->findings.size(), 1u);
      } else {
        // If a bad quote were accepted, this would compare the status with the expected error and
        // fail with a readable message.
        EXPECT_EQ(r ? r->status : r.error(), "评审引文与当前内容不符 src/a.ts:1");
      }
    }
  }
  // What each engine was given.
  const json codex = tools.records("codex").at(0);
  // Only the first nine arguments and the last one are pinned, so options in between may change.
  // The closing "-" goes with the prompt arriving on stdin, which is checked next for the
  // instructions and for the plan text given as review material.
  EXPECT_EQ(std::vector<std::string>(codex["args"].begin(), codex["args"].begin() + 9),
            (std::vector<std::string>{"exec", "--sandbox", "read-only", "--ephemeral", "--color", "never",
                                      "--skip-git-repo-check", "-C", root.string()}));
  EXPECT_EQ(codex["args"].back(), "-");
  EXPECT_TRUE(codex["stdin"].get<std::string>().find("阻断级仅用于可触发的") != std::string::npos);
  EXPECT_TRUE(codex["stdin"].get<std::string>().find("已批准计划（评审资料）\n计划\n") != std::string::npos);
  EXPECT_EQ(tools.records("claude").at(0)["args"][7], "plan");
  const json agy = tools.records("agy").at(0);
  // agy runs in a separate folder named "context" and not in the worktree, which it is given as
  // its last argument.
  EXPECT_EQ(fs::path(agy["cwd"].get<std::string>()).filename(), "context");
  EXPECT_EQ(agy["args"].back(), root.string());
  EXPECT_TRUE(run_dirs().empty());
}

TEST_F(Reviews, StaleMissingSettingsAndCancel) {
  CheckJob j = review_job(ReviewEngine::Default);
  // No agy fake is installed in this test, so the stale answer can only come from comparing
  // versions before an engine is started.
  j.expected_version = "old";
  auto stale = checks::run_check_job(j);
  EXPECT_EQ(stale->status, "stale");
  EXPECT_EQ(stale->detail, "当前版本与已验收版本不同，请重跑 VERIFY");
  j = review_job(ReviewEngine::Default);
  j.settings.reset();
  EXPECT_EQ(checks::run_check_job(j).error(), "评审缺少 agy 运行环境");

  // The fake sleeps for a minute, so a test that ends quickly shows that canceling stopped the
  // running process. The thread sets the flag only once the fake has recorded its start; set
  // earlier, the flag would test the cancel-before-start path instead.
  auto slow = tools.install("codex", {{"sleepMs", 60000}});
  j = review_job(ReviewEngine::Codex, slow);
  std::thread setter([&] {
    while (tools.records("codex").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    j.cancel->store(true);
  });
  auto canceled = checks::run_check_job(j);
  // Joined before the first ASSERT, because a failing ASSERT returns from the test, and destroying
  // a thread that was not joined ends the whole program.
  setter.join();
  ASSERT_TRUE(canceled);
  EXPECT_EQ(canceled->status, "canceled");
  EXPECT_EQ(canceled->detail, "评审已取消");

  j = review_job(ReviewEngine::Codex, slow);
  // The blank makes the model name invalid. This error and the exit code error below carry the
  // same prefix naming the engine's review, followed by the specific cause.
  j.review_model = "a b";
  EXPECT_EQ(checks::run_check_job(j).error(), "Codex 独立只读评审失败：审核模型名称无效");
  auto quits = tools.install("codex", {{"exitCode", 3}});
  EXPECT_EQ(checks::run_check_job(review_job(ReviewEngine::Codex, quits)).error(),
            "Codex 独立只读评审失败：Codex 评审退出码 3");
}

// --- the gate, the commands, the loop and the handoff -------------------------------------

class Batch : public Eng {
 protected:
  void SetUp() override {
    Eng::SetUp();
    // The callbacks are installed before the tab is registered, so whatever registering emits is
    // recorded as well. No spawn service is set here, and the tests read a check's result right
    // after engineering_run returns.
    e.services.emit = [this](std::string_view event, const json& payload) {
      emitted.push_back(payload);
      EXPECT_EQ(event, "engineering-state");
    };
    e.services.submit_candidates = [this](const std::string&, const std::string& batch, const std::string& v,
                                          const std::string& r,
                                          bool) { candidates.push_back(batch + ":" + v + ":" + r); };
    register_tab(e, "t1", root, "tok");
  }
  // Fills in the conversation and the folder only when the event lacks them, so a test can send a
  // foreign value for either one and keep the rest valid.
  GateOutcome hook(const std::string& name, json event, const std::string& token = "tok") {
    if (!event.contains("conversationId")) event["conversationId"] = "c1";
    if (!event.contains("cwd")) event["cwd"] = root.string();
    return engineering_hook_gate(e, "t1", token, name, event);
  }
  // The id links the hook before a write with the one after it. An empty target or id gives the
  // malformed events that the gate has to refuse.
  static json write(std::string target, std::string id = "w1", std::string tool = "write_file") {
    return {{"toolCall", {{"name", tool}, {"id", id}, {"args", {{"TargetFile", target}}}}}};
  }
  std::string begin_and_approve(std::vector<std::string> paths = {"src/"}) {
    EXPECT_TRUE(engineering_begin(e, "t1", EngineeringMode::ENG));
    // The hook has to come before the approval, which is refused until the tab has seen one. The
    // batch id is read after it, because a session start can replace the batch.
    hook("SessionStart", json::object());
    const std::string id = (*state_view(e, "t1"))["batchId"];
    auto ok = engineering_approve(e, "t1", id, "plan", paths, {{tools.install("ok", {}).string()}});
    EXPECT_TRUE(ok) << (ok ? "" : ok.error());
    return id;
  }
  json view() { return *state_view(e, "t1"); }

  Engineering e;
  std::vector<json> emitted;
  std::vector<std::string> candidates;
};

// A mode is read from a plain string or from an object with the name as its only key and null as
// its value. VERIFY shows up as a mode in the view, but only engineering_run leads there, so it is
// refused as an argument.
TEST(Mode, ReadAsArgument) {
  EXPECT_EQ(*kovra::json::read_text<EngineeringMode>("\"ENG\""), EngineeringMode::ENG);
  EXPECT_EQ(*kovra::json::read_text<EngineeringMode>("{\"LITE\":null}"), EngineeringMode::LITE);
  EXPECT_EQ(kovra::json::read_text<EngineeringMode>("\"VERIFY\"").error(),
            "unknown variant `VERIFY`, expected `ENG` or `LITE`");
}

TEST_F(Batch, ViewOfATabWithoutBatch) {
  const json v = view();
  EXPECT_EQ(v["batchId"], nullptr);
  EXPECT_EQ(v["mode"], "");
  EXPECT_EQ(v["approvalMode"], nullptr);
  // Without a batch the result is an empty object of the usual shape, not null, so a reader can
  // use its fields without checking first.
  EXPECT_EQ(v["verification"],
            json({{"status", ""}, {"detail", ""}, {"findings", json::array()}, {"revision", nullptr}}));
  EXPECT_EQ(emitted.back()["tabId"], "t1");
  EXPECT_FALSE(state_view(e, "other"));
  // Emitting for an unknown tab still sends an event, with a null snapshot. Next, an outdated
  // token must not remove the tab, and an empty one must not find it.
  emit_state(e, "other");
  EXPECT_EQ(emitted.back()["snapshot"], nullptr);
  EXPECT_FALSE(forget_tab(e, "t1", std::string("old-token")));
  EXPECT_FALSE(find_tab_by_token(e, "t1", ""));
  EXPECT_EQ(find_tab_by_token(e, "t1", "tok"), root);
}

TEST_F(Batch, GateHookTable) {
  // A wrong token changes nothing; the first right one sets hookSeen.
  EXPECT_FALSE(hook("PreToolUse", write("src/a.ts"), "bad").changed);
  EXPECT_FALSE(view()["hookSeen"]);
  EXPECT_FALSE(hook("PreToolUse", write("src/a.ts")).decision);  // no batch: no decision
  EXPECT_TRUE(view()["hookSeen"]);
  ASSERT_TRUE(engineering_begin(e, "t1", EngineeringMode::LITE));
  const std::string id = view()["batchId"];
  struct Case {
    json event;
    std::string reason;  // empty: let through
  };
  // An empty string stands for "let through", which lets allowed and refused rows share one
  // comparison.
  auto deny_of = [&](json event) {
    auto out = hook("PreToolUse", std::move(event));
    return out.decision ? (*out.decision)["reason"].get<std::string>() : std::string();
  };
  EXPECT_EQ(deny_of(write("src/a.ts")), "请先在工程模式审批本批次");
  ASSERT_TRUE(engineering_approve(e, "t1", id, "plan", {"src/a.ts", "lib/"}, {{"true"}}));
  json outside = write("src/a.ts");
  outside["cwd"] = (tmp / "elsewhere").string();
  json no_target = write("");
  json no_id = write("src/a.ts", "");
  // "src/a.ts" was approved as a file and matches exactly, so src/a.tsx is outside although it
  // begins the same way; "lib/" covers everything below it. The allowed rows come last and leave
  // w1, w2 and w3 open, which the refusals after the loop depend on.
  const std::vector<Case> cases = {
      {outside, "无法确认 Hook 的会话或工作目录"},
      {no_target, "无法解析此写入工具的 TargetFile"},
      {no_id, "写入 Hook 缺少调用 ID"},
      {write("../escape.ts"), "写入路径越界或无法安全定位"},
      {write("src/a.tsx"), "目标文件超出已批准范围"},
      {write("src/a.ts", "w1"), ""},
      {write("lib/x/y.ts", "w2", "edit_file"), ""},
      {write((root / "lib/z.ts").string(), "w3"), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deny_of(c.event), c.reason) << c.event.dump();
    // writeDenied reflects the latest write only: the first allowed row clears it again.
    EXPECT_EQ(view()["writeDenied"], !c.reason.empty());
    if (!c.reason.empty()) {
      EXPECT_EQ(view()["notice"], c.reason);
    }
  }
  EXPECT_FALSE(hook("PreToolUse", {{"toolCall", {{"name", "run_command"}}}}).decision);
  // A write between its two hooks holds begin and run.
  EXPECT_EQ(engineering_begin(e, "t1", EngineeringMode::ENG).error(), "请等待当前写入或检查结束");
  EXPECT_EQ(engineering_run(e, "t1", id, false).error(), "请等待当前写入或检查结束");
  hook("PostToolUse", write("src/a.ts", "w1"));
  hook("PostToolUse", write("src/a.ts", "w3"));
  hook("PostToolUse", write("lib/x/y.ts", "w2", "edit_file"));
  json failed_write = write("src/a.ts", "w9");
  // w9 was never announced by a hook before the write, yet its reported failure still reaches the
  // notice.
  failed_write["error"] = "disk full";
  hook("PostToolUse", failed_write);
  EXPECT_EQ(view()["notice"], "写入工具报告失败，请检查 agy 输出");

  // The continuation once; Stop steps.
  const json stop = {
      {"terminationReason", "NO_TOOL_CALL"}, {"fullyIdle", true}, {"executionNum", 0}, {"continuationActive", false}};
  auto first = hook("Stop", stop);
  ASSERT_TRUE(first.decision);
  EXPECT_EQ((*first.decision)["decision"], "continue");
  EXPECT_EQ(view()["notice"], "已提醒收尾，等待编排者运行 VERIFY");
  // The same event a second time gets no decision: a batch is continued once, otherwise agy could
  // be sent back to work without end.
  EXPECT_FALSE(hook("Stop", stop).decision);
  EXPECT_TRUE(hook("Stop", {{"terminationReason", "USER_CANCELED"}}).changed);
  EXPECT_EQ(view()["notice"], "agy 已取消，本轮不会续跑");

  // VERIFY refuses writes; a new conversation replaces the batch in the same mode.
  ASSERT_TRUE(engineering_run(e, "t1", id, false));
  EXPECT_EQ(deny_of(write("src/a.ts", "w5")), "VERIFY 阶段暂停受支持的源码写入，请先恢复实施");
  EXPECT_FALSE(hook("PreToolUse", {{"toolCall", {{"name", "run_command"}}}}).decision);
  // Differs from the "c1" that hook() fills in. The mode carries over to the new batch but the
  // approval does not, so writes have to be approved again.
  hook("SessionStart", {{"conversationId", "c2"}});
  EXPECT_NE(view()["batchId"], id);
  EXPECT_EQ(view()["approvalMode"], "LITE");
  EXPECT_FALSE(view()["approved"]);
}

TEST_F(Batch, ContinuationNeedsTheExactStop) {
  begin_and_approve();
  // Each row differs from the accepted stop in one field: a later executionNum, a missing
  // continuationActive, and one that is true. A missing flag is not read as false.
  const std::vector<json> stops = {
      {{"terminationReason", "NO_TOOL_CALL"}, {"fullyIdle", true}, {"executionNum", 1}, {"continuationActive", false}},
      {{"terminationReason", "NO_TOOL_CALL"}, {"fullyIdle", true}, {"executionNum", 0}},
      {{"terminationReason", "NO_TOOL_CALL"}, {"fullyIdle", true}, {"executionNum", 0}, {"continuationActive", true}},
  };
  for (const auto& stop : stops) {
    // Leaves a write open on purpose. Begin is refused while one is pending, so its success below
    // proves that the idle stop cleared it.
    hook("PreToolUse", write("src/a.ts", "w1"));
    EXPECT_FALSE(hook("Stop", stop).decision) << stop.dump();
    EXPECT_TRUE(engineering_begin(e, "t1", EngineeringMode::ENG)) << "pending writes cleared by a fully idle stop";
    const std::string id = view()["batchId"];
    // Begin has produced a new, unapproved batch. Without this approval the next pass would have
    // its write denied, and nothing would be pending for the stop to clear.
    ASSERT_TRUE(engineering_approve(e, "t1", id, "plan", {"src/"}, {{"true"}}));
  }
}

TEST_F(Batch, ApprovalChecks) {
  ASSERT_TRUE(engineering_begin(e, "t1", EngineeringMode::ENG));
  const std::string id = view()["batchId"];
  EXPECT_EQ(engineering_approve(e, "t1", id, "p", {"src/"}, {{"true"}}).error(),
            "尚未收到此会话的 agy Hook，请检查现有 Hooks 设置");
  hook("SessionStart", json::object());
  const std::string limits = "请填写计划或任务说明、允许路径及有效的验收命令参数数组";
  const std::vector<std::string> many_paths(257, "src/");
  struct Case {
    std::string plan;
    std::vector<std::string> paths;
    std::vector<std::vector<std::string>> commands;
    std::string want;
  };
  // The oversized rows sit one past a limit that the approval further down meets exactly: 131,073
  // plan characters against 131,072, 65 arguments against 64, 4,097 characters in an argument
  // against 4,096. In the last row "new/" and "src/" are fine, but the third path refuses the
  // whole request.
  const std::vector<Case> cases = {
      {" \n ", {"src/"}, {{"true"}}, limits},
      {std::string(0x20001, 'p'), {"src/"}, {{"true"}}, limits},
      {"p", many_paths, {{"true"}}, limits},
      {"p", {"src/"}, {}, limits},
      {"p", {"src/"}, {{}}, limits},
      {"p", {"src/"}, {{"  "}}, limits},
      {"p", {"src/"}, {std::vector<std::string>(65, "a")}, limits},
      {"p", {"src/"}, {{"a", std::string(4097, 'x')}}, limits},
      {"p", {"src/"}, std::vector<std::vector<std::string>>(21, {"true"}), limits},
      {"p", {"src"}, {{"true"}}, "请用末尾斜杠区分目录范围：src"},
      {"p", {"src/a.ts/"}, {{"true"}}, "请用末尾斜杠区分目录范围：src/a.ts/"},
      {"p", {"new/", "src/", "../x"}, {{"true"}}, "路径包含跳转或无效前缀"},
  };
  // All rows use the same batch, which works only because a refusal leaves it unapproved; an
  // approval slipping through would change the error of every row after it.
  for (const auto& c : cases) EXPECT_EQ(engineering_approve(e, "t1", id, c.plan, c.paths, c.commands).error(), c.want);
  // Unacknowledged dangerous items refuse once the paths passed.
  EXPECT_EQ(engineering_approve(e, "t1", id, "p", {"src"}, {{"true"}}, {"m1"}).error(), "请用末尾斜杠区分目录范围：src");
  EXPECT_EQ(engineering_approve(e, "t1", id, "p", {"src/"}, {{"true"}}, {"m1", "m2"}).error(),
            "以下危险项需要逐项确认：m1\nm2");
  EXPECT_FALSE(view()["approved"]);
  // Paths are trimmed before they are stored. Neither new/ nor later.ts exists yet, so the
  // trailing slash alone tells a folder from a file; for existing paths it must agree with the
  // disk.
  ASSERT_TRUE(engineering_approve(e, "t1", id, std::string(0x20000, 'p'), {" new/ ", "later.ts", "src/"},
                                  {std::vector<std::string>(64, std::string(4096, 'a'))}));
  EXPECT_EQ(view()["scope"], json({"new/", "later.ts", "src/"}));
  EXPECT_EQ(view()["notice"], "本批次已批准，可以实施");
  EXPECT_EQ(engineering_approve(e, "t1", id, "p", {"src/"}, {{"true"}}).error(),
            "该批次已审批。变更批准范围时请开启新批次");
  EXPECT_EQ(engineering_approve(e, "t1", "other", "p", {"src/"}, {{"true"}}).error(), "实施批次已变化");
  // A review needs a passed verification of the current content first, so the approval alone is
  // not enough.
  EXPECT_EQ(engineering_run(e, "t1", id, true).error(), "请先在当前 Worktree 完成 VERIFY");
}

TEST_F(Batch, RunStoreStaleAndHandoff) {
  const std::string id = begin_and_approve();
  EXPECT_EQ(engineering_handoff(e, "t1", id).error(), "阶段 7 交付需要当前版本的验收与评审成果，且无阻断项");
  // A passing verification; its revision is the present version.
  ASSERT_TRUE(engineering_run(e, "t1", id, false));
  EXPECT_EQ(view()["verification"]["status"], "passed");
  EXPECT_EQ(view()["verification"]["revision"], version());
  EXPECT_EQ(view()["mode"], "VERIFY");
  EXPECT_FALSE(view()["running"]);
  // A completed review through a fake agy with one advisory finding.
  tools.install(
      "agy",
      {{"stdout", json({{"status", "SUCCESS"},
                        {"structured_output", {{"summary", "ok"}, {"findings", {finding("src/a.ts", 1, "one")}}}}})
                      .dump()}});
  // The review takes its run settings from this service at the time of the run; here they point to
  // the fake agy.
  e.services.snapshot_settings = [this] {
    agy_headless::RunSettings s;
    s.agy_program = tools.bin_dir() / "agy";
    s.poll = std::chrono::milliseconds(10);
    return s;
  };
  ASSERT_TRUE(engineering_run(e, "t1", id, true));
  EXPECT_EQ(view()["review"]["status"], "completed") << view()["review"]["detail"];
  auto handed = engineering_handoff(e, "t1", id);
  ASSERT_TRUE(handed) << handed.error();
  EXPECT_EQ((*handed)["revision"], version());
  EXPECT_EQ((*handed)["blocking"], 0);
  // A handoff uses nothing up: as long as the content and results stay the same, asking again
  // gives an equal answer.
  EXPECT_EQ(*engineering_handoff(e, "t1", id), *handed);
  EXPECT_EQ(engineering_handoff(e, "t1", "other").error(), "实施批次已变化");
  EXPECT_FALSE(candidates.empty());
  EXPECT_EQ(candidates.back(), id + ":passed:completed");

  // A file touched behind the gate: stale within one loop pass, and no handoff.
  test::write_file(root / "src/a.ts", "changed\n");
  // Both results turn stale in one pass, but only one event is sent. The second pass finds nothing
  // new to mark and stays silent, so a steady tree does not flood the listener.
  const auto before = emitted.size();
  checks::run_checks_task(e);
  EXPECT_EQ(emitted.size(), before + 1);
  EXPECT_EQ(view()["verification"]["status"], "stale");
  EXPECT_EQ(view()["review"]["status"], "stale");
  EXPECT_EQ(view()["verification"]["detail"], "工作树改动已使结果失效，请重新执行");
  EXPECT_EQ(engineering_handoff(e, "t1", id).error(), "阶段 7 交付需要当前版本的验收与评审成果，且无阻断项");
  checks::run_checks_task(e);
  EXPECT_EQ(emitted.size(), before + 1);

  // Resume leaves VERIFY; a failed command is stored as failed.
  ASSERT_TRUE(engineering_resume(e, "t1", id));
  EXPECT_EQ(view()["mode"], "ENG");
  EXPECT_EQ(view()["notice"], "已恢复本批次实施，收尾前须重跑 VERIFY");
  engineering_cancel(e, "t1");
  EXPECT_EQ(view()["notice"], "已取消本轮续跑");
}

TEST_F(Batch, CheckTaskOutcomes) {
  const std::string id = begin_and_approve();
  // A job whose cancel flag was set is stored canceled, whatever it produced.
  ASSERT_TRUE(engineering_run(e, "t1", id, false, [](CheckJob& job) { job.cancel->store(true); }));
  EXPECT_EQ(view()["verification"]["status"], "canceled");
  EXPECT_EQ(view()["verification"]["detail"], "检查已取消");
  // A program that cannot start: failed with the job's text.
  ASSERT_TRUE(engineering_run(e, "t1", id, false, [](CheckJob& job) { job.commands = {{"/nonexistent/x"}}; }));
  // run_check_job returns an error here, not a result; it is stored as a failed verification with
  // that error as its detail.
  EXPECT_EQ(view()["verification"]["status"], "failed");
  EXPECT_TRUE(view()["verification"]["detail"].get<std::string>().starts_with("[\"/nonexistent/x\"]\n启动进程失败："));
  // The batch replaced while the check runs: the result is dropped, nothing emitted.
  e.services.spawn = [this](std::function<void()> task) {
    // Registering the tab again under a new token drops its batch while the check is still waiting
    // to run. The events are counted after this, so that registering does not disturb the
    // comparison.
    register_tab(e, "t1", root, "tok2");
    const auto before = emitted.size();
    task();
    EXPECT_EQ(emitted.size(), before);
  };
  ASSERT_TRUE(engineering_run(e, "t1", id, false));
  EXPECT_EQ(view()["batchId"], nullptr);
}

TEST_F(Batch, DerivedLessons) {
  // Joins evidence and lesson into one string, so that a single comparison covers both texts and
  // their order.
  auto lessons = [&] {
    std::vector<std::string> out;
    for (const auto& l : memory::batch_lessons(e.tabs.at("t1")))
      out.push_back(l.evidence.value_or("") + " " + l.lesson);
    return out;
  };
  EXPECT_TRUE(lessons().empty());
  const std::string id = begin_and_approve({"src/", "lib/"});
  const std::string s = id.substr(0, 8);
  // The results are set directly on the batch, because a failed check with these exit codes next
  // to a stale review would be awkward to reach through real runs.
  auto& b = *e.tabs.at("t1").batch;
  b.verification = plain_result("failed", "");
  // Only the non-zero codes are named in the lesson, in their order: 0, 3, -1 becomes "3,-1".
  b.verification.exit_codes = {0, 3, -1};
  b.review = plain_result("stale", "");
  // A default Finding counts as advisory, giving one blocking and two advisory. The stale lesson
  // appears although only the review is stale, and the findings are still counted.
  b.review.findings = {Finding{.severity = Severity::Blocking}, Finding{}, Finding{}};
  EXPECT_EQ(lessons(), (std::vector<std::string>{
                           "batch:" + s + "/scope 批次 " + s +
                               " 已锁定 2 项授权路径与 1 条验收命令；后续改动须先对齐路径白名单再执行。",
                           "batch:" + s + "/verify-failed 批次 " + s +
                               " 验收失败（非零退出码 3,-1）；下次改动前先复现该失败命令并在修复后重跑整组验收。",
                           "batch:" + s + "/stale 批次 " + s +
                               " 检查期间检测到工作树变更导致证据过期；任何二次修改后必须重跑验收与复审。",
                           "batch:" + s + "/review-findings 批次 " + s +
                               " 独立评审检出阻断 1 项、建议 2 项；提交前需按精确行号逐条核对修复。"}));
  // Replacing both results also drops the old findings, so the failure lessons go away and the
  // verified one takes second place after the scope lesson.
  b.verification = plain_result("passed", "");
  b.verification.exit_codes = {0};
  b.review = plain_result("completed", "");
  EXPECT_EQ(lessons().at(1), "batch:" + s + "/verified 批次 " + s +
                                 " 已通过 1 条真实命令验收并完成独立只读评审；交付前保持先验收后评审顺序。");
  // Ids follow the position in the list, starting from 0.
  EXPECT_EQ(memory::batch_lessons(e.tabs.at("t1")).at(1).id, 1u);
}

}  // namespace
}  // namespace kovra::engineering
