// A child process run to its end (or killed at a deadline), with the peak
// resident memory the kernel counted for it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kovra::test {

struct MeasuredChild {
  std::optional<int> exit_code;  // none when a signal ended it
  bool timed_out = false;        // killed at the deadline
  long peak_rss_kib = 0;         // ru_maxrss of the child
};

// Runs argv[0] (a path) with its output discarded.
MeasuredChild run_measured(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

}  // namespace kovra::test
