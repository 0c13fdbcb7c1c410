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
#include <unordered_set>
#include <utility>
#include <vector>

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
// hold together, and what all keys may hold.
struct KeyShares {
  std::size_t connections = SIZE_MAX;       // proven connections of one key
  std::size_t body_bytes = SIZE_MAX;        // body bytes of one key
  std::size_t total_body_bytes = SIZE_MAX;  // body bytes of all keys
  std::size_t places = SIZE_MAX;            // proven connections of all keys; the rest of the book stays for heads
  // A body still being read this long after its head is slow enough to be
  // dropped for a newcomer of a key holding less; a connection parked this
  // long is passed over only by bodies within `passing_bytes`.
  std::chrono::milliseconds stuck_after{1000};
  std::size_t passing_bytes = SIZE_MAX;
};

// The connections of one server in the order they came, at most `capacity`
// in all and `per_peer` (0: any number) from one peer address. A newcomer
// whose peer holds its share makes room by dropping that peer's oldest
// connection still waiting for its request; in a full book the one dropped
// is the oldest waiting connection of the peer holding the most. When no
// such connection is waiting, the newcomer is refused.
//
// A connection that proves a key holds a place of that key's share with the
// body bytes it may still read, until it is removed or released. When there
// is no room for it, it is parked: it waits, holding no place of the book,
// and is let in once room can be made for it. Of the oldest parked
// connection of each key, the one of the key holding the fewest bytes is
// looked at first (of keys holding alike, the smaller body first, then the
// older); the first of them for which room can be made goes in, passing over
// those for which there is none, and nothing is dropped for one passed over.
// Those of one key go in their order, and a newcomer of a key with parked
// connections parks behind them. Bodies larger than `passing_bytes` wait
// their turn once one of them has been parked for `stuck_after`: the one
// parked longest is looked at in the place of the first of them, and while
// there is no room for it no other of them passes it, newcomers included, so
// that the room that is freed gathers for it. As many may wait as
// the book has places; past them the oldest of the key with the most waiting
// makes way, or the newcomer is refused when its key has as many.
//
// Room is made only by dropping a slow body (still read `stuck_after` after
// its head) of another key, and never for a newcomer of a key that would
// then hold as much: past the places in all, of the key holding the most
// places among those with a slow body, when it holds more than the newcomer's
// key would and more than an even part of the places (the places over the
// keys holding any, the newcomer's among them); past the bytes in all, of the
// key holding the most bytes among those with a slow body, when it holds
// more than the newcomer's key would. A connection past its own key's share
// waits for a place of its own. Not locked: used by one thread at a time.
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

  enum class Proof { Admitted, Parked, Refused };
  // `id` proved `key` and will read at most `body_bytes`. Parked: it holds
  // nothing yet, and `resume` is called once room has been made for it (it
  // holds its place and bytes then); the call must only schedule work.
  // Refused: too many wait already (or `id` is unknown or proved a key
  // already); nothing changed.
  Proof prove(Id id, const std::string& key, std::size_t body_bytes, std::function<void()> resume = {},
              Clock::time_point now = Clock::now());
  // A parked `id` stops waiting; it proves nothing any more.
  void unpark(Id id, Clock::time_point now = Clock::now());
  // Looks again for room for the parked connections, as bodies grow older.
  void retry(Clock::time_point now = Clock::now());
  bool has_parked() const { return parked_ > 0; }
  // `id` has read its body: it is no longer dropped to make room. Its bytes
  // count until it is removed or released.
  void body_read(Id id);
  // `id` needs its place and bytes no more (it was answered); it waits again.
  void release(Id id, Clock::time_point now = Clock::now());
  // Forgets `id` (a connection that ended); unknown ids are ignored.
  void remove(Id id, Clock::time_point now = Clock::now());
  // Drops every connection admitted before `cutoff`.
  void expire(Clock::time_point cutoff);
  std::size_t size() const { return index_.size(); }  // parked ones too
  std::size_t key_body_bytes() const { return keyed_bytes_; }

 private:
  enum class State : std::uint8_t { Open, Parked, Reading, Read };
  struct Entry {
    Id id = 0;
    bool waiting = true;
    std::function<void()> drop;
    std::string peer;
    Clock::time_point admitted;
    State state = State::Open;
    std::string key;        // what it proved (Parked: what it waits for)
    std::size_t bytes = 0;  // body bytes it holds or waits for
    Clock::time_point reading_since{};
    Clock::time_point parked_at{};
    std::function<void()> resume;
    bool holds() const { return state == State::Reading || state == State::Read; }
  };
  struct KeyHeld {
    std::size_t connections = 0;
    std::size_t bytes = 0;
    std::size_t parked = 0;
  };
  using Iter = std::list<Entry>::iterator;
  // The oldest waiting entry of `peer`, or (none given) of the busiest peer.
  Iter victim(const std::string* peer);
  // What the keys would hold once the connections of `gone` were dropped.
  struct Tally {
    const ConnectionBook& book;
    std::unordered_map<std::string, KeyHeld> keys;  // those changed
    std::size_t places = 0;
    std::size_t bytes = 0;
    std::unordered_set<Id> gone;
    const KeyHeld& of(const std::string& key) const;
    void take(const Entry& victim);
  };
  // The slow bodies of keys holding more to drop for room for `e` within its
  // key's share and the totals (none needed: empty); none when there is no room.
  std::optional<std::vector<Iter>> room_for(const Entry& e, Clock::time_point now);
  // Drops what room_for names; false (nothing dropped) when there is no room.
  bool make_room(const Entry& e, Clock::time_point now);
  // A body still arriving `stuck_after` after its head, of another key than the newcomer's.
  bool slow_body(const Entry& it, const Entry& newcomer, const Tally& tally, Clock::time_point now) const;
  Iter place_victim(const Entry& e, const Tally& tally, Clock::time_point now);
  Iter bytes_victim(const Entry& e, const Tally& tally, Clock::time_point now);
  void hold(Entry& e, Clock::time_point now);
  void give_back(Entry& e);
  void resume_parked(Clock::time_point now);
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
  std::size_t places_held_ = 0;
  std::size_t parked_ = 0;
  // No room for the body larger than `passing_bytes` parked longest, which
  // has waited `stuck_after`: the other larger ones wait behind it (as of the
  // last look at the parked ones).
  bool held_back_ = false;
};

}  // namespace kovra::platform::listener
