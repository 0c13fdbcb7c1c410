/*
 * Finds a tab's live session in the shared table and acts on it. Input is checked under the table
 * lock and written after it, through a shared writer, so a slow console does not hold up other
 * tabs. Killing moves the session out in the same way and leaves a mark for the thread that waits
 * for the child.
 */
#include "pty/input.hpp"

#include "pty/launch.hpp"

namespace kovra::pty {

Status write_input(PtyState& state, std::string_view tab_id, std::string_view data, std::optional<std::uint64_t> pty_gen,
                   bool application) {
  const SessionServices& services = state.services;
  const std::string tab(tab_id);
  std::shared_ptr<InputWriter> writer;
  {
    auto table = state.tables.sessions->lock();
    PtySession* session = table.find(tab);
    if (!session) return fail("终端进程已退出。");
    if (pty_gen) {
      // Generation 0 is refused as well, so a caller cannot pass it as a wildcard; leaving the
      // argument out is the way to address whichever session is live.
      if (*pty_gen == 0 || *pty_gen != session->ptyGen) return fail("终端进程代次已改变。");
      if (application) {
        if (session->accountLogin) return fail("换登终端只接受人工输入。");
        if (!session->localAgy) return fail("外部终端只接受人工输入。");
        if (services.app_input_held) KOVRA_TRY(services.app_input_held(tab));
      }
    } else if (application) {
      return fail("应用代发必须绑定进程代次。");
    }
    // Matches only a lone Ctrl+C byte; longer input that contains 0x03 does not cancel the
    // continuation.
    if (data == "\x03" && services.engineering_cancel_continuation && services.engineering_cancel_continuation(tab) &&
        services.engineering_emit_state)
      services.engineering_emit_state(tab);
    writer = session->writer;
  }
  if (!writer) return fail("终端进程已退出。");
  return writer->write(data);
}

void resize_session(SessionTable& table, std::string_view tab_id, std::uint16_t cols, std::uint16_t rows) {
  // A terminal view that is not laid out yet can report zero, and such a size must not reach the
  // child.
  if (cols == 0 || rows == 0) return;
  auto locked = table.lock();
  if (PtySession* session = locked.find(tab_id)) (void)session->master.resize(cols, rows);
}

void resize_from_desktop(PtyState& state, std::string_view tab_id, std::uint16_t cols, std::uint16_t rows) {
  {
    // This lock is released before the table lock is taken. `wait_for_exit` takes the table first
    // and this one inside it, so nesting them here the other way round could deadlock.
    std::lock_guard lock(state.tables.phone_attach_counts->mu);
    if (state.tables.phone_attach_counts->map.contains(std::string(tab_id))) return;
  }
  resize_session(*state.tables.sessions, tab_id, cols, rows);
}

void kill_session(PtyTables& tables, std::string_view tab_id) {
  std::optional<PtySession> removed;
  {
    auto table = tables.sessions->lock();
    removed = remove_session(table, tab_id);
    if (removed) {
      std::lock_guard lock(tables.killed_sessions->mu);
      // Marked under the same table lock that removes the session. The waiter takes that lock
      // before it looks for the mark, so it cannot see the session gone and miss the mark.
      tables.killed_sessions->set.insert({std::string(tab_id), removed->ptyGen});
    }
  }
  if (!removed) return;
  if (removed->killer) removed->killer->kill();
  end_launch_files(removed->settingsFile, removed->ptyGen);
  removed.reset();
}

void kill_from_desktop(PtyState& state, std::string_view tab_id) {
  const SessionServices& services = state.services;
  const std::string tab(tab_id);
  // Passes no token here, while the waiter passes the token of its own launch; the state is
  // emitted only when the call reports true.
  if (services.engineering_forget && services.engineering_forget(tab, std::nullopt) && services.engineering_emit_state)
    services.engineering_emit_state(tab);
  kill_session(state.tables, tab);
}

}  // namespace kovra::pty
