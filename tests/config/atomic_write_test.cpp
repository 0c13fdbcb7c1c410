#include "app/atomic_write.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "app/paths.hpp"
#include "core/sys_error.hpp"
#include "support/after_within_check.hpp"
#include "support/measured_child.hpp"
#include "support/temp_dir.hpp"

namespace kovra::app {
namespace {

namespace fs = std::filesystem;
using test::read_file;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AtomicWrite, CreatesFoldersAndReplacesWhole) {
  test::TempDir dir;
  const fs::path target = dir / "a" / "b" / "c.json";
  ASSERT_TRUE(atomic_write(target, "first contents, long"));
  EXPECT_EQ(read_file(target), "first contents, long");
  ASSERT_TRUE(atomic_write(target, "second"));
  EXPECT_EQ(read_file(target), "second");
  ASSERT_TRUE(atomic_write(target, ""));
  EXPECT_EQ(read_file(target), "");
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"c.json"});
}

TEST(AtomicWrite, TargetWithoutAName) {
  EXPECT_EQ(atomic_write("/", "x").error(), "无法获取父目录");
  test::TempDir dir;
  EXPECT_EQ(atomic_write(dir.path() / "", "x").error(), "无法获取父目录");
}

TEST(AtomicWrite, ParentThatCannotBeCreatedGivesTheSystemText) {
  test::TempDir dir;
  test::write_file(dir / "file", "x");
  auto r = atomic_write(dir / "file" / "sub" / "t.json", "x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
  EXPECT_FALSE(r.error().starts_with("写临时文件失败")) << r.error();
}

TEST(AtomicWrite, GivesUpAfterFiveRenamesAndLeavesNoTemporaryFile) {
  test::TempDir dir;
  fs::create_directories(dir / "t.json" / "inner");  // a rename cannot replace it
  auto start = std::chrono::steady_clock::now();
  auto r = atomic_write(dir / "t.json", "new");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("原子写失败(重试 5 次仍失败): ")) << r.error();
  EXPECT_NE(r.error().find("(os error "), std::string::npos);
  EXPECT_GE(took, std::chrono::milliseconds(200));  // 20 + 40 + 60 + 80 ms of pauses
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"t.json"});
}

// A write the disk refuses halfway (here the file-size limit, as a full disk
// would) fails and leaves neither a partial temporary file nor a changed target.
TEST(AtomicWrite, AFailedWriteLeavesNoTemporaryFile) {
  test::TempDir dir;
  const fs::path target = dir / "t.json";
  test::write_file(target, "old");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto r = atomic_write(target, std::string(64 * 1024, 'x'));
    ::_exit(!r && r.error().starts_with("写临时文件失败: ") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"t.json"});
}

// The steps told apart, each with the system's text alone; the target is
// left as it was.
TEST(AtomicWrite, StepsNameWhereTheWriteFailed) {
  using Step = WriteFailure::Step;
  test::TempDir dir;
  test::write_file(dir / "file", "x");
  auto folder = atomic_write_steps(dir / "file" / "sub" / "t.json", "x");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().step, Step::kFolder);
  EXPECT_EQ(folder.error().message, system_error_text(ENOTDIR));

  fs::create_directories(dir / "t.json" / "inner");  // a rename cannot replace it
  auto renamed = atomic_write_steps(dir / "t.json", "new");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().step, Step::kRename);
  EXPECT_EQ(renamed.error().message, system_error_text(EISDIR));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"file", "t.json"}));

  const fs::path target = dir / "w.json";
  test::write_file(target, "old");
  const auto code = test::run_with_file_size_limit(4096, [&] {
    auto r = atomic_write_steps(target, std::string(64 * 1024, 'x'));
    if (r) return 1;
    if (r.error().step != Step::kWrite) return 2;
    return r.error().message == system_error_text(EFBIG) ? 0 : 3;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"file", "t.json", "w.json"}));

  ASSERT_TRUE(atomic_write_steps(target, "new"));
  EXPECT_EQ(read_file(target), "new");
}

