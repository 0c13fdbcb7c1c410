// A small RAII wrapper over libsqlite3: connections, prepared statements and
// an immediate-transaction guard. Every failure is a Result carrying SQLite's
// own message (e.g. "database is locked").
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace kovra::core::sqlite {

enum class OpenMode {
  read_only,   // the file must exist; no writes
  read_write,  // the file must exist
  create,      // read-write, created when missing
};

struct OpenOptions {
  OpenMode mode = OpenMode::create;
  // Interpret the path as a "file:" URI; otherwise it is always a plain file name.
  bool uri = false;
  // The connection is used from one thread at a time (SQLITE_OPEN_NOMUTEX).
  bool no_mutex = false;
  // The name of a registered VFS to open through; null: the default one.
  const char* vfs = nullptr;
  std::chrono::milliseconds busy_timeout{5000};
};

// Storage class of a column value.
enum class Type { integer, real, text, blob, null };

using Blob = std::vector<std::uint8_t>;

class Statement;

// Sets the library up once, before its first use; a VFS registers after it.
void initialize_library();

class Database {
 public:
  static Result<Database> open(const std::string& path, const OpenOptions& options = {});

  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Runs a script of zero or more statements.
  Status exec(std::string_view sql);
  // Prepares exactly one statement.
  Result<Statement> prepare(std::string_view sql);

  Status set_busy_timeout(std::chrono::milliseconds timeout);

  std::int64_t last_insert_rowid() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // The extended result code of the last failure (SQLITE_BUSY, ...).
  int error_code() const;
  std::string error_message() const;

  sqlite3* handle() const { return db_; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  enum class Step { row, done };

  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1, as in SQL ("?1", "?2").
  Status bind(int index, std::nullptr_t);
  Status bind(int index, int value);
  Status bind(int index, std::int64_t value);
  Status bind(int index, double value);
  Status bind(int index, std::string_view text);
  Status bind(int index, const char* text);
  Status bind(int index, std::span<const std::uint8_t> blob);
  // Bind without copying: the bytes must stay as they are until the
  // parameter is bound again or the bindings are cleared.
  Status bind_unowned(int index, std::string_view text);
  Status bind_unowned(int index, std::span<const std::uint8_t> blob);
  Status clear_bindings();

  Result<Step> step();
  // Runs a statement that returns no rows, then resets it and clears its
  // bindings, so none is left pointing at bytes bound unowned.
  Status run_unbinding();
  // Makes the statement ready to run again; bindings are kept.
  void reset();

  // Columns are numbered from 0. Getters refuse a value of another type;
  // column_double also takes an integer.
  int column_count() const;
  std::string column_name(int index) const;
  Result<Type> column_type(int index) const;
  bool column_is_null(int index) const;
  Result<std::int64_t> column_int64(int index) const;
  Result<double> column_double(int index) const;
  Result<std::string> column_text(int index) const;
  Result<Blob> column_blob(int index) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Status check_bind(int rc);
  Result<Type> expect(int index, Type wanted) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// BEGIN IMMEDIATE on creation; rolls back when destroyed uncommitted.
class Transaction {
 public:
  static Result<Transaction> begin(Database& db);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // On failure the transaction stays open and the destructor rolls it back.
  Status commit();
  Status rollback();
  bool active() const { return db_ != nullptr; }

 private:
  explicit Transaction(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// `text` with every \, % and _ preceded by \, so that it matches only itself
// inside a LIKE pattern with ESCAPE '\'.
std::string escape_like(std::string_view text);

// `text` in double quotes, each " in it doubled: an SQL identifier, or an
// FTS5 string that matches `text` as it stands (one phrase).
std::string double_quoted(std::string_view text);

}  // namespace kovra::core::sqlite
