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
  index_[id] = entries_.insert(entries_.end(), Entry{id, true, std::move(drop_fn), std::move(peer), now});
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

void ConnectionBook::drop(Iter it) {
  std::function<void()> close = std::move(it->drop);
  forget(it);
  if (close) close();
}

void ConnectionBook::forget(Iter it) {
  if (auto count = per_peer_count_.find(it->peer); count != per_peer_count_.end() && --count->second == 0)
    per_peer_count_.erase(count);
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
