/*
 * Wraps SQLite connections, prepared statements and transactions in move-only owners whose
 * failures come back as text. A Database opens the connection and prepares Statements, which are
 * bound, stepped and then read column by column while a row is current. Statements and
 * Transactions share the connection's raw handle without owning it, and error texts are read from
 * that connection, so they must be taken before another call on it replaces them. A Transaction
 * rolls back when destroyed unless it was committed or ended first.
 */
#include "core/sqlite.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <mutex>
#include <utility>

namespace kovra::core::sqlite {

namespace {

// A null handle is what SQLite leaves when it cannot allocate the connection, hence the fallback
// text.
std::string message_of(sqlite3* db) {
  const char* msg = db ? sqlite3_errmsg(db) : nullptr;
  return msg ? msg : "out of memory";
}

const char* type_name(Type type) {
  switch (type) {
    case Type::integer:
      return "integer";
    case Type::real:
      return "real";
    case Type::text:
      return "text";
    case Type::blob:
      return "blob";
    case Type::null:
      return "null";
  }
  return "unknown";
}

Type type_of(int code) {
  switch (code) {
    case SQLITE_INTEGER:
      return Type::integer;
    case SQLITE_FLOAT:
      return Type::real;
    case SQLITE_TEXT:
      return Type::text;
    case SQLITE_BLOB:
      return Type::blob;
    default:
      return Type::null;
  }
}

// sqlite3_exec with its own message; sqlite3_errmsg can be stale after exec.
Status run(sqlite3* db, const char* sql) {
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
  if (rc == SQLITE_OK) return {};
  // Copied before the free below, since SQLite allocated the buffer; sqlite3_free accepts null.
  std::string message = err ? err : sqlite3_errstr(rc);
  sqlite3_free(err);
  return fail(std::move(message));
}

}  // namespace

// SQLite's allocation statistics take a global lock around every allocation
// (the full-text index allocates per token); nothing here reads them. This
// only takes effect before the library's first initialisation.
void initialize_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)sqlite3_initialize();
  });
}

// ---- Database ----

Result<Database> Database::open(const std::string& path, const OpenOptions& options) {
  int flags = 0;
  switch (options.mode) {
    case OpenMode::read_only:
      flags = SQLITE_OPEN_READONLY;
      break;
    case OpenMode::read_write:
      flags = SQLITE_OPEN_READWRITE;
      break;
    case OpenMode::create:
      flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
      break;
  }
  std::string name = path;
  // Without the uri option, "file:x.db" is opened as "./file:x.db", an ordinary file of that name.
  if (options.uri) {
    flags |= SQLITE_OPEN_URI;
  } else if (name.starts_with("file:")) {
    // This build reads "file:" names as URIs whatever the flags say.
    name = "./" + name;
  }
  // SQLite then does no locking of its own on this connection, so two threads must not use it at
  // the same time.
  if (options.no_mutex) flags |= SQLITE_OPEN_NOMUTEX;

  initialize_library();
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &raw, flags, options.vfs);
  // Owned before the result is checked, because a failed open usually still yields a handle that
  // has to be closed. The failure text is copied out before the destructor runs.
  Database db(raw);
  if (rc != SQLITE_OK) return fail(raw ? message_of(raw) : sqlite3_errstr(rc));
  sqlite3_extended_result_codes(raw, 1);
  KOVRA_TRY(db.set_busy_timeout(options.busy_timeout));
  return db;
}

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

// close_v2 defers the close until the last statement is finalized.
Database::~Database() {
  if (db_) sqlite3_close_v2(db_);
}

