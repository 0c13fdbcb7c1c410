// The process's standard input, output and error as plain descriptors,
// unbuffered: for the short-lived helper modes, which start without the C++
// streams.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "core/result.hpp"

namespace kovra::platform {

// Up to buf.size() bytes of standard input: how many, 0 at its end; the
// system error text on a read failure.
Result<std::size_t> read_stdin(std::span<char> buf);

// Writes all of `text`; a failure (a closed pipe, say) ends the write and is ignored.
void write_stdout(std::string_view text);
void write_stderr(std::string_view text);

}  // namespace kovra::platform
