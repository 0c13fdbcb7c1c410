#include "vault/sync.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <numeric>
#include <optional>
#include <set>
#include <system_error>

#include "core/sys_error.hpp"
#include "core/text.hpp"
#include "sessions/transcript.hpp"
#include "vault/conversations.hpp"

namespace kovra::vault {

namespace fs = std::filesystem;
using core::sqlite::Statement;

namespace {

constexpr int64_t kRowsPerFile = int64_t{1} << 32;
// The longest a transaction of one transcript reads before it commits.
constexpr std::chrono::milliseconds kSlice{200};
// Full-text segments above which the merge pass merges them all
// into one, and the pages a merge transaction writes at most.
constexpr int64_t kMergeSegments = 4;
constexpr int kMergePages = 256;

struct File {
  FILE* f = nullptr;
  ~File() {
    if (f) std::fclose(f);
  }
};

void assistant_rows(const json::Node& step, std::vector<MessageRow>& out) {
  const std::string_view content = core::trim_unicode_space(sessions::string_member(step, "content"));
  if (!content.empty()) out.push_back({"assistant", std::string(content)});
  const json::Node* calls = step.find("tool_calls");
  if (!calls || !calls->is_array()) return;
  for (const json::Node& call : calls->items) {
    const json::Node* args = nullptr;
    if (call.is_object())
      for (std::string_view key : {"args", "arguments", "input"})
        if ((args = call.find(key))) break;
    const json::Node* name = call.is_object() ? call.find("name") : nullptr;
    const std::string label = name && name->is_string() ? name->text : "tool";
    out.push_back({"tool", "[" + label + "] " + sessions::tool_call_summary(args ? *args : json::Node{})});
  }
}

void output_row(const json::Node& step, std::vector<MessageRow>& out) {
  const std::string_view content = core::trim_unicode_space(sessions::string_member(step, "content"));
  if (!content.empty()) out.push_back({"output", core::first_chars(content, 500)});
}

// Deletes the messages of file row `id`.
void delete_file_rows(core::sqlite::Database& db, int64_t id) {
  if (auto st = db.prepare("DELETE FROM vault_fts WHERE rowid BETWEEN ?1 AND ?2")) {
    (void)st->bind(1, id * kRowsPerFile);
    (void)st->bind(2, id * kRowsPerFile + (kRowsPerFile - 1));
    (void)st->step();
  }
}

std::vector<MessageRow> step_rows(const json::Node& step) {
  std::vector<MessageRow> out;
  const auto source = sessions::string_member(step, "source");
  const auto type = sessions::string_member(step, "type");
  if (source == "USER_EXPLICIT" || type == "USER_INPUT") {
    if (const json::Node* c = step.find("content"); c && c->is_string())
      if (auto request = sessions::extract_user_request(c->text); !request.empty())
        out.push_back({"user", std::move(request)});
  } else if (type == "PLANNER_RESPONSE") {
    assistant_rows(step, out);
  } else if (source == "TOOL" || (source == "MODEL" && type == "GENERIC")) {
    output_row(step, out);
  } else if (source == "MODEL") {
    assistant_rows(step, out);
  }
  return out;
}

// The step object of one line, invalid UTF-8 read as U+FFFD; none for a
// line that is no JSON object.
std::optional<json::Node> parse_step(std::string_view line) {
  std::string repaired;
  if (!core::is_valid_utf8(line)) {
    repaired = core::utf8_lossy(line);
    line = repaired;
  }
  auto node = json::parse(core::trim_unicode_space(line));
  if (!node || !node->is_object()) return std::nullopt;
  return std::move(*node);
}

// The complete lines of a file, read through one buffer; a line longer than
// kMaxLineBytes is passed over without being kept.
class LineReader {
 public:
  enum class Got : uint8_t { line, too_long, end, stopped };

  explicit LineReader(FILE* f) : f_(f) {}

  // The next line into `line` and its length (line feed included) into
  // `length`. `end`: the file ends, or a read failed, before a line feed;
  // `stopped`: `stop` said so in the middle of a long line. Neither consumes
  // what was read of the unfinished line.
  Got next(std::string& line, int64_t& length, const std::function<bool()>& stop) {
    line.clear();
    length = 0;
    bool keep = true;
    for (;;) {
      if (pos_ == end_ && !fill()) return Got::end;
      const char* from = buf_.data() + pos_;
      const auto* lf = static_cast<const char*>(std::memchr(from, '\n', end_ - pos_));
      const size_t n = lf ? static_cast<size_t>(lf - from) + 1 : end_ - pos_;
      length += static_cast<int64_t>(n);
      if (keep && line.size() + n > kMaxLineBytes) {
        keep = false;
        std::string().swap(line);
      }
      if (keep) line.append(from, n);
      pos_ += n;
      if (lf) return keep ? Got::line : Got::too_long;
      if (stop && stop()) return Got::stopped;
    }
  }

