// Base64 against the RFC 4648 vectors and against OpenSSL's encoder for every
// length around the six-byte steps of ours, with every byte value.
#include "core/base64.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>

namespace kovra {
namespace {

std::string openssl_encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

TEST(Base64, RfcVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(base64::encode(plain), text) << plain;
    EXPECT_EQ(base64::decode(text), plain) << text;
  }
}

TEST(Base64, EveryLengthAndByteAsOpenSsl) {
  std::mt19937 random(7);
  std::string bytes;
  for (int i = 0; i < 512; ++i) bytes += static_cast<char>(i < 256 ? i : random());
  for (std::size_t n = 0; n <= bytes.size(); ++n) {
    const std::string_view part(bytes.data(), n);
    const std::string text = base64::encode(part);
    ASSERT_EQ(text, openssl_encode(part)) << n;
    ASSERT_EQ(text.size(), base64::encoded_size(n));
    ASSERT_EQ(base64::decode(text), part) << n;
  }
  // Appending keeps what is there.
  std::string out = "head:";
  base64::encode_to(out, "foobar");
  EXPECT_EQ(out, "head:Zm9vYmFy");
}

}  // namespace
}  // namespace kovra
