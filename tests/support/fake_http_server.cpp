/*
 * Runs a small scripted HTTP server on 127.0.0.1. One thread accepts connections, and each
 * connection gets its own thread that loops over reading a request, recording it, picking the
 * answer and sending it. The routes, recorded requests, connection list and stop flag are shared
 * under mu_, while cv_ wakes whoever waits for a request, a hang-up or the stop. Shutdown has a
 * fixed order: raise the flag, end the acceptor, then wake and join the connection threads. The
 * free functions at the end also serve raw socket work on loopback.
 */
#include "support/fake_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace kovra::test {
namespace {

// Checked only before another read, so a head may exceed this by up to one chunk of fill().
constexpr std::size_t kMaxHead = 1 << 20;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Also drops a trailing '\r'. The result is a view into the argument and lives no longer than that
// text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// With duplicate headers the first one wins.
std::optional<std::string> find(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

// Reads the value as a comma-separated list: "keep-alive, Close" holds the token "close", because
// each piece is trimmed and compared without regard to ASCII case.
bool contains_token(std::optional<std::string> value, std::string_view token) {
  if (!value) return false;
  std::string_view rest = *value;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    if (iequals(trim(rest.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

const char* reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

// Buffered reading from one connection.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}

  // False means that no more bytes will come, whether the peer closed in order or the read failed.
  bool fill() {
    char chunk[16384];
    for (;;) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  }
  // The text up to (without) the delimiter, consumed with it.
  std::optional<std::string> until(std::string_view delim) {
    std::size_t at;
    // Searches the whole buffer after each read, so a delimiter split over two reads is still
    // found. Bytes behind it stay buffered for the next call, be they a body or the next request.
    while ((at = buf_.find(delim)) == std::string::npos) {
      if (buf_.size() > kMaxHead || !fill()) return std::nullopt;
    }
    std::string out = buf_.substr(0, at);
    buf_.erase(0, at + delim.size());
    return out;
  }
  // Gives exactly n bytes or nothing; asking for 0 succeeds without touching the socket.
  std::optional<std::string> take(std::size_t n) {
    while (buf_.size() < n) {
      if (!fill()) return std::nullopt;
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

 private:
  int fd_;
  std::string buf_;
};

// Returns the joined data without the framing: "5\r\nhello\r\n0\r\n\r\n" gives "hello".
std::optional<std::string> read_chunked(Reader& in) {
  std::string body;
  for (;;) {
    auto size_line = in.until("\r\n");
    if (!size_line) return std::nullopt;
    std::size_t size = 0;
    try {
      // Parsing stops at the first character that is not a hex digit, so "1a;x=y" gives 26 and the
      // extension is ignored. A line without leading digits throws.
      size = std::stoul(*size_line, nullptr, 16);
    } catch (...) {
      return std::nullopt;
    }
    if (size == 0) {
      // Trailers end with an empty line.
      for (;;) {
        auto trailer = in.until("\r\n");
        if (!trailer) return std::nullopt;
        if (trailer->empty()) return body;
      }
    }
    // The two extra bytes are the line break after the data; unless they are consumed here, the
    // next size line would read as empty.
    auto data = in.take(size + 2);
    if (!data) return std::nullopt;
    body.append(*data, 0, size);
  }
}

// Reads one request; nothing when the peer closed or sent garbage.
std::optional<RecordedRequest> read_request(Reader& in, int fd, std::string& version) {
  auto head = in.until("\r\n\r\n");
  if (!head) return std::nullopt;
  RecordedRequest req;
  std::string_view rest = *head;
  const auto line_end = rest.find("\r\n");
  const std::string_view line = rest.substr(0, line_end);
  rest = line_end == std::string_view::npos ? std::string_view() : rest.substr(line_end + 2);
  const auto sp1 = line.find(' ');
  const auto sp2 = line.rfind(' ');
  // The target lies between the first and the last space. "GET /a?x=1 HTTP/1.1" gives method
  // "GET", target "/a?x=1", version "HTTP/1.1" and path "/a". A line with a single space has sp1
  // == sp2 and is refused.
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  version = std::string(line.substr(sp2 + 1));
  req.path = req.target.substr(0, req.target.find('?'));
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    const std::string_view header = rest.substr(0, end);
    // The last header has no line break of its own, since until() consumed it with the blank line;
    // the npos case ends the loop there.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    const auto colon = header.find(':');
    if (colon == std::string_view::npos) continue;
    req.headers.emplace_back(std::string(trim(header.substr(0, colon))),
                             std::string(trim(header.substr(colon + 1))));
  }
  // Must go out before the body is read: a client that sent this header may hold its body back
  // until it sees the interim answer, and both sides would wait.
  if (contains_token(req.header("Expect"), "100-continue")) {
    send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
  }
  // Chunked framing takes precedence over a length when both are given. With neither, the body
  // stays empty.
  if (contains_token(req.header("Transfer-Encoding"), "chunked")) {
    auto body = read_chunked(in);
    if (!body) return std::nullopt;
    req.body = std::move(*body);
  } else if (auto length = req.header("Content-Length")) {
    std::size_t n = 0;
    try {
      n = std::stoul(*length);
    } catch (...) {
      return std::nullopt;
    }
    auto body = in.take(n);
    if (!body) return std::nullopt;
    req.body = std::move(*body);
  }
  return req;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  return find(headers, name);
}

// Repeats the alphabet, so 28 bytes are a to z followed by "ab", and a test can rebuild the
// expected text from the size alone.
std::string generated_bytes(std::size_t bytes) {
  std::string out(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<char>('a' + i % 26);
  return out;
}

FakeResponse respond(int status, std::string body, std::string content_type) {
  FakeResponse r;
  r.status = status;
  r.body = std::move(body);
  if (!content_type.empty()) r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

FakeResponse json_response(int status, std::string json) {
  return respond(status, std::move(json), "application/json");
}

// Stores only the size; serve() builds the text when it answers.
FakeResponse generated_response(std::size_t bytes, int status) {
  FakeResponse r;
  r.status = status;
  r.generated_body = bytes;
  return r;
}

FakeResponse closing_response(int delay_ms) {
  FakeResponse r;
  r.close_without_answer = true;
  r.delay_ms = delay_ms;
  return r;
}

FakeResponse silent_response() {
  FakeResponse r;
  r.never_answer = true;
  return r;
}

// Port 0 lets the kernel choose, and getsockname() reads the choice back for port_. On failure it
// throws and closes the socket itself, as no destructor runs for a half-built object.
FakeHttpServer::FakeHttpServer(std::uint16_t port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error(fmt::format("socket: {}", std::strerror(errno)));
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved first, because close() may overwrite errno.
    const int err = errno;
    ::close(listen_fd_);
    throw std::runtime_error(
        fmt::format("fake http server on 127.0.0.1:{}: {}", port, std::strerror(err)));
  }
  port_ = ntohs(addr.sin_port);
  // Started last, when the socket listens and port_ is set.
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeHttpServer::~FakeHttpServer() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock so that a thread in pause() cannot check the flag, miss the notification
    // and then sleep out its full delay.
    stopping_ = true;
  }
  cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);  // wakes accept()
  acceptor_.join();
  ::close(listen_fd_);
  // No new connection can appear now; wake the ones still reading.
  std::list<Connection> connections;
  {
    std::lock_guard lock(mu_);
    for (Connection& c : connections_) {
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    }
    // Splicing moves the list nodes without relocating them, so the pointers held by the
    // connection threads stay valid. The joins happen outside the lock, since each thread needs
    // mu_ to finish.
    connections.splice(connections.end(), connections_);
  }
  for (Connection& c : connections) c.thread.join();
}

// The path must bring its own leading slash.
std::string FakeHttpServer::url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

void FakeHttpServer::set_default(FakeResponse response) {
  std::lock_guard lock(mu_);
  default_ = std::move(response);
}

// The key is "GET /a" or just "/a". A fixed answer, a handler and a queue can share one key;
// setting one does not remove the others, and pick() ranks them.
void FakeHttpServer::route(const std::string& route, FakeResponse response) {
  std::lock_guard lock(mu_);
  routes_[route].fixed = std::move(response);
}

void FakeHttpServer::route(const std::string& route, Handler handler) {
  std::lock_guard lock(mu_);
  routes_[route].handler = std::move(handler);
}

void FakeHttpServer::enqueue(const std::string& route, FakeResponse response) {
  std::lock_guard lock(mu_);
  routes_[route].queue.push_back(std::move(response));
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t FakeHttpServer::request_count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

// Counts what is recorded now, so clear_requests() starts the count again. False means the timeout
// passed first.
bool FakeHttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

// Counts clients that hung up on a never_answer response; clear_requests() does not reset it.
bool FakeHttpServer::wait_for_dropped(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return dropped_ >= n; });
}

void FakeHttpServer::clear_requests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void FakeHttpServer::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mu_);
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // A list keeps its elements in place, so the reference given to the thread survives later
    // additions. Finished connections stay listed until the destructor joins them.
    Connection& c = connections_.emplace_back(Connection{fd, {}});
    c.thread = std::thread([this, &c] { serve(&c); });
  }
}

// True when the whole time has passed, false as soon as the server stops, so a long delay does not
// hold up the destructor.
bool FakeHttpServer::pause(int ms) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping_; });
}

