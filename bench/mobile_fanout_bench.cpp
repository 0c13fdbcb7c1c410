// Phones mirroring one terminal tab through the LAN gateway on 127.0.0.1:
// output produced at 5 MB/s in 16 KiB pieces, received by one phone, by 20
// phones (their streams must be byte-identical to what was produced), and by
// 20 phones beside one that stopped reading. Prints each receive rate beside
// the single phone's rate of the same run.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.hpp"
#include "mobile/creds.hpp"
#include "mobile/listener.hpp"
#include "mobile/state.hpp"
#include "platform/net.hpp"
#include "pty/phone.hpp"

namespace {

using namespace kovra;
using Clock = std::chrono::steady_clock;

// 10 MiB in 16 KiB pieces makes 640 pieces, one every 3.125 ms at this rate, so producing takes
// about 2 s. That pacing caps a phone's measured rate near 5 MB/s; a lower figure means delivery
// fell behind.
constexpr std::size_t kPiece = 16 * 1024;
constexpr double kRate = 5.0 * 1024 * 1024;  // bytes per second
constexpr std::size_t kTotal = 10 * 1024 * 1024;

// A phone: a WebSocket client that attaches to tab "t" and keeps what it receives.
class Phone {
 public:
  Phone(uint16_t port, const std::string& token, bool reads) : reads_(reads) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Set before connect, because the receive window offered to the peer follows from this buffer.
    // Nobody reads this socket after the attach, so a small buffer makes the sender feel the stall
    // early.
    if (!reads) {
      int small = 4096;
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    send_raw(
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    // Reading through byte() keeps anything that arrives behind the blank line in buf_, where
    // message() finds it as the first frame.
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) head += static_cast<char>(byte());
    send_text(nlohmann::json{{"type", "hello"}, {"token", token}}.dump());
    for (int i = 0; i < 3; ++i) (void)message();  // ok, sessions, queues
    send_text(R"({"type":"attach","tabId":"t"})");
  }
  ~Phone() { ::close(fd_); }

  // Reads `total` bytes of the tab's output (a reading phone only).
  void receive(std::size_t total) {
    // Messages of another type are skipped, and text that does not parse becomes a discarded
    // value, which is not an object. The loop ends on the byte count alone, so a lost piece would
    // leave it blocked in recv.
    while (received.size() < total) {
      auto m = nlohmann::json::parse(message(), nullptr, false);
      if (m.is_object() && m["type"] == "data") received += *base64::decode(m["data"].get<std::string>());
    }
    done = Clock::now();
  }

  std::string received;
  Clock::time_point done;

