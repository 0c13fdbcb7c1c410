// Many loopback connections driven from one thread with non-blocking sockets,
// so that a flood of hundreds of connections and gigabytes costs the machine
// one thread: each connection sends its request as fast as the server takes
// it, reads the answer to its end, and then (when it goes on) opens anew.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kovra::test {

class Flood {
 public:
  struct Request {
    std::string head;
    std::string_view body;             // the caller keeps it alive
    std::size_t send = std::string_view::npos;  // bytes of the body sent; fewer leave it unfinished
  };

  // Starts one connection per request; with `again`, each one that ended
  // opens anew with the same request until the flood is stopped.
  Flood(std::uint16_t port, std::vector<Request> requests, bool again = true);
  ~Flood();
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  // Closes every connection and ends the thread.
  void stop();
  // Without `again`: waits until every connection has ended.
  void wait();

  // Whole answers by their status, and connections that ended without one.
  std::map<int, std::size_t> answers() const;
  std::size_t unanswered() const { return unanswered_.load(); }
  // Connections that ended, in all.
  std::size_t ended() const { return ended_.load(); }

 private:
  struct Conn;
  void run();

  std::uint16_t port_;
  std::vector<Request> requests_;
  bool again_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> unanswered_{0};
  std::atomic<std::size_t> ended_{0};
  mutable std::mutex mu_;
  std::map<int, std::size_t> answers_;
  std::thread thread_;
};

}  // namespace kovra::test
