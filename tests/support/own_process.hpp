// What this test process holds now: resident memory, its peak, threads.
#pragma once

#include <unistd.h>

#include <fstream>
#include <string>

namespace kovra::test {

// This process's resident memory now, in KiB.
inline long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// A line "Name:   N kB" of /proc/self/status as N; -1 when absent.
inline long own_status_value(const std::string& name) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(name + ":")) return std::stol(line.substr(name.size() + 1));
  return -1;
}

inline long thread_count() {
  return own_status_value("Threads");
}

// Starts the peak of resident memory over from what is resident now.
inline void reset_peak_resident() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// The peak of resident memory since the start or the last reset, in KiB.
inline long peak_resident_kib() {
  return own_status_value("VmHWM");
}

}  // namespace kovra::test
