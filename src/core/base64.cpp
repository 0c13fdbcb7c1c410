/*
 * Turns bytes into padded Base64 and back. The encode functions all end in encode_block(), which
 * works from a table of character pairs built at compile time and writes into memory sized
 * beforehand with encoded_size(). Decoding checks the text itself before OpenSSL converts it,
 * because OpenSSL's block decoder accepts more than the strict form.
 */
#include "core/base64.hpp"

#include <openssl/evp.h>

#include <climits>
#include <cstdint>
#include <cstring>

namespace kovra::base64 {

namespace {

bool is_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every 12-bit group as its two output characters, low byte first.
struct PairTable {
  std::uint16_t pairs[4096];
  constexpr PairTable() : pairs() {
    // For v = 1 the low byte is 'A' and the high byte 'B', stored as "AB".
    for (unsigned v = 0; v < 4096; ++v)
      pairs[v] = static_cast<std::uint16_t>(static_cast<unsigned char>(kAlphabet[v >> 6]) |
                                            static_cast<unsigned char>(kAlphabet[v & 63]) << 8);
  }
};
constexpr PairTable kPairs;

// Writes the encoding of `n` bytes at `in` to `out` (4 * ceil(n / 3) characters).
void encode_block(const unsigned char* in, std::size_t n, char* out) {
  const std::uint16_t* pairs = kPairs.pairs;
  std::size_t i = 0;
  // Six bytes a step from an eight-byte load: four lookups, one store.
  for (; i + 8 <= n; i += 6) {
    std::uint64_t w;
    std::memcpy(&w, in + i, 8);
    // Brings the first input byte to the top, so the four 12-bit groups start at bits 52, 40, 28
    // and 16. The low 16 bits are two bytes read ahead, which the next step loads again.
    w = __builtin_bswap64(w);
    const std::uint64_t text = std::uint64_t{pairs[(w >> 52) & 0xFFF]} | std::uint64_t{pairs[(w >> 40) & 0xFFF]} << 16 |
                               std::uint64_t{pairs[(w >> 28) & 0xFFF]} << 32 |
                               std::uint64_t{pairs[(w >> 16) & 0xFFF]} << 48;
    std::memcpy(out, &text, 8);
    out += 8;
  }
  for (; i + 3 <= n; i += 3) {
    const unsigned v = unsigned{in[i]} << 16 | unsigned{in[i + 1]} << 8 | in[i + 2];
    std::memcpy(out, &pairs[v >> 12], 2);
    std::memcpy(out + 2, &pairs[v & 0xFFF], 2);
    out += 4;
  }
  if (const std::size_t rest = n - i; rest > 0) {
    // One byte 0x4D gives v = 0x4D0000, so indexes 19 and 16: "TQ==".
    const unsigned v = unsigned{in[i]} << 16 | (rest == 2 ? unsigned{in[i + 1]} << 8 : 0u);
    out[0] = kAlphabet[v >> 18];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out[3] = '=';
  }
}

}  // namespace

std::size_t encoded_size(std::size_t n) {
  return 4 * ((n + 2) / 3);
}

void encode_into(char* out, std::string_view bytes) {
  encode_block(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out);
}

void encode_to(std::string& out, std::string_view bytes) {
  const std::size_t at = out.size();
  const std::size_t size = encoded_size(bytes.size());
  // The size is returned as asked: libstdc++ 12 may pass the capacity.
  out.resize_and_overwrite(at + size, [&](char* p, std::size_t) {
    encode_into(p + at, bytes);
    return at + size;
  });
}

std::string encode(std::string_view bytes) {
  std::string out;
  encode_to(out, bytes);
  return out;
}

std::optional<std::string> decode(std::string_view text) {
  if (text.empty()) return std::string();
  if (text.size() % 4 != 0 || text.size() > INT_MAX) return std::nullopt;
  std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  // EVP_DecodeBlock skips white space at the ends, so the characters are checked first. A "="
  // before the padding fails here too, as in "====".
  for (std::size_t i = 0; i < text.size() - padding; ++i)
    if (!is_alphabet(text[i])) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0 || static_cast<std::size_t>(n) != out.size()) return std::nullopt;
  // The decoder counts padding as zero bytes: "TQ==" yields three bytes, of which one is kept.
  out.resize(out.size() - padding);
  return out;
}

}  // namespace kovra::base64
