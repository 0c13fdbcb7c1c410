/*
 * Keeps a SQLite history of a project's text files and changes those files on disk. A versioned
 * write first stores the text on disk if the newest row does not match it, then replaces the file
 * through a temporary, and adds a row for the new text once the digest read back agrees. Rows
 * point to their predecessor, so the versions of one path form a chain, with a flag for moments
 * when no file existed. A project key, the digest of the canonical folder path, keeps projects
 * apart. One process-wide lock serialises the file writes.
 */
#include "evolution/store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>

#include "app/path_guard.hpp"
#include "app/paths.hpp"
#include "core/sys_error.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "evolution/asset_guard.hpp"
#include "git/roots.hpp"
#include "platform/digest.hpp"
#include "platform/file_ops.hpp"
#include "summary.hpp"

namespace kovra::evolution {

namespace {

namespace fs = std::filesystem;
using core::sqlite::Database;
using core::sqlite::Statement;

// open_store runs this whole text on each open, so every statement must be repeatable on an
// existing store. Both primary keys begin with project_key, which lets projects share the tables.
// asset_versions keeps its implicit rowid, which the queries below need to order rows created in
// the same second.
constexpr std::string_view kSchema =
    "PRAGMA foreign_keys = ON;"
    "CREATE TABLE IF NOT EXISTS asset_versions (project_key TEXT NOT NULL, version_id TEXT NOT NULL, "
    "asset_kind TEXT NOT NULL, rel_path TEXT NOT NULL, parent_version TEXT, sha256 TEXT NOT NULL, "
    "content TEXT NOT NULL, note TEXT NOT NULL, source TEXT NOT NULL, "
    "created_at INTEGER NOT NULL DEFAULT (unixepoch()), absent INTEGER NOT NULL DEFAULT 0, "
    "PRIMARY KEY (project_key, version_id));"
    "CREATE INDEX IF NOT EXISTS idx_asset_versions_proj_path ON asset_versions(project_key, rel_path, created_at DESC);"
    "CREATE TABLE IF NOT EXISTS rsi_proposals (project_key TEXT NOT NULL, id TEXT NOT NULL, "
    "trigger_kind TEXT NOT NULL, cluster_key TEXT NOT NULL, evidence_count INTEGER NOT NULL, "
    "evidence_ids TEXT NOT NULL, target_asset TEXT NOT NULL, asset_kind TEXT NOT NULL, title TEXT NOT NULL, "
    "root_cause TEXT NOT NULL, proposed_content TEXT NOT NULL, diff_preview TEXT NOT NULL, "
    "status TEXT NOT NULL DEFAULT 'pending' CHECK(status IN ('pending','applied','dismissed')), "
    "applied_version_id TEXT, created_at INTEGER NOT NULL DEFAULT (unixepoch()), PRIMARY KEY (project_key, id));";

// Stores made before missing files were recorded lack the column that marks them.
constexpr std::string_view kAbsentColumn = "ALTER TABLE asset_versions ADD COLUMN absent INTEGER NOT NULL DEFAULT 0";

constexpr std::string_view kAbsentNote = "变更前自动备份（文件不存在）";

// The folder pieces and the file name of a normalised path.
struct Split {
  std::vector<std::string> folders;
  std::string name;
};

// "a/b/c.md" gives the folders "a" and "b" and the name "c.md"; a path without a slash gives no
// folders. A doubled or leading slash would produce an empty folder piece, hence the need for a
// normalised path.
Split split_path(std::string_view path) {
  Split out;
  size_t at = 0;
  for (size_t slash; (slash = path.find('/', at)) != std::string_view::npos; at = slash + 1)
    out.folders.emplace_back(path.substr(at, slash - at));
  out.name = std::string(path.substr(at));
  return out;
}

// The first match wins: "x/skills/agents/a.md" is a "skill". The folder needs a slash on both
// sides, so a path that starts with "skills/" falls through to "rule".
std::string kind_of(std::string_view path) {
  if (path.find("/skills/") != std::string_view::npos) return "skill";
  if (path.find("/agents/") != std::string_view::npos) return "agent";
  if (path.find("/workflows/") != std::string_view::npos) return "workflow";
  return "rule";
}

bool text_file_name(std::string_view path) { return path.ends_with(".md") || path.ends_with(".txt"); }

// Appends to `out` the paths relative to `root`, with forward slashes. `root` stays the same
// through the recursion while `dir` descends. A folder that cannot be listed ends its own loop
// without an error, and what was collected so far is kept.
void collect_asset_files(const fs::path& root, const fs::path& dir, std::vector<std::string>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code st_ec;
    // symlink_status looks at the entry itself. Links are skipped, so the recursion cannot leave
    // the tree or go round in a circle through one.
    const fs::file_status st = it->symlink_status(st_ec);
    if (st_ec || fs::is_symlink(st)) continue;
    if (fs::is_directory(st)) {
      collect_asset_files(root, it->path(), out);
    } else if (fs::is_regular_file(st)) {
      std::error_code size_ec;
      const auto size = it->file_size(size_ec);
      const std::string rel = it->path().lexically_relative(root).generic_string();
      if (!size_ec && size <= kMaxAssetBytes && text_file_name(rel)) out.push_back(rel);
    }
  }
}

// One asset file written at a time in this process: a temporary file seen
// while writing is a leftover of a write that never finished.
std::mutex& write_mutex() {
  static std::mutex mu;
  return mu;
}

// A name the atomic write gives its temporary file: "{stem}.tmp." and 32
// lower-case hexadecimal digits.
bool own_temp_name(std::string_view name) {
  constexpr std::string_view kMark = ".tmp.";
  constexpr size_t kDigits = 32;
  // The mark and digits take 37 characters, so a name must have at least 38: something has to
  // stand before ".tmp.".
  if (name.size() <= kMark.size() + kDigits) return false;
  const std::string_view digits = name.substr(name.size() - kDigits);
  const auto lower_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  if (!std::all_of(digits.begin(), digits.end(), lower_hex)) return false;
  return name.substr(name.size() - kDigits - kMark.size(), kMark.size()) == kMark;
}

// Removes the temporary files that interrupted writes left in the folder.
void remove_leftover_temps(const platform::DirHandle& dir) {
  const auto where = dir.real_path();
  if (!where) return;
  // Names are gathered first, so the folder is not changed while it is being iterated.
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(*where, ec), end; !ec && it != end; it.increment(ec))
    if (std::string name = it->path().filename().string(); own_temp_name(name)) names.push_back(std::move(name));
  // Examined and removed through the open folder, never through a link.
  for (const std::string& name : names) {
    const auto st = dir.stat(name);
    if (st && st->kind == platform::EntryKind::kRegular) dir.remove_file(name);
  }
}

}  // namespace

