#include "platform/file_ops.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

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

}  // namespace
}  // namespace kovra::platform
