#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "platform/fs.hpp"
#include "support/temp_dir.hpp"

namespace kovra::platform {
namespace {

namespace fs = std::filesystem;

TEST(ListDir, EntriesOfAFolderAndNothingForWhatIsNone) {
  test::TempDir dir;
  test::write_file(dir / "a.md", "a");
  fs::create_directories(dir / "sub" / "deeper");
  std::vector<fs::path> entries = list_dir(dir.path());
  std::ranges::sort(entries);
  EXPECT_EQ(entries, (std::vector<fs::path>{dir / "a.md", dir / "sub"}));

  EXPECT_TRUE(list_dir(dir / "missing").empty());
  EXPECT_TRUE(list_dir(dir / "a.md").empty());  // a file, not a folder
}

}  // namespace
}  // namespace kovra::platform
