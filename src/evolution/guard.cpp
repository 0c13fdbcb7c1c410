/*
 * Builds the JSON overview of a project's evolution state, including an alert when results got
 * worse after an applied change. guard_overview needs the evolution store, but without the episode
 * store it still answers, with zero counts and a null alert. For the alert, the creation time of
 * an applied version splits the episodes: earlier ones give the baseline pass rate, later ones the
 * recent rate and the closing streak of bad outcomes. The alert only names the parent version to
 * return to; nothing is rolled back here.
 */
#include "evolution/guard.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "evolution/analyze.hpp"
#include "evolution/sidecar.hpp"
#include "evolution/store.hpp"

namespace kovra::evolution {

namespace {

using core::sqlite::Database;
using core::sqlite::Statement;
using json::Json;

// Caps the proposal list and the version list alike.
constexpr int kListLimit = 100;

// For messages only; an id shorter than 12 characters comes back whole.
std::string short_id(std::string_view id) { return std::string(id.substr(0, 12)); }

// A missing rate becomes null, so that "nothing decided yet" stays distinct from 0%.
Json rate_json(const std::optional<double>& rate) { return rate ? Json(*rate) : Json(nullptr); }

Result<Json> read_proposals(Database& db, std::string_view key) {
  auto stmt = KOVRA_TRY(db.prepare(
      "SELECT id, trigger_kind, cluster_key, evidence_count, evidence_ids, target_asset, asset_kind, title, "
      "root_cause, diff_preview, status, applied_version_id, created_at FROM rsi_proposals WHERE project_key = ?1 "
      "ORDER BY created_at DESC, rowid DESC LIMIT ?2"));
  KOVRA_TRY(stmt.bind(1, key));
  KOVRA_TRY(stmt.bind(2, kListLimit));
  Json out = Json::array();
  while (KOVRA_TRY(stmt.step()) == Statement::Step::row) {
    Json p = Json::object();
    p["id"] = KOVRA_TRY(stmt.column_text(0));
    p["triggerKind"] = KOVRA_TRY(stmt.column_text(1));
    p["clusterKey"] = KOVRA_TRY(stmt.column_text(2));
    // A negative stored count is shown as 0.
    p["evidenceCount"] = std::max<std::int64_t>(0, KOVRA_TRY(stmt.column_int64(3)));
    // A list that does not parse yields no ids instead of failing the overview, whereas an
    // unreadable column does fail it.
    const auto ids = json::read_text<std::vector<std::string>>(KOVRA_TRY(stmt.column_text(4)));
    p["evidenceIds"] = json::write(ids.value_or(std::vector<std::string>{})).value_or(Json::array());
    p["targetAsset"] = KOVRA_TRY(stmt.column_text(5));
    p["assetKind"] = KOVRA_TRY(stmt.column_text(6));
    p["title"] = KOVRA_TRY(stmt.column_text(7));
    p["rootCause"] = KOVRA_TRY(stmt.column_text(8));
    p["diffPreview"] = KOVRA_TRY(stmt.column_text(9));
    p["status"] = KOVRA_TRY(stmt.column_text(10));
    p["appliedVersionId"] = stmt.column_is_null(11) ? Json(nullptr) : Json(KOVRA_TRY(stmt.column_text(11)));
    p["createdAt"] = KOVRA_TRY(stmt.column_int64(12));
    out.push_back(std::move(p));
  }
  return out;
}

// An applied change with a parent that is the newest version of its path.
struct Watched {
  // `parent` is the version the alert proposes as rollback target, so rows without one are
  // skipped.
  std::string id, path, parent;
  std::int64_t created_at = 0;
};

// The watched versions, newest first: a change to one asset never hides the
// applied change of another.
std::vector<Watched> watched_versions(Database& db, std::string_view key) {
  // The subquery picks the newest row of each path, with rowid settling equal times, and the outer
  // query keeps just those rows. Errors are not reported: a failed query gives an empty list and a
  // failed step ends it early.
  std::vector<Watched> out;
  auto stmt = db.prepare(
      "SELECT v.version_id, v.rel_path, v.parent_version, v.source, v.created_at FROM asset_versions v "
      "WHERE v.project_key = ?1 AND v.rowid = (SELECT w.rowid FROM asset_versions w WHERE w.project_key = ?1 "
      "AND w.rel_path = v.rel_path ORDER BY w.created_at DESC, w.rowid DESC LIMIT 1) "
      "ORDER BY v.created_at DESC, v.rowid DESC");
  if (!stmt || !stmt->bind(1, key)) return out;
  for (;;) {
    auto step = stmt->step();
    if (!step || *step != Statement::Step::row) break;
    if (stmt->column_is_null(2)) continue;
    auto id = stmt->column_text(0), path = stmt->column_text(1), parent = stmt->column_text(2),
         source = stmt->column_text(3);
    auto created = stmt->column_int64(4);
    if (!id || !path || !parent || !source || !created) continue;
    // This filter runs after the newest row was chosen. Once a rollback or another kind of version
    // is on top, the older applied change is no longer watched and its alert goes away.
    if (*source != "rsi_apply" && *source != "l2_apply") continue;
    out.push_back(Watched{*id, *path, *parent, *created});
  }
  return out;
}

// The alert of one watched version, or null.
Json version_alert(const Watched& version, const std::vector<EpisodeOutcome>& episodes) {
  std::vector<EpisodeOutcome> before, after;
  // An episode created at the very time of the version counts as after it. Both halves keep the
  // oldest-first order that consecutive_bad relies on.
  for (const EpisodeOutcome& e : episodes) (e.created_at < version.created_at ? before : after).push_back(e);
  if (after.empty()) return nullptr;
  const std::uint32_t streak = consecutive_bad(after);
  // Two signals can raise the alert. A drop of at least 15.0 points needs two or more later
  // episodes and both rates: 80.0 to 65.0 is 800 - 650 = 150 and counts, 80.0 to 65.1 gives 149
  // and does not. Failing that, a streak of two bad outcomes is enough, even with no baseline.
  const auto baseline = pass_rate(before), recent = pass_rate(after);
  std::string reason;
  // Both rates carry one decimal: the drop is compared in whole tenths.
  if (after.size() >= 2 && baseline && recent && std::llround(*baseline * 10) - std::llround(*recent * 10) >= 150) {
    reason = fmt::format("版本 {} 生效后通过率由 {:.1f}% 下滑至 {:.1f}%（最近连续异常 {} 次），建议一键回滚至安全父版本 {}。",
                         short_id(version.id), *baseline, *recent, streak, short_id(version.parent));
  } else if (streak >= 2) {
    reason = fmt::format("版本 {} 生效后连续出现 {} 次退回或失败，建议一键回滚至安全父版本 {}。", short_id(version.id),
                         streak, short_id(version.parent));
  } else {
    return nullptr;
  }
  Json alert = Json::object();
  alert["active"] = true;
  alert["latestVersionId"] = version.id;
  alert["rollbackTargetId"] = version.parent;
  alert["relPath"] = version.path;
  alert["baselinePassRate"] = rate_json(baseline);
  alert["recentPassRate"] = rate_json(recent);
  alert["consecutiveBad"] = streak;
  alert["reason"] = reason;
  return alert;
}

// Returns the alert of the newest watched version that has one; older ones are not reported beside
// it. The episodes are read only if something is watched.
Json degradation_alert(Database& reviews, Database& db, std::string_view key) {
  const auto watched = watched_versions(db, key);
  if (watched.empty()) return nullptr;
  const auto episodes = read_episode_outcomes(reviews, key);
  if (!episodes || episodes->empty()) return nullptr;
  for (const Watched& version : watched)
    if (Json alert = version_alert(version, *episodes); !alert.is_null()) return alert;
  return nullptr;
}

// A failed stage is bad here whatever the verdict, while pass_rate lets an approval outweigh it.
bool bad(const EpisodeOutcome& e) { return e.human_verdict == "rejected" || failed_stage(e.stage); }

}  // namespace

// Oldest first, which the streak count depends on. A row with an unreadable column is skipped, and
// a failing step ends the list with what was read so far.
Result<std::vector<EpisodeOutcome>> read_episode_outcomes(Database& db, std::string_view key) {
  auto stmt = KOVRA_TRY(db.prepare(
      "SELECT stage, human_verdict, created_at FROM episodes WHERE project_key = ?1 ORDER BY created_at ASC, rowid ASC"));
  KOVRA_TRY(stmt.bind(1, key));
  std::vector<EpisodeOutcome> out;
  for (;;) {
    auto step = stmt.step();
    if (!step || *step == Statement::Step::done) break;
    auto stage = stmt.column_text(0);
    auto created = stmt.column_int64(2);
    // Stays empty for a null column, meaning no human decision, which pass_rate treats differently
    // from a rejection.
    std::optional<std::string> verdict;
    if (!stmt.column_is_null(1)) {
      auto v = stmt.column_text(1);
      if (!v) continue;
      verdict = std::move(*v);
    }
    if (!stage || !created) continue;
    out.push_back({std::move(*stage), std::move(verdict), *created});
  }
  return out;
}

// Takes a fraction and gives a percentage with one decimal: 2/3 becomes 666.7, then 667, then
// 66.7.
double percent(double fraction) { return std::round(fraction * 1000) / 10; }

// Episodes without a verdict count only if their stage failed, and then as not passed. Two
// approved, one rejected, one failed without verdict and one still open give 2 of 4, so 50.0.
std::optional<double> pass_rate(const std::vector<EpisodeOutcome>& episodes) {
  size_t approved = 0, decided = 0;
  for (const EpisodeOutcome& e : episodes) {
    if (e.human_verdict == "approved") {
      ++approved;
      ++decided;
    } else if (e.human_verdict == "rejected" || (!e.human_verdict && failed_stage(e.stage))) {
      ++decided;
    }
  }
  // With nothing decided there is no rate, which also avoids dividing by zero.
  if (decided == 0) return std::nullopt;
  return percent(static_cast<double>(approved) / static_cast<double>(decided));
}

// Counts back from the last entry and stops at the first good one: approved, rejected, rejected
// gives 2.
std::uint32_t consecutive_bad(const std::vector<EpisodeOutcome>& episodes) {
  std::uint32_t n = 0;
  for (auto it = episodes.rbegin(); it != episodes.rend() && bad(*it); ++it) ++n;
  return n;
}

Result<Json> guard_overview(app::AppState& state, std::string_view project_path) {
  const Project project = KOVRA_TRY(resolve_project(state, project_path));
  Database db = KOVRA_TRY(open_store());
  (void)discover_assets(project, db);
  // Kept as a result and not unwrapped, because a missing episode store must not fail the
  // overview.
  auto reviews = open_episode_store();

  std::vector<EpisodeTrace> episodes;
  if (reviews) episodes = read_recent_episodes(*reviews, project.key).value_or(std::vector<EpisodeTrace>{});
  std::uint64_t approved = 0, rejected = 0, failed = 0;
  for (const EpisodeTrace& e : episodes) {
    approved += e.human_verdict == "approved" ? 1 : 0;
    rejected += e.human_verdict == "rejected" ? 1 : 0;
    // Counted apart from the verdict, so one episode can be both rejected and failed, and the
    // three counts need not add up to the total.
    failed += failed_stage(e.stage) ? 1 : 0;
  }
  Json metrics = Json::object();
  metrics["totalEpisodes"] = static_cast<std::uint64_t>(episodes.size());
  metrics["approvedCount"] = approved;
  metrics["rejectedCount"] = rejected;
  metrics["failedCount"] = failed;
  // Based on human verdicts alone, unlike pass_rate: 3 approved, 1 rejected and 2 failed without
  // verdict show 75.0 here, but 50.0 there. The two figures are not interchangeable.
  metrics["passRatePct"] = approved + rejected == 0
                               ? Json(nullptr)
                               : Json(percent(static_cast<double>(approved) / static_cast<double>(approved + rejected)));

  Json proposals = KOVRA_TRY(read_proposals(db, project.key));
  Json versions = Json::array();
  for (const AssetVersion& v : KOVRA_TRY(list_versions(db, project.key, kListLimit)))
    versions.push_back(serialize_asset_version(v));

  Json out = Json::object();
  out["metrics"] = std::move(metrics);
  out["proposals"] = std::move(proposals);
  out["versions"] = std::move(versions);
  out["degradationAlert"] = reviews ? degradation_alert(*reviews, db, project.key) : Json(nullptr);
  out["sidecar"] = json::write(probe_sidecar()).value_or(Json::object());
  out["pythonRequired"] = false;
  return out;
}

}  // namespace kovra::evolution
