/*
 * A recursive depth-first walk collects a node's prerequisites in post-order and stops at the
 * first broken rule.
 */
#include "delivery/group_graph.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kovra::delivery::groups {

Status check_dependencies(const DependencyLists& lists, std::uint64_t count, std::uint64_t position,
                          std::set<std::uint64_t>& visiting, std::vector<std::uint64_t>& finished) {
  // A prerequisite shared by two branches is finished once and not walked again, so it also
  // appears once in the result.
  if (std::find(finished.begin(), finished.end(), position) != finished.end()) return {};
  if (visiting.contains(position)) return fail(fmt::format("任务 {} 存在循环依赖", position + 1));
  visiting.insert(position);
  if (position >= count || position >= lists.size()) return fail("前置任务不存在");
  const auto& list = lists[position];
  if (list.size() > count) return fail("依赖列表重复或过长");
  const std::set<std::uint64_t> distinct(list.begin(), list.end());
  if (distinct.size() != list.size()) return fail("依赖列表重复或过长");
  for (const std::uint64_t dependency : list)
    KOVRA_TRY(check_dependencies(lists, count, dependency, visiting, finished));
  visiting.erase(position);
  finished.push_back(position);
  return {};
}

Result<std::vector<std::uint64_t>> prerequisites(const DependencyLists& lists, std::uint64_t count,
                                                 std::uint64_t position) {
  std::set<std::uint64_t> visiting;
  std::vector<std::uint64_t> finished;
  KOVRA_TRY(check_dependencies(lists, count, position, visiting, finished));
  // The start finishes last in post-order, so it is the one removed: with lists
  // [[],[0],[0],[1,2]], position 3 finishes as 0, 1, 2, 3 and the result is 0, 1, 2.
  finished.pop_back();
  return finished;
}

}  // namespace kovra::delivery::groups
