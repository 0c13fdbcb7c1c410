// Coalescing of a session's console output into `pty-data` events: a piece
// that ends a pause of at least 16 ms, or that follows input written to the
// console, leaves at once; under continuous output pieces are held and leave
// together 16 ms after the last send, or as soon as 65,536 bytes are held.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"

namespace kovra::runtime::pty_batch {

inline constexpr std::chrono::nanoseconds kWindow{16'000'000};
inline constexpr std::size_t kCap = 65536;

using Clock = std::chrono::steady_clock;

// The batching rules, apart from consoles and clocks: every call gets the
// time it acts at and a sink for the events it sends.
class Batcher {
 public:
  using Send = std::function<void(std::string_view)>;

  // `after_input`: input was written to the console since the last piece, so
  // this piece (likely its echo) leaves at once, with whatever is held before it.
  void on_piece(Clock::time_point now, std::string_view piece, const Send& send, bool after_input = false);
  void on_deadline(Clock::time_point now, const Send& send);
  // The output has ended: sends what is held.
  void finish(Clock::time_point now, const Send& send);

  // Present exactly while bytes are held.
  std::optional<Clock::time_point> deadline() const { return deadline_; }
  std::size_t held() const { return held_.size(); }

 private:
  Clock::time_point window_end(Clock::time_point now) const { return last_send_ ? *last_send_ + kWindow : now; }
  void send_held(Clock::time_point now, const Send& send);

  std::string held_;
  std::optional<Clock::time_point> deadline_;
  std::optional<Clock::time_point> last_send_;
};

// Who the events are for.
struct EmitterContext {
  app::App* app = nullptr;
  std::string tab_id;
  std::uint64_t pty_gen = 0;
};

// The whole `pty-data` event for `bytes`, written over `out`:
// {"event":"pty-data","payload":{"tabId":<tab_id_json>,"data":<Base64>,"ptyGen":<pty_gen>}}.
// `tab_id_json` is the tab id already written as a JSON string.
void write_pty_data_message(std::string& out, std::string_view tab_id_json, std::uint64_t pty_gen,
                            std::string_view bytes);

// Sends the events of one session: its tab id is written as JSON once.
class Emitter {
 public:
  explicit Emitter(EmitterContext ctx);
  // One `pty-data` event of `bytes` (not empty); failures are ignored.
  void emit(std::string_view bytes) const;

 private:
  EmitterContext ctx_;
  std::string tab_id_json_;
};

// The completion signal's message: the session's last event has been sent.
struct Completed {};

}  // namespace kovra::runtime::pty_batch
