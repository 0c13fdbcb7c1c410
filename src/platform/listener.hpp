// Loopback listeners of Boost.Asio whose descriptors are close-on-exec from
// the start (no child ever inherits one), and the bound on their connections.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

namespace kovra::platform::listener {

using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;

// Opens `acceptor` on 127.0.0.1:`port` (0: a free port), close-on-exec and
// non-blocking, with SO_REUSEADDR, and listens.
error_code listen_loopback(tcp::acceptor& acceptor, std::uint16_t port);

// The next connection of `acceptor` (opened by listen_loopback), accepted
// close-on-exec: handler(error_code, tcp::socket).
template <class Handler>
void async_accept(tcp::acceptor& acceptor, Handler handler) {
  acceptor.async_wait(tcp::acceptor::wait_read, [&acceptor, handler = std::move(handler)](error_code ec) mutable {
    tcp::socket socket(acceptor.get_executor());
    if (ec) return handler(ec, std::move(socket));
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED)
        return async_accept(acceptor, std::move(handler));
      return handler(error_code(err, boost::system::system_category()), std::move(socket));
    }
    socket.assign(tcp::v4(), fd, ec);
    if (ec) ::close(fd);
    handler(ec, std::move(socket));
  });
}

// What the connections proven by one key (the token that proved them) may
// hold together, and what all keys may hold of body bytes.
struct KeyShares {
  std::size_t connections = SIZE_MAX;
  std::size_t body_bytes = SIZE_MAX;
  std::size_t total_body_bytes = SIZE_MAX;
};

// The connections of one server in the order they came, at most `capacity`
// in all and `per_peer` (0: any number) from one peer address. A newcomer
// whose peer holds its share makes room by dropping that peer's oldest
// connection still waiting for its request; in a full book the one dropped
// is the oldest waiting connection of the peer holding the most. When no
// such connection is waiting, the newcomer is refused.
//
// A connection that proves a key stops waiting and holds a place of that
// key's share, with the body bytes it may still read. A key at its share is
// refused more; when all keys together would pass their total, room is made
// from the key holding the most bytes, if it holds more than an even part of
// the total, by dropping its oldest connection still reading a body. A key
// within its part is never dropped for another. Not locked: used by one
// thread at a time.
class ConnectionBook {
 public:
  using Id = std::uint64_t;
  using Clock = std::chrono::steady_clock;

  explicit ConnectionBook(std::size_t capacity = 0, std::size_t per_peer = 0, KeyShares shares = {})
      : capacity_(capacity), per_peer_(per_peer), shares_(shares) {}

  // The newcomer's id (it counts as waiting), after `drop` of an older one
  // if need be; none when it is refused. `drop` closes that connection.
  std::optional<Id> admit(std::function<void()> drop, std::string peer = {}, Clock::time_point now = Clock::now());
  void set_waiting(Id id, bool waiting);
  // `id` proved `key` and will read at most `body_bytes`; false (nothing
  // changed) when the key's share or the total leaves no room for it.
  bool prove(Id id, const std::string& key, std::size_t body_bytes);
  // `id` has read its body: it is no longer dropped to make room. Its bytes
  // count until it is removed.
  void body_read(Id id);
  // Forgets `id` (a connection that ended); unknown ids are ignored.
  void remove(Id id);
  // Drops every connection admitted before `cutoff`.
  void expire(Clock::time_point cutoff);
  std::size_t size() const { return index_.size(); }
  std::size_t key_body_bytes() const { return keyed_bytes_; }

 private:
  struct Entry {
    Id id;
    bool waiting;
    std::function<void()> drop;
    std::string peer;
    Clock::time_point admitted;
    std::string key;        // empty: proved no key
    std::size_t bytes = 0;  // body bytes held for the key
    bool reading = false;   // still reading its body
  };
  struct KeyHeld {
    std::size_t connections = 0;
    std::size_t bytes = 0;
  };
  using Iter = std::list<Entry>::iterator;
  // The oldest waiting entry of `peer`, or (none given) of the busiest peer.
  Iter victim(const std::string* peer);
  // The oldest entry still reading a body of the key holding the most bytes
  // among those with such an entry, when that key holds more than `even` and
  // is not `newcomer`.
  Iter key_victim(const std::string& newcomer, std::size_t even);
  // Forgets `it` and closes its connection.
  void drop(Iter it);
  void forget(Iter it);

  std::size_t capacity_;
  std::size_t per_peer_;
  KeyShares shares_;
  Id next_ = 1;
  std::list<Entry> entries_;  // oldest first
  std::unordered_map<Id, Iter> index_;
  std::unordered_map<std::string, std::size_t> per_peer_count_;
  std::unordered_map<std::string, KeyHeld> keys_;
  std::size_t keyed_bytes_ = 0;
};

}  // namespace kovra::platform::listener
