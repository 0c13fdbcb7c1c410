#include "platform/protect.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace kovra::platform {
namespace {

namespace fs = std::filesystem;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

class ProtectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = dir_ / "secret.key";
  }
  static void write_file(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

  test::TempDir temp_;
  fs::path dir_ = temp_.path();
  fs::path key_;
};

TEST_F(ProtectTest, RoundTripsAndCreatesAPrivateKeyFile) {
  const mode_t old_mask = ::umask(0);  // the key file's mode must not depend on the umask
  auto first = protect(key_, "sk-ant-123");
  ::umask(old_mask);
  ASSERT_TRUE(first.has_value()) << first.error();

  struct stat st {};
  ASSERT_EQ(::stat(key_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1)
      << "no temporary file left beside the key";

  const std::vector<std::string> plains = {
      "sk-ant-123", "中文密钥：令牌 🔑", std::string("nul\0inside", 10), std::string(10000, 'x'), "",
  };
  for (const auto& plain : plains) {
    auto sealed = protect(key_, plain);
    ASSERT_TRUE(sealed.has_value()) << sealed.error();
    EXPECT_TRUE(is_protected(*sealed));
    EXPECT_TRUE(sealed->starts_with("kovra-protected:v1:"));
    auto opened = unprotect(key_, *sealed);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ(*opened, plain);
  }
}

TEST_F(ProtectTest, SameTextGivesDifferentValues) {
  auto a = protect(key_, "same");
  auto b = protect(key_, "same");
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(*a, *b);
  EXPECT_EQ(unprotect(key_, *a).value_or(""), "same");
  EXPECT_EQ(unprotect(key_, *b).value_or(""), "same");
}

TEST_F(ProtectTest, IsProtectedLooksAtThePrefix) {
  EXPECT_TRUE(is_protected("kovra-protected:v1:AAAA"));
  EXPECT_TRUE(is_protected("kovra-protected:v1:"));
  EXPECT_FALSE(is_protected("kovra-protected:v2:AAAA"));
  EXPECT_FALSE(is_protected(" kovra-protected:v1:AAAA"));
  EXPECT_FALSE(is_protected("sk-plain"));
  EXPECT_FALSE(is_protected(""));
}

TEST_F(ProtectTest, DamagedValuesAreRefused) {
  const std::string prefix = "kovra-protected:v1:";
  auto sealed = protect(key_, "a secret value");
  ASSERT_TRUE(sealed.has_value());
  const std::string body = sealed->substr(prefix.size());
  ASSERT_EQ(body.size() % 4, 0u);

  // Every character carries bits of the nonce, the ciphertext or the tag; moving
  // one by 32 places flips the top bit of its six, which is never padding.
  for (std::size_t i = 0; i < body.size() && body[i] != '='; ++i) {
    std::string tampered = body;
    const std::size_t at = std::string_view(kAlphabet).find(body[i]);
    ASSERT_NE(at, std::string::npos);
    tampered[i] = kAlphabet[(at + 32) % 64];
    EXPECT_FALSE(unprotect(key_, prefix + tampered).has_value()) << "character " << i;
  }

  const std::vector<std::string> damaged = {
      "a secret value",                          // plain text, no prefix
      prefix,                                    // nothing after the prefix
      prefix + body.substr(0, body.size() - 4),  // cut short
      prefix + body + "AAAA",                    // longer
      prefix + body + "\n",                      // trailing white space
      prefix + " " + body,
      prefix + "!!!!",
      prefix + "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",  // 30 zero bytes: no tag check passes
      prefix + "AAAA",                                      // shorter than nonce + tag
      "kovra-protected:v2:" + body,
  };
  for (const auto& text : damaged) {
    EXPECT_FALSE(unprotect(key_, text).has_value()) << text;
  }
  EXPECT_EQ(unprotect(key_, *sealed).value_or(""), "a secret value");
}

TEST_F(ProtectTest, ValueFromAnotherKeyIsRefused) {
  const fs::path other = dir_ / "other.key";
  auto mine = protect(key_, "token");
  auto theirs = protect(other, "token");
  ASSERT_TRUE(mine.has_value() && theirs.has_value());
  EXPECT_NE(test::read_file(key_), test::read_file(other));
  auto opened = unprotect(key_, *theirs);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), "protected value does not authenticate under this key");
  EXPECT_FALSE(unprotect(other, *mine).has_value());
  EXPECT_EQ(unprotect(other, *theirs).value_or(""), "token");
}

