#include "platform/listener.hpp"

#include <netinet/in.h>

#include <algorithm>

namespace kovra::platform::listener {

error_code listen_loopback(tcp::acceptor& acceptor, std::uint16_t port) {
  error_code ec;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return error_code(errno, boost::system::system_category());
  acceptor.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return ec;
  }
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port), ec);
  if (!ec) acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  return ec;
}

std::optional<ConnectionBook::Id> ConnectionBook::admit(std::function<void()> drop_fn, std::string peer,
                                                        Clock::time_point now) {
  const auto held = per_peer_count_.find(peer);
  if (per_peer_ > 0 && held != per_peer_count_.end() && held->second >= per_peer_) {
    auto oldest = victim(&peer);
    if (oldest == entries_.end()) return std::nullopt;
    drop(oldest);
  }
  if (index_.size() >= capacity_) {
    auto oldest = victim(nullptr);
    if (oldest == entries_.end()) return std::nullopt;
    drop(oldest);
  }
  const Id id = next_++;
  ++per_peer_count_[peer];
  index_[id] = entries_.insert(entries_.end(), Entry{id, true, std::move(drop_fn), std::move(peer), now, {}, 0, false});
  return id;
}

ConnectionBook::Iter ConnectionBook::victim(const std::string* peer) {
  std::size_t most = 0;
  if (!peer) {
    for (const Entry& e : entries_)
      if (e.waiting) most = std::max(most, per_peer_count_[e.peer]);
  }
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (!it->waiting) continue;
    if (peer ? it->peer == *peer : per_peer_count_[it->peer] == most) return it;
  }
  return entries_.end();
}

bool ConnectionBook::prove(Id id, const std::string& key, std::size_t body_bytes) {
  const auto found = index_.find(id);
  if (found == index_.end()) return false;
  const auto known = keys_.find(key);
  const KeyHeld held = known == keys_.end() ? KeyHeld{} : known->second;
  if (held.connections >= shares_.connections || held.bytes + body_bytes > shares_.body_bytes) return false;
  while (keyed_bytes_ + body_bytes > shares_.total_body_bytes) {
    // An even part of the total among the keys holding bytes, this one counted.
    std::size_t holders = 1;
    for (const auto& [name, k] : keys_) holders += name != key && k.bytes > 0 ? 1 : 0;
    const std::size_t even = shares_.total_body_bytes / holders;
    if (held.bytes + body_bytes > even) return false;
    const auto it = key_victim(key, even);
    if (it == entries_.end()) return false;
    drop(it);
  }
  Entry& e = *found->second;
  e.waiting = false;
  e.key = key;
  e.bytes = body_bytes;
  e.reading = true;
  KeyHeld& now = keys_[key];
  ++now.connections;
  now.bytes += body_bytes;
  keyed_bytes_ += body_bytes;
  return true;
}

ConnectionBook::Iter ConnectionBook::key_victim(const std::string& newcomer, std::size_t even) {
  // Oldest first, so that of keys holding alike the oldest connection goes.
  Iter chosen = entries_.end();
  std::size_t most = even;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (!it->reading || it->key == newcomer) continue;
    if (const std::size_t held = keys_.at(it->key).bytes; held > most) {
      chosen = it;
      most = held;
    }
  }
  return chosen;
}

void ConnectionBook::body_read(Id id) {
  if (auto it = index_.find(id); it != index_.end()) it->second->reading = false;
}

void ConnectionBook::drop(Iter it) {
  std::function<void()> close = std::move(it->drop);
  forget(it);
  if (close) close();
}

void ConnectionBook::forget(Iter it) {
  if (auto count = per_peer_count_.find(it->peer); count != per_peer_count_.end() && --count->second == 0)
    per_peer_count_.erase(count);
  if (!it->key.empty()) {
    if (auto held = keys_.find(it->key); held != keys_.end()) {
      held->second.bytes -= it->bytes;
      keyed_bytes_ -= it->bytes;
      if (--held->second.connections == 0) keys_.erase(held);
    }
  }
  index_.erase(it->id);
  entries_.erase(it);
}

void ConnectionBook::set_waiting(Id id, bool waiting) {
  if (auto it = index_.find(id); it != index_.end()) it->second->waiting = waiting;
}

void ConnectionBook::remove(Id id) {
  if (auto it = index_.find(id); it != index_.end()) forget(it->second);
}

void ConnectionBook::expire(Clock::time_point cutoff) {
  while (!entries_.empty() && entries_.front().admitted < cutoff) drop(entries_.begin());
}

}  // namespace kovra::platform::listener
