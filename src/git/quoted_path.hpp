// Paths as git prints them: a name that holds a byte git finds unusual (a
// quote, a backslash, a control character; any non-ASCII byte unless
// core.quotePath is false) comes in double quotes with C escapes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kovra::git {

struct QuotedName {
  std::string name;        // the bytes the quoted form stands for
  std::size_t length = 0;  // of the quoted form, both quotes included
};

// The quoted name at the start of `text`; none when `text` does not begin
// with a double quote or its escapes or closing quote are missing or wrong.
std::optional<QuotedName> read_quoted_name(std::string_view text);

// The name a path of git's output stands for: a text that is one whole quoted
// name unquoted, any other text as it is.
std::string unquote_path(std::string_view text);

}  // namespace kovra::git
