/*
 * Checks workdir_path_guard, which takes a work directory and a requested path and gives either
 * the full path below that directory or a refusal text. The fixture builds a small tree with
 * ordinary files, links inside and outside the work directory, and a link to the directory itself.
 * Each table of cases goes through check, which compares the whole answer or the whole text. Which
 * text comes back matters as much as the refusal, because it shows which rule stopped the path.
 */
#include "app/path_guard.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kovra::app {
namespace {

namespace fs = std::filesystem;

// Given for an absolute path that does not lie below the root as written. All these texts are
// compared in full, so they must match the guard's wording exactly.
constexpr char kFormatUnknown[] = "工作目录格式无法确认";
constexpr char kNothingLeft[] = "请指定工作目录中的文件或子目录";
// Covers "..", a leading "." or separator, and drive or server prefixes.
constexpr char kJump[] = "路径包含跳转或无效前缀";
// Covers a colon later in a name and names ending in a dot or a space. These are refused on every
// platform, not only on Windows.
constexpr char kAlias[] = "路径包含 Windows 别名或数据流";
constexpr char kGitMeta[] = "路径指向 Git 元数据";
// Covers a link at any step, the last one included, and a file used as if it were a folder.
constexpr char kLinkOrNonDir[] = "路径经过链接或无效目录";

// Either the answer (relative to the root as given) or a refusal text.
struct Case {
  std::string path;
  std::string answer;  // "" when refused
  // check tells the two kinds of case apart by this field alone, so a refusal must never be given
  // an empty text.
  std::string error;
};

Case ok(std::string path, std::string answer) {
  return {std::move(path), std::move(answer), ""};
}
Case refused(std::string path, std::string error) {
  return {std::move(path), "", std::move(error)};
}

// tmp/
//   w/                 the work directory
//     docs/notes.txt
//     file.txt  .gitignore  sub/
//     link_in -> docs  link_out -> ../outside  dangling -> missing
//     sub/link_file -> ../file.txt
//   w2/  outside/secret.txt
//   wlink -> w
class PathGuardTest : public ::testing::Test {
 protected:
  // The folders come first, because opening an output file does not create missing parents.
  void SetUp() override {
    root_ = tmp_ / "w";
    fs::create_directories(root_ / "docs");
    fs::create_directories(root_ / "sub");
    fs::create_directories(tmp_ / "w2");
    fs::create_directories(tmp_ / "outside");
    touch(root_ / "docs" / "notes.txt");
    touch(root_ / "file.txt");
    touch(root_ / ".gitignore");
    touch(tmp_ / "outside" / "secret.txt");
    fs::create_directory_symlink("docs", root_ / "link_in");
    // Link targets are relative to the folder that holds the link, so from w this leads to the
    // outside folder next to it.
    fs::create_directory_symlink("../outside", root_ / "link_out");
    // The target is never created. A check that follows links would take this name for a missing
    // file, and missing names are accepted, so the guard has to look at the link itself.
    fs::create_symlink("missing", root_ / "dangling");
    fs::create_symlink("../file.txt", root_ / "sub" / "link_file");
    fs::create_directory_symlink("w", tmp_ / "wlink");
  }
  static void touch(const fs::path& p) { std::ofstream(p) << "x"; }

  void check(const fs::path& root, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      auto got = workdir_path_guard(root, c.path);
      if (c.error.empty()) {
        ASSERT_TRUE(got.has_value()) << "\"" << c.path << "\": " << got.error();
        // The answer must begin with the root exactly as the caller wrote it, not with a resolved
        // form of it.
        EXPECT_EQ(got->native(), root.native() + "/" + c.answer) << "\"" << c.path << "\"";
      } else {
        ASSERT_FALSE(got.has_value()) << "\"" << c.path << "\" gave " << got->native();
        EXPECT_EQ(got.error(), c.error) << "\"" << c.path << "\"";
      }
    }
  }

  // Must stay above tmp_, whose initializer asks it for the path.
  test::TempDir temp_;
  fs::path tmp_ = temp_.path();
  fs::path root_;
};

