// Instants for scheduler tests, written as UTC dates and times.
#pragma once

#include <chrono>
#include <cstdint>

namespace kovra::scheduler::test_support {

// Epoch milliseconds of a UTC date and time.
inline int64_t utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  using namespace std::chrono;
  const sys_days day{year{y} / month{mo} / d};
  return duration_cast<milliseconds>(day.time_since_epoch()).count() + ((h * 60 + mi) * 60 + s) * int64_t{1000} + ms;
}

}  // namespace kovra::scheduler::test_support
