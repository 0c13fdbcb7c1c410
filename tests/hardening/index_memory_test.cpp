// Input that a parser amplifies: dense one-line files just under the size
// limit, each a syntax tree of hundreds of megabytes. A scan of several of
// them keeps its memory bounded instead of parsing them all at once.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/sqlite.hpp"
#include "index/db.hpp"
#include "support/measured_child.hpp"
#include "support/temp_dir.hpp"

namespace kovra {
namespace {

namespace fs = std::filesystem;

TEST(IndexMemory, FourDenseTwoMebibyteFilesScanInBoundedMemory) {
#ifdef KOVRA_SANITIZED
  GTEST_SKIP() << "the sanitizer build's memory and speed say nothing of this bound; the plain build checks it";
#endif
  test::TempDir dir;
  test::ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "config").string());
  test::ScopedEnv home("HOME", (dir / "home").string());
  const fs::path project = dir / "project";
  fs::create_directories(project);
  const std::string unit = "a.b.c.d(e,f);";
  std::string line;
  while (line.size() + unit.size() <= 2'097'152) line += unit;
  // Three parsed together would already pass the bound.
  for (int i = 0; i < 4; ++i) test::write_file(project / fmt::format("min{}.js", i), line);

  const auto run =
      test::run_measured({KOVRA_EXE, "--index-scan", "--project", project.string()}, std::chrono::minutes(20));
  ASSERT_FALSE(run.timed_out);
  ASSERT_EQ(run.exit_code, 0);
  // One such file alone peaks near 500 MB; the four at once take 2 GB.
  EXPECT_LT(run.peak_rss_kib, 1200 * 1024) << run.peak_rss_kib << " KiB";

  auto db = core::sqlite::Database::open(index::db_path(project.string()).string());
  ASSERT_TRUE(db);
  auto stmt = db->prepare("SELECT COUNT(*) FROM files");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->step());
  EXPECT_EQ(stmt->column_int64(0).value_or(0), 4);
}

}  // namespace
}  // namespace kovra