// The key with the method is tried before the bare path, and within a key the queue comes first,
// then the handler, then the fixed answer. If "GET /a" has one queued answer and "/a" a fixed one,
// the first GET takes the queued answer and the second falls through to the fixed one.
FakeResponse FakeHttpServer::pick(const RecordedRequest& request) {
  std::unique_lock lock(mu_);
  for (const std::string& key : {request.method + " " + request.path, request.path}) {
    auto it = routes_.find(key);
    if (it == routes_.end()) continue;
    Route& r = it->second;
    if (!r.queue.empty()) {
      FakeResponse out = std::move(r.queue.front());
      r.queue.pop_front();
      return out;
    }
    if (r.handler) {
      Handler handler = r.handler;
      // The handler runs on a copy and without the lock, so it may call the server's own methods.
      // Handlers of different connections can run at the same time.
      lock.unlock();
      return handler(request);
    }
    if (r.fixed) return *r.fixed;
  }
  return default_;
}

void FakeHttpServer::serve(Connection* connection) {
  const int fd = connection->fd;
  Reader in(fd);
  for (;;) {
    std::string version;
    auto request = read_request(in, fd, version);
    if (!request) break;
    {
      std::lock_guard lock(mu_);
      // Recorded before the answer is chosen, so a client that has its response can rely on
      // finding the request in the list.
      requests_.push_back(*request);
    }
    cv_.notify_all();

    FakeResponse response = pick(*request);
    if (response.delay_ms > 0 && !pause(response.delay_ms)) break;
    if (response.close_without_answer) break;
    if (response.never_answer) {
      // Until the client hangs up (or the server stops, which shuts the socket).
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int n = ::poll(&p, 1, 100);
        if (n < 0 && errno != EINTR) break;
        if (n <= 0) continue;
        char scrap[512];
        const ssize_t got = ::recv(fd, scrap, sizeof scrap, 0);
        // Further bytes are thrown away and not recorded as requests.
        if (got > 0) continue;
        std::lock_guard lock(mu_);
        // The destructor's shutdown also ends this wait, and that must not count as a client
        // hanging up.
        if (!stopping_) ++dropped_;
        break;
      }
      cv_.notify_all();
      break;
    }

    // HTTP/1.0 closes unless the client asks to keep the connection; other versions keep it unless
    // one side says close. A cut body always closes, as the client could not find the next
    // response otherwise.
    const bool close = contains_token(request->header("Connection"), "close") ||
                       (version == "HTTP/1.0" &&
                        !contains_token(request->header("Connection"), "keep-alive")) ||
                       contains_token(find(response.headers, "Connection"), "close") ||
                       response.cut_body_after.has_value();
    const bool chunked = !response.chunks.empty();
    std::string body = response.generated_body ? generated_bytes(*response.generated_body)
                                               : std::move(response.body);
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", response.status, reason(response.status));
    for (const auto& [k, v] : response.headers) head += fmt::format("{}: {}\r\n", k, v);
    if (chunked) {
      if (!find(response.headers, "Transfer-Encoding")) head += "Transfer-Encoding: chunked\r\n";
    } else if (!find(response.headers, "Content-Length")) {
      head += fmt::format("Content-Length: {}\r\n", body.size());
    }
    if (close && !find(response.headers, "Connection")) head += "Connection: close\r\n";
    head += "\r\n";
    if (!send_all(fd, head)) break;

    bool ok = true;
    if (request->method == "HEAD") {
      // headers only
    } else if (chunked) {
      for (std::size_t i = 0; ok && i < response.chunks.size(); ++i) {
        if (i > 0 && response.chunk_delay_ms > 0 && !pause(response.chunk_delay_ms)) ok = false;
        const std::string& chunk = response.chunks[i];
        // An empty chunk would be written with size 0, which ends the body, so it is skipped; its
        // delay still applies.
        if (ok && !chunk.empty()) {
          ok = send_all(fd, fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk));
        }
      }
      ok = ok && send_all(fd, "0\r\n\r\n");
    } else if (response.cut_body_after) {
      send_all(fd, std::string_view(body).substr(0, *response.cut_body_after));
      break;
    } else {
      ok = send_all(fd, body);
    }
    if (!ok || close) break;
  }
  // Closing and clearing fd under the lock keeps the destructor from shutting down a descriptor
  // number that has since been reused.
  std::lock_guard lock(mu_);
  ::close(fd);
  connection->fd = -1;
}

// Loops over partial sends. MSG_NOSIGNAL turns a vanished peer into a false result instead of a
// SIGPIPE that would end the process.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The caller owns the returned descriptor and must close it; -1 means failure.
int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Lets the kernel pick a free port and releases it without ever listening. The port is not
// reserved afterwards, so another socket may take it.
std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(fmt::format("socket: {}", std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int err = errno;
    ::close(fd);
    throw std::runtime_error(fmt::format("bind: {}", std::strerror(err)));
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace kovra::test
