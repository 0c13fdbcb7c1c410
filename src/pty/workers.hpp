// The three workers of a live session: the batching task, the reader thread
// that drains the console, and the waiter thread that sees the child's end,
// takes the session out and sends `pty-exit`.
#pragma once

#include <cstdint>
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
inline constexpr std::size_t kPieceChannelCapacity = 8;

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
  core::Sender<std::string> pieces;
};

// Reads pieces of up to 16 KiB until the console ends; keeps the tab's tail
// and feeds the phone's subscribers while the generation is live; hands every
// piece to the batching task.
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

}  // namespace kovra::pty
