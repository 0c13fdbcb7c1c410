// The application around the evolution commands: a registered project that
// is a real repository, the real command table with the review commands
// beside it, review.sqlite and evolution.sqlite in a private data folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/paths.hpp"
#include "core/json.hpp"
#include "core/sqlite.hpp"
#include "evolution/evaluate.hpp"
#include "evolution/store.hpp"
#include "git/git_repo.hpp"
#include "lib/dispatcher.hpp"
#include "lib/evolution_commands.hpp"
#include "lib/review_commands.hpp"
#include "review/store.hpp"
#include "shell/command_harness.hpp"
#include "shell/main_loop.hpp"
#include "support/temp_dir.hpp"

namespace kovra::evolution::test_support {

// Relative to the project root: file() turns it into a path on disk, while chain() binds it
// unchanged to match rel_path.
inline constexpr std::string_view kRules = ".kovra/rules/rsi-learned.md";
// A candidate holding every keyword of the default regression cases.
inline constexpr std::string_view kGoodRules = "# 规则\n- 改动范围先确认\n- 运行测试\n- 检查边界\n- 附证据\n";

// Fixture that drives commands as text: call() sends JSON arguments through the table and hands
// back "ok ..." or "error ...". The add_ helpers skip the commands and write straight to the
// stores, so a test can set ages, verdicts and rows directly and then watch what the commands make
// of them.
class EvolutionApp : public test::GitTest {
 protected:
  void SetUp() override {
    loop.attach(app);
    app::register_evolution_commands(table);
    app::register_review_commands(table);
    // The registered path and the one call_here() sends are the same canonical text; a differently
    // spelled path, such as one with a trailing slash, is answered as not registered.
    project = std::filesystem::canonical(repo_with_commit(tmp / "project")).string();
    other = std::filesystem::canonical(repo_with_commit(tmp / "other")).string();
    app::Config config;
    config.projects = {{project, "project", std::nullopt, false}, {other, "other", std::nullopt, false}};
    // The app owns the state; the pointer kept here is borrowed.
    state = &app.manage(std::make_unique<app::AppState>(std::move(config)));
    app.manage(std::make_unique<PassedCandidates>());
    // Needs the state registered above. Rows the helpers insert carry this key, which ties them to
    // the project the commands are asked about.
    key = resolve_project(*state, project).value().key;
  }

  std::string call(const std::string& name, json::Json args) {
    return test::answer_text(test::call_command(app, table, name, json::dump_compact(args)));
  }
  std::string call_here(const std::string& name, json::Json args) {
    // Replaces a projectPath already in the arguments; to name another path, use call().
    args["projectPath"] = project;
    return call(name, std::move(args));
  }
  // The value of an "ok ..." answer; the test fails on an error.
  json::Json ok(const std::string& answer) {
    EXPECT_TRUE(answer.starts_with("ok ")) << answer;
    // EXPECT_TRUE does not stop the test, so an error answer gives null here rather than being
    // parsed. "ok 1" gives 1, and "ok null" also gives null.
    return answer.starts_with("ok ") ? json::Json::parse(answer.substr(3)) : json::Json();
  }
  // More than a read: a file written since the last call can appear as a new version in the
  // answer.
  json::Json overview() { return ok(call_here("evolution_overview", json::Json::object())); }