Status Database::exec(std::string_view sql) {
  // The copy supplies the terminating NUL that sqlite3_exec needs and a string_view lacks. The
  // text may hold several statements; they run in order up to the first failure.
  return run(db_, std::string(sql).c_str());
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), 0, &raw, &tail) != SQLITE_OK) {
    return fail(message_of(db_));
  }
  Statement stmt(db_, raw);
  // Blank or comment-only text compiles successfully to no statement, so the null handle is the
  // only sign of it.
  if (!raw) return fail("no SQL statement to prepare");

  // Anything after the first statement must be blank or comments.
  const char* end = sql.data() + sql.size();
  // Compiling the rest lets SQLite itself decide whether it is blank: "SELECT 1; -- x" is
  // accepted, "SELECT 1; SELECT 2" is refused. A syntax error in the rest also fails the call, and
  // stmt then finalizes the first statement.
  if (tail && tail < end) {
    sqlite3_stmt* extra = nullptr;
    const int rc = sqlite3_prepare_v3(db_, tail, static_cast<int>(end - tail), 0, &extra, nullptr);
    if (rc != SQLITE_OK) return fail(message_of(db_));
    if (extra) {
      sqlite3_finalize(extra);
      return fail("more than one SQL statement given to prepare");
    }
  }
  return stmt;
}

// A timeout of zero or less turns waiting off, so a locked database fails at once.
Status Database::set_busy_timeout(std::chrono::milliseconds timeout) {
  if (sqlite3_busy_timeout(db_, static_cast<int>(timeout.count())) != SQLITE_OK) {
    return fail(message_of(db_));
  }
  return {};
}

std::int64_t Database::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(db_);
}

// Counts the rows of the latest completed INSERT, UPDATE or DELETE; a SELECT in between does not
// reset it.
std::int64_t Database::changes() const {
  return sqlite3_changes64(db_);
}

int Database::error_code() const {
  return sqlite3_extended_errcode(db_);
}

