// Keep-awake: holds the system awake while the front end says work runs.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/result.hpp"

namespace kovra::app {

// Takes the system's keep-awake request; the returned function releases it.
using SleepInhibitor = std::function<Result<std::function<void()>>()>;

class KeepAwakeControl {
 public:
  explicit KeepAwakeControl(SleepInhibitor inhibit);
  ~KeepAwakeControl();

  // `awake_sync`: hold the request while both are true, release it otherwise.
  Status sync(bool enabled, bool active);
  // Marks the application exiting and releases the request for good.
  void stop_for_exit();
  bool holding() const;

 private:
  struct Worker;
  void stop_worker();  // under mu_

  SleepInhibitor inhibit_;
  mutable std::mutex mu_;
  bool exiting_ = false;
  std::unique_ptr<Worker> worker_;
};

}  // namespace kovra::app
