/*
 * Checks the whole-tree listing, the single-folder listing, relative paths, watch filtering and
 * ignore patterns. The broadest test takes git as its oracle: it builds a pseudo-random tree and
 * compares list_all_files with git ls-files for the same folder. The fixture turns both answers
 * into vectors of relative paths but sorts only git's, so an equal result also proves the order
 * list_all_files returns. The tests on the fixture write real files below its temporary folder;
 * the three plain tests at the end are tables that create no files.
 */
#include "git/file_listing.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <thread>

#include "git/ignore.hpp"
#include "git_repo.hpp"

namespace kovra::git {
namespace {

namespace fs = std::filesystem;
using test::write_file;

class FileListing : public test::GitTest {
 protected:
  // git's own answer for the same tree, less the hidden entries the listing skips.
  std::vector<std::string> git_ls_files(const Path& dir) {
    // -c gives tracked and -o untracked files, and --exclude-standard applies .gitignore,
    // info/exclude and the global excludes file to the latter. -z ends each path with NUL and
    // turns quoting off, so 中文.md arrives as raw bytes. Run with -C dir, git prints paths relative
    // to dir and only those below it.
    std::string out = git(dir, {"ls-files", "-co", "--exclude-standard", "-z"});
    std::vector<std::string> paths;
    std::string_view rest = out;
    while (!rest.empty()) {
      auto nul = rest.find('\0');
      std::string path(rest.substr(0, nul));
      // When no NUL is left, nul is npos and the whole remainder goes. Plain nul + 1 would wrap to
      // 0 there, remove nothing and loop forever.
      rest.remove_prefix(nul == std::string_view::npos ? rest.size() : nul + 1);
      // A dot at the start of any component hides the path: the first test catches .gitignore, the
      // second docs/a/.gitignore.
      bool hidden = path.starts_with('.') || path.find("/.") != std::string::npos;
      if (!hidden) paths.push_back(std::move(path));
    }
    // git prints untracked and tracked files as separate groups, so the merged list has to be put
    // into byte order.
    std::sort(paths.begin(), paths.end());
    return paths;
  }
  // EXPECT_TRUE does not end the test, so a failed listing prints its error and goes on as an
  // empty list.
  std::vector<std::string> listed(const Path& dir) {
    auto r = list_all_files(dir.string());
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : std::vector<std::string>{};
  }
};

TEST_F(FileListing, MatchesGitLsFilesOnAGeneratedTree) {
  auto repo = init_repo(tmp / "r");
  // Covers negation, a folder-only rule, an anchored rule, ** in the middle, ?, a class, an
  // escaped # and unescaped trailing spaces, which git drops. For example a?c.txt takes abc.txt
  // and aXc.txt but not ac.txt, and [bc]1.dat takes b1.dat but not d1.dat.
  write_file(repo / ".gitignore",
             "# comment\n*.log\n!keep.log\nbuild/\n/root_only.txt\ndocs/**/*.tmp\na?c.txt\n[bc]1.dat\n"
             "node_modules\n\\#hash.txt\ntrailing.txt   \nsrc/deep/**\n*.[oa]\n");
  // A deeper ignore file outranks the one above it: src/x.log is no longer ignored although the
  // top file has *.log. /local.txt is anchored to src, not to the repository.
  write_file(repo / "src" / ".gitignore", "!*.log\ngen/\n/local.txt\n");
  write_file(repo / "docs" / "a" / ".gitignore", "!*.tmp\n");
  write_file(repo / ".git" / "info" / "exclude", "excluded_by_info.txt\n");
  write_file(home_dir() / "global-ignore", "*.bak\n");
  git(repo, {"config", "--global", "core.excludesFile", (home_dir() / "global-ignore").string()});

  // The empty string is the repository root. lib/build shows that build/ applies at any depth,
  // other/src that the rules in src/.gitignore stay within the top src.
  const std::vector<std::string> dirs = {"",         "src",    "src/gen", "src/deep/x", "src/more",         "docs",
                                         "docs/a/b", "docs/a", "build",   "lib/build",  "node_modules/pkg", "other",
                                         "other/src"};
  const std::vector<std::string> names = {"a.txt",
                                          "x.log",
                                          "keep.log",
                                          "y.tmp",
                                          "abc.txt",
                                          "aXc.txt",
                                          "ac.txt",
                                          "b1.dat",
                                          "d1.dat",
                                          "root_only.txt",
                                          "#hash.txt",
                                          "trailing.txt",
                                          "local.txt",
                                          "z.o",
                                          "z.c",
                                          "file with space.txt",
                                          "中文.md",
                                          "n.bak",
                                          "excluded_by_info.txt",
                                          "[x].txt"};
  // The fixed seed gives the same tree on every run. Taking rng() % 10 directly keeps it the same
  // across standard libraries too, which a distribution object would not. Roughly six names in ten
  // are written before the commit and three in ten, with a new- prefix, after it.
  std::mt19937 rng(7);
  for (const auto& d : dirs) {
    fs::create_directories(repo / d);
    for (const auto& n : names)
      if (rng() % 10 < 6) write_file(repo / d / n, d + "/" + n + "\n");
  }
  // Written regardless of the generator, so the anchored rule always has a file to drop here and
  // one to leave alone in other.
  write_file(repo / "root_only.txt", "r");
  write_file(repo / "other" / "root_only.txt", "kept: anchored to the top only");
  // The target is resolved from src, so the link leads to docs. git treats a link as one entry, so
  // the listing must show src/link-to-docs and not go into it.
  fs::create_directory_symlink("../docs", repo / "src" / "link-to-docs");
  commit_all(repo, "part of the tree");
  // More files after the commit: untracked ones.
  for (const auto& d : dirs)
    for (const auto& n : names)
      if (rng() % 10 < 3) write_file(repo / d / ("new-" + n), "u\n");

  EXPECT_EQ(listed(repo), git_ls_files(repo));
  // Starting below the root, the listing still has to apply the rules found above the folder,
  // while its paths become relative to the folder.
  EXPECT_EQ(listed(repo / "src"), git_ls_files(repo / "src"));
  EXPECT_EQ(listed(repo / "other"), git_ls_files(repo / "other"));
  // Two empty lists would compare equal above; this rules that out.
  EXPECT_GT(listed(repo).size(), 50u);
}

TEST_F(FileListing, HiddenEntriesAndLinks) {
  fs::path p = tmp / ".hidden" / "node_modules" / "dist" / "proj";  // where it lives does not count
  write_file(p / "src" / "main.rs", "fn main(){}");
  write_file(p / ".env", "SECRET=1");
  write_file(p / ".vscode" / "settings.json", "{}");
  write_file(p / "sub" / ".hidden-file", "x");
  fs::create_directories(p / "real");
  write_file(p / "real" / "inside.txt", "x");
  fs::create_directory_symlink(p / "real", p / "link-dir");
  fs::create_symlink(p / "missing", p / "dangling");
  // Links are listed by their own name, whether the target is a folder or does not exist.
  // Following link-dir would add link-dir/inside.txt. Folders are not entries themselves, so sub,
  // which holds only a hidden file, leaves no trace.
  EXPECT_EQ(listed(p), (std::vector<std::string>{"dangling", "link-dir", "real/inside.txt", "src/main.rs"}));
}

TEST_F(FileListing, IgnoreFilesInsideAndOutsideARepository) {
  // No repository: .gitignore means nothing, .ignore does.
  fs::path plain = tmp / "plain" / "proj";
  write_file(plain / "node_modules" / "m.js", "x");
  write_file(plain / "app.js", "x");
  write_file(plain / ".gitignore", "node_modules\n");
  EXPECT_EQ(listed(plain), (std::vector<std::string>{"app.js", "node_modules/m.js"}));
  write_file(plain / ".ignore", "node_modules/\n");
  EXPECT_EQ(listed(plain), (std::vector<std::string>{"app.js"}));
  // With this file gone, the next result can only come from the parent's .ignore: *.js drops both
  // scripts and the later !app.js brings one back.
  fs::remove(plain / ".ignore");
  write_file(tmp / "plain" / ".ignore", "*.js\n!app.js\n");  // a folder above the project
  EXPECT_EQ(listed(plain), (std::vector<std::string>{"app.js"}));

  // Inside a repository, the repository's .gitignore above the project applies.
  auto repo = init_repo(tmp / "repo");
  // /app/generated.txt is anchored to the repository root, so it has to be matched against the
  // path from there, although the listing of app would print just generated.txt.
  write_file(repo / ".gitignore", "node_modules\n/app/generated.txt\n");
  write_file(repo / "app" / "node_modules" / "m.js", "x");
  write_file(repo / "app" / "generated.txt", "x");
  write_file(repo / "app" / "main.js", "x");
  EXPECT_EQ(listed(repo / "app"), (std::vector<std::string>{"main.js"}));
  // .ignore wins over .gitignore.
  write_file(repo / "app" / ".ignore", "!generated.txt\n");
  EXPECT_EQ(listed(repo / "app"), (std::vector<std::string>{"generated.txt", "main.js"}));
}

// Ignore files and the ".git" file come with the repository: a FIFO or a
// device in their place is passed over at once, as an unreadable file.
TEST_F(FileListing, FifoAndDeviceIgnoreFilesArePassedOver) {
  for (const char* name : {".gitignore", ".ignore", ".git"}) {
    for (bool fifo : {true, false}) {
      SCOPED_TRACE(fmt::format("{} {}", name, fifo ? "FIFO" : "/dev/zero"));
      // name + 1 skips the leading dot and fmt prints the bool as a word, which gives each case
      // its own folder, such as gitignore-true.
      const fs::path p = tmp / "hostile" / fmt::format("{}-{}", name + 1, fifo);
      // Here the FIFO or device itself takes the name .git, which the folder made by init_repo
      // would already occupy.
      if (std::string_view(name) == ".git") {
        fs::create_directories(p);
      } else {
        init_repo(p);
      }
      write_file(p / "a.js", "x");
      write_file(p / "sub" / "b.js", "x");
      for (const fs::path& at : {p / name, p / "sub" / name}) {
        if (at.parent_path() != p && std::string_view(name) == ".git") continue;
        // Opening a FIFO for reading blocks until a writer appears, and /dev/zero never reaches an
        // end, so a plain read of either would not finish.
        if (fifo)
          ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
        else
          fs::create_symlink("/dev/zero", at);
      }
      EXPECT_EQ(listed(p), (std::vector<std::string>{"a.js", "sub/b.js"}));
    }
  }
}

TEST_F(FileListing, FailuresAndTheCap) {
  write_file(tmp / "file.txt", "x");
  // A regular file is refused with the same text as a path that does not exist.
  EXPECT_EQ(list_all_files((tmp / "file.txt").string()).error(), "目录不存在: " + (tmp / "file.txt").string());
  EXPECT_EQ(list_all_files((tmp / "missing").string()).error(), "目录不存在: " + (tmp / "missing").string());

  fs::path big = tmp / "big";
  // 51 folders of 1000 files make 51,000, which has to stay above kMaxListedFiles for the cap to
  // be exercised. Raise the counts along with the cap.
  for (int d = 0; d < 51; ++d) {
    fs::create_directories(big / std::to_string(d));
    for (int f = 0; f < 1000; ++f) write_file(big / std::to_string(d) / std::to_string(f), "");
  }
  auto files = listed(big);
  EXPECT_EQ(files.size(), kMaxListedFiles);
  // The capped result must still be sorted; which files it keeps is not checked.
  EXPECT_TRUE(std::is_sorted(files.begin(), files.end()));
}

TEST_F(FileListing, OneFolder) {
  fs::path d = tmp / "d";
  fs::create_directories(d / "Beta");
  fs::create_directories(d / "alpha");
  write_file(d / "b.txt", "12345");
  write_file(d / "A.txt", "1");
  fs::create_directory_symlink(d / "alpha", d / "zlink");
  auto entries = list_dir(d.string());
  ASSERT_TRUE(entries);
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name + (e.isDir ? "/" : ""));
  // Folders come first, and case does not decide the order: by bytes, Beta would precede alpha. A
  // link to a folder counts as a file, so zlink is last and has no slash.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha/", "Beta/", "A.txt", "b.txt", "zlink"}));
  const auto& b = (*entries)[3];
  EXPECT_EQ(b.path, (d / "b.txt").string());
  EXPECT_EQ(b.size, 5u);
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  EXPECT_LE(b.mtimeMs, static_cast<uint64_t>(now));
  // The window of one hour, 3,600,000 ms, also pins the unit: a time in seconds would be about a
  // thousand times too small.
  EXPECT_GT(b.mtimeMs, static_cast<uint64_t>(now) - 3'600'000);
  EXPECT_EQ((*entries)[0].size, 0u);