std::string Database::error_message() const {
  return message_of(db_);
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

// Shared by the bind overloads. Parameter indexes count from 1, while column indexes count from 0.
Status Statement::check_bind(int rc) {
  if (rc != SQLITE_OK) return fail(message_of(db_));
  return {};
}

Status Statement::bind(int index, std::nullptr_t) {
  return check_bind(sqlite3_bind_null(stmt_, index));
}

Status Statement::bind(int index, int value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Status Statement::bind(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Status Statement::bind(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_, index, value));
}

// A null data pointer would bind NULL, so empty text gets a real one.
Status Statement::bind(int index, std::string_view text) {
  const char* data = text.data() ? text.data() : "";
  return check_bind(sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Statement::bind(int index, const char* text) {
  // The nullptr literal selects the nullptr_t overload, so this does not call itself. A null
  // pointer binds NULL, whereas an empty string binds empty text.
  if (!text) return bind(index, nullptr);
  return bind(index, std::string_view(text));
}

Status Statement::bind(int index, std::span<const std::uint8_t> blob) {
  // A null data pointer would bind NULL; a zeroblob of length 0 keeps the value an empty blob.
  if (blob.empty()) return check_bind(sqlite3_bind_zeroblob(stmt_, index, 0));
  return check_bind(sqlite3_bind_blob64(stmt_, index, blob.data(), blob.size(), SQLITE_TRANSIENT));
}

// SQLite keeps the pointer and makes no copy, so the bytes must stay alive and unchanged until the
// parameter is bound again, the bindings are cleared or the statement is finalized.
Status Statement::bind_unowned(int index, std::string_view text) {
  const char* data = text.data() ? text.data() : "";
  return check_bind(sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_STATIC, SQLITE_UTF8));
}

Status Statement::bind_unowned(int index, std::span<const std::uint8_t> blob) {
  if (blob.empty()) return check_bind(sqlite3_bind_zeroblob(stmt_, index, 0));
  return check_bind(sqlite3_bind_blob64(stmt_, index, blob.data(), blob.size(), SQLITE_STATIC));
}

// Steps once, so it suits statements whose rows are not needed. The reset and clear also run after
// a failed step, leaving the statement ready for reuse and holding no pointer from bind_unowned.
// The failure text was already copied by step(), so these calls cannot disturb it.
Status Statement::run_unbinding() {
  auto stepped = step();
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  if (!stepped) return fail(stepped.error());
  return {};
}

// A reset alone keeps the bound values; this sets the parameters back to NULL.
Status Statement::clear_bindings() {
  return check_bind(sqlite3_clear_bindings(stmt_));
}

Result<Statement::Step> Statement::step() {
  switch (sqlite3_step(stmt_)) {
    case SQLITE_ROW:
      return Step::row;
    case SQLITE_DONE:
      return Step::done;
    default:
      return fail(message_of(db_));
  }
}

// sqlite3_reset repeats the last step's failure, which step() has reported.
void Statement::reset() {
  sqlite3_reset(stmt_);
}

int Statement::column_count() const {
  return sqlite3_column_count(stmt_);
}

std::string Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name ? name : "";
}

Result<Type> Statement::column_type(int index) const {
  // sqlite3_data_count is 0 when no row is current, so a read before the first row or after the
  // last one fails here instead of giving an undefined value.
  if (index < 0 || index >= sqlite3_data_count(stmt_)) {
    return fail(fmt::format("column index {} out of range", index));
  }
  return type_of(sqlite3_column_type(stmt_, index));
}

// An index out of range, or no current row, also gives false.
bool Statement::column_is_null(int index) const {
  auto type = column_type(index);
  return type && *type == Type::null;
}

Result<Type> Statement::expect(int index, Type wanted) const {
  const Type type = KOVRA_TRY(column_type(index));
  // An integer is accepted where a real is wanted, so a stored 3 reads as 3.0; the reverse is
  // refused. NULL matches none of the typed readers, so nullable columns need column_is_null
  // first.
  if (type != wanted && !(wanted == Type::real && type == Type::integer)) {
    return fail(fmt::format("column {} is {}, not {}", index, type_name(type), type_name(wanted)));
  }
  return type;
}

Result<std::int64_t> Statement::column_int64(int index) const {
  KOVRA_TRY(expect(index, Type::integer));
  return sqlite3_column_int64(stmt_, index);
}

Result<double> Statement::column_double(int index) const {
  KOVRA_TRY(expect(index, Type::real));
  return sqlite3_column_double(stmt_, index);
}

Result<std::string> Statement::column_text(int index) const {
  KOVRA_TRY(expect(index, Type::text));
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  // Asked after sqlite3_column_text, so the size is that of the UTF-8 form. Using it keeps any NUL
  // bytes inside the text.
  const int size = sqlite3_column_bytes(stmt_, index);
  return data ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

Result<Blob> Statement::column_blob(int index) const {
  KOVRA_TRY(expect(index, Type::blob));
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  // SQLite returns a null pointer for a blob of length zero.
  return data ? Blob(data, data + size) : Blob();
}

// ---- Transaction ----

Result<Transaction> Transaction::begin(Database& db) {
  // IMMEDIATE takes the write lock now, so contention with another writer shows up here and not at
  // a later statement. SQLite refuses a BEGIN inside an open transaction.
  KOVRA_TRY(run(db.handle(), "BEGIN IMMEDIATE"));
  return Transaction(db.handle());
}

Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

// Some failures (a full disk, an I/O error) already rolled the transaction back.
Transaction::~Transaction() {
  if (db_ && !sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

Status Transaction::commit() {
  if (!db_) return fail("transaction is no longer active");
  // On failure, such as a busy database, db_ stays set, so the caller can try again or leave the
  // rollback to the destructor.
  KOVRA_TRY(run(db_, "COMMIT"));
  db_ = nullptr;
  return {};
}

Status Transaction::rollback() {
  if (!db_) return fail("transaction is no longer active");
  // Cleared first, so the destructor makes no second attempt even if ROLLBACK fails. Autocommit
  // being on means SQLite has already ended the transaction, which counts as success.
  sqlite3* db = std::exchange(db_, nullptr);
  if (sqlite3_get_autocommit(db)) return {};
  return run(db, "ROLLBACK");
}

// Turns 50%_a into 50\%\_a. SQLite's LIKE has no default escape character, so the query must say
// ESCAPE '\' for this to work.
std::string escape_like(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

// Doubles inner quotes and adds the outer pair: a"b becomes "a""b".
std::string double_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace kovra::core::sqlite
