// Coalescing of a session's console output into `pty-data` events: a piece
// that ends a pause of at least 16 ms leaves at once; under continuous output
// pieces are held and leave together 16 ms after the last send, or as soon as
// 65,536 bytes are held.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "core/channel.hpp"

namespace kovra::runtime::pty_batch {

inline constexpr std::chrono::nanoseconds kWindow{16'000'000};
inline constexpr std::size_t kCap = 65536;

using Clock = std::chrono::steady_clock;

// The batching rules, apart from channels and clocks: every call gets the
// time it acts at and a sink for the events it sends.
class Batcher {
 public:
  using Send = std::function<void(std::string_view)>;

  void on_piece(Clock::time_point now, std::string_view piece, const Send& send);
  void on_deadline(Clock::time_point now, const Send& send);
  // The channel has closed: sends what is held.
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
  // Held for the task's life, so its owner can tell when the task has gone.
  std::shared_ptr<const void> keep_alive;
};

// The completion signal's message.
struct Completed {};

// {"tabId", "data" (Base64), "ptyGen"} as `pty-data`; failures are ignored.
void emit_pty_data(const EmitterContext& ctx, std::string_view bytes);

// The batching task: runs until the piece channel has closed and its last
// held bytes are sent, then signals completion.
void run_batcher(core::Receiver<std::string> pieces, EmitterContext ctx, core::Sender<Completed> completion);

}  // namespace kovra::runtime::pty_batch
