#include "evolution/analyze.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <filesystem>
#include <map>
#include <system_error>

#include "app/paths.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "evolution/asset_guard.hpp"
#include "evolution/store.hpp"

namespace kovra::evolution {

namespace {

namespace fs = std::filesystem;
using core::sqlite::Database;
using core::sqlite::Statement;

constexpr int kEpisodeLimit = 300;
constexpr size_t kKeyChars = 48;

using Clusters = std::map<std::string, std::vector<std::string>>;

constexpr std::string_view kHeader = "# 项目自学习改进规则（由 L1 原生 RSI 沉淀，经人工审核生效）\n";

std::optional<std::string> optional_text(const Statement& stmt, int column) {
  if (stmt.column_is_null(column)) return std::nullopt;
  auto text = stmt.column_text(column);
  return text ? std::optional<std::string>(std::move(*text)) : std::nullopt;
}

std::string proposed_content(std::string_view current, std::string_view key, std::string_view basis,
                             std::string_view anchors) {
  std::string out;
  if (core::trim_unicode_space(current).empty()) out = kHeader;
  out += core::trim_unicode_space_end(current);
  out += fmt::format("\n## 规避项：{}\n- 触发依据：{}\n- 证据锚点：{}\n- 执行约束：修改前先核对与「{}」相关的边界条件与验收测试，确认无回退后再交付。\n",
                     key, basis, anchors, key);
  return out;
}

}  // namespace

std::optional<Database> open_episode_store() {
  const fs::path path = app::data_dir() / "review.sqlite";
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec) return std::nullopt;
  core::sqlite::OpenOptions options;
  options.mode = core::sqlite::OpenMode::read_write;
  options.busy_timeout = std::chrono::milliseconds(5000);
  auto db = Database::open(path.string(), options);
  if (!db) return std::nullopt;
  return std::move(*db);
}

Result<std::vector<EpisodeTrace>> read_recent_episodes(Database& db, std::string_view key) {
  auto stmt = db.prepare(
      "SELECT id, stage, feedback, human_verdict, reason FROM episodes WHERE project_key = ?1 "
      "ORDER BY created_at DESC LIMIT 300");
  if (!stmt) return fail("读取项目经验轨迹失败：" + stmt.error());
  KOVRA_TRY(stmt->bind(1, key));
  std::vector<EpisodeTrace> out;
  while (KOVRA_TRY(stmt->step()) == Statement::Step::row && out.size() < kEpisodeLimit) {
    EpisodeTrace e;
    e.id = KOVRA_TRY(stmt->column_text(0));
    e.stage = KOVRA_TRY(stmt->column_text(1));
    e.feedback = KOVRA_TRY(stmt->column_text(2));
    e.human_verdict = optional_text(*stmt, 3);
    e.reason = optional_text(*stmt, 4);
    out.push_back(std::move(e));
  }
  return out;
}

std::string derive_cluster_key(std::string_view text) {
  for (const std::string& line : text_lines(text)) {
    const std::string_view trimmed = core::trim_unicode_space(line);
    if (trimmed.empty()) continue;
    return core::first_chars(core::collapse_white_space(trimmed), kKeyChars);
  }
  return {};
}

bool failed_stage(std::string_view stage) { return stage == "paused" || stage == "failed" || stage == "interrupted"; }

