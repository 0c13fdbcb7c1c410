// Recycling to the freedesktop trash, checked against what `gio list
// trash://` (the desktop's own trash backend) reports.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "fs_env.hpp"
#include "fsx/jobs.hpp"
#include "fsx/ops.hpp"
#include "platform/run.hpp"
#include "support/temp_dir.hpp"

namespace kovra::test {

namespace fs = std::filesystem;

namespace {

// Moves files, folders and links to a trash in a private data directory, then compares the outcome
// with what the gio tool lists. The environment object is built during static initialization,
// points XDG_DATA_HOME at a fresh temporary directory and removes it when the process exits. Tests
// recycle items from their own temporary directories and look them up by original path through a
// child process. They share one trash, so the checks search for particular full paths and do not
// compare the whole list.
struct ProcessEnvironment {
  fs::path data_home;
  ProcessEnvironment() {
    std::string tmpl = (fs::temp_directory_path() / "kovra-fs-data-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the template has to be a writable string and
    // holds the real directory name afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    data_home = tmpl;
    ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kovra-test-bus", 1);
  }
  ~ProcessEnvironment() {
    // With an error code remove_all reports a failure without throwing; an exception leaving a
    // destructor would end the process.
    std::error_code ec;
    fs::remove_all(data_home, ec);
  }
};

// A function-local static is built at the first call, so code that asks for the directory during
// static initialization still gets a finished object, whichever source file starts first.
ProcessEnvironment& environment() {
  static ProcessEnvironment env;
  return env;
}

// Before main, so before GLib reads and caches XDG_DATA_HOME.
[[maybe_unused]] const bool kEnvironmentReady = (environment(), true);

}  // namespace

// It stands outside the unnamed namespaces, so other test sources can link to it. The call goes
// through environment(), which creates the directory if nothing has done so yet.
const fs::path& private_data_home() { return environment().data_home; }

// Runs gio in a child process and collects the original path of each trashed item. An empty result
// can also mean that the child could not be started, but then the expectation has already marked
// the test as failed.
std::vector<std::string> gio_trash_orig_paths() {
  platform::RunOptions options;
  options.program = "dbus-run-session";
  options.args = {"--", "gio", "list", "-a", "trash::orig-path", "trash://"};
  options.env_set["XDG_DATA_HOME"] = private_data_home().string();
  // The child would otherwise inherit the dead bus address set for this process.
  options.env_unset = {"DBUS_SESSION_BUS_ADDRESS"};
  options.time_limit = std::chrono::seconds(60);
  auto out = platform::run(options);
  EXPECT_TRUE(out) << (out ? "" : out.error());
  // ASSERT macros need a function that returns void, so the failure is recorded with EXPECT and
  // the early return is written out.
  if (!out) return {};
  EXPECT_EQ(out->exit_code, 0) << "gio list trash:// failed (is gvfs installed?): " << out->stderr;
  std::vector<std::string> paths;
  std::string_view text = out->stdout;
  constexpr std::string_view kKey = "trash::orig-path=";
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Everything after the key up to the line end is the path, so spaces in it survive. A line
    // ending in "trash::orig-path=/tmp/a b.txt" yields "/tmp/a b.txt". This works because the
    // original path is the one attribute asked for.
    if (auto at = line.find(kKey); at != std::string_view::npos) paths.emplace_back(line.substr(at + kKey.size()));
    // A last line without a newline gives npos, and npos + 1 wraps to 0. Without this test substr
    // would return the same text again and the loop would not end.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return paths;
}

namespace {

bool listed(const std::vector<std::string>& paths, const fs::path& p) {
  return std::find(paths.begin(), paths.end(), p.string()) != paths.end();
}

TEST(Trash, RecycledItemsAreListedByTheDesktopTrash) {
  TempDir dir;
  write_file(dir / "note.txt", "hello");
  fs::create_directories(dir / "folder" / "inner");
  write_file(dir / "folder" / "inner" / "x.txt", "x");
  fs::create_symlink(dir / "note-target", dir / "dangling");

  for (const char* name : {"note.txt", "folder", "dangling"}) {
    auto done = fsx::delete_to_trash(fsx::Root::any(), (dir / name).string());
    ASSERT_TRUE(done) << name << ": " << done.error();
    // symlink_status looks at the link itself. A plain exists() follows it, so it would report the
    // dangling link as gone even if it were still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / name))) << name;
  }
  // The link itself went, not something it named.
  const auto paths = gio_trash_orig_paths();
  EXPECT_TRUE(listed(paths, dir / "note.txt"));
  EXPECT_TRUE(listed(paths, dir / "folder"));
  EXPECT_TRUE(listed(paths, dir / "dangling"));
  // The stored name equals the original one as long as no item of that name is already in the
  // shared trash, so another test that recycles a note.txt could upset this check.
  EXPECT_EQ(read_file(private_data_home() / "Trash" / "files" / "note.txt"), "hello");
}

TEST(Trash, FailuresCarryTheTrashPrefixAndTheDiskRootRule) {
  TempDir dir;
  auto missing = fsx::delete_to_trash(fsx::Root::any(), (dir / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Error during a `trash` operation: ")) << missing.error();
  // Relative and empty paths get the same refusal as the disk root itself.
  for (const char* path : {"/", "notes.txt", "", "."}) {
    auto refused = fsx::delete_to_trash(fsx::Root::any(), path);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error(), "不允许对磁盘根目录执行此操作") << path;
  }
}

// GIO reads ".." in the text itself, the system after the link before it:
// through a link to a deeper folder the two name different files. What goes
// to the trash is the file the system names, the one the root was checked on.
TEST(Trash, DotDotAfterALinkRecyclesTheFileTheSystemNames) {
  TempDir dir;
  fs::create_directories(dir / "root" / "deep" / "er");
  fs::create_directory_symlink(dir / "root" / "deep" / "er", dir / "root" / "jump");
  auto root = fsx::Root::folder(dir / "root");
  ASSERT_TRUE(root) << root.error();
  for (const fsx::Root& r : {*root, fsx::Root::any()}) {
    // Both files are written anew in each round because the round before moved one of them to the
    // trash.
    write_file(dir / "root" / "x.txt", "inside");
    write_file(dir / "x.txt", "outside");
    // The system follows jump to root/deep/er, and two steps up from there is root, so it names
    // root/x.txt. Reading the text alone, the two steps cancel "jump" and "root" and leave the
    // x.txt beside root. The different contents show which file went.
    auto done = fsx::delete_to_trash(r, (dir / "root" / "jump" / ".." / ".." / "x.txt").string());
    ASSERT_TRUE(done) << done.error();
    EXPECT_FALSE(fs::exists(dir / "root" / "x.txt"));
    EXPECT_EQ(read_file(dir / "x.txt"), "outside");
  }
  // A link written with a closing "/." is the link itself, never what it
  // points to; a root holds it to what it points to, here outside.
  fs::create_directories(dir / "away");
  write_file(dir / "away" / "kept.txt", "kept");
  fs::create_directory_symlink(dir / "away", dir / "root" / "out");
  const std::string dotted = (dir / "root" / "out" / ".").string();
  // The confined call has to come first: the unconfined one below removes the link, and after that
  // a refusal would prove nothing about the root.
  EXPECT_FALSE(fsx::delete_to_trash(*root, dotted));
  auto link = fsx::delete_to_trash(fsx::Root::any(), dotted);
  ASSERT_TRUE(link) << link.error();
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "root" / "out")));
  EXPECT_EQ(read_file(dir / "away" / "kept.txt"), "kept");
}

TEST(Trash, DeleteJobRepliesOnceWithTheRequestedPath) {
  TempDir dir;
  write_file(dir / "gone.txt", "1");
  std::vector<json::Json> replies;
  fsx::DeleteJob job;
  job.reply = [&](json::Json m) {
    replies.push_back(std::move(m));
    return true;
  };
  job.path = (dir / "gone.txt").string();
  fsx::run_delete(job);
  ASSERT_EQ(replies.size(), 1u);
  // The path is spliced into the expected JSON as it is, which holds while the temporary path has
  // no character that JSON escapes.
  EXPECT_EQ(json::dump_compact(replies[0]),
            R"({"type":"fsOk","op":"delete","path":")" + (dir / "gone.txt").string() + R"("})");
  EXPECT_TRUE(listed(gio_trash_orig_paths(), dir / "gone.txt"));

  // A connection that has gone refuses the reply; the job still ends.
  write_file(dir / "also.txt", "2");
  job.path = (dir / "also.txt").string();
  int offered = 0;
  job.reply = [&](json::Json) {
    ++offered;
    return false;
  };
  fsx::run_delete(job);
  // A refused reply is offered once and not tried again, and the deletion stands.
  EXPECT_EQ(offered, 1);
  EXPECT_FALSE(fs::exists(dir / "also.txt"));
}

// The destination already holds a folder named "d", so the moved one becomes "d (2)", and the
// existing folder is neither merged into nor replaced. The source must then appear in the trash,
// which a plain rename would not bring about.
TEST(Trash, MoveThatFallsBackToCopyingRecyclesTheSource) {
  TempDir dir;
  fs::create_directories(dir / "src" / "d");
  fs::create_directories(dir / "dest" / "d");
  write_file(dir / "src" / "d" / "a.txt", "A");
  write_file(dir / "dest" / "d" / "kept.txt", "K");
  auto moved = fsx::move_into(fsx::Root::any(), (dir / "src" / "d").string(), (dir / "dest").string());
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved, (dir / "dest" / "d (2)").string());
  EXPECT_EQ(read_file(dir / "dest" / "d (2)" / "a.txt"), "A");
  EXPECT_EQ(read_file(dir / "dest" / "d" / "kept.txt"), "K");
  EXPECT_FALSE(fs::exists(dir / "src" / "d"));
  EXPECT_TRUE(listed(gio_trash_orig_paths(), dir / "src" / "d"));
}

