#include "core/base64.hpp"

#include <openssl/evp.h>

#include <climits>

namespace kovra::base64 {

namespace {

bool is_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

void encode_to(std::string& out, std::string_view bytes) {
  // EVP_EncodeBlock takes an int length: encode in slices of whole triples.
  constexpr std::size_t kSlice = 3u << 26;
  while (!bytes.empty()) {
    std::string_view part = bytes.substr(0, kSlice);
    bytes.remove_prefix(part.size());
    std::size_t at = out.size();
    out.resize(at + 4 * ((part.size() + 2) / 3) + 1);
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                            reinterpret_cast<const unsigned char*>(part.data()), static_cast<int>(part.size()));
    out.resize(at + static_cast<std::size_t>(n));
  }
}

std::string encode(std::string_view bytes) {
  std::string out;
  out.reserve(4 * ((bytes.size() + 2) / 3));
  encode_to(out, bytes);
  return out;
}

std::optional<std::string> decode(std::string_view text) {
  if (text.empty()) return std::string();
  if (text.size() % 4 != 0 || text.size() > INT_MAX) return std::nullopt;
  std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  for (std::size_t i = 0; i < text.size() - padding; ++i)
    if (!is_alphabet(text[i])) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0 || static_cast<std::size_t>(n) != out.size()) return std::nullopt;
  out.resize(out.size() - padding);
  return out;
}

}  // namespace kovra::base64
