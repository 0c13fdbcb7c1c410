#include "account_switch/journal.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "support/temp_dir.hpp"

namespace kovra::account_switch {
namespace {

namespace fs = std::filesystem;

const std::string kF0(64, 'a');
const std::string kTarget(64, 'b');

IntentJournal sample(JournalPhase phase = JournalPhase::Prepared, std::optional<std::string> f0 = kF0) {
  return IntentJournal{1, phase, std::move(f0), kTarget, 1700000000};
}

std::vector<std::string> temp_files(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name.find(".kovra-tmp-") != std::string::npos) names.push_back(name);
  }
  return names;
}

TEST(JournalText, CompactWithTheFiveKeysInOrder) {
  EXPECT_EQ(journal_text(sample()), R"({"version":1,"phase":"prepared","f0_sha256":")" + kF0 +
                                        R"(","target_sha256":")" + kTarget + R"(","updated_at_unix":1700000000})");
  EXPECT_EQ(journal_text(sample(JournalPhase::NativeWritten, std::nullopt)),
            R"({"version":1,"phase":"native_written","f0_sha256":null,"target_sha256":")" + kTarget +
                R"(","updated_at_unix":1700000000})");
  EXPECT_NE(journal_text(sample(JournalPhase::MirrorWritten)).find(R"("phase":"mirror_written")"), std::string::npos);
}

TEST(JournalFile, WrittenByteExactIntoNewFoldersAndReadBack) {
  test::TempDir dir;
  const fs::path path = dir / "a" / "b" / "agy-switch-journal.json";
  ASSERT_TRUE(write_journal(path, sample()));
  EXPECT_EQ(test::read_file(path), journal_text(sample()));  // no final line break
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::others_all, fs::perms::none);

  // A new swap overwrites the journal.
  ASSERT_TRUE(write_journal(path, sample(JournalPhase::MirrorWritten, std::nullopt)));
  auto read = read_journal(path);
  ASSERT_TRUE(read) << read.error();
  ASSERT_TRUE(*read);
  EXPECT_EQ(**read, sample(JournalPhase::MirrorWritten, std::nullopt));
  EXPECT_TRUE(temp_files(path.parent_path()).empty());
}

TEST(JournalFile, PathWithoutFileNameFails) {
  test::TempDir dir;
  EXPECT_FALSE(write_journal(dir.path() / "sub" / "", sample()));
}

TEST(JournalFile, FailedRenameRemovesTheTemporaryFile) {
  test::TempDir dir;
  const fs::path path = dir / "agy-switch-journal.json";
  fs::create_directories(path / "occupied");  // a non-empty folder cannot be replaced
  EXPECT_FALSE(write_journal(path, sample()));
  EXPECT_TRUE(temp_files(dir.path()).empty());
}

// Leftovers of an earlier process that had our pid, at every other number:
// each write skips the taken names and leaves them alone.
TEST(JournalFile, LeftoverTemporaryFilesOfOurPidAreSkippedNotReused) {
  test::TempDir dir;
  const fs::path path = dir / "agy-switch-journal.json";
  std::set<std::string> planted;
  for (int n = 0; n < 8000; n += 2) {
    const std::string name = fmt::format(".agy-switch-journal.json.kovra-tmp-{}-{}", ::getpid(), n);
    test::write_file(dir / name, "leftover");
    planted.insert(name);
  }
  for (int i = 0; i < 4; ++i) {
    const IntentJournal j{1, JournalPhase::Prepared, kF0, kTarget, static_cast<uint64_t>(i)};
    ASSERT_TRUE(write_journal(path, j)) << i;
    EXPECT_EQ(test::read_file(path), journal_text(j));
  }
  const auto left = temp_files(dir.path());
  EXPECT_EQ(std::set<std::string>(left.begin(), left.end()), planted);
  for (const auto& name : planted) EXPECT_EQ(test::read_file(dir / name), "leftover") << name;
}

// Every temporary file created in the folder, by name, while several threads write.
TEST(JournalFile, TemporaryNamesOfOneProcessNeverRepeat) {
  test::TempDir dir;
  const fs::path path = dir / "agy-switch-journal.json";
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_GE(inotify_add_watch(fd, dir.path().c_str(), IN_CREATE), 0);

  constexpr int kThreads = 4, kWrites = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i)
        if (!write_journal(path, IntentJournal{1, JournalPhase::Prepared, kF0, kTarget, static_cast<uint64_t>(t)}))
          ++failures;
    });
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures, 0);

  std::vector<std::string> created;
  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      if (ev->len > 0) created.emplace_back(ev->name);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  ::close(fd);

  const std::string prefix = fmt::format(".agy-switch-journal.json.kovra-tmp-{}-", ::getpid());
  for (const auto& name : created) {
    ASSERT_TRUE(name.starts_with(prefix)) << name;
    EXPECT_EQ(name.find_first_not_of("0123456789", prefix.size()), std::string::npos) << name;
  }
  EXPECT_EQ(created.size(), static_cast<size_t>(kThreads * kWrites));
  EXPECT_EQ(std::set<std::string>(created.begin(), created.end()).size(), created.size());
  EXPECT_TRUE(temp_files(dir.path()).empty());
}

