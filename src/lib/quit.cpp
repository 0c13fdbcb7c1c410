#include "lib/quit.hpp"

#include <cstdio>
#include <functional>

#include <fmt/format.h>

#include "app/app.hpp"
#include "git/runner.hpp"
#include "hooks/services.hpp"
#include "imagen/tasks.hpp"
#include "platform/desktop.hpp"

namespace kovra::app {

namespace {

QuitState& quit_state(App& app) { return *app.try_state<QuitState>(); }

// Only the path that moved the attempt to Exiting gets here.
void exit_application(App& app, QuitState& q) {
  if (q.services.shutdown_sessions) q.services.shutdown_sessions();
  if (q.services.stop_awake) q.services.stop_awake();
  app.exit(0);
}

}  // namespace

uint8_t QuitState::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

uint32_t QuitState::attempt() const {
  std::lock_guard lock(mu_);
  return attempt_;
}

std::optional<std::pair<uint32_t, bool>> QuitState::open_attempt() {
  std::lock_guard lock(mu_);
  if (state_ == Idle) {
    attempt_ = ++counter_;
    state_ = Waiting;
    return std::pair(attempt_, true);
  }
  if (state_ == Waiting) return std::pair(attempt_, false);
  return std::nullopt;
}

bool QuitState::transition(uint8_t from, uint8_t to, uint32_t attempt) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || state_ != from || attempt_ != attempt) return false;
    state_ = to;
  }
  changed_.notify_all();
  return true;
}

void QuitState::wait_in(uint8_t phase, uint32_t attempt, std::chrono::milliseconds delay) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, delay, [&] { return closed_ || state_ != phase || attempt_ != attempt; });
}

void QuitState::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  changed_.notify_all();
}

namespace {

// The watchdog and the finisher each get a thread of their own: a runtime
// whose workers are all busy must not hold up the exit. The application
// joins them before it goes; a change of the attempt or the end of the event
// loop wakes them early.
void after_delay(App& app, uint8_t phase, uint32_t attempt, std::chrono::milliseconds delay,
                 void (*then)(App&, uint32_t)) {
  app.spawn_long([&app, phase, attempt, delay, then] {
    quit_state(app).wait_in(phase, attempt, delay);
    then(app, attempt);
  });
}

}  // namespace

void show_main_window(App& app) {
  if (auto* desktop = app.desktop()) desktop->show_window("main");
}

void request_quit(App& app) {
  QuitState& q = quit_state(app);
  auto opened = q.open_attempt();
  if (!opened) return;
  const auto [attempt, is_new] = *opened;
  if (is_new) after_delay(app, QuitState::Waiting, attempt, q.watchdog_delay, quit_watchdog);
  if (auto sent = app.emit("app-quitting", attempt); !sent)
    std::fputs(fmt::format("无法通知界面保存后退出：{}\n", sent.error()).c_str(), stderr);
}

void quit_watchdog(App& app, uint32_t attempt) {
  QuitState& q = quit_state(app);
  if (!q.transition(QuitState::Waiting, QuitState::Exiting, attempt)) return;
  if (q.services.mark_deliveries_quitting) q.services.mark_deliveries_quitting();
  exit_application(app, q);
}

namespace {

constexpr int kDeliveryChecks = 15;
constexpr std::chrono::milliseconds kDeliveryPause{100};

// One check of the running deliveries; while some run, the next comes after
// a pause on the runtime's timer, which holds no thread. After the last
// check's pause the exit goes on.
void wait_for_deliveries(App& app, uint32_t attempt, int checks_left, std::function<void()> then) {
  QuitState& q = quit_state(app);
  if (checks_left > 0 && q.services.deliveries_running && q.services.deliveries_running()) {
    app.spawn_after(kDeliveryPause, [&app, attempt, checks_left, then = std::move(then)]() mutable {
      wait_for_deliveries(app, attempt, checks_left - 1, std::move(then));
    });
    return;
  }
  finish_quit(app, attempt);
  if (then) then();
}

}  // namespace

Status quit_ready(App& app, uint32_t attempt_id, std::function<void()> then) {
  QuitState& q = quit_state(app);
  if (!q.transition(QuitState::Waiting, QuitState::Ready, attempt_id)) return fail(kStaleQuitAttempt);
  after_delay(app, QuitState::Ready, attempt_id, q.finisher_delay, finish_quit);
  if (q.services.mark_deliveries_quitting) q.services.mark_deliveries_quitting();
  wait_for_deliveries(app, attempt_id, kDeliveryChecks, std::move(then));
  return {};
}

void finish_quit(App& app, uint32_t attempt) {
  QuitState& q = quit_state(app);
  if (q.transition(QuitState::Ready, QuitState::Exiting, attempt)) exit_application(app, q);
}

void after_event_loop(App& app) {
  // What is joined below may be waiting on a git read.
  const git::StopReads stop_git_reads;
  if (auto* q = app.try_state<QuitState>()) q->close();
  // Picture calls in flight are stopped and record nothing; queued ones stay
  // queued rather than calling a provider with no window left.
  if (auto* images = app.try_state<imagen::ImagenState>()) imagen::end_queued_tasks(*images);
  // Phone sessions read the terminal tables and the gateway's state.
  if (auto* q = app.try_state<QuitState>(); q && q->services.stop_mobile) q->services.stop_mobile();
  if (auto* q = app.try_state<QuitState>(); q && q->services.stop_sessions) q->services.stop_sessions();
  if (auto* q = app.try_state<QuitState>(); q && q->services.stop_tunnel) q->services.stop_tunnel();
  // Pool requests read the index state and the registry.
  if (auto* status = app.try_state<hooks::StatusServices>()) {
    status->mcp_pool_requests.close();
    status->mcp_pool_requests.join();
    status->delivery_requests.close();
    status->delivery_requests.join();
  }
}

Status quit_cancel(App& app, uint32_t attempt_id) {
  QuitState& q = quit_state(app);
  if (!q.transition(QuitState::Waiting, QuitState::Idle, attempt_id)) return fail(kStaleQuitAttempt);
  show_main_window(app);
  return {};
}

}  // namespace kovra::app
