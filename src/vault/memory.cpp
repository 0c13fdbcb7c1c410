/*
 * Keeps lesson candidates and confirmed lessons per memory key, working under the lock of the one
 * shared VaultCore connection. A candidate starts as 'pending' and is decided once: confirming it
 * copies its text into the lessons table, rejecting it blanks its text. Deleting a lesson also
 * marks the confirmed candidates with the same text as 'deleted'. The insert functions take a
 * generation read earlier by the caller and refuse to write if the key was removed since then.
 */
#include "vault/memory.hpp"

#include <mutex>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "vault/lesson_text.hpp"

namespace kovra::vault {

using core::sqlite::Statement;

namespace {

// The returned lock must stay in a local of the caller, since the vault is released as soon as it
// is destroyed. core.db is looked at only once the mutex is held; if it is empty, the lock goes
// with this scope.
Result<std::unique_lock<std::timed_mutex>> lock_vault(VaultCore& core, LockWait wait) {
  std::unique_lock lock(core.mu, std::defer_lock);
  if (wait == LockWait::Wait)
    lock.lock();
  else if (!lock.try_lock_for(kBriefLockWait))
    return fail("会话库正忙，请稍后重试");
  if (!core.db) return fail("会话库不可用");
  return lock;
}

// The result is dropped because callers are already returning the error that made them roll back.
void rollback(core::sqlite::Database& db) {
  (void)db.exec("ROLLBACK");
}

}  // namespace

// Takes no lock itself, so callers hold the vault lock. The comparison is strict: a removal at
// generation 5 fails an operation begun at 4, but not one begun at 5.
Status memory_removed_since(core::sqlite::Database& db, const std::string& key, uint64_t generation) {
  auto st = KOVRA_TRY(db.prepare("SELECT EXISTS(SELECT 1 FROM memory_removals WHERE project=?1 AND generation>?2)"));
  KOVRA_TRY(st.bind(1, std::string_view(key)));
  KOVRA_TRY(st.bind(2, static_cast<int64_t>(generation)));
  KOVRA_TRY(st.step());
  if (KOVRA_TRY(st.column_int64(0)) != 0) return fail("项目已移除，旧记忆操作失效");
  return {};
}

// Success does not prove that a row was written: an ignored duplicate and a missing required_id
// both end in success with nothing inserted.
Status insert_candidate(VaultCore& core, uint64_t generation, const std::string& key, const std::string& id,
                        const std::string& source, const std::string& lesson,
                        const std::optional<std::string>& required_id, LockWait wait) {
  auto lock = KOVRA_TRY(lock_vault(core, wait));
  auto& db = *core.db;
  // Checked under the same lock as the insert, so a removal that takes this lock cannot fall
  // between the two.
  KOVRA_TRY(memory_removed_since(db, key, generation));
  // With ?6 NULL the condition holds and one row is selected. With an id, the row appears only if
  // the project has that candidate, in whatever state.
  auto st =
      KOVRA_TRY(db.prepare("INSERT OR IGNORE INTO engineering_candidates(project,id,source,lesson,state,created_ms)\n"
                           "SELECT ?1,?2,?3,?4,'pending',?5 WHERE ?6 IS NULL OR EXISTS\n"
                           "(SELECT 1 FROM engineering_candidates WHERE project=?1 AND id=?6)"));
  KOVRA_TRY(st.bind(1, std::string_view(key)));
  KOVRA_TRY(st.bind(2, std::string_view(id)));
  KOVRA_TRY(st.bind(3, std::string_view(source)));
  KOVRA_TRY(st.bind(4, std::string_view(lesson)));
  KOVRA_TRY(st.bind(5, static_cast<int64_t>(core::now_ms())));
  if (required_id)
    KOVRA_TRY(st.bind(6, std::string_view(*required_id)));
  else
    KOVRA_TRY(st.bind(6, nullptr));
  KOVRA_TRY(st.step());
  return {};
}

// All lessons are stored or none. The result counts new rows only: three lessons of which one is
// ignored as a duplicate give 2, and an empty list gives 0.
Result<uint64_t> insert_lessons(VaultCore& core, uint64_t generation, const std::string& key,
                                const std::vector<std::string>& lessons, LockWait wait) {
  auto lock = KOVRA_TRY(lock_vault(core, wait));
  auto& db = *core.db;
  KOVRA_TRY(memory_removed_since(db, key, generation));
  KOVRA_TRY(db.exec("BEGIN DEFERRED"));
  uint64_t total = 0;
  for (const auto& lesson : lessons) {
    // A failed prepare is folded into `done` instead of returning through KOVRA_TRY, which would
    // leave the transaction open on the shared connection.
    auto st = db.prepare("INSERT OR IGNORE INTO engineering_lessons(project, lesson, saved_ms) VALUES (?1, ?2, ?3)");
    Result<Statement::Step> done = st ? [&]() -> Result<Statement::Step> {
      (void)st->bind(1, std::string_view(key));
      (void)st->bind(2, std::string_view(lesson));
      (void)st->bind(3, static_cast<int64_t>(core::now_ms()));
      return st->step();
    }()
        : Result<Statement::Step>(fail(st.error()));
    if (!done) {
      rollback(db);
      return fail(done.error());
    }
    total += static_cast<uint64_t>(db.changes());
  }
  // A failed COMMIT can leave the transaction open, and the next BEGIN on this connection would
  // then fail.
  if (auto committed = db.exec("COMMIT"); !committed) {
    rollback(db);
    return fail(committed.error());
  }
  return total;
}

Result<std::vector<MemoryEntry>> list_memory(VaultCore& core, const std::string& key, const std::string& query,
                                             LockWait wait) {
  auto lock = KOVRA_TRY(lock_vault(core, wait));
  // The query filters the lessons only; pending candidates are listed whatever it is, and come
  // first. A lesson's id is its rowid as text, and its source is that of the oldest confirmed
  // candidate with the same text, if there is one.
  auto st = KOVRA_TRY(
      core.db->prepare("SELECT id,source,lesson,1 AS pending,created_ms AS stamp FROM engineering_candidates\n"
                       "WHERE project=?1 AND state='pending'\n"
                       "UNION ALL\n"
                       "SELECT CAST(l.rowid AS TEXT), COALESCE((SELECT c.source FROM engineering_candidates c\n"
                       "WHERE c.project=l.project AND c.state='confirmed' AND c.lesson=l.lesson\n"
                       "ORDER BY c.created_ms LIMIT 1),'工程经验模板'),l.lesson,0,l.saved_ms\n"
                       "FROM engineering_lessons l WHERE l.project=?1 AND instr(lower(l.lesson), lower(?2))>0\n"
                       "ORDER BY pending DESC,stamp DESC,id"));
  KOVRA_TRY(st.bind(1, std::string_view(key)));
  const std::string trimmed(core::trim_unicode_space(query));
  KOVRA_TRY(st.bind(2, std::string_view(trimmed)));
  std::vector<MemoryEntry> out;
  while (KOVRA_TRY(st.step()) == Statement::Step::row)
    out.push_back({KOVRA_TRY(st.column_text(0)), KOVRA_TRY(st.column_text(1)), KOVRA_TRY(st.column_text(2)),
                   KOVRA_TRY(st.column_int64(3)) != 0});
  return out;
}

// True means a new lesson row. False means a rejection, or a confirmation whose lesson was ignored
// as a duplicate; a candidate no longer pending is an error instead.
Result<bool> decide_candidate(VaultCore& core, const std::string& key, const std::string& id,
                              const std::optional<std::string>& lesson, LockWait wait) {
  std::string state = "rejected", text;
  if (lesson) {
    text = KOVRA_TRY(check_lesson_text(*lesson));
    bool usable = false;
    // Looks for one line that is neither blank nor kMaskedLine. For "a\nb" the lines start at 0
    // and 2, then `at` becomes 4, past the size of 3, and the loop ends.
    for (size_t at = 0; at <= text.size();) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      const std::string_view line = core::trim_unicode_space(std::string_view(text).substr(at, end - at));
      usable = usable || (!line.empty() && line != kMaskedLine);
      at = end + 1;
    }
    // A difference from the trimmed input means the check altered the text; it is refused, so what
    // is stored is what the user confirmed.
    if (text != core::trim_unicode_space(*lesson) || !usable) return fail("请移除疑似敏感信息，并填写可保存的结论");
    state = "confirmed";
  }
  auto lock = KOVRA_TRY(lock_vault(core, wait));
  auto& db = *core.db;
  KOVRA_TRY(db.exec("BEGIN DEFERRED"));
  // KOVRA_TRY returns from this lambda only, so each failure inside it reaches the rollback below.
  auto run = [&]() -> Result<bool> {
    auto up =
        KOVRA_TRY(db.prepare("UPDATE engineering_candidates SET state=?3,lesson=?4\n"
                             "WHERE project=?1 AND id=?2 AND state='pending'"));
    KOVRA_TRY(up.bind(1, std::string_view(key)));
    KOVRA_TRY(up.bind(2, std::string_view(id)));
    KOVRA_TRY(up.bind(3, std::string_view(state)));
    KOVRA_TRY(up.bind(4, std::string_view(text)));
    KOVRA_TRY(up.step());
    // Must be read before the insert, which replaces the count. Zero rows means the id is unknown
    // or was already decided.
    if (db.changes() == 0) return fail("候选已处理或不存在，请刷新");
    if (!lesson) return false;
    auto ins =
        KOVRA_TRY(db.prepare("INSERT OR IGNORE INTO engineering_lessons(project,lesson,saved_ms) VALUES(?1,?2,?3)"));
    KOVRA_TRY(ins.bind(1, std::string_view(key)));
    KOVRA_TRY(ins.bind(2, std::string_view(text)));
    KOVRA_TRY(ins.bind(3, static_cast<int64_t>(core::now_ms())));
    KOVRA_TRY(ins.step());
    return db.changes() > 0;
  };
  auto added = run();
  if (!added) {
    rollback(db);
    return added;
  }
  if (auto committed = db.exec("COMMIT"); !committed) {
    rollback(db);
    return fail(committed.error());
  }
  return added;
}