TEST(AtomicWrite, RenameThatSucceedsOnALaterAttempt) {
  test::TempDir dir;
  fs::create_directories(dir / "t.json");
  std::thread unblock([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    fs::remove(dir / "t.json");
  });
  auto r = atomic_write(dir / "t.json", "landed");
  unblock.join();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(dir / "t.json"), "landed");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"t.json"});
}

TEST(AtomicWrite, WritersOfOneTargetNeverShareATemporaryFile) {
  test::TempDir dir;
  const fs::path target = dir / "t.json";
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i)
    writers.emplace_back([&, i] {
      std::string body(10000, static_cast<char>('a' + i));
      for (int k = 0; k < 20; ++k) ASSERT_TRUE(atomic_write(target, body));
    });
  for (auto& t : writers) t.join();
  const std::string final = read_file(target);
  ASSERT_EQ(final.size(), 10000u);
  EXPECT_EQ(final, std::string(10000, final[0]));  // one writer's contents, never a mixture
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"t.json"});
}

TEST(AtomicWrite, NameThatIsNotUtf8) {
  test::TempDir dir;
  const fs::path target = dir / "bad\xFF.json";
  ASSERT_TRUE(atomic_write(target, "x"));
  EXPECT_EQ(read_file(target), "x");
}

// Every ".tmp-" file below `dir`, links not followed.
std::vector<std::string> temporaries_below(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().filename().string().find(".tmp-") != std::string::npos) out.push_back(e.path().string());
  return out;
}

struct LinkCase {
  std::string name;
  // Links made before the write, in order: path below the case's folder, and
  // the link text ("@" stands for the case's folder, absolute).
  std::vector<std::pair<std::string, std::string>> links;
  std::string lands;  // the file the save must reach; empty: the save fails
  bool existed;       // whether that file is there before
};

std::vector<LinkCase> link_cases() {
  std::vector<LinkCase> cases = {
      {"absolute link", {{"home/settings.json", "@/dotfiles/settings.json"}}, "dotfiles/settings.json", true},
      {"relative link", {{"home/settings.json", "../dotfiles/settings.json"}}, "dotfiles/settings.json", true},
      {"chain of two, each relative to its own folder",
       {{"home/settings.json", "../dotfiles/gemini/link.json"}, {"dotfiles/gemini/link.json", "settings.json"}},
       "dotfiles/gemini/settings.json",
       true},
      {"dangling link", {{"home/settings.json", "../dotfiles/new/settings.json"}}, "dotfiles/new/settings.json", false},
      {"loop", {{"home/settings.json", "other.json"}, {"home/other.json", "settings.json"}}, "", false},
      {"self loop", {{"home/settings.json", "settings.json"}}, "", false},
      {"plain file", {}, "home/settings.json", true},
  };
  // Forty links are followed, a forty-first is one too many.
  for (int length : {40, 41}) {
    LinkCase c{fmt::format("chain of {}", length), {}, length == 40 ? "dotfiles/settings.json" : "", true};
    for (int i = 0; i < length; ++i) {
      const std::string from = i == 0 ? "home/settings.json" : fmt::format("home/l{}", i);
      c.links.emplace_back(from, i + 1 < length ? fmt::format("l{}", i + 1) : "../dotfiles/settings.json");
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

// A save through a link reaches the file the links end at, keeps that file's
// mode and leaves every link a link; a loop writes nothing.
TEST(AtomicWrite, WritesThroughLinks) {
  for (const LinkCase& c : link_cases()) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "dotfiles" / "gemini");
    const fs::path old_file = c.lands.empty() ? dir / "dotfiles" / "settings.json" : dir / c.lands;
    if (c.existed) {
      test::write_file(old_file, "old");
      fs::permissions(old_file, fs::perms(0640), fs::perm_options::replace);
    }
    for (const auto& [from, to] : c.links)
      fs::create_symlink(to.starts_with('@') ? (dir.path().string() + to.substr(1)) : to, dir / from);

    auto r = atomic_write(dir / "home" / "settings.json", "new");
    if (c.lands.empty()) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find("符号链接"), std::string::npos) << r.error();
      for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
        if (!fs::is_regular_file(e.symlink_status())) continue;
        EXPECT_EQ(read_file(e.path()), "old") << e.path();
      }
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(read_file(dir / c.lands), "new");
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / c.lands)));
      if (c.existed) {
        EXPECT_EQ(fs::status(dir / c.lands).permissions(), fs::perms(0640));
      }
    }
    for (const auto& [from, to] : c.links) EXPECT_TRUE(fs::is_symlink(dir / from)) << from;
    EXPECT_EQ(temporaries_below(dir.path()), std::vector<std::string>{});
  }
}

