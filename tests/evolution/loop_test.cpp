// The evolution loop end to end on one project: repeated rejections become a
// rule proposal, the proposal is applied as a versioned write, two more
// rejections raise the degradation alert, which edits of other assets leave
// standing, and the suggested rollback ends it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "evolution/analyze.hpp"
#include "evolution/guard.hpp"
#include "evolution_app.hpp"
#include "platform/digest.hpp"

namespace kovra::evolution {
namespace {

using json::Json;
using test_support::kRules;

class Loop : public test_support::EvolutionApp {};

TEST_F(Loop, RejectionsProposeApplyAlertAndRollBack) {
  const std::string before = "# 团队规则\n- 已有条目\n";
  write(kRules, before);
  add_delivery("d-ok");
  add_delivery("d-1");
  age_episodes(1);
  add_delivery("d-2");
  ASSERT_EQ(decide("d-ok", "approved"), "ok null");
  ASSERT_EQ(decide("d-1", "rejected", "缺少边界测试\n详见日志"), "ok null");
  ASSERT_EQ(decide("d-2", "rejected", "  缺少边界测试  "), "ok null");
  age_episodes(5);

  // One proposal; the baseline of the non-blank rule file was taken on the way.
  ASSERT_EQ(call_here("evolution_analyze", Json::object()), "ok 1");
  EXPECT_EQ(call_here("evolution_analyze", Json::object()), "ok 0");
  Json view = overview();
  ASSERT_EQ(view["proposals"].size(), 1u);
  const Json proposal = view["proposals"][0];
  EXPECT_EQ(proposal["status"], "pending");
  EXPECT_EQ(proposal["triggerKind"], "repeated_reject");
  EXPECT_EQ(proposal["clusterKey"], "缺少边界测试");
  EXPECT_EQ(proposal["evidenceIds"], (Json{"d-2", "d-1"}));
  EXPECT_EQ(proposal["rootCause"], "连续/多次人工退回（2 次），集中出现在「缺少边界测试」。");
  const std::string section =
      "## 规避项：缺少边界测试\n- 触发依据：连续/多次人工退回（2 次）\n- 证据锚点：d-2, d-1\n"
      "- 执行约束：修改前先核对与「缺少边界测试」相关的边界条件与验收测试，确认无回退后再交付。\n";
  std::string plus;
  for (const auto& line : text_lines(section)) plus += "+" + line + "\n";
  EXPECT_EQ(proposal["diffPreview"], "--- a/.kovra/rules/rsi-learned.md\n+++ b/.kovra/rules/rsi-learned.md\n" + plus);
  EXPECT_EQ(view["metrics"], (Json{{"totalEpisodes", 3}, {"approvedCount", 1}, {"rejectedCount", 2},
                                   {"failedCount", 0}, {"passRatePct", 33.3}}));
  EXPECT_TRUE(view["degradationAlert"].is_null());

  // Applied: the whole file is the proposed text, written as a new version.
  const Json applied = ok(call_here("evolution_apply_proposal", {{"proposalId", proposal["id"]}}));
  EXPECT_EQ(test::read_file(file(kRules)), "# 团队规则\n- 已有条目\n" + section);
  EXPECT_EQ(applied["source"], "rsi_apply");
  EXPECT_EQ(applied["note"], "沉淀项目规范：缺少边界测试");
  EXPECT_EQ(applied["sha256"], platform::sha256_hex(test::read_file(file(kRules))));
  EXPECT_EQ(call_here("evolution_apply_proposal", {{"proposalId", proposal["id"]}}),
            "error 该进化候选当前状态为 applied，不可重复生效。");
  EXPECT_TRUE(overview()["degradationAlert"].is_null());

  // Two rejections after the change: the pass rate fell from 33.3 to 0.
  add_delivery("d-3");
  ASSERT_EQ(decide("d-3", "rejected", "又漏了边界"), "ok null");
  EXPECT_TRUE(overview()["degradationAlert"].is_null()) << "one bad episode is neither a streak nor a drop";
  add_delivery("d-4");
  ASSERT_EQ(decide("d-4", "rejected", "又漏了边界"), "ok null");
  view = overview();
  const Json alert = view["degradationAlert"];
  ASSERT_TRUE(alert.is_object()) << view.dump();
  const std::string version = applied["versionId"], parent = applied["parentVersion"];
  EXPECT_EQ(alert["latestVersionId"], version);
  EXPECT_EQ(alert["rollbackTargetId"], parent);
  EXPECT_EQ(alert["relPath"], kRules);
  EXPECT_EQ(alert["consecutiveBad"], 2);
  EXPECT_EQ(alert["baselinePassRate"], 33.3);
  EXPECT_EQ(alert["recentPassRate"], 0.0);
  EXPECT_EQ(alert["reason"], fmt::format("版本 {} 生效后通过率由 33.3% 下滑至 0.0%（最近连续异常 2 次），建议一键回滚至安全父版本 {}。",
                                         version.substr(0, 12), parent.substr(0, 12)));

  // A new skill, then an edit of it: each is the project's newest version,
  // while the learned rule is still in force.
  write(".claude/skills/review/SKILL.md", "# 审核\n");
  view = overview();
  EXPECT_EQ(view["versions"][0]["relPath"], ".claude/skills/review/SKILL.md");
  EXPECT_EQ(view["degradationAlert"], alert);
  write(".claude/skills/review/SKILL.md", "# 审核\n- 先看测试\n");
  view = overview();
  EXPECT_EQ(view["versions"][1]["relPath"], ".claude/skills/review/SKILL.md");
  EXPECT_EQ(view["degradationAlert"], alert);

  // The suggested rollback restores the text from before and ends the alert.
  const Json rolled = ok(call_here("evolution_rollback_version", {{"versionId", parent}}));
  EXPECT_EQ(test::read_file(file(kRules)), before);
  EXPECT_EQ(rolled["note"], "一键回滚至 " + parent);
  EXPECT_EQ(rolled["parentVersion"], version);
  view = overview();
  EXPECT_TRUE(view["degradationAlert"].is_null());
  EXPECT_EQ(chain(), (std::vector<std::string>{"rollback|一键回滚至 " + parent + "|chained",
                                               "rsi_apply|沉淀项目规范：缺少边界测试|chained",
                                               "snapshot|自动基线快照|root"}));
  EXPECT_EQ(view["versions"].size(), 5u);
  EXPECT_FALSE(view["versions"][0].contains("content"));
  EXPECT_EQ(view["pythonRequired"], false);
}

// The first learned rule of a project that had no rule file: the missing
// file is the version it follows, the alert offers it, and rolling back to it
// removes the file.
TEST_F(Loop, AFirstLearnedRuleIsWatchedAndRollingBackRemovesIt) {
  add_delivery("d-1");
  add_delivery("d-2");
  ASSERT_EQ(decide("d-1", "rejected", "缺少边界测试"), "ok null");
  ASSERT_EQ(decide("d-2", "rejected", "缺少边界测试"), "ok null");
  age_episodes(5);
  ASSERT_EQ(call_here("evolution_analyze", Json::object()), "ok 1");
  const Json proposal = overview()["proposals"][0];
  ASSERT_FALSE(std::filesystem::exists(file(kRules)));

  const Json applied = ok(call_here("evolution_apply_proposal", {{"proposalId", proposal["id"]}}));
  const std::string learned = test::read_file(file(kRules));
  ASSERT_TRUE(applied["parentVersion"].is_string()) << applied.dump();
  const std::string version = applied["versionId"], parent = applied["parentVersion"];
  EXPECT_EQ(chain(), (std::vector<std::string>{"rsi_apply|沉淀项目规范：缺少边界测试|chained",
                                               "snapshot|变更前自动备份（文件不存在）|root"}));

  add_delivery("d-3");
  ASSERT_EQ(decide("d-3", "rejected", "又漏了边界"), "ok null");
  add_delivery("d-4");
  ASSERT_EQ(decide("d-4", "rejected", "又漏了边界"), "ok null");
  const Json alert = overview()["degradationAlert"];
  ASSERT_TRUE(alert.is_object()) << alert.dump();
  EXPECT_EQ(alert["latestVersionId"], version);
  EXPECT_EQ(alert["rollbackTargetId"], parent);
  EXPECT_EQ(alert["relPath"], kRules);
  EXPECT_EQ(alert["reason"], fmt::format("版本 {} 生效后连续出现 2 次退回或失败，建议一键回滚至安全父版本 {}。",
                                         version.substr(0, 12), parent.substr(0, 12)));

  // The suggested rollback removes the file and ends the alert.
  const Json rolled = ok(call_here("evolution_rollback_version", {{"versionId", parent}}));
  EXPECT_FALSE(std::filesystem::exists(file(kRules)));
  EXPECT_EQ(rolled["parentVersion"], version);
  EXPECT_EQ(rolled["note"], "一键回滚至 " + parent);
  EXPECT_TRUE(overview()["degradationAlert"].is_null());
  // The learned rule can be restored in turn; no further snapshot of the missing file.
  ASSERT_TRUE(ok(call_here("evolution_rollback_version", {{"versionId", version}})).is_object());
  EXPECT_EQ(test::read_file(file(kRules)), learned);
  EXPECT_EQ(chain(), (std::vector<std::string>{"rollback|一键回滚至 " + version + "|chained",
                                               "rollback|一键回滚至 " + parent + "|chained",
                                               "rsi_apply|沉淀项目规范：缺少边界测试|chained",
                                               "snapshot|变更前自动备份（文件不存在）|root"}));
}

TEST_F(Loop, Clustering) {
  // Rejections by reason (or feedback when the reason is blank), failures by
  // feedback; each episode a second newer than the one before.
  int age = 40;
  const auto add = [&](const std::string& id, const std::string& stage, const std::string& feedback,
                       std::optional<std::string> verdict = {}, std::optional<std::string> reason = {}) {
    add_episode(id, stage, feedback, std::move(verdict), std::move(reason), age--);
  };
  add("old", "completed", "很久以前", "rejected");
  add("r1", "completed", "反馈甲", "rejected", "  ");
  add("r2", "completed", "\n\n  反馈甲  \n第二行不同", "rejected");
  add("r3", "failed", "不算失败", "rejected", "理由\u3000乙");
  add("r4", "completed", "", "rejected", "理由   乙");
  add("f1", "failed", "构建 超时");
  add("f2", "interrupted", "构建\t超时");
  add("f3", "paused", "构建 超时\n更多");
  add("f4", "failed", "只有两次");
  add("f5", "failed", "只有两次", "approved");
  add("n1", "completed", "构建 超时");
  add("blank", "failed", " \n\t\n");
  const std::string long_text(60, 'x');
  add("l1", "completed", long_text, "rejected");
  add("l2", "completed", long_text + "yyy", "rejected");
  add_episode("elsewhere", "completed", "很久以前", "rejected", std::nullopt, 0, std::string(64, 'f'));
  ASSERT_EQ(call_here("evolution_analyze", Json::object()), "ok 4");

  std::vector<std::string> got;
  const Json listed = overview()["proposals"];
  for (const Json& p : listed)
    got.push_back(fmt::format("{} {} {}", p["triggerKind"].get<std::string>(), p["clusterKey"].get<std::string>(),
                              p["evidenceIds"].dump()));
  // Newest first in the overview: failures were inserted last.
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"(repeated_failure 构建 超时 ["f3","f2","f1"])",
                     R"(repeated_reject 理由 乙 ["r4","r3"])",
                     R"(repeated_reject 反馈甲 ["r2","r1"])",
                     "repeated_reject " + std::string(48, 'x') + R"( ["l2","l1"])",
                 }));

  // A dismissed cluster is proposed again, an applied one is not.
  const Json proposals = overview()["proposals"];
  ASSERT_EQ(call_here("evolution_dismiss_proposal", {{"proposalId", proposals[0]["id"]}}), "ok null");
  EXPECT_EQ(call_here("evolution_dismiss_proposal", {{"proposalId", proposals[0]["id"]}}), "error 提案不存在或已处理。");
  ASSERT_TRUE(ok(call_here("evolution_apply_proposal", {{"proposalId", proposals[1]["id"]}})).is_object());
  EXPECT_EQ(call_here("evolution_analyze", Json::object()), "ok 1");
  EXPECT_EQ(overview()["proposals"][0]["clusterKey"], "构建 超时");
}

