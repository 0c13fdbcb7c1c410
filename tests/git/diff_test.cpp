/*
 * Checks how git's diff text becomes files, hunks and numbered lines, and how whole repositories
 * are reported. The DiffParse tests feed fixed strings or hand-built structures to parse_diff,
 * apply_line_cut, untracked_file and untracked_paths. The GitDiff tests build real repositories in
 * a temporary folder and call compute_diff, which joins git's tracked changes with untracked
 * files, limits the list and sorts it by lines changed. Expectations are mostly compared as
 * compact strings or maps, so an extra file or line fails a test as surely as a missing one.
 */
#include "gitdiff/diff.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "git_repo.hpp"

namespace kovra::gitdiff {
namespace {

namespace fs = std::filesystem;
using test::write_file;

// "kind old new content" per line, for compact expectations.
std::vector<std::string> lines_of(const DiffHunk& h) {
  std::vector<std::string> out;
  // A missing line number prints as "-", so an added first line reads "add - 1 one" and a deleted
  // second line "del 2 - b".
  auto n = [](const std::optional<uint32_t>& v) { return v ? std::to_string(*v) : std::string("-"); };
  for (const auto& l : h.lines) out.push_back(l.kind + " " + n(l.oldLine) + " " + n(l.newLine) + " " + l.content);
  return out;
}

// The pointer refers into r.files, so r must outlive it. It is nullptr when no file has that path.
const DiffFile* find_file(const GitDiffResult& r, std::string_view path) {
  for (const auto& f : r.files)
    if (f.path == path) return &f;
  return nullptr;
}

TEST(DiffParse, HeadersHunksAndLineNumbers) {
  // Five sections in one text: an edit, a new file, a pure rename, a deleted binary and a name
  // with octal escapes. The first hunk holds lines that look like file headers, a CRLF ending, the
  // no-newline marker and a wholly empty line.
  const std::string text =
      "diff --git a/src/a.c b/src/a.c\n"
      "index 111..222 100644\n"
      "--- a/src/a.c\n"
      "+++ b/src/a.c\n"
      "@@ -10,4 +10,4 @@ int x = -1; +y\n"
      " keep\r\n"
      "--- starts like a header\n"
      "+++ also added\n"
      "\\ No newline at end of file\n"
      "\n"
      " tail\n"
      "diff --git a/new.txt b/new.txt\n"
      "new file mode 100644\n"
      "--- /dev/null\n"
      "+++ b/new.txt\n"
      "@@ -0,0 +1,3 @@\n"
      "+one\n"
      "+two\n"
      "+three\n"
      "diff --git a/old name b/new name\n"
      "similarity index 100%\n"
      "rename from old name\n"
      "rename to new name\n"
      "diff --git a/img.png b/img.png\n"
      "deleted file mode 100644\n"
      "Binary files a/img.png and /dev/null differ\n"
      "diff --git \"a/\\344\\270\\255.txt\" \"b/\\344\\270\\255.txt\"\n"
      "--- \"a/\\344\\270\\255.txt\"\n"
      "+++ \"b/\\344\\270\\255.txt\"\n"
      "@@ -1 +1 @@\n"
      "-x\n"
      "+y\n";
  auto files = parse_diff(text);
  ASSERT_EQ(files.size(), 5u);

  EXPECT_EQ(files[0].path, "src/a.c");
  ASSERT_EQ(files[0].hunks.size(), 1u);
  EXPECT_EQ(files[0].hunks[0].header, "@@ -10,4 +10,4 @@ int x = -1; +y");
  EXPECT_EQ(lines_of(files[0].hunks[0]),
            (std::vector<std::string>{"context 10 10 keep", "del 11 - -- starts like a header",
                                      "add - 11 ++ also added", "context 12 12 tail"}));
  EXPECT_EQ(files[0].added, 1u);
  EXPECT_EQ(files[0].deleted, 1u);

  EXPECT_TRUE(files[1].isNew);
  EXPECT_EQ(lines_of(files[1].hunks[0]), (std::vector<std::string>{"add - 1 one", "add - 2 two", "add - 3 three"}));

  // No "---" or "+++" line exists in a pure rename, so both names have to come from the other
  // header lines.
  EXPECT_EQ(files[2].path, "new name");
  EXPECT_EQ(files[2].oldPath, "old name");
  EXPECT_TRUE(files[2].hunks.empty());
  EXPECT_EQ(files[2].added + files[2].deleted, 0u);

  // Both flags are read from header lines, since a binary section carries no hunk to judge by.
  EXPECT_TRUE(files[3].isDeleted);
  EXPECT_TRUE(files[3].isBinary);
  EXPECT_TRUE(files[3].hunks.empty());

  // A name git quoted with octal escapes is the name itself.
  EXPECT_EQ(files[4].path, "中.txt");
  EXPECT_EQ(files[4].added, 1u);
}

// Names git still quotes with core.quotePath=false: a quote, a backslash or a
// control character, on either side of a rename.
TEST(DiffParse, QuotedNames) {
  // The rows differ in which header lines are there to give the name: "---" and "+++" with a
  // trailing tab that must not end up in the path, the "diff --git" line alone, or the rename
  // lines.
  struct Case {
    std::string head;  // the file's header lines
    std::string path;
    std::optional<std::string> old_path;
  };
  const Case cases[] = {
      {"diff --git \"a/say \\\"hi\\\".txt\" \"b/say \\\"hi\\\".txt\"\n"
       "--- \"a/say \\\"hi\\\".txt\"\t\n"
       "+++ \"b/say \\\"hi\\\".txt\"\t\n",
       "say \"hi\".txt", std::nullopt},
      {"diff --git \"a/back\\\\slash\\ttab\" \"b/back\\\\slash\\ttab\"\nnew file mode 100644\n", "back\\slash\ttab",
       std::nullopt},
      {"diff --git a/plain.txt \"b/new \\\"q\\\".txt\"\nsimilarity index 100%\n"
       "rename from plain.txt\nrename to \"new \\\"q\\\".txt\"\n",
       "new \"q\".txt", "plain.txt"},
      {"diff --git \"a/line\\nbreak\" b/plain.txt\nsimilarity index 100%\n"
       "rename from \"line\\nbreak\"\nrename to plain.txt\n",
       "plain.txt", "line\nbreak"},
      // Quoting that does not read: the names as printed.
      {"diff --git \"a/x\\q\" \"b/x\\q\"\n", "\"a/x\\q\" \"b/x\\q\"", std::nullopt},
      {"diff --git \"a/open b/open\n", "open", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    // The same one-line hunk follows each header, so the added count of 1 shows that unreadable
    // quoting does not derail the parsing after it.
    auto files = parse_diff(c.head + "@@ -0,0 +1 @@\n+x\n");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].path, c.path);
    EXPECT_EQ(files[0].oldPath, c.old_path);
    EXPECT_EQ(files[0].added, 1u);
  }
}

TEST(DiffParse, LineCutAt512KiB) {
  DiffFile f;
  // These totals deliberately disagree with the four added and four deleted lines built below, so
  // a recount during the cut would show up.
  f.added = 7;
  f.deleted = 3;
  const std::string line(100'000, 'x');  // 100,001 bytes counted each
  DiffHunk first{"@@ -1,3 +1,3 @@", {}};
  DiffHunk second{"@@ -50,4 +50,4 @@", {}};
  for (int i = 0; i < 4; ++i) first.lines.push_back({"add", line, std::nullopt, 1u});
  for (int i = 0; i < 4; ++i) second.lines.push_back({"del", line, 1u, std::nullopt});
  DiffHunk third{"@@ -90,1 +90,1 @@", {{"context", "z", 1u, 1u}}};
  f.hunks = {first, second, third};
  // The limit is 524,288 bytes across all hunks of the file. Four lines of the first hunk and one
  // of the second make 500,005; a sixth would make 600,006. The cut is final: the tiny context
  // line of the third hunk would still fit, but it is dropped as well.
  apply_line_cut(f);
  EXPECT_TRUE(f.truncated);
  ASSERT_EQ(f.hunks.size(), 2u);  // the third is left empty and removed
  EXPECT_EQ(f.hunks[0].lines.size(), 4u);
  EXPECT_EQ(f.hunks[1].lines.size(), 1u);  // 5 x 100,001 fits, the sixth line exceeds
  // The totals still describe the whole change, not the lines that were kept.
  EXPECT_EQ(f.added, 7u);
  EXPECT_EQ(f.deleted, 3u);

  DiffFile small;
  small.hunks = {DiffHunk{"@@", {{"add", "a", std::nullopt, 1u}}}, DiffHunk{"@@ empty", {}}};
  apply_line_cut(small);
  EXPECT_FALSE(small.truncated);
  // Hunks that are empty are removed as part of a cut; without one, the list stays as it was.
  EXPECT_EQ(small.hunks.size(), 2u);
}

TEST(DiffParse, UntrackedFilesAndStatusEntries) {
  // Lines as git counts them for a new file.
  struct Case {
    std::string_view bytes;
    std::vector<std::string> lines;
  };
  // A final newline ends a line and does not start another, so "one" and "one\n" both give one
  // line, while "a\n\n" gives two, the second empty. Carriage returns before the newline are
  // dropped.
  const Case cases[] = {
      {"", {}},
      {"one\n", {"add - 1 one"}},
      {"one", {"add - 1 one"}},
      {"a\r\nb\n", {"add - 1 a", "add - 2 b"}},
      {"a\n\n", {"add - 1 a", "add - 2 "}},
      {"\n", {"add - 1 "}},
  };
  for (const auto& c : cases) {
    // The third argument is the full size of the file. It equals the bytes passed here, so nothing
    // counts as truncated.
    auto f = untracked_file("f.txt", c.bytes, c.bytes.size());
    SCOPED_TRACE(std::string(c.bytes));
    EXPECT_TRUE(f.isNew);
    EXPECT_EQ(f.added, c.lines.size());
    if (c.lines.empty()) {
      EXPECT_TRUE(f.hunks.empty());
      // An empty file has no hunk, so the checks on hunks[0] must be skipped.
      continue;
    }
    ASSERT_EQ(f.hunks.size(), 1u);
    EXPECT_EQ(f.hunks[0].header, fmt::format("@@ 未跟踪文件 · 全 {} 行 @@", c.lines.size()));
    EXPECT_EQ(lines_of(f.hunks[0]), c.lines);
  }

  // The explicit length 8 keeps the bytes after the NUL, which would otherwise end the string.
  // That NUL is what makes the content binary.
  auto binary = untracked_file("b.bin", std::string("PNG\0data", 8), 8);
  EXPECT_TRUE(binary.isBinary && binary.isNew);
  EXPECT_TRUE(binary.hunks.empty());
  EXPECT_EQ(binary.added, 0u);

  // 300 KB of text whose cut falls inside a three-byte character.
  std::string big(kMaxUntrackedBytes - 1, 'a');
  big += "\xe4\xb8\xad";
  // The cut leaves only e4, the first byte of the character, at the end. It must come out as
  // U+FFFD, encoded ef bf bd, so that the content stays valid UTF-8.
  auto cut = untracked_file("big.txt", std::string_view(big).substr(0, kMaxUntrackedBytes), 300'000);
  EXPECT_TRUE(cut.truncated);
  EXPECT_TRUE(cut.hunks[0].lines.back().content.ends_with("a\xef\xbf\xbd"));

  // Length 47 stops just before the last NUL, so the final entry is read without a terminator.
  // Skipped on the way are the modified b.txt, the folder dir/ with its trailing slash, and two
  // entries that have no name.
  const std::string status("?? a.txt\0 M b.txt\0?? dir/\0??\0?? \0?? sub/c d.txt\0", 47);
  EXPECT_EQ(untracked_paths(status), (std::vector<std::string>{"a.txt", "sub/c d.txt"}));
}

class GitDiff : public test::GitTest {};

TEST_F(GitDiff, OutsideARepositoryAndInsideGitFolder) {
  fs::create_directories(tmp / "plain");
  auto plain = compute_diff((tmp / "plain").string());
  EXPECT_FALSE(plain.isGitRepo);
  EXPECT_NE(plain.error.find("not a git repository"), std::string::npos) << plain.error;

  auto repo = repo_with_commit(tmp / "r");
  // Git does answer inside .git, but there is no work tree. That is reported as no repository with
  // an empty error, unlike the plain folder above, where git's own message is passed on.
  auto inside = compute_diff((repo / ".git").string());
  EXPECT_FALSE(inside.isGitRepo);
  EXPECT_EQ(inside.error, "");
  EXPECT_TRUE(inside.files.empty());
}

TEST_F(GitDiff, RepositoryWithoutCommits) {
  auto repo = init_repo(tmp / "r");
  write_file(repo / "staged.txt", "one\n");
  git(repo, {"add", "staged.txt"});
  // Index and work tree now differ. Without a HEAD the reply shows the staged content, so the
  // unstaged line must not appear below.
  write_file(repo / "staged.txt", "one\nunstaged edit\n");
  write_file(repo / "loose.txt", "x\ny\n");
  auto r = compute_diff(repo.string());
  EXPECT_TRUE(r.isGitRepo);
  EXPECT_TRUE(r.noHead);
  ASSERT_EQ(r.files.size(), 2u);
  EXPECT_EQ(r.files[0].path, "loose.txt");  // 3 lines beat 1
  EXPECT_EQ(r.files[1].path, "staged.txt");
  EXPECT_TRUE(r.files[1].isNew);
  EXPECT_EQ(lines_of(r.files[1].hunks[0]), (std::vector<std::string>{"add - 1 one"}));
}

TEST_F(GitDiff, ChangesAgainstHeadSortedByLinesChanged) {
  auto repo = init_repo(tmp / "r");
  write_file(repo / "small.txt", "a\nb\nc\n");
  write_file(repo / "gone.txt", "1\n2\n");
  write_file(repo / "rename-me.txt", "stable content\nthat stays\n");
  // Binary content is built with an explicit length because it begins with a NUL.
  write_file(repo / "bin.dat", std::string("\0\1\2", 3));
  commit_all(repo, "base");

  write_file(repo / "small.txt", "a\nB\nc\n");
  fs::remove(repo / "gone.txt");
  // The move is staged by git mv and the content is left alone, so it is reported as a rename with
  // no hunks rather than a deletion and a new file.
  git(repo, {"mv", "rename-me.txt", "renamed.txt"});
  write_file(repo / "bin.dat", std::string("\0\1\3", 3));
  write_file(repo / "added.txt", "n1\nn2\nn3\nn4\n");
  git(repo, {"add", "added.txt"});
  write_file(repo / "untracked.txt", "u\n");

  auto r = compute_diff(repo.string());
  ASSERT_TRUE(r.isGitRepo);
  EXPECT_FALSE(r.noHead);
  std::vector<std::string> order;
  for (const auto& f : r.files) order.push_back(f.path);
  // Sums: added 4, gone 2, small 2, untracked 1, bin 0, renamed 0;
  // equal sums keep git's order, tracked files before untracked ones.
  EXPECT_EQ(order, (std::vector<std::string>{"added.txt", "gone.txt", "small.txt", "untracked.txt", "bin.dat",
                                             "renamed.txt"}));
  const DiffFile* renamed = find_file(r, "renamed.txt");
  ASSERT_NE(renamed, nullptr);
  EXPECT_EQ(renamed->oldPath, "rename-me.txt");
  EXPECT_TRUE(renamed->hunks.empty());
  EXPECT_TRUE(find_file(r, "gone.txt")->isDeleted);
  EXPECT_TRUE(find_file(r, "bin.dat")->isBinary);
  EXPECT_EQ(lines_of(find_file(r, "small.txt")->hunks[0]),
            (std::vector<std::string>{"context 1 1 a", "del 2 - b", "add - 2 B", "context 3 3 c"}));
  EXPECT_EQ(find_file(r, "untracked.txt")->hunks[0].header, "@@ 未跟踪文件 · 全 1 行 @@");

  // The reply's keys in declared order, nulls written.
  const auto json = diff_to_json(r);
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"isGitRepo", "noHead", "files", "error"}));
  keys.clear();
  // The first file is added.txt, as it has the largest sum, so its first line is n1 with no old
  // number.
  for (auto it = json["files"][0].begin(); it != json["files"][0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "oldPath", "added", "deleted", "isNew", "isDeleted", "isBinary",
                                            "truncated", "hunks"}));
  EXPECT_TRUE(json["files"][0]["oldPath"].is_null());
  EXPECT_EQ(json["files"][0]["hunks"][0]["lines"][0].dump(),
            R"({"kind":"add","content":"n1","oldLine":null,"newLine":1})");
}

