// Message digests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kovra::platform {

// The SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// The SHA-256 of a file's bytes, read in pieces; fails with the system error text.
Result<std::string> sha256_file_hex(const std::filesystem::path& path);

}  // namespace kovra::platform