TEST_F(Loop, ProposedTextOnABlankFileStartsWithTheHeader) {
  write(kRules, " \n\n");
  add_episode("a", "completed", "", "rejected", "原因");
  add_episode("b", "completed", "", "rejected", "原因");
  ASSERT_EQ(call_here("evolution_analyze", Json::object()), "ok 1");
  const Json p = overview()["proposals"][0];
  ASSERT_EQ(call_here("evolution_apply_proposal", {{"proposalId", p["id"]}}).substr(0, 3), "ok ");
  const std::string text = test::read_file(file(kRules));
  EXPECT_TRUE(text.starts_with("# 项目自学习改进规则（由 L1 原生 RSI 沉淀，经人工审核生效）\n\n## 规避项：原因\n")) << text;
  // Blank lines of the old file show as removed, then the whole new text as added.
  EXPECT_TRUE(p["diffPreview"].get<std::string>().find("\n- \n-\n+# 项目自学习改进规则") != std::string::npos)
      << p["diffPreview"];
}

TEST_F(Loop, NoReviewStoreMeansNothingToLearn) {
  write(".agents/workflows/ship.md", "发布流程\n");
  EXPECT_EQ(call_here("evolution_analyze", Json::object()), "ok 0");
  const Json view = overview();
  EXPECT_EQ(view["metrics"], (Json{{"totalEpisodes", 0}, {"approvedCount", 0}, {"rejectedCount", 0},
                                   {"failedCount", 0}, {"passRatePct", nullptr}}));
  EXPECT_TRUE(view["degradationAlert"].is_null());
  ASSERT_EQ(view["versions"].size(), 1u);
  EXPECT_EQ(view["versions"][0]["assetKind"], "workflow");
  EXPECT_EQ(view["versions"][0]["note"], "自动基线快照");
  EXPECT_FALSE(std::filesystem::exists(app::data_dir() / "review.sqlite"));
  EXPECT_EQ(call("evolution_overview", {{"projectPath", project + "/"}}), "error 项目未登记或已移除");
}

