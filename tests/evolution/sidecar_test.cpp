// The L2 evaluation with the real python3 running the stub runner.py beside
// this test program (KOVRA_STUB_SIDECAR picks its behaviour), the built-in
// scorer when the sidecar is missing or fails, the gate, and promotion.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "evolution/evaluate.hpp"
#include "evolution/sidecar.hpp"
#include "evolution_app.hpp"
#include "platform/dynlib.hpp"

namespace kovra::evolution {
namespace {

namespace fs = std::filesystem;
using json::Json;
using test_support::kRules;

const std::string kGood(test_support::kGoodRules);
const std::string kNoPython = "未检测到 Python 环境；客户端核心功能、L1 原生 RSI 与内置脱敏回归评测均 100% 正常运行。";

// Both helpers below go through the app's command layer, so an answer is a string beginning with
// "ok " or "error ". Tests that expect a refusal compare that string, and tests that expect a
// result unwrap it with ok().
class Sidecar : public test_support::EvolutionApp {
 protected:
  // Defaults go in only where the request lacks the field, so a case can override the asset or the
  // candidate and leave out whatever it does not test.
  std::string evaluate(Json request) {
    if (!request.contains("targetAsset")) request["targetAsset"] = kRules;
    if (!request.contains("candidateContent")) request["candidateContent"] = kGood;
    return call_here("evolution_l2_evaluate", {{"request", request}});
  }
  Json evaluated(Json request = Json::object()) { return ok(evaluate(std::move(request))); }
  std::string promote(const std::string& content, const std::string& note = "") {
    return call_here("evolution_l2_promote",
                     {{"targetAsset", kRules}, {"proposedContent", content}, {"note", note}});
  }
  // The kovra-l2-sidecar-* folders left in the private temporary folder.
  int run_folders() {
    // The error_code overload turns a folder that cannot be opened into an empty range, so a
    // runtime folder that does not exist counts as 0 instead of throwing.
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(runtime.path(), ec))
      n += e.path().filename().string().starts_with("kovra-l2-sidecar-") ? 1 : 0;
    return n;
  }
};

// Each mode makes the stub behave in one way, and engineUsed shows whose result was taken. A
// non-zero exit, a timeout, no output, wrong case ids, NaN and a score out of range all have to
// end in the built-in scorer, not in an error.
TEST_F(Sidecar, StubModes) {
  struct Case {
    const char* mode;
    std::string engine;
  };
  const std::string builtin(kBuiltinEngine);
  const Case cases[] = {
      {"valid", "stub-sidecar"}, {"exit1", builtin},      {"slow", builtin},       {"empty", builtin},
      {"wrong-ids", builtin},    {"nan", builtin},        {"score-out-of-range", builtin},
      {"background", "stub-sidecar"},
  };
  for (const Case& c : cases) {
    test::ScopedEnv mode("KOVRA_STUB_SIDECAR", c.mode);
    // One second is enough for the modes that answer and keeps "slow" from holding up the test
    // until a longer limit runs out.
    const Json r = evaluated({{"timeoutSecs", 1}});
    EXPECT_EQ(r["engineUsed"], c.engine) << c.mode;
    if (c.engine == builtin) {
      // No rule file exists here, so the old version scores 0 and the good candidate 100. The 8
      // calls are the four default cases, each scored for the old and the new version.
      EXPECT_EQ(r["oldScorePct"], 0.0) << c.mode;
      EXPECT_EQ(r["newScorePct"], 100.0) << c.mode;
      EXPECT_EQ(r["metricCallsUsed"], 8) << c.mode;
    } else {
      // The stub's gain of 80 differs from the 100 the built-in scorer gives for the same request,
      // so this proves that the sidecar's own numbers reach the answer.
      EXPECT_EQ(r["scoreDeltaPct"], 80.0);
      EXPECT_EQ(r["caseDiffs"][0]["note"], "stub");
    }
    EXPECT_TRUE(r["passedPromotionGate"].get<bool>()) << c.mode;
  }
  // Counted after all modes have run, so a job folder left behind by a failed or timed-out run
  // would show up here as well.
  EXPECT_EQ(run_folders(), 0);

  // A sidecar over budget is not promoted, whatever else it reports.
  test::ScopedEnv mode("KOVRA_STUB_SIDECAR", "over-budget");
  // A budget of 8 is exactly what four cases need (4 x 2), so the request itself is accepted. The
  // stub then reports 9 calls, and the gate refuses on that count; the report is kept and not
  // replaced by the built-in scorer's.
  const Json r = evaluated({{"maxMetricCalls", 8}});
  EXPECT_EQ(r["budgetRespected"], false);
  EXPECT_EQ(r["passedPromotionGate"], false);
  EXPECT_EQ(r["gateReason"], "评估次数（9）超出预算上限（8），禁止晋级。");
}

TEST_F(Sidecar, TheJobIsPrivateAndThePythonPathComesFromTheProbe) {
  // The stub records here what it was started with. The file lies outside the job folder, because
  // that folder is gone by the time the evaluation returns.
  const fs::path seen = tmp / "seen.json";
  test::ScopedEnv record("KOVRA_STUB_SEEN", seen.string());
  write(kRules, "旧规则\n");
  // The budget of 9 differs from the default of 20, so finding it in the job shows that the value
  // was carried over from the request.
  ASSERT_EQ(evaluated({{"maxMetricCalls", 9}})["engineUsed"], "stub-sidecar");
  const Json got = Json::parse(test::read_file(seen));
  const fs::path job_path = got["jobPath"].get<std::string>();
  EXPECT_TRUE(job_path.parent_path().filename().string().starts_with("kovra-l2-sidecar-"));
  // The interpreter runs inside its own job folder, which in turn lies under the private runtime
  // folder.
  EXPECT_EQ(fs::path(got["cwd"].get<std::string>()), job_path.parent_path());
  EXPECT_TRUE(got["cwd"].get<std::string>().starts_with(runtime.path().string()));
  EXPECT_EQ(got["telemetry"], "1");
  const Json& job = got["job"];
  EXPECT_TRUE(job["jobId"].get<std::string>().starts_with("l2-"));
  EXPECT_EQ(job["baselineContent"], "旧规则\n");
  EXPECT_EQ(job["candidateContent"], kGood);
  EXPECT_EQ(job["maxMetricCalls"], 9);
  // One default case is compared whole, so a renamed, missing or additional field in the job
  // format fails here.
  EXPECT_EQ(job["cases"][2], (Json{{"id", "case-boundary"}, {"title", "检查边界条件与异常处理"},
                                   {"requiredKeywords", {"边界"}}, {"forbiddenKeywords", Json::array()}}));
  EXPECT_FALSE(fs::exists(job_path.parent_path()));

  const SidecarStatus s = probe_sidecar();
  EXPECT_TRUE(s.pythonAvailable);
  // The path is the bare command name the probe tried, not a resolved absolute path.
  EXPECT_EQ(s.pythonPath, "python3");
  EXPECT_TRUE(s.pythonVersion && s.pythonVersion->starts_with("Python 3"));
  EXPECT_TRUE(s.sidecarScriptReady);
  // The script is looked up relative to the executable, so the current folder has no say in which
  // runner.py is run.
  EXPECT_EQ(locate_sidecar_script(), platform::executable_dir().value() / "evolution-engine" / "runner.py");
  const Json answered = ok(call("evolution_sidecar_status", Json::object()));
  EXPECT_EQ(answered["pythonPath"], "python3");
  EXPECT_EQ(answered["fallbackReady"], true);
  EXPECT_EQ(answered["detail"], s.detail);
}

TEST_F(Sidecar, WithoutPythonOnThePathTheBuiltInEvaluatorAnswers) {
  test::ScopedEnv path("PATH", "");
  const Json status = ok(call("evolution_sidecar_status", Json::object()));
  // The whole object is compared. An absent interpreter gives an empty path but a null version,
  // and the script counts as ready even though nothing can run it.
  EXPECT_EQ(status, (Json{{"pythonAvailable", false}, {"pythonPath", ""}, {"pythonVersion", nullptr},
                          {"gepaAvailable", false}, {"promptfooAvailable", false}, {"sidecarScriptReady", true},
                          {"fallbackReady", true}, {"detail", kNoPython}}));
  EXPECT_EQ(overview()["sidecar"], status);

  const Json r = evaluated();
  EXPECT_EQ(r["engineUsed"], std::string(kBuiltinEngine));
  // All four default cases fail on the absent file and pass on the candidate: 0 to 100 with 8 of
  // the default 20 calls, which is also what the gate's reason reports.
  EXPECT_EQ(r["scoreDeltaPct"], 100.0);
  EXPECT_EQ(r["gateReason"], "通过全部晋级门槛：红线 100% 合规、无回归回退、得分提升 +100.0%（预算 8/20）。");
  for (const Json& d : r["caseDiffs"]) EXPECT_EQ(d["note"], "提升（新版本通过）");
  EXPECT_EQ(r["budgetLimit"], 20);
  EXPECT_EQ(r["proposedContent"], kGood);
  EXPECT_FALSE(fs::exists(file(kRules))) << "an evaluation writes nothing";
}

// Stand-in interpreters on an otherwise empty PATH; runner.py lies beside
// this program all along.
TEST_F(Sidecar, ProbeOfTheInterpreter) {
  struct Case {
    const char* name;
    std::string script;  // the body of the stand-in python3
    bool available;
    std::optional<std::string> version;
    bool gepa;
    std::string detail;
  };
  const std::string sidecar_only = "已检测到 Python 与本地 Sidecar 脚本（未安装可选 GEPA 包，自动使用侧车确定性多轮回归评测）。";
  const fs::path cwd_record = tmp / "probe-cwd";
  test::ScopedEnv record("PROBE_CWD", cwd_record.string());
  // Exit status 0 alone does not make an interpreter available; "silent" also lacks a version
  // text. For the CRLF case only the first line counts and loses its \r, so "Python
  // 3.9.1\r\nmore\n" becomes "Python 3.9.1". That script exits 1 for anything but --version, which
  // makes the import probe fail and gepa false.
  const Case cases[] = {
      {"fails", "exit 1", false, std::nullopt, false, kNoPython},
      {"silent", "exit 0", false, std::nullopt, false, kNoPython},
      {"version on stderr, CRLF", R"(if [ "$1" = --version ]; then printf 'Python 3.9.1\r\nmore\n' >&2; exit 0; fi; exit 1)", true,
       "Python 3.9.1", false, sidecar_only},
      {"with gepa", R"(pwd >> "$PROBE_CWD"; if [ "$1" = --version ]; then echo 'Python 3.12.0'; fi; exit 0)", true, "Python 3.12.0", true,
       "已检测到 Python 与 GEPA，可执行 L2 深度侧车进化。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir bin;
    test::write_file(bin / "python3", "#!/bin/sh\n" + c.script + "\n");
    fs::permissions(bin / "python3", fs::perms::owner_all);
    // PATH holds nothing but this folder, so the real python3 cannot be found. The scripts get by
    // with an absolute /bin/sh and commands that the shell has built in.
    test::ScopedEnv path("PATH", bin.path().string());
    const SidecarStatus s = probe_sidecar();
    EXPECT_EQ(s.pythonAvailable, c.available);
    EXPECT_EQ(s.pythonPath, c.available ? "python3" : "");
    EXPECT_EQ(s.pythonVersion, c.version);
    EXPECT_EQ(s.gepaAvailable, c.gepa);
    EXPECT_FALSE(s.promptfooAvailable);
    EXPECT_TRUE(s.sidecarScriptReady);
    EXPECT_EQ(s.detail, c.detail);
  }
  // Neither the version nor the import probe runs in the current folder.
  EXPECT_EQ(test::read_file(cwd_record), "/\n/\n");
}

TEST_F(Sidecar, GateAndRequestChecks) {
  // Without an interpreter the built-in scorer answers, so the scores below follow from the
  // keywords alone.
  test::ScopedEnv path("PATH", "");
  const auto one_case = [](std::string id, std::vector<std::string> required, std::vector<std::string> forbidden = {}) {
    return Json{{"id", id}, {"title", "标题"}, {"requiredKeywords", required}, {"forbiddenKeywords", forbidden}};
  };
  // 31 cases need 62 calls, which is more than the highest budget allowed (60), so raising the
  // budget cannot make this request fit.
  std::vector<Json> many(31, one_case("c", {"x"}));
  struct Case {
    Json request;
    std::string answer;  // an error, "pass", or the reason the gate gives
  };
  // The budget has to lie within 1 to 60 and also cover two calls for each case. The check for
  // sensitive text covers titles (p1) as well as keywords (p2) and ignores case, as "PassWord="
  // shows. Case "e" fails in both versions, so the score goes from 0 to 0 and the gate refuses for
  // lack of gain.
  const Case cases[] = {
      {{{"maxMetricCalls", 0}}, "error 预算上限 max_metric_calls 必须在 1 至 60 之间。"},
      {{{"maxMetricCalls", 61}}, "error 预算上限 max_metric_calls 必须在 1 至 60 之间。"},
      {{{"maxMetricCalls", 7}}, "error 当前样例数（4 条，新旧双测需 8 次评估）超出预算上限 7，请缩减样例或提高预算。"},
      {{{"maxMetricCalls", 60}, {"cases", many}},
       "error 当前样例数（31 条，新旧双测需 62 次评估）超出预算上限 60，请缩减样例或提高预算。"},
      {{{"cases", {{{"id", "p1"}, {"title", "见 C:\\work"}, {"requiredKeywords", {"x"}}}}}},
       "error 回归样例 p1 包含疑似敏感信息或绝对路径，已拒绝导出。"},
      {{{"cases", {one_case("p2", {"PassWord="})}}}, "error 回归样例 p2 包含疑似敏感信息或绝对路径，已拒绝导出。"},
      {{{"targetAsset", "README.md"}}, "error 红线拦截：资产路径不在受控进化目录内（README.md）。"},
      // Keywords match whatever the ASCII case; an empty forbidden keyword always fails.
      {{{"cases", {one_case("k", {"API"})}}, {"candidateContent", "api"}}, "pass"},
      {{{"cases", {one_case("e", {""}, {""})}}}, "得分提升 0.0% 低于晋级门槛（>= 5.0%），暂不建议升级。"},
  };
  for (const Case& c : cases) {
    const std::string answer = evaluate(c.request);
    // The expected text decides how the answer is judged: errors are compared whole, and a
    // successful evaluation is reduced to "pass" or the gate's reason. An unexpected error reaches
    // the last branch and is reported in full.
    if (c.answer.starts_with("error ")) {
      EXPECT_EQ(answer, c.answer) << c.request.dump();
    } else if (answer.starts_with("ok ")) {
      const Json r = ok(answer);
      EXPECT_EQ(r["passedPromotionGate"].get<bool>() ? "pass" : r["gateReason"].get<std::string>(), c.answer)
          << c.request.dump();
    } else {
      ADD_FAILURE() << answer;
    }
  }
  // 1 of 3 to 2 of 3 is 33.4 points; a lost case blocks whatever the gain.
  write(kRules, "甲\n");
  // The old text holds only 甲 and passes case a; the new one holds 乙 and 丙 and passes b and c.
  // Case a is therefore lost although the total rises.
  const Json regressed = evaluated({{"candidateContent", "乙 丙"},
                                    {"cases", {one_case("a", {"甲"}), one_case("b", {"乙"}), one_case("c", {"丙"})}}});
  EXPECT_EQ(regressed["oldScorePct"], 33.3);
  EXPECT_EQ(regressed["newScorePct"], 66.7);
  EXPECT_EQ(regressed["passedPromotionGate"], false);
  EXPECT_EQ(regressed["gateReason"], "存在既有回归用例由通过变为失败，已触发防回退拦截。");
  EXPECT_EQ(regressed["caseDiffs"][0]["note"], "回退（新版本未通过）");
  EXPECT_EQ(regressed["diffPreview"], "--- a/.kovra/rules/rsi-learned.md\n+++ b/.kovra/rules/rsi-learned.md\n-甲\n+乙 丙\n");
  // The candidate passes the same case as the old text, so 100 to 100 loses nothing but stays
  // below the 5 points the gate asks for.
  const Json lower = evaluated({{"candidateContent", "甲"}, {"cases", {one_case("a", {"甲"})}}});
  EXPECT_EQ(lower["gateReason"], "得分提升 0.0% 低于晋级门槛（>= 5.0%），暂不建议升级。");
  // A very large timeout is accepted, not refused like a budget out of range.
  EXPECT_EQ(evaluate({{"timeoutSecs", 1000}}).substr(0, 3), "ok ");
}

TEST_F(Sidecar, PromotionTakesOnlyWhatPassedTheGate) {
  test::ScopedEnv path("PATH", "");
  // Nothing has been evaluated yet, so even content that would pass is refused.
  EXPECT_EQ(promote(kGood), "error 该候选内容未在本次运行中通过 L2 晋级门槛，拒绝升级。");
  ASSERT_TRUE(evaluated()["passedPromotionGate"].get<bool>());
  // A pass belongs to the exact text that was evaluated; one added line makes it another
  // candidate.
  EXPECT_EQ(promote(kGood + "追加\n"), "error 该候选内容未在本次运行中通过 L2 晋级门槛，拒绝升级。");
  // A pass also belongs to the project it was earned in, so the same text is refused for the other
  // one.
  EXPECT_EQ(call("evolution_l2_promote",
                 {{"projectPath", other}, {"targetAsset", kRules}, {"proposedContent", kGood}, {"note", ""}}),
            "error 该候选内容未在本次运行中通过 L2 晋级门槛，拒绝升级。");
  // A note made only of blanks counts as no note, and the default text is stored in its place.
  const Json v = ok(promote(kGood, "   "));
  EXPECT_EQ(v["note"], "L2 对比评测人工确认升级");
  EXPECT_EQ(v["source"], "l2_apply");
  EXPECT_EQ(v["assetKind"], "rule");
  EXPECT_EQ(test::read_file(file(kRules)), kGood);
}

}  // namespace
}  // namespace kovra::evolution