// A file set aside through a link is moved beside the file the link names;
// the link stays and the next save recreates that file.
TEST(AtomicWrite, KeepAsideThroughALink) {
  test::TempDir dir;
  fs::create_directories(dir / "home");
  test::write_file(dir / "dotfiles" / "settings.json", "{broken");
  fs::create_symlink("../dotfiles/settings.json", dir / "home" / "settings.json");
  ASSERT_TRUE(keep_aside(dir / "home" / "settings.json"));
  EXPECT_TRUE(fs::is_symlink(dir / "home" / "settings.json"));
  EXPECT_EQ(names_in(dir / "home"), std::vector<std::string>{"settings.json"});
  EXPECT_EQ(read_file(dir / "dotfiles" / "settings.json.unreadable"), "{broken");
  ASSERT_TRUE(atomic_write(dir / "home" / "settings.json", "{}"));
  EXPECT_EQ(read_file(dir / "dotfiles" / "settings.json"), "{}");
  // A loop of links is not moved.
  fs::create_symlink("loop", dir / "home" / "loop");
  EXPECT_FALSE(keep_aside(dir / "home" / "loop"));
  EXPECT_TRUE(fs::is_symlink(dir / "home" / "loop"));
}

struct WithinCase {
  std::string name;
  std::string root;                                        // below the case's folder
  std::string target;                                      // below the case's folder
  std::vector<std::pair<std::string, std::string>> links;  // as in LinkCase
  std::vector<std::string> old_files;                      // hold "old" before the write
  std::string lands;  // the plain file that must hold "new"; empty: the write fails
};

