/*
 * Links stored import rows to rows of the files table. The path aliases come from the project's
 * config file as rules, which turn an importer path and a module text into a candidate path. A
 * Resolver then normalises that candidate, looks it up in files as it stands and with a list of
 * suffixes, and queues the rows whose target differs from the stored one. Reading and writing are
 * separate phases: the queued changes reach the database only in write(). One entry point works
 * over the imports table in a transaction of its own, the other over chosen files and imports
 * inside the caller's.
 */
#include "index/resolve.hpp"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <array>
#include <unordered_map>

#include "core/text.hpp"

namespace kovra::index::resolve {

namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string strip_trailing_stars(std::string_view s) {
  while (!s.empty() && s.back() == '*') s.remove_suffix(1);
  return std::string(s);
}

// No value and an empty list mean different things here. No value makes read_alias_rules go on to
// the next config file, while a valid file whose "paths" is empty ends that search with no rules.
std::optional<std::vector<AliasRule>> rules_of(const std::filesystem::path& root, const char* name,
                                               const walk::RefusedSink* refused) {
  const auto read = walk::read_steering_file(root / name, root, refused);
  if (!read) return std::nullopt;
  const std::string& text = *read;
  if (!core::is_valid_utf8(text)) return std::nullopt;
  // A byte-order mark is not JSON (the parser would skip it).
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // With exceptions switched off, malformed text comes back as a discarded value, which the next
  // line tests before any lookup.
  const auto doc = nlohmann::json::parse(clean_jsonc(text), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto options = doc.find("compilerOptions");
  if (options == doc.end() || !options->is_object()) return std::nullopt;
  std::string base = ".";
  if (auto b = options->find("baseUrl"); b != options->end() && b->is_string()) base = b->get<std::string>();
  auto paths = options->find("paths");
  if (paths == options->end() || !paths->is_object()) return std::nullopt;
  std::vector<AliasRule> rules;
  for (auto it = paths->begin(); it != paths->end(); ++it) {  // sorted by key, bytewise
    const auto& value = it.value();
    // Only the first target of an alias is used, and an entry without a leading string is skipped
    // without rejecting the other rules.
    if (!value.is_array() || value.empty() || !value.front().is_string()) continue;
    AliasRule rule;
    const std::string& name = it.key();
    rule.wildcard = !name.empty() && name.back() == '*';
    rule.key = strip_trailing_stars(name);
    std::string target = strip_trailing_stars(value.front().get<std::string>());
    if (!base.empty() && base != ".") target = base + "/" + target;
    const std::string normal = normalize_path(target);
    // Normalising drops the closing slash, so it is put back for the module's remainder to be
    // appended directly. An empty target stays empty, since "/" alone would make the candidate
    // start with a slash.
    rule.target = normal.empty() ? std::string() : normal + "/";
    if (!rule.wildcard) rule.target = normal;
    rules.push_back(std::move(rule));
  }
  return rules;
}

}  // namespace

// Keeps a stack of segments, which are views into `path`, and joins them at the end. A ".." with
// nothing left to pop is dropped, so the result never climbs above its starting point.
std::string normalize_path(std::string_view path) {
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(start, end - start);
    if (seg == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!seg.empty() && seg != ".") {
      kept.push_back(seg);
    }
    start = end + 1;
  }
  std::string out;
  for (auto seg : kept) {
    if (!out.empty()) out += '/';
    out += seg;
  }
  return out;
}

std::string clean_jsonc(std::string_view text) {
  std::string a;
  a.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      a += c;
      if (c == '\\' && i + 1 < text.size()) {
        // The escaped character is copied together with its backslash, so \" does not end the
        // string.
        a += text[++i];
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
      a += c;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      const std::size_t nl = text.find_first_of("\r\n", i);
      if (nl == std::string_view::npos) break;
      // Stops one short of the line break, which the loop's increment then reaches and copies.
      i = nl - 1;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      const std::size_t close = text.find("*/", i + 2);
      if (close == std::string_view::npos) break;
      i = close + 1;
    } else {
      a += c;
    }
  }
  std::string out;
  out.reserve(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] == ',') {
      std::size_t j = i + 1;
      while (j < a.size() && is_json_space(a[j])) ++j;
      if (j < a.size() && (a[j] == '}' || a[j] == ']')) continue;
    }
    out += a[i];
  }
  return out;
}

