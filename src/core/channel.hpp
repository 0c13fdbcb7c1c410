// A multi-producer, single-consumer channel, bounded or unbounded. It closes
// for the receiver when every sender has gone (queued items still arrive) and
// for senders when the receiver has gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kovra::core {

namespace detail {

template <class T>
struct ChannelCore {
  std::mutex mu;
  std::condition_variable readable;
  std::condition_variable writable;
  std::deque<T> items;
  std::size_t capacity = 0;  // 0: unbounded
  std::size_t senders = 0;
  bool receiver_alive = true;
  bool overflowed = false;  // an offer found the bounded channel full
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {
    if (core_) {
      std::lock_guard lock(core_->mu);
      ++core_->senders;
    }
  }
  Sender(const Sender& other) : Sender(other.core_) {}
  Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~Sender() { reset(); }

  // Queues `item`, waiting while a bounded channel is full. False when the
  // receiver has gone.
  bool send(T item) {
    if (!core_) return false;
    std::unique_lock lock(core_->mu);
    core_->writable.wait(lock, [&] {
      return !core_->receiver_alive || core_->capacity == 0 || core_->items.size() < core_->capacity;
    });
    if (!core_->receiver_alive) return false;
    core_->items.push_back(std::move(item));
    lock.unlock();
    core_->readable.notify_one();
    return true;
  }

  // Queues `item` without ever waiting: on a full bounded channel everything
  // queued is dropped with `item`, and the receiver is told once. False when
  // the receiver has gone.
  bool offer(T item) {
    if (!core_) return false;
    std::unique_lock lock(core_->mu);
    if (!core_->receiver_alive) return false;
    if (core_->capacity != 0 && core_->items.size() >= core_->capacity) {
      core_->items.clear();
      core_->overflowed = true;
      lock.unlock();
      core_->writable.notify_all();
      return true;
    }
    core_->items.push_back(std::move(item));
    lock.unlock();
    core_->readable.notify_one();
    return true;
  }

  bool receiver_alive() const {
    if (!core_) return false;
    std::lock_guard lock(core_->mu);
    return core_->receiver_alive;
  }

  void reset() {
    if (!core_) return;
    bool last = false;
    {
      std::lock_guard lock(core_->mu);
      last = --core_->senders == 0;
    }
    if (last) core_->readable.notify_all();
    core_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      reset();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { reset(); }

  // The next item; nothing once the channel is closed and drained.
  std::optional<T> recv() {
    std::unique_lock lock(core_->mu);
    core_->readable.wait(lock, [&] { return !core_->items.empty() || core_->senders == 0; });
    return take(lock);
  }

  enum class Wait { kItem, kTimeout, kClosed };

  // The next item, waiting until `deadline` at most.
  std::pair<Wait, std::optional<T>> recv_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(core_->mu);
    if (!core_->readable.wait_until(lock, deadline, [&] { return !core_->items.empty() || core_->senders == 0; }))
      return {Wait::kTimeout, std::nullopt};
    auto item = take(lock);
    return {item ? Wait::kItem : Wait::kClosed, std::move(item)};
  }

  // An item when one is queued now.
  std::optional<T> try_recv() {
    std::unique_lock lock(core_->mu);
    return take(lock);
  }

  // True once after an offer dropped what was queued.
  bool take_overflow() {
    if (!core_) return false;
    std::lock_guard lock(core_->mu);
    return std::exchange(core_->overflowed, false);
  }

  // Every sender has gone and nothing is left to take.
  bool drained_and_closed() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mu);
    return core_->items.empty() && core_->senders == 0;
  }

  void reset() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->mu);
      core_->receiver_alive = false;
      core_->items.clear();
    }
    core_->writable.notify_all();
    core_.reset();
  }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>& lock) {
    if (core_->items.empty()) return std::nullopt;
    T item = std::move(core_->items.front());
    core_->items.pop_front();
    lock.unlock();
    core_->writable.notify_one();
    return item;
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// A channel holding at most `capacity` items (0: unbounded).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  core->capacity = capacity;
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace kovra::core
