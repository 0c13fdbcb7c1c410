// The walk against git itself: on generated trees with negations, anchored,
// folder-only and "**" patterns, nested .gitignore files, info/exclude and a
// global excludes file, the indexed files are git's untracked and tracked
// files less hidden entries, links, the fixed ignored names and files of
// other languages.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "index/db.hpp"
#include "index/index_support.hpp"
#include "index/parse.hpp"
#include "index/scan.hpp"
#include "index/walk.hpp"

namespace kovra::index {
namespace {

namespace fs = std::filesystem;

// A single star stays inside one path segment, so "*.py" misses "d/a.py". Git's rule that a
// pattern without a slash applies at any depth is therefore not part of this function. A "**"
// between slashes may stand for no folder at all ("a/b.c"), but a trailing one needs something
// below it, so "docs" alone fails.
TEST(Wildmatch, Table) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"*.py", "a.py", true},        {"*.py", "d/a.py", false},   {"a/**/b.c", "a/b.c", true},
      {"a/**/b.c", "a/x/y/b.c", true}, {"**/gen", "x/y/gen", true}, {"**/gen", "gen", true},
      {"docs/**", "docs/a/b", true},  {"docs/**", "docs", false},  {"?.go", "a.go", true},
      {"?.go", "ab.go", false},       {"[ab]*.c", "b1.c", true},   {"[!ab]*.c", "b1.c", false},
      {"[a-c].ts", "b.ts", true},     {"a*b", "a/b", false},       {"a\\*", "a*", true},
      {"x[[:digit:]]", "x7", true},   {"src/*.ts", "src/a.ts", true}, {"src/*.ts", "src/d/a.ts", false},
  };
  for (const auto& c : cases) EXPECT_EQ(walk::wildmatch(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}

// The words overlap with the folder, file and extension lists below, so random draws hit often. A
// few entries test the reading of a line itself: a comment, a trailing space, which git strips,
// and an escaped "#" that matches the "#hash" file name.
const std::vector<std::string> kPatterns = {
    "*.py",        "!keep.py",     "/top.ts",      "build/",     "**/gen/*.go", "a/**/b.c",  "docs/**",
    "*.ts",        "!src/*.ts",    "lib/",         "[ab]*.c",    "?.go",        "nested/**/deep.ts",
    "main.*",      "!main.rs",     "/src/util.go", "x/",         "*.tsx",       "!/b/*.tsx", "deep/",
    "# comment",   "util.c ",      "\\#hash.go",   "lib",        "**/keep.*",   "a/b/",      "!lib/",
};
const std::vector<std::string> kDirs = {"src", "lib", "build", "gen", "a", "b", "docs", "nested", "deep", "x"};
// Files always get an extension and folders never do, so a generated file cannot take the path of
// a folder. Names should stay plain ASCII: by default git prints others quoted, and the listing
// would no longer match.
const std::vector<std::string> kNames = {"main", "util", "keep", "top", "b", "a", "deep", "z", "#hash"};
const std::vector<std::string> kExts = {"ts", "py", "go", "c", "md", "rs", "tsx"};

// Creates missing parent folders and replaces an existing file, so a path drawn twice is simply
// written again.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The parameter is the seed of the tree, so a failing tree can be built again by its number.
class WalkParity : public ::testing::TestWithParam<int> {};

TEST_P(WalkParity, MatchesGit) {
  test::IndexHome home;
  const fs::path project = home.project();
  std::mt19937 rng(static_cast<unsigned>(GetParam()));
  const auto pick = [&](const auto& v) { return v[rng() % v.size()]; };
  // Draws may repeat and come in any order. Order matters, since the last matching pattern of a
  // file decides and a negation only undoes what stands before it.
  const auto patterns = [&](int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += pick(kPatterns) + "\n";
    return text;
  };

  fs::create_directories(project);
  test::run_ok({"git", "init", "-q"}, project);
  std::vector<fs::path> dirs{project};
  // Each folder is placed under one drawn from the list so far, which is how nesting arises. It
  // exists on disk only once a file is written into it.
  for (int i = 0; i < 12; ++i) dirs.push_back(pick(dirs) / pick(kDirs));
  for (int i = 0; i < 60; ++i) write(pick(dirs) / (pick(kNames) + "." + pick(kExts)), "x = 1\n");
  for (int i = 0; i < 4; ++i) write(pick(dirs) / ".gitignore", patterns(1 + static_cast<int>(rng() % 4)));
  // Written after the random ones, so the root always ends up with these three patterns even if it
  // was drawn above.
  write(project / ".gitignore", patterns(3));
  write(project / ".git" / "info" / "exclude", patterns(1));
  write(home.dir / "home" / "global-ignore", patterns(1));
  test::run_ok({"git", "config", "--global", "core.excludesFile", (home.dir / "home" / "global-ignore").string()},
               project);
  // Entries the walk passes over whatever git says.
  write(project / ".hidden" / "h.ts", "x\n");
  write(project / ".dot.ts", "x\n");
  write(project / "node_modules" / "m.ts", "x\n");
  write(project / "src" / "dist" / "d.ts", "x\n");
  // One link leads to a folder and one to a file, both with targets inside the project, so
  // following either would index a file under a second path.
  fs::create_directories(project / "links");
  fs::create_symlink(project / "src", project / "links" / "to_src");
  write(project / "real.go", "x\n");
  fs::create_symlink(project / "real.go", project / "links" / "l.go");

  std::set<std::string> expected;
  // Nothing is ever added to this repository, so the list comes from the untracked side; without
  // the standard excludes it would hold the ignored files too.
  std::istringstream listed(test::run_ok({"git", "ls-files", "-co", "--exclude-standard"}, project));
  for (std::string line; std::getline(listed, line);) {
    // Git lists a symbolic link as an entry of its own, while the walk leaves it out of the index.
    if (line.empty() || fs::is_symlink(project / line)) continue;
    if (!parse::language_for_extension(file_extension(line))) continue;
    bool skip = is_ignored_path(line);
    // Every part of the path is looked at, because ".hidden/h.ts" is hidden by its folder and not
    // by its own name.
    for (const auto& part : fs::path(line)) skip = skip || part.string().starts_with('.');
    if (!skip) expected.insert(line);
  }

  ParserPool pool(2);
  auto scanned = index_full_scan(pool, project.string(), false);
  ASSERT_TRUE(scanned) << scanned.error();
  std::set<std::string> got;
  // The files' text is not valid in every language here, Go for one, so a file the walk reached
  // may be recorded as a parse issue. Both tables together show what was walked.
  for (const auto& row : test::rows(db_path(project.string()), "SELECT rel_path FROM files")) got.insert(row[0]);
  for (const auto& row : test::rows(db_path(project.string()), "SELECT rel_path FROM parse_issues")) got.insert(row[0]);
  EXPECT_EQ(got, expected);
  // Two empty sets would be equal too and prove nothing.
  EXPECT_FALSE(expected.empty());

  // An update of each listed file honours the same rules.
  for (const auto& e : expected) EXPECT_FALSE(walk::path_ignored(project, e, false)) << e;
}

// The end of the range is excluded, so the seeds are 0 to 15.
INSTANTIATE_TEST_SUITE_P(Trees, WalkParity, ::testing::Range(0, 16));

// The item walk: folders come before their contents, links and other
// entries are items of their own (never followed), names can be dropped and
// the global excludes file left out; a visitor that answers false stops it.
TEST(WalkItems, KindsOrderOptionsAndStop) {
  test::IndexHome home;
  const fs::path project = home.project();
  fs::create_directories(project);
  test::run_ok({"git", "init", "-q"}, project);
  write(home.dir / "home" / "global-ignore", "global.ts\n");
  test::run_ok({"git", "config", "--global", "core.excludesFile", (home.dir / "home" / "global-ignore").string()},
               project);
  write(project / "a.ts", "x");
  write(project / "global.ts", "x");
  write(project / "sub" / "deep" / "b.ts", "x");
  write(project / "dist" / "c.ts", "x");
  // A file named like the dropped folder, so that the file filter is tested as well as the folder
  // filter.
  write(project / "sub" / "dist", "x");
  write(project / ".hidden" / "d.ts", "x");
  fs::create_symlink(project / "a.ts", project / "link.ts");
  fs::create_directory_symlink(project / "sub", project / "dir-link");

  using Kind = walk::Item::Kind;
  const auto items = [&](bool global_excludes, std::size_t stop_after) {
    walk::Options options;
    options.global_excludes = global_excludes;
    // The filters are given the bare name: with a relative path, "sub/dist" would pass this test
    // and show up among the items.
    options.keep_dir = options.keep_file = [](std::string_view name) { return name != "dist"; };
    std::vector<std::pair<Kind, std::string>> seen;
    // The item is recorded before the answer is given. With a limit of 2 the first call answers 1
    // < 2 and goes on, the second 2 < 2 and stops, so exactly two items are seen.
    const Status done = walk::walk(project, options, [&](const walk::Item& item) {
      seen.emplace_back(item.kind, item.rel);
      return seen.size() < stop_after;
    });
    // Being stopped by the visitor counts as success, not as an error.
    EXPECT_TRUE(done) << done.error();
    return seen;
  };

  const auto all = items(false, SIZE_MAX);
  const std::set<std::pair<Kind, std::string>> expected = {
      {Kind::file, "a.ts"},         {Kind::file, "global.ts"}, {Kind::dir, "sub"},     {Kind::dir, "sub/deep"},
      {Kind::file, "sub/deep/b.ts"}, {Kind::other, "link.ts"},  {Kind::other, "dir-link"}};
  EXPECT_EQ(std::set(all.begin(), all.end()), expected);
  // The set comparison leaves the order of siblings open but would hide an item visited twice; the
  // count catches that.
  EXPECT_EQ(all.size(), expected.size());
  const auto at = [&](const std::string& rel) {
    return std::find_if(all.begin(), all.end(), [&](const auto& i) { return i.second == rel; }) - all.begin();
  };
  EXPECT_LT(at("sub"), at("sub/deep"));
  EXPECT_LT(at("sub/deep"), at("sub/deep/b.ts"));

  const auto with_global = items(true, SIZE_MAX);
  // Only "global.ts" goes when the global excludes file is honoured.
  EXPECT_EQ(with_global.size(), expected.size() - 1);
  EXPECT_EQ(std::count_if(with_global.begin(), with_global.end(), [](const auto& i) { return i.second == "global.ts"; }),
            0);
  EXPECT_EQ(items(false, 2).size(), 2u);

  // A root that does not exist is an error, not an empty walk.
  EXPECT_FALSE(walk::walk(project / "missing", {}, [](const walk::Item&) { return true; }));
}

}  // namespace
}  // namespace kovra::index
