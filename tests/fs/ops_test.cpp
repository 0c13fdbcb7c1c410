// The file operations on real files: free names, copy and move, create,
// rename, the checked write, and confinement to a root folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "fsx/jobs.hpp"
#include "fsx/ops.hpp"
#include "fsx/paths.hpp"
#include "fsx/zip.hpp"
#include "support/temp_dir.hpp"

namespace kovra::test {
namespace {

namespace fs = std::filesystem;
using fsx::Root;

// Sets no limit on where paths may lie, for the tests that are about the operations themselves.
const Root kAny = Root::any();

TEST(FsxPaths, DiskRootRuleAndComponents) {
  struct Case {
    const char* path;
    bool refused;
  };
  // The rule refuses more than "/": an empty path, dots alone and a bare name such as "notes.txt"
  // fail too, since none of them names an entry inside a stated folder. "./a" does and passes.
  for (const Case& c : std::vector<Case>{{"/", true},
                                         {"", true},
                                         {"notes.txt", true},
                                         {".", true},
                                         {"..", true},
                                         {"//", true},
                                         {"/a", false},
                                         {"/a/b/", false},
                                         {"a/b", false},
                                         {"./a", false}}) {
    EXPECT_EQ(!fsx::check_not_disk_root(c.path), c.refused) << c.path;
  }
  // Closing slashes and a closing "." are skipped, but ".." has no name of its own, so callers
  // must handle an empty result.
  EXPECT_EQ(fsx::last_name("/a/b/"), "b");
  EXPECT_EQ(fsx::last_name("/a/."), "a");
  EXPECT_EQ(fsx::last_name("/a/.."), std::nullopt);
  // The comparison goes by whole components: a folder lies within itself, a closing slash makes no
  // difference, and "/ab" is not in "/a" in spite of the shared prefix.
  EXPECT_TRUE(fsx::lies_within(std::string_view("/a/b"), std::string_view("/a")));
  EXPECT_TRUE(fsx::lies_within(std::string_view("/a"), std::string_view("/a/")));
  EXPECT_FALSE(fsx::lies_within(std::string_view("/ab"), std::string_view("/a")));
}

TEST(FsxNames, FreeTargetNames) {
  TempDir dir;
  struct Case {
    std::vector<const char*> existing;
    const char* name;
    const char* expected;
  };
  // The number goes before the last extension, so "archive.tar.gz" becomes "archive.tar (2).gz". A
  // leading dot does not start an extension, which leaves ".gitignore" whole. Folders follow the
  // same rule as files: "v1.2" becomes "v1 (2).2". In the list of existing names, a closing slash
  // asks for a folder.
  for (const Case& c : std::vector<Case>{
           {{}, "report.pdf", "report.pdf"},
           {{"report.pdf"}, "report.pdf", "report (2).pdf"},
           {{"report.pdf", "report (2).pdf"}, "report.pdf", "report (3).pdf"},
           {{"archive.tar.gz"}, "archive.tar.gz", "archive.tar (2).gz"},
           {{".gitignore"}, ".gitignore", ".gitignore (2)"},
           {{"README"}, "README", "README (2)"},
           {{"v1.2/"}, "v1.2", "v1 (2).2"},
       }) {
    // A fresh folder for each row keeps the names of one case from counting as taken in the next.
    TempDir d;
    for (const char* e : c.existing) {
      std::string name = e;
      if (name.ends_with('/'))
        fs::create_directories(d / name);
      else
        write_file(d / name, "");
    }
    EXPECT_EQ(fsx::unique_target_name(d.path(), c.name), d / c.expected) << c.name;
  }
  // All of (2) to (999) taken: stem, "-", milliseconds since 1970, extension.
  write_file(dir / "x.txt", "");
  // With "x.txt" and the numbers 2 to 999 in place, the numbered names have run out and the
  // time-based name has to be used.
  for (int n = 2; n <= 999; ++n) write_file(dir / ("x (" + std::to_string(n) + ").txt"), "");
  const std::string last = fsx::unique_target_name(dir.path(), "x.txt").filename().string();
  ASSERT_TRUE(last.starts_with("x-") && last.ends_with(".txt")) << last;
  // Cutting 2 characters for "x-" and 4 for ".txt" leaves the digits. The bound tells milliseconds
  // from seconds, which would be a thousand times smaller.
  EXPECT_GT(std::stoll(last.substr(2, last.size() - 6)), 1'600'000'000'000LL);
}

// A temporary folder for each test, with p turning a relative path into the absolute text that the
// operations take.
class FsxTree : public ::testing::Test {
 protected:
  std::string p(const fs::path& rel) const { return (dir / rel).string(); }
  TempDir dir;
};

TEST_F(FsxTree, CopyNamesAndRefusals) {
  fs::create_directories(dir / "d");
  write_file(dir / "d" / "x.txt", "X");
  fs::create_directories(dir / "a" / "b");
  fs::create_directories(dir / "ab");

  struct Case {
    std::string src, dest, expected;  // expected: "=path" or the failure text
  };
  // The rows run in order on one tree: the first copy takes "x (2).txt", so the same request then
  // gets "x (3).txt". "ab" shares a prefix with "a" but is not inside it. A destination that is a
  // file is reported like a missing folder, and a bare source name is refused by the disk root
  // rule.
  for (const Case& c : std::vector<Case>{
           {p("d/x.txt"), p("d"), "=" + p("d/x (2).txt")},
           {p("d/x.txt"), p("d"), "=" + p("d/x (3).txt")},
           {p("a"), p("a/b"), "不能复制到自身内部"},
           {p("a"), p("a"), "不能复制到自身内部"},
           {p("a"), p("ab"), "=" + p("ab/a")},
           {p("missing"), p("d"), "源不存在: " + p("missing")},
           {p("d/x.txt"), p("nowhere"), "目标目录不存在: " + p("nowhere")},
           {p("d/x.txt"), p("d/x.txt"), "目标目录不存在: " + p("d/x.txt")},
           {"x.txt", p("d"), "不允许对磁盘根目录执行此操作"},
           {"/", p("d"), "不允许对磁盘根目录执行此操作"},
       }) {
    auto r = fsx::copy_into(kAny, c.src, c.dest);
    const std::string got = r ? "=" + *r : r.error();
    EXPECT_EQ(got, c.expected) << c.src << " -> " << c.dest;
  }
  EXPECT_EQ(read_file(dir / "d" / "x (2).txt"), "X");
  // The destination has to be a separate folder here. In the test's own folder the check for
  // copying into itself would answer first, as the last call shows, and the missing name would not
  // be reached.
  TempDir other;
  auto nameless = fsx::copy_into(kAny, p("d/.."), other.path().string());
  ASSERT_FALSE(nameless);
  EXPECT_EQ(nameless.error(), "无法获取名称");
  // "d/.." is the test folder itself, which holds "ab".
  auto itself = fsx::copy_into(kAny, p("d/.."), p("ab"));
  ASSERT_FALSE(itself);
  EXPECT_EQ(itself.error(), "不能复制到自身内部");
}

TEST_F(FsxTree, CopyOfAFolderSkipsLinksKeepsModesAndRefusesALinkSource) {
  fs::create_directories(dir / "src" / "deep" / "er");
  write_file(dir / "src" / "a.txt", "A");
  write_file(dir / "src" / "deep" / "er" / "b.sh", "B");
  ::chmod((dir / "src" / "deep" / "er" / "b.sh").c_str(), 0750);
  // The link and the FIFO below must not stop the copy of the folder: it succeeds without them.
  fs::create_symlink(dir / "src" / "a.txt", dir / "src" / "link");
  ::mkfifo((dir / "src" / "fifo").c_str(), 0600);
  fs::create_directories(dir / "out");

  auto r = fsx::copy_into(kAny, p("src"), p("out"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, p("out/src"));
  EXPECT_EQ(read_file(dir / "out" / "src" / "a.txt"), "A");
  EXPECT_EQ(read_file(dir / "out" / "src" / "deep" / "er" / "b.sh"), "B");
  // The mode 0750 differs from what a new file would normally get, so it shows that permissions
  // are carried over.
  EXPECT_EQ(fs::status(dir / "out" / "src" / "deep" / "er" / "b.sh").permissions() & fs::perms::mask,
            fs::perms(0750));
  // symlink_status looks at the entry itself, so a link that had been copied would be noticed even
  // if it led nowhere.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "out" / "src" / "link")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "out" / "src" / "fifo")));

  // Named directly as the source, a link is an error, whereas inside a folder it is passed over.
  auto link = fsx::copy_into(kAny, p("src/link"), p("out"));
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error(), "不支持复制符号链接");
  // A FIFO source is refused at once rather than read forever.
  auto fifo = fsx::copy_into(kAny, p("src/fifo"), p("out"));
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), "不是普通文件");
}

