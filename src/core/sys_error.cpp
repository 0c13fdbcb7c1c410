#include "core/sys_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace kovra {

std::string system_error_text(int code) {
  char buf[256];
  // GNU strerror_r returns the message, which may not be buf.
  const char* msg = strerror_r(code, buf, sizeof buf);
  std::string text = msg ? msg : "Unknown error";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return fmt::format("{} (os error {})", text, code);
}

std::string last_system_error() { return system_error_text(errno); }

}  // namespace kovra
