// Small text helpers shared across subsystems.
#pragma once

#include <string_view>

namespace kovra::core {

// True for the code points with the Unicode White_Space property.
bool is_unicode_space(char32_t c);

// The text without Unicode white space at either end (UTF-8; an invalid
// sequence counts as a non-space character).
std::string_view trim_unicode_space(std::string_view text);

}  // namespace kovra::core