// A destination that reaches into the source through a link (or "..") is
// inside it too: the copy would otherwise walk into its own output.
TEST_F(FsxTree, CopyAndMoveIntoThemselvesThroughALinkAreRefused) {
  fs::create_directories(dir / "a" / "b");
  write_file(dir / "a" / "f.txt", "F");
  // "via" lies beside "a" by its text but leads into it, so comparing the paths as written would
  // not be enough.
  fs::create_directory_symlink(dir / "a" / "b", dir / "via");
  auto copy = fsx::copy_into(kAny, p("a"), p("via"));
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error(), "不能复制到自身内部");
  auto dotted = fsx::copy_into(kAny, p("a"), p("ab/../a/b"));
  ASSERT_FALSE(dotted);
  auto move = fsx::move_into(kAny, p("a"), p("via"));
  ASSERT_FALSE(move);
  EXPECT_EQ(move.error(), "不能移动到自身内部");
  // The refusals must come before anything is created in the destination.
  EXPECT_TRUE(fs::is_empty(dir / "a" / "b"));
}

TEST_F(FsxTree, MoveNames) {
  fs::create_directories(dir / "d");
  fs::create_directories(dir / "e");
  write_file(dir / "d" / "m.txt", "M");
  write_file(dir / "d" / "n.txt", "N");
  write_file(dir / "e" / "n.txt", "old");

  auto plain = fsx::move_into(kAny, p("d/m.txt"), p("e"));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(*plain, p("e/m.txt"));
  EXPECT_FALSE(fs::exists(dir / "d" / "m.txt"));

  // A name already there stays untouched; the moved item takes the next free name.
  auto taken = fsx::move_into(kAny, p("d/n.txt"), p("e"));
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(*taken, p("e/n (2).txt"));
  EXPECT_EQ(read_file(dir / "e" / "n.txt"), "old");
  EXPECT_EQ(read_file(dir / "e" / "n (2).txt"), "N");
  EXPECT_FALSE(fs::exists(dir / "d" / "n.txt"));

  // Move applies the same checks as copy, with its own wording for a move into itself.
  for (auto [src, dest, text] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {p("e"), p("e"), "不能移动到自身内部"},
           {p("missing"), p("e"), "源不存在: " + p("missing")},
           {p("e/m.txt"), p("none"), "目标目录不存在: " + p("none")},
           {"n.txt", p("e"), "不允许对磁盘根目录执行此操作"},
       }) {
    auto r = fsx::move_into(kAny, src, dest);
    ASSERT_FALSE(r) << src;
    EXPECT_EQ(r.error(), text);
  }
}

