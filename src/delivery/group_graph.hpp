// The dependency graph of a task group: for one node, every node it needs
// directly or indirectly, each after its own prerequisites, with the rules of
// the graph enforced on the way (known positions, short lists without
// repeats, no cycle).
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "core/result.hpp"

namespace kovra::delivery::groups {

// One list of positions (0-based) per node, in node order.
using DependencyLists = std::vector<std::vector<std::uint64_t>>;

// The depth-first visit of position `position`; `finished` receives the
// visited positions in post-order.
Status check_dependencies(const DependencyLists& lists, std::uint64_t count, std::uint64_t position,
                          std::set<std::uint64_t>& visiting, std::vector<std::uint64_t>& finished);

// What `position` needs, without itself, each after its own prerequisites.
Result<std::vector<std::uint64_t>> prerequisites(const DependencyLists& lists, std::uint64_t count,
                                                 std::uint64_t position);

}  // namespace kovra::delivery::groups