  fs::create_directories(tmp / "empty");
  EXPECT_TRUE(list_dir((tmp / "empty").string())->empty());
  // Unlike list_all_files, this call passes on the system's own message for a path that does not
  // exist.
  EXPECT_EQ(list_dir((tmp / "missing").string()).error(), "No such file or directory (os error 2)");
}

// The drive letter matches in either case, but the rest is exact: c: equals C:, while Work differs
// from work. A prefix must end at a component, so app does not cover application. Separators
// around the result go and inner ones stay: //src//a/ becomes src//a. A path outside the base
// comes back unchanged, and the base itself gives an empty string.
TEST(RelativePath, Components) {
  struct Case {
    std::string base, path, expected;
  } cases[] = {
      {"C:\\work\\app", "c:\\work\\app/src\\x.ts", "src\\x.ts"},
      {"C:\\work\\app", "C:\\work\\application\\x", "C:\\work\\application\\x"},
      {"C:\\work\\app", "C:\\work\\app", ""},
      {"C:\\work\\app", "C:\\Work\\app\\x", "C:\\Work\\app\\x"},
      {"/home/u/p", "/home/u/p/src/main.rs", "src/main.rs"},
      {"/home/u/p/", "/home/u/p//src//a/", "src//a"},
      {"/home/u/./p", "/home/u/p/./x", "x"},
      {"/home/u/p", "home/u/p/x", "home/u/p/x"},
      {"/home/u/p", "/home/u", "/home/u"},
  };
  for (const auto& c : cases) EXPECT_EQ(relative_path(c.base, c.path), c.expected) << c.base << " | " << c.path;
}

TEST(WatchIgnoredFolders, OnlyBelowTheProject) {
  // The project lies below a folder named dist, a name that is ignored elsewhere, so only
  // components after the project path may count. A path outside the project is judged by all its
  // components, as /elsewhere/dist/x shows. Names are case-sensitive, and the ignored folder
  // itself counts, not just its content.
  const fs::path project = "/srv/dist/target/app";
  struct Case {
    fs::path changed;
    bool ignored;
  } cases[] = {
      {"/srv/dist/target/app/src/a.rs", false},   {"/srv/dist/target/app/node_modules/x.js", true},
      {"/srv/dist/target/app/a/.git/HEAD", true}, {"/srv/dist/target/app/Target/x", false},
      {"/srv/dist/target/app/out", true},         {"/elsewhere/dist/x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(in_watch_ignored_folder(project, c.changed), c.ignored) << c.changed;
  // The trailing slash adds an empty last component to the fs::path. If that stopped the prefix
  // from matching, the dist above the project would make this path ignored.
  EXPECT_FALSE(in_watch_ignored_folder("/srv/dist/target/app/", "/srv/dist/target/app/src/a.rs"));
}

TEST(IgnorePatterns, GitSyntax) {
  // The second argument is the folder the rules are anchored to. Later rules win: keep.log matches
  // *.log first, then !keep.log, and the verdict is kKeep, which is distinct from kNone, where no
  // rule matched.
  auto rules = IgnoreFile::parse(
      "*.log\n!keep.log\nbuild/\n/top.txt\ndocs/**/*.tmp\na?c\n[!x]1\nfoo/**\n**/bar\n\\!bang\n\\#hash\nsp\\ \n"
      "[[:digit:]]x\nunclosed[\ntrailing\\\n",
      "/p");
  struct Case {
    std::string path;
    bool is_dir;
    IgnoreFile::Verdict verdict;
  } cases[] = {
      {"/p/a.log", false, IgnoreFile::Verdict::kIgnore},
      {"/p/sub/keep.log", false, IgnoreFile::Verdict::kKeep},
      {"/p/x/build", true, IgnoreFile::Verdict::kIgnore},
      {"/p/x/build", false, IgnoreFile::Verdict::kNone},
      {"/p/top.txt", false, IgnoreFile::Verdict::kIgnore},
      {"/p/s/top.txt", false, IgnoreFile::Verdict::kNone},
      {"/p/docs/a.tmp", false, IgnoreFile::Verdict::kIgnore},
      {"/p/docs/x/y/a.tmp", false, IgnoreFile::Verdict::kIgnore},
      {"/p/other/docs/a.tmp", false, IgnoreFile::Verdict::kNone},
      {"/p/abc", false, IgnoreFile::Verdict::kIgnore},
      {"/p/a/c", false, IgnoreFile::Verdict::kNone},
      {"/p/y1", false, IgnoreFile::Verdict::kIgnore},
      {"/p/x1", false, IgnoreFile::Verdict::kNone},
      {"/p/foo/a/b", false, IgnoreFile::Verdict::kIgnore},
      {"/p/foo", true, IgnoreFile::Verdict::kNone},
      {"/p/q/r/bar", false, IgnoreFile::Verdict::kIgnore},
      {"/p/!bang", false, IgnoreFile::Verdict::kIgnore},
      {"/p/#hash", false, IgnoreFile::Verdict::kIgnore},
      {"/p/sp ", false, IgnoreFile::Verdict::kIgnore},
      {"/p/7x", false, IgnoreFile::Verdict::kIgnore},
      {"/p/unclosed[", false, IgnoreFile::Verdict::kNone},
      {"/q/a.log", false, IgnoreFile::Verdict::kNone},
      {"/p", true, IgnoreFile::Verdict::kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(rules.match(c.path, c.is_dir), c.verdict) << c.path;
}

}  // namespace
}  // namespace kovra::git