// A move that has to copy a tree it cannot copy whole keeps the source.
TEST_F(FsxTree, MoveByCopyWithALinkInsideKeepsTheSource) {
  fs::create_directories(dir / "s" / "t");
  // "dest/t" exists already, so the result goes to "t (2)", and here that is done by copying.
  fs::create_directories(dir / "dest" / "t");
  write_file(dir / "s" / "t" / "a.txt", "A");
  fs::create_symlink("a.txt", dir / "s" / "t" / "link");
  auto r = fsx::move_into(kAny, p("s/t"), p("dest"));
  ASSERT_FALSE(r);
  // The message says where the copy is and counts what was left out. Both trees exist afterwards:
  // deleting the source would have lost the link.
  EXPECT_EQ(r.error(),
            "已复制到 " + p("dest/t (2)") + "，但有 1 项无法复制（符号链接或特殊文件），源未删除");
  EXPECT_TRUE(fs::is_symlink(dir / "s" / "t" / "link"));
  EXPECT_EQ(read_file(dir / "dest" / "t (2)" / "a.txt"), "A");
}

TEST_F(FsxTree, CreateIsExclusiveAndMakesAncestors) {
  // Neither "n" nor "m" exists yet; missing parent folders are made on the way.
  ASSERT_TRUE(fsx::create_entry(kAny, p("n/m/f.txt"), false));
  EXPECT_TRUE(fs::is_regular_file(dir / "n" / "m" / "f.txt"));
  EXPECT_EQ(fs::file_size(dir / "n" / "m" / "f.txt"), 0u);
  ASSERT_TRUE(fsx::create_entry(kAny, p("x/y/z"), true));
  EXPECT_TRUE(fs::is_directory(dir / "x" / "y" / "z"));

  fs::create_symlink(dir / "elsewhere.txt", dir / "dangling");
  // A taken name is refused whatever its kind and whatever is being created. The dangling link
  // counts as taken as well, although following it finds nothing.
  for (auto [path, is_dir] : std::vector<std::pair<std::string, bool>>{
           {p("n/m/f.txt"), false}, {p("n/m/f.txt"), true}, {p("x/y/z"), false}, {p("dangling"), false}}) {
    auto r = fsx::create_entry(kAny, path, is_dir);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error(), "同名文件或文件夹已存在") << path;
  }
  // O_EXCL never writes through the link.
  EXPECT_FALSE(fs::exists(dir / "elsewhere.txt"));

  // Two racing creates of one name: exactly one wins.
  for (int round = 0; round < 20; ++round) {
    // Checking for the name first and creating it afterwards would let two threads through.
    // Exclusive creation makes the check and the creation one step, so the winner count is 1 in
    // each of the 20 rounds.
    const std::string target = p("race-" + std::to_string(round));
    std::atomic<int> wins = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        if (fsx::create_entry(kAny, target, false)) ++wins;
      });
    // The count is read after all four threads have ended.
    for (auto& t : threads) t.join();
    EXPECT_EQ(wins.load(), 1);
  }
}

