/*
 * Elects one process as the primary through a lock file and passes later launches to it over a
 * Unix stream socket. acquire connects first and hands over its message; when the connect finds no
 * listener, or the peer drops the message, it tries the lock, and the winner binds the socket and
 * starts the listener thread. That thread runs listen_loop, which collects and decodes each
 * message, acknowledges it and passes it to deliver. deliver and on_second_instance share the
 * handler and the queue of early launches under one mutex.
 */
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "core/sys_error.hpp"
#include "platform/dirs.hpp"

namespace kovra::platform {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The message: a 4-byte big-endian body length, then the body: the argument
// count, each argument and the working folder, every item length-prefixed.
// The primary answers one byte once it has the whole message.
constexpr uint32_t kMaxBody = 1u << 20;
constexpr char kAck = 'K';
// Set once when the connection is accepted; arriving bytes do not extend it.
constexpr auto kReadLimit = 2s;  // per connection, at the primary
constexpr auto kAckLimit = 10s;  // the later launch waiting for the primary
// Looked at after a failed try for the lock, so a hand-over in progress still runs to its own
// kAckLimit.
constexpr auto kAcquireLimit = 10s;
// At this count the listening socket is no longer polled for input, and further launches wait in
// its backlog until a client leaves.
constexpr size_t kMaxClients = 16;

// Sole owner of a descriptor, so that every early return in acquire closes what it opened. -1
// means it holds nothing; release gives the descriptor up without closing it.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

void put_u32(std::string& out, uint32_t v) {
  const char bytes[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  out.append(bytes, 4);
}

uint32_t get_u32(std::string_view in, size_t at) {
  // The step through uint8_t matters where char is signed: byte 0xFF would otherwise widen to
  // 0xFFFFFFFF. The caller makes sure that four bytes exist at `at`.
  auto b = [&](size_t i) { return uint32_t(uint8_t(in[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// With args {"a"} and cwd "/" the body is 4 + (4+1) + (4+1) = 14 bytes, and the message is 18
// bytes starting 0, 0, 0, 14.
std::string encode_launch(const std::vector<std::string>& args, const std::string& cwd) {
  std::string body;
  put_u32(body, uint32_t(args.size()));
  for (const std::string& a : args) {
    put_u32(body, uint32_t(a.size()));
    body += a;
  }
  put_u32(body, uint32_t(cwd.size()));
  body += cwd;
  std::string message;
  put_u32(message, uint32_t(body.size()));
  return message + body;
}

// Cursor over a received body. `at` never passes in.size(), so the remaining length is found by
// subtraction without wrapping, and a huge claimed length simply fails the comparison.
struct Reader {
  std::string_view in;
  size_t at = 0;

  bool u32(uint32_t& v) {
    if (in.size() - at < 4) return false;
    v = get_u32(in, at);
    at += 4;
    return true;
  }
  bool text(std::string& out) {
    uint32_t n = 0;
    if (!u32(n) || in.size() - at < n) return false;
    out.assign(in.substr(at, n));
    at += n;
    return true;
  }
};

bool decode_launch(std::string_view body, std::vector<std::string>& args, std::string& cwd) {
  Reader r{body};
  uint32_t count = 0;
  // Each argument takes at least its 4-byte length, so a 14-byte body can hold no more than 3.
  // Checking before the resize keeps a false count from allocating memory for it.
  if (!r.u32(count) || count > body.size() / 4) return false;
  args.resize(count);
  for (std::string& a : args)
    if (!r.text(a)) return false;
  // Bytes left over after the folder make the whole message invalid.
  return r.text(cwd) && r.at == body.size();
}

int ms_until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // A deadline already past gives 0, so poll returns at once; the upper bound keeps the value
  // within int.
  return int(std::clamp<long long>(left, 0, 60'000));
}

// Waits for `events` on `fd` until `deadline`; false on timeout.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    // The time left is worked out again each round, so a signal does not lengthen the wait. An
    // error or hang-up on the descriptor also counts as ready, and the following send or recv
    // reports it.
    int n = ::poll(&p, 1, ms_until(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // let the next call report it
  }
}

sockaddr_un socket_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies the terminator too; acquire has already refused paths that would not fit with it.
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// Taken means the primary acknowledged the launch. Dropped means the connection failed, ended or
// gave another byte, and acquire tries again. NoAnswer means the time ran out, and acquire gives
// up.
enum class HandOver { Taken, Dropped, NoAnswer };

// Sends the launch to a connected primary and waits for its answer.
HandOver hand_over(int fd, std::string_view message) {
  const auto deadline = Clock::now() + kAckLimit;
  while (!message.empty()) {
    if (!wait_for(fd, POLLOUT, deadline)) return HandOver::NoAnswer;
    // The socket is a blocking one, so MSG_DONTWAIT keeps a full buffer from holding the call past
    // the deadline. MSG_NOSIGNAL turns a vanished primary into an error instead of a SIGPIPE that
    // would end this process.
    ssize_t n = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return HandOver::Dropped;
    message.remove_prefix(size_t(n));
  }
  for (;;) {
    if (!wait_for(fd, POLLIN, deadline)) return HandOver::NoAnswer;
    char ack = 0;
    ssize_t n = ::recv(fd, &ack, 1, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return n == 1 && ack == kAck ? HandOver::Taken : HandOver::Dropped;
  }
}

}  // namespace

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(std::string_view app_id,
                                                                const std::vector<std::string>& args,
                                                                const std::string& cwd) {
  const auto dir = KOVRA_TRY(private_temp_dir());
  const std::string socket_path = (dir / fmt::format("{}.sock", app_id)).string();
  const std::string lock_path = (dir / fmt::format("{}.lock", app_id)).string();
  if (socket_path.size() >= sizeof(sockaddr_un::sun_path))
    return fail(fmt::format("单实例套接字路径过长: {}", socket_path));
  const std::string message = encode_launch(args, cwd);
  // The 4 taken off is the length prefix. The primary applies the same limit to the body, so an
  // oversized launch fails here with a clear message instead of being dropped there.
  if (message.size() - 4 > kMaxBody) return fail("启动参数过长");

  // Whoever holds the lock owns the socket name, so taking over a stale
  // socket never races with another launch doing the same.
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) return fail(last_system_error());

  const sockaddr_un addr = socket_address(socket_path);
  const auto deadline = Clock::now() + kAcquireLimit;
  for (;;) {
    // A fresh socket each round, since one that was connected or refused is not used again.
    Fd conn(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (conn.get() < 0) return fail(last_system_error());
    if (::connect(conn.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      switch (hand_over(conn.get(), message)) {
        case HandOver::Taken:
          return nullptr;
        case HandOver::NoAnswer:
          return fail("正在运行的实例没有应答");
        case HandOver::Dropped:
          break;  // it is going away: try again
      }
    } else if (errno != ECONNREFUSED && errno != ENOENT) {
      return fail(last_system_error());
    }

    // The kernel drops a flock when its holder dies, so a lock file left on disk blocks nobody.
    // The try does not block, because the holder may be about to listen and the loop must get back
    // to connecting.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      ::unlink(socket_path.c_str());  // left by a primary that died
      Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (listener.get() < 0) return fail(last_system_error());
      if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
          ::listen(listener.get(), 16) != 0)
        return fail(last_system_error());
      Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      if (wake.get() < 0) {
        // Saved first, as the unlink may overwrite errno.
        int err = errno;
        ::unlink(socket_path.c_str());
        return fail(system_error_text(err));
      }
      return std::unique_ptr<SingleInstance>(
          new SingleInstance(socket_path, lock.release(), listener.release(), wake.release()));
    }
    if (errno != EWOULDBLOCK) return fail(last_system_error());
    // Another launch holds the name but does not listen yet (or is leaving).
    if (Clock::now() >= deadline) return fail("正在运行的实例没有应答");
    std::this_thread::sleep_for(20ms);
  }
}

SingleInstance::SingleInstance(std::string socket_path, int lock_fd, int listen_fd, int wake_fd)
    : socket_path_(std::move(socket_path)), lock_fd_(lock_fd), listen_fd_(listen_fd), wake_fd_(wake_fd) {
  // Started in the constructor's body, when all members exist, because the loop uses them at once.
  listener_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "single-instance");
    listen_loop();
  });
}

SingleInstance::~SingleInstance() {
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  // The thread must be gone before its descriptors are closed. The socket file then goes while the
  // lock is still held; otherwise the unlink could remove a successor's new socket.
  if (listener_.joinable()) listener_.join();
  ::unlink(socket_path_.c_str());
  ::close(listen_fd_);
  ::close(wake_fd_);
  ::close(lock_fd_);  // releases the name last
}

// The mutex is held while the handler runs, here and in deliver, so launches keep their order but
// a handler must not call this method again. Setting an empty handler discards the launches that
// were waiting.
void SingleInstance::on_second_instance(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
  for (Launch& launch : std::exchange(waiting_, {}))
    if (handler_) handler_(std::move(launch.args), std::move(launch.cwd));
}

void SingleInstance::deliver(Launch launch) {
  std::lock_guard lock(mu_);
  if (handler_)
    handler_(std::move(launch.args), std::move(launch.cwd));
  else
    waiting_.push_back(std::move(launch));
}

// One thread serves every connection with poll; a peer that is slow, silent
// or sends garbage is dropped without holding up the others.
void SingleInstance::listen_loop() {
  // `buf` holds the bytes so far, length prefix included. The loop closes `fd` itself.
  struct Client {
    int fd;
    std::string buf;
    Clock::time_point deadline;
  };
  std::vector<Client> clients;
  const uid_t uid = ::geteuid();

  for (;;) {
    // Rebuilt each round: entry 0 is the wake event, entry 1 the listening socket and entry i + 2
    // belongs to clients[i].
    std::vector<pollfd> fds;
    fds.push_back({wake_fd_, POLLIN, 0});
    fds.push_back({listen_fd_, short(clients.size() < kMaxClients ? POLLIN : 0), 0});
    // Without clients poll waits indefinitely; otherwise until the nearest client deadline.
    int timeout = -1;
    for (const Client& c : clients) {
      fds.push_back({c.fd, POLLIN, 0});
      int left = ms_until(c.deadline);
      timeout = timeout < 0 ? left : std::min(timeout, left);
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) break;

    // Clients are marked here and erased afterwards, so that the indices keep matching `fds`
    // during the pass.
    std::vector<bool> drop(clients.size(), false);
    for (size_t i = 0; i < clients.size(); ++i) {
      Client& c = clients[i];
      if (fds[i + 2].revents == 0) {
        drop[i] = Clock::now() >= c.deadline;
        continue;
      }
      // Read only up to the end of the message.
      size_t want = c.buf.size() < 4 ? 4 - c.buf.size() : 4 + get_u32(c.buf, 0) - c.buf.size();
      char chunk[16384];
      // For a 14-byte body the first reads ask for 4 bytes in all, the next for 4 + 14 - 4 = 14.
      // `want` is never 0, because a complete message leaves the list in the same round, so a
      // result of 0 means the peer closed.
      ssize_t n = ::recv(c.fd, chunk, std::min(want, sizeof chunk), MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        drop[i] = true;
        continue;
      }
      c.buf.append(chunk, size_t(n));
      if (c.buf.size() < 4) continue;
      const uint32_t body = get_u32(c.buf, 0);
      if (body > kMaxBody) {
        drop[i] = true;
        continue;
      }
      if (c.buf.size() < 4 + size_t(body)) continue;
      drop[i] = true;
      Launch launch;
      // A malformed body gets no acknowledgement; the sender sees the connection close.
      if (!decode_launch(std::string_view(c.buf).substr(4), launch.args, launch.cwd)) continue;
      (void)!::send(c.fd, &kAck, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      // Comes after the acknowledgement, so the later launch need not wait for the handler.
      deliver(std::move(launch));
    }
    // From the back, so erasing does not shift the entries still to be checked.
    for (size_t i = clients.size(); i-- > 0;) {
      if (!drop[i]) continue;
      ::close(clients[i].fd);
      clients.erase(clients.begin() + long(i));
    }

    if (fds[1].revents & POLLIN) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        // The peer's user id comes from the kernel, not from the message; a connection from
        // another user is closed unread.
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == uid)
          clients.push_back({fd, {}, Clock::now() + kReadLimit});
        else
          ::close(fd);
      }
    }
  }
  // Launches cut off here see a closed connection and go round acquire's loop again.
  for (const Client& c : clients) ::close(c.fd);
}

}  // namespace kovra::platform