// In a project only links that end inside it are followed; one that leads out
// is replaced by a plain file, and folders that lead out refuse the write.
TEST(AtomicWrite, FollowsOnlyLinksThatStayInsideTheRoot) {
  const std::vector<WithinCase> cases = {
      {"link to a file inside",
       "proj",
       "proj/a.md",
       {{"proj/a.md", "real/a.md"}},
       {"proj/real/a.md"},
       "proj/real/a.md"},
      {"link to a file outside", "proj", "proj/a.md", {{"proj/a.md", "@/outside/a.md"}}, {"outside/a.md"}, "proj/a.md"},
      {"relative link that climbs out",
       "proj",
       "proj/sub/a.md",
       {{"proj/sub/a.md", "../../outside/a.md"}},
       {"outside/a.md"},
       "proj/sub/a.md"},
      {"dangling link outside", "proj", "proj/a.md", {{"proj/a.md", "@/outside/new.md"}}, {}, "proj/a.md"},
      {"chain that leaves and comes back",
       "proj",
       "proj/a.md",
       {{"proj/a.md", "@/outside/hop"}, {"outside/hop", "@/proj/real.md"}},
       {"proj/real.md"},
       "proj/real.md"},
      {"chain that ends outside",
       "proj",
       "proj/a.md",
       {{"proj/a.md", "hop"}, {"proj/hop", "../outside/a.md"}},
       {"outside/a.md"},
       "proj/a.md"},
      {"root reached through a link",
       "projlink",
       "projlink/a.md",
       {{"projlink", "proj"}, {"proj/a.md", "b.md"}},
       {"proj/b.md"},
       "proj/b.md"},
      {"folder link that leads outside", "proj", "proj/html/index.html", {{"proj/html", "@/outside"}}, {}, ""},
      {"folder link outside, folders still to make",
       "proj",
       "proj/html/x/index.html",
       {{"proj/html", "@/outside"}},
       {},
       ""},
      {"dangling folder link", "proj", "proj/html/x/index.html", {{"proj/html", "@/outside/missing"}}, {}, ""},
      {"dot-dot in the path", "proj", "proj/../outside/a.md", {}, {"outside/a.md"}, ""},
      {"plain file", "proj", "proj/a.md", {}, {"proj/a.md"}, "proj/a.md"},
  };
  for (const WithinCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    fs::create_directories(dir / "proj" / "sub");
    fs::create_directories(dir / "outside");
    for (const std::string& f : c.old_files) test::write_file(dir / f, "old");
    for (const auto& [from, to] : c.links)
      fs::create_symlink(to.starts_with('@') ? (dir.path().string() + to.substr(1)) : to, dir / from);

    auto r = atomic_write_within(dir / c.root, dir / c.target, "new");
    if (c.lands.empty()) {
      EXPECT_FALSE(r);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(read_file(dir / c.lands), "new");
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / c.lands)));
    }
    for (const std::string& f : c.old_files) {
      if (f == c.lands) continue;
      EXPECT_EQ(read_file(dir / f), "old") << f;
    }
    for (const auto& [from, to] : c.links) {
      if (from == c.lands) continue;
      EXPECT_TRUE(fs::is_symlink(dir / from)) << from;
    }
    // Nothing new appears outside the project.
    std::vector<std::string> outside_files;
    for (const auto& e : fs::recursive_directory_iterator(dir / "outside"))
      if (!fs::is_symlink(e.symlink_status())) outside_files.push_back(e.path().filename().string());
    std::vector<std::string> expected_outside;
    for (const std::string& f : c.old_files)
      if (f.starts_with("outside/")) expected_outside.push_back(fs::path(f).filename().string());
    EXPECT_EQ(outside_files, expected_outside);
    EXPECT_EQ(temporaries_below(dir.path()), std::vector<std::string>{});
  }
}

using test::AfterCheck;

struct SwapCase {
  std::string name;
  bool write;           // atomic_write_within, else read_text_within
  std::string target;   // below the project
  std::string swapped;  // below the project: replaced by a link after the check
  std::string link;     // the link text ("@" stands for the case's folder)
  bool refused;         // fails naming the target as outside the project
  std::string lands;    // write: the plain file below the project holding "new"
  std::optional<std::string> text;  // read: what it gives
};