// A reader never sees half a journal while it is being replaced.
TEST(JournalFile, ReaderSeesTheOldOrTheNewJournalNeverAMixture) {
  test::TempDir dir;
  const fs::path path = dir / "agy-switch-journal.json";
  const IntentJournal a = sample(JournalPhase::Prepared);
  const IntentJournal b = sample(JournalPhase::MirrorWritten, std::nullopt);
  ASSERT_TRUE(write_journal(path, a));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 300; ++i) (void)write_journal(path, i % 2 ? a : b);
    done = true;
  });
  int reads = 0, bad = 0;
  while (!done || reads == 0) {
    auto read = read_journal(path);
    ++reads;
    if (!read || !*read || (**read != a && **read != b)) ++bad;
  }
  writer.join();
  EXPECT_EQ(bad, 0) << "of " << reads;
}

struct ReadCase {
  const char* name;
  std::string text;
  bool readable;
};

std::string with(const std::string& f0, const std::string& tail = "") {
  return R"({"version":1,"phase":"native_written",)" + f0 + R"("target_sha256":")" + kTarget +
         R"(","updated_at_unix":5)" + tail + "}";
}

TEST(JournalFile, StrictReading) {
  const std::string good = with(R"("f0_sha256":")" + kF0 + R"(",)");
  const std::vector<ReadCase> cases = {
      {"normal", good, true},
      {"white space around", " \n\t" + good + "\r\n ", true},
      {"unknown key skipped", with("", R"(,"extra":{"x":[1,2]})"), true},
      {"f0 missing reads as null", with(""), true},
      {"f0 null", with(R"("f0_sha256":null,)"), true},
      {"keys in another order", R"({"updated_at_unix":5,"target_sha256":"t","phase":"prepared","version":1})", true},
      {"empty file", "", false},
      {"white space only", "  \n", false},
      {"unknown phase", R"({"version":1,"phase":"done","target_sha256":"t","updated_at_unix":5})", false},
      {"phase in another case", R"({"version":1,"phase":"Prepared","target_sha256":"t","updated_at_unix":5})", false},
      {"duplicate key", with("", R"(,"updated_at_unix":6)"), false},
      {"f0 given twice", with(R"("f0_sha256":null,"f0_sha256":null,)"), false},
      {"missing version", R"({"phase":"prepared","target_sha256":"t","updated_at_unix":5})", false},
      {"missing phase", R"({"version":1,"target_sha256":"t","updated_at_unix":5})", false},
      {"missing target", R"({"version":1,"phase":"prepared","updated_at_unix":5})", false},
      {"missing time", R"({"version":1,"phase":"prepared","target_sha256":"t"})", false},
      {"version as text", R"({"version":"1","phase":"prepared","target_sha256":"t","updated_at_unix":5})", false},
      {"version negative", R"({"version":-1,"phase":"prepared","target_sha256":"t","updated_at_unix":5})", false},
      {"version above u32", R"({"version":4294967296,"phase":"prepared","target_sha256":"t","updated_at_unix":5})",
       false},
      {"time fraction", R"({"version":1,"phase":"prepared","target_sha256":"t","updated_at_unix":5.5})", false},
      {"time above u64",
       R"({"version":1,"phase":"prepared","target_sha256":"t","updated_at_unix":18446744073709551616})", false},
      {"f0 a number", with(R"("f0_sha256":7,)"), false},
      {"target null", R"({"version":1,"phase":"prepared","target_sha256":null,"updated_at_unix":5})", false},
      {"trailing text", good + "x", false},
      {"two objects", good + good, false},
      {"an array", "[" + good + "]", false},
      {"byte-order mark", "\xEF\xBB\xBF" + good, false},
  };
  test::TempDir dir;
  const fs::path path = dir / "agy-switch-journal.json";
  for (const auto& c : cases) {
    test::write_file(path, c.text);
    auto read = read_journal(path);
    EXPECT_EQ(read.has_value(), c.readable) << c.name;
    if (read) {
      EXPECT_TRUE(read->has_value()) << c.name;
    }
  }

  test::write_file(path, with(""));
  auto read = read_journal(path);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, (IntentJournal{1, JournalPhase::NativeWritten, std::nullopt, kTarget, 5}));
}

TEST(JournalFile, MissingFileIsNoJournalAndAFolderIsUnreadable) {
  test::TempDir dir;
  auto missing = read_journal(dir / "agy-switch-journal.json");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  fs::create_directories(dir / "folder");
  EXPECT_FALSE(read_journal(dir / "folder"));
}

TEST(JournalFile, RemoveFailsOnlyForAReasonOtherThanAbsence) {
  test::TempDir dir;
  const fs::path path = dir / "agy-switch-journal.json";
  EXPECT_FALSE(remove_journal(path));  // absent
  ASSERT_TRUE(write_journal(path, sample()));
  EXPECT_FALSE(remove_journal(path));
  EXPECT_FALSE(fs::exists(path));
  fs::create_directories(path / "occupied");
  EXPECT_TRUE(remove_journal(path));
  EXPECT_TRUE(fs::exists(path));
}

TEST(JournalClock, WholeSecondsOfTheWallClock) {
  const auto before =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const uint64_t now = core::now_secs();
  EXPECT_GE(now, static_cast<uint64_t>(before));
  EXPECT_LT(now, static_cast<uint64_t>(before) + 3600);
}

}  // namespace
}  // namespace kovra::account_switch