TEST_F(FsxTree, RenameTable) {
  write_file(dir / "a.txt", "A");
  write_file(dir / "other.txt", "O");
  struct Case {
    std::string path, new_name, expected;
  };
  // The rows depend on their order: "a.txt" becomes "b.txt", which the last row renames to
  // "A.txt". Blanks around a new name are trimmed, and the wide space U+3000 counts as blank, so a
  // name made of it is empty. An existing target is not replaced.
  for (const Case& c : std::vector<Case>{
           {p("a.txt"), "a:b", "名称不合法"},
           {p("a.txt"), "a/b", "名称不合法"},
           {p("a.txt"), "a\\b", "名称不合法"},
           {p("a.txt"), "   ", "名称不合法"},
           {p("a.txt"), "\u3000", "名称不合法"},
           {p("a.txt"), "other.txt", "目标名称已存在"},
           {"a.txt", "b.txt", "不允许对磁盘根目录执行此操作"},
           {p("missing"), "z", "No such file or directory (os error 2)"},
           {p("a.txt"), "  b.txt ", "=" + p("b.txt")},
           {p("b.txt"), "A.txt", "=" + p("A.txt")},  // letter case counts here
       }) {
    auto r = fsx::rename_entry(kAny, c.path, c.new_name);
    EXPECT_EQ(r ? "=" + *r : r.error(), c.expected) << c.path << " -> '" << c.new_name << "'";
  }
  // The text shows that the file kept its content through both renames and that the taken name was
  // left alone.
  EXPECT_EQ(read_file(dir / "A.txt"), "A");
  EXPECT_EQ(read_file(dir / "other.txt"), "O");
}

