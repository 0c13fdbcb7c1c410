// The quit handshake: the front end saves before the application ends, and a
// front end that never answers cannot keep it alive.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "core/result.hpp"

namespace kovra::app {

class App;

// What ending the application asks of other subsystems.
struct ExitServices {
  std::function<void()> mark_deliveries_quitting;
  std::function<bool()> deliveries_running;
  std::function<void()> shutdown_sessions;
  std::function<void()> stop_awake;
  // After the event loop: ends what is left and waits for the session
  // workers, which use the application's state.
  std::function<void()> stop_sessions;
  // Ends the tunnel's link and stream threads and waits for them.
  std::function<void()> stop_tunnel;
  // Ends the phone gateway's listener, sessions and relay links and waits for them.
  std::function<void()> stop_mobile;
};

class QuitState {
 public:
  enum Phase : uint8_t { Idle = 0, Waiting = 1, Ready = 2, Exiting = 3 };

  ExitServices services;
  std::chrono::milliseconds watchdog_delay{6000};
  std::chrono::milliseconds finisher_delay{2000};

  uint8_t state() const;
  uint32_t attempt() const;

  // Opens a new attempt from Idle (true), or names the one already waiting;
  // none while an attempt is ready or exiting.
  std::optional<std::pair<uint32_t, bool>> open_attempt();
  // Moves `attempt` from `from` to `to` when it is the current attempt in
  // that state; only the caller that moved it gets true.
  bool transition(uint8_t from, uint8_t to, uint32_t attempt);
  // Sleeps up to `delay` while `attempt` stays in `phase` and nothing closed.
  void wait_in(uint8_t phase, uint32_t attempt, std::chrono::milliseconds delay);
  // The event loop has ended: no attempt moves any more and every wait ends.
  void close();

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool closed_ = false;
  uint8_t state_ = Idle;
  uint32_t attempt_ = 0;
  uint32_t counter_ = 0;
};

inline constexpr const char* kStaleQuitAttempt = "本次退出请求已失效。";

// Opens a quit attempt (or repeats the open one) and sends `app-quitting`.
void request_quit(App& app);
// The front end has saved: stop deliveries, wait briefly, end the application.
// A stale attempt fails at once. Otherwise the wait goes on on the runtime's
// timers after the return, and `then` runs once it has ended and the exit
// has been asked for (or taken by another path).
Status quit_ready(App& app, uint32_t attempt_id, std::function<void()> then = {});
// The front end stays: back to idle, the main window shown.
Status quit_cancel(App& app, uint32_t attempt_id);

void quit_watchdog(App& app, uint32_t attempt);
void finish_quit(App& app, uint32_t attempt);

// The last step once the event loop has ended, before the application goes:
// no thread that uses it is left running.
void after_event_loop(App& app);

// Shows, unminimises and focuses the main window.
void show_main_window(App& app);

}  // namespace kovra::app
