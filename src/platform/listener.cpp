#include "platform/listener.hpp"

#include <netinet/in.h>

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

std::optional<ConnectionBook::Id> ConnectionBook::admit(std::function<void()> drop) {
  if (index_.size() >= capacity_) {
    auto oldest = entries_.begin();
    while (oldest != entries_.end() && !oldest->waiting) ++oldest;
    if (oldest == entries_.end()) return std::nullopt;
    std::function<void()> close = std::move(oldest->drop);
    index_.erase(oldest->id);
    entries_.erase(oldest);
    if (close) close();
  }
  const Id id = next_++;
  index_[id] = entries_.insert(entries_.end(), Entry{id, true, std::move(drop)});
  return id;
}

void ConnectionBook::set_waiting(Id id, bool waiting) {
  if (auto it = index_.find(id); it != index_.end()) it->second->waiting = waiting;
}

void ConnectionBook::remove(Id id) {
  auto it = index_.find(id);
  if (it == index_.end()) return;
  entries_.erase(it->second);
  index_.erase(it);
}

}  // namespace kovra::platform::listener
