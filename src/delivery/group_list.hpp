// The task groups of one project, newest first, each with every attempt of
// every node, read in one consistent state of the store.
#pragma once

#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "delivery/group_nodes.hpp"

namespace kovra::delivery::groups {

// The readable groups, and a text for each group that could not be read (it
// is left out, so that one damaged group never hides the others).
struct GroupList {
  std::vector<GroupView> groups;
  std::vector<std::string> skipped;
};

Result<GroupList> list_groups(const std::string& project_path);

// A JSON array of the groups.
Result<json::Json> serialize_groups(const std::vector<GroupView>& groups);

}  // namespace kovra::delivery::groups