// Registration is checked on the path as given, before it is made canonical. The key is the digest
// of the canonical folder, so a project moved to another folder gets another key and does not see
// its former rows.
Result<Project> resolve_project(app::AppState& state, std::string_view project_path) {
  if (!summary::project_registered(state, project_path)) return fail("项目未登记或已移除");
  fs::path folder = KOVRA_TRY(git::canonical_work_dir(fs::path(std::string(project_path))));
  if (!core::is_valid_utf8(folder.native())) return fail("项目路径格式无法识别");
  std::string key = platform::sha256_hex(folder.native());
  return Project{std::move(folder), std::move(key)};
}

Result<Database> open_store() {
  const fs::path dir = app::data_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(fmt::format("无法创建进化数据目录：{}", system_error_text(ec.value())));
  core::sqlite::OpenOptions options;
  // Waits up to two seconds for a lock held by another connection before giving up.
  options.busy_timeout = std::chrono::milliseconds(2000);
  auto db = Database::open((dir / "evolution.sqlite").string(), options);
  if (!db) return fail(fmt::format("无法打开进化数据库：{}", db.error()));
  if (auto schema = db->exec(kSchema); !schema) return fail(fmt::format("初始化进化数据库失败：{}", schema.error()));
  // Preparing is enough to test for the column: SQLite rejects an unknown column name at that
  // point, and no row is read.
  if (!db->prepare("SELECT absent FROM asset_versions LIMIT 0")) {
    // Another process may have added it meanwhile.
    auto added = db->exec(kAbsentColumn);
    // A failed ALTER matters only if the column is still missing; when another process added it
    // first, the second check succeeds and the store is usable.
    if (!added && !db->prepare("SELECT absent FROM asset_versions LIMIT 0"))
      return fail(fmt::format("初始化进化数据库失败：{}", added.error()));
  }
  return std::move(*db);
}

