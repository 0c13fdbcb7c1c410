#include "mobile/state.hpp"

#include <thread>

namespace kovra::mobile {

std::string dump(const Msg& message) {
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Msg from_json(const json::Json& value) {
  return Msg::parse(json::dump_compact(value));
}

bool Outbox::push(WsMessage message) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  (void)overflow_for(message.payload.size());
  bytes_ += message.payload.size();
  items_.push_back(std::move(message));
  return true;
}

bool Outbox::overflow_for(std::size_t bytes) {
  if (items_.size() < kMaxMessages && bytes_ + bytes <= kMaxBytes) return false;
  // A phone this far behind is resynchronised rather than buffered.
  items_.clear();
  bytes_ = 0;
  overflowed_ = true;
  return true;
}

bool Outbox::push_text_since(std::string text, uint64_t mark) {
  std::lock_guard lock(mu_);
  if (closed_ || overflowed_ || overflows_ != mark || overflow_for(text.size())) return false;
  bytes_ += text.size();
  items_.push_back(WsMessage{false, std::move(text)});
  return true;
}

uint64_t Outbox::overflows() {
  std::lock_guard lock(mu_);
  return overflows_;
}

std::pair<std::deque<WsMessage>, bool> Outbox::take_all() {
  std::lock_guard lock(mu_);
  std::deque<WsMessage> out;
  out.swap(items_);
  bytes_ = 0;
  bool overflowed = overflowed_;
  if (overflowed_) ++overflows_;
  overflowed_ = false;
  return {std::move(out), overflowed};
}

std::optional<std::size_t> Outbox::queued_bytes() {
  std::lock_guard lock(mu_);
  if (closed_) return std::nullopt;
  return bytes_;
}

void Outbox::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  items_.clear();
  bytes_ = 0;
}

void Outbox::purge(const std::function<bool(const WsMessage&)>& drop) {
  std::lock_guard lock(mu_);
  std::erase_if(items_, [&](const WsMessage& m) {
    if (!drop(m)) return false;
    bytes_ -= m.payload.size();
    return true;
  });
}

uint64_t next_connection_id() {
  static std::atomic<uint64_t> counter{1};
  return counter.fetch_add(1);
}

bool wait_for_threads(MobileState& state, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (state.threads.load() > 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void broadcast(MobileState& state, const WsMessage& message) {
  std::lock_guard lock(state.connections_mu);
  for (auto& [id, outbox] : state.connections) (void)outbox->push(message);
}

}  // namespace kovra::mobile