// A move to another file system copies; a tree it cannot copy whole (here a
// link inside) stays where it was instead of going to the trash.
TEST(Trash, CrossFileSystemMoveKeepsASourceItCouldNotCopyWhole) {
  std::error_code ec;
  if (!fs::is_directory("/dev/shm", ec) || ::access("/dev/shm", W_OK) != 0) GTEST_SKIP() << "no /dev/shm";
  struct stat a{}, b{};
  ::stat("/dev/shm", &a);
  ::stat(fs::temp_directory_path().c_str(), &b);
  // On the same device a rename could succeed, and the copying path that this test is about would
  // not run.
  if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm is on the same file system";
  std::string tmpl = "/dev/shm/kovra-fs-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path other = tmpl;

  TempDir dir;
  fs::create_directories(dir / "whole");
  write_file(dir / "whole" / "a.txt", "A");
  auto moved = fsx::move_into(fsx::Root::any(), (dir / "whole").string(), other.string());
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved, (other / "whole").string());
  EXPECT_EQ(read_file(other / "whole" / "a.txt"), "A");
  EXPECT_FALSE(fs::exists(dir / "whole"));

  fs::create_directories(dir / "partial");
  write_file(dir / "partial" / "a.txt", "A");
  // This link makes the tree one that cannot be copied whole. The move must then report failure
  // and leave both the link and a.txt in the source, with no trash entry for the folder.
  fs::create_symlink("a.txt", dir / "partial" / "link");
  auto refused = fsx::move_into(fsx::Root::any(), (dir / "partial").string(), other.string());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("源未删除"), std::string::npos) << refused.error();
  EXPECT_TRUE(fs::is_symlink(dir / "partial" / "link"));
  EXPECT_EQ(read_file(dir / "partial" / "a.txt"), "A");
  EXPECT_FALSE(listed(gio_trash_orig_paths(), dir / "partial"));
  // This directory lies outside TempDir, so it has to be removed by hand.
  fs::remove_all(other, ec);
}

}  // namespace
}  // namespace kovra::test