// created_at counts whole seconds, so a snapshot and the version written right after it often tie.
// The descending rowid then puts the later insert first. A path with no rows gives an empty
// optional, not an error.
Result<std::optional<LatestVersion>> latest_asset_version(Database& db, std::string_view key, std::string_view path) {
  auto stmt = KOVRA_TRY(db.prepare(
      "SELECT version_id, sha256, absent FROM asset_versions WHERE project_key = ?1 AND rel_path = ?2 "
      "ORDER BY created_at DESC, rowid DESC LIMIT 1"));
  KOVRA_TRY(stmt.bind(1, key));
  KOVRA_TRY(stmt.bind(2, path));
  if (KOVRA_TRY(stmt.step()) == Statement::Step::done) return std::optional<LatestVersion>{};
  return std::optional<LatestVersion>(LatestVersion{KOVRA_TRY(stmt.column_text(0)), KOVRA_TRY(stmt.column_text(1)),
                                                    KOVRA_TRY(stmt.column_int64(2)) != 0});
}

// `absent` is stored beside the digest because the digest cannot tell the cases apart: a missing
// file is stored with empty content and so has the same SHA-256 as an empty file.
Result<AssetVersion> insert_asset_version(Database& db, std::string_view key, std::string_view kind,
                                          std::string_view path, const std::optional<std::string>& parent,
                                          std::string_view content, std::string_view note, std::string_view source,
                                          bool absent) {
  AssetVersion v{"v-" + core::random_uuid_hex(), std::string(kind), std::string(path), parent,
                 platform::sha256_hex(content), std::string(note), std::string(source), 0};
  // A lambda, so that a failure in any bind or step returns here and gets one common message.
  auto insert = [&]() -> Status {
    auto stmt = KOVRA_TRY(db.prepare(
        "INSERT INTO asset_versions (project_key, version_id, asset_kind, rel_path, parent_version, sha256, "
        "content, note, source, absent) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"));
    KOVRA_TRY(stmt.bind(1, key));
    KOVRA_TRY(stmt.bind(2, std::string_view(v.versionId)));
    KOVRA_TRY(stmt.bind(3, kind));
    KOVRA_TRY(stmt.bind(4, path));
    if (parent) {
      KOVRA_TRY(stmt.bind(5, std::string_view(*parent)));
    } else {
      // A first version has no parent and stores NULL, which list_versions turns back into an
      // empty optional.
      KOVRA_TRY(stmt.bind(5, nullptr));
    }
    KOVRA_TRY(stmt.bind(6, std::string_view(v.sha256)));
    KOVRA_TRY(stmt.bind(7, content));
    KOVRA_TRY(stmt.bind(8, note));
    KOVRA_TRY(stmt.bind(9, source));
    KOVRA_TRY(stmt.bind(10, absent ? 1 : 0));
    KOVRA_TRY(stmt.step());
    return {};
  };
  if (auto done = insert(); !done) return fail(fmt::format("写入资产版本记录失败：{}", done.error()));
  // The database sets created_at by its column default, so it has to be read back. The row already
  // exists at this point: a failed read leaves createdAt at 0 and does not fail the insert.
  auto created = [&]() -> Result<std::int64_t> {
    auto stmt = KOVRA_TRY(db.prepare("SELECT created_at FROM asset_versions WHERE project_key = ?1 AND version_id = ?2"));
    KOVRA_TRY(stmt.bind(1, key));
    KOVRA_TRY(stmt.bind(2, std::string_view(v.versionId)));
    if (KOVRA_TRY(stmt.step()) == Statement::Step::done) return 0;
    return stmt.column_int64(0);
  }();
  v.createdAt = created.value_or(0);
  return v;
}

