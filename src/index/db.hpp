// The code index database of one project: where it lives, the writing
// connection with its schema, and the two counts reported everywhere.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"
#include "core/sqlite.hpp"

namespace kovra::index {

inline constexpr int kSchemaVersion = 5;

// Full-text rows of a file carry rowids (file id << kFtsLineBits) | line, so
// a file's lines delete as one rowid range.
inline constexpr int kFtsLineBits = 22;

// The statements run once per tag, module, pair or line, prepared once per
// connection.
enum class Cached { symbol, import, inherit, fts };

// A writing connection to one index database.
struct IndexDb {
  core::sqlite::Database db;
  std::array<std::optional<core::sqlite::Statement>, 4> cache;

  Result<core::sqlite::Statement*> statement(Cached which);
};

// data_dir()/index.
std::filesystem::path index_dir();

// index_dir()/<FNV-1a 64 of the path text, 16 hex digits>.db. Creates nothing.
std::filesystem::path db_path(std::string_view project_path);

// Opens (creating file and folder when missing) with WAL, synchronous NORMAL,
// foreign keys and a 5000 ms busy timeout, then brings the schema up to date.
Result<IndexDb> open_db(const std::filesystem::path& path);

// Drops everything unless user_version is current, then creates the tables.
Status create_schema(core::sqlite::Database& db);

// Indexed files and definitions; a failing count reads 0.
std::pair<std::uint64_t, std::uint64_t> count_files_and_symbols(core::sqlite::Database& db);

// Removes the database and its -wal and -shm companions; missing or stuck
// files are passed over.
void remove_db_files(const std::filesystem::path& path);

}  // namespace kovra::index
