// Running claimed runs: the marker scan over small trees, the outcomes a
// run records with their events and notifications, and the retry state a
// failure arranges, on a real scheduler.sqlite and a real repository.
#include "scheduler/run.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "core/text.hpp"
#include "scheduler/retry.hpp"
#include "scheduler/todo_scan.hpp"
#include "scheduler_app.hpp"

namespace kovra::scheduler {
namespace {

namespace fs = std::filesystem;

std::string scan_detail(int files, int todo, int fixme, int skipped) {
  return fmt::format("检查 {} 个源码和文档文件，TODO {} 处，FIXME {} 处，跳过 {} 项", files, todo, fixme, skipped);
}

// Runs go through the stored path: a task is stored, claimed under a key, executed by id and read
// back, so the checks see what was saved and not a value in memory.
class Runs : public test_support::SchedulerApp {
 protected:
  // Runs a new claimed run of the stored task to its end.
  ScheduledRun run_once(const ScheduledTask& t, const std::string& key) {
    const std::string id = claim(t, key);
    const Status done = scheduler_run_task(app, id);
    // EXPECT and not ASSERT, because an ASSERT returns without a value and cannot be used in a
    // function that returns a run. A run that ends as failed still gives a good Status here; its
    // outcome is in the stored record.
    EXPECT_TRUE(done) << done.error();
    return stored_run(id);
  }
  // Sets all three switches at once, so nothing carries over from the case before.
  void settings(bool done, bool attention, bool error) {
    state->with_config([&](app::Config& c) {
      c.settings.notifyOnDone = done;
      c.settings.notifyOnAttention = attention;
      c.settings.notifyOnError = error;
    });
  }
};

TEST_F(Runs, MarkerScanOverSmallTrees) {
  // Rules from outside the work folder: the project's own .gitignore and
  // info/exclude apply, the user's global excludes file does not.
  test::write_file(project / ".gitignore", "generated/\n");
  test::write_file(project / ".git" / "info" / "exclude", "excluded-here.ts\n");
  test::write_file(home_dir() / ".gitconfig",
                   fmt::format("[core]\n\texcludesFile = {}\n", (home_dir() / "gx").string()));
  test::write_file(home_dir() / "gx", "global-only.py\n");
  // Lies beside the project and holds one marker. A scan that followed a link there would show it
  // in the counts.
  const fs::path outside = tmp / "outside";
  test::write_file(outside / "o.ts", "TODO");

  std::string every_extension;
  using Files = std::map<std::string, std::string>;
  Files all_listed;
  for (const char* ext : {"c",  "h",   "ts",  "js",  "rs",  "py",  "go",  "kt",  "cs",   "rb",   "md",
                          "sh", "tsx", "jsx", "vue", "cpp", "php", "css", "ps1", "java", "html", "swift"})
    all_listed[fmt::format("f.{}", ext)] = "TODO";
  const std::string mib(1'048'576 - 4, 'a');

  struct Case {
    std::string name;
    Files files;
    std::string expected;
    // For entries that a map of names and texts cannot describe, such as pipes and links.
    std::function<void(const fs::path&)> extra = nullptr;
  };
  const std::vector<Case> cases = {
      {"empty", {}, scan_detail(0, 0, 0, 0)},
      {"markers",
       {{"a.ts", "TODOTODO todo xTODOx FIXME"}, {"b.md", "FIXMEFIXME\nfixme"}, {"c.py", "TODOFIXME"}},
       scan_detail(3, 4, 4, 0)},
      {"every listed extension", all_listed, scan_detail(22, 22, 0, 0)},
      {"other extensions pass over",
       {{"upper.TS", "TODO"}, {"README", "TODO"}, {"notes.txt", "TODO"}, {"a.ts.bak", "TODO"}, {"a.ts", "TODO"}},
       scan_detail(1, 1, 0, 0)},
      {"1 MiB is read, one byte more is skipped",
       {{"full.ts", "TODO" + mib}, {"over.ts", "TODO" + mib + "a"}},
       scan_detail(1, 1, 0, 1)},
      {"invalid UTF-8 is skipped", {{"bad.ts", "TODO \xff"}, {"good.ts", "FIXME 中文"}}, scan_detail(1, 0, 1, 1)},
      {"dropped names",
       {{"node_modules/a.ts", "TODO"},
        {"dist/a.ts", "TODO"},
        {"target/a.ts", "TODO"},
        {"vendor/a.ts", "TODO"},
        {"src/node_modules/a.ts", "TODO"},
        {"lib/dist", "TODO"},
        {"dist.ts", "TODO"},
        {"Vendor/a.ts", "TODO"}},
       scan_detail(2, 2, 0, 0)},
      {"hidden entries", {{".hidden/a.ts", "TODO"}, {".a.ts", "TODO"}, {"a/.b/c.ts", "TODO"}}, scan_detail(0, 0, 0, 0)},
      {"ignore files",
       {{".gitignore", "build/\n*.gen.ts\n"},
        {".ignore", "skip.ts\n"},
        {"build/a.ts", "TODO"},
        {"x.gen.ts", "TODO"},
        {"skip.ts", "TODO"},
        {"generated/a.ts", "TODO"},
        {"excluded-here.ts", "TODO"},
        {"kept.ts", "TODO"}},
       scan_detail(1, 1, 0, 0)},
      {"global excludes do not apply", {{"global-only.py", "FIXME"}}, scan_detail(1, 0, 1, 0)},
      {"FIFOs and device links never hold the scan",
       {{"kept.ts", "TODO"}, {"sub/b.ts", "FIXME"}},
       scan_detail(2, 1, 1, 0),
       [&](const fs::path& dir) {
         // Opening a FIFO for reading blocks until a writer comes, and none ever does. A walk that
         // opened it as an ignore file would hang the test.
         ASSERT_EQ(::mkfifo((dir / ".gitignore").c_str(), 0644), 0);
         ASSERT_EQ(::mkfifo((dir / "pipe.ts").c_str(), 0644), 0);
         // Reading /dev/zero never reaches an end, so this ignore file must not be read through
         // its link.
         fs::create_symlink("/dev/zero", dir / "sub" / ".ignore");
       }},
      {"links are not followed",
       {},
       scan_detail(0, 0, 0, 0),
       [&](const fs::path& dir) {
         fs::create_symlink(outside / "o.ts", dir / "file-link.ts");
         fs::create_directory_symlink(outside, dir / "dir-link");
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own numbered folder below the project. That keeps its files apart from
    // the others and leaves the project's own ignore rules in force over all of them.
    const fs::path dir = project / "cases" / std::to_string(n);
    fs::create_directories(dir);
    for (const auto& [rel, text] : c.files) test::write_file(dir / rel, text);
    if (c.extra) c.extra(dir);
    const ScheduledTask t = todo_task("t" + std::to_string(n), dir);
    store(t);
    // The key carries the task id, which keeps it different for each case.
    const ScheduledRun r = run_once(t, "slot:" + t.id);
    EXPECT_EQ(r.status, "succeeded") << c.name;
    EXPECT_EQ(r.detail, c.expected) << c.name;
    EXPECT_TRUE(r.finishedAt) << c.name;
    ++n;
  }
}

TEST_F(Runs, OutcomesWithTheirEventsAndNotifications) {
  fs::create_directories(project / "empty");
  struct Case {
    std::string name;
    std::function<void(ScheduledTask&)> task;  // before it is stored
    // Runs between the claim and the execution, to change what the run finds after it was claimed.
    std::function<void(ScheduledTask&)> after_claim;
    std::string status, detail;
    bool retry_arranged;
  };
  // A failure arranges a retry only while the task still exists in the version that was claimed.
  // An unknown kind or a bad folder therefore leaves retryCount at 1, and a changed or deleted
  // task gets no retry.
  const std::vector<Case> cases = {
      {"scan", nullptr, nullptr, "succeeded", scan_detail(0, 0, 0, 0), false},
      {"task changed since the claim", nullptr,
       [&](ScheduledTask& t) {
         // The claimed run keeps the version it was made with, so it no longer matches the stored
         // task.
         t.version = 2;
         store(t);
       },
       "failed", "本次执行已失效", false},
      {"unknown kind", [](ScheduledTask& t) { t.kind = "expert"; }, nullptr, "failed", "未知任务类型", true},
      {"work folder outside the project", [&](ScheduledTask& t) { t.workDir = home_dir().string(); }, nullptr, "failed",
       "内置检查仅限项目内目录，不能指定专家或交付命令", true},
      {"work folder gone", nullptr, [&](ScheduledTask&) { fs::remove(project / "empty"); }, "failed",
       "请选择可访问的绝对目录", true},
      // Runs can outlive their task only in a damaged store; the run still ends.
      {"task gone", nullptr,
       [&](ScheduledTask& t) {
         auto d = db();
         auto st = d.prepare("DELETE FROM tasks WHERE id=?").value();
         ASSERT_TRUE(st.bind(1, std::string_view(t.id)));
         ASSERT_TRUE(st.step());
       },
       "failed", "任务已删除", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Made anew each time, because one case deletes the folder after its claim.
    fs::create_directories(project / "empty");
    ScheduledTask t = todo_task("t" + std::to_string(n++), project / "empty");
    t.name = "检查 " + c.name;
    // On for every case, so that a retryCount of 0 comes from the outcome and not from retries
    // being off.
    t.retryOnFailure = true;
    if (c.task) c.task(t);
    store(t);
    const std::string id = claim(t, "slot:" + t.id);
    if (c.after_claim) c.after_claim(t);
    (void)changed();
    (void)notices();
    // Events and notices from before this point were read and dropped just above. The one of each
    // expected below comes from this call alone.
    const Status done = scheduler_run_task(app, id);
    ASSERT_TRUE(done) << c.name << ": " << done.error();
    const ScheduledRun r = stored_run(id);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.detail, c.detail) << c.name;
    EXPECT_TRUE(r.finishedAt) << c.name;
    EXPECT_EQ(changed(), 1) << c.name;
    EXPECT_EQ(notices(), std::vector<std::string>{t.name + ": " + c.detail}) << c.name;
    // That case deleted its task, so there is no row left to load.
    if (c.name != "task gone") {
      EXPECT_EQ(stored_task(t.id).retryCount, c.retry_arranged ? 1u : 0u) << c.name;
    }
  }
}

TEST_F(Runs, SettledRunsAndQuittingAreLeftAlone) {
  fs::create_directories(project / "w");
  test::write_file(project / "w" / "a.ts", "TODO");

  // Cancelled before the body ran: unchanged, no event, no notification.
  ScheduledTask t = todo_task("t1", project / "w");
  store(t);
  const std::string id = claim(t, "slot:1");
  {
    // The block limits this store handle to the cancellation; it is gone before the run is
    // executed.
    auto d = db();
    ScheduledRun r = load_run(d, id).value();
    ASSERT_TRUE(finish_run(d, r, "cancelled", "用户已取消"));
  }
  const ScheduledRun cancelled = stored_run(id);
  (void)changed();
  ASSERT_TRUE(scheduler_run_task(app, id));
  // Compares the whole record, so a rewritten finish time or detail would show as well as a
  // changed status.
  EXPECT_EQ(stored_run(id), cancelled);
  EXPECT_EQ(changed(), 0);
  EXPECT_TRUE(notices().empty());

  // The scan itself stops at once for a run no longer running, a removed
  // project and a quitting application; it times out when over its limit.
  auto d = db();
  EXPECT_EQ(scan_todo_markers(app, d, cancelled).error(), "已取消");
  const std::string running_id = claim(t, "slot:2");
  const ScheduledRun running = stored_run(running_id);
  // The same run scans normally first. The errors that follow then come from the one condition
  // each call changes.
  EXPECT_EQ(scan_todo_markers(app, d, running).value(), scan_detail(1, 1, 0, 0));
  // A negative limit is already over at the start, which gives the timeout without any waiting.
  EXPECT_EQ(scan_todo_markers(app, d, running, std::chrono::nanoseconds(-1)).error(), "项目扫描超时，请缩小工作目录");
  // A folder the walk cannot list is one skipped item.
  ScheduledRun unlisted = running;
  unlisted.workDir = (project / "missing").string();
  // The scan still succeeds with an unreadable root and reports it in the skipped count.
  EXPECT_EQ(scan_todo_markers(app, d, unlisted).value(), scan_detail(0, 0, 0, 1));
  // Kept so the projects can be put back. With them still cleared, the quitting check further down
  // would stop for the wrong reason.
  const app::Config registered = state->config_copy();
  state->with_config([](app::Config& c) { c.projects.clear(); });
  EXPECT_EQ(scan_todo_markers(app, d, running).error(), "已取消");
  state->with_config([&](app::Config& c) { c = registered; });

  // Quitting: the run stays running and nothing is sent.
  delivery::mark_quitting(*deliveries);
  EXPECT_EQ(scan_todo_markers(app, d, running).error(), "已取消");
  // Leaving the run alone counts as success here, not as an error for the caller.
  ASSERT_TRUE(scheduler_run_task(app, running_id));
  EXPECT_EQ(stored_run(running_id), running);
  EXPECT_EQ(changed(), 0);
  EXPECT_TRUE(notices().empty());
}

TEST_F(Runs, NotificationsFollowTheirSettings) {
  fs::create_directories(project / "w");
  // A failure text longer than 120 characters, of three-byte characters.
  Request long_failure;
  // Goal, scope and commands are filled in so that the coding engine is what the delivery fails
  // on.
  long_failure.goal = "检查";
  long_failure.scope = {"src/"};
  long_failure.commands = {{"git", "status"}};
  long_failure.codingEngine = std::string();
  // 80 times two characters gives 160 characters, or 480 bytes, which already exceeds the limit of
  // 120.
  for (int i = 0; i < 80; ++i) *long_failure.codingEngine += "引擎";
  const std::string failure = "不支持的编码引擎：" + *long_failure.codingEngine + "（仅支持 agy、codex 或 claude）";
  // The text before the engine name has 9 characters, so the cut keeps 111 of its 160. The last
  // pair is split after its first character, but no character is split.
  const std::string cut = core::first_chars(failure, 120);
  // Checks the expected value itself: 120 counts characters, which are 360 bytes here, and a cut
  // by bytes could end inside one of them.
  ASSERT_EQ(core::char_count(cut), 120u);
  ASSERT_TRUE(core::is_valid_utf8(cut));

  struct Case {
    std::string name;
    // The first three are the notification settings; fails selects a delivery that cannot run in
    // place of an empty scan.
    bool done, attention, error, fails;
    std::vector<std::string> expected;
  };
  // Only the switch that belongs to the outcome matters. A finished scan stays silent with
  // attention and error both on, and a failure stays silent with done and attention on.
  const std::vector<Case> cases = {
      {"done shown", true, false, false, false, {"检查: " + scan_detail(0, 0, 0, 0)}},
      {"done off", false, true, true, false, {}},
      {"failure shown, cut at 120 characters", false, false, true, true, {"检查: " + cut}},
      {"error off", true, true, false, true, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    settings(c.done, c.attention, c.error);
    ScheduledTask t = todo_task("t" + std::to_string(n++), c.fails ? project : project / "w");
    t.name = "检查";
    if (c.fails) {
      t.kind = "delivery";
      t.request = long_failure;
    }
    store(t);
    (void)notices();
    const ScheduledRun r = run_once(t, "slot:" + t.id);
    EXPECT_EQ(r.status, c.fails ? "failed" : "succeeded") << c.name;
    if (c.fails) {
      // The stored detail keeps the full text; the cut applies to the notification only.
      EXPECT_EQ(r.detail, failure) << c.name;
    }
    EXPECT_EQ(notices(), c.expected) << c.name;
  }
}

TEST_F(Runs, RetryStateOfTheTask) {
  // Three failures of one slot: two retries, 30 s and 60 s after the failure.
  ScheduledTask t = todo_task("t1");
  // An unknown kind, which makes every execution fail without further setup.
  t.kind = "expert";
  t.retryOnFailure = true;
  store(t);
  // slot is the time the run was due, passed on to claim. No delay means that no further retry is
  // expected.
  struct Step {
    std::string key;
    int64_t slot;
    std::optional<int64_t> delay;
    uint32_t count;
  };
  // One slot through its whole course: the first failure sets count 1 and a 30 s delay, the first
  // retry's failure count 2 and 60 s, the second's no time at all. The count stays at 2, and both
  // retries keep the original slot 5000.
  const std::vector<Step> steps = {
      {"slot:t1:1:5000", 5000, 30'000, 1},
      {"retry:t1:1:5000:1", 5000, 60'000, 2},
      {"retry:t1:1:5000:2", 5000, std::nullopt, 2},
  };
  for (const auto& s : steps) {
    // The moment of failure is not known exactly, only that it lies between before and after.
    // retryAt must fall between those two times plus the delay, for example before + 30,000 and
    // after + 30,000.
    const int64_t before = now_ms();
    const std::string id = claim(t, s.key, s.slot);
    ASSERT_TRUE(scheduler_run_task(app, id));
    const int64_t after = now_ms();
    const ScheduledTask got = stored_task(t.id);
    EXPECT_EQ(stored_run(id).status, "failed") << s.key;
    EXPECT_EQ(got.retryCount, s.count) << s.key;
    EXPECT_EQ(got.retrySlot, 5000) << s.key;
    // Has to stop on a mismatch, since the optional is dereferenced below.
    ASSERT_EQ(got.retryAt.has_value(), s.delay.has_value()) << s.key;
    if (s.delay) {
      EXPECT_GE(*got.retryAt, before + *s.delay) << s.key;
      EXPECT_LE(*got.retryAt, after + *s.delay) << s.key;
    }
  }

  // The retry fields a failed or finished run leaves on its task.
  ScheduledRun failed;
  failed.taskId = "t2";
  failed.version = 3;
  failed.scheduledAt = 7000;
  struct Case {
    std::string name;
    std::function<void(ScheduledTask&)> task;
    bool success;
    std::optional<int64_t> retry_at;
    uint32_t count;
    std::optional<int64_t> slot;
  };
  // The stored task starts with retryAt 50 and retrySlot 1, and with count 1 except in the first
  // case. A row expecting 50, 1, 1 therefore means untouched. The first failure at time 100 gives
  // 100 + 30,000 and takes slot 7000 from the run. When retries are used up, only retryAt is
  // cleared. At UINT32_MAX the count must stay, as adding one would wrap to 0 and begin the
  // retries again.
  const std::vector<Case> cases = {
      {"first failure", nullptr, false, 100 + 30'000, 1, 7000},
      {"retries off", [](ScheduledTask& x) { x.retryOnFailure = false; }, false, 50, 1, 1},
      {"paused", [](ScheduledTask& x) { x.paused = true; }, false, 50, 1, 1},
      {"task changed since", [](ScheduledTask& x) { x.version = 4; }, false, 50, 1, 1},
      {"after the second retry", [](ScheduledTask& x) { x.retryCount = 2; }, false, std::nullopt, 2, 1},
      {"count past every limit", [](ScheduledTask& x) { x.retryCount = UINT32_MAX; }, false, std::nullopt, UINT32_MAX,
       1},
      {"success clears", nullptr, true, std::nullopt, 0, std::nullopt},
      {"success of an older version", [](ScheduledTask& x) { x.version = 4; }, true, 50, 1, 1},
  };
  auto d = db();
  for (const auto& c : cases) {
    ScheduledTask x = todo_task("t2");
    x.version = 3;
    x.retryOnFailure = true;
    x.retryAt = 50;
    x.retryCount = 0;
    x.retrySlot = 1;
    // Set before the case's own change, so that a case can replace it with 2 or UINT32_MAX.
    if (c.name != "first failure") x.retryCount = 1;
    if (c.task) c.task(x);
    // Every case reuses the id t2, so this writes over the row the previous one left.
    ASSERT_TRUE(upsert_task(d, x));
    // The failure time is passed in as 100, which allows exact expected values in place of a
    // range.
    const Status done = c.success ? clear_retry(d, failed) : schedule_retry(d, failed, 100);
    ASSERT_TRUE(done) << c.name << ": " << done.error();
    const ScheduledTask got = load_task(d, "t2").value();
    EXPECT_EQ(got.retryAt, c.retry_at) << c.name;
    EXPECT_EQ(got.retryCount, c.count) << c.name;
    EXPECT_EQ(got.retrySlot, c.slot) << c.name;
  }
}

}  // namespace
}  // namespace kovra::scheduler