std::vector<AliasRule> read_alias_rules(const std::filesystem::path& root, const walk::RefusedSink* refused) {
  for (const char* name : {"tsconfig.json", "jsconfig.json"})
    if (auto rules = rules_of(root, name, refused)) return std::move(*rules);
  return {};
}

// Rules are tried in list order and the first match returns, before relative paths are considered.
// With key "@/" and target "src/", "@/a" gives "src/a". Without a match, "./c" imported by
// "src/a/b.ts" gives "src/a/./c", which the caller still has to normalise; a module not starting
// with "." gives nothing.
std::optional<std::string> resolve_module(const std::vector<AliasRule>& rules, std::string_view importer,
                                          std::string_view module) {
  for (const auto& rule : rules) {
    if (rule.wildcard && module.starts_with(rule.key)) return rule.target + std::string(module.substr(rule.key.size()));
    if (!rule.wildcard && module == rule.key) return rule.target;
  }
  if (!module.starts_with('.')) return std::nullopt;
  const std::size_t slash = importer.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return std::string(module);
  const std::string_view folder = importer.substr(0, slash);
  if (folder == ".") return std::string(module);
  return std::string(folder) + "/" + std::string(module);
}

}  // namespace kovra::index::resolve

namespace kovra::index {

namespace {

using Step = core::sqlite::Statement::Step;

// Resolves import rows one by one and writes the targets that changed.
class Resolver {
 public:
  Resolver(core::sqlite::Database& db, std::vector<resolve::AliasRule> rules, core::sqlite::Statement probe)
      : db_(db), rules_(std::move(rules)), probe_(std::move(probe)) {}

  bool has_rules() const { return !rules_.empty(); }

  // Reads rows (id, importer path, module, stored target) from `stmt`.
  Status read(core::sqlite::Statement& stmt) {
    sqlite3_stmt* raw = stmt.handle();
    // The views point into SQLite's row buffer and hold only until the next step. The text is
    // fetched before its byte count because fetching it may convert the value.
    const auto text_of = [raw](int column) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, column));
      return std::string_view(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(raw, column)));
    };
    while (KOVRA_TRY(stmt.step()) == Step::row) {
      std::optional<std::int64_t> hit;
      if (auto candidate = resolve::resolve_module(rules_, text_of(1), text_of(2))) {
        const std::string p = resolve::normalize_path(*candidate);
        // A candidate can normalise to nothing, as ".." from "src/a.ts" does ("src/.."), and then
        // counts as unresolved.
        if (!p.empty()) {
          hit = KOVRA_TRY(file_id(p));
          for (std::size_t k = 0; !hit && k < kSuffixes.size(); ++k)
            hit = KOVRA_TRY(file_id(p + std::string(kSuffixes[k])));
        }
      }
      std::optional<std::int64_t> stored;
      if (sqlite3_column_type(raw, 3) != SQLITE_NULL) stored = sqlite3_column_int64(raw, 3);
      // Two empty values compare equal, so an import that was and stays unresolved is not queued;
      // one that lost its target is queued with an empty value, which write() stores as NULL.
      if (hit != stored) changes_.push_back({sqlite3_column_int64(raw, 0), hit});
    }
    return {};
  }

  bool changed() const { return !changes_.empty(); }

  // Writes the changed targets in the caller's transaction.
  Status write() {
    auto update = KOVRA_TRY(db_.prepare("UPDATE imports SET resolved_file_id = ?1 WHERE id = ?2"));
    for (const auto& change : changes_) {
      const auto& hit = change.target;
      update.reset();
      if (hit)
        KOVRA_TRY(update.bind(1, *hit));
      else
        KOVRA_TRY(update.bind(1, nullptr));
      KOVRA_TRY(update.bind(2, change.id));
      KOVRA_TRY(update.step());
    }
    return {};
  }

 private:
  // The order is the precedence: for "src/a", "src/a.ts" wins over "src/a/index.ts".
  static constexpr std::array<std::string_view, 19> kSuffixes = {
      ".ts", ".tsx", ".d.ts", ".js", ".jsx",      ".mjs",       ".cjs",      ".vue",       ".py",       ".go",
      ".rs", ".php", ".java", ".rb", "/index.ts", "/index.tsx", "/index.js", "/index.jsx", "/index.mjs"};
  // A path's file id: looked up one by one while few are asked, all read
  // into memory once many are.
  static constexpr int kProbesBeforeMap = 4096;

  Result<std::optional<std::int64_t>> file_id(const std::string& path) {
    // An import that matches nothing costs 20 lookups, so about 205 of them use up the single
    // probes. From then on the map answers without seeing later changes to files, so those rows
    // must stay unchanged while the Resolver is in use.
    if (!files_read_ && ++probes_ > kProbesBeforeMap) {
      auto all = KOVRA_TRY(db_.prepare("SELECT id, rel_path FROM files"));
      while (KOVRA_TRY(all.step()) == Step::row)
        files_.emplace(KOVRA_TRY(all.column_text(1)), KOVRA_TRY(all.column_int64(0)));
      files_read_ = true;
    }
    if (files_read_) {
      if (auto f = files_.find(path); f != files_.end()) return f->second;
      return std::nullopt;
    }
    probe_.reset();
    KOVRA_TRY(probe_.bind(1, std::string_view(path)));
    if (KOVRA_TRY(probe_.step()) != Step::row) return std::nullopt;
    return KOVRA_TRY(probe_.column_int64(0));
  }

  struct Change {
    std::int64_t id;
    std::optional<std::int64_t> target;
  };
  core::sqlite::Database& db_;
  std::vector<resolve::AliasRule> rules_;
  core::sqlite::Statement probe_;
  std::vector<Change> changes_;
  std::unordered_map<std::string, std::int64_t> files_;
  bool files_read_ = false;
  int probes_ = 0;
};

