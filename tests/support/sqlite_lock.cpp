#include "support/sqlite_lock.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace kovra::test {

SqliteLock::SqliteLock(const std::filesystem::path& db) {
  int in[2], out[2];
  EXPECT_EQ(pipe(in), 0);
  EXPECT_EQ(pipe(out), 0);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[0]), close(in[1]), close(out[0]), close(out[1]);
    execlp("sqlite3", "sqlite3", "-batch", db.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  to_ = in[1];
  from_ = out[0];
  const std::string script = "BEGIN IMMEDIATE;\nSELECT 'held';\n";
  EXPECT_EQ(write(to_, script.data(), script.size()), static_cast<ssize_t>(script.size()));
  std::string got;
  char c;
  while (got.find("held\n") == std::string::npos && read(from_, &c, 1) == 1) got += c;
  EXPECT_EQ(got, "held\n");
}

void SqliteLock::release() {
  if (pid_ <= 0) return;
  close(to_);  // end of input: the shell rolls back and exits
  int status = 0;
  waitpid(pid_, &status, 0);
  close(from_);
  pid_ = -1;
}

}  // namespace kovra::test