TEST_F(PathGuardTest, RelativePaths) {
  // Both slashes separate names. A "." in the middle and doubled or trailing separators are
  // dropped, so "a//b/" gives "a/b", but a leading "." is refused. Names that do not exist yet are
  // accepted. A drive prefix as in "C:a" counts as a jump, whereas the colon in "a.txt:s" counts
  // as an alias, and "..." is refused for its final dot.
  check(root_, {
                   ok("docs/notes.txt", "docs/notes.txt"),
                   ok("docs\\notes.txt", "docs/notes.txt"),
                   ok("file.txt", "file.txt"),
                   ok("docs", "docs"),
                   ok("new/dir/file.txt", "new/dir/file.txt"),
                   ok("new\\dir\\file.txt", "new/dir/file.txt"),
                   ok("a/./b", "a/b"),
                   ok("a\\.\\b", "a/b"),
                   ok("a//b/", "a/b"),
                   ok(".gitignore", ".gitignore"),
                   ok("sub/.gitkeep", "sub/.gitkeep"),
                   ok("ok name.txt", "ok name.txt"),
                   ok("工作/笔记.md", "工作/笔记.md"),

                   refused("", kNothingLeft),
                   refused("../x", kJump),
                   refused("..\\x", kJump),
                   refused("a/../b", kJump),
                   refused("a\\..\\b", kJump),
                   refused("docs/..", kJump),
                   refused("./a", kJump),
                   refused(".\\a", kJump),
                   refused(".", kJump),
                   refused("\\a", kJump),
                   refused("C:\\w\\a", kJump),
                   refused("C:a", kJump),
                   refused("\\\\server\\share\\a", kJump),
                   refused("\\\\?\\C:\\w\\a", kJump),

                   refused("a.txt:s", kAlias),
                   refused("sub/x:y/z", kAlias),
                   refused("notes.", kAlias),
                   refused("notes ", kAlias),
                   refused("docs./notes.txt", kAlias),
                   refused("...", kAlias),

                   refused(".git", kGitMeta),
                   refused(".GIT/config", kGitMeta),
                   refused(".Git\\HEAD", kGitMeta),
                   refused("sub/.git", kGitMeta),

                   refused("link_in", kLinkOrNonDir),
                   refused("link_in/notes.txt", kLinkOrNonDir),
                   refused("link_out/secret.txt", kLinkOrNonDir),
                   refused("link_out\\secret.txt", kLinkOrNonDir),
                   refused("dangling", kLinkOrNonDir),
                   refused("sub/link_file", kLinkOrNonDir),
                   refused("file.txt/more", kLinkOrNonDir),
                   refused("docs/notes.txt/x", kLinkOrNonDir),
               });
  // The guard only reads: the accepted new names were not created.
  EXPECT_FALSE(fs::exists(root_ / "new"));
  EXPECT_FALSE(fs::exists(root_ / "a"));
}

TEST_F(PathGuardTest, AbsolutePaths) {
  // The root is cut off first and the rest is judged much like a relative path. A lone "." after
  // the root leaves nothing, though, instead of counting as a jump. A ".." is refused even when
  // the path would lead back inside, as in "/../w/file.txt".
  const std::string r = root_.native();
  check(root_, {
                   ok(r + "/docs/notes.txt", "docs/notes.txt"),
                   ok(r + "//docs/./notes.txt", "docs/notes.txt"),
                   ok(r + "/new/file.txt", "new/file.txt"),
                   ok(r + "/docs\\notes.txt", "docs/notes.txt"),
                   refused(r, kNothingLeft),
                   refused(r + "/", kNothingLeft),
                   refused(r + "/.", kNothingLeft),
                   refused(r + "/../w/file.txt", kJump),
                   refused(r + "/docs\\..\\..\\outside", kJump),
                   refused(r + "/.git/config", kGitMeta),
                   refused(r + "/link_out/secret.txt", kLinkOrNonDir),
                   // Outside the root, including a sibling sharing its name as a prefix.
                   refused("/etc/passwd", kFormatUnknown),
                   refused((tmp_ / "outside" / "secret.txt").native(), kFormatUnknown),
                   refused((tmp_ / "w2" / "x").native(), kFormatUnknown),
                   refused(tmp_.native(), kFormatUnknown),
               });
}

TEST_F(PathGuardTest, RootGivenThroughALink) {
  // The root itself may be a link; only links below it are refused.
  const fs::path link_root = tmp_ / "wlink";
  check(link_root, {
                       ok("docs/notes.txt", "docs/notes.txt"),
                       ok(link_root.native() + "/file.txt", "file.txt"),
                       refused("link_out/secret.txt", kLinkOrNonDir),
                       refused("link_in", kLinkOrNonDir),
                       // The resolved form is another path as far as the text goes.
                       refused((root_ / "file.txt").native(), kFormatUnknown),
                   });
  // A root with a trailing separator keeps its form.
  auto got = workdir_path_guard(root_.native() + "/", "docs/notes.txt");
  ASSERT_TRUE(got.has_value()) << got.error();
  // The trailing separator does not lead to a doubled one in the answer.
  EXPECT_EQ(got->native(), root_.native() + "/docs/notes.txt");
}

TEST_F(PathGuardTest, SystemFailuresGiveTheErrorText) {
  // The expected text has the Linux wording and error number, so these checks are tied to that
  // platform.
  EXPECT_EQ(workdir_path_guard(tmp_ / "missing", "a.txt").error(), "No such file or directory (os error 2)");
  // A missing root is reported before an empty path is.
  EXPECT_EQ(workdir_path_guard(tmp_ / "missing", "").error(), "No such file or directory (os error 2)");
  // 300 bytes is over the 255 that common Linux file systems allow for one name. The failure comes
  // from the system and is passed on, not turned into one of the guard's own refusals.
  EXPECT_EQ(workdir_path_guard(root_, std::string(300, 'n')).error(), "File name too long (os error 36)");
  // Step order: a refused absolute path is refused before the root is resolved.
  EXPECT_EQ(workdir_path_guard(tmp_ / "missing", "/etc/passwd").error(), kFormatUnknown);
}

}  // namespace
}  // namespace kovra::app
