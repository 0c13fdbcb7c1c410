// The application handle: the managed state objects, the main thread, the
// asynchronous runtime and the events sent to the windows.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace kovra::platform {
class DesktopHost;
}

namespace kovra::app {

class App {
 public:
  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Managed state: created once at start-up, alive until exit, found by type.
  // They go in the reverse order they came, so a state is gone before the
  // ones it was made from (and whose threads it may still be using).
  template <class S>
  S& manage(std::unique_ptr<S> state) {
    S& ref = *state;
    std::shared_ptr<void> replaced;
    std::lock_guard lock(states_mu_);
    const std::type_index type(typeid(S));
    auto& slot = states_[type];
    replaced = std::exchange(slot, std::shared_ptr<void>(std::move(state)));
    if (replaced) std::erase(order_, type);
    order_.push_back(type);
    return ref;
  }
  template <class S>
  S* try_state() const {
    std::lock_guard lock(states_mu_);
    auto it = states_.find(std::type_index(typeid(S)));
    return it == states_.end() ? nullptr : static_cast<S*>(it->second.get());
  }

  // Sends {event, payload} to every window. Fails when no window can be told.
  Status emit(std::string_view event, const json::Json& payload);
  // The same with the payload already written as compact JSON text (for hot
  // paths that need no tree).
  Status emit_json_text(std::string_view event, std::string_view payload_json);
  // The whole {"event", "payload"} message already written as compact JSON.
  Status emit_message(std::string message) { return send_event(std::move(message)); }

  // Runs `fn` on the main thread (the event loop).
  void post_main(std::function<void()> fn);
  // Runs `fn` on the asynchronous runtime, now or after `delay`.
  void spawn(std::function<void()> fn);
  void spawn_after(std::chrono::milliseconds delay, std::function<void()> fn);
  // Runs `fn` on a thread of its own, outside the runtime's workers: for work
  // that waits on children or locks for long (runs, checks), so that commands
  // and timers always find a free worker. Dropped once the application goes.
  void spawn_long(std::function<void()> fn);

  // Ends the event loop with `code`.
  void exit(int code);

  platform::DesktopHost* desktop() const { return desktop_; }

  // Wiring, set once by start-up (tests set their own).
  void set_desktop(platform::DesktopHost* host) { desktop_ = host; }
  void set_event_sink(std::function<Status(std::string message)> sink);
  void set_main_poster(std::function<void(std::function<void()>)> poster);
  void set_exit(std::function<void(int)> exit);

 private:
  struct Runtime;
  Status send_event(std::string message);

  mutable std::mutex states_mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  std::vector<std::type_index> order_;  // in the order managed
  platform::DesktopHost* desktop_ = nullptr;
  std::mutex wiring_mu_;
  std::function<Status(std::string)> event_sink_;
  std::function<void(std::function<void()>)> main_poster_;
  std::function<void(int)> exit_;
  std::unique_ptr<Runtime> runtime_;
};

}  // namespace kovra::app