 private:
  bool fill() {
    pos_ = 0;
    end_ = std::fread(buf_.data(), 1, buf_.size(), f_);
    return end_ > 0;
  }

  FILE* f_;
  std::vector<char> buf_ = std::vector<char>(size_t{64} << 10);
  size_t pos_ = 0, end_ = 0;
};

// One merge transaction of `pages` pages (negative: of all segments);
// false when it found nothing to merge or failed.
bool merge_step(core::sqlite::Database& db, int pages) {
  const sqlite3_int64 before = sqlite3_total_changes64(db.handle());
  if (!db.exec("INSERT INTO vault_fts(vault_fts, rank) VALUES('merge', " + std::to_string(pages) + ")")) return false;
  return sqlite3_total_changes64(db.handle()) - before >= 2;
}

}  // namespace

std::vector<int64_t> fts_segments(core::sqlite::Database& db) {
  std::vector<int64_t> out;
  auto st = db.prepare("SELECT count(*) FROM vault_fts_idx GROUP BY segid");
  while (st && st->step().value_or(Statement::Step::done) == Statement::Step::row)
    out.push_back(st->column_int64(0).value_or(0));
  return out;
}

void merge_pass(VaultCore& core, std::chrono::steady_clock::duration allowance) {
  const auto started = std::chrono::steady_clock::now();
  // Worth a merge of all: more than a few segments, or beside the largest
  // ones that hold an eighth of its size.
  const auto worth = [](core::sqlite::Database& db) {
    const std::vector<int64_t> sizes = fts_segments(db);
    if (sizes.size() < 2) return false;
    const int64_t largest = *std::max_element(sizes.begin(), sizes.end()),
                  all = std::reduce(sizes.begin(), sizes.end());
    return static_cast<int64_t>(sizes.size()) > kMergeSegments || (all - largest) * 8 >= largest;
  };
  // A merge under way goes on; when none is, one of all, once. The lock is
  // taken a step at a time, so searches and writes go on between steps.
  bool all = false;
  while (std::chrono::steady_clock::now() - started < allowance && !core.stopping.load()) {
    std::lock_guard lock(core.mu);
    if (!core.db) return;
    if (merge_step(*core.db, kMergePages)) continue;
    if (all || !worth(*core.db) || !merge_step(*core.db, -kMergePages)) return;
    all = true;
  }
}

std::vector<MessageRow> line_rows(std::string_view line) {
  auto step = parse_step(line);
  return step ? step_rows(*step) : std::vector<MessageRow>{};
}

void forget_file(core::sqlite::Database& db, const std::string& path, const std::string& project) {
  auto st = db.prepare("SELECT id, session_id FROM vault_files WHERE path = ?1 AND project = ?2");
  if (!st) return;
  (void)st->bind(1, std::string_view(path));
  (void)st->bind(2, std::string_view(project));
  if (auto step = st->step(); step && *step == Statement::Step::row) {
    const int64_t id = st->column_int64(0).value_or(-1);
    const std::string session = st->column_text(1).value_or("");
    if (id >= 0) delete_file_rows(db, id);
    // The conversation stays while another of its files is kept (its transcript now named by another path).
    if (auto del = db.prepare(
            "DELETE FROM vault_sessions WHERE project = ?1 AND session_id = ?2 AND NOT EXISTS "
            "(SELECT 1 FROM vault_files WHERE project = ?1 AND session_id = ?2 AND path <> ?3)")) {
      (void)del->bind(1, std::string_view(project));
      (void)del->bind(2, std::string_view(session));
      (void)del->bind(3, std::string_view(path));
      (void)del->step();
    }
  }
  if (auto del = db.prepare("DELETE FROM vault_files WHERE path = ?1 AND project = ?2")) {
    (void)del->bind(1, std::string_view(path));
    (void)del->bind(2, std::string_view(project));
    (void)del->step();
  }
}

Result<int64_t> index_transcript(core::sqlite::Database& db, const std::string& project, const std::string& session_id,
                                 const std::string& title, const std::string& path, int64_t start, int64_t size,
                                 int64_t mtime_ms, const std::function<bool()>& stop) {
  File file{std::fopen(path.c_str(), "rbe")};
  if (!file.f) return fail(last_system_error());
  std::optional<core::sqlite::Transaction> tx;
  tx.emplace(KOVRA_TRY(core::sqlite::Transaction::begin(db)));
  // The file's row first, for its id and the number of its next message.
  {
    auto st = KOVRA_TRY(db.prepare(
        "INSERT INTO vault_files (path, project, session_id, mtime_ms, size, indexed_bytes) VALUES (?1, ?2, ?3, ?4, 0, "
        "0) ON CONFLICT (path, project) DO NOTHING"));
    (void)st.bind(1, std::string_view(path));
    (void)st.bind(2, std::string_view(project));
    (void)st.bind(3, std::string_view(session_id));
    (void)st.bind(4, mtime_ms);
    KOVRA_TRY(st.step());
  }
  int64_t id = 0, next_row = 0;
  {
    auto st = KOVRA_TRY(db.prepare("SELECT id, next_row FROM vault_files WHERE path = ?1 AND project = ?2"));
    (void)st.bind(1, std::string_view(path));
    (void)st.bind(2, std::string_view(project));
    if (KOVRA_TRY(st.step()) != Statement::Step::row) return fail("vault_files row missing");
    id = KOVRA_TRY(st.column_int64(0));
    next_row = KOVRA_TRY(st.column_int64(1));
  }
  if (start > 0) {
    // An offset that does not follow a line feed means the file was written
    // anew: its rows go and the whole file is read again, so no line is lost.
    int before = -1;
    if (std::fseek(file.f, static_cast<long>(start - 1), SEEK_SET) == 0) before = std::fgetc(file.f);
    if (before != '\n') {
      delete_file_rows(db, id);
      start = 0;
    }
    if (std::fseek(file.f, static_cast<long>(start), SEEK_SET) != 0) return fail(last_system_error());
  }
  int64_t offset = start;
  auto insert = KOVRA_TRY(db.prepare(
      "INSERT INTO vault_fts (rowid, project, session_id, ts_ms, role, text) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
  // The rows read so far with their offset, the file's size as kept and the
  // conversation, in the open transaction.
  const auto save = [&](int64_t kept_size) -> Status {
    {
      auto st = KOVRA_TRY(db.prepare(
          "UPDATE vault_files SET session_id = ?1, mtime_ms = ?2, size = ?3, indexed_bytes = ?4, next_row = ?5 "
          "WHERE id = ?6"));
      (void)st.bind(1, std::string_view(session_id));
      (void)st.bind(2, mtime_ms);
      (void)st.bind(3, kept_size);
      (void)st.bind(4, offset);
      (void)st.bind(5, next_row);
      (void)st.bind(6, id);
      KOVRA_TRY(st.step());
    }
    auto st = KOVRA_TRY(db.prepare(
        "INSERT INTO vault_sessions (session_id, project, title, mtime_ms) VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT (project, session_id) DO UPDATE SET title = excluded.title, mtime_ms = excluded.mtime_ms"));
    (void)st.bind(1, std::string_view(session_id));
    (void)st.bind(2, std::string_view(project));
    (void)st.bind(3, std::string_view(title));
    (void)st.bind(4, mtime_ms);
    KOVRA_TRY(st.step());
    return tx->commit();
  };
  LineReader reader(file.f);
  std::string line;
  bool stopped = false;
  auto slice = std::chrono::steady_clock::now();
  for (;;) {
    int64_t n = 0;
    const auto got = reader.next(line, n, stop);
    // An unfinished last line is read again once it is complete.
    if (got == LineReader::Got::end) break;
    if (got == LineReader::Got::stopped) {
      stopped = true;
      break;
    }
    offset += n;
    // A line over the limit is passed over like one that is no JSON.
    if (auto step = got == LineReader::Got::line ? parse_step(line) : std::nullopt) {
      const int64_t ts = sessions::parse_timestamp_ms(sessions::string_member(*step, "created_at")).value_or(0);
      for (const auto& row : step_rows(*step)) {
        if (next_row >= kRowsPerFile - 1) break;
        insert.reset();
        (void)insert.bind(1, id * kRowsPerFile + next_row);
        (void)insert.bind(2, std::string_view(project));
        (void)insert.bind(3, std::string_view(session_id));
        (void)insert.bind(4, ts);
        (void)insert.bind(5, std::string_view(row.role));
        (void)insert.bind(6, std::string_view(row.text));
        if (insert.step()) ++next_row;
      }
    }
    if (stop && stop()) {
      stopped = true;
      break;
    }
    // A long file commits in slices: the last commit stays short, so a pass
    // ends close to its budget, and what was read is kept as it goes.
    if (const auto now = std::chrono::steady_clock::now(); now - slice > kSlice) {
      KOVRA_TRY(save(offset));
      tx.reset();
      tx.emplace(KOVRA_TRY(core::sqlite::Transaction::begin(db)));
      slice = now;
    }
  }
  // Stopped early, the size kept is what was read, so the next pass goes on
  // from the offset instead of taking the file as unchanged.
  KOVRA_TRY(save(stopped ? offset : size));
  return offset;
}

void sync_project(VaultCore& core, const ProjectSnapshot& snapshot, std::chrono::milliseconds budget) {
  const auto started = core.now();
  const std::function<bool()> over = [&] { return core.now() - started > budget || core.stopping.load(); };
  std::lock_guard lock(core.mu);
  if (!core.db || snapshot.projects.empty()) return;
  auto& db = *core.db;
  for (const std::string& project : snapshot.projects) {
    if (over()) break;
    // Removed by a purge after the list was copied: write nothing for it.
    if (auto it = core.removed.find(project); it != core.removed.end() && it->second > snapshot.epoch) continue;
    auto conversations = try_list_conversations(project, snapshot.include_app);
    std::set<std::string> seen;
    bool finished = true;
    for (const auto& c : conversations ? *conversations : std::vector<VaultConversation>{}) {
      if (over()) {
        finished = false;
        break;
      }
      std::error_code ec;
      auto status = fs::status(c.transcript, ec);
      if (ec || !fs::is_regular_file(status)) continue;
      const int64_t size = static_cast<int64_t>(fs::file_size(c.transcript, ec));
      if (ec) continue;
      const std::string path = core::utf8_lossy(c.transcript.native());
      seen.insert(path);
      std::optional<std::pair<int64_t, int64_t>> stored;
      if (auto st = db.prepare("SELECT size, indexed_bytes FROM vault_files WHERE path = ?1 AND project = ?2")) {
        (void)st->bind(1, std::string_view(path));
        (void)st->bind(2, std::string_view(project));
        if (auto step = st->step(); step && *step == Statement::Step::row)
          stored = std::pair{st->column_int64(0).value_or(-1), st->column_int64(1).value_or(0)};
      }
      if (!stored) {
        (void)index_transcript(db, project, c.session_id, c.title, path, 0, size, c.mtime_ms, over);
      } else if (stored->first == size) {
        if (auto st = db.prepare("UPDATE vault_files SET mtime_ms = ?1 WHERE path = ?2 AND project = ?3")) {
          (void)st->bind(1, c.mtime_ms);
          (void)st->bind(2, std::string_view(path));
          (void)st->bind(3, std::string_view(project));
          (void)st->step();
        }
        if (auto st = db.prepare(
                "UPDATE vault_sessions SET title = ?1, mtime_ms = ?2 WHERE project = ?3 AND session_id = ?4")) {
          (void)st->bind(1, std::string_view(c.title));
          (void)st->bind(2, c.mtime_ms);
          (void)st->bind(3, std::string_view(project));
          (void)st->bind(4, std::string_view(c.session_id));
          (void)st->step();
        }
      } else if (size < stored->first) {
        forget_file(db, path, project);
        (void)index_transcript(db, project, c.session_id, c.title, path, 0, size, c.mtime_ms, over);
      } else {
        (void)index_transcript(db, project, c.session_id, c.title, path, stored->second, size, c.mtime_ms, over);
      }
    }
    // Unreadable summaries are no evidence that the conversations went; a
    // project finished only after the budget forgets nothing either.
    if (!finished || !conversations || over()) continue;
    std::vector<std::string> gone;
    if (auto st = db.prepare("SELECT path FROM vault_files WHERE project = ?1")) {
      (void)st->bind(1, std::string_view(project));
      while (true) {
        auto step = st->step();
        if (!step || *step == Statement::Step::done) break;
        if (auto p = st->column_text(0); p && !seen.contains(*p)) gone.push_back(*p);
      }
    }
    for (const auto& p : gone) forget_file(db, p, project);
  }
  refresh_counts(core);
}

}  // namespace kovra::vault
