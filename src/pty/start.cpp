#include "pty/start.hpp"

#include <cerrno>

#include "platform/file_ops.hpp"
#include "pty/workers.hpp"

namespace kovra::pty {

namespace fs = std::filesystem;

namespace {

// Ends the tab's previous session inside the table lock: marked killed, its
// process group signalled, its launch files ended, its record released.
void replace_old_session(PtyTables& tables, SessionTable::Locked& table, const std::string& tab_id,
                         const std::optional<std::filesystem::path>& new_settings_file) {
  auto old = remove_session(table, tab_id);
  if (!old) return;
  {
    std::lock_guard lock(tables.killed_sessions->mu);
    tables.killed_sessions->set.insert({tab_id, old->ptyGen});
  }
  if (old->killer) old->killer->kill();
  end_launch_files(old->settingsFile, old->ptyGen, new_settings_file);
}

}  // namespace

Result<std::uint64_t> start_session(app::App& app, PtyState& state, Launch launch) {
  const SessionServices& services = state.services;
  const std::string tab_id = launch.tab_id;
  const std::uint64_t gen = launch.pty_gen;
  auto fail_start = [&](std::string text) -> Result<std::uint64_t> {
    end_launch_files(launch.settings_file, gen);
    return fail(std::move(text));
  };

  // A working folder moved or deleted since is named before anything starts
  // (the tab's running session stays): the child's chdir would fail with the
  // same "No such file or directory" as a missing program.
  if (const fs::path& cwd = launch.command.cwd; !cwd.empty()) {
    const auto st = platform::stat_entry(cwd, true);
    const bool missing =
        st ? st->kind != platform::EntryKind::kDirectory : st.error() == ENOENT || st.error() == ENOTDIR;
    if (missing) return fail_start("目录不存在: " + cwd.string());
  }

  // 1-2. The console, its reader and its writer.
  auto pair = platform::PtyPair::open(launch.cols, launch.rows);
  if (!pair) return fail_start(pair.error());
  std::shared_ptr<platform::PtyConsole> console = pair->console();
  auto writer = std::make_shared<InputWriter>(console);

  // 3. The table stays locked until the session is in it. Once the quit has
  // ended the sessions (under this lock) no new one starts.
  auto table = state.tables.sessions->lock();
  if (state.workers.closed()) {
    table.unlock();
    return fail_start("程序正在退出。");
  }

  // 4. Account switching concerns local agy sessions only.
  // The account steps check the generation in their own order.
  if (launch.local_agy) {
    Status allowed = services.account_start
                         ? services.account_start(tab_id, gen, launch.account_login, launch.resume_id)
                         : (gen == 0 ? Status(fail("终端代次无效。")) : Status{});
    if (!allowed) {
      table.unlock();
      return fail_start(allowed.error());
    }
  }

  // 5. The tab's previous session goes.
  replace_old_session(state.tables, table, tab_id, launch.settings_file);

  auto failure_steps = [&](std::string text) -> Result<std::uint64_t> {
    table.unlock();
    if (launch.local_agy && services.account_switch_worker) services.account_switch_worker(tab_id, gen, 1);
    if (launch.engineering_token && services.engineering_forget) {
      services.engineering_forget(tab_id, launch.engineering_token);
      if (services.engineering_emit_state) services.engineering_emit_state(tab_id);
    }
    return fail_start(std::move(text));
  };

  // 6. The engineering record of the tab.
  if (launch.engineering_token && services.engineering_register) {
    if (auto registered = services.engineering_register(tab_id, launch.cwd, *launch.engineering_token); !registered)
      return failure_steps(registered.error());
    if (services.engineering_emit_state) services.engineering_emit_state(tab_id);
  }

  // 7. The child in the console.
  platform::PtyCommandLine command{launch.command.program, launch.command.args, launch.command.cwd,
                                   launch.command.env};
  if (command.cwd && command.cwd->empty()) command.cwd.reset();
  auto child = pair->spawn(command);
  if (!child) return failure_steps(child.error());

  // 8. The record.
  PtySession session;
  session.settingsFile = launch.settings_file;
  session.searchProxy = std::move(launch.search_proxy);
  session.master = ConsoleMaster(console);
  session.writer = writer;
  session.killer = child->killer();
  session.ptyGen = gen;
  session.localAgy = launch.local_agy;
  session.accountLogin = launch.account_login;
  session.hookToken = launch.engineering_token.value_or("");
  std::optional<PtySession> overwritten;
  if (auto it = table.map().find(tab_id); it != table.map().end()) {
    overwritten = std::move(it->second);
    it->second = std::move(session);
  } else {
    table.map().emplace(tab_id, std::move(session));
  }

  // 9.
  table.unlock();
  overwritten.reset();

  // 10. The reader (which batches its output itself), then the waiter. A
  // worker that cannot start is dropped: its channel ends go, so its peer
  // ends, and a dropped child is killed and reaped.
  auto [done_tx, done_rx] = core::make_channel<runtime::pty_batch::Completed>(0);
  state.workers.start(
      [ctx = ReaderContext{
           tab_id, console, gen, state.tables, {&app, tab_id, gen}, std::move(done_tx), state.clock}]() mutable {
        reader_loop(std::move(ctx));
      });
  WaiterContext waiter{tab_id,         gen,          std::move(*child), std::move(done_rx), &app,
                       state.tables,   launch.cwd,   launch.engine_label, launch.engineering_token,
                       launch.local_agy, services};
  state.workers.start([ctx = std::move(waiter)]() mutable { wait_for_exit(std::move(ctx)); });

  // 11.
  return gen;
}

}  // namespace kovra::pty