// Returns the digest of the bytes found on disk afterwards, not of `content`; the caller compares
// the two. Missing folders on the way are created.
Result<std::string> write_asset_file(const fs::path& folder, std::string_view path, std::string_view content) {
  const fs::path full = KOVRA_TRY(app::workdir_path_guard(folder, fs::path(std::string(path))));
  // A replaced file keeps its permission bits.
  std::optional<std::uint32_t> mode;
  // `mode` stays empty when no regular file is there; that also selects the permissions of the
  // temporary below.
  if (const auto st = platform::stat_entry(full, false); st && st->kind == platform::EntryKind::kRegular)
    mode = st->mode;
  const Split split = split_path(path);
  auto dir = KOVRA_TRY(platform::DirHandle::open(folder));
  for (const std::string& piece : split.folders) {
    auto sub = dir.make_subdir(piece);
    if (!sub) return fail(fmt::format("无法创建资产目录：{}", sub.error()));
    dir = std::move(*sub);
  }
  // Held from the clean-up to the read-back. Without it, another thread's clean-up in the same
  // folder could delete the temporary this call is still writing.
  const std::lock_guard lock(write_mutex());
  remove_leftover_temps(dir);
  // "SKILL.md" becomes "SKILL.tmp." and the random digits, the form own_temp_name recognises. It
  // must lie in the same folder as the target, so that the rename stays within one file system and
  // replaces the file in one step.
  const std::string temp = fs::path(split.name).replace_extension("tmp." + core::random_uuid_hex()).string();
  {
    // When a file is replaced, its temporary starts readable by the owner only, so restricted text
    // is not exposed before finish_file receives the former mode. A new file starts with 0644.
    auto file = dir.create_file(temp, mode ? 0600 : 0644);
    if (!file) return fail(fmt::format("写入临时资产失败：{}", file.error()));
    if (auto wrote = platform::write_all(file->get(), content); !wrote)
      return fail(fmt::format("写入临时资产失败：{}", wrote.error()));
    // On the disk before it replaces the file: a crash or a late write error
    // never leaves an empty or partial asset in its place.
    if (auto flushed = platform::finish_file(std::move(*file), mode); !flushed)
      return fail(fmt::format("写入临时资产失败：{}", flushed.error()));
  }
  if (auto moved = dir.rename_over(temp, split.name); !moved) {
    dir.remove_file(temp);
    return fail(fmt::format("原子更新资产文件失败：{}", moved.error()));
  }
  (void)dir.sync();
  auto back = dir.read_file(split.name);
  if (!back) return fail(fmt::format("校验落盘资产失败：{}", system_error_text(back.error())));
  return platform::sha256_hex(*back);
}

// The path guard is called only for its refusal. Folders are opened and never created here, and a
// missing folder means the file is missing too, which counts as success.
Status remove_asset_file(const fs::path& folder, std::string_view path) {
  KOVRA_TRY(app::workdir_path_guard(folder, fs::path(std::string(path))));
  const auto failed = [](int err) { return fail(fmt::format("回滚删除资产文件失败：{}", system_error_text(err))); };
  const Split split = split_path(path);
  auto dir = KOVRA_TRY(platform::DirHandle::open(folder));
  for (const std::string& piece : split.folders) {
    auto sub = dir.open_subdir(piece);
    if (!sub && sub.error() == ENOENT) return {};
    if (!sub) return failed(sub.error());
    dir = std::move(*sub);
  }
  const auto st = dir.stat(split.name);
  if (!st && st.error() == ENOENT) return {};
  if (!st) return failed(st.error());
  // A folder at the path is an error here, while read_current_asset treats it as no file.
  if (st->kind == platform::EntryKind::kDirectory) return failed(EISDIR);
  if (auto removed = dir.remove_entry(split.name, false); !removed) return failed(removed.error());
  (void)dir.sync();
  return {};
}