TEST_F(FsxTree, CheckedWriteTable) {
  const std::string file = p("t.txt");
  auto first = fsx::write_text_checked(kAny, file, "one", 12345);  // missing file: no conflict
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(read_file(file), "one");
  // The returned time is that of the file as written, so a caller can pass it as the expected time
  // of its next write.
  EXPECT_EQ(*first, fsx::mtime_ms(file));

  // The times must be equal: an expected time newer than the file's is a conflict too, not just an
  // older one.
  auto stale = fsx::write_text_checked(kAny, file, "two", *first + 1);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "conflict");
  EXPECT_EQ(read_file(file), "one");

  // Line endings are written as given, so the CR stays.
  auto current = fsx::write_text_checked(kAny, file, "two\r\n", *first);
  ASSERT_TRUE(current) << current.error();
  EXPECT_EQ(read_file(file), "two\r\n");
  // Zero forces the write without comparing times.
  auto unchecked = fsx::write_text_checked(kAny, file, "三", 0);
  ASSERT_TRUE(unchecked);
  EXPECT_EQ(read_file(file), "三");

  // Unlike create_entry, a write does not make missing folders.
  auto no_folder = fsx::write_text_checked(kAny, p("none/t.txt"), "x", 0);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(), "No such file or directory (os error 2)");
  auto folder = fsx::write_text_checked(kAny, dir.path().string(), "x", 0);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Is a directory (os error 21)");

  // A file that is not UTF-8 (GBK "中文") is not written over, forced or not.
  write_file(p("gbk.txt"), "\xD6\xD0\xCE\xC4\r\n");
  // The first value is the file's true time, so the conflict check passes and the refusal comes
  // from the encoding check. The second shows that forcing the write does not skip that check. The
  // text sent is what a lossy decoding would look like, and saving it would destroy the original
  // bytes.
  for (uint64_t expected : {fsx::mtime_ms(p("gbk.txt")), uint64_t{0}}) {
    auto legacy = fsx::write_text_checked(kAny, p("gbk.txt"), "\uFFFD\uFFFD\r\n", expected);
    ASSERT_FALSE(legacy);
    EXPECT_EQ(legacy.error(), fsx::kNotUtf8);
    EXPECT_EQ(read_file(p("gbk.txt")), "\xD6\xD0\xCE\xC4\r\n");
  }
  // Removed so that the count at the end of the test covers just the text file and its link.
  fs::remove(p("gbk.txt"));

  // Modes are kept; a link is written through, not replaced.
  ::chmod(file.c_str(), 0640);
  // Replacing a file by renaming a new one over its name would turn this link into a regular file,
  // so the write has to go to what the link points to.
  fs::create_symlink(file, dir / "alias");
  ASSERT_TRUE(fsx::write_text_checked(kAny, p("alias"), "via link", 0));
  EXPECT_TRUE(fs::is_symlink(dir / "alias"));
  EXPECT_EQ(read_file(file), "via link");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::mask, fs::perms(0640));
  // No temporary file is left beside it.
  int entries = 0;
  // Two entries are expected, t.txt and alias. A hidden leftover adds 100 and any other adds 1, so
  // either one breaks the count.
  for (auto& e : fs::directory_iterator(dir.path())) entries += e.path().filename().string().starts_with(".") ? 100 : 1;
  EXPECT_EQ(entries, 2);
}

