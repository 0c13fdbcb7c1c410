// Standard Base64 (RFC 4648 alphabet, "=" padding).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kovra::base64 {

std::string encode(std::string_view bytes);
// Appends the encoding of `bytes` to `out`.
void encode_to(std::string& out, std::string_view bytes);
// The length of the encoding of `n` bytes.
std::size_t encoded_size(std::size_t n);
// Writes the encoding of `bytes` at `out`, which has room for encoded_size().
void encode_into(char* out, std::string_view bytes);

// Strict: padded, standard alphabet, no white space; nothing when invalid.
std::optional<std::string> decode(std::string_view text);

}  // namespace kovra::base64
