// Archives that claim smaller sizes than they hold: unpacking stops at the
// claim, reports the failure and leaves no half-written entry; a file of that
// name already there is kept as it was.
#include <gtest/gtest.h>
#include <zip.h>

#include <cstring>
#include <filesystem>

#include "fsx/zip.hpp"
#include "support/temp_dir.hpp"

namespace kovra {
namespace {

namespace fs = std::filesystem;

struct Entry {
  std::string name;
  std::string data;
  std::optional<uint32_t> claimed_size{};  // written over the real one in both headers
};

void put_le32(std::string& bytes, std::size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

uint16_t le16(const std::string& bytes, std::size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8);
}

// A deflated archive of `entries`, then each claimed size patched into the
// local header and the central directory record of its entry.
void make_lying_zip(const fs::path& path, const std::vector<Entry>& entries) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(za, nullptr);
  for (const Entry& e : entries) {
    zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
    zip_int64_t index = zip_file_add(za, e.name.c_str(), src, 0);
    ASSERT_GE(index, 0) << zip_strerror(za);
    ASSERT_EQ(zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 9), 0);
  }
  ASSERT_EQ(zip_close(za), 0);

  std::string bytes = test::read_file(path);
  // (signature, offset of the size, offset of the name length, offset of the name)
  for (auto [signature, size_at, name_len_at, name_at] :
       {std::tuple{"PK\3\4", 22, 26, 30}, std::tuple{"PK\1\2", 24, 28, 46}}) {
    for (std::size_t at = bytes.find(signature); at != std::string::npos; at = bytes.find(signature, at + 4)) {
      const std::string name = bytes.substr(at + name_at, le16(bytes, at + name_len_at));
      for (const Entry& e : entries)
        if (e.name == name && e.claimed_size) put_le32(bytes, at + size_at, *e.claimed_size);
    }
  }
  test::write_file(path, bytes);
}

TEST(LyingZip, EntryLargerThanItsClaimIsDroppedAndTheUnpackFails) {
  test::TempDir dir;
  const fs::path archive = dir / "a.zip";
  const std::string zeros(std::size_t{4} << 20, '\0');  // deflates to a few KiB
  make_lying_zip(archive, {{"first.txt", "honest\n"}, {"sub/bomb.bin", zeros, 1024}, {"after.txt", "later\n"}});
  ASSERT_LT(fs::file_size(archive), std::uintmax_t{64} << 10);
  const fs::path out = dir / "out";
  fs::create_directories(out / "sub");
  test::write_file(out / "sub" / "bomb.bin", "an older file of that name");

  auto unpacked = fsx::unzip_into(fsx::Root::any(), archive.string(), out.string());
  ASSERT_FALSE(unpacked);
  EXPECT_NE(unpacked.error().find("1024"), std::string::npos) << unpacked.error();
  EXPECT_EQ(test::read_file(out / "first.txt"), "honest\n");
  EXPECT_EQ(test::read_file(out / "sub" / "bomb.bin"), "an older file of that name");
  EXPECT_FALSE(fs::exists(out / "after.txt"));
  // Nothing of the dropped entry stays beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(out / "sub"), fs::directory_iterator()), 1);

  fs::remove(out / "sub" / "bomb.bin");
  ASSERT_FALSE(fsx::unzip_into(fsx::Root::any(), archive.string(), out.string()));
  EXPECT_FALSE(fs::exists(out / "sub" / "bomb.bin"));
  EXPECT_TRUE(fs::is_empty(out / "sub"));
}

}  // namespace
}  // namespace kovra
