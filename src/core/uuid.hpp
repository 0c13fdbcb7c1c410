// Random identifiers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kovra::core {

// A random version-4 UUID, lower-case and hyphenated (36 characters).
std::string random_uuid();
// The same without hyphens (32 lower-case hex digits).
std::string random_uuid_hex();

// The canonical lower-case hyphenated text of a UUID written as 32 digits,
// hyphenated, in braces or as "urn:uuid:"; none otherwise.
std::optional<std::string> canonical_uuid(std::string_view text);

}  // namespace kovra::core
