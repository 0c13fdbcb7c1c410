/*
 * Builds a text digest of the code index for a list of paths and a goal, kept within a token
 * budget. render_context_pack writes up to three sections in order: outlines of the files in
 * scope, their import boundaries, and definitions matching words of the goal. Lines are added
 * through append_within_budget, which shares the text, the running total and the truncated flag;
 * once a line is refused, the sections after it are skipped. build_context_pack opens the index
 * read-only and answers with an empty pack when that fails.
 */
#include "index/context_pack.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "core/ascii.hpp"
#include "core/sqlite.hpp"
#include "core/text.hpp"
#include "index/db.hpp"
#include "index/server.hpp"

namespace kovra::index {

namespace {

constexpr std::size_t kScopeFiles = 24;
constexpr std::size_t kOutlineLines = 40;
constexpr std::size_t kBoundaryFiles = 8;
constexpr std::size_t kImporters = 5;
constexpr std::size_t kImports = 6;
constexpr std::size_t kKeywords = 8;
constexpr std::size_t kHitLines = 24;

constexpr std::array<std::string_view, 36> kStopWords = {
    "the",  "and",  "for",      "with",  "from",      "that",  "this",   "into",   "when",  "then",  "true",   "false",
    "null", "none", "some",     "self",  "pub",       "const", "let",    "var",    "async", "await", "return", "struct",
    "enum", "impl", "function", "class", "interface", "type",  "import", "export", "test",  "tests", "file",   "files"};

std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  // Counts every byte except UTF-8 continuation bytes (10xxxxxx), so "中" with its three bytes
  // counts once.
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The first `n` Unicode scalar values of a text.
std::string first_scalars(std::string_view text, std::size_t n) {
  std::size_t count = 0, at = 0;
  for (; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) {
      // Stops at the first byte of character n + 1, so the continuation bytes of the last kept
      // character stay and no character is split.
      if (count == n) break;
      ++count;
    }
  }
  return std::string(text.substr(0, at));
}

// Scope entries as relative paths; none for an entry to skip.
std::optional<std::string> clean_scope_entry(std::string_view raw) {
  std::string entry(core::trim_unicode_space(raw));
  std::ranges::replace(entry, '\\', '/');
  std::string_view e(entry);
  while (e.starts_with("./")) e.remove_prefix(2);
  if (e.empty() || e.starts_with('/')) return std::nullopt;
  for (std::size_t at = 0;;) {
    const std::size_t slash = e.find('/', at);
    // On the last part `slash` is npos and substr runs to the end of the text. Only a part that is
    // exactly ".." is refused: "src/../x" is skipped, "a..b" passes.
    if (e.substr(at, slash - at) == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return std::string(e);
}

void gather_scope(core::sqlite::Database& db, const std::vector<std::string>& scope, std::set<std::string>& files) {
  for (const std::string& raw : scope) {
    if (files.size() >= kScopeFiles) break;
    const auto entry = clean_scope_entry(raw);
    if (!entry) continue;
    // A trailing slash decides the lookup. "src/" takes the paths below that folder; "db.cpp"
    // takes that path and paths ending in "/db.cpp", shortest first and at most 4, so an exact
    // match leads.
    const bool folder = entry->ends_with('/');
    auto st =
        db.prepare(folder ? "SELECT rel_path FROM files WHERE rel_path LIKE ?1 ESCAPE '\\' ORDER BY rel_path LIMIT ?2"
                          : "SELECT rel_path FROM files WHERE rel_path = ?1 OR rel_path LIKE ?2 ESCAPE '\\' ORDER BY "
                            "length(rel_path) LIMIT 4");
    if (!st) continue;
    // The entry is escaped before the wildcard is added, so a '_' or '%' in a name matches only
    // itself.
    if (folder) {
      (void)st->bind(1, std::string_view(core::sqlite::escape_like(*entry) + "%"));
      (void)st->bind(2, static_cast<std::int64_t>(kScopeFiles - files.size()));
    } else {
      (void)st->bind(1, std::string_view(*entry));
      (void)st->bind(2, std::string_view("%/" + core::sqlite::escape_like(*entry)));
    }
    while (files.size() < kScopeFiles) {
      auto step = st->step();
      if (!step || *step == core::sqlite::Statement::Step::done) break;
      if (auto path = st->column_text(0)) files.insert(std::move(*path));
    }
  }
}

}  // namespace

std::uint64_t estimate_tokens(std::string_view text) {
  std::uint64_t ascii = 0, other = 0;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80)
      ++ascii;
    else if ((b & 0xC0) != 0x80)
      ++other;
  }
  // Counts four ASCII characters, or one and a half others, as a token, and rounds each part up:
  // "hello" gives (5 + 3) / 4 = 2, and two Chinese characters give (4 + 2) / 3 = 2.
  return (ascii + 3) / 4 + (2 * other + 2) / 3;
}