// Settings of the repository that would change git's diff text must not
// change what the parser sees.
TEST_F(GitDiff, RepositorySettingsDoNotChangeTheDiffText) {
  // The empty second line matters: with diff.suppressBlankEmpty git prints it without the leading
  // space, and the parser skips wholly empty lines, so the context line would be lost.
  auto repo = repo_with_commit(tmp / "r", "file.txt", "one\n\nthree\n");
  fs::create_directories(repo / "sub");
  // Each setting would alter the text if git obeyed it: the prefixes a/ and b/ vanish or change
  // letters, colour codes surround the lines, and a context of 0 would shrink the hunk to the
  // changed line.
  for (auto [key, value] : {std::pair{"diff.noprefix", "true"},
                            {"diff.mnemonicPrefix", "true"},
                            {"diff.relative", "true"},
                            {"color.diff", "always"},
                            {"color.ui", "always"},
                            {"diff.suppressBlankEmpty", "true"},
                            {"diff.context", "0"}})
    git(repo, {"config", key, value});
  write_file(repo / "file.txt", "one\n\nTHREE\n");

  // The run from sub covers diff.relative, under which git would leave out file.txt because it
  // lies outside that folder.
  for (const fs::path& folder : {repo, repo / "sub"}) {
    auto r = compute_diff(folder.string());
    ASSERT_EQ(r.files.size(), 1u) << folder;
    EXPECT_EQ(r.files[0].path, "file.txt");
    ASSERT_EQ(r.files[0].hunks.size(), 1u);
    EXPECT_EQ(r.files[0].hunks[0].header, "@@ -1,3 +1,3 @@");
    EXPECT_EQ(lines_of(r.files[0].hunks[0]),
              (std::vector<std::string>{"context 1 1 one", "context 2 2 ", "del 3 - three", "add - 3 THREE"}));
  }
}

