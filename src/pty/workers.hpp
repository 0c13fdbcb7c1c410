// The two workers of a live session: the reader thread, which drains the
// console and batches its output into `pty-data` events itself, and the
// waiter thread, which sees the child's end, takes the session out and sends
// `pty-exit`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "core/channel.hpp"
#include "platform/pty.hpp"
#include "pty/session.hpp"
#include "runtime/pty_batch.hpp"

namespace kovra::pty {

inline constexpr std::size_t kPieceSize = 16384;

// The exit code reported when the child's end could not be waited for: never
// 0, so a failed wait is not taken for a clean exit.
inline constexpr std::uint32_t kExitCodeUnknown = 0xFFFFFFFFu;

// The exit code of an ended child: its status code, or 128 + the signal that
// ended it (as shells report it), or kExitCodeUnknown when the wait failed.
std::uint32_t exit_code_of(const Result<platform::PtyExit>& exit);

struct ReaderContext {
  std::string tab_id;
  std::shared_ptr<platform::PtyConsole> console;
  std::uint64_t pty_gen = 0;
  PtyTables tables;
  runtime::pty_batch::EmitterContext emitter;
  // Sent once the last event has left.
  core::Sender<runtime::pty_batch::Completed> completion;
  // The batching's monotonic time; unset: the steady clock.
  std::function<runtime::pty_batch::Clock::time_point()> clock;
};

// Reads pieces of up to 16 KiB until the console ends; keeps the tab's tail
// and feeds the phone's subscribers while the generation is live; batches
// every piece into `pty-data` events, waiting for the next piece no longer
// than the flush deadline; then sends what is held and signals completion.
void reader_loop(ReaderContext ctx);

struct WaiterContext {
  std::string tab_id;
  std::uint64_t pty_gen = 0;
  platform::PtyChild child;
  core::Receiver<runtime::pty_batch::Completed> completion;
  app::App* app = nullptr;
  PtyTables tables;
  std::string cwd;
  std::string engine_label;
  std::optional<std::string> hook_token;
  bool local_agy = false;
  SessionServices services;
};

// The waiter thread's body.
void wait_for_exit(WaiterContext ctx);

// "{last component} - 会话异常退出" and "{engine} 进程意外结束（退出码 {code}）".
std::pair<std::string, std::string> exit_notification_text(std::string_view cwd, std::string_view engine_label,
                                                           std::uint32_t exit_code);

// Ends every session at quit: marks them killed, empties the table, kills the
// children and deletes their settings files. Waits for nothing.
void shutdown_all(PtyTables& tables);

// The last step before the state goes: no session starts any more, every
// session is ended and every reader and waiter has finished.
void stop_sessions(PtyState& state);

}  // namespace kovra::pty
