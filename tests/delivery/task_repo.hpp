// A delivery task in a real repository: a source workspace with one commit,
// the task's own worktree on its branch from that commit, and the task's
// record stored in delivery.sqlite of a private data folder.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "delivery/record.hpp"
#include "delivery/store.hpp"
#include "git/git_repo.hpp"
#include "support/temp_dir.hpp"

namespace kovra::delivery::test_support {

class TaskRepo : public test::GitTest {
 protected:
  void SetUp() override {
    source = std::filesystem::canonical(init_repo(tmp / "source"));
    test::write_file(source / "README.md", "hello\n");
    test::write_file(source / "src" / "a.txt", "one\n");
    test::write_file(source / ".gitignore", "*.log\n");
    commit_all(source, "first");
    base = head(source);
    git(source, {"worktree", "add", "-q", "-b", "kovra/delivery-" + id, (tmp / "wt").string(), base});
    wt = std::filesystem::canonical(tmp / "wt");

    record.task.id = id;
    record.task.projectPath = source.string();
    record.task.goal = "目标";
    record.task.stage = "committing";
    record.task.detail = "正在提交已审核的改动";
    record.request.goal = record.task.goal;
    record.request.scope = {"src/"};
    record.request.commands = {{"true"}};
    record.source = source.string();
    record.base = base;
    store_record(record);
  }

  std::string head(const Path& dir) { return trimmed(git(dir, {"rev-parse", "HEAD"})); }
  static std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }
  // The row the task start would have written.
  static void store_record(const Record& r) {
    auto db = delivery_store_open();
    ASSERT_TRUE(db) << db.error();
    auto stmt = db->prepare("INSERT INTO tasks(id, project, request_key, data) VALUES(?1, ?2, ?3, ?4)").value();
    const std::string data = serialize_record(r).value();
    for (int i = 1; const std::string* value : {&r.task.id, &r.task.projectPath, &r.task.id, &data})
      ASSERT_TRUE(stmt.bind(i++, std::string_view(*value)));
    ASSERT_TRUE(stmt.step());
  }
  Record stored() { return load_task(id).value(); }
  // The temporary run folders left behind.
  std::vector<Path> run_dirs() const {
    std::vector<Path> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(runtime / "kovra", ec), end; !ec && it != end; it.increment(ec))
      out.push_back(it->path());
    return out;
  }

  const std::string id = "0123456789abcdef0123456789abcdef";
  Path source, wt;
  std::string base;
  Record record;
  test::TempDir runtime;
  test::ScopedEnv runtime_env{"XDG_RUNTIME_DIR", runtime.path().string()};
};

}  // namespace kovra::delivery::test_support