// An empty optional means no file; an empty file gives an empty string. snapshot_hand_edit depends
// on that difference. Other errors, such as a denied read or invalid UTF-8, fail and are not
// reported as a missing file.
Result<std::optional<std::string>> read_current_asset(const fs::path& folder, std::string_view path) {
  const auto failed = [](int err) { return fail(fmt::format("读取原资产失败：{}", system_error_text(err))); };
  const Split split = split_path(path);
  auto dir = KOVRA_TRY(platform::DirHandle::open(folder));
  for (const std::string& piece : split.folders) {
    auto sub = dir.open_subdir(piece);
    if (!sub && sub.error() == ENOENT) return std::optional<std::string>{};
    if (!sub) return failed(sub.error());
    dir = std::move(*sub);
  }
  auto text = dir.read_file(split.name);
  if (!text && (text.error() == ENOENT || text.error() == EISDIR)) return std::optional<std::string>{};
  if (!text) return failed(text.error());
  if (!core::is_valid_utf8(*text)) return fail("读取原资产失败：内容不是有效的 UTF-8 文本");
  return std::optional<std::string>(std::move(*text));
}

// If the newest row v1 holds "A" and the file now holds "B", a row with "B" and parent v1 is added
// and its id returned. If the file matches v1, nothing is added and v1 is returned. After a
// deletion one absent row is added; further calls add none while the file stays missing.
Result<std::optional<std::string>> snapshot_hand_edit(const Project& project, Database& db, std::string_view kind,
                                                      std::string_view path) {
  const auto latest = KOVRA_TRY(latest_asset_version(db, project.key, path));
  std::optional<std::string> parent;
  if (latest) parent = latest->versionId;
  const auto current = KOVRA_TRY(read_current_asset(project.folder, path));
  // `absent` is tested apart from the digest: a new empty file has the digest of an absent row,
  // yet must be stored as an existing file.
  if (current && (!latest || latest->absent || latest->sha256 != platform::sha256_hex(*current))) {
    const AssetVersion snap =
        KOVRA_TRY(insert_asset_version(db, project.key, kind, path, parent, *current, "变更前自动备份", "snapshot"));
    parent = snap.versionId;
  } else if (!current && (!latest || !latest->absent)) {
    // No file yet, or removed by hand: going back to this version removes it.
    const AssetVersion snap =
        KOVRA_TRY(insert_asset_version(db, project.key, kind, path, parent, "", kAbsentNote, "snapshot", true));
    parent = snap.versionId;
  }
  return parent;
}

// The order matters. The guards come first, so refused content leaves neither a row nor a file
// change. The snapshot must precede the write, or a hand edit would be overwritten without a
// stored copy. The new row comes last, so it describes text that was read back from the disk.
Result<AssetVersion> write_asset_version(const Project& project, Database& db, std::string_view kind,
                                         std::string_view path, std::string_view content, std::string_view note,
                                         std::string_view source) {
  const std::string normalized = KOVRA_TRY(evolution_candidate_guard(path, content));
  KOVRA_TRY(app::workdir_path_guard(project.folder, fs::path(normalized)));
  const auto parent = KOVRA_TRY(snapshot_hand_edit(project, db, kind, normalized));
  const std::string digest = platform::sha256_hex(content);
  const std::string written = KOVRA_TRY(write_asset_file(project.folder, normalized, content));
  if (written != digest) return fail("资产写入后 SHA-256 校验不一致。");
  return insert_asset_version(db, project.key, kind, normalized, parent, content, note, source);
}

// Returns the number of rows added, so a second run over unchanged files returns 0. A file that is
// refused or cannot be read is passed over, while a database error ends the whole run.
Result<int> discover_assets(const Project& project, Database& db) {
  std::vector<std::string> files;
  for (std::string_view controlled : kControlledFolders) {
    // The last character of each entry is cut off, so entries must end in a slash.
    const fs::path dir = project.folder / std::string(controlled.substr(0, controlled.size() - 1));
    std::error_code ec;
    if (fs::is_directory(dir, ec)) collect_asset_files(project.folder, dir, files);
  }
  // Directory iteration has no fixed order; sorting makes the order of the inserted rows
  // repeatable.
  std::sort(files.begin(), files.end());
  int count = 0;
  for (const std::string& rel : files) {
    if (!app::workdir_path_guard(project.folder, fs::path(rel))) continue;
    const auto text = read_current_asset(project.folder, rel);
    if (!text || !*text) continue;
    if (!evolution_asset_guard(rel, **text)) continue;
    const auto latest = KOVRA_TRY(latest_asset_version(db, project.key, rel));
    // An absent newest row never counts as a match, so a file that came back is stored again even
    // when it is empty.
    if (latest && !latest->absent && latest->sha256 == platform::sha256_hex(**text)) continue;
    std::optional<std::string> parent;
    if (latest) parent = latest->versionId;
    KOVRA_TRY(insert_asset_version(db, project.key, kind_of(rel), rel, parent, **text, "自动基线快照", "snapshot"));
    ++count;
  }
  return count;
}

