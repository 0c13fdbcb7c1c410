// A "busy" flag held by one owner at a time: taken by compare-and-swap and
// released when the hold goes away, on every path.
#pragma once

#include <atomic>
#include <optional>
#include <utility>

namespace kovra::core {

class FlagHold {
 public:
  // None when the flag is already held.
  static std::optional<FlagHold> try_take(std::atomic<bool>& flag) {
    bool expected = false;
    if (!flag.compare_exchange_strong(expected, true)) return std::nullopt;
    return FlagHold(flag);
  }

  FlagHold(FlagHold&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
  FlagHold& operator=(FlagHold&&) = delete;
  ~FlagHold() {
    if (flag_) flag_->store(false);
  }

 private:
  explicit FlagHold(std::atomic<bool>& flag) : flag_(&flag) {}
  std::atomic<bool>* flag_;
};

}  // namespace kovra::core
