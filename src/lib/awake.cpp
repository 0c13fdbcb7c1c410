#include "lib/awake.hpp"

#include <condition_variable>
#include <future>
#include <pthread.h>
#include <system_error>

#include <fmt/format.h>

#include "core/sys_error.hpp"

namespace kovra::app {

// The "idle-sleep" thread holds the request for its whole life and releases
// it itself when told to stop.
struct KeepAwakeControl::Worker {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::thread thread;

  void request_stop() {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    cv.notify_all();
    if (thread.joinable()) thread.join();
  }
};

KeepAwakeControl::KeepAwakeControl(SleepInhibitor inhibit) : inhibit_(std::move(inhibit)) {}

KeepAwakeControl::~KeepAwakeControl() { stop_for_exit(); }

void KeepAwakeControl::stop_worker() {
  if (!worker_) return;
  worker_->request_stop();
  worker_.reset();
}

Status KeepAwakeControl::sync(bool enabled, bool active) {
  std::lock_guard lock(mu_);
  if (!(enabled && active) || exiting_) {
    stop_worker();
    return {};
  }
  if (worker_) return {};

  auto worker = std::make_unique<Worker>();
  std::promise<bool> report;
  std::future<bool> reported = report.get_future();
  Worker* w = worker.get();
  try {
    w->thread = std::thread([w, inhibit = inhibit_, report = std::move(report)]() mutable {
      pthread_setname_np(pthread_self(), "idle-sleep");
      auto release = inhibit ? inhibit() : Result<std::function<void()>>(fail("no inhibitor"));
      report.set_value(release.has_value());
      if (!release) return;
      std::unique_lock lock(w->mu);
      w->cv.wait(lock, [w] { return w->stop; });
      lock.unlock();
      if (*release) (*release)();
    });
  } catch (const std::system_error& e) {
    return fail(fmt::format("无法启动防休眠线程：{}", kovra::system_error_text(e.code().value())));
  }
  bool held = false;
  try {
    held = reported.get();
  } catch (const std::future_error&) {
    held = false;  // ended without reporting
  }
  if (!held) {
    worker->request_stop();
    return fail("系统未能启用防休眠");
  }
  worker_ = std::move(worker);
  return {};
}

void KeepAwakeControl::stop_for_exit() {
  std::lock_guard lock(mu_);
  exiting_ = true;
  stop_worker();
}

bool KeepAwakeControl::holding() const {
  std::lock_guard lock(mu_);
  return worker_ != nullptr;
}

}  // namespace kovra::app
