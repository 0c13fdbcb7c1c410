/*
 * Resolves the project path to its canonical form, reads the matching group ids, then loads the
 * groups one by one through load_group, so a failed load becomes a text in `skipped` while the
 * rest still reach the list.
 */
#include "delivery/group_list.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "delivery/store.hpp"
#include "git/roots.hpp"

namespace kovra::delivery::groups {

namespace {

using core::sqlite::Statement;

}  // namespace

Result<GroupList> list_groups(const std::string& project_path) {
  const std::string project = KOVRA_TRY(git::canonical_work_dir(project_path)).string();
  if (!core::is_valid_utf8(project)) return fail("项目路径编码无效");
  auto db = KOVRA_TRY(delivery_store_open());
  // One read transaction: the groups and their nodes from one state of the store.
  KOVRA_TRY(db.exec("BEGIN DEFERRED"));
  // The ids are collected first, so the id query's statement is gone before load_group runs its
  // own on the same connection.
  std::vector<std::string> ids;
  {
    auto stmt =
        KOVRA_TRY(db.prepare("SELECT id FROM delivery_groups WHERE ?1 IS NULL OR project=?1 ORDER BY rowid DESC"));
    KOVRA_TRY(stmt.bind(1, std::string_view(project)));
    while (KOVRA_TRY(stmt.step()) == Statement::Step::row) ids.push_back(KOVRA_TRY(stmt.column_text(0)));
  }
  GroupList list;
  for (const auto& id : ids) {
    auto group = load_group(db, id);
    if (group) {
      list.groups.push_back(std::move(*group));
    } else {
      list.skipped.push_back(fmt::format("任务组 {} 的记录无法读取：{}", id, group.error()));
    }
  }
  // Nothing was written, so rolling back merely ends the read transaction.
  KOVRA_TRY(db.exec("ROLLBACK"));
  return list;
}

Result<json::Json> serialize_groups(const std::vector<GroupView>& groups) {
  return json::write(groups);
}

}  // namespace kovra::delivery::groups