// A proposal counts once it is committed: while another reader holds the
// store the insert fails and says so, afterwards the same run stores it.
TEST_F(Loop, AProposalIsCountedOnlyOnceStored) {
  add_episode("a", "completed", "", "rejected", "同一原因");
  add_episode("b", "completed", "", "rejected", "同一原因");
  auto proposals = [&] { return overview()["proposals"].size(); };
  {
    auto reader = open_store().value();
    ASSERT_TRUE(reader.exec("BEGIN; SELECT count(*) FROM rsi_proposals;"));
    const std::string answer = call_here("evolution_analyze", Json::object());
    EXPECT_TRUE(answer.starts_with("error 保存进化候选失败：")) << answer;
  }
  EXPECT_EQ(proposals(), 0u);
  EXPECT_EQ(call_here("evolution_analyze", Json::object()), "ok 1");
  EXPECT_EQ(proposals(), 1u);
}

// Rates over outcomes, one decimal, halves away from zero; failed runs
// without a verdict count as decided but not approved.
TEST(PassRate, Table) {
  auto of = [](int approved, int rejected, int failed) {
    std::vector<EpisodeOutcome> list;
    for (int i = 0; i < approved; ++i) list.push_back({"completed", "approved", 0});
    for (int i = 0; i < rejected; ++i) list.push_back({"completed", "rejected", 0});
    for (int i = 0; i < failed; ++i) list.push_back({"failed", std::nullopt, 0});
    return pass_rate(list);
  };
  EXPECT_EQ(of(2, 1, 0), 66.7);
  EXPECT_EQ(of(1, 7, 0), 12.5);
  EXPECT_EQ(of(1, 15, 0), 6.3);
  EXPECT_EQ(of(1, 0, 1), 50.0);
  EXPECT_EQ(of(0, 0, 0), std::nullopt);
  EXPECT_EQ(pass_rate({{"completed", std::nullopt, 0}}), std::nullopt);
  // An approved failed run is approved for the rate and bad for the streak.
  const std::vector<EpisodeOutcome> run = {{"completed", "approved", 0}, {"failed", "approved", 0}, {"completed", "rejected", 0}};
  EXPECT_EQ(consecutive_bad(run), 2u);
}