// A folder or file of the project swapped for a link between the check and
// the opening (another process, a tool of a cloned repository) neither leads
// the write or read out of the project nor shows what lies there; a link
// that stays inside is followed as before.
TEST(AtomicWrite, LinkSwappedInAfterTheCheckStaysInsideTheRoot) {
  const std::vector<SwapCase> cases = {
      {"write, folder swapped for a link out", true, "sub/a.md", "sub", "@/outside", true, "", {}},
      {"write, folder swapped for a link out, folders still to make",
       true,
       "sub/x/a.md",
       "sub",
       "@/outside",
       true,
       "",
       {}},
      {"write, folder swapped for a link that climbs out", true, "sub/a.md", "sub", "../outside", true, "", {}},
      {"write, file swapped for a link out", true, "a.md", "a.md", "@/outside/a.md", false, "a.md", {}},
      {"write, folder swapped for a link inside", true, "sub/a.md", "sub", "real", false, "real/a.md", {}},
      {"read, folder swapped for a link out", false, "sub/a.md", "sub", "@/outside", true, "", {}},
      {"read, file swapped for a link out", false, "a.md", "a.md", "@/outside/a.md", false, "", std::nullopt},
      {"read, folder swapped for a link inside", false, "sub/a.md", "sub", "real", false, "", "real"},
  };
  for (const SwapCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path proj = dir / "proj";
    test::write_file(proj / "a.md", "inside");
    test::write_file(proj / "sub" / "a.md", "inside");
    test::write_file(proj / "real" / "a.md", "real");
    test::write_file(dir / "outside" / "a.md", "secret");
    AfterCheck swap([&] {
      fs::remove_all(proj / c.swapped);
      fs::create_symlink(c.link.starts_with('@') ? dir.path().string() + c.link.substr(1) : c.link, proj / c.swapped);
    });

    const fs::path target = proj / c.target;
    const std::string refusal = "路径超出允许的目录: " + target.string();
    if (c.write) {
      auto r = atomic_write_within(proj, target, "new");
      if (c.refused) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), refusal);
      } else {
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(read_file(proj / c.lands), "new");
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(proj / c.lands)));
      }
    } else {
      auto r = read_text_within(proj, target);
      if (c.refused) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), refusal);
      } else {
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, c.text);
      }
    }
    EXPECT_EQ(names_in(dir / "outside"), std::vector<std::string>{"a.md"});
    EXPECT_EQ(read_file(dir / "outside" / "a.md"), "secret");
    EXPECT_EQ(temporaries_below(dir.path()), std::vector<std::string>{});
  }
}

// Every file below `dir` (links as "-> text") with what it holds.
std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = e.path().lexically_relative(dir).string();
    if (e.is_symlink())
      out[rel] = "-> " + fs::read_symlink(e.path()).string();
    else if (e.is_regular_file())
      out[rel] = read_file(e.path());
    else
      out[rel] = "/";
  }
  return out;
}

struct MoveCase {
  std::string name;
  bool rename;                                 // rename_within(from -> to), else remove_within(from)
  bool recursive;                              // remove: the whole folder
  std::string from, to;                        // below the project
  std::string swapped;                         // below the project: replaced by a link after the check
  std::string link;                            // the link text ("@" stands for the case's folder)
  std::string refused;                         // the path the refusal names, else none
  std::map<std::string, std::string> project;  // the project afterwards
};