// If the version cannot be written as JSON, the caller gets a default Json value and no error.
json::Json serialize_asset_version(const AssetVersion& version) {
  return json::write(version).value_or(json::Json());
}

// Unlike read_current_asset, it normalises the path itself and returns an empty string for a
// missing file, so callers cannot tell that from an empty one.
Result<std::string> read_asset_baseline(const fs::path& folder, std::string_view path) {
  const std::string normalized = KOVRA_TRY(normalize_asset_path(path));
  const fs::path full = KOVRA_TRY(app::workdir_path_guard(folder, fs::path(normalized)));
  std::error_code ec;
  if (!fs::is_regular_file(full, ec)) return std::string();
  auto read = platform::read_regular_file(full, std::size_t{64} << 20, platform::Links::kRefuse);
  if (!read) return fail(fmt::format("读取资产文件失败：{}", read.error()));
  if (!core::is_valid_utf8(read->bytes)) return fail("读取资产文件失败：内容不是有效的 UTF-8 文本");
  return std::move(read->bytes);
}

// "a\r\nb" gives "a" and "b", "a\n" gives "a", and "\n" gives one empty line. Text after the last
// newline is added unchanged.
std::vector<std::string> text_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(at));
      break;
    }
    std::string_view line = text.substr(at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    at = end + 1;
  }
  return lines;
}

// Only the common start is left out; equal lines after the first difference appear on both sides.
// Old lines a, b, c against a, x, c give -b, -c, +x, +c. Equal texts give just the two header
// lines, as do texts that differ only in the line ends text_lines drops.
std::string diff_preview(std::string_view path, std::string_view old_text, std::string_view new_text) {
  std::string out = fmt::format("--- a/{}\n+++ b/{}\n", path, path);
  const auto old_lines = text_lines(old_text), new_lines = text_lines(new_text);
  size_t p = 0;
  while (p < old_lines.size() && p < new_lines.size() && old_lines[p] == new_lines[p]) ++p;
  for (size_t i = p; i < old_lines.size(); ++i) out += "-" + old_lines[i] + "\n";
  for (size_t i = p; i < new_lines.size(); ++i) out += "+" + new_lines[i] + "\n";
  return out;
}

Result<std::vector<AssetVersion>> list_versions(Database& db, std::string_view key, int limit) {
  auto stmt = KOVRA_TRY(db.prepare(
      "SELECT version_id, asset_kind, rel_path, parent_version, sha256, note, source, created_at FROM asset_versions "
      "WHERE project_key = ?1 ORDER BY created_at DESC, rowid DESC LIMIT ?2"));
  KOVRA_TRY(stmt.bind(1, key));
  // SQLite reads a negative LIMIT as no limit, and 0 gives an empty list.
  KOVRA_TRY(stmt.bind(2, limit));
  std::vector<AssetVersion> out;
  while (KOVRA_TRY(stmt.step()) == Statement::Step::row) {
    AssetVersion v;
    // Columns are read by position, so these numbers must follow the order of the SELECT list
    // above.
    v.versionId = KOVRA_TRY(stmt.column_text(0));
    v.assetKind = KOVRA_TRY(stmt.column_text(1));
    v.relPath = KOVRA_TRY(stmt.column_text(2));
    if (!stmt.column_is_null(3)) v.parentVersion = KOVRA_TRY(stmt.column_text(3));
    v.sha256 = KOVRA_TRY(stmt.column_text(4));
    v.note = KOVRA_TRY(stmt.column_text(5));
    v.source = KOVRA_TRY(stmt.column_text(6));
    v.createdAt = KOVRA_TRY(stmt.column_int64(7));
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace kovra::evolution
