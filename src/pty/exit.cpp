/*
 * Handles the end of terminal sessions, whether the child exits by itself or the program stops
 * them. `wait_for_exit` waits for one child, takes its session out of the table if it is still the
 * live one, and then reports the exit. The killed set links it with the code that stops sessions:
 * a mark of tab and generation, placed before the kill, tells the waiter that the exit was
 * intended. Sessions are moved out under the table lock but destroyed after it is released.
 */
#include <fmt/format.h>

#include <chrono>
#include <filesystem>

#include "pty/launch.hpp"
#include "pty/workers.hpp"

namespace kovra::pty {

// A signal is reported the way shells do it, as 128 plus its number, so signal 9 gives 137. A
// failed wait, or one with neither value, gives kExitCodeUnknown.
std::uint32_t exit_code_of(const Result<platform::PtyExit>& exit) {
  if (!exit) return kExitCodeUnknown;
  if (exit->exit_code) return static_cast<std::uint32_t>(*exit->exit_code);
  if (exit->signal) return 128u + static_cast<std::uint32_t>(*exit->signal);
  return kExitCodeUnknown;
}

std::pair<std::string, std::string> exit_notification_text(std::string_view cwd, std::string_view engine_label,
                                                           std::uint32_t exit_code) {
  // "/work/app/" is cut to "/work/app" and shown as "app". A lone "/" is kept by the size test,
  // has no file name, and so falls back to the full `cwd`.
  std::string_view trimmed = cwd;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::string last = std::filesystem::path(trimmed).filename().string();
  if (last.empty()) last = std::string(cwd);
  return {fmt::format("{} - 会话异常退出", last), fmt::format("{} 进程意外结束（退出码 {}）", engine_label, exit_code)};
}

void wait_for_exit(WaiterContext ctx) {
  const std::uint32_t exit_code = exit_code_of(ctx.child.wait());
  (void)ctx.completion.recv_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(150));

  // Declared outside the block so that the session outlives the table lock and is destroyed only
  // at the reset below.
  std::optional<PtySession> removed;
  {
    auto table = ctx.tables.sessions->lock();
    PtySession* live = table.find(ctx.tab_id);
    // The tail goes with the session; after a kill with no later session it
    // stays only for a phone to replay, else a closed tab would keep it for
    // the rest of the process.
    bool drop_tail = false;
    // The tab may already run a newer session under the same id. The generation test leaves that
    // session, its subscribers and its output tail alone; generation 0 matches nothing.
    if (live && ctx.pty_gen != 0 && live->ptyGen == ctx.pty_gen) {
      removed = remove_session(table, ctx.tab_id);
      end_launch_files(removed->settingsFile, ctx.pty_gen);
      {
        std::lock_guard lock(ctx.tables.output_subscribers->mu);
        ctx.tables.output_subscribers->map.erase(ctx.tab_id);
      }
      {
        std::lock_guard lock(ctx.tables.phone_attach_counts->mu);
        ctx.tables.phone_attach_counts->map.erase(ctx.tab_id);
      }
      drop_tail = true;
    } else if (!live) {
      std::lock_guard lock(ctx.tables.phone_attach_counts->mu);
      drop_tail = !ctx.tables.phone_attach_counts->map.contains(ctx.tab_id);
    }
    if (drop_tail) {
      std::lock_guard lock(ctx.tables.output_tails->mu);
      ctx.tables.output_tails->map.erase(ctx.tab_id);
    }
  }
  removed.reset();  // closes the console and the writer, stops the search proxy

  const auto& s = ctx.services;
  if (ctx.hook_token && s.engineering_forget && s.engineering_forget(ctx.tab_id, ctx.hook_token) &&
      s.engineering_emit_state)
    s.engineering_emit_state(ctx.tab_id);

  bool killed = false;
  {
    std::lock_guard lock(ctx.tables.killed_sessions->mu);
    // Erasing both tests the mark and uses it up, so the set does not grow with each killed
    // session.
    killed = ctx.tables.killed_sessions->set.erase({ctx.tab_id, ctx.pty_gen}) > 0;
  }

  // Only an unrequested exit with a nonzero code notifies. Without a focus service the window
  // counts as unfocused, and without a preference service notification counts as wanted.
  if (!killed && exit_code != 0) {
    bool focused = s.main_window_focused && s.main_window_focused();
    bool wanted = !s.notify_on_error || s.notify_on_error();
    if (!focused && wanted && s.notify) {
      auto [title, body] = exit_notification_text(ctx.cwd, ctx.engine_label, exit_code);
      s.notify(title, body);
    }
  }

  if (ctx.local_agy && s.account_switch_worker) s.account_switch_worker(ctx.tab_id, ctx.pty_gen, exit_code);

  if (ctx.app) {
    json::Json payload = json::Json::object();
    payload["tabId"] = ctx.tab_id;
    payload["exitCode"] = exit_code;
    payload["ptyGen"] = ctx.pty_gen;
    (void)ctx.app->emit("pty-exit", payload);
  }
}

void shutdown_all(PtyTables& tables) {
  std::vector<PtySession> taken;
  {
    auto table = tables.sessions->lock();
    {
      std::lock_guard lock(tables.killed_sessions->mu);
      // The marks are set before the kills, so that the waiters do not announce these exits as
      // abnormal.
      for (const auto& [tab, session] : table.map()) tables.killed_sessions->set.insert({tab, session.ptyGen});
    }
    taken.reserve(table.map().size());
    for (auto& [tab, session] : table.map()) taken.push_back(std::move(session));
    table.map().clear();
  }
  // The kills run on the moved-out sessions with the table unlocked, so waiters can take that lock
  // meanwhile.
  for (auto& session : taken) {
    if (session.killer) session.killer->kill(std::chrono::milliseconds(0));
    end_launch_files(session.settingsFile, session.ptyGen);
  }
  taken.clear();
}

void stop_sessions(PtyState& state) {
  // The order matters: a worker blocked in `wait_for_exit` returns only after its child has ended,
  // so joining before the sessions are stopped could block for as long as a child runs.
  state.workers.close();
  shutdown_all(state.tables);
  state.workers.join();
}

}  // namespace kovra::pty