  // An episode with its card, as a finished delivery leaves it.
  void add_delivery(const std::string& id, const std::string& stage = "completed") {
    auto store = review::open_store().value();
    // The card starts as pending; decide() with the same id gives it a verdict.
    review::ReviewCard card{id, "交付 " + id, "摘要", "pending", {}, std::nullopt, std::nullopt};
    ASSERT_TRUE(review::insert_episode(store, key, card, review::EpisodeOrigin{"t-" + id, stage}));
  }
  // A raw episode row, `age` seconds old.
  void add_episode(const std::string& id, const std::string& stage, const std::string& feedback,
                   std::optional<std::string> verdict = {}, std::optional<std::string> reason = {}, int age = 0,
                   const std::string& under = "") {
    auto store = review::open_store().value();
    // The time comes from SQLite's clock in whole seconds, so an age of 20 means 20 seconds ago.
    // Give different ages where the order of episodes matters.
    auto stmt = store
                    .prepare("INSERT INTO episodes(project_key,id,source,stage,feedback,human_verdict,reason,created_at) "
                             "VALUES (?,?,'session',?,?,?,?,unixepoch()-?)")
                    .value();
    // An empty `under` means this project; another key puts the episode outside it.
    const std::string k = under.empty() ? key : under;
    ASSERT_TRUE(stmt.bind(1, std::string_view(k)));
    ASSERT_TRUE(stmt.bind(2, std::string_view(id)));
    ASSERT_TRUE(stmt.bind(3, std::string_view(stage)));
    ASSERT_TRUE(stmt.bind(4, std::string_view(feedback)));
    // A missing verdict or reason is stored as NULL, which differs from empty text.
    ASSERT_TRUE(verdict ? stmt.bind(5, std::string_view(*verdict)) : stmt.bind(5, nullptr));
    ASSERT_TRUE(reason ? stmt.bind(6, std::string_view(*reason)) : stmt.bind(6, nullptr));
    ASSERT_TRUE(stmt.bind(7, age));
    ASSERT_TRUE(stmt.step());
  }
  // A proposal row of this project targeting `path` with `content`.
  std::string add_proposal(const std::string& path, const std::string& content) {
    auto db = open_store().value();
    // The first id is "rsi-1". The counter starts again with each test's fixture.
    const std::string id = "rsi-" + std::to_string(++proposals);
    // The count of 2 has no episodes behind it, as the evidence list is empty. Columns not named
    // here take the table's defaults.
    auto stmt = db.prepare(
                      "INSERT INTO rsi_proposals (project_key, id, trigger_kind, cluster_key, evidence_count, "
                      "evidence_ids, target_asset, asset_kind, title, root_cause, proposed_content, diff_preview) "
                      "VALUES (?, ?, 'repeated_reject', 'k', 2, '[]', ?, 'rule', '标题', '原因', ?, '')")
                    .value();
    // EXPECT instead of ASSERT, because ASSERT returns without a value and this function returns a
    // string.
    EXPECT_TRUE(stmt.bind(1, std::string_view(key)));
    EXPECT_TRUE(stmt.bind(2, std::string_view(id)));
    EXPECT_TRUE(stmt.bind(3, std::string_view(path)));
    EXPECT_TRUE(stmt.bind(4, std::string_view(content)));
    EXPECT_TRUE(stmt.step());
    return id;
  }
  // Moves every episode of the project `secs` into the past.
  void age_episodes(int secs) {
    auto store = review::open_store().value();
    // There is no WHERE, so episodes added under another key move too. The gaps between episodes
    // stay: ages 0 and 1 become 5 and 6 after a shift of 5.
    ASSERT_TRUE(store.exec("UPDATE episodes SET created_at = created_at - " + std::to_string(secs)));
  }
  std::string decide(const std::string& id, const std::string& verdict, const std::string& reason = "") {
    return call_here("review_decide", {{"id", id}, {"verdict", verdict}, {"reason", reason}});
  }

  // An absolute `rel` would replace the project path instead of extending it.
  std::filesystem::path file(std::string_view rel) const { return std::filesystem::path(project) / std::string(rel); }
  void write(std::string_view rel, const std::string& text) {
    std::filesystem::create_directories(file(rel).parent_path());
    test::write_file(file(rel), text);
  }

  // One text per stored version, newest first: "source|note|parent is the
  // next older (or none)".
  std::vector<std::string> chain(std::string_view rel = kRules) {
    auto db = open_store().value();
    // Versions written within the same second tie on created_at, so rowid decides which is newer.
    auto stmt = db.prepare(
                      "SELECT version_id, source, note, COALESCE(parent_version,'') FROM asset_versions "
                      "WHERE project_key=? AND rel_path=? ORDER BY created_at DESC, rowid DESC")
                    .value();
    EXPECT_TRUE(stmt.bind(1, std::string_view(key)));
    EXPECT_TRUE(stmt.bind(2, rel));
    // Rows are collected first because judging a parent needs the next older row.
    std::vector<std::array<std::string, 4>> rows;
    while (stmt.step().value() == core::sqlite::Statement::Step::row)
      rows.push_back({stmt.column_text(0).value(), stmt.column_text(1).value(), stmt.column_text(2).value(),
                      stmt.column_text(3).value()});
    std::vector<std::string> out;
    for (size_t i = 0; i < rows.size(); ++i) {
      // The oldest version should have no parent, which COALESCE has turned into empty text.
      const std::string expected_parent = i + 1 < rows.size() ? rows[i + 1][0] : "";
      // With v2 following v1, the marks are "chained" and "root"; if v2 named v0 instead, its mark
      // would be "parent v0".
      out.push_back(rows[i][1] + "|" + rows[i][2] + "|" +
                    (rows[i][3] == expected_parent ? (expected_parent.empty() ? "root" : "chained") : "parent " + rows[i][3]));
    }
    return out;
  }

  // Declared before the loop attached to it, so it is destroyed after the loop.
  app::App app;
  app::CommandTable table;
  test::MainLoop loop;
  test::TempDir runtime;
  // Must follow `runtime`, whose path it reads. It is set before SetUp runs.
  test::ScopedEnv runtime_env{"XDG_RUNTIME_DIR", runtime.path().string()};
  std::string project, other, key;
  app::AppState* state = nullptr;
  int proposals = 0;
};

}  // namespace kovra::evolution::test_support
