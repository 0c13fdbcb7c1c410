// The project file listings under the application's names.
#pragma once

#include "git/file_listing.hpp"

namespace kovra::app {

using git::DirEntry;
using git::list_all_files;
using git::relative_path;
using git::sort_entries;

// The folder reader that `fs_list_dir` shares with the phone's folder listing.
inline Result<std::vector<DirEntry>> fs_list_dir(const std::string& folder) {
  return git::list_dir(folder);
}

}  // namespace kovra::app
