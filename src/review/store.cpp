/*
 * Opens the review database, derives the key a project's rows are stored under, writes an episode
 * with its card, and screens text for credentials, addresses and paths. check_sensitive_text
 * judges one text by itself; guard_lines runs it on each line and also remembers whether the line
 * before was a label whose value follows. insert_episode stores what it is given without screening
 * it, so a caller must guard the text first. The foreign key fixes the order of writing: the
 * episode before its card.
 */
#include "review/store.hpp"

#include <algorithm>
#include <array>
#include <filesystem>

#include "app/paths.hpp"
#include "core/ascii.hpp"
#include "core/text.hpp"
#include "git/roots.hpp"
#include "platform/digest.hpp"
#include "sessions/data.hpp"
#include "summary.hpp"

namespace kovra::review {

namespace {

namespace fs = std::filesystem;
using core::sqlite::Database;

// Executed on each open, because SQLite keeps foreign_keys per connection. IF NOT EXISTS leaves
// existing tables untouched, so a column added here would not appear in a database that already
// has them. A NULL human_verdict passes the CHECK and stands for undecided.
constexpr std::string_view kSchema =
    "PRAGMA foreign_keys=ON;"
    "CREATE TABLE IF NOT EXISTS episodes(project_key TEXT NOT NULL, id TEXT NOT NULL, source TEXT NOT NULL, "
    "task_id TEXT, session_id TEXT, stage TEXT NOT NULL, feedback TEXT NOT NULL, "
    "human_verdict TEXT CHECK(human_verdict IN ('approved','rejected')), reason TEXT, "
    "created_at INTEGER NOT NULL DEFAULT (unixepoch()), decided_at INTEGER, PRIMARY KEY(project_key,id));"
    "CREATE TABLE IF NOT EXISTS review_cards(project_key TEXT NOT NULL, id TEXT NOT NULL, title TEXT NOT NULL, "
    "summary TEXT NOT NULL, evidence TEXT NOT NULL, PRIMARY KEY(project_key,id), "
    "FOREIGN KEY(project_key,id) REFERENCES episodes(project_key,id));";

constexpr std::string_view kStoreFailed = "审核数据库读写失败";

// Credential words, English and Chinese; then vendor key prefixes and
// address or path marks. All are matched in the text with A-Z lowered.
constexpr std::array<std::string_view, 17> kCredentialWords = {
    "token", "authorization", "bearer", "password", "passwd", "secret", "api_key", "apikey", "api-key",
    "api key", "access_key", "cookie", "private key", "密码", "密钥", "令牌", "口令"};
// Found anywhere in the text, even inside a word. Entries in both lists have to be in lower case,
// since they are searched for in the lowered text: "/users/" is what matches "/Users/".
constexpr std::array<std::string_view, 11> kOtherMarks = {
    "sk-", "ghp_", "github_pat_", "akia", "://", "@", "/users/", "/home/", ":\\", "\\\\", "="};

// A label with no value: the line ends with a credential word and ":" (or
// "：") or "=", its value left to the next line ("password:" in YAML).
bool credential_label(std::string_view line) {
  // For `"Password" :` the colon goes, then the space, then the closing quote, and the lowered
  // rest ends with "password", so it is a label. `password: x` does not end with a separator and
  // is not one; its value is on the same line.
  std::string_view text = core::trim_unicode_space(line);
  if (text.ends_with("：")) {
    // The full-width colon takes several bytes in UTF-8, so its whole length is removed, not one
    // char.
    text.remove_suffix(std::string_view("：").size());
  } else if (text.ends_with(':') || text.ends_with('=')) {
    text.remove_suffix(1);
  } else {
    return false;
  }
  text = core::trim_unicode_space(text);
  while (text.ends_with('"') || text.ends_with('\'')) text.remove_suffix(1);
  const std::string lowered = core::ascii_lower(text);
  return std::ranges::any_of(kCredentialWords, [&](std::string_view word) { return lowered.ends_with(word); });
}

bool word_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.' || c == '/' || c == '_';
}

// Accepts one leading plus sign and leading zeros: "+007" is read as 7, and "000" as 0 because the
// loop leaves the last digit.
bool is_octet(std::string_view piece) {
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty() || !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  while (piece.size() > 1 && piece.front() == '0') piece.remove_prefix(1);
  // The length is tested first, so std::stoi sees at most three digits and cannot overflow; "255"
  // passes and "256" does not.
  return piece.size() <= 3 && std::stoi(std::string(piece)) <= 255;
}

bool sensitive_word(std::string_view word) {
  if (word.size() > 23) return true;
  int octets = 0;
  size_t start = 0;
  // Runs one step past the end so that the last part, which no dot follows, is counted as well.
  for (size_t i = 0; i <= word.size(); ++i) {
    if (i == word.size() || word[i] == '.') {
      if (is_octet(word.substr(start, i - start))) ++octets;
      start = i + 1;
    }
  }
  if (octets >= 4) return true;
  int run = 0;
  for (char c : word) {
    // Any other character starts the count again, so digits split by a dot or hyphen do not add
    // up.
    run = (c >= '0' && c <= '9') ? run + 1 : 0;
    if (run >= 11) return true;
  }
  return false;
}

// A control character other than tab, line feed and carriage return.
bool has_disallowed_control(std::string_view text) {
  std::string rest;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') rest.push_back(c);
  return core::has_control_character(rest);
}

}  // namespace

