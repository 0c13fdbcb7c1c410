// Front matter: the `---` block at the top of a file, and its values written
// and read back.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::rules {

// `value` is the trimmed text after a key's colon. A value that is one whole
// double-quoted scalar has its quotes removed and `\\` and `\"` decoded (other
// backslashes stay); one whole single-quoted scalar has its quotes removed
// and `''` decoded. Any other value loses every double quote at both ends,
// then every apostrophe at both ends, with nothing decoded.
std::string read_scalar(std::string_view value);

// `value` in double quotes, each `\` and `"` in it escaped with a backslash:
// what read_scalar decodes back to `value`.
std::string write_double_quoted(std::string_view value);

struct FrontMatterBlock {
  // The lines between the two `---` lines, line ends removed.
  std::vector<std::string_view> lines;
  // What follows the closing line, leading line breaks removed.
  std::string_view body;
};

// None when the first line (trimmed) is not `---` or no later line closes it.
std::optional<FrontMatterBlock> split_front_matter(std::string_view text);

// The front matter lines of `text` under no key of `written`: other keys and
// comments, each with the indented or list lines below it, as they stand.
std::vector<std::string> other_front_matter(std::string_view text, std::span<const std::string_view> written);

}  // namespace kovra::rules
