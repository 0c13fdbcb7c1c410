/*
 * Runs refresh over a brain folder on disk and checks the database rows it leaves, then the
 * lookups, search and actions that read those rows back. The fixture registers one project with
 * one session, c1, so that session_map can tie the folder to the project. Tests write files, call
 * run and look at the files and versions tables by SQL. File times are set by hand where an order
 * or a change of time matters. The last test reuses the same fixture to follow rows through
 * search, open, favourites and actions, including a row whose file is gone.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/app_state.hpp"
#include "app/config.hpp"
#include "artifacts/center.hpp"
#include "artifacts/store.hpp"
#include "records/records_fixture.hpp"

namespace kovra::artifacts {
namespace {

namespace fs = std::filesystem;
using test::write_file;

class ArtifactStore : public test::RecordsHome {
 protected:
  // The base SetUp comes first because the home paths used here belong to it. The workspace of c1
  // and the path in the config must name the same folder, or session_map has no project to tie the
  // session to.
  void SetUp() override {
    RecordsHome::SetUp();
    proj = project("app");
    write_summaries(cli(), {{.id = "c1", .workspace_uris = uris({proj})}});
    brain = cli() / "brain" / "c1";
    fs::create_directories(brain / "scratch");
    app::Config config;
    config.projects.push_back({});
    config.projects.back().path = proj;
    state = std::make_unique<app::AppState>(config);
    // A failed ASSERT leaves SetUp and gtest then skips the test body, so no test uses an empty
    // db.
    auto opened = open_db_in(data());
    ASSERT_TRUE(opened) << opened.error();
    db.emplace(std::move(*opened));
  }
  // Raises REFRESH_GENERATION for each pass, so a cancel that came earlier does not stop this one.
  // The result is true for a finished pass, false for a cancelled one and an error for a failed
  // one. Tests use the hook to change files or cancel while the pass is under way.
  Result<bool> run(bool scratch = true, const std::function<void()>& hook = {}) {
    return refresh(*db, session_map(*state), scratch, ++REFRESH_GENERATION, hook);
  }
  // Returns -1 when the statement cannot be prepared or stepped and -2 for NULL, so that neither
  // passes for a count, an id or a time that a test expects.
  int64_t scalar(const std::string& sql) {
    auto st = db->prepare(sql);
    if (!st || !st->step()) return -1;
    return st->column_is_null(0) ? -2 : st->column_int64(0).value_or(-1);
  }
  // Snapshots of one path, oldest first, since ids are taken as the order of storing. The join
  // means that snapshots without a file row do not show up here.
  std::vector<std::string> versions(const std::string& rel) {
    std::vector<std::string> out;
    auto st = db->prepare("SELECT v.body FROM versions v JOIN files f ON f.id = v.file WHERE f.rel = ?1 ORDER BY v.id");
    (void)st->bind(1, std::string_view(rel));
    // A failed step is read as done, which ends the loop; the caller then sees a shorter list
    // instead of a loop without end.
    while (st->step().value_or(core::sqlite::Statement::Step::done) == core::sqlite::Statement::Step::row)
      out.push_back(st->column_text(0).value_or(""));
    return out;
  }
  // Sets access and modification time in whole seconds. Files written in quick succession may
  // share a time, so tests that need an order or a visible change choose the times themselves.
  static void set_time(const fs::path& p, int64_t seconds) {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
  }
  std::string proj;
  fs::path brain;
  std::unique_ptr<app::AppState> state;
  std::optional<core::sqlite::Database> db;
};

// A file that a FIFO replaces between the walk and its reading is stored
// without a body; the refresh never waits on it holding the write lock.
TEST_F(ArtifactStore, AFileThatBecomesAFifoIsNotWaitedOn) {
  write_file(brain / "plan.md", "text");
  // The refresh runs in a child process: if it blocked on the FIFO, the alarm would end the child
  // and the test run would go on.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(30);
    // A SQLite connection must not be carried across a fork, so the child opens its own for the
    // refresh and for the query after it.
    auto own = open_db_in(data());
    // The exit codes tell the stages apart: 3 for no database, 4 for no FIFO, 1 for a wrong
    // result. _exit leaves out the exit handlers and destructors that the child inherited from the
    // test process.
    if (!own) ::_exit(3);
    db.emplace(std::move(*own));
    bool swapped = false;
    auto done = run(true, [&] {
      // exchange returns the old value, so the first call swaps the file and later calls return at
      // once.
      if (std::exchange(swapped, true)) return;
      fs::remove(brain / "plan.md");
      if (::mkfifo((brain / "plan.md").c_str(), 0600) != 0) ::_exit(4);
    });
    ::_exit(done && *done && scalar("SELECT count(*) FROM files WHERE rel = 'plan.md' AND body IS NULL") == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child ended by the alarm did not exit normally, so a blocked refresh fails here and the
  // message gives the signal.
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Each round changes both text and time, so each refresh has a new body to snapshot; the sixth
// pushes out the oldest.
TEST_F(ArtifactStore, RefreshKeepsFiveOfSixVersions) {
  for (int i = 1; i <= 6; ++i) {
    write_file(brain / "plan.md", "version " + std::to_string(i));
    set_time(brain / "plan.md", 1000 + i);
    ASSERT_EQ(run(), true);
  }
  EXPECT_EQ(versions("plan.md"),
            (std::vector<std::string>{"version 2", "version 3", "version 4", "version 5", "version 6"}));
  // The row holds milliseconds: the last round sets 1000 + 6 = 1006 seconds, stored as 1'006'000.
  EXPECT_EQ(scalar("SELECT updated FROM files WHERE rel = 'plan.md'"), 1'006'000);
  // A new time with the same text: rewritten, no snapshot.
  set_time(brain / "plan.md", 2000);
  ASSERT_EQ(run(), true);
  EXPECT_EQ(versions("plan.md").size(), 5u);
  EXPECT_EQ(scalar("SELECT updated FROM files WHERE rel = 'plan.md'"), 2'000'000);
  // Only the sidecar changed: the summary alone.
  write_file(brain / "plan.md.metadata.json", R"({"summary":"Plan"})");
  ASSERT_EQ(run(), true);
  auto st = db->prepare("SELECT summary FROM files WHERE rel = 'plan.md'");
  ASSERT_TRUE(st && st->step());
  EXPECT_EQ(st->column_text(0).value_or(""), "Plan");
  EXPECT_EQ(versions("plan.md").size(), 5u);
  // Deleting the row deletes its snapshots.
  ASSERT_TRUE(purge_project_rows(*db, proj));
  // Counts the table without the join in versions(), so snapshots left behind without a file row
  // would be seen.
  EXPECT_EQ(scalar("SELECT count(*) FROM versions"), 0);
}

// Four files keep a row but no body, each for its own reason: an image by its name, a NUL byte, a
// byte that is no UTF-8, and one byte more than 256 KiB. edge.txt has exactly 262'144 bytes and is
// still stored whole.
TEST_F(ArtifactStore, BodiesAndScratch) {
  write_file(brain / "img.png", "not really");
  // The length is given because a plain C string would end at the NUL and leave only the letter a.
  write_file(brain / "bin.txt", std::string("a\0b", 3));
  write_file(brain / "bad.txt", "\xff");
  write_file(brain / "big.txt", std::string(262'145, 'x'));
  write_file(brain / "edge.txt", std::string(262'144, 'y'));
  write_file(brain / "scratch" / "s.md", "scratch");
  ASSERT_EQ(run(false), true);
  EXPECT_EQ(scalar("SELECT count(*) FROM files WHERE rel LIKE 'scratch/%'"), 0);
  for (const char* rel : {"img.png", "bin.txt", "bad.txt", "big.txt"})
    EXPECT_EQ(scalar(std::string("SELECT body IS NULL FROM files WHERE rel = '") + rel + "'"), 1) << rel;
  EXPECT_EQ(scalar("SELECT length(body) FROM files WHERE rel = 'edge.txt'"), 262'144);
  // Only edge.txt has a body, so it alone has a snapshot; a file stored without a body adds none.
  EXPECT_EQ(scalar("SELECT count(*) FROM versions"), 1);
  ASSERT_EQ(run(true), true);
  EXPECT_EQ(scalar("SELECT count(*) FROM files WHERE rel = 'scratch/s.md'"), 1);
  // A deleted file keeps its row.
  fs::remove(brain / "edge.txt");
  ASSERT_EQ(run(true), true);
  EXPECT_EQ(scalar("SELECT count(*) FROM files WHERE rel = 'edge.txt'"), 1);
}

// Rows are committed in batches of 32. The cancel comes at the 35th call of the hook, inside the
// second batch, so the first 32 rows stand and the begun batch leaves nothing.
TEST_F(ArtifactStore, CancelMidBatchKeepsEarlierBatches) {
  for (int i = 0; i < 40; ++i) write_file(brain / ("f" + std::to_string(100 + i) + ".md"), "x" + std::to_string(i));
  int seen = 0;
  auto result = run(true, [&] {
    if (++seen == 35) artifact_cancel();
  });
  // Being cancelled is no error: the Result succeeds and carries false, so the two are checked
  // apart.
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  EXPECT_EQ(scalar("SELECT count(*) FROM files"), 32);
  // A later refresh is unaffected and finishes.
  artifact_cancel();
  EXPECT_EQ(run(), true);
  EXPECT_EQ(scalar("SELECT count(*) FROM files"), 40);
}

// check_target compares a row id with the target, while resolve_target needs only the map and the
// target. The outcome is a path, Missing for a file that is not there, or an error.
TEST_F(ArtifactStore, ResolvingRows) {
  write_file(brain / "a.md", "a");
  ASSERT_EQ(run(), true);
  const int64_t id = scalar("SELECT id FROM files WHERE rel = 'a.md'");
  auto map = session_map(*state);
  const Target t{proj, "c1", "antigravity-cli", "a.md"};
  auto found = check_target(*db, map, id, t);
  ASSERT_TRUE(found);
  EXPECT_EQ(std::get<fs::path>(*found), fs::canonical(brain / "a.md"));
  // The table holds one row, so id + 1 matches none.
  EXPECT_EQ(check_target(*db, map, id + 1, t).error(), "产物来源已变化，请刷新");
  // A known session with the wrong source or project has its own error, apart from the one for a
  // session that the map does not hold.
  EXPECT_EQ(resolve_target(map, {proj, "c1", "antigravity", "a.md"}).error(), "产物归属已变化");
  EXPECT_EQ(resolve_target(map, {"/else", "c1", "antigravity-cli", "a.md"}).error(), "产物归属已变化");
  EXPECT_EQ(resolve_target(map, {proj, "zz", "antigravity-cli", "a.md"}).error(), "会话已不属于已登记项目");
  // Scratch is one level deep: scratch/a/b.md is refused as a path, while scratch/b.md is a valid
  // path whose file is merely missing.
  EXPECT_EQ(resolve_target(map, {proj, "c1", "antigravity-cli", "scratch/a/b.md"}).error(), "产物路径不安全");
  EXPECT_TRUE(std::holds_alternative<Missing>(*resolve_target(map, {proj, "c1", "antigravity-cli", "scratch/b.md"})));
  fs::remove(brain / "a.md");
  EXPECT_TRUE(std::holds_alternative<Missing>(*resolve_target(map, t)));
  write_file(home() / "out.md", "o");
  // The name was accepted a moment ago, but it is now a link to a file outside the brain folder,
  // so it is refused and not reported as missing.
  fs::create_symlink(home() / "out.md", brain / "a.md");
  EXPECT_EQ(resolve_target(map, t).error(), kUnsafePath);
  EXPECT_EQ(source_label(brain), "antigravity-cli");
  // The summary of c1 is still on disk, but with no project registered the session drops out of
  // the map.
  app::AppState nobody{app::Config{}};
  EXPECT_EQ(resolve_target(session_map(nobody), t).error(), "会话已不属于已登记项目");
}

}  // namespace
}  // namespace kovra::artifacts

namespace kovra::artifacts {
namespace {

// Adds nothing to the fixture; it gives the test below a suite name of its own.
class ArtifactCenter : public ArtifactStore {};

TEST_F(ArtifactCenter, SearchOpenFavouriteAndActions) {
  write_file(brain / "plan.md", "Body Text here");
  set_time(brain / "plan.md", 3000);
  write_file(brain / "plan.md.metadata.json", R"({"summary":"the summary é"})");
  write_file(brain / "scratch" / "s.txt", "scratch text");
  set_time(brain / "scratch" / "s.txt", 4000);
  write_file(brain / "gone.md", "will go");
  set_time(brain / "gone.md", 2000);
  ASSERT_EQ(run(), true);
  fs::remove(brain / "gone.md");
  auto map = session_map(*state);
  // Marks a row whose file is gone with "!", so one list checks order and state together. It uses
  // EXPECT because ASSERT returns without a value, which a lambda that returns a list cannot do.
  auto rels = [&](SearchFilter f) {
    std::vector<std::string> out;
    auto rows = search(*db, map, f);
    EXPECT_TRUE(rows) << (rows ? "" : rows.error());
    if (rows)
      for (auto& r : *rows) out.push_back(r.rel + (r.missing ? "!" : ""));
    return out;
  };
  EXPECT_EQ(rels({}), (std::vector<std::string>{"plan.md", "gone.md!"}));
  EXPECT_EQ(rels({.scratch = true}), (std::vector<std::string>{"scratch/s.txt", "plan.md", "gone.md!"}));
  // The query is trimmed and matched without regard to ASCII case, in the summary here and in the
  // body on the next line.
  EXPECT_EQ(rels({.query = "  SUMMARY "}), (std::vector<std::string>{"plan.md"}));
  EXPECT_EQ(rels({.query = "body text"}), (std::vector<std::string>{"plan.md"}));
  // Case is folded for ASCII letters only: the summary holds a small é, which the capital does not
  // find.
  EXPECT_EQ(rels({.query = "É"}), (std::vector<std::string>{}));
  // A query of blanks counts as no query and lists the same rows as an empty filter.
  EXPECT_EQ(rels({.query = "   "}), (std::vector<std::string>{"plan.md", "gone.md!"}));
  EXPECT_EQ(rels({.kind = "text", .scratch = true}), (std::vector<std::string>{"scratch/s.txt"}));
  EXPECT_EQ(rels({.project = "/else"}), (std::vector<std::string>{}));

  const int64_t plan = scalar("SELECT id FROM files WHERE rel = 'plan.md'");
  const int64_t gone = scalar("SELECT id FROM files WHERE rel = 'gone.md'");
  const Target tplan{proj, "c1", "antigravity-cli", "plan.md"}, tgone{proj, "c1", "antigravity-cli", "gone.md"};
  auto opened = open(*db, map, plan, tplan);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ((*opened)["preview"]["content"], "Body Text here");
  EXPECT_EQ((*opened)["versions"].size(), 1u);
  // Opening a row whose file is gone still succeeds. Preview and path are null, and the text can
  // be had only from the snapshot.
  auto missing = open(*db, map, gone, tgone);
  ASSERT_TRUE(missing);
  EXPECT_TRUE((*missing)["preview"].is_null());
  EXPECT_TRUE((*missing)["path"].is_null());
  EXPECT_EQ((*missing)["versions"][0]["body"], "will go");
  // Both ids exist, but the id of one row with the target of another is refused.
  EXPECT_EQ(open(*db, map, gone, tplan).error(), "产物来源已变化，请刷新");

  // The call sets a value and does not toggle it, so a second true leaves the mark on. It works
  // for a missing file too.
  ASSERT_TRUE(set_favorite(*db, map, gone, tgone, true));
  ASSERT_TRUE(set_favorite(*db, map, gone, tgone, true));
  EXPECT_EQ(rels({.favorites = true}), (std::vector<std::string>{"gone.md!"}));
  ASSERT_TRUE(set_favorite(*db, map, gone, tgone, false));
  EXPECT_EQ(scalar("SELECT favorite FROM files WHERE rel = 'gone.md'"), 0);

  std::vector<std::string> copied, revealed;
  // The services only record the path they are given, so the lists show which actions reached
  // them.
  ActionServices services{[&](const std::string& p) {
                            revealed.push_back(p);
                            return Status{};
                          },
                          [&](const std::string& p) {
                            copied.push_back(p);
                            return Status{};
                          }};
  // The caller hands back the path it last saw, and Copy and Reveal go ahead only if it equals the
  // current canonical path. An absent or different path is an error that asks for a refresh.
  const std::string path = fs::canonical(brain / "plan.md").string();
  EXPECT_EQ(action(*db, map, plan, tplan, ArtifactAction::Reference, path, services), json::Json(path));
  EXPECT_TRUE(action(*db, map, plan, tplan, ArtifactAction::Copy, path, services));
  EXPECT_EQ(copied, (std::vector<std::string>{path}));
  EXPECT_EQ(action(*db, map, plan, tplan, ArtifactAction::Copy, std::nullopt, services).error(),
            "产物路径已变化，请刷新");
  EXPECT_EQ(action(*db, map, plan, tplan, ArtifactAction::Reveal, "/other", services).error(),
            "产物路径已变化，请刷新");
  EXPECT_EQ(action(*db, map, gone, tgone, ArtifactAction::Reveal, path, services).error(),
            "原文件已删除，请刷新查看快照");
  // Jump needs neither a path nor the file, so it succeeds for the deleted one.
  EXPECT_EQ(action(*db, map, gone, tgone, ArtifactAction::Jump, std::nullopt, services), json::Json(nullptr));
  // Both Reveal calls were refused, so neither may have reached its service.
  EXPECT_TRUE(revealed.empty());
}

}  // namespace
}  // namespace kovra::artifacts
