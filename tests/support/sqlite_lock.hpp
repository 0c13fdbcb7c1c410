// Debian's sqlite3 shell in its own process, holding the write lock of a
// database file from BEGIN IMMEDIATE until it is released.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace kovra::test {

class SqliteLock {
 public:
  explicit SqliteLock(const std::filesystem::path& db);
  ~SqliteLock() { release(); }
  SqliteLock(const SqliteLock&) = delete;
  SqliteLock& operator=(const SqliteLock&) = delete;

  // Ends the shell; its transaction is rolled back.
  void release();

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

}  // namespace kovra::test
