#include "index/index_support.hpp"

#include <gtest/gtest.h>

#include "platform/run.hpp"

namespace kovra::index::test {

std::vector<std::vector<std::string>> rows(core::sqlite::Database& db, const std::string& sql) {
  std::vector<std::vector<std::string>> out;
  auto stmt = db.prepare(sql);
  if (!stmt) {
    ADD_FAILURE() << sql << ": " << stmt.error();
    return out;
  }
  while (true) {
    auto step = stmt->step();
    if (!step) {
      ADD_FAILURE() << sql << ": " << step.error();
      break;
    }
    if (*step == core::sqlite::Statement::Step::done) break;
    std::vector<std::string> row;
    for (int i = 0; i < stmt->column_count(); ++i) {
      if (stmt->column_is_null(i)) {
        row.emplace_back("NULL");
      } else if (auto t = stmt->column_text(i)) {
        row.push_back(*t);
      } else {
        row.push_back(std::to_string(stmt->column_int64(i).value_or(-1)));
      }
    }
    out.push_back(std::move(row));
  }
  return out;
}

std::vector<std::vector<std::string>> rows(const std::filesystem::path& db, const std::string& sql) {
  auto conn = core::sqlite::Database::open(db.string(), {.mode = core::sqlite::OpenMode::read_only});
  if (!conn) {
    ADD_FAILURE() << db << ": " << conn.error();
    return {};
  }
  return rows(*conn, sql);
}

std::string run_ok(const std::vector<std::string>& argv, const std::filesystem::path& cwd) {
  platform::RunOptions o;
  o.program = argv.at(0);
  o.args.assign(argv.begin() + 1, argv.end());
  o.cwd = cwd;
  auto r = platform::run(o);
  if (!r) {
    ADD_FAILURE() << argv[0] << ": " << r.error();
    return {};
  }
  EXPECT_EQ(r->exit_code, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << r->stderr;
  return r->stdout;
}

}  // namespace kovra::index::test