TEST_F(ProtectTest, BadKeyFilesFailCleanly) {
  auto sealed = protect(key_, "x");
  ASSERT_TRUE(sealed.has_value());

  // A missing key file is not created by unprotect.
  const fs::path missing = dir_ / "missing.key";
  EXPECT_FALSE(unprotect(missing, *sealed).has_value());
  EXPECT_FALSE(fs::exists(missing));

  struct BadKey {
    std::string name;
    std::string bytes;
  };
  const std::vector<BadKey> bad = {
      {"short.key", std::string(31, 'k')},
      {"long.key", std::string(33, 'k')},
      {"empty.key", ""},
  };
  for (const auto& [name, bytes] : bad) {
    const fs::path path = dir_ / name;
    write_file(path, bytes);
    auto p = protect(path, "x");
    ASSERT_FALSE(p.has_value()) << name;
    EXPECT_NE(p.error().find(path.string()), std::string::npos) << p.error();
    EXPECT_FALSE(unprotect(path, *sealed).has_value()) << name;
    EXPECT_EQ(test::read_file(path), bytes) << name << " must be left as it was";
  }

  const fs::path folder = dir_ / "folder.key";
  fs::create_directory(folder);
  EXPECT_FALSE(protect(folder, "x").has_value());
  EXPECT_FALSE(unprotect(folder, *sealed).has_value());

  const fs::path no_dir = dir_ / "no" / "such" / "secret.key";
  EXPECT_FALSE(protect(no_dir, "x").has_value());
}

TEST_F(ProtectTest, UsesAnExistingKeyInTheDocumentedFormat) {
  std::string key_bytes;
  for (int i = 0; i < 32; ++i) key_bytes.push_back(static_cast<char>(i * 7 + 1));
  write_file(key_, key_bytes);
  ASSERT_EQ(::chmod(key_.c_str(), 0600), 0);

  const std::string plain = "外部可读";
  auto sealed = protect(key_, plain);
  ASSERT_TRUE(sealed.has_value()) << sealed.error();
  EXPECT_EQ(test::read_file(key_), key_bytes);

  // base64(nonce 12 + ciphertext + tag 16), the prefix as associated data.
  const std::string prefix = "kovra-protected:v1:";
  const std::string body = sealed->substr(prefix.size());
  std::vector<unsigned char> raw(body.size() / 4 * 3);
  ASSERT_GT(
      EVP_DecodeBlock(raw.data(), reinterpret_cast<const unsigned char*>(body.data()), static_cast<int>(body.size())),
      0);
  raw.resize(raw.size() - (body.ends_with("==") ? 2 : body.ends_with("=") ? 1 : 0));
  ASSERT_EQ(raw.size(), 12 + plain.size() + 16);

  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(plain.size(), '\0');
  int len = 0;
  int tail = 0;
  const auto* key = reinterpret_cast<const unsigned char*>(key_bytes.data());
  std::vector<unsigned char> tag(raw.end() - 16, raw.end());
  const bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, raw.data()) == 1 &&
                  EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(prefix.data()),
                                    static_cast<int>(prefix.size())) == 1 &&
                  EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, raw.data() + 12,
                                    static_cast<int>(plain.size())) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
                  EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  ASSERT_TRUE(ok);
  EXPECT_EQ(out, plain);
}

TEST_F(ProtectTest, ConcurrentFirstUseMakesOneKey) {
  const fs::path fresh = dir_ / "fresh.key";
  std::vector<std::string> sealed(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    threads.emplace_back([&, i] { sealed[i] = protect(fresh, "shared").value_or(""); });
  }
  for (auto& t : threads) t.join();
  for (const auto& s : sealed) {
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(unprotect(fresh, s).value_or("?"), "shared");
  }
}

}  // namespace
}  // namespace kovra::platform
