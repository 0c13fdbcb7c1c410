#include "runtime/pty_batch.hpp"

#include <algorithm>

#include "core/base64.hpp"
#include "core/json.hpp"

namespace kovra::runtime::pty_batch {

void Batcher::send_held(Clock::time_point now, const Send& send) {
  send(held_);
  last_send_ = now;
  held_.clear();  // keeps its capacity
  deadline_.reset();
}

void Batcher::on_piece(Clock::time_point now, std::string_view piece, const Send& send) {
  if (deadline_ && now >= *deadline_) send_held(now, send);
  while (!piece.empty()) {
    std::string_view portion = piece.substr(0, kCap - held_.size());
    piece.remove_prefix(portion.size());
    if (held_.empty() && now >= window_end(now)) {
      send(portion);  // a new burst leaves straight from the piece
      last_send_ = now;
      continue;
    }
    held_.append(portion);
    deadline_ = window_end(now);
    if (held_.size() == kCap) send_held(now, send);
  }
}

void Batcher::on_deadline(Clock::time_point now, const Send& send) {
  if (!held_.empty()) send_held(now, send);
  deadline_.reset();
}

void Batcher::finish(Clock::time_point now, const Send& send) {
  if (!held_.empty()) send_held(now, send);
  std::string().swap(held_);
}

void emit_pty_data(const EmitterContext& ctx, std::string_view bytes) {
  if (!ctx.app || bytes.empty()) return;
  // Written by hand: the Base64 text needs no escaping, and this runs for
  // every batch of every session.
  std::string payload = R"({"tabId":)";
  payload += json::dump_compact(json::Json(ctx.tab_id));
  payload += R"(,"data":")";
  payload += base64::encode(bytes);
  payload += R"(","ptyGen":)";
  payload += std::to_string(ctx.pty_gen);
  payload += '}';
  (void)ctx.app->emit_json_text("pty-data", payload);
}

void run_batcher(core::Receiver<std::string> pieces, EmitterContext ctx, core::Sender<Completed> completion) {
  Batcher batcher;
  const Batcher::Send send = [&](std::string_view bytes) { emit_pty_data(ctx, bytes); };
  for (;;) {
    if (auto deadline = batcher.deadline()) {
      auto [kind, piece] = pieces.recv_until(*deadline);
      if (kind == core::Receiver<std::string>::Wait::kClosed) break;
      if (kind == core::Receiver<std::string>::Wait::kTimeout) batcher.on_deadline(Clock::now(), send);
      else batcher.on_piece(Clock::now(), *piece, send);
    } else {
      auto piece = pieces.recv();
      if (!piece) break;
      batcher.on_piece(Clock::now(), *piece, send);
    }
  }
  batcher.finish(Clock::now(), send);
  pieces.reset();
  (void)completion.send(Completed{});
  completion.reset();
}

}  // namespace kovra::runtime::pty_batch