// Matches by the exact lesson text, not by the id that list_memory gives. Matching nothing still
// succeeds.
Status delete_lesson(VaultCore& core, const std::string& key, const std::string& lesson, LockWait wait) {
  auto lock = KOVRA_TRY(lock_vault(core, wait));
  auto& db = *core.db;
  KOVRA_TRY(db.exec("BEGIN DEFERRED"));
  auto run = [&]() -> Status {
    for (const char* sql : {"UPDATE engineering_candidates SET state='deleted',lesson=''\n"
                            "WHERE project=?1 AND state='confirmed' AND lesson=?2",
                            "DELETE FROM engineering_lessons WHERE project=?1 AND lesson=?2"}) {
      auto st = KOVRA_TRY(db.prepare(sql));
      KOVRA_TRY(st.bind(1, std::string_view(key)));
      KOVRA_TRY(st.bind(2, std::string_view(lesson)));
      KOVRA_TRY(st.step());
    }
    return db.exec("COMMIT");
  };
  if (auto done = run(); !done) {
    rollback(db);
    return done;
  }
  return {};
}

// Unlike decide_candidate, this stores the text as the check returns it, even where that differs
// from the input.
Status mark_text(VaultCore& core, uint64_t generation, const std::string& key, const std::string& text, LockWait wait) {
  const std::string checked = KOVRA_TRY(check_lesson_text(text));
  return insert_candidate(core, generation, key, core::random_uuid(), "用户标记的结论", checked, std::nullopt, wait);
}

}  // namespace kovra::vault
