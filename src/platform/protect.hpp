// Secrets stored protected: AES-256-GCM under a random per-user key kept in a
// 0600 key file, the result stored as text with a fixed prefix.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kovra::platform {

inline constexpr std::string_view kProtectedPrefix = "kovra-protected:v1:";

// Encrypts `plain` under the key in `key_file`, creating the key file (mode
// 0600) when it does not exist. Answers kProtectedPrefix + base64(nonce +
// ciphertext + tag); two calls on the same text differ.
Result<std::string> protect(const std::filesystem::path& key_file, std::string_view plain);

// Whether `text` has the protected form's prefix.
bool is_protected(std::string_view text);

// The plain text back. Fails on a missing or damaged key file, a value that is
// not in the protected form, or one that does not authenticate under this key;
// it never answers partial or unchecked text.
Result<std::string> unprotect(const std::filesystem::path& key_file, std::string_view text);

}  // namespace kovra::platform