bool append_within_budget(std::uint64_t budget, std::string& text, std::uint64_t& total, bool& truncated,
                          std::string_view line) {
  // The extra 1 pays for the line break added below.
  const std::uint64_t charge = estimate_tokens(line) + 1;
  // Reaching the budget exactly is allowed: with 90 of 100 used, a charge of 10 fits. A charge of
  // 11 sets the flag and leaves text and total untouched.
  if (total + charge > budget) {
    truncated = true;
    return false;
  }
  text += line;
  text += '\n';
  total += charge;
  return true;
}

std::string compact_signature(std::string_view signature) {
  std::string out;
  std::string_view rest = signature;
  for (;;) {
    // Trimming at the start of each pass removes the gap before the next word, so runs of spaces
    // and line breaks end up as one space.
    rest = core::trim_unicode_space(rest);
    if (rest.empty()) break;
    std::size_t end = 0;
    while (end < rest.size() && !std::isspace(static_cast<unsigned char>(rest[end]))) ++end;
    if (!out.empty()) out += ' ';
    out += rest.substr(0, end);
    rest.remove_prefix(end);
  }
  // 107 characters and three dots make 110 again: a signature of 110 stays whole, one of 111 is
  // cut.
  if (scalar_count(out) > 110) return first_scalars(out, 107) + "...";
  return out;
}

void push_goal_keyword(std::string& word, std::set<std::string>& seen, std::vector<std::string>& keywords) {
  // The word is taken and emptied before any test, so the caller can collect the next one even
  // when this one is rejected.
  const std::string taken = std::move(word);
  word.clear();
  if (taken.size() < 3 || taken.size() > 48) return;
  // Needs at least one letter, which drops words such as "2024" or "___".
  if (!std::ranges::any_of(taken, [](char c) { return std::isalpha(static_cast<unsigned char>(c)); })) return;
  const std::string lower = core::ascii_lower(taken);
  if (std::ranges::find(kStopWords, lower) != kStopWords.end()) return;
  // Duplicates are found by the lower-case form while the first spelling is kept: "Index" and then
  // "index" leave just "Index".
  if (!seen.insert(lower).second) return;
  keywords.push_back(taken);
}

