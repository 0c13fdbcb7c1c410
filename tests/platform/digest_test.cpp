// SHA-256 of bytes and of files read in pieces.
#include "platform/digest.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace kovra::platform {
namespace {

TEST(Digest, FileMatchesBytesAcrossPieces) {
  test::TempDir tmp;
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  for (std::size_t size : {std::size_t{0}, std::size_t{3}, std::size_t{8192}, std::size_t{20000}}) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 31 % 251);
    std::ofstream(tmp / "f", std::ios::binary | std::ios::trunc) << bytes;
    auto sum = sha256_file_hex(tmp / "f");
    ASSERT_TRUE(sum) << sum.error();
    EXPECT_EQ(*sum, sha256_hex(bytes)) << size;
  }
  EXPECT_FALSE(sha256_file_hex(tmp / "missing"));
  EXPECT_FALSE(sha256_file_hex(tmp.path()));  // a folder cannot be read
}

}  // namespace
}  // namespace kovra::platform
