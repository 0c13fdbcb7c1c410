// The system error text: the operating system's message, " (os error N)".
#pragma once

#include <string>

namespace kovra {

// Message for an errno value, e.g. "No such file or directory (os error 2)".
std::string system_error_text(int code);

// The same for the current errno.
std::string last_system_error();

}  // namespace kovra