// As a user who is not root: a file its owner made read-only is refused with
// the system's text and keeps its bytes; a writable one in the same folder is
// written and keeps its mode.
TEST_F(FsxTree, CheckedWriteRefusesAReadOnlyFile) {
  ::chmod(dir.path().c_str(), 0777);
  struct Case {
    std::string name;
    mode_t mode;
    int expected;  // 0 written, 1 refused with EACCES
  };
  // The folder is open to everyone, so the file's own mode is what decides between the two rows.
  for (const Case& c : std::vector<Case>{{"locked.txt", 0444, 1}, {"open.txt", 0666, 0}}) {
    const std::string file = p(c.name);
    write_file(file, "kept");
    ::chmod(file.c_str(), c.mode);
    // The result is a small number so that it can also travel as a process exit status; 2 stands
    // for a failure with some other text.
    auto attempt = [&] {
      auto r = fsx::write_text_checked(kAny, file, "new", 0);
      if (r) return 0;
      return r.error() == "Permission denied (os error 13)" ? 1 : 2;
    };
    int got = -1;
    // Root is not held back by permission bits, so under root the attempt has to run as another
    // user. Other users can try it directly.
    if (::geteuid() != 0) {
      got = attempt();
    } else {
      // The user id is changed in a child process, because the test process could not become root
      // again afterwards.
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // The group is changed first: once the user id is given up, the right to change the group
        // is gone. The status 3 matches neither expected value, so a failure here fails the test.
        // Leaving by _exit keeps the child from running the cleanup that belongs to the parent.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        ::_exit(attempt());
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status));
      // Read after WIFEXITED has confirmed a normal exit, as the status has no meaning otherwise.
      got = WEXITSTATUS(status);
    }
    EXPECT_EQ(got, c.expected) << c.name;
    EXPECT_EQ(read_file(file), c.expected == 0 ? "new" : "kept") << c.name;
    // The mode is compared for the refused file as well, since an attempt must not loosen it on
    // the way.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::mask, fs::perms(c.mode)) << c.name;
  }
}

// Writers that all hold the same time: exactly one writes, the others get
// "conflict", and the file holds the winner's whole text.
TEST_F(FsxTree, CheckedWritesCannotRace) {
  const std::string file = p("shared.txt");
  for (int round = 0; round < 10; ++round) {
    // The expected time 0 resets the file whatever the round before left in it, and the time it
    // returns is what the six writers share.
    auto base = fsx::write_text_checked(kAny, file, "base", 0);
    ASSERT_TRUE(base);
    // File times move in clock ticks of a few ms: writes within one tick share a time.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    std::atomic<int> ok = 0, conflicts = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
      threads.emplace_back([&, t] {
        // Each writer uses its own letter, 1000 times: thread 2 writes "c". A mixture of two
        // writes would therefore show up in the text.
        auto r = fsx::write_text_checked(kAny, file, std::string(1000, char('a' + t)), *base);
        if (r)
          ++ok;
        else if (r.error() == "conflict")
          ++conflicts;
      });
    for (auto& t : threads) t.join();
    // The time check and the write have to act as one step. If they did not, two writers could
    // both find the old time and both succeed.
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(conflicts.load(), 5);
    const std::string text = read_file(file);
    ASSERT_EQ(text.size(), 1000u);
    // Built from the first letter found, as any of the writers may have won.
    EXPECT_EQ(text, std::string(1000, text[0]));
  }
}

