/*
 * Opens a TCP listener on the loopback address and keeps the books that decide which connections
 * stay, wait or are dropped. A connection is admitted under its peer, then proves a key and a body
 * size, which makes it hold a place and bytes or parks it until there is room. Releasing or
 * removing a connection hands what it held to parked ones. The entry list stays in admission
 * order, which the searches for the oldest rely on, and the counters per key and in total must
 * change together with an entry's state. Nothing here locks or sets a timer, so callers must
 * serialise calls and pass the time in.
 */
#include "platform/listener.hpp"

#include <netinet/in.h>

#include <algorithm>
#include <string_view>
#include <vector>

namespace kovra::platform::listener {

error_code listen_loopback(tcp::acceptor& acceptor, std::uint16_t port) {
  error_code ec;
  // The flags are set as the socket is created, so a process started meanwhile by another thread
  // cannot inherit it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return error_code(errno, boost::system::system_category());
  // The acceptor owns the descriptor only once assign succeeds; before that it must be closed
  // here. After a later failure it stays with the acceptor.
  acceptor.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return ec;
  }
  // Has to precede bind to have an effect on it. Port 0 lets the system choose a free port.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port), ec);
  if (!ec) acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  return ec;
}

std::optional<ConnectionBook::Id> ConnectionBook::admit(std::function<void()> drop_fn, std::string peer,
                                                        Clock::time_point now) {
  const auto held = per_peer_count_.find(peer);
  // A per_peer_ of 0 turns this limit off. A peer at its limit pays with its own oldest waiting
  // connection, not with another peer's.
  if (per_peer_ > 0 && held != per_peer_count_.end() && held->second >= per_peer_) {
    auto oldest = victim(&peer);
    if (oldest == entries_.end()) return std::nullopt;
    drop(oldest);
  }
  // Parked connections are left out of this count; prove limits them separately. With 10 entries,
  // 4 of them parked, and a capacity of 8, 6 count and the newcomer fits.
  if (index_.size() - parked_ >= capacity_) {
    auto oldest = victim(nullptr);
    if (oldest == entries_.end()) return std::nullopt;
    drop(oldest);
  }
  const Id id = next_++;
  // Looked up afresh, because a drop above may have erased the peer's count.
  ++per_peer_count_[peer];
  Entry e;
  e.id = id;
  e.waiting = true;
  e.drop = std::move(drop_fn);
  e.peer = std::move(peer);
  e.admitted = now;
  index_[id] = entries_.insert(entries_.end(), std::move(e));
  return id;
}

// With a peer, gives its oldest droppable connection. Without one, it finds the highest connection
// count among peers that have something droppable, then the oldest droppable connection of such a
// peer: if A has 3 and B has 1, A loses one even when B's is older. end() means nothing may be
// dropped.
ConnectionBook::Iter ConnectionBook::victim(const std::string* peer) {
  // A parked connection holds no place to make.
  const auto droppable = [](const Entry& e) { return e.waiting && e.state != State::Parked; };
  std::size_t most = 0;
  if (!peer) {
    for (const Entry& e : entries_)
      if (droppable(e)) most = std::max(most, per_peer_count_[e.peer]);
  }
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (!droppable(*it)) continue;
    if (peer ? it->peer == *peer : per_peer_count_[it->peer] == most) return it;
  }
  return entries_.end();
}

