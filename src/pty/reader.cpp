#include <vector>

#include "pty/workers.hpp"

namespace kovra::pty {

namespace {

// Inside the live session's table lock: the tail first, then the subscribers.
void record_live_piece(PtyTables& tables, const std::string& tab_id, std::string_view piece) {
  std::lock_guard tails_lock(tables.output_tails->mu);
  tables.output_tails->map[tab_id].append(piece);
  std::lock_guard subs_lock(tables.output_subscribers->mu);
  auto it = tables.output_subscribers->map.find(tab_id);
  if (it == tables.output_subscribers->map.end()) return;
  auto& list = it->second;
  std::erase_if(list, [&](OutputSubscriber& sub) { return !sub.sender.send(Bytes(piece)); });
  if (list.empty()) tables.output_subscribers->map.erase(it);
}

}  // namespace

void reader_loop(ReaderContext ctx) {
  std::vector<char> buf(kPieceSize, 0);
  for (;;) {
    auto n = ctx.console->read(buf);
    if (!n || *n == 0) break;
    std::string_view piece(buf.data(), *n);
    if (auto live = lock_if_current_gen(*ctx.tables.sessions, ctx.tab_id, ctx.pty_gen))
      record_live_piece(ctx.tables, ctx.tab_id, piece);
    if (!ctx.pieces.send(std::string(piece))) break;
  }
  ctx.pieces.reset();
}

}  // namespace kovra::pty
