/*
 * Carries out four user decisions on a project's assets, each by resolving the project first and
 * then opening the store, so that lookups are bound to the project key. Applying and promoting go
 * through write_asset_version, while a rollback checks the stored snapshot itself and then writes
 * or removes the file before it inserts a version row. Dismissing touches the proposal row alone.
 * Both proposal updates are conditional on 'pending', and the change count tells whether this call
 * won. Promotion depends on an earlier evaluation having put the same project key, path and
 * content hash into the shared PassedCandidates.
 */
#include "evolution/commands.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "evolution/asset_guard.hpp"
#include "platform/digest.hpp"

namespace kovra::evolution {

namespace {

using core::sqlite::Database;
using core::sqlite::Statement;

// The fields stand in the column order of read_proposal's SELECT. All five are strings, so
// swapping two of them on one side would still compile.
struct Proposal {
  std::string target, kind, title, content, status;
};

Result<Proposal> read_proposal(Database& db, std::string_view key, std::string_view id) {
  auto stmt = KOVRA_TRY(db.prepare(
      "SELECT target_asset, asset_kind, title, proposed_content, status FROM rsi_proposals "
      "WHERE project_key = ?1 AND id = ?2"));
  KOVRA_TRY(stmt.bind(1, key));
  KOVRA_TRY(stmt.bind(2, id));
  // No row also covers an id that belongs to another project. Callers replace this short text with
  // their own message.
  if (KOVRA_TRY(stmt.step()) == Statement::Step::done) return fail("none");
  return Proposal{KOVRA_TRY(stmt.column_text(0)), KOVRA_TRY(stmt.column_text(1)), KOVRA_TRY(stmt.column_text(2)),
                  KOVRA_TRY(stmt.column_text(3)), KOVRA_TRY(stmt.column_text(4))};
}

struct StoredVersion {
  std::string kind, path, sha256, content;
  // True when the version records that the file did not exist; rolling back to it removes the
  // file.
  bool absent = false;
};

Result<StoredVersion> read_version(Database& db, std::string_view key, std::string_view id) {
  auto stmt = KOVRA_TRY(db.prepare(
      "SELECT asset_kind, rel_path, sha256, content, absent FROM asset_versions "
      "WHERE project_key = ?1 AND version_id = ?2"));
  KOVRA_TRY(stmt.bind(1, key));
  KOVRA_TRY(stmt.bind(2, id));
  if (KOVRA_TRY(stmt.step()) == Statement::Step::done) return fail("none");
  return StoredVersion{KOVRA_TRY(stmt.column_text(0)), KOVRA_TRY(stmt.column_text(1)), KOVRA_TRY(stmt.column_text(2)),
                       KOVRA_TRY(stmt.column_text(3)), KOVRA_TRY(stmt.column_int64(4)) != 0};
}

}  // namespace

Result<AssetVersion> apply_proposal(app::AppState& state, std::string_view project_path, std::string_view id) {
  const Project project = KOVRA_TRY(resolve_project(state, project_path));
  Database db = KOVRA_TRY(open_store());
  const auto proposal = read_proposal(db, project.key, id);
  if (!proposal) return fail("未在本项目找到该进化候选，拒绝操作。");
  if (proposal->status != "pending")
    return fail(fmt::format("该进化候选当前状态为 {}，不可重复生效。", proposal->status));
  // The write comes before the mark because the UPDATE stores the new version's id.
  AssetVersion version = KOVRA_TRY(write_asset_version(project, db, proposal->kind, proposal->target,
                                                       proposal->content, proposal->title, "rsi_apply"));
  // Only a still pending proposal is marked: two applications never both count.
  auto mark = [&]() -> Status {
    auto stmt = KOVRA_TRY(db.prepare(
        "UPDATE rsi_proposals SET status = 'applied', applied_version_id = ?3 "
        "WHERE project_key = ?1 AND id = ?2 AND status = 'pending'"));
    KOVRA_TRY(stmt.bind(1, std::string_view(project.key)));
    KOVRA_TRY(stmt.bind(2, id));
    KOVRA_TRY(stmt.bind(3, std::string_view(version.versionId)));
    KOVRA_TRY(stmt.step());
    return {};
  };
  if (auto marked = mark(); !marked) return fail(fmt::format("更新提案状态失败：{}", marked.error()));
  // Zero changes means the status left 'pending' between the read above and this UPDATE. The
  // version row stays, as the message tells the user.
  if (db.changes() != 1) return fail("该进化候选已被另一操作处理，本次写入已记录为新版本。");
  return version;
}

Status dismiss_proposal(app::AppState& state, std::string_view project_path, std::string_view id) {
  const Project project = KOVRA_TRY(resolve_project(state, project_path));
  Database db = KOVRA_TRY(open_store());
  auto stmt = KOVRA_TRY(db.prepare(
      "UPDATE rsi_proposals SET status = 'dismissed' WHERE project_key = ?1 AND id = ?2 AND status = 'pending'"));
  KOVRA_TRY(stmt.bind(1, std::string_view(project.key)));
  KOVRA_TRY(stmt.bind(2, id));
  KOVRA_TRY(stmt.step());
  // An unknown id, another project's id and an already handled proposal all end here, since the
  // UPDATE matches none of them.
  if (db.changes() == 0) return fail("提案不存在或已处理。");
  return {};
}

Result<AssetVersion> rollback_version(app::AppState& state, std::string_view project_path,
                                      std::string_view version_id) {
  const Project project = KOVRA_TRY(resolve_project(state, project_path));
  Database db = KOVRA_TRY(open_store());
  const auto stored = read_version(db, project.key, version_id);
  if (!stored) return fail("未在本项目找到指定资产版本，拒绝跨项目回滚。");
  // The snapshot is hashed before the disk is touched, so a damaged row stops the rollback with
  // the current file intact.
  if (platform::sha256_hex(stored->content) != stored->sha256) return fail("历史快照 SHA-256 校验失败，已中止回滚。");
  // The stored path and text must pass today's guard too; being in the store is not enough.
  const std::string path = KOVRA_TRY(evolution_asset_guard(stored->path, stored->content));
  // A hand edit since the newest version is kept as a snapshot before it is replaced.
  const auto parent = KOVRA_TRY(snapshot_hand_edit(project, db, stored->kind, path));
  const std::string note = fmt::format("一键回滚至 {}", version_id);
  // Back to before the file existed: the file goes.
  if (stored->absent) {
    KOVRA_TRY(remove_asset_file(project.folder, path));
    // The history grows forward: a rollback adds a row with source "rollback" and leaves the old
    // one in place. The final true marks the file as absent.
    return insert_asset_version(db, project.key, stored->kind, path, parent, "", note, "rollback", true);
  }
  const std::string written = KOVRA_TRY(write_asset_file(project.folder, path, stored->content));
  if (written != stored->sha256) return fail("回滚落盘后 SHA-256 不一致。");
  return insert_asset_version(db, project.key, stored->kind, path, parent, stored->content, note, "rollback");
}

Result<AssetVersion> promote_l2_candidate(app::AppState& state, const PassedCandidates& passed,
                                          std::string_view project_path, std::string_view target,
                                          std::string_view content, std::string_view note) {
  const Project project = KOVRA_TRY(resolve_project(state, project_path));
  Database db = KOVRA_TRY(open_store());
  // This must be the same guard evaluate_l2 uses, because its normalised path is part of the
  // lookup below. A changed byte in the content gives another hash and is refused.
  const std::string path = KOVRA_TRY(evolution_candidate_guard(target, content));
  if (!passed.contains(project.key, path, platform::sha256_hex(content)))
    return fail("该候选内容未在本次运行中通过 L2 晋级门槛，拒绝升级。");
  std::string trimmed(core::trim_unicode_space(note));
  if (trimmed.empty()) trimmed = "L2 对比评测人工确认升级";
  // The source "l2_apply" is one of the two that the degradation watch in guard.cpp looks for.
  return write_asset_version(project, db, "rule", path, content, trimmed, "l2_apply");
}

}  // namespace kovra::evolution
