// Helpers of the code-index tests: a data folder of its own, queries over an
// index database, and a real git repository in a temporary folder.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace kovra::index::test {

// A temporary home: XDG_CONFIG_HOME (the data folder) and HOME point into it.
struct IndexHome {
  kovra::test::TempDir dir;
  kovra::test::ScopedEnv xdg{"XDG_CONFIG_HOME", (dir / "config").string()};
  kovra::test::ScopedEnv home{"HOME", (dir / "home").string()};
  std::filesystem::path project() const { return dir / "project"; }
};

// Each row of a query, its columns as text ("NULL" for null).
std::vector<std::vector<std::string>> rows(const std::filesystem::path& db, const std::string& sql);
std::vector<std::vector<std::string>> rows(core::sqlite::Database& db, const std::string& sql);

// Runs a command (argv) in `cwd`; its standard output, failing the test on a
// non-zero exit.
std::string run_ok(const std::vector<std::string>& argv, const std::filesystem::path& cwd);

}  // namespace kovra::index::test
