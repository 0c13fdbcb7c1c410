#include "platform/dynlib.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace kovra::platform {
namespace {

namespace fs = std::filesystem;

// The path that other programs are told to start (hook commands, MCP entries)
// follows the running executable through an upgrade and never names a file
// that is gone.
TEST(ExecutablePath, FollowsAReplacedFileAndRefusesARemovedOne) {
  auto self = executable_path();
  ASSERT_TRUE(self) << self.error();
  EXPECT_TRUE(fs::is_regular_file(*self));

  test::TempDir dir;
  const fs::path tool = dir / "kovra";
  fs::copy_file("/bin/sleep", tool);
  fs::permissions(tool, fs::perms::owner_all, fs::perm_options::replace);
  auto child = spawn({.program = tool.string(), .args = {"30"}});
  ASSERT_TRUE(child) << child.error();
  const fs::path proc_link = fs::path("/proc") / std::to_string(child->pid()) / "exe";

  EXPECT_EQ(executable_of_link(fs::read_symlink(proc_link)).value_or("?"), tool);

  fs::remove(tool);
  const fs::path removed = fs::read_symlink(proc_link);
  ASSERT_EQ(removed.string(), tool.string() + " (deleted)");
  auto gone = executable_of_link(removed);
  EXPECT_FALSE(gone) << gone.value_or("");

  test::write_file(tool, "#!/bin/sh\n");  // the upgrade put a new file there
  EXPECT_EQ(executable_of_link(fs::read_symlink(proc_link)).value_or("?"), tool);

  // A file whose name really ends so is itself.
  const fs::path odd = dir / "odd (deleted)";
  test::write_file(odd, "x");
  EXPECT_EQ(executable_of_link(odd).value_or("?"), odd);

  child->kill();
  (void)child->wait();
}

// A library is looked for in the folder of the running executable, and a
// missing one is a failure that names the path tried. (The helper modes'
// tests load the application library this way.)
TEST(LoadBesideExecutable, LooksInTheExecutablesFolder) {
  auto dir = executable_dir();
  ASSERT_TRUE(dir) << dir.error();
  auto missing = load_beside_executable("libkovra-no-such-library.so", "kovra_app_run");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find((*dir / "libkovra-no-such-library.so").string()), std::string::npos)
      << missing.error();
}

}  // namespace
}  // namespace kovra::platform
