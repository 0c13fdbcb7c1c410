// A host name lookup that answers only once the test releases it. It keeps
// its state alive itself, as it may end after the code that asked is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace kovra::test {

struct LookupGate {
  std::mutex mu;
  std::condition_variable changed;
  bool started = false, released = false, finished = false;

  void set(bool LookupGate::*flag) {
    std::lock_guard lock(mu);
    this->*flag = true;
    changed.notify_all();
  }
  bool is(bool LookupGate::*flag) {
    std::lock_guard lock(mu);
    return this->*flag;
  }
  // Bounded, so that code that waits for the lookup fails its test instead of hanging it.
  void wait(bool LookupGate::*flag) {
    std::unique_lock lock(mu);
    changed.wait_for(lock, std::chrono::seconds(60), [&] { return this->*flag; });
  }
};

// Answers 127.0.0.1 once released; `on_start` runs when the lookup begins.
inline std::function<Result<std::vector<std::string>>(const std::string&, uint16_t)> blocking_lookup(
    std::shared_ptr<LookupGate> gate, std::function<void()> on_start = {}) {
  return [gate = std::move(gate), on_start = std::move(on_start)](const std::string&,
                                                                  uint16_t) -> Result<std::vector<std::string>> {
    if (on_start) on_start();
    gate->set(&LookupGate::started);
    gate->wait(&LookupGate::released);
    gate->set(&LookupGate::finished);
    return std::vector<std::string>{"127.0.0.1"};
  };
}

}  // namespace kovra::test
