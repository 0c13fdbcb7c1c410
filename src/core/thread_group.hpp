// Threads that are waited for together. Each started thread counts until its
// function, and everything that function captured, is gone. An owner that
// closes the group and joins it before it goes is never used by one of them
// afterwards.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace kovra::core {

class ThreadGroup {
 public:
  // Runs `fn` on a new thread; false (and `fn` dropped here) once closed or
  // when no thread can be made.
  bool start(std::move_only_function<void()> fn);
  // No thread starts after this.
  void close();
  bool closed() const;
  // Returns once every started thread has finished.
  void join();

 private:
  struct Shared {
    mutable std::mutex mu;
    std::condition_variable idle;
    std::size_t running = 0;
    bool closed = false;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace kovra::core