Result<int> evolution_analyze(app::AppState& state, std::string_view project_path) {
  const Project project = KOVRA_TRY(resolve_project(state, project_path));
  Database db = KOVRA_TRY(open_store());
  (void)discover_assets(project, db);
  auto reviews = open_episode_store();
  if (!reviews) return 0;
  const auto episodes = KOVRA_TRY(read_recent_episodes(*reviews, project.key));

  Clusters rejections, failures;
  for (const EpisodeTrace& e : episodes) {
    Clusters* map = nullptr;
    std::string_view source;
    if (e.human_verdict == "rejected") {
      map = &rejections;
      source = e.reason && !core::trim_unicode_space(*e.reason).empty() ? std::string_view(*e.reason)
                                                                         : std::string_view(e.feedback);
    } else if (failed_stage(e.stage)) {
      map = &failures;
      source = e.feedback;
    } else {
      continue;
    }
    std::string key = derive_cluster_key(source);
    if (!key.empty()) (*map)[std::move(key)].push_back(e.id);
  }

  const std::string current = KOVRA_TRY(read_asset_baseline(project.folder, kLearnedRules));
  auto duplicates = db.prepare(
      "SELECT count(*) FROM rsi_proposals WHERE project_key = ?1 AND trigger_kind = ?2 AND cluster_key = ?3 "
      "AND status <> 'dismissed'");
  const auto already_proposed = [&](std::string_view trigger, std::string_view key) {
    if (!duplicates) return false;
    duplicates->reset();
    if (!duplicates->bind(1, std::string_view(project.key)) || !duplicates->bind(2, trigger) ||
        !duplicates->bind(3, key))
      return false;
    auto step = duplicates->step();
    if (!step || *step != Statement::Step::row) return false;
    return duplicates->column_int64(0).value_or(0) >= 1;
  };

  int inserted = 0;
  const auto propose = [&](std::string_view trigger, const std::string& key, const std::vector<std::string>& ids,
                           size_t threshold, std::string_view basis_format) -> Status {
    if (ids.size() < threshold || already_proposed(trigger, key)) return {};
    const std::string basis = fmt::format(fmt::runtime(basis_format), ids.size());
    const std::string anchors = fmt::format("{}", fmt::join(ids, ", "));
    const std::string content = proposed_content(current, key, basis, anchors);
    if (!evolution_asset_guard(kLearnedRules, content)) return {};
    const std::string evidence = json::dump_compact(json::write(ids).value_or(json::Json::array()));
    auto insert = [&]() -> Status {
      auto stmt = KOVRA_TRY(db.prepare(
          "INSERT INTO rsi_proposals (project_key, id, trigger_kind, cluster_key, evidence_count, evidence_ids, "
          "target_asset, asset_kind, title, root_cause, proposed_content, diff_preview, status) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'rule', ?8, ?9, ?10, ?11, 'pending')"));
      const std::string id = "rsi-" + core::random_uuid_hex();
      const std::string title = "沉淀项目规范：" + key;
      const std::string root_cause = fmt::format("{}，集中出现在「{}」。", basis, key);
      const std::string diff = diff_preview(kLearnedRules, current, content);
      KOVRA_TRY(stmt.bind(1, std::string_view(project.key)));
      KOVRA_TRY(stmt.bind(2, std::string_view(id)));
      KOVRA_TRY(stmt.bind(3, trigger));
      KOVRA_TRY(stmt.bind(4, std::string_view(key)));
      KOVRA_TRY(stmt.bind(5, static_cast<std::int64_t>(ids.size())));
      KOVRA_TRY(stmt.bind(6, std::string_view(evidence)));
      KOVRA_TRY(stmt.bind(7, kLearnedRules));
      KOVRA_TRY(stmt.bind(8, std::string_view(title)));
      KOVRA_TRY(stmt.bind(9, std::string_view(root_cause)));
      KOVRA_TRY(stmt.bind(10, std::string_view(content)));
      KOVRA_TRY(stmt.bind(11, std::string_view(diff)));
      KOVRA_TRY(stmt.step());
      return {};
    };
    if (auto done = insert(); !done) return fail("保存进化候选失败：" + done.error());
    ++inserted;
    return {};
  };
  for (const auto& [key, ids] : rejections)
    KOVRA_TRY(propose("repeated_reject", key, ids, 2, "连续/多次人工退回（{} 次）"));
  for (const auto& [key, ids] : failures) KOVRA_TRY(propose("repeated_failure", key, ids, 3, "同类执行失败（{} 次）"));
  return inserted;
}

}  // namespace kovra::evolution