ConnectionBook::Proof ConnectionBook::prove(Id id, const std::string& key, std::size_t body_bytes,
                                            std::function<void()> resume, Clock::time_point now) {
  const auto found = index_.find(id);
  if (found == index_.end() || found->second->state != State::Open) return Proof::Refused;
  Entry& e = *found->second;
  // Set before make_room, which reads the key and size from the entry.
  e.key = key;
  e.bytes = body_bytes;
  // Behind a parked connection of its own key, whatever room there is.
  const auto known = keys_.find(key);
  // While held_back_ is set, a body larger than passing_bytes parks even if it would fit.
  const bool behind =
      (known != keys_.end() && known->second.parked > 0) || (held_back_ && body_bytes > shares_.passing_bytes);
  if (!behind && make_room(e, now)) {
    hold(e, now);
    return Proof::Admitted;
  }
  if (parked_ >= capacity_) {
    // The oldest waiting of the key with the most waiting makes way, unless
    // that is this key.
    const std::size_t mine = known == keys_.end() ? 0 : known->second.parked;
    Iter oldest = entries_.end();
    // The other key must have at least two more waiting than this one. With 2 waiting here, a key
    // with 4 gives one up and both end at 3; a key with 3 does not.
    std::size_t most = mine + 1;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->state != State::Parked) continue;
      if (const std::size_t waiting = keys_.at(it->key).parked; waiting > most) {
        oldest = it;
        most = waiting;
      }
    }
    if (oldest == entries_.end()) {
      // A refused connection stays in the book as Open, so it must not keep the key or size.
      e.key.clear();
      e.bytes = 0;
      return Proof::Refused;
    }
    drop(oldest);
  }
  e.state = State::Parked;
  e.waiting = true;
  e.parked_at = now;
  e.resume = std::move(resume);
  ++keys_[key].parked;
  ++parked_;
  return Proof::Parked;
}

// A trial view of the counts: keys changed by take come from the tally, others straight from the
// book, which stays untouched.
const ConnectionBook::KeyHeld& ConnectionBook::Tally::of(const std::string& key) const {
  static const KeyHeld none;
  if (const auto changed = keys.find(key); changed != keys.end()) return changed->second;
  const auto known = book.keys_.find(key);
  return known == book.keys_.end() ? none : known->second;
}

void ConnectionBook::Tally::take(const Entry& victim) {
  KeyHeld& k = keys.try_emplace(victim.key, of(victim.key)).first->second;
  --k.connections;
  k.bytes -= victim.bytes;
  bytes -= victim.bytes;
  --places;
  gone.insert(victim.id);
}

// Works out whom to drop without dropping anyone, so nobody is lost when room cannot be made after
// all. An empty list means there is room already; nullopt means there is none to be made. Each
// pass takes one more victim in the tally, and slow_body skips those taken, so the loop ends.
std::optional<std::vector<ConnectionBook::Iter>> ConnectionBook::room_for(const Entry& e, Clock::time_point now) {
  Tally tally{*this, {}, places_held_, keyed_bytes_, {}};
  std::vector<Iter> victims;
  for (;;) {
    const KeyHeld& held = tally.of(e.key);
    // Victims are of other keys, so no drop could cure a full share of the newcomer's own key.
    if (held.connections >= shares_.connections || held.bytes + e.bytes > shares_.body_bytes) return std::nullopt;
    Iter victim = entries_.end();
    if (tally.places >= shares_.places) {
      victim = place_victim(e, tally, now);
    } else if (tally.bytes + e.bytes > shares_.total_body_bytes) {
      victim = bytes_victim(e, tally, now);
    } else {
      return victims;
    }
    if (victim == entries_.end()) return std::nullopt;
    tally.take(*victim);
    victims.push_back(victim);
  }
}

bool ConnectionBook::make_room(const Entry& e, Clock::time_point now) {
  auto victims = room_for(e, now);
  if (!victims) return false;
  for (Iter victim : *victims) drop(victim);
  return true;
}

// Only a body still being read for at least stuck_after may be displaced, and never one of the
// newcomer's key.
bool ConnectionBook::slow_body(const Entry& it, const Entry& newcomer, const Tally& tally,
                               Clock::time_point now) const {
  return it.state == State::Reading && it.key != newcomer.key && it.reading_since + shares_.stuck_after <= now &&
         !tally.gone.contains(it.id);
}

