// The wall clock as Unix time, the form stored in files and sent to the page.
#pragma once

#include <chrono>
#include <cstdint>

namespace kovra::core {

// Milliseconds since the Unix epoch (0 for a clock set before it).
inline uint64_t now_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// Seconds since the Unix epoch (0 for a clock set before it).
inline uint64_t now_secs() {
  return now_ms() / 1000;
}

}  // namespace kovra::core
