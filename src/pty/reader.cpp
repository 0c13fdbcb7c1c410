#include <vector>

#include "pty/phone.hpp"
#include "pty/workers.hpp"

namespace kovra::pty {

namespace {

using runtime::pty_batch::Batcher;
using runtime::pty_batch::Clock;

// Inside the live session's table lock: the tail first, then the subscribers.
void record_live_piece(PtyTables& tables, const std::string& tab_id, std::string_view piece) {
  std::lock_guard tails_lock(tables.output_tails->mu);
  tables.output_tails->map[tab_id].append(piece);
  publish_output(*tables.output_subscribers, tab_id, piece);
}

}  // namespace

void reader_loop(ReaderContext ctx) {
  std::vector<char> buf(kPieceSize, 0);
  const auto now = [&] { return ctx.clock ? ctx.clock() : Clock::now(); };
  const runtime::pty_batch::Emitter emitter(std::move(ctx.emitter));
  const Batcher::Send send = [&](std::string_view bytes) { emitter.emit(bytes); };
  Batcher batcher;
  for (;;) {
    Result<std::optional<std::size_t>> n = std::optional<std::size_t>();
    if (const auto deadline = batcher.deadline()) {
      n = ctx.console->read_for(buf, *deadline - now());
      if (n && !*n) {
        // No piece in time: the held bytes leave once the deadline has passed.
        if (const auto t = now(); t >= *deadline) batcher.on_deadline(t, send);
        continue;
      }
    } else if (auto got = ctx.console->read(buf)) {
      n = std::optional(*got);
    } else {
      n = fail(got.error());
    }
    if (!n || **n == 0) break;
    std::string_view piece(buf.data(), **n);
    if (auto live = lock_if_current_gen(*ctx.tables.sessions, ctx.tab_id, ctx.pty_gen))
      record_live_piece(ctx.tables, ctx.tab_id, piece);
    batcher.on_piece(now(), piece, send, ctx.console->take_written());
  }
  batcher.finish(now(), send);
  (void)ctx.completion.send(runtime::pty_batch::Completed{});
  ctx.completion.reset();
}

}  // namespace kovra::pty
