// Random identifiers.
#pragma once

#include <string>

namespace kovra::core {

// A random version-4 UUID, lower-case and hyphenated (36 characters).
std::string random_uuid();

}  // namespace kovra::core