Result<Resolver> resolver_for(core::sqlite::Database& db, const std::filesystem::path& project_root,
                              const walk::RefusedSink* refused) {
  auto probe = KOVRA_TRY(db.prepare("SELECT id FROM files WHERE rel_path = ?1"));
  return Resolver(db, resolve::read_alias_rules(project_root, refused), std::move(probe));
}

// SQLite keeps the written order of a CROSS JOIN, so imports is the outer loop. Resolver::read
// relies on the order of these four columns.
constexpr const char* kImportRows =
    "SELECT i.id, f.rel_path, i.module, i.resolved_file_id FROM imports i CROSS JOIN files f ON f.id = i.file_id ";

}  // namespace

Status index_resolve_imports(core::sqlite::Database& db, const std::filesystem::path& project_root,
                             const walk::RefusedSink* refused) {
  // Only the rows whose target changed are written, and without alias rules
  // only a relative module or a row that has a target can change: a
  // project's update, which resolves every import again, reads little and
  // writes less.
  auto resolver = KOVRA_TRY(resolver_for(db, project_root, refused));
  {
    // "/" is the byte right after ".", so under bytewise comparison the range selects exactly the
    // modules that start with ".".
    auto stmt =
        KOVRA_TRY(db.prepare(std::string(kImportRows) +
                             "WHERE ?1 OR (i.module >= '.' AND i.module < '/') OR i.resolved_file_id IS NOT NULL"));
    KOVRA_TRY(stmt.bind(1, static_cast<std::int64_t>(resolver.has_rules())));
    KOVRA_TRY(resolver.read(stmt));
  }
  if (!resolver.changed()) return {};
  // SQLite does not nest BEGIN, so the caller must not have a transaction open.
  KOVRA_TRY(db.exec("BEGIN"));
  if (auto body = resolver.write(); !body) {
    (void)db.exec("ROLLBACK");
    return body;
  }
  // A failed COMMIT can leave the transaction open, hence the rollback before its error is
  // returned.
  if (auto c = db.exec("COMMIT"); !c) {
    (void)db.exec("ROLLBACK");
    return c;
  }
  return {};
}

// An import reached through both lists is queued twice with the same target, since nothing is
// written until both have been read. An error is returned without a rollback, which is left to the
// caller who owns the transaction.
Status resolve_imports_of(core::sqlite::Database& db, const std::filesystem::path& project_root,
                          const std::vector<std::int64_t>& file_ids, const std::vector<std::int64_t>& import_ids,
                          const walk::RefusedSink* refused) {
  auto resolver = KOVRA_TRY(resolver_for(db, project_root, refused));
  auto of_file = KOVRA_TRY(db.prepare(std::string(kImportRows) + "WHERE i.file_id = ?1"));
  for (const auto id : file_ids) {
    of_file.reset();
    KOVRA_TRY(of_file.bind(1, id));
    KOVRA_TRY(resolver.read(of_file));
  }
  auto by_id = KOVRA_TRY(db.prepare(std::string(kImportRows) + "WHERE i.id = ?1"));
  for (const auto id : import_ids) {
    by_id.reset();
    KOVRA_TRY(by_id.bind(1, id));
    KOVRA_TRY(resolver.read(by_id));
  }
  return resolver.write();
}

}  // namespace kovra::index
