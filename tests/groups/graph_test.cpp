/*
 * Runs prerequisites() over a table of small dependency graphs, with no store or git involved.
 * Each case gives the lists, the position asked about, and either the expected order or the
 * expected refusal.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "delivery/group_graph.hpp"

namespace kovra::delivery::groups {
namespace {

struct Case {
  const char* name;
  // Entry i lists the positions that node i needs, counted from 0, while the messages count tasks
  // from 1.
  DependencyLists lists;
  std::uint64_t position;
  // The prerequisites, or the failure text when `error` is set.
  std::vector<std::uint64_t> expected;
  std::string error;
};

TEST(GroupGraph, PrerequisitesAndRefusals) {
  // The order is depth first, with a node's own prerequisites ahead of it. For {2, 1} at position
  // 3, node 2 brings in 0 first, giving 0, 2; node 1 then adds only itself, since 0 is already
  // listed.
  const std::vector<Case> cases = {
      {"no dependencies", {{}, {}}, 0, {}, ""},
      {"chain", {{}, {0}, {0, 1}}, 2, {0, 1}, ""},
      {"chain middle", {{}, {0}, {0, 1}}, 1, {0}, ""},
      {"diamond listed once", {{}, {0}, {0}, {1, 2}}, 3, {0, 1, 2}, ""},
      {"diamond in stored order", {{}, {0}, {0}, {2, 1}}, 3, {0, 2, 1}, ""},
      {"two-cycle from the first", {{1}, {0}}, 0, {}, "任务 1 存在循环依赖"},
      {"two-cycle from the second", {{1}, {0}}, 1, {}, "任务 2 存在循环依赖"},
      {"lists itself", {{}, {1}}, 1, {}, "任务 2 存在循环依赖"},
      {"unknown position", {{2}, {}}, 0, {}, "前置任务不存在"},
      {"repeated entry", {{}, {0, 0}}, 1, {}, "依赖列表重复或过长"},
      // Longer than the group: refused before its entries are looked at.
      {"too long", {{}, {5, 6, 7}}, 1, {}, "依赖列表重复或过长"},
      // A cycle elsewhere is not reached from position 0.
      {"unreachable cycle", {{}, {2}, {1}}, 0, {}, ""},
      {"reachable cycle", {{}, {2}, {1}, {1}}, 3, {}, "任务 2 存在循环依赖"},
      {"position outside", {{}, {}}, 2, {}, "前置任务不存在"},
  };
  for (const auto& c : cases) {
    auto got = prerequisites(c.lists, c.lists.size(), c.position);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(*got, c.expected) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace kovra::delivery::groups