// A folder swapped for a link out of the project between the check and the
// opening neither renames nor removes anything where it leads; a link that
// is itself the entry is renamed or removed as a link, and one inside the
// tree removed is never followed.
TEST(AtomicWrite, RenameAndRemoveWithinStayInsideTheRoot) {
  const std::vector<MoveCase> cases = {
      {"rename from a folder swapped for a link out",
       true,
       false,
       "sub/a.md",
       "b.md",
       "sub",
       "@/outside",
       "sub/a.md",
       {{"b.md", "b"}, {"sub", "-> @/outside"}, {"tree", "/"}, {"tree/a.md", "f2"}, {"tree/f", "f"}}},
      {"rename into a folder swapped for a link out",
       true,
       false,
       "b.md",
       "sub/a.md",
       "sub",
       "@/outside",
       "sub/a.md",
       {{"b.md", "b"}, {"sub", "-> @/outside"}, {"tree", "/"}, {"tree/a.md", "f2"}, {"tree/f", "f"}}},
      {"rename into folders still to make below a link out",
       true,
       false,
       "b.md",
       "sub/x/a.md",
       "sub",
       "@/outside",
       "sub/x/a.md",
       {{"b.md", "b"}, {"sub", "-> @/outside"}, {"tree", "/"}, {"tree/a.md", "f2"}, {"tree/f", "f"}}},
      {"rename from a folder swapped for a link inside",
       true,
       false,
       "sub/a.md",
       "c.md",
       "sub",
       "tree",
       "",
       {{"b.md", "b"}, {"c.md", "f2"}, {"sub", "-> tree"}, {"tree", "/"}, {"tree/f", "f"}}},
      {"remove from a folder swapped for a link out",
       false,
       false,
       "sub/a.md",
       "",
       "sub",
       "@/outside",
       "sub/a.md",
       {{"b.md", "b"}, {"sub", "-> @/outside"}, {"tree", "/"}, {"tree/a.md", "f2"}, {"tree/f", "f"}}},
      {"remove a tree below a folder swapped for a link out",
       false,
       true,
       "sub/tree",
       "",
       "sub",
       "@/outside",
       "sub/tree",
       {{"b.md", "b"}, {"sub", "-> @/outside"}, {"tree", "/"}, {"tree/a.md", "f2"}, {"tree/f", "f"}}},
      {"remove a tree swapped for a link out",
       false,
       true,
       "tree",
       "",
       "tree",
       "@/outside/tree",
       "",
       {{"b.md", "b"}, {"sub", "/"}, {"sub/a.md", "inside"}}},
      {"remove a tree holding a link out",
       false,
       true,
       "tree",
       "",
       "tree/out",
       "@/outside",
       "",
       {{"b.md", "b"}, {"sub", "/"}, {"sub/a.md", "inside"}}},
  };
  for (const MoveCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path proj = dir / "proj";
    const auto linked = [&](const std::string& text) {
      return text.starts_with('@') ? dir.path().string() + text.substr(1) : text;
    };
    test::write_file(proj / "b.md", "b");
    test::write_file(proj / "sub" / "a.md", "inside");
    test::write_file(proj / "tree" / "f", "f");
    test::write_file(proj / "tree" / "a.md", "f2");
    test::write_file(dir / "outside" / "a.md", "secret");
    test::write_file(dir / "outside" / "tree" / "f", "secret");
    const auto outside_before = tree_of(dir / "outside");
    test::AfterCheck swap([&] {
      fs::remove_all(proj / c.swapped);
      fs::create_symlink(linked(c.link), proj / c.swapped);
    });

    const Status r = c.rename ? rename_within(proj, proj / c.from, proj / c.to) : [&]() -> Status {
      auto removed = remove_within(proj, proj / c.from, c.recursive);
      if (!removed) return fail(removed.error());
      if (!*removed) return fail("nothing removed");
      return {};
    }();
    if (!c.refused.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "路径超出允许的目录: " + (proj / c.refused).string());
    } else {
      ASSERT_TRUE(r) << r.error();
    }
    std::map<std::string, std::string> want;
    for (const auto& [k, v] : c.project) want[k] = v.starts_with("-> ") ? "-> " + linked(v.substr(3)) : v;
    EXPECT_EQ(tree_of(proj), want);
    EXPECT_EQ(tree_of(dir / "outside"), outside_before);
  }
}

TEST(PathKey, NormalisesSeparatorsQuotesAndPrefixes) {
  struct Case {
    const char* in;
    const char* key;
  } cases[] = {
      {"  \"C:\\Users\\Me\\Proj\\\"  ", "C:/Users/Me/Proj"},
      {"\\\\?\\C:\\Work\\App", "C:/Work/App"},
      {"//?/C:/Work/App", "C:/Work/App"},
      {"C:\\", "C:"},
      {"/", "/"},
      {"\\\\", "/"},
      {"///", "/"},
      {"", ""},
      {" \t\u3000 ", ""},
      {"\\\\server\\share\\dir\\", "//server/share/dir"},
      {"A//B", "A//B"},
      {"/home/me/Proj/", "/home/me/Proj"},
      {"/home/me/proj", "/home/me/proj"},  // letter case is kept: another folder on Linux
      {"\"\"/a\"b\"\"", "/a\"b"},
      {"\" /a \"", " /a "},
      {"x", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_path_separators(c.in), c.key) << c.in;
  EXPECT_NE(normalize_path_separators("/home/me/Proj"), normalize_path_separators("/home/me/proj"));
}

}  // namespace
}  // namespace kovra::app
