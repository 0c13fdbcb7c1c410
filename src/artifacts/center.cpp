/*
 * Serves the artifact list: searching it, opening an entry, marking favorites and acting on a
 * file. The database holds what was recorded, while the session map tells where a file is now, so
 * each result or action is resolved against the map. Operations on a single entry pass
 * check_target first, and its failure ends them before anything is read, changed or launched. A
 * deleted file is a normal outcome, since its stored versions can still be shown.
 */
#include "artifacts/center.hpp"

#include "core/text.hpp"
#include "fsx/preview.hpp"

namespace kovra::artifacts {

namespace fs = std::filesystem;
using core::sqlite::Statement;

namespace {

// Yields the path only if the caller named exactly the one resolved now. A path left out is
// refused like a different one, so a page showing an old location cannot act on another file.
Result<std::string> current_path(const ResolvedTarget& resolved, const std::optional<std::string>& given) {
  if (std::holds_alternative<Missing>(resolved)) return fail("原文件已删除，请刷新查看快照");
  const std::string& text = std::get<fs::path>(resolved).native();
  if (!core::is_valid_utf8(text)) return fail("产物路径编码无效");
  if (!given || *given != text) return fail("产物路径已变化，请刷新");
  return text;
}

}  // namespace

Result<std::vector<ArtifactRow>> search(core::sqlite::Database& db, const SessionMap& map, const SearchFilter& f) {
  std::string query(core::trim_unicode_space(f.query));
  // Lowers ASCII letters only, as SQLite's built-in lower() does, so both sides of the comparison
  // agree: " Plan " becomes "plan" and finds "docs/PLAN.md".
  for (char& c : query)
    if (c >= 'A' && c <= 'Z') c += 32;
  // An empty project, kind or query switches its own condition off. instr() takes the query
  // literally, so "%" and "_" are ordinary characters in it. The id breaks ties between equal
  // times and keeps the order stable.
  auto st = KOVRA_TRY(
      db.prepare("SELECT id,project,session,rel,kind,updated,size,summary,favorite,source FROM files "
                 "WHERE (?1='' OR project=?1) AND (?2='' OR kind=?2) AND (?3 OR rel NOT LIKE 'scratch/%') AND (NOT ?4 "
                 "OR favorite) "
                 "AND (?5='' OR instr(lower(rel),?5) OR instr(lower(summary),?5) OR instr(lower(session),?5) OR "
                 "instr(lower(body),?5)) ORDER BY updated DESC,id DESC"));
  KOVRA_TRY(st.bind(1, std::string_view(f.project)));
  KOVRA_TRY(st.bind(2, std::string_view(f.kind)));
  KOVRA_TRY(st.bind(3, f.scratch ? 1 : 0));
  KOVRA_TRY(st.bind(4, f.favorites ? 1 : 0));
  KOVRA_TRY(st.bind(5, std::string_view(query)));
  std::vector<ArtifactRow> rows;
  while (KOVRA_TRY(st.step()) == Statement::Step::row) {
    ArtifactRow r;
    r.id = KOVRA_TRY(st.column_int64(0));
    r.project = KOVRA_TRY(st.column_text(1));
    r.session = KOVRA_TRY(st.column_text(2));
    r.rel = KOVRA_TRY(st.column_text(3));
    r.kind = KOVRA_TRY(st.column_text(4));
    r.updated = KOVRA_TRY(st.column_int64(5));
    r.size = KOVRA_TRY(st.column_int64(6));
    r.summary = KOVRA_TRY(st.column_text(7));
    r.favorite = KOVRA_TRY(st.column_int64(8)) != 0;
    r.source = KOVRA_TRY(st.column_text(9));
    auto resolved = resolve_target(map, {r.project, r.session, r.source, r.rel});
    // An entry that cannot be resolved is left out instead of failing the whole search; one whose
    // file is gone stays, marked missing.
    if (!resolved) continue;
    r.missing = std::holds_alternative<Missing>(*resolved);
    rows.push_back(std::move(r));
  }
  return rows;
}

Result<json::Json> open(core::sqlite::Database& db, const SessionMap& map, int64_t id, const Target& target) {
  const ResolvedTarget resolved = KOVRA_TRY(check_target(db, map, id, target));
  json::Json out = json::Json::object();
  out["preview"] = nullptr;
  out["path"] = nullptr;
  if (const auto* path = std::get_if<fs::path>(&resolved)) {
    // JSON text must be UTF-8, whereas a Linux file name may hold any bytes.
    if (!core::is_valid_utf8(path->native())) return fail("产物路径编码无效");
    auto preview = KOVRA_TRY(fsx::read_file_preview(fsx::Root::any(), path->native()));
    out["preview"] = KOVRA_TRY(json::write(preview));
    out["path"] = path->native();
  }
  // Runs for a missing file too: preview and path are then null, but up to five versions, newest
  // id first, are still returned.
  auto st = KOVRA_TRY(db.prepare("SELECT captured,body FROM versions WHERE file=? ORDER BY id DESC LIMIT 5"));
  KOVRA_TRY(st.bind(1, id));
  json::Json versions = json::Json::array();
  while (KOVRA_TRY(st.step()) == Statement::Step::row)
    versions.push_back({{"captured", KOVRA_TRY(st.column_int64(0))}, {"body", KOVRA_TRY(st.column_text(1))}});
  out["versions"] = std::move(versions);
  return out;
}

Status set_favorite(core::sqlite::Database& db, const SessionMap& map, int64_t id, const Target& target,
                    bool favorite) {
  // Only failure matters here, so the resolved target is dropped; a missing file can be a
  // favorite.
  KOVRA_TRY(check_target(db, map, id, target));
  auto st = KOVRA_TRY(db.prepare("UPDATE files SET favorite=? WHERE id=?"));
  KOVRA_TRY(st.bind(1, favorite ? 1 : 0));
  KOVRA_TRY(st.bind(2, id));
  KOVRA_TRY(st.step());
  return {};
}

Result<json::Json> action(core::sqlite::Database& db, const SessionMap& map, int64_t id, const Target& target,
                          ArtifactAction action, const std::optional<std::string>& path,
                          const ActionServices& services) {
  const ResolvedTarget resolved = KOVRA_TRY(check_target(db, map, id, target));
  // Returns before the path check, so a jump needs neither an existing file nor a path.
  if (action == ArtifactAction::Jump) return json::Json(nullptr);
  const std::string current = KOVRA_TRY(current_path(resolved, path));
  if (action == ArtifactAction::Reveal) {
    // Without a reveal service nothing happens, yet the call succeeds; Copy behaves alike.
    if (services.reveal) KOVRA_TRY(services.reveal(current));
    return json::Json(nullptr);
  }
  if (action == ArtifactAction::Copy) {
    if (services.copy) KOVRA_TRY(services.copy(current));
    return json::Json(nullptr);
  }
  // Any other action gets the confirmed path back and is left to the caller.
  return json::Json(current);
}

}  // namespace kovra::artifacts