Result<std::string> resolve_project_key(app::AppState& state, std::string_view project_path) {
  if (!summary::project_registered(state, project_path)) return fail("项目未登记或已移除");
  // The key is a hash of the canonical path, not of the path as passed in. Whatever changes that
  // canonical path gives a new key, and rows stored under the old one are no longer found.
  const fs::path canonical = KOVRA_TRY(git::canonical_work_dir(fs::path(std::string(project_path))));
  const std::string text = canonical.string();
  if (!core::is_valid_utf8(text)) return fail("项目路径格式无法识别");
  // Asked a second time because the project may have been removed while its path was being
  // resolved.
  if (!summary::project_registered(state, project_path)) return fail("项目已移除");
  return platform::sha256_hex(text);
}

// A single hit replaces the whole text, not just the part that matched. Empty input passes through
// as an empty string, so callers that need text must test for that themselves.
Result<std::string> check_sensitive_text(std::string_view text) {
  const std::string_view trimmed = core::trim_unicode_space(text);
  // Counts characters, not bytes, so 2000 Chinese characters are accepted although they take more
  // bytes.
  if (core::char_count(trimmed) > kMaxGuardedChars) return fail("审核文本最多 2000 字");
  const std::string lowered = core::ascii_lower(trimmed);
  const std::string redacted(kRedacted);
  const auto found = [&](std::string_view mark) { return lowered.find(mark) != std::string::npos; };
  if (std::ranges::any_of(kCredentialWords, found) || std::ranges::any_of(kOtherMarks, found)) return redacted;
  if (!trimmed.empty() && has_disallowed_control(trimmed)) return redacted;
  if (core::any_run(trimmed, word_char, sensitive_word)) return redacted;
  return std::string(trimmed);
}

// For "password:", "" and "hunter2" the first line is redacted and marks a label, the empty line
// leaves the mark in place, and "hunter2" is redacted though it would pass alone. Without
// cut_at_limit the limit holds for each line, not for the joined text.
Result<std::string> guard_lines(std::span<const std::string_view> lines, LineGuard guard) {
  std::string text;
  std::size_t chars = 0;
  bool first = true;
  bool value_of_label = false;  // the next non-empty line holds a label's value
  for (const std::string_view line : lines) {
    auto checked = check_sensitive_text(line);
    // The check fails on an overlong line alone, so with cut_at_limit that line simply ends the
    // text.
    if (!checked && guard.cut_at_limit) break;
    if (!checked) return fail(checked.error());
    if (!checked->empty()) {
      const bool label = *checked == kRedacted && credential_label(line);
      if (value_of_label) *checked = kRedacted;
      value_of_label = label;
    }
    // Comes after the label mark is updated, so a label that is left out still covers the value
    // after it.
    if (*checked == kRedacted && guard.leave_out_sensitive) continue;
    // The line feed before a line counts too: after 1500 characters a line of 499 fits exactly
    // (1500 + 1 + 499), and one of 500 ends the text.
    const std::size_t added = core::char_count(*checked) + (first ? 0 : 1);
    if (guard.cut_at_limit && chars + added > kMaxGuardedChars) break;
    if (!first) text.push_back('\n');
    text += *checked;
    chars += added;
    first = false;
  }
  return text;
}

