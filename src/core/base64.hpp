// Standard Base64 (RFC 4648 alphabet, "=" padding).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kovra::base64 {

std::string encode(std::string_view bytes);
// Appends the encoding of `bytes` to `out`.
void encode_to(std::string& out, std::string_view bytes);

// Strict: padded, standard alphabet, no white space; nothing when invalid.
std::optional<std::string> decode(std::string_view text);

}  // namespace kovra::base64
