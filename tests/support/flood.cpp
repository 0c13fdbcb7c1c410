#include "support/flood.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace kovra::test {

namespace {

int open_nonblocking(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

constexpr std::size_t kKeptAnswer = 4096;  // of each answer: its head is all that is looked at

}  // namespace

struct Flood::Conn {
  int fd = -1;
  std::size_t sent = 0;  // of head and body together
  std::string answer;
};

Flood::Flood(std::uint16_t port, std::vector<Request> requests, bool again)
    : port_(port), requests_(std::move(requests)), again_(again) {
  thread_ = std::thread([this] { run(); });
}

Flood::~Flood() {
  stop();
}

void Flood::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void Flood::wait() {
  if (thread_.joinable()) thread_.join();
}

std::map<int, std::size_t> Flood::answers() const {
  std::lock_guard lock(mu_);
  return answers_;
}

void Flood::run() {
  std::vector<Conn> conns(requests_.size());
  std::size_t open = 0;
  const auto start = [&](Conn& c) {
    c = Conn{};
    c.fd = open_nonblocking(port_);
    if (c.fd >= 0) ++open;
  };
  const auto finish = [&](Conn& c, std::size_t i) {
    ::close(c.fd);
    c.fd = -1;
    --open;
    ++ended_;
    if (c.answer.starts_with("HTTP/1.1 ") && c.answer.size() >= 12) {
      std::lock_guard lock(mu_);
      ++answers_[std::atoi(c.answer.substr(9, 3).c_str())];
    } else {
      ++unanswered_;
    }
    if (again_ && !stop_) start(conns[i]);
  };
  for (Conn& c : conns) start(c);

  std::vector<pollfd> fds;
  std::vector<std::size_t> which;
  char buf[16 * 1024];
  while (!stop_ && open > 0) {
    fds.clear();
    which.clear();
    for (std::size_t i = 0; i < conns.size(); ++i) {
      Conn& c = conns[i];
      if (c.fd < 0) {
        if (again_) start(c);
        if (c.fd < 0) continue;
      }
      const Request& r = requests_[i];
      const std::size_t total = r.head.size() + std::min(r.send, r.body.size());
      fds.push_back({c.fd, static_cast<short>(POLLIN | (c.sent < total ? POLLOUT : 0)), 0});
      which.push_back(i);
    }
    if (fds.empty()) break;
    if (::poll(fds.data(), fds.size(), 20) < 0 && errno != EINTR) break;
    for (std::size_t k = 0; k < fds.size(); ++k) {
      Conn& c = conns[which[k]];
      const Request& r = requests_[which[k]];
      const short got = fds[k].revents;
      if (got == 0) continue;
      bool ended = false;
      if (got & POLLOUT) {
        const std::size_t total = r.head.size() + std::min(r.send, r.body.size());
        while (c.sent < total) {
          const std::string_view part = c.sent < r.head.size()
                                            ? std::string_view(r.head).substr(c.sent)
                                            : r.body.substr(c.sent - r.head.size(), total - c.sent);
          const ssize_t n = ::send(c.fd, part.data(), std::min<std::size_t>(part.size(), 1 << 20),
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n > 0) {
            c.sent += static_cast<std::size_t>(n);
            continue;
          }
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
          ended = true;  // refused while sending: what was answered is read below
          break;
        }
      }
      if (got & (POLLIN | POLLHUP | POLLERR) || ended) {
        for (;;) {
          const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
          if (n > 0) {
            if (c.answer.size() < kKeptAnswer) c.answer.append(buf, std::min<std::size_t>(n, kKeptAnswer));
            continue;
          }
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) && !ended) break;
          ended = true;
          break;
        }
      }
      if (ended) finish(c, which[k]);
    }
  }
  for (Conn& c : conns)
    if (c.fd >= 0) ::close(c.fd);
}

}  // namespace kovra::test
