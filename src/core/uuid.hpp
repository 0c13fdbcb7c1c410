// Random identifiers.
#pragma once

#include <string>

namespace kovra::core {

// A random version-4 UUID, lower-case and hyphenated (36 characters).
std::string random_uuid();
// The same without hyphens (32 lower-case hex digits).
std::string random_uuid_hex();

}  // namespace kovra::core