// The drop is measured in tenths as shown: 80.0 to 65.0 alerts, 80.0 to 65.1 does not.
TEST_F(Loop, DropOfFifteenPointsInTenths) {
  struct Case {
    int base_ok, base_bad, recent_ok, recent_bad;
    bool alert;
  };
  // 4/5 = 80.0; 13/20 = 65.0; 179/275 = 65.09 -> 65.1; 9/55 = 16.4 and
  // 1/70 = 1.4, whose difference in binary floating point is just below 15.
  const Case cases[] = {{4, 1, 13, 7, true}, {4, 1, 179, 96, false}, {9, 46, 1, 69, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recent_ok);
    std::filesystem::remove(app::data_dir() / "review.sqlite");
    std::filesystem::remove(app::data_dir() / "evolution.sqlite");
    int n = 0;
    for (int i = 0; i < c.base_ok; ++i) add_episode(fmt::format("b{}", n++), "completed", "", "approved", {}, 20);
    for (int i = 0; i < c.base_bad; ++i) add_episode(fmt::format("b{}", n++), "completed", "", "rejected", "x", 20);
    // The newest recent episode is approved: no streak.
    for (int i = 0; i < c.recent_bad; ++i) add_episode(fmt::format("r{}", n++), "completed", "", "rejected", "x");
    for (int i = 0; i < c.recent_ok; ++i) add_episode(fmt::format("r{}", n++), "completed", "", "approved");
    // An applied change with a parent, 10 s old: every "r" episode is after it.
    auto db = open_store().value();
    ASSERT_TRUE(db.exec(fmt::format(
        "INSERT INTO asset_versions(project_key,version_id,asset_kind,rel_path,parent_version,sha256,content,note,source,created_at) "
        "VALUES ('{0}','v-parent','rule','{1}',NULL,'s','','n','snapshot',unixepoch()-30),"
        "('{0}','v-applied-change-long-id','rule','{1}','v-parent','s','','n','l2_apply',unixepoch()-10)",
        key, kRules)));
    const Json alert = overview()["degradationAlert"];
    EXPECT_EQ(alert.is_object(), c.alert) << alert.dump();
    if (c.alert && c.base_ok == 4) {
      EXPECT_EQ(alert["reason"], "版本 v-applied-ch 生效后通过率由 80.0% 下滑至 65.0%（最近连续异常 0 次），建议一键回滚至安全父版本 v-parent。");
    }
  }
}

}  // namespace
}  // namespace kovra::evolution
