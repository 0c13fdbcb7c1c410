#include "support/silent_name_server.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "support/temp_dir.hpp"

namespace kovra::test {

std::optional<std::string> with_silent_name_server(const std::function<std::string(int dns)>& body) {
  TempDir dir;
  const std::filesystem::path conf = dir / "resolv.conf";
  write_file(conf, "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n");
  int report[2];
  if (::pipe(report) != 0) return "pipe failed";
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  const pid_t child = ::fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    ::close(report[0]);
    const auto put = [](const std::string& path, const std::string& text) { std::ofstream(path) << text; };
    int dns = -1;
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) == 0) {
      put("/proc/self/setgroups", "deny");
      put("/proc/self/uid_map", fmt::format("0 {} 1", uid));
      put("/proc/self/gid_map", fmt::format("0 {} 1", gid));
      ifreq lo{};
      std::strcpy(lo.ifr_name, "lo");
      const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
      bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &lo) == 0;
      lo.ifr_flags |= IFF_UP;
      up = up && ::ioctl(s, SIOCSIFFLAGS, &lo) == 0;
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(53);
      at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      dns = ::socket(AF_INET, SOCK_DGRAM, 0);
      if (!up || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0 ||
          ::bind(dns, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0)
        dns = -1;
    }
    if (dns < 0) ::_exit(77);
    const std::string failure = body(dns);
    (void)!::write(report[1], failure.data(), failure.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string failure;
  bool ended = false;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       std::chrono::steady_clock::now() < until;) {
    pollfd wait{report[0], POLLIN, 0};
    if (::poll(&wait, 1, 500) <= 0) continue;
    char buf[512];
    const ssize_t n = ::read(report[0], buf, sizeof buf);
    if (n <= 0) {
      ended = true;
      break;
    }
    failure.append(buf, static_cast<size_t>(n));
  }
  ::close(report[0]);
  if (!ended) ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!ended) return "still waiting for the name lookup after 60 s";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return std::nullopt;
  return failure;
}

}  // namespace kovra::test
