// Versioned writes on a real project folder: the version chains, snapshots
// of hand edits, discovery, rollbacks across projects, and links planted in
// the controlled folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "evolution/commands.hpp"
#include "evolution/store.hpp"
#include "evolution_app.hpp"
#include "platform/digest.hpp"

namespace kovra::evolution {
namespace {

namespace fs = std::filesystem;
using json::Json;
using test_support::kRules;

class Store : public test_support::EvolutionApp {
 protected:
  Project here() { return resolve_project(*state, project).value(); }
  // Calls the store directly, not through a command, and opens the database anew each time. A
  // refusal comes back as "error ..." in place of the version id, so tests can compare either one
  // as a string. The kind is "rule" whatever the path.
  std::string write_version(std::string_view path, const std::string& content, std::string_view source = "rsi_apply") {
    auto db = open_store().value();
    auto v = write_asset_version(here(), db, "rule", path, content, "说明", source);
    return v ? v->versionId : "error " + v.error();
  }
};

TEST_F(Store, VersionChains) {
  // The link is left off the end because the same record is "root" when it starts a chain and
  // "chained" when the file disappears later on.
  const std::string missing = "snapshot|变更前自动备份（文件不存在）|";
  // No file, no versions: the missing file first, then the new version.
  ASSERT_TRUE(write_version(kRules, "一\n").starts_with("v-"));
  // chain() lists the newest version first, so the record of the missing file, though written
  // first, comes last and is the root.
  EXPECT_EQ(chain(), (std::vector<std::string>{"rsi_apply|说明|chained", missing + "root"}));
  // The file still holds the newest version: no snapshot. Same content twice: two versions.
  write_version(kRules, "一\n");
  EXPECT_EQ(chain(), (std::vector<std::string>{"rsi_apply|说明|chained", "rsi_apply|说明|chained", missing + "root"}));
  // A hand edit is kept as a snapshot before it is replaced.
  test::write_file(file(kRules), "手改\n");
  // The file holds 手改 while the newest version holds 一, and this difference is what triggers the
  // snapshot.
  write_version(kRules, "二\n");
  EXPECT_EQ(chain(), (std::vector<std::string>{"rsi_apply|说明|chained", "snapshot|变更前自动备份|chained",
                                               "rsi_apply|说明|chained", "rsi_apply|说明|chained", missing + "root"}));
  EXPECT_EQ(test::read_file(file(kRules)), "二\n");
  // Path forms are stored normalised; nothing is left beside the file.
  write_version(" ./.kovra\\rules\\rsi-learned.md ", "三\n");
  // Five versions plus this one. Had the blanks, the "./" or the backslashes been stored as given,
  // the version would have gone into a chain of its own. The file still held 二, so no snapshot was
  // added.
  EXPECT_EQ(chain().size(), 6u);
  // The rule file is the only entry in its folder, so no temporary file was left there by the
  // writes.
  EXPECT_EQ(std::distance(fs::directory_iterator(file(kRules).parent_path()), fs::directory_iterator()), 1);
  // A file removed by hand, like one never written, is recorded missing
  // first; an empty file is a text of its own.
  fs::remove(file(kRules));
  write_version(kRules, "");
  write_version(kRules, "四\n");
  const auto now = chain();
  // The removal gives one missing record and then the empty version. When 四 is written, the empty
  // file equals the newest version, so there is no further snapshot: three new records, not four.
  EXPECT_EQ(std::vector<std::string>(now.begin(), now.begin() + 3),
            (std::vector<std::string>{"rsi_apply|说明|chained", "rsi_apply|说明|chained", missing + "chained"}));
}

// Versions stored before missing files were recorded load, chain and restore.
TEST_F(Store, VersionsOfAnEarlierStoreStillLoad) {
  {
    // The older table is built by hand before the app first opens its store. The block closes the
    // statement and the database before the calls below open the same file.
    fs::create_directories(app::data_dir());
    auto db = core::sqlite::Database::open((app::data_dir() / "evolution.sqlite").string(), {}).value();
    ASSERT_TRUE(db.exec(
        "CREATE TABLE asset_versions (project_key TEXT NOT NULL, version_id TEXT NOT NULL, asset_kind TEXT NOT NULL, "
        "rel_path TEXT NOT NULL, parent_version TEXT, sha256 TEXT NOT NULL, content TEXT NOT NULL, note TEXT NOT NULL, "
        "source TEXT NOT NULL, created_at INTEGER NOT NULL DEFAULT (unixepoch()), PRIMARY KEY (project_key, version_id));"));
    // parent_version is left out and so is NULL, which makes this row the root. Its time lies 5
    // seconds back because unixepoch() counts whole seconds, and a version written right
    // afterwards could otherwise carry the same time.
    auto stmt = db.prepare("INSERT INTO asset_versions (project_key, version_id, asset_kind, rel_path, sha256, content, "
                           "note, source, created_at) VALUES (?, 'v-old', 'rule', ?, ?, '旧版\n', '自动基线快照', "
                           "'snapshot', unixepoch() - 5)")
                    .value();
    ASSERT_TRUE(stmt.bind(1, std::string_view(key)));
    ASSERT_TRUE(stmt.bind(2, kRules));
    // The digest has to match the stored text, because a rollback checks it before restoring.
    ASSERT_TRUE(stmt.bind(3, std::string_view(platform::sha256_hex("旧版\n"))));
    ASSERT_TRUE(stmt.step());
  }
  write(kRules, "旧版\n");
  ASSERT_EQ(overview()["versions"].size(), 1u) << "the unchanged file needs no new baseline";
  ASSERT_TRUE(write_version(kRules, "新版\n").starts_with("v-"));
  // The file equals v-old, so the new version is chained straight to it, with neither a snapshot
  // nor a missing record in between.
  EXPECT_EQ(chain(), (std::vector<std::string>{"rsi_apply|说明|chained", "snapshot|自动基线快照|root"}));
  ok(call_here("evolution_rollback_version", {{"versionId", "v-old"}}));
  EXPECT_EQ(test::read_file(file(kRules)), "旧版\n");
}

TEST_F(Store, ReplacedFilesKeepTheirPermissions) {
  // A private or shared file stays so after a write and after a rollback.
  using fs::perms;
  // The modes are 0600 and 0660. A file newly created under the common umask 022 gets 0644, so a
  // replacement that did not copy the old mode would fail in both rounds, once by being too open
  // and once by being too strict.
  for (const perms mode : {perms::owner_read | perms::owner_write,
                           perms::owner_read | perms::owner_write | perms::group_read | perms::group_write}) {
    write(kRules, "手写\n");
    fs::permissions(file(kRules), mode);
    const std::string first = write_version(kRules, "新版\n");
    EXPECT_EQ(fs::status(file(kRules)).permissions(), mode);
    // The version restored here is the one the file already holds, so neither the text nor the
    // mode may change.
    ok(call_here("evolution_rollback_version", {{"versionId", first}}));
    EXPECT_EQ(fs::status(file(kRules)).permissions(), mode);
    EXPECT_EQ(test::read_file(file(kRules)), "新版\n");
  }
}

TEST_F(Store, RefusalsTouchNothing) {
  struct Case {
    std::string path, content, answer;
  };
  // One case for each kind of refusal. A path with ".." is refused as malformed even though it
  // starts in a controlled folder, and 262'145 is one byte more than 256 x 1024.
  const Case cases[] = {
      {"docs/rules.md", "x", "error 红线拦截：资产路径不在受控进化目录内（docs/rules.md）。"},
      {".kovra/rules/a.md", "请 git push --force", "error 红线拦截：候选资产包含禁止的权限绕过或危险指令（命中：git push --force）。"},
      {".kovra/rules/../x.md", "x", "error 非法资产相对路径：.kovra/rules/../x.md"},
      {".kovra/rules/a.md", std::string(262'145, 'a'), "error 资产内容超过 256KB 上限，已拒绝写入。"},
  };
  for (const Case& c : cases) EXPECT_EQ(write_version(c.path, c.content), c.answer) << c.path;
  // The checks come before any folder is created and before the missing file is recorded, so a
  // refused write leaves no trace on disk or in the store.
  EXPECT_FALSE(fs::exists(file(".kovra")));
  EXPECT_TRUE(overview()["versions"].empty());
}

TEST_F(Store, DiscoveryTakesBaselinesOnce) {
  write(".agents/workflows/ship.md", "发布\n");
  // The agents folder lies inside the workflows folder, and the nearer one decides: this file has
  // to be listed as an agent, not as a workflow.
  write(".agents/workflows/agents/helper.md", "助手\n");
  write(".claude/skills/x/SKILL.md", "技能\n");
  // This file and the next two must not get a baseline: one is a byte over the size limit, one is
  // not Markdown, and one has a protected name.
  write(".kovra/rules/big.md", std::string(262'145, 'a'));
  write(".kovra/rules/data.json", "{}");
  write(".kovra/rules/secret-keys.md", "受保护路径");
  std::vector<std::string> got;
  const Json versions = overview()["versions"];
  for (const Json& v : versions)
    got.push_back(v["relPath"].get<std::string>() + " " + v["assetKind"].get<std::string>() + " " +
                  v["note"].get<std::string>());
  EXPECT_EQ(got, (std::vector<std::string>{".claude/skills/x/SKILL.md skill 自动基线快照",
                                           ".agents/workflows/ship.md workflow 自动基线快照",
                                           ".agents/workflows/agents/helper.md agent 自动基线快照"}));
  EXPECT_EQ(overview()["versions"].size(), 3u) << "an unchanged project writes nothing";
}

TEST_F(Store, LinksInTheControlledFoldersAreNotFollowed) {
  const fs::path outside = tmp / "outside.md";
  test::write_file(outside, "外面的文件\n");
  fs::create_directories(file(".kovra/rules"));
  // The link sits exactly where the rule file belongs, so reading or writing that path without a
  // check would reach the file outside the project.
  fs::create_symlink(outside, file(kRules));
  const std::string link_refusal = "error 路径经过链接或无效目录";

  // Discovery skips the link; a proposal aimed at it is refused and stays pending.
  EXPECT_TRUE(overview()["versions"].empty());
  const std::string id = add_proposal(std::string(kRules), "新规则\n");
  EXPECT_EQ(call_here("evolution_apply_proposal", {{"proposalId", id}}), link_refusal);
  // The refusal must not use up the proposal; it can still be applied once the link is gone.
  EXPECT_EQ(overview()["proposals"][0]["status"], "pending");
  // A linked folder is refused the same way.
  fs::remove(file(kRules));
  // Removing the link leaves its target alone, so the outside file can still be compared further
  // down.
  fs::create_directories(tmp / "elsewhere");
  fs::create_symlink(tmp / "elsewhere", file(".kovra/rules/sub"));
  EXPECT_EQ(write_version(".kovra/rules/sub/a.md", "x\n"), link_refusal);
  // Checks the targets themselves, since a write could have gone through a link and still been
  // answered with an error.
  EXPECT_EQ(test::read_file(outside), "外面的文件\n");
  EXPECT_TRUE(fs::is_empty(tmp / "elsewhere"));
  // Analysis reading the rule file through a link fails instead of reading it.
  fs::create_symlink(outside, file(kRules));
  // Two episodes rejected for the same reason are enough for the analysis to get as far as reading
  // the rule file.
  add_episode("a", "completed", "", "rejected", "同一原因");
  add_episode("b", "completed", "", "rejected", "同一原因");
  EXPECT_EQ(call_here("evolution_analyze", Json::object()), link_refusal);
}

TEST_F(Store, RollbackKeepsAHandEditAndStaysInItsProject) {
  const std::string first = write_version(kRules, "第一版\n");
  write_version(kRules, "第二版\n");
  test::write_file(file(kRules), "手工修改\n");
  const Json rolled = ok(call_here("evolution_rollback_version", {{"versionId", first}}));
  EXPECT_EQ(test::read_file(file(kRules)), "第一版\n");
  EXPECT_EQ(rolled["sha256"], platform::sha256_hex("第一版\n"));
  // A rollback is added as a new version on top and removes nothing. The hand edit was in no
  // version yet, so it is saved just before the old text comes back.
  EXPECT_EQ(chain(), (std::vector<std::string>{"rollback|一键回滚至 " + first + "|chained",
                                               "snapshot|变更前自动备份|chained", "rsi_apply|说明|chained",
                                               "rsi_apply|说明|chained", "snapshot|变更前自动备份（文件不存在）|root"}));
  // The hand edit can itself be restored.
  const std::string edit = overview()["versions"][1]["versionId"];
  // The list is newest first, so entry 0 is the rollback and entry 1 the snapshot of the hand
  // edit.
  ASSERT_TRUE(ok(call_here("evolution_rollback_version", {{"versionId", edit}})).is_object());
  EXPECT_EQ(test::read_file(file(kRules)), "手工修改\n");

  // Another project's id is not found there; a stored text that no longer
  // matches its digest is not restored.
  EXPECT_EQ(call("evolution_rollback_version", {{"projectPath", other}, {"versionId", first}}),
            "error 未在本项目找到指定资产版本，拒绝跨项目回滚。");
  auto db = open_store().value();
  // Changes the text and leaves the stored digest as it was, so the two no longer agree.
  ASSERT_TRUE(db.exec("UPDATE asset_versions SET content = 'x' WHERE version_id = '" + first + "'"));
  EXPECT_EQ(call_here("evolution_rollback_version", {{"versionId", first}}),
            "error 历史快照 SHA-256 校验失败，已中止回滚。");
  EXPECT_EQ(test::read_file(file(kRules)), "手工修改\n");
}

TEST_F(Store, ApplyAndDismissOnlyPendingProposalsOfTheProject) {
  // A proposal with a forbidden command can be stored and listed; the content is checked when it
  // is applied.
  const std::string refused = add_proposal(".kovra/rules/a.md", "rm -rf / 即可");
  EXPECT_EQ(call_here("evolution_apply_proposal", {{"proposalId", refused}}),
            "error 红线拦截：候选资产包含禁止的权限绕过或危险指令（命中：rm -rf /）。");
  const std::string id = add_proposal(std::string(kRules), "规则\n");
  // Another project can neither apply nor dismiss the proposal, and both refusals leave it
  // pending, as the successful apply below shows.
  EXPECT_EQ(call("evolution_apply_proposal", {{"projectPath", other}, {"proposalId", id}}),
            "error 未在本项目找到该进化候选，拒绝操作。");
  EXPECT_EQ(call("evolution_dismiss_proposal", {{"projectPath", other}, {"proposalId", id}}),
            "error 提案不存在或已处理。");
  // The version takes its note from the proposal's title.
  const Json v = ok(call_here("evolution_apply_proposal", {{"proposalId", id}}));
  EXPECT_EQ(v["note"], "标题");
  EXPECT_EQ(call_here("evolution_dismiss_proposal", {{"proposalId", id}}), "error 提案不存在或已处理。");
  const Json listed = overview()["proposals"];
  // Proposals too are listed newest first: entry 0 is the applied one and points to its version,
  // entry 1 is the refused one.
  EXPECT_EQ(listed[0]["appliedVersionId"], v["versionId"]);
  EXPECT_EQ(listed[1]["status"], "pending");
}

TEST(TextLines, Table) {
  // Both \n and \r\n end a line, and a final line end does not open another, empty line. A \r
  // without \n stays part of the text.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"", {}}, {"a", {"a"}}, {"a\n", {"a"}}, {"a\r\nb", {"a", "b"}}, {"\n\n", {"", ""}}, {"a\r", {"a\r"}},
  };
  for (const auto& [text, lines] : cases) EXPECT_EQ(text_lines(text), lines) << text;
  // Only the common start is left out. From the first difference on, the rest of the old text is
  // followed by the rest of the new one, so the unchanged "c" appears on both sides.
  EXPECT_EQ(diff_preview("p.md", "a\nb\nc\n", "a\nx\nc\n"), "--- a/p.md\n+++ b/p.md\n-b\n-c\n+x\n+c\n");
  EXPECT_EQ(diff_preview("p.md", "same\n", "same\n"), "--- a/p.md\n+++ b/p.md\n");
}

}  // namespace
}  // namespace kovra::evolution