TEST_F(FsxTree, EveryOperationStaysInsideItsRoot) {
  fs::create_directories(dir / "root" / "in");
  fs::create_directories(dir / "outside");
  write_file(dir / "root" / "in" / "f.txt", "F");
  write_file(dir / "outside" / "secret.txt", "S");
  // The link sits inside the root but leads out of it, so its text alone looks acceptable.
  fs::create_directory_symlink(dir / "outside", dir / "root" / "escape");
  auto root = Root::folder(dir / "root");
  ASSERT_TRUE(root) << root.error();

  // The prefix is tested so that a failure for another reason, such as a missing file, does not
  // pass as a refusal. The parameter is generic because the operations return different result
  // types.
  auto refused = [](const auto& r) { return !r && r.error().starts_with("路径超出允许的目录: "); };
  // The paths escape in three ways: plainly outside, through the link, and by "..". For copy and
  // move, the source and the destination are checked separately.
  EXPECT_TRUE(refused(fsx::create_entry(*root, p("outside/new.txt"), false)));
  EXPECT_TRUE(refused(fsx::create_entry(*root, p("root/escape/new.txt"), false)));
  EXPECT_TRUE(refused(fsx::write_text_checked(*root, p("root/escape/secret.txt"), "x", 0)));
  EXPECT_TRUE(refused(fsx::write_text_checked(*root, p("root/../outside/secret.txt"), "x", 0)));
  EXPECT_TRUE(refused(fsx::rename_entry(*root, p("outside/secret.txt"), "s2.txt")));
  EXPECT_TRUE(refused(fsx::copy_into(*root, p("outside/secret.txt"), p("root/in"))));
  EXPECT_TRUE(refused(fsx::copy_into(*root, p("root/in/f.txt"), p("root/escape"))));
  EXPECT_TRUE(refused(fsx::move_into(*root, p("root/in/f.txt"), p("outside"))));
  EXPECT_TRUE(refused(fsx::delete_to_trash(*root, p("outside/secret.txt"))));
  EXPECT_EQ(read_file(dir / "outside" / "secret.txt"), "S");
  EXPECT_FALSE(fs::exists(dir / "outside" / "new.txt"));

  // Inside: allowed, also for a link entry that points out (the entry itself is inside).
  EXPECT_TRUE(fsx::create_entry(*root, p("root/in/new/g.txt"), false));
  // Renaming changes the link's own entry and not what it points to, so the place of the entry
  // decides.
  auto renamed = fsx::rename_entry(*root, p("root/escape"), "escape2");
  EXPECT_TRUE(renamed) << renamed.error();
  auto copied = fsx::copy_into(*root, p("root/in/f.txt"), p("root"));
  EXPECT_TRUE(copied) << copied.error();

  // The system calls end a path at its first NUL, so without a check this request would create "a"
  // and report success for a longer name.
  auto nul = fsx::create_entry(Root::any(), std::string(p("root/in/a")) + std::string(1, '\0') + "b", false);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error(), "Invalid argument (os error 22)");
}

// "link/" and "link/." name what the link points to, as the system reads them:
// through a link that points out they are outside, for every operation.
TEST_F(FsxTree, ALinkWithAClosingSlashIsWhatItPointsTo) {
  fs::create_directories(dir / "root" / "in");
  fs::create_directories(dir / "outside");
  write_file(dir / "outside" / "secret.txt", "S");
  fs::create_directory_symlink(dir / "outside", dir / "root" / "escape");
  auto root = Root::folder(dir / "root");
  ASSERT_TRUE(root) << root.error();
  // The same link without the closing part is accepted as an entry in the test above. These three
  // spellings make it stand for the folder behind it, and kEntry has to see that too.
  for (const std::string& src : {p("root/escape/"), p("root/escape/."), p("root/escape//./")}) {
    EXPECT_FALSE(root->check(src, Root::Follow::kEntry)) << src;
    auto copied = fsx::copy_into(*root, src, p("root/in"));
    EXPECT_FALSE(copied) << src;
    auto moved = fsx::move_into(*root, src, p("root/in"));
    EXPECT_FALSE(moved) << src;
    auto zipped = fsx::zip_paths(*root, {src}, p("root/in/out.zip"));
    EXPECT_FALSE(zipped) << src;
  }
  // Being refused is not enough: no partial copy and no started archive may be left behind.
  EXPECT_TRUE(fs::is_empty(dir / "root" / "in"));
  EXPECT_EQ(read_file(dir / "outside" / "secret.txt"), "S");
  // A folder of the root itself, written the same way, is still inside.
  EXPECT_TRUE(root->check(p("root/in/"), Root::Follow::kEntry));
  EXPECT_TRUE(root->check(p("root/in/."), Root::Follow::kEntry));
  // The folder "new" does not exist, so a closing slash must not make the check depend on finding
  // the path.
  EXPECT_TRUE(root->check(p("root/in/new/"), Root::Follow::kEntry));
}