ConnectionBook::Iter ConnectionBook::place_victim(const Entry& e, const Tally& tally, Clock::time_point now) {
  const std::size_t mine = tally.of(e.key).connections;
  // The newcomer's key counts as a holder even with nothing held, so the division below never has
  // a zero divisor.
  std::size_t holders = mine == 0 ? 1 : 0;
  for (const auto& [name, k] : keys_) holders += tally.of(name).connections > 0 ? 1 : 0;
  const std::size_t even = shares_.places / holders;
  // Oldest first, so that of keys holding alike the oldest connection goes.
  Iter chosen = entries_.end();
  // With 8 places, A holding 7, B holding 1 and a new key, there are 3 holders and the even share
  // is 8 / 3 = 2. A key must hold more than max(2, 0 + 1) = 2 to lose one, so only A can.
  std::size_t most = std::max(even, mine + 1);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (!slow_body(*it, e, tally, now)) continue;
    if (const std::size_t held = tally.of(it->key).connections; held > most) {
      chosen = it;
      most = held;
    }
  }
  return chosen;
}

ConnectionBook::Iter ConnectionBook::bytes_victim(const Entry& e, const Tally& tally, Clock::time_point now) {
  Iter chosen = entries_.end();
  // Counts the new body too: a key holding 10 bytes that brings 20 can displace only a key holding
  // more than 30.
  std::size_t most = tally.of(e.key).bytes + e.bytes;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (!slow_body(*it, e, tally, now)) continue;
    if (const std::size_t held = tally.of(it->key).bytes; held > most) {
      chosen = it;
      most = held;
    }
  }
  return chosen;
}

// Checks no limit; room must have been made first. give_back takes off what is added here, using
// e.bytes, so the size must not change in between.
void ConnectionBook::hold(Entry& e, Clock::time_point now) {
  e.state = State::Reading;
  e.waiting = false;
  e.reading_since = now;
  KeyHeld& k = keys_[e.key];
  ++k.connections;
  k.bytes += e.bytes;
  keyed_bytes_ += e.bytes;
  ++places_held_;
}

void ConnectionBook::give_back(Entry& e) {
  auto k = keys_.find(e.key);
  if (k != keys_.end()) {
    if (e.state == State::Parked) {
      --k->second.parked;
      --parked_;
    } else if (e.holds()) {
      --k->second.connections;
      k->second.bytes -= e.bytes;
      keyed_bytes_ -= e.bytes;
      --places_held_;
    }
    // Keys with nothing held or parked are removed, so the map does not grow with every key seen.
    if (k->second.connections == 0 && k->second.parked == 0) keys_.erase(k);
  }
  e.state = State::Open;
  e.key.clear();
  e.bytes = 0;
  e.resume = nullptr;
}

// Each pass resumes one connection and then starts over, since the drops and the callback may have
// changed any count or entry.
void ConnectionBook::resume_parked(Clock::time_point now) {
  while (parked_ > 0) {
    // The oldest parked connection of each key: the key holding the least
    // first, of keys holding alike the smaller body first, then the older.
    std::vector<Iter> firsts;
    std::unordered_map<std::string_view, bool> seen;
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->state == State::Parked && seen.emplace(it->key, true).second) firsts.push_back(it);
    // If key A holds 50 bytes and B holds 10, B's first goes ahead whatever its size. The stable
    // sort keeps admission order for full ties.
    std::stable_sort(firsts.begin(), firsts.end(), [&](Iter a, Iter b) {
      const std::size_t held_a = keys_.at(a->key).bytes, held_b = keys_.at(b->key).bytes;
      return held_a != held_b ? held_a < held_b : a->bytes < b->bytes;
    });
    // Waiting for a place of its own key: the others need not wait for it.
    const auto own_share_full = [&](Iter it) {
      const KeyHeld& own = keys_.at(it->key);
      return own.connections >= shares_.connections || own.bytes + it->bytes > shares_.body_bytes;
    };
    // Once one has waited `stuck_after`, the one parked longest goes before
    // every other larger than `passing_bytes`, which pass it no more while
    // there is no room for it; smaller ones keep their place.
    const auto small = [&](Iter it) { return it->bytes <= shares_.passing_bytes; };
    Iter longest = entries_.end();
    for (Iter it : firsts)
      if (!small(it) && it->parked_at + shares_.stuck_after <= now && !own_share_full(it) &&
          (longest == entries_.end() || it->parked_at < longest->parked_at))
        longest = it;
    held_back_ = false;
    Iter chosen = entries_.end();
    std::optional<std::vector<Iter>> victims;
    // The first for which room can be made, passing over those for which there is none.
    for (Iter it : firsts) {
      if (longest != entries_.end() && !small(it)) {
        if (held_back_) continue;
        it = longest;
      }
      if (own_share_full(it)) continue;
      victims = room_for(*it, now);
      if (victims) {
        chosen = it;
        break;
      }
      held_back_ = it == longest;
    }
    if (chosen == entries_.end()) return;
    for (Iter victim : *victims) drop(victim);
    // The callback is moved out and run last, when the counts already show the connection as
    // holding its place, so it may call back into the book.
    std::function<void()> resume = std::move(chosen->resume);
    --keys_.at(chosen->key).parked;
    --parked_;
    hold(*chosen, now);
    if (resume) resume();
  }
  held_back_ = false;
}

