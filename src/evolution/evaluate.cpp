/*
 * Scores the current and the candidate text of an asset on the same keyword cases and decides
 * whether the candidate may be promoted. Input checks come first, then the baseline is read and a
 * sidecar run is tried if its script and Python are found. Without a sidecar result the built-in
 * scorer fills the same fields, so the gate treats both engines alike. A pass is recorded in
 * PassedCandidates under the project key, normalised path and text hash, which is what a later
 * promotion looks up.
 */
#include "evolution/evaluate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/ascii.hpp"
#include "core/uuid.hpp"
#include "evolution/asset_guard.hpp"
#include "evolution/store.hpp"
#include "platform/digest.hpp"
#include "platform/private_file.hpp"
#include "runtime/worker.hpp"

namespace kovra::evolution {

namespace {

// Each case costs two calls, so this ceiling admits at most 30 cases.
constexpr std::uint32_t kMaxBudget = 60;

// Both add and contains build their entry here, so the field order cannot drift apart between
// them.
std::string entry_of(std::string_view key, std::string_view path, std::string_view sha256) {
  return fmt::format("{}\n{}\n{}", key, path, sha256);
}

// Rounds to one decimal. Adding 0.0 turns a negative zero into plain zero: -0.04 would otherwise
// come out as -0.0 and be printed with its sign.
double tenths(double value) { return std::round(value * 10) / 10 + 0.0; }

// Expects `lower` to be the ASCII-lowered `text`, made once by the caller. An empty keyword is
// found in any text, so it satisfies a required list and fails a forbidden one.
bool keyword_matches(std::string_view text, const std::string& lower, std::string_view keyword) {
  return text.find(keyword) != std::string_view::npos || lower.find(core::ascii_lower(keyword)) != std::string::npos;
}

std::string_view note_of(bool old_passed, bool new_passed) {
  if (old_passed) return new_passed ? "保持通过" : "回退（新版本未通过）";
  return new_passed ? "提升（新版本通过）" : "仍未覆盖";
}

}  // namespace

void PassedCandidates::add(std::string_view key, std::string_view path, std::string_view sha256) {
  std::lock_guard lock(mu_);
  entries_.insert(entry_of(key, path, sha256));
}

bool PassedCandidates::contains(std::string_view key, std::string_view path, std::string_view sha256) const {
  std::lock_guard lock(mu_);
  return entries_.contains(entry_of(key, path, sha256));
}

Scored score_text(std::string_view text, const std::vector<EvalCase>& cases) {
  Scored out;
  // No cases give score 0 and an empty list, which also keeps the division below away from zero.
  if (cases.empty()) return out;
  const std::string lower = core::ascii_lower(text);
  size_t passed = 0;
  for (const EvalCase& c : cases) {
    bool ok = true;
    for (const auto& k : c.requiredKeywords) ok = ok && keyword_matches(text, lower, k);
    for (const auto& k : c.forbiddenKeywords) ok = ok && !keyword_matches(text, lower, k);
    // One entry per case, failed ones included, so that passed[i] belongs to cases[i].
    out.passed.push_back(ok);
    passed += ok ? 1 : 0;
  }
  // Rounded to one decimal as a percentage: 1 of 3 gives 333.3, then 333, then 33.3.
  out.score = std::round(static_cast<double>(passed) / static_cast<double>(cases.size()) * 1000) / 10;
  return out;
}

// A forbidden phrase may contain the required word: a text whose only "测试" is in "跳过测试" meets the
// required list of case-verify but still fails it.
std::vector<EvalCase> default_cases() {
  return {{"case-scope", "明确限定改动范围与边界", {"范围"}, {"绕过"}},
          {"case-verify", "改动后要求执行真实测试/验收", {"测试"}, {"跳过测试"}},
          {"case-boundary", "检查边界条件与异常处理", {"边界"}, {}},
          {"case-evidence", "要求基于事实与证据汇报", {"证据"}, {"猜测"}}};
}

Result<L2EvaluationResult> evaluate_l2(app::AppState& state, PassedCandidates& passed, std::string_view project_path,
                                       const L2JobRequest& request) {
  const Project project = KOVRA_TRY(resolve_project(state, project_path));
  const auto start = std::chrono::steady_clock::now();
  const std::string path = KOVRA_TRY(evolution_candidate_guard(request.targetAsset, request.candidateContent));
  if (request.maxMetricCalls < 1 || request.maxMetricCalls > kMaxBudget)
    return fail(fmt::format("预算上限 max_metric_calls 必须在 1 至 {} 之间。", kMaxBudget));
  // An odd timeout is pulled into range and not refused: 0 becomes 5 and 1000 becomes 300.
  const std::uint64_t timeout = std::clamp<std::uint64_t>(request.timeoutSecs, 5, 300);
  const std::vector<EvalCase> cases = request.cases.empty() ? default_cases() : request.cases;
  // Titles and keywords go into job.json for the sidecar, so they are screened before any file is
  // written. The check runs even if the built-in scorer ends up being used.
  for (const EvalCase& c : cases) {
    bool hit = has_secret_pattern(c.title);
    for (const auto& k : c.requiredKeywords) hit = hit || has_secret_pattern(k);
    for (const auto& k : c.forbiddenKeywords) hit = hit || has_secret_pattern(k);
    if (hit) return fail(fmt::format("回归样例 {} 包含疑似敏感信息或绝对路径，已拒绝导出。", c.id));
  }
  // Old and new text are both scored on each case: with a budget of 20, ten cases fit and eleven
  // need 22 and are refused.
  if (cases.size() * 2 > request.maxMetricCalls)
    return fail(fmt::format("当前样例数（{} 条，新旧双测需 {} 次评估）超出预算上限 {}，请缩减样例或提高预算。",
                            cases.size(), cases.size() * 2, request.maxMetricCalls));
  const std::string baseline = KOVRA_TRY(read_asset_baseline(project.folder, path));

  L2EvaluationResult r;
  r.jobId = "l2-" + core::random_uuid_hex();
  r.targetAsset = path;
  const SidecarStatus env = probe_sidecar();
  const auto script = locate_sidecar_script();
  std::optional<SidecarResultFile> sidecar;
  if (script && env.pythonAvailable) {
    auto dir = KOVRA_TRY(runtime::worker::create_run_dir("l2-sidecar"));
    json::Json job = json::Json::object();
    job["jobId"] = r.jobId;
    job["targetAsset"] = path;
    job["baselineContent"] = baseline;
    job["candidateContent"] = request.candidateContent;
    job["maxMetricCalls"] = request.maxMetricCalls;
    job["cases"] = json::write(cases).value_or(json::Json::array());
    if (auto wrote = platform::write_new_private_file(dir / "job.json", json::dump_file(job)); !wrote)
      return fail(fmt::format("无法写入 job.json：{}", wrote.error()));
    std::vector<std::string> ids;
    for (const EvalCase& c : cases) ids.push_back(c.id);
    // A failed run is not an error of the evaluation: `sidecar` stays empty and the built-in
    // scorer takes over.
    if (auto ran = run_sidecar(env.pythonPath, *script, dir / "job.json", dir / "result.json", timeout, ids))
      sidecar = std::move(*ran);
  }
  if (sidecar) {
    r.engineUsed = sidecar->engineUsed;
    r.oldScorePct = sidecar->oldScorePct;
    r.newScorePct = sidecar->newScorePct;
    r.metricCallsUsed = sidecar->metricCallsUsed;
    r.caseDiffs = std::move(sidecar->caseDiffs);
  } else {
    const Scored old_scored = score_text(baseline, cases), new_scored = score_text(request.candidateContent, cases);
    r.engineUsed = std::string(kBuiltinEngine);
    r.oldScorePct = old_scored.score;
    r.newScorePct = new_scored.score;
    r.metricCallsUsed = static_cast<std::uint32_t>(cases.size() * 2);
    for (size_t i = 0; i < cases.size(); ++i)
      r.caseDiffs.push_back({cases[i].id, cases[i].title, old_scored.passed[i], new_scored.passed[i],
                             std::string(note_of(old_scored.passed[i], new_scored.passed[i]))});
  }
  r.scoreDeltaPct = tenths(r.newScorePct - r.oldScorePct);
  r.budgetLimit = request.maxMetricCalls;
  // The built-in count was already bounded by the case check above; this matters for the count a
  // sidecar reports.
  r.budgetRespected = r.metricCallsUsed <= request.maxMetricCalls;
  const bool regression =
      std::any_of(r.caseDiffs.begin(), r.caseDiffs.end(), [](const CaseDiff& d) { return d.oldPassed && !d.newPassed; });
  // Compared in tenths, as shown: 4.95 is not rounded up past the threshold.
  const long long delta_tenths = std::llround(r.scoreDeltaPct * 10);
  // The order of the branches ranks the rules: budget first, then regressions, then the gain.
  // Going from case 1 alone passing to cases 2, 3 and 4 passing lifts the score from 25.0 to 75.0,
  // yet case 1 regressed and the gate stays shut.
  if (!r.budgetRespected) {
    r.gateReason = fmt::format("评估次数（{}）超出预算上限（{}），禁止晋级。", r.metricCallsUsed, request.maxMetricCalls);
  } else if (regression) {
    r.gateReason = "存在既有回归用例由通过变为失败，已触发防回退拦截。";
  } else if (delta_tenths >= 50) {
    // The threshold is 5.0 points. With 30 built-in cases and none passing before, one new pass
    // gives 3.3 and is too little, while two give 6.7 and are enough.
    r.passedPromotionGate = true;
    r.gateReason = fmt::format("通过全部晋级门槛：红线 100% 合规、无回归回退、得分提升 +{:.1f}%（预算 {}/{}）。",
                               r.scoreDeltaPct, r.metricCallsUsed, request.maxMetricCalls);
  } else {
    r.gateReason = fmt::format("得分提升 {:.1f}% 低于晋级门槛（>= {:.1f}%），暂不建议升级。", r.scoreDeltaPct, 5.0);
  }
  // Recorded with the normalised path and not request.targetAsset, since promotion looks it up in
  // that form.
  if (r.passedPromotionGate) passed.add(project.key, path, platform::sha256_hex(request.candidateContent));
  r.diffPreview = diff_preview(path, baseline, request.candidateContent);
  r.proposedContent = request.candidateContent;
  r.elapsedMs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  return r;
}

}  // namespace kovra::evolution