TEST_F(GitDiff, ProjectInASubFolderOfTheRepository) {
  auto repo = repo_with_commit(tmp / "r", "top.txt", "t\n");
  fs::create_directories(repo / "app" / "src");
  fs::create_directories(repo / "other");
  write_file(repo / "app" / "src" / "main.c", "int main;\n");
  commit_all(repo, "app");
  write_file(repo / "top.txt", "t2\n");
  write_file(repo / "app" / "src" / "main.c", "int main(void);\n");
  write_file(repo / "other" / "note.txt", "elsewhere\n");
  write_file(repo / "app" / "new.txt", "here\n");
  write_file(repo / "app" / "src" / "two.txt", "a\nb\n");
  // A file of the project's name at the top must not be read in its place.
  write_file(repo / "new.txt", "decoy\nwith\nthree lines\n");

  // Tracked changes of the whole repository; untracked files of the project's
  // folder only; every path from the top, each file read where git found it.
  struct Case {
    fs::path folder;
    // Maps each expected path to the text of its added lines; deleted and context lines are not
    // compared.
    std::map<std::string, std::vector<std::string>> added;
  };
  const Case cases[] = {
      {repo,
       {{"top.txt", {"t2"}},
        {"app/src/main.c", {"int main(void);"}},
        {"app/new.txt", {"here"}},
        {"app/src/two.txt", {"a", "b"}},
        {"other/note.txt", {"elsewhere"}},
        {"new.txt", {"decoy", "with", "three lines"}}}},
      {repo / "app",
       {{"top.txt", {"t2"}},
        {"app/src/main.c", {"int main(void);"}},
        {"app/new.txt", {"here"}},
        {"app/src/two.txt", {"a", "b"}}}},
      {repo / "app" / "src",
       {{"top.txt", {"t2"}}, {"app/src/main.c", {"int main(void);"}}, {"app/src/two.txt", {"a", "b"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder.string());
    auto r = compute_diff(c.folder.string());
    ASSERT_TRUE(r.isGitRepo);
    std::map<std::string, std::vector<std::string>> added;
    for (const auto& f : r.files) {
      // Indexing creates the entry even when a file adds no lines, so a file that should not be
      // listed cannot go unnoticed.
      auto& lines = added[f.path];
      for (const auto& h : f.hunks)
        for (const auto& l : h.lines)
          if (l.kind == "add") lines.push_back(l.content);
      EXPECT_EQ(f.added, lines.size()) << f.path;
    }
    // Whole maps are compared, so other/note.txt showing up for app, or app/new.txt for app/src,
    // fails the case.
    EXPECT_EQ(added, c.added);
  }
}

// Every name as it is on disk, whether git would print it plain, with a space
// or quoted, tracked, renamed or untracked, and the listed file is the one read.
TEST_F(GitDiff, NamesAreTheFilesOwn) {
  const std::string chinese = "文档.txt", spaced = "my file.txt", quoted = "say \"hi\".txt";
  auto repo = init_repo(tmp / "r");
  for (const std::string& name : {chinese, spaced, quoted, std::string("plain.txt")}) write_file(repo / name, "a\n");
  commit_all(repo, "base");
  // The three tracked names are edited in the work tree without staging, while the rename below is
  // staged by git mv, so the diff has to cover both states.
  for (const std::string& name : {chinese, spaced, quoted}) write_file(repo / name, "a\nb\n");
  git(repo, {"mv", "plain.txt", "新 \"名\".txt"});
  write_file(repo / "未跟踪 \"u\".txt", "u1\nu2\n");

  auto r = compute_diff(repo.string());
  ASSERT_TRUE(r.isGitRepo) << r.error;
  std::map<std::string, std::vector<std::string>> added;
  for (const auto& f : r.files) {
    // A path still carrying quotes or escapes from git's output would not exist on disk.
    EXPECT_TRUE(fs::exists(repo / f.path)) << f.path;
    auto& lines = added[f.path];
    for (const auto& h : f.hunks)
      for (const auto& l : h.lines)
        if (l.kind == "add") lines.push_back(l.content);
  }
  // The renamed file is expected with an empty list: it appears in the reply but adds no lines.
  EXPECT_EQ(added, (std::map<std::string, std::vector<std::string>>{{chinese, {"b"}},
                                                                    {spaced, {"b"}},
                                                                    {quoted, {"b"}},
                                                                    {"新 \"名\".txt", {}},
                                                                    {"未跟踪 \"u\".txt", {"u1", "u2"}}}));
  const DiffFile* renamed = find_file(r, "新 \"名\".txt");
  ASSERT_NE(renamed, nullptr);
  EXPECT_EQ(renamed->oldPath, "plain.txt");
}

// Names holding " b/" in sections where git prints no "+++" line (binary,
// pure rename, mode change, empty new file) and in a text change.
TEST_F(GitDiff, NamesHoldingSpaceBSlash) {
  // Puts one file's facts in one string, such as "from a b/old.txt +0 -0" or "new binary +0 -0",
  // so that a wrong name and a wrong flag both show in the map comparison.
  auto summary = [](const GitDiffResult& r) {
    std::map<std::string, std::string> out;
    for (const auto& f : r.files)
      out[f.path] = fmt::format("{}{}{}+{} -{}", f.oldPath ? "from " + *f.oldPath + " " : "", f.isNew ? "new " : "",
                                f.isBinary ? "binary " : "", f.added, f.deleted);
    return out;
  };
  auto repo = init_repo(tmp / "r");
  // For plan b/x.png the header reads "a/plan b/x.png b/plan b/x.png", where " b/" occurs three
  // times. Splitting at the first one would give a wrong name.
  for (const char* folder : {"a b", "x b", "a/b", "plan b", "e b"}) fs::create_directories(repo / folder);
  write_file(repo / "a b" / "old.txt", "same\n");
  write_file(repo / "x b" / "run.sh", "echo\n");
  write_file(repo / "a" / "b" / "c.txt", "one\n");
  write_file(repo / "plain.txt", "p\n");
  commit_all(repo, "base");

  write_file(repo / "plan b" / "x.png", std::string("\x89PNG\0\1", 6));
  git(repo, {"mv", "a b/old.txt", "a b/new.txt"});
  // A change of mode alone produces a section with neither hunk nor "+++" line, so the path must
  // come from the "diff --git" line.
  fs::permissions(repo / "x b" / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
  write_file(repo / "e b" / "empty.txt", "");
  write_file(repo / "a" / "b" / "c.txt", "one\ntwo\n");
  write_file(repo / "plain.txt", "p\nq\n");
  // Staging everything makes the new files part of git's diff text, which is what this test is
  // about, instead of going through the untracked listing.
  git(repo, {"add", "-A"});
  EXPECT_EQ(summary(compute_diff(repo.string())), (std::map<std::string, std::string>{
                                                      {"plan b/x.png", "new binary +0 -0"},
                                                      {"a b/new.txt", "from a b/old.txt +0 -0"},
                                                      {"x b/run.sh", "+0 -0"},
                                                      {"e b/empty.txt", "new +0 -0"},
                                                      {"a/b/c.txt", "+1 -0"},
                                                      {"plain.txt", "+1 -0"},
                                                  }));

  // A changed binary, and a copy git finds when asked to.
  commit_all(repo, "more");
  // With this value git looks for copies among files changed in the same diff. That is why new.txt
  // is edited after being copied: unchanged, it would not be considered as a source.
  git(repo, {"config", "diff.renames", "copies"});
  write_file(repo / "plan b" / "x.png", std::string("\x89PNG\0\2", 6));
  fs::copy_file(repo / "a b" / "new.txt", repo / "a b" / "copy.txt");
  write_file(repo / "a b" / "new.txt", "same\nmore\n");
  git(repo, {"add", "-A"});
  // The copy is listed under its own name with no old path and no new flag. Had git not detected
  // it, it would read "new +1 -0".
  EXPECT_EQ(summary(compute_diff(repo.string())), (std::map<std::string, std::string>{
                                                      {"plan b/x.png", "binary +0 -0"},
                                                      {"a b/new.txt", "+1 -0"},
                                                      {"a b/copy.txt", "+0 -0"},
                                                  }));
}

TEST_F(GitDiff, UntrackedLinksAreListedWithoutLines) {
  auto repo = repo_with_commit(tmp / "r");
  write_file(tmp / "secret.txt", "outside the repository\n");
  // The link points outside the repository. It is listed as a new file, but the text of its target
  // must not appear in the reply.
  fs::create_symlink(tmp / "secret.txt", repo / "link.txt");
  auto r = compute_diff(repo.string());
  const DiffFile* link = find_file(r, "link.txt");
  ASSERT_NE(link, nullptr);
  EXPECT_TRUE(link->isNew);
  EXPECT_TRUE(link->hunks.empty());
}

TEST_F(GitDiff, AtMostThreeHundredFiles) {
  auto repo = init_repo(tmp / "r");
  // Zero-padded numbers make git's name order match the numeric order, so the first 300 files are
  // f000 to f299.
  for (int i = 0; i < 400; ++i) write_file(repo / fmt::format("f{:03}.txt", i), "a\n");
  commit_all(repo, "many");
  // File 350 changes four lines, one deleted and three added, against two for the others. It would
  // sort first if sorting came before the limit, so its absence shows that the list is cut first.
  for (int i = 0; i < 400; ++i) write_file(repo / fmt::format("f{:03}.txt", i), i == 350 ? "b\nc\nd\n" : "b\n");
  write_file(repo / "untracked.txt", "u\n");
  auto r = compute_diff(repo.string());
  ASSERT_EQ(r.files.size(), 300u);
  // Untracked files come after the tracked ones, which have already used up all 300 places.
  EXPECT_EQ(find_file(r, "untracked.txt"), nullptr);
  EXPECT_EQ(find_file(r, "f350.txt"), nullptr);  // beyond the first 300 in git's order
  // All remaining files have the same sum of 2, so the sort must keep git's order from first to
  // last.
  EXPECT_EQ(r.files.front().path, "f000.txt");
  EXPECT_EQ(r.files.back().path, "f299.txt");
}

}  // namespace
}  // namespace kovra::gitdiff