 private:
  void send_raw(std::string_view s) {
    while (!s.empty()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
      // an error return instead of a SIGPIPE that ends the process.
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send");
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void send_text(const std::string& text) {
    std::string f;
    // 0x81 marks a final text frame. In the next byte 0x80 is the mask bit, required from a
    // client, and the low seven bits are the length, up to 125. The 29-byte attach message gives
    // 0x80 | 29 = 0x9D.
    f.push_back(static_cast<char>(0x81));
    f.push_back(static_cast<char>(0x80 | text.size()));  // short frames only
    f.append(4, '\0');                                   // a zero mask leaves the bytes as they are
    f += text;
    send_raw(f);
  }
  unsigned char byte() {
    // Refills only once every buffered byte is handed out, so one recv can serve many frames and a
    // frame may span several. End of stream and errors both throw.
    if (pos_ == len_) {
      ssize_t n = ::recv(fd_, buf_, sizeof buf_, 0);
      if (n <= 0) throw std::runtime_error("recv");
      len_ = static_cast<std::size_t>(n);
      pos_ = 0;
    }
    return static_cast<unsigned char>(buf_[pos_++]);
  }
  std::string message() {
    unsigned char h0 = byte(), h1 = byte();
    // Lengths up to 125 stand in these seven bits; 126 and 127 announce a longer length field
    // behind them. Server frames carry no mask, so the payload follows the length directly.
    uint64_t len = h1 & 0x7F;
    if (len == 126)
      len = (uint64_t{byte()} << 8) | byte();
    else if (len == 127) {
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | byte();
    }
    std::string payload(len, '\0');
    for (auto& c : payload) c = static_cast<char>(byte());
    (void)h0;
    return payload;
  }

  bool reads_;
  int fd_ = -1;
  // The unread bytes are buf_[pos_] up to buf_[len_ - 1]; the two being equal means empty.
  char buf_[1 << 16];
  std::size_t pos_ = 0, len_ = 0;
};

std::string output(std::size_t n) {
  // The fixed seed yields the same bytes in each run, so the runs compare equal loads.
  std::mt19937 random(11);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

std::size_t subscribers(mobile::MobileState& m) {
  std::lock_guard lock(m.pty->output_subscribers->mu);
  // A tab without an entry counts as zero subscribers, which is what run() waits for once its
  // phones are gone.
  auto it = m.pty->output_subscribers->map.find("t");
  return it == m.pty->output_subscribers->map.end() ? 0 : it->second.size();
}

// What the terminal reader does with each piece: one copy to every subscriber.
void produce(mobile::MobileState& m, const std::string& bytes) {
  const auto start = Clock::now();
  for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
    // Each deadline is counted from the start, so a late wake-up does not delay the pieces after
    // it. The piece at 1 MiB is due at 0.2 s however long the earlier ones took.
    std::this_thread::sleep_until(start + std::chrono::duration<double>(static_cast<double>(at) / kRate));
    pty::publish_output(*m.pty->output_subscribers, "t", std::string_view(bytes).substr(at, kPiece));
  }
}

struct Outcome {
  double min_rate = 0;  // MB/s of the slowest reading phone
  bool identical = true;
};

Outcome run(mobile::MobileState& m, uint16_t port, const std::string& token, int reading, int stalled) {
  const std::string bytes = output(kTotal);
  std::vector<std::unique_ptr<Phone>> phones;
  // Stalled phones take the first indices. With 20 reading and 1 stalled, index 0 never reads and
  // the reader threads serve 1 to 20.
  for (int i = 0; i < stalled; ++i) phones.push_back(std::make_unique<Phone>(port, token, false));
  for (int i = 0; i < reading; ++i) phones.push_back(std::make_unique<Phone>(port, token, true));
  // Output published before a phone has subscribed would not reach it, and its receive() would
  // then wait forever for the missing bytes.
  while (subscribers(m) < static_cast<std::size_t>(reading + stalled))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto start = Clock::now();
  std::vector<std::thread> readers;
  for (int i = stalled; i < reading + stalled; ++i) readers.emplace_back([&, i] { phones[i]->receive(kTotal); });
  produce(m, bytes);
  // The joins must come before `done` and `received` are read below, since the reader threads
  // write both.
  for (auto& t : readers) t.join();
  Outcome o;
  o.min_rate = 1e18;
  for (int i = stalled; i < reading + stalled; ++i) {
    const double secs = std::chrono::duration<double>(phones[i]->done - start).count();
    o.min_rate = std::min(o.min_rate, static_cast<double>(kTotal) / secs / (1024 * 1024));
    o.identical = o.identical && phones[i]->received == bytes;
  }
  // Closing the sockets and waiting for zero subscribers keeps this run's phones from being
  // counted, or served, in the next one.
  phones.clear();
  while (subscribers(m) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return o;
}

}  // namespace

int main() {
  const auto data = std::filesystem::temp_directory_path() / fmt::format("kovra-fanout-{}", ::getpid());
  mobile::MobileState m;
  m.pty = pty::PtyTables{};
  const uint16_t port = platform::free_loopback_port();
  m.settings = [port] {
    mobile::GatewaySettings s;
    s.port = port;
    s.bind_address = "127.0.0.1";
    return s;
  };
  m.data_dir = [data] { return data.string(); };
  m.embedded_page = [] { return std::string(); };
  mobile::start_gateway(m);
  while (!platform::loopback_port_answers(port)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::string token = mobile::mobile_creds_create(data);

  const auto one = run(m, port, token, 1, 0);
  const auto twenty = run(m, port, token, 20, 0);
  const auto beside_stalled = run(m, port, token, 20, 1);
  std::printf("produced at %.1f MB/s, %zu MiB in %zu-byte pieces\n", kRate / (1024 * 1024), kTotal >> 20, kPiece);
  std::printf("1 phone:                     %7.2f MB/s\n", one.min_rate);
  std::printf("20 phones, slowest:          %7.2f MB/s (%.2f of one phone), streams identical: %s\n", twenty.min_rate,
              twenty.min_rate / one.min_rate, twenty.identical ? "yes" : "NO");
  std::printf("20 phones beside a stalled:  %7.2f MB/s (%.2f of one phone), streams identical: %s\n",
              beside_stalled.min_rate, beside_stalled.min_rate / one.min_rate, beside_stalled.identical ? "yes" : "NO");
  // The gateway's threads must be finished before the data folder is removed and `m` is destroyed.
  mobile::stop_gateway(m);
  while (m.threads.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::filesystem::remove_all(data);
  // Only a stream that differs fails the benchmark; the rates are printed and never change the
  // exit code.
  return twenty.identical && beside_stalled.identical ? 0 : 1;
}
