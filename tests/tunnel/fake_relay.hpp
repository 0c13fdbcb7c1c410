// A relay for the tunnel tests on 127.0.0.1: a WebSocket server that takes
// the link's connections, hands out what each sent, and sends frames and
// texts as a relay would. Also a raw local HTTP server that records the bytes
// it receives and answers from a script.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kovra::test {

inline constexpr std::chrono::seconds kRelayWait{20};

// Whether `f` holds within `limit`, asked every few milliseconds.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = kRelayWait) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return f();
}

class FakeRelay {
 public:
  struct Message {
    bool binary = false;
    std::string data;
  };

  // One accepted link connection.
  class Peer {
   public:
    virtual ~Peer() = default;
    // The next message, waiting at most `limit`.
    virtual std::optional<Message> next(std::chrono::milliseconds limit = kRelayWait) = 0;
    // The next binary message of `stream_id` (other messages are kept).
    virtual std::optional<std::string> next_frame(uint32_t stream_id, std::chrono::milliseconds limit = kRelayWait) = 0;
    virtual void send_text(std::string text) = 0;
    virtual void send_binary(std::string bytes) = 0;
    // The same, first waiting while more than `backlog` bytes are still to be
    // written (a sender that pushes as fast as the link takes in).
    virtual void send_binary_paced(std::string bytes, std::size_t backlog = std::size_t{1} << 20) = 0;
    // Ends the connection (a close handshake).
    virtual void close() = 0;
    // Ends the connection with a close frame carrying `code`.
    virtual void close_with(uint16_t code) = 0;
    // True once the link's side has gone.
    virtual bool ended() const = 0;
    // While held, nothing more is read from the link (its writes back up).
    virtual void hold_reading(bool held) = 0;
  };

  FakeRelay();
  ~FakeRelay();

  uint16_t port() const { return port_; }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }
  // The target of the last opening handshake.
  std::string last_target();
  // The next connection from the link.
  std::shared_ptr<Peer> accept(std::chrono::milliseconds limit = kRelayWait);
  std::size_t connections();
  // The next connection's opening handshake is answered only after `delay`.
  void delay_next_handshake(std::chrono::milliseconds delay);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

// A local HTTP server: for every connection it reads the request head and a
// Content-Length body, records the raw bytes, and writes `answer(request)`
// before closing (or holds the connection while `answer` is empty and the
// server runs).
class RawHttpServer {
 public:
  using Answer = std::function<std::string(const std::string& raw_request)>;
  explicit RawHttpServer(Answer answer);
  ~RawHttpServer();
  uint16_t port() const { return port_; }
  std::vector<std::string> requests();
  // Waits until `n` requests were read.
  bool wait_requests(std::size_t n, std::chrono::milliseconds limit = kRelayWait);
  // Connections whose client closed or shut down after the request.
  std::size_t closed_by_client();
  // Answer bytes the clients have taken in so far, over all connections.
  std::size_t bytes_sent() const { return bytes_sent_.load(); }

 private:
  void serve(int fd);
  Answer answer_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> bytes_sent_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> requests_;
  std::size_t closed_by_client_ = 0;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// A local server that accepts every connection and holds it open, reading
// nothing from it and writing nothing to it.
class HoldingServer {
 public:
  HoldingServer();
  ~HoldingServer();
  uint16_t port() const { return port_; }
  // Connections accepted so far, and those of them still open at the client's end.
  std::size_t accepted();
  std::size_t open_connections();

 private:
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<int> fds_;
  std::thread acceptor_;
};

// [type][id big-endian][payload]
std::string relay_frame(uint8_t type, uint32_t id, const std::string& payload = {});

}  // namespace kovra::test
