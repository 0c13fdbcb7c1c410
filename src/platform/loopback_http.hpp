// A small HTTP server on 127.0.0.1 whose requests are handed, whole, to one
// consumer thread that answers them one after another: those whose head
// proved who sent them first, the key that has been served the fewest body
// bytes first, each key's in the order they were read. Connections are read
// concurrently on an I/O thread of their own, each within a time limit, so a
// slow client delays nobody; a request that cannot be read, or whose `Host`
// is not this server's address, is answered or dropped there and never
// reaches the consumer. Each request head is admitted there before any of its body is
// read: refused, or given its body bound and whether its peer proved who it
// is. One request per connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace kovra::platform::loopback_http {

using Header = std::pair<std::string, std::string>;

struct Request {
  std::string method;  // as sent, e.g. "POST"
  std::string target;  // path and query, as sent
  std::vector<Header> headers;  // in arrival order
  std::string body;  // what arrived of it (cut short by a read error, the time limit or its bound)
  bool body_complete = true;
  bool body_over_limit = false;  // more than its bound was declared or sent (then not all of it is here)

  // The value of the first header called `name` (ASCII case ignored), none when absent.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<Header> headers;  // Content-Length and Connection are added
  std::string body;
};

struct Connection;

// Answers one request; dropping it unanswered closes the connection.
class Responder {
 public:
  Responder() = default;
  explicit Responder(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}
  Responder(Responder&&) noexcept = default;
  // Releases a connection still held the way the destructor does.
  Responder& operator=(Responder&& other) noexcept;
  ~Responder();

  // Queues the answer and closes the connection after it; a second call does
  // nothing. Never blocks; a peer that went away is not an error here.
  void send(Response response);
  bool answered() const { return !connection_; }

 private:
  void release();
  std::shared_ptr<Connection> connection_;
};

struct Exchange {
  Request request;
  Responder responder;
  bool trusted = true;          // as admitted
  std::string key;              // what proved it, as admitted
  std::shared_ptr<void> hold;   // what the admission handed over; kept until the exchange goes
};

// What a request head earns, decided on the I/O thread before any body is read.
struct Admission {
  // Answered at once; none of the body is read.
  std::optional<Response> refusal;
  // The peer proved who it is: its connection is never dropped for a
  // stranger. Otherwise it stays droppable to the end and counts against
  // `untrusted_queued`.
  bool trusted = false;
  // What proved it (its token), when trusted: the connections of one key
  // share its places and body bytes (the `key_` limits), and past them the
  // request is answered 503 from its head. Empty: bounded by the admission
  // itself (its own slots).
  std::string key;
  // At most this many body bytes are read; a longer declared body is not read
  // at all, a longer chunked one is cut there.
  std::size_t body_bytes = 0;
  // Kept by the connection, then by its exchange, until they go.
  std::shared_ptr<void> hold;
};

struct Limits {
  std::chrono::milliseconds head_time{3'000};      // from accept to the end of the request head
  std::chrono::milliseconds request_time{10'000};  // from the head to the last body byte
  std::chrono::milliseconds write_time{5'000};
  // After an answer given before the whole body was read, what the peer
  // still sends is read and dropped for this long (at most `linger_bytes`),
  // so that the answer is not lost to a reset.
  std::chrono::milliseconds linger_time{1'000};
  std::size_t linger_bytes = 1 << 20;
  std::size_t header_bytes = 16 * 1024;
  std::size_t body_bytes = std::size_t{16} << 20;  // the bound when `admit` is unset
  // Open at once; when full, the oldest one still sending its head, or not
  // trusted, is dropped for a newcomer (which is refused only when none is).
  std::size_t connections = 512;
  // Of those, what requests proven by a key may hold in all (the rest stay
  // for heads) and by one key; and the body bytes that they may hold while
  // read and handled, by one key and by all. A proven request without room
  // waits for it outside those places (as many again may wait), reading
  // nothing, for a head time at most (then 503); see listener::ConnectionBook
  // for who makes room for whom.
  std::size_t keyed_connections = 448;
  std::size_t key_connections = 64;
  std::size_t key_body_bytes = std::size_t{32} << 20;
  std::size_t keyed_body_bytes = std::size_t{64} << 20;
  // A proven body still arriving this long after its head may be dropped to
  // make room for a key holding less; a request waiting this long for room
  // is passed over only by bodies within `passing_body_bytes`.
  std::chrono::milliseconds slow_body{1000};
  std::size_t passing_body_bytes = std::size_t{1} << 20;
  // Read but not taken by the consumer; more get 503. The consumer takes
  // trusted requests first, the key served the fewest bytes first while its
  // requests are queued (of keys served alike the smaller body first), each
  // key's in the order they were read; then the others in theirs.
  std::size_t queued = 4096;
  std::size_t untrusted_queued = 512;  // of those, not trusted; more get 503
  // Decides on each request head (the body still empty); unset: every
  // request is trusted, with `body_bytes`.
  std::function<Admission(const Request& head)> admit;
  // The answer to a request refused for its `Host`, by its target; unset:
  // the status alone.
  std::function<Response(std::string_view target)> host_refusal;
  // Called as each connection is let go, which is always on the server's
  // I/O thread (what a test watches).
  std::function<void()> connection_ended;
};

struct ServerCore;

class Server {
 public:
  // Binds 127.0.0.1:`port` (0: a free port). Fails with the system error text.
  static Result<std::unique_ptr<Server>> bind(std::uint16_t port, Limits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;

  // The next whole request (trusted ones first, keys by what they were
  // served); waits for it. Fails only once the server has been stopped.
  Result<Exchange> receive();

  // Whole requests waiting for `receive`.
  std::size_t queued() const;

  // Stops accepting and reading, closes every connection and makes
  // `receive` fail. Idempotent.
  void stop();

 private:
  explicit Server(std::shared_ptr<ServerCore> core) : core_(std::move(core)) {}
  std::shared_ptr<ServerCore> core_;
};

}  // namespace kovra::platform::loopback_http
