// Message digests.
#pragma once

#include <string>
#include <string_view>

namespace kovra::platform {

// The SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace kovra::platform