bool session_id_known(std::string_view project_path, std::string_view session_id) {
  // The form of the id is tested first, so a malformed id never leads to a lookup of the project's
  // sessions.
  return sessions::valid_conversation_id(session_id) &&
         sessions::known_session_ids(project_path).contains(std::string(session_id));
}

Result<Database> open_store() {
  const fs::path dir = app::data_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("无法创建审核目录");
  core::sqlite::OpenOptions options;
  // Lets a connection wait up to two seconds for another one's lock before it reports failure.
  options.busy_timeout = std::chrono::milliseconds(2000);
  auto db = Database::open((dir / "review.sqlite").string(), options);
  if (!db || !db->exec(kSchema)) return fail(std::string(kStoreFailed));
  return std::move(*db);
}

Status insert_episode(Database& store, std::string_view project_key, const ReviewCard& card,
                      const std::optional<EpisodeOrigin>& origin) {
  // Encoded before BEGIN, so a failure here leaves no transaction open.
  const auto encoded = json::write(card.evidence);
  if (!encoded) return fail("审核证据编码失败");
  const std::string evidence = json::dump_compact(*encoded);
  // KOVRA_TRY returns from the lambda, not from insert_episode, so each failing step ends up at
  // the one ROLLBACK below. The statements are destroyed by then. An id already used in the
  // project breaks the primary key and takes this path too.
  auto write = [&]() -> Status {
    KOVRA_TRY(store.exec("BEGIN"));
    auto episode = KOVRA_TRY(store.prepare(
        "INSERT INTO episodes(project_key,id,source,task_id,session_id,stage,feedback) VALUES (?,?,?,?,?,?,?)"));
    KOVRA_TRY(episode.bind(1, project_key));
    KOVRA_TRY(episode.bind(2, std::string_view(card.id)));
    KOVRA_TRY(episode.bind(3, origin ? "delivery" : "session"));
    if (origin) {
      KOVRA_TRY(episode.bind(4, std::string_view(origin->taskId)));
    } else {
      // A NULL task is what keeps session feedback out of the newest-per-task filter in
      // read_cards.
      KOVRA_TRY(episode.bind(4, nullptr));
    }
    if (card.sessionId) {
      KOVRA_TRY(episode.bind(5, std::string_view(*card.sessionId)));
    } else {
      KOVRA_TRY(episode.bind(5, nullptr));
    }
    KOVRA_TRY(episode.bind(6, origin ? std::string_view(origin->stage) : std::string_view("feedback")));
    // Feedback is stored twice, here and as the card's summary. The card's status is not written
    // at all; it is worked out from the verdict on reading.
    KOVRA_TRY(episode.bind(7, origin ? std::string_view(origin->feedback) : std::string_view(card.summary)));
    KOVRA_TRY(episode.step());
    auto row = KOVRA_TRY(
        store.prepare("INSERT INTO review_cards(project_key,id,title,summary,evidence) VALUES (?,?,?,?,?)"));
    KOVRA_TRY(row.bind(1, project_key));
    KOVRA_TRY(row.bind(2, std::string_view(card.id)));
    KOVRA_TRY(row.bind(3, std::string_view(card.title)));
    KOVRA_TRY(row.bind(4, std::string_view(card.summary)));
    KOVRA_TRY(row.bind(5, std::string_view(evidence)));
    KOVRA_TRY(row.step());
    return store.exec("COMMIT");
  };
  if (!write()) {
    // Nothing of the episode stays; without an open transaction this is a no-op.
    (void)store.exec("ROLLBACK");
    return fail(std::string(kStoreFailed));
  }
  return {};
}

}  // namespace kovra::review