// A job whose paths lie in two projects is held to both of them.
TEST_F(FsxTree, ARootOfSeveralFoldersHoldsEachPathToThem) {
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  fs::create_directories(dir / "outside");
  write_file(dir / "a" / "f.txt", "F");
  write_file(dir / "outside" / "secret.txt", "S");
  fs::create_directory_symlink(dir / "outside", dir / "b" / "escape");
  auto a = Root::folder(dir / "a"), b = Root::folder(dir / "b");
  ASSERT_TRUE(a && b);
  // A path passes if it lies in one of the folders; it need not lie in both.
  const Root both = Root::any_of({*a, *b});
  // With several folders there is no single path to report, so callers must expect none. A list of
  // one folder behaves like that folder, as the last line checks.
  EXPECT_FALSE(both.path());
  EXPECT_TRUE(both.check(p("a/f.txt"), Root::Follow::kTarget));
  EXPECT_TRUE(both.check(p("b/new"), Root::Follow::kTarget));
  EXPECT_FALSE(both.check(p("outside/secret.txt"), Root::Follow::kTarget));
  // The same link gives both answers: kTarget follows it out of the folder and fails, while kEntry
  // judges the place of the link itself and passes.
  EXPECT_FALSE(both.check(p("b/escape"), Root::Follow::kTarget));
  EXPECT_TRUE(both.check(p("b/escape"), Root::Follow::kEntry));
  // Source and destination may lie in different folders of the set, as in a copy between two
  // projects.
  auto copied = fsx::copy_into(both, p("a/f.txt"), p("b"));
  EXPECT_TRUE(copied) << copied.error();
  EXPECT_FALSE(fsx::copy_into(both, p("a/f.txt"), p("b/escape")));
  EXPECT_FALSE(fs::exists(dir / "outside" / "f.txt"));
  EXPECT_EQ(Root::any_of({*a}).path(), a->path());
}

TEST(FsxReply, MessagesOfTheJobs) {
  // The raw string below needs a delimiter of its own, because the text contains a closing
  // parenthesis followed by a quote, which would end a plain one.
  EXPECT_EQ(json::dump_compact(fsx::reply_result("copy", Result<std::string>("/a/b (2)"))),
            R"j({"type":"fsOk","op":"copy","path":"/a/b (2)"})j");
  EXPECT_EQ(json::dump_compact(fsx::reply_result("move", fail("源不存在: /x"))),
            R"({"type":"fsError","op":"move","message":"源不存在: /x"})");

  TempDir dir;
  write_file(dir / "c.txt", "C");
  std::vector<json::Json> replies;
  fsx::TransferJob job;
  // The callback gets each finished message. It writes to the vector without a lock, which works
  // because the jobs run one after the other.
  job.reply = [&](json::Json m) {
    replies.push_back(std::move(m));
    return true;
  };
  job.src = (dir / "c.txt").string();
  job.destDir = dir.path().string();
  // The thread gets its own copy of the job, and joining at once fixes the order of the replies:
  // the copy first, then the move.
  std::thread(fsx::run_copy, job).join();
  job.src = (dir / "missing").string();
  std::thread(fsx::run_move, job).join();
  ASSERT_EQ(replies.size(), 2u);
  // Copying a file into its own folder takes the next free name, as the direct call does.
  EXPECT_EQ(replies[0]["path"], (dir / "c (2).txt").string());
  EXPECT_EQ(replies[1]["message"], "源不存在: " + (dir / "missing").string());
}

}  // namespace
}  // namespace kovra::test
