// Leftovers of interrupted atomic writes: a dead writer's temporaries go, a
// live one's stay; a replaced file keeps its mode.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "app/atomic_write.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace kovra {
namespace {

namespace fs = std::filesystem;

// The id of a process that has ended.
pid_t dead_pid() {
  platform::SpawnOptions options;
  options.program = "true";
  options.stdout_mode = platform::Stdio::kNull;
  options.stderr_mode = platform::Stdio::kNull;
  auto child = platform::spawn(options);
  EXPECT_TRUE(child) << child.error();
  // wait() reaps the child, so from then on this id names no process, unless the system hands it
  // out again.
  const pid_t pid = child->pid();
  (void)child->wait();
  return pid;
}

TEST(Leftovers, DeadWritersTemporariesAreRemovedLiveOnesStay) {
  test::TempDir dir;
  const pid_t dead = dead_pid();
  const pid_t live = ::getpid();
  // temp("config.json", 42) gives ".config.json.tmp-42-1766100000000": a leading dot, the target's
  // name, the marker, the writer's id and a number.
  const auto temp = [](const std::string& name, pid_t pid) {
    return "." + name + ".tmp-" + std::to_string(pid) + "-1766100000000";
  };
  // One lies two folders down, so the sweep has to recurse. The last has the marker inside its own
  // name, ".a.tmp-b.tmp-<pid>-…", so the id has to be read after the last marker, not the first.
  const std::vector<fs::path> gone = {dir / temp("config.json", dead), dir / "sub" / "deeper" / temp("x.md", dead),
                                      dir / temp("a.tmp-b", dead)};
  // Besides the live writer's files, these are near misses: no leading dot, an id that is not all
  // digits, no target name before the marker, and an empty id between the two dashes.
  const std::vector<fs::path> kept = {
      dir / temp("config.json", live),  dir / "config.json",       dir / ("config.json.tmp-" + std::to_string(dead)),
      dir / ".x.tmp-12ab-1",            dir / ".tmp-1-1",           dir / ("." + std::to_string(dead) + ".tmp--1"),
      dir / temp("scrollback", live),
  };
  for (const auto& p : gone) {
    fs::create_directories(p.parent_path());
    test::write_file(p, "partial");
  }
  for (const auto& p : kept) test::write_file(p, "keep");
  // A link named like a temporary is not followed or removed.
  fs::create_symlink(dir / "config.json", dir / temp("link", dead));

  // The count is 3: the link is not in it.
  EXPECT_EQ(app::remove_stale_temporaries(dir.path()), gone.size());
  for (const auto& p : gone) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::is_symlink(dir / temp("link", dead)));
  EXPECT_EQ(app::remove_stale_temporaries(dir / "missing"), 0u);
}

TEST(Leftovers, ReplacedFileKeepsItsMode) {
  test::TempDir dir;
  // Under this mask a file created with 0666 ends up 0644, so the 0666 round passes only if the
  // old mode is put back explicitly.
  const ::mode_t old_mask = ::umask(022);
  for (auto mode : {fs::perms(0600), fs::perms(0755), fs::perms(0640), fs::perms(0666)}) {
    const fs::path target = dir / "target";
    test::write_file(target, "old");
    fs::permissions(target, mode, fs::perm_options::replace);
    ASSERT_TRUE(app::atomic_write(target, "new"));
    EXPECT_EQ(test::read_file(target), "new");
    EXPECT_EQ(fs::status(target).permissions(), mode) << std::oct << static_cast<unsigned>(mode);
  }
  // A new file: 0644 less the umask, as before.
  ASSERT_TRUE(app::atomic_write(dir / "fresh", "x"));
  EXPECT_EQ(fs::status(dir / "fresh").permissions(), fs::perms(0644));
  ::umask(old_mask);
}

}  // namespace
}  // namespace kovra
