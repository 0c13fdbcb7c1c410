#include "runtime/pty_batch.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/base64.hpp"
#include "core/json.hpp"

namespace kovra::runtime::pty_batch {

void Batcher::send_held(Clock::time_point now, const Send& send) {
  send(held_);
  last_send_ = now;
  held_.clear();  // keeps its capacity
  deadline_.reset();
}

void Batcher::on_piece(Clock::time_point now, std::string_view piece, const Send& send, bool after_input) {
  if (deadline_ && now >= *deadline_) send_held(now, send);
  if (after_input) {
    // What is held goes first, together with the piece as far as the cap allows.
    while (!piece.empty()) {
      std::string_view portion = piece.substr(0, kCap - held_.size());
      piece.remove_prefix(portion.size());
      if (held_.empty()) {
        send(portion);
        last_send_ = now;
      } else {
        held_.append(portion);
        send_held(now, send);
      }
    }
    return;
  }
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

void write_pty_data_message(std::string& out, std::string_view tab_id_json, std::uint64_t pty_gen,
                            std::string_view bytes) {
  // Written by hand in one pass: the Base64 text needs no escaping, and this
  // runs for every event of every session.
  static constexpr std::string_view kHead = R"({"event":"pty-data","payload":{"tabId":)";
  static constexpr std::string_view kData = R"(,"data":")";
  static constexpr std::string_view kGen = R"(","ptyGen":)";
  char gen[20];
  const std::size_t gen_size = static_cast<std::size_t>(std::to_chars(gen, gen + sizeof gen, pty_gen).ptr - gen);
  const std::size_t data_size = base64::encoded_size(bytes.size());
  const std::size_t size = kHead.size() + tab_id_json.size() + kData.size() + data_size + kGen.size() + gen_size + 2;
  // The size is returned as asked: libstdc++ 12 may pass the capacity.
  out.resize_and_overwrite(size, [&](char* p, std::size_t) {
    const auto put = [&p](std::string_view text) {
      std::memcpy(p, text.data(), text.size());
      p += text.size();
    };
    put(kHead);
    put(tab_id_json);
    put(kData);
    base64::encode_into(p, bytes);
    p += data_size;
    put(kGen);
    put({gen, gen_size});
    put("}}");
    return size;
  });
}

Emitter::Emitter(EmitterContext ctx)
    : ctx_(std::move(ctx)), tab_id_json_(json::dump_compact(json::Json(ctx_.tab_id))) {}

void Emitter::emit(std::string_view bytes) const {
  if (!ctx_.app || bytes.empty()) return;
  std::string message;
  write_pty_data_message(message, tab_id_json_, ctx_.pty_gen, bytes);
  (void)ctx_.app->emit_message(std::move(message));
}

}  // namespace kovra::runtime::pty_batch
