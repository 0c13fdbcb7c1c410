// Reading one front matter value back: the inverse of the modules' quoting.
#pragma once

#include <string>
#include <string_view>

namespace kovra::rules {

// `value` is the trimmed text after a key's colon. A value that is one whole
// double-quoted scalar has its quotes removed and `\\` and `\"` decoded (other
// backslashes stay); one whole single-quoted scalar has its quotes removed
// and `''` decoded. Any other value loses every double quote at both ends,
// then every apostrophe at both ends, with nothing decoded.
std::string read_scalar(std::string_view value);

}  // namespace kovra::rules
