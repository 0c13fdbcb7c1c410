// The one gate of every lesson text that is proposed or saved: no empty or
// over-long text, no private key, and every line that looks sensitive masked.
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kovra::vault {

inline constexpr std::string_view kMaskedLine = "[已脱敏]";

// The trimmed text with sensitive lines replaced by kMaskedLine, or the refusal.
Result<std::string> check_lesson_text(std::string_view text);

}  // namespace kovra::vault
