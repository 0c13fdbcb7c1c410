// The checks between a delivery request and its run: content limits, the
// allowed paths inside the source folder, and the base commit.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "delivery/request.hpp"

namespace kovra::delivery {

// One approved allowed path: the path inside the folder, and whether it names
// a folder (everything below it) or exactly one path.
struct ScopeEntry {
  std::filesystem::path path;
  bool folder = false;
};

// Nothing, or the text of the first rule the request breaks.
Status validate_delivery_request(const Request& request, const std::filesystem::path& source);

// The allowed paths resolved inside `source`, in order.
Result<std::vector<ScopeEntry>> validate_scope(const std::filesystem::path& source,
                                               const std::vector<std::string>& scope);

// The folder of `worktree` that stands where `source` stands in its own
// working tree (where `project` stands, once `source` is gone): `worktree`
// itself for a folder at the top of a repository.
Result<std::filesystem::path> project_folder_in(const std::filesystem::path& worktree,
                                                const std::filesystem::path& source,
                                                const std::filesystem::path& project);

// HEAD of `folder`; fails when `expected` is given and differs.
Result<std::string> check_base_commit(const std::filesystem::path& folder, const std::optional<std::string>& expected);

// git's standard output in `folder`, strictly UTF-8.
Result<std::string> run_git_text(const std::filesystem::path& folder, const std::vector<std::string>& args);
// The same for a writing call (add, commit, read-tree): no time limit.
Result<std::string> run_git_write_text(const std::filesystem::path& folder, const std::vector<std::string>& args);

}  // namespace kovra::delivery
