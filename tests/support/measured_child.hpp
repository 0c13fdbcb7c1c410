// A child process run to its end (or killed at a deadline), with the peak
// resident memory the kernel counted for it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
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

// Runs `body` in a forked child whose address space is limited to `bytes`;
// the child's exit code is what `body` returns, 99 when it throws (a failed
// allocation). None when a signal ended the child.
std::optional<int> run_in_limited_child(std::size_t bytes, const std::function<int()>& body);

// The same with files limited to `bytes` instead: a write beyond fails.
std::optional<int> run_with_file_size_limit(std::size_t bytes, const std::function<int()>& body);

}  // namespace kovra::test