ContextPack render_context_pack(core::sqlite::Database& db, const std::vector<std::string>& scope,
                                std::string_view goal) {
  const auto start = std::chrono::steady_clock::now();
  ContextPack pack;
  std::string text;
  std::uint64_t total = 0;
  bool truncated = false;
  std::set<std::string> in_scope, included;
  std::uint64_t symbols = 0;
  auto append = [&](std::string_view line) {
    return append_within_budget(kContextBudget, text, total, truncated, line);
  };

  gather_scope(db, scope, in_scope);

  // append changes the text, so it comes last in the condition; an empty scope writes no heading.
  if (!in_scope.empty() && append("【范围内符号大纲】")) {
    for (const std::string& file : in_scope) {
      auto defs = server::file_outline_query(db, file);
      // A file without definitions gets no heading and does not count as included.
      if (!defs || defs->empty()) continue;
      if (!append(fmt::format("## {}", file))) break;
      // Recorded only once the heading has fitted. The boundary section below works from this set,
      // not from the whole scope.
      included.insert(file);
      // The break below leaves just the inner loop; this flag carries the refusal to the loop over
      // files.
      bool refused = false;
      for (std::size_t i = 0; i < defs->size() && i < kOutlineLines; ++i) {
        const auto& d = (*defs)[i];
        const std::string sig = compact_signature(d.signature);
        const std::string line = sig.empty()
                                     ? fmt::format("- {} {} (L{}-L{})", d.kind, d.name, d.line, d.endLine)
                                     : fmt::format("- {} {} (L{}-L{}): {}", d.kind, d.name, d.line, d.endLine, sig);
        if (!append(line)) {
          refused = true;
          break;
        }
        ++symbols;
      }
      if (refused) break;
    }
  }

  if (!included.empty() && !truncated) {
    // Lines are collected before the heading is written, so the heading does not appear with
    // nothing to list.
    std::vector<std::string> lines;
    std::size_t examined = 0;
    for (const std::string& file : included) {
      // Stops at the ninth file. Files that yield no line count towards the eight too.
      if (examined++ == kBoundaryFiles) break;
      if (auto importers = server::who_imports_query(db, file)) {
        // The set drops repeated hits from one file and sorts the paths, so the cut to five keeps
        // the first by name.
        std::set<std::string> paths;
        for (const auto& h : *importers) paths.insert(h.file);
        std::vector<std::string> kept(paths.begin(), paths.end());
        // Without the size test, resize would pad a shorter list with empty names.
        if (kept.size() > kImporters) kept.resize(kImporters);
        if (!kept.empty()) lines.push_back(fmt::format("- {} <- 被引用: {}", file, fmt::join(kept, ", ")));
      }
      if (auto graph = server::module_graph_query(db, file)) {
        std::set<std::string> modules;
        for (const auto& f : *graph) modules.insert(f.modules.begin(), f.modules.end());
        std::vector<std::string> kept(modules.begin(), modules.end());
        if (kept.size() > kImports) kept.resize(kImports);
        if (!kept.empty()) lines.push_back(fmt::format("- {} -> 导入: {}", file, fmt::join(kept, ", ")));
      }
    }
    if (!lines.empty() && append("\n【依赖边界】")) {
      for (const std::string& line : lines)
        if (!append(line)) break;
    }
  }

  std::vector<std::string> keywords;
  std::set<std::string> seen;
  std::string word;
  for (char c : goal) {
    // Anything but ASCII letters, digits and '_' ends a word, so "修复open_index的bug" gives
    // "open_index" and "bug". Each byte of a Chinese character pushes an empty word, which the
    // length test drops.
    if (std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80) {
      word += c;
    } else if (c == '_') {
      word += c;
    } else {
      push_goal_keyword(word, seen, keywords);
      if (keywords.size() >= kKeywords) break;
    }
  }
  // A word at the very end of the goal has no separator after it and is pushed here. The size test
  // keeps the limit of eight when the loop stopped early.
  if (keywords.size() < kKeywords) push_goal_keyword(word, seen, keywords);

  if (!truncated && !keywords.empty()) {
    std::vector<server::SymbolHit> hits;
    // Two keywords can find the same definition; file, name and line together identify it, so it
    // is listed once.
    std::set<std::tuple<std::string, std::string, std::uint32_t>> hit_seen;
    for (const std::string& keyword : keywords) {
      // Asks for 5 hits per keyword, so eight keywords can bring 40, of which the first 24 are
      // printed.
      auto found = server::search_symbols_query(db, keyword, std::nullopt, 5);
      if (!found) continue;
      for (auto& h : *found)
        if (hit_seen.insert({h.file, h.name, h.line}).second) hits.push_back(std::move(h));
    }
    if (!hits.empty() && append("\n【目标关键词命中定义】")) {
      for (std::size_t i = 0; i < hits.size() && i < kHitLines; ++i) {
        const auto& h = hits[i];
        const std::string sig = compact_signature(h.signature);
        const std::string line = sig.empty() ? fmt::format("- {}:{} {} {}", h.file, h.line, h.kind, h.name)
                                             : fmt::format("- {}:{} {} {}: {}", h.file, h.line, h.kind, h.name, sig);
        if (!append(line)) break;
        ++symbols;
        // A file already outlined above is in the set and is not counted twice.
        included.insert(h.file);
      }
    }
  }

  pack.text = std::string(core::trim_unicode_space(text));
  // Estimated afresh on the trimmed text. `total` was rounded up line by line with one more for
  // each line break, so the two can differ.
  pack.estimatedTokens = estimate_tokens(pack.text);
  pack.elapsedMs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  pack.filesIncluded = included.size();
  pack.symbolsIncluded = symbols;
  pack.truncated = truncated;
  return pack;
}

ContextPack build_context_pack(const std::string& db_text, const std::vector<std::string>& scope,
                               std::string_view goal) {
  auto conn = open_index_readonly(db_path(db_text));
  if (!conn) return {};
  return render_context_pack(conn->db, scope, goal);
}

}  // namespace kovra::index