// A parked connection bars later ones of its key, so taking it out may let others go ahead.
void ConnectionBook::unpark(Id id, Clock::time_point now) {
  const auto it = index_.find(id);
  if (it == index_.end() || it->second->state != State::Parked) return;
  give_back(*it->second);
  resume_parked(now);
}

// Time alone can make room, as a slow body becomes displaceable once stuck_after has passed.
void ConnectionBook::retry(Clock::time_point now) {
  resume_parked(now);
}

// slow_body looks only at Reading entries, so a body read in full is no longer displaced for being
// slow.
void ConnectionBook::body_read(Id id) {
  if (auto it = index_.find(id); it != index_.end() && it->second->state == State::Reading)
    it->second->state = State::Read;
}

// The connection stays in the book, Open and waiting, so it may prove a key again or be dropped to
// admit another.
void ConnectionBook::release(Id id, Clock::time_point now) {
  const auto it = index_.find(id);
  if (it == index_.end()) return;
  const bool held = it->second->state != State::Open;
  give_back(*it->second);
  it->second->waiting = true;
  if (held) resume_parked(now);
}

// The close callback runs after the entry is forgotten, so a call back with its id finds nothing.
// Parked connections are not resumed from here.
void ConnectionBook::drop(Iter it) {
  std::function<void()> close = std::move(it->drop);
  std::function<void()> resume = std::move(it->resume);  // may own the connection: let go after it is forgotten
  forget(it);
  if (close) close();
}

void ConnectionBook::forget(Iter it) {
  if (auto count = per_peer_count_.find(it->peer); count != per_peer_count_.end() && --count->second == 0)
    per_peer_count_.erase(count);
  // Needs the entry's key, size and state, so it comes before the erase.
  give_back(*it);
  index_.erase(it->id);
  entries_.erase(it);
}

void ConnectionBook::set_waiting(Id id, bool waiting) {
  if (auto it = index_.find(id); it != index_.end()) it->second->waiting = waiting;
}

// Unlike drop, it does not run the drop callback. The resume callback is destroyed only on return,
// after the book is up to date.
void ConnectionBook::remove(Id id, Clock::time_point now) {
  const auto it = index_.find(id);
  if (it == index_.end()) return;
  const bool held = it->second->state != State::Open;
  std::function<void()> resume = std::move(it->second->resume);
  forget(it->second);
  if (held) resume_parked(now);
}

// Stops at the first entry not older than the cutoff, which relies on admission times never going
// backwards along the list. Entries go whatever their state, parked ones included.
void ConnectionBook::expire(Clock::time_point cutoff) {
  while (!entries_.empty() && entries_.front().admitted < cutoff) drop(entries_.begin());
}

}  // namespace kovra::platform::listener
