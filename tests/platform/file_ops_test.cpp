#include "platform/file_ops.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "core/sys_error.hpp"
#include "support/temp_dir.hpp"

namespace kovra::platform {
namespace {

namespace fs = std::filesystem;

std::string digits(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('0' + i % 10));
  return s;
}

// Neither a FIFO nor a device may hold the caller: each is refused at once.
TEST(ReadRegularFileTail, LastBytesOfRegularFilesOnly) {
  test::TempDir dir;
  test::write_file(dir / "small", "abc");
  test::write_file(dir / "exact", digits(8));
  test::write_file(dir / "large", digits(20));
  test::write_file(dir / "empty", "");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "small", dir / "link");
  fs::create_directories(dir / "folder");

  struct Case {
    fs::path path;
    std::string bytes;  // when read
    bool truncated = false;
    std::string error;  // when refused
  } cases[] = {
      {dir / "small", "abc", false, ""},
      {dir / "exact", "01234567", false, ""},
      {dir / "large", "23456789", true, ""},
      {dir / "empty", "", false, ""},
      {dir / "fifo", "", false, std::string(kNotRegularFile)},
      {"/dev/zero", "", false, std::string(kNotRegularFile)},
      {dir / "link", "", false, system_error_text(ELOOP)},
      {dir / "folder", "", false, system_error_text(EISDIR)},
      {dir / "missing", "", false, system_error_text(ENOENT)},
  };
  for (const Case& c : cases) {
    auto read = read_regular_file_tail(c.path, 8);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.path << ": " << read.error();
      EXPECT_EQ(read->bytes, c.bytes) << c.path;
      EXPECT_EQ(read->truncated, c.truncated) << c.path;
    } else {
      ASSERT_FALSE(read) << c.path;
      EXPECT_EQ(read.error(), c.error) << c.path;
    }
  }
}

// A sparse file of 3 GiB costs one tail's worth of memory and reading.
TEST(ReadRegularFileTail, AHugeFileIsReadFromItsEnd) {
  test::TempDir dir;
  const fs::path huge = dir / "huge";
  test::write_file(huge, "");
  fs::resize_file(huge, uint64_t{3} << 30);
  {
    auto read = read_regular_file_tail(huge, 4);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->bytes, std::string(4, '\0'));
    EXPECT_TRUE(read->truncated);
  }
  fs::resize_file(huge, (uint64_t{3} << 30) - 2);
  std::FILE* f = std::fopen(huge.c_str(), "ab");
  ASSERT_NE(f, nullptr);
  std::fputs("end", f);
  std::fclose(f);
  auto read = read_regular_file_tail(huge, 4);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->bytes, std::string("\0end", 4));
}

TEST(ReadRegularFile, LinksAreFollowedOnlyWhenAsked) {
  test::TempDir dir;
  test::write_file(dir / "file", "text");
  fs::create_symlink(dir / "file", dir / "link");
  auto followed = read_regular_file(dir / "link", 100);
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_EQ(followed->bytes, "text");
  auto refused = read_regular_file(dir / "link", 100, Links::kRefuse);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), system_error_text(ELOOP));
  auto direct = read_regular_file(dir / "file", 100, Links::kRefuse);
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_EQ(direct->bytes, "text");
}

// A project file is read only when every component beneath the root is a
// plain name of a folder or of the regular file itself, both with openat2
// and with the component walk that stands in for it.
TEST(ReadProjectFileNofollow, NoLinkAndNoStepOutOfTheRoot) {
  test::TempDir dir;
  const fs::path root = dir / "project";
  test::write_file(root / "src" / "a.ts", "inside");
  test::write_file(dir / "outside" / "a.ts", "outside");
  fs::create_symlink(root / "src" / "a.ts", root / "file-link.ts");
  fs::create_symlink(root / "src", root / "folder-link");
  fs::create_symlink(dir / "outside", root / "out-link");
  ASSERT_EQ(::mkfifo((root / "pipe.ts").c_str(), 0644), 0);
  test::write_file(root / "big.ts", digits(101));
  using R = ProjectFileRefusal;
  struct Case {
    std::string relative;
    std::expected<std::string, R> want;
  };
  const std::vector<Case> cases = {
      {"src/a.ts", "inside"},
      {"./src//a.ts", "inside"},
      {"file-link.ts", std::unexpected(R::kNotRegular)},
      {"folder-link/a.ts", std::unexpected(R::kNotRegular)},
      {"out-link/a.ts", std::unexpected(R::kNotRegular)},
      {"../outside/a.ts", std::unexpected(R::kNotRegular)},
      {"src/../src/a.ts", std::unexpected(R::kNotRegular)},
      {(dir / "outside" / "a.ts").string(), std::unexpected(R::kNotRegular)},
      {"pipe.ts", std::unexpected(R::kNotRegular)},
      {"src", std::unexpected(R::kNotRegular)},
      {"", std::unexpected(R::kNotRegular)},
      {"big.ts", std::unexpected(R::kTooLarge)},
      {"missing.ts", std::unexpected(R::kMissing)},
      {"missing/a.ts", std::unexpected(R::kMissing)},
      {"src/a.ts/b.ts", std::unexpected(R::kMissing)},
  };
  auto folder = open_folder(root);
  ASSERT_TRUE(folder);
  for (const Beneath how : {Beneath::kAny, Beneath::kWalk}) {
    for (const auto& c : cases) {
      const auto got = read_project_file_nofollow(folder->get(), c.relative, 100, how);
      EXPECT_EQ(got, c.want) << c.relative << (how == Beneath::kWalk ? " (walk)" : "");
    }
  }
  EXPECT_EQ(read_project_file_nofollow(root, "src/a.ts", 100), "inside");
  EXPECT_EQ(read_project_file_nofollow(dir / "gone", "src/a.ts", 100), std::unexpected(R::kMissing));
}

}  // namespace
}  // namespace kovra::platform
